// Building a cluster model: instances, CM instances and the nodes of the hosts.
#include "internal/clusterinfo/cluster.h"

#include <set>

#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/logger/logger.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

namespace {

// A plain struct copy would still share the SSH and CM option objects through their pointers, so
// those are copied too and the model's global section never points at the configuration's.
v1::GlobalPtr CopyGlobal(const v1::Global& g) {
  auto copy = std::make_shared<v1::Global>(g);
  if (g.SSHOption) copy->SSHOption = g.SSHOption->Copy();
  if (g.CMOption) copy->CMOption = std::make_shared<v1::CMOption>(*g.CMOption);
  return copy;
}

}  // namespace

Result<CMInstancePtr> NewCMInstance(const v1::Global& global, const v1::CMServerPtr& server,
                                    bool check_ssh, ExecutorFactory factory) {
  if (!server) return Errorf("nil cm server");
  auto exec = MakeExecutor(factory, server->Host, server->SSHOption);
  if (!exec.ok()) return exec.error();
  // This rewrites the configuration's own record. Afterwards the server holds a plain password; a
  // server with an empty password takes the global user password, which NewClusterInfoCheckSSH has
  // already decrypted.
  if (!server->UserPassword.empty()) {
    auto plain = encrypt::Decrypt(server->UserPassword);
    if (!plain.ok()) return plain.error();
    server->UserPassword = *plain;
  } else {
    server->UserPassword = global.UserPassword;
  }
  // With check_ssh false no connection is tried, and the instance is built from the configuration
  // alone.
  if (check_ssh) {
    if (Error e = CheckSSHConnection(**exec)) return e;
  }
  auto inst = std::make_shared<CMInstance>();
  inst->CMServer = server;
  inst->exec_ = *exec;
  return inst;
}

Result<std::string> CMInstance::GetHostname(const Context& ctx) {
  // A recorded host name is returned without asking the host.
  if (!CMServer->HostName.empty()) return CMServer->HostName;
  executor::ExecResult r = exec_->Exec(ctx, "hostname");
  if (r.err) return r.err;
  std::vector<std::string> lines = strings::SplitLines(r.output);
  // Only the last output line is used, trimmed, so earlier lines are ignored: output "motd\nnode1"
  // gives "node1".
  std::string name = lines.empty() ? "" : strings::TrimSpace(lines.back());
  if (name.empty()) return Errorf("empty host name from host %s", CMServer->Host);
  // Storing the name in the configuration's record makes later calls skip the host, and lets
  // SaveIfChanged see the new name.
  CMServer->HostName = name;
  return name;
}

Result<executor::ExecutorPtr> LogicNode::GetExecutor() const {
  if (DBInst && DBInst->GetExecutor()) return DBInst->GetExecutor();
  if (CMInst && CMInst->GetExecutor()) return CMInst->GetExecutor();
  return Errorf("logic node(]host:%s,user:%s) has no executor", Host, User);
}

Result<executor::ExecutorPtr> Node::GetExecutor() const {
  // Goes through the users in ascending name order (std::map) and returns the first executor
  // found; failures of the other logic nodes are dropped.
  for (const auto& [user, ln] : LogicNodeMap) {
    auto exec = ln->GetExecutor();
    if (exec.ok()) return exec;
  }
  return Errorf("node(id:%d,host:%s) has no executor", ID, Host);
}

Result<InstancePtr> LogicNode::MakeFakeDB(const v1::Global& global) const {
  if (!CMInst) return Errorf("nil cm instance, can not make fake db");
  const v1::CMServer& cm = *CMInst->CMServer;
  // The standby takes its user, group, password and SSH option from the CM server, and its
  // directories and port from the global section.
  auto s = std::make_shared<v1::DBServer>();
  s->NodeID = ID;
  s->Host = Host;
  s->User = cm.User;
  s->Group = cm.Group;
  s->UserPassword = cm.UserPassword;
  s->DBPort = global.DBPort;
  s->BaseDir = global.BaseDir;
  s->AppDir = global.AppDir;
  s->DataDir = global.DataDir;
  s->LogDir = global.LogDir;
  s->ToolDir = global.ToolDir;
  s->TmpDir = global.TmpDir;
  s->HAIPs = {Host};
  // The HA port is the database port plus one: a port of 5432 gives 5433.
  s->HAPort = global.DBPort + 1;
  s->Role = std::string(kRoleStandby);
  s->AzName = AzName;
  s->AzPriority = AzPriority;
  s->SSHOption = cm.SSHOption;
  return NewInstance(global, s, false, factory);
}

Result<CMInstancePtr> LogicNode::MakeFakeCM(const v1::Global& global) const {
  if (!DBInst) return Errorf("nil db instance, can not make fake cm");
  const v1::DBServer& db = *DBInst->DBServer;
  auto s = std::make_shared<v1::CMServer>();
  s->NodeID = ID;
  s->User = db.User;
  s->Group = db.Group;
  s->UserPassword = db.UserPassword;
  s->Host = Host;
  // Both ports are fixed at 15300 and are not read from the configuration.
  s->Port = 15300;
  s->Role = std::string(kRoleStandby);
  s->CMOption = std::make_shared<v1::CMOption>();
  // A base of "/opt/db/" gives "/opt/db//cm", which CleanPath reduces to "/opt/db/cm".
  s->CMOption->Dir = util::CleanPath(db.BaseDir + "/cm");  // a base may end in "/"
  s->CMOption->CmServerPort = 15300;
  s->CMOption->CmServerLevel = 1;
  s->SSHOption = db.SSHOption;
  return NewCMInstance(global, s, false, factory);
}

Error Node::AppendDB(const InstancePtr& inst) {
  const v1::DBServer& s = *inst->DBServer;
  // The first instance appended to a host sets its zone and host name; instances appended later,
  // of either kind, leave them unchanged.
  if (!isComplete) {
    AzName = s.AzName;
    AzPriority = s.AzPriority;
    if (!s.HostName.empty()) {
      HostName = s.HostName;
    } else {
      // The background context means no request deadline limits this call to the host.
      auto name = inst->GetHostname(Context::Background());
      if (!name.ok()) return name.error();
      HostName = *name;
    }
    isComplete = true;
  }
  // Each OS user gets one logic node: a database and a CM instance under the same user share it,
  // but a second instance of the same kind under that user is refused.
  auto it = LogicNodeMap.find(s.User);
  if (it != LogicNodeMap.end()) {
    if (it->second->DBInst) {
      return Errorf("different db instances should install to different users on host %s", Host);
    }
    it->second->DBInst = inst;
    return {};
  }
  auto ln = std::make_shared<LogicNode>();
  // Copies the host's ID, address, name and zone into the logic node. It runs after the block
  // above, so the copy carries a host name just learned.
  static_cast<NodeInfo&>(*ln) = static_cast<const NodeInfo&>(*this);
  ln->User = s.User;
  ln->Group = s.Group;
  ln->DBInst = inst;
  ln->factory = factory;
  LogicNodeMap[s.User] = ln;
  return {};
}

Error Node::AppendCM(const CMInstancePtr& inst) {
  const v1::CMServer& s = *inst->CMServer;
  if (!isComplete) {
    // NewClusterInfoCheckSSH appends every database instance first, so only a host with no
    // database server takes this zone and priority.
    AzName = "AZX_CM";
    AzPriority = 100;
    if (!s.HostName.empty()) {
      HostName = s.HostName;
    } else {
      auto name = inst->GetHostname(Context::Background());
      if (!name.ok()) return name.error();
      HostName = *name;
    }
    isComplete = true;
  }
  auto it = LogicNodeMap.find(s.User);
  if (it != LogicNodeMap.end()) {
    if (it->second->CMInst) {
      return Errorf("different cm instances should install to different users on host %s", Host);
    }
    it->second->CMInst = inst;
    return {};
  }
  auto ln = std::make_shared<LogicNode>();
  static_cast<NodeInfo&>(*ln) = static_cast<const NodeInfo&>(*this);
  ln->User = s.User;
  ln->Group = s.Group;
  ln->CMInst = inst;
  ln->factory = factory;
  LogicNodeMap[s.User] = ln;
  return {};
}

Error ValidateNodeMap(const std::map<std::string, NodePtr>& nodes) {
  for (const auto& [host, node] : nodes) {
    // A host with a single user has nothing to clash with.
    if (node->LogicNodeMap.size() == 1) continue;
    std::set<int64_t> db_ports;
    std::set<int64_t> cm_ports;
    for (const auto& [user, ln] : node->LogicNodeMap) {
      if (ln->DBInst) {
        const v1::DBServer& s = *ln->DBInst->DBServer;
        // Database and HA ports share one set, so an HA port equal to another user's database port
        // also conflicts: user a (5432, HA 5433) and user b (5433) fail on b's database port.
        if (!db_ports.insert(s.DBPort).second) {
          return Errorf("db port '%d' conflict on host %s", s.DBPort, host);
        }
        if (!db_ports.insert(s.HAPort).second) {
          return Errorf("db ha_port '%d' conflict on host %s", s.HAPort, host);
        }
      }
      if (ln->CMInst) {
        int64_t port = ln->CMInst->CMServer->Port;
        if (!cm_ports.insert(port).second) {
          return Errorf("cm port '%d' conflict on host %s", port, host);
        }
      }
    }
  }
  return {};
}

namespace {

// Where the service logs in to a server, for the label of its failure: the port in the
// brackets is the database's or the CM server's, and a reader of a connection error looks
// for the SSH one.
std::string SSHAddr(const std::string& host, const v1::SSHOptionPtr& o) {
  auto addr = [](const std::string& h, int64_t port) {
    // A port of zero or below falls back to the default SSH port.
    return Sprintf("%s:%d", h, port > 0 ? port : v1::kDefaultSSHPort);
  };
  // The SSH option's own host, when set, replaces the server's address. With a proxy both hops are
  // named, e.g. "ssh h1:2200 via jump:2222".
  std::string out = "ssh " + addr(o && !o->Host.empty() ? o->Host : host, o ? o->Port : 0);
  if (o && o->Proxy) out += " via " + addr(o->Proxy->Host, o->Proxy->Port);
  return out;
}

}  // namespace

Result<ClusterInfoPtr> NewClusterInfoCheckSSH(v1::Config* config, bool check_ssh,
                                              ExecutorFactory factory) {
  if (config == nullptr) return Error(errx::ErrNilConfig);
  if (Error e = config->Tidy()) return e;
  // Tidy can leave Global null, so it is checked again after Tidy.
  if (!config->Global) return Error(errx::ErrNilConfig);

  auto ci = std::make_shared<ClusterInfo>();
  // This copies the configuration, but its server pointers are still the same records that the
  // instances below rewrite in place.
  ci->Cfg = *config;
  ci->Global = CopyGlobal(*config->Global);
  ci->Comment = config->Comment;

  // Global passwords are decrypted before any server is built, because NewCMInstance copies the
  // global user password into servers that have none.
  if (!ci->Global->DBPassword.empty()) {
    auto plain = encrypt::Decrypt(ci->Global->DBPassword);
    if (!plain.ok()) return Wrap(plain.error(), "decrypt db password");
    ci->Global->DBPassword = *plain;
  }
  if (!ci->Global->UserPassword.empty()) {
    auto plain = encrypt::Decrypt(ci->Global->UserPassword);
    if (!plain.ok()) return Wrap(plain.error(), "decrypt user password");
    ci->Global->UserPassword = *plain;
  }

  // Failures are collected instead of returned at once, so one error lists every bad server; a
  // null entry gets the fixed label "[:0]".
  std::vector<std::string> failed;
  for (const v1::DBServerPtr& s : config->DBServers) {
    if (!s) {
      failed.push_back("db_server[:0]: nil db server");
      continue;
    }
    auto inst = NewInstance(*ci->Global, s, check_ssh, factory);
    if (!inst.ok()) {
      failed.push_back(Sprintf("db_server[%s:%d] (%s): %s", s->Host, s->DBPort,
                               SSHAddr(s->Host, s->SSHOption), inst.error()));
      continue;
    }
    ci->Instances.push_back(*inst);
  }
  // CM servers are built only when every database server succeeded, so failed is empty when the CM
  // loop starts.
  if (!failed.empty()) {
    return Errorf("failed to init following instance(s):\n%s", strings::Join(failed, "\n"));
  }
  for (const v1::CMServerPtr& s : config->CMServers) {
    if (!s) {
      failed.push_back("cm_server[:0]: nil cm server");
      continue;
    }
    auto inst = NewCMInstance(*ci->Global, s, check_ssh, factory);
    if (!inst.ok()) {
      failed.push_back(Sprintf("cm_server[%s:%d] (%s): %s", s->Host, s->Port,
                               SSHAddr(s->Host, s->SSHOption), inst.error()));
      continue;
    }
    ci->CMInstances.push_back(*inst);
  }
  if (!failed.empty()) {
    return Errorf("failed to init following cm instance(s):\n%s", strings::Join(failed, "\n"));
  }

  // What a stored topology holds before the hosts are asked for their names, so that a
  // name learned below is saved with the model's next refresh or state query.
  ci->saved_ = ci->storedValues();

  std::map<std::string, NodePtr> nodes;
  auto node_of = [&](const std::string& host, int64_t id) {
    // Nodes are keyed by host address. The first server seen on a host sets the node's ID, and the
    // NodeIDs of later servers on that host are ignored.
    NodePtr& n = nodes[host];
    if (!n) {
      n = std::make_shared<Node>();
      n->ID = id;
      n->Host = host;
      n->factory = factory;
    }
    return n;
  };
  for (const InstancePtr& inst : ci->Instances) {
    NodePtr n = node_of(inst->DBServer->Host, inst->DBServer->NodeID);
    if (Error e = n->AppendDB(inst)) return e;
  }
  // All database instances are appended before any CM instance, so a host that has both takes its
  // zone and name from a database server.
  for (const CMInstancePtr& inst : ci->CMInstances) {
    NodePtr n = node_of(inst->CMServer->Host, inst->CMServer->NodeID);
    if (Error e = n->AppendCM(inst)) return e;
  }
  // The node map is set only after validation. On failure the model is dropped, but server records
  // already rewritten in place (passwords, host names) keep their new values.
  if (Error e = ValidateNodeMap(nodes)) return e;
  ci->NodeMap = std::move(nodes);
  return ci;
}

Result<ClusterInfoPtr> NewClusterInfo(v1::Config* config, ExecutorFactory factory) {
  // Builds the model with no connection or sudo checks.
  return NewClusterInfoCheckSSH(config, false, std::move(factory));
}

}  // namespace halyx::clusterinfo
