// Role refresh, saving and the look-ups of a cluster model.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include "internal/clusterinfo/cluster.h"
#include "internal/encrypt/encrypt.h"
#include "internal/metadata/metadata.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/tui/tui.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

namespace {

// Replaces value with its encrypted form. When encryption fails, value is left as it was and the
// error is returned, so ToConfig stops at the first failure.
Error EncryptInPlace(std::string& value) {
  auto enc = encrypt::Encrypt(value);
  if (!enc.ok()) return enc.error();
  value = *enc;
  return {};
}

}  // namespace

// Serializes the model's current global section, server records and comment as JSON, with no copy
// and no encryption. The string is only compared with saved_ to tell whether anything changed
// since the last successful SaveConfig.
std::string ClusterInfo::storedValues() const {
  v1::Config shallow;
  shallow.Global = Global;
  for (const InstancePtr& inst : Instances) shallow.DBServers.push_back(inst->DBServer);
  for (const CMInstancePtr& inst : CMInstances) shallow.CMServers.push_back(inst->CMServer);
  shallow.Comment = Comment;
  return v1::DumpJSON(shallow);
}

// Asks every instance for its state in parallel, one job per instance, merges the answers into the
// model's records, then demotes stored primaries that did not report. Nothing is written to
// metadata here, and with no instances it returns at once.
Error ClusterInfo::JustRefreshConfig(const Context& ctx) {
  if (Instances.empty()) return {};
  std::mutex mu;
  std::set<int64_t> reported, unreachable;  // primaries that said so; hosts that did not answer
  // Pool and job queue each get one slot per instance, so every job can be queued and run
  // together.
  auto group =
      parallelizer::NewGroup(parallelizer::WithPoolSize(static_cast<int>(Instances.size())),
                             parallelizer::WithJobQueueSize(static_cast<int>(Instances.size())));
  for (const InstancePtr& inst : Instances) {
    // ctx and inst are captured by value. The mutex and sets are locals captured by reference,
    // which holds only because every path below waits for all jobs before returning. A failed
    // DBState ends that job with its error and leaves its record untouched.
    Error added = group->Add([this, inst, ctx, &mu, &reported, &unreachable]() -> Error {
      auto st = inst->DBState(ctx);
      if (!st.ok()) return st.error();
      // takeReading writes to shared records and to both sets, so jobs finishing together are
      // serialized here.
      std::lock_guard lock(mu);
      takeReading(*inst, *st, reported, unreachable);
      return {};
    });
    if (added) {
      // Only lets the queued jobs end: the failed Add is the answer.
      (void)group->Wait(parallelizer::WithWaitAll());
      return added;
    }
  }
  // WaitAll lets every job finish even after one fails, so healthy hosts still get their roles.
  // Any error skips the step-down, and RefreshConfig then saves nothing.
  Error err = group->Wait(parallelizer::WithContext(ctx), parallelizer::WithWaitAll());
  group->Close();
  if (err) return err;
  (void)stepDownSilentPrimaries(reported, unreachable);
  return {};
}

// Applies one host's answer. A stopped host changes nothing, except that an SSH disconnect marks
// it unreachable. For example, a stored primary answering a stopped state stays primary and is not
// counted as reporting.
void ClusterInfo::takeReading(Instance& inst, const DBState& st, std::set<int64_t>& reported,
                              std::set<int64_t>& unreachable) {
  if (!st.IsRunning) {
    if (st.State == kStateSSHDisconnect) unreachable.insert(inst.ID);
    return;
  }
  // Only a role word is taken: a host that answered "Pending" or nothing keeps the stored
  // role, and a cascade standby that named no upstream keeps the stored one.
  if (!IsRoleWord(st.Role)) return;
  inst.DBServer->Role = st.Role;
  // Only primaries that said so count as reported; stepDownSilentPrimaries demotes the other
  // stored primaries.
  if (st.Role == kRolePrimary) reported.insert(inst.ID);
  if (st.Role == kRoleCascadeStandby && !st.Upstream.empty()) {
    // Only a host of the cluster, in the model's spelling: GetUpstream looks it up.
    if (InstancePtr up = instanceOnHost(st.Upstream)) {
      // The model's own spelling is stored, not the host's. An upstream printed as fd00::12 for a
      // host configured as fd00:0:0:0:0:0:0:12 keeps the long form.
      inst.DBServer->UpstreamHost = up->DBServer->Host;
    } else {
      inst.L()->Warnf("upstream %s named by the host is no host of the cluster, keep %s",
                      st.Upstream, inst.DBServer->UpstreamHost);
    }
  }
}

// Acts only when at least one instance reported primary, since without one no stored primary can
// be judged stale. Each instance stored as primary but not reported becomes a standby, and if its
// host also did not answer, its ID goes into failedOver_. For example, if stored primary 1 is
// unreachable and 2 reports primary, then 1 becomes a standby, failedOver_ gains 1, and {1} is
// returned.
std::vector<int64_t> ClusterInfo::stepDownSilentPrimaries(const std::set<int64_t>& reported,
                                                          const std::set<int64_t>& unreachable) {
  std::vector<int64_t> down;
  if (reported.empty()) return down;
  for (const InstancePtr& inst : Instances) {
    if (reported.count(inst->ID) || !inst->IsPrimary()) continue;
    inst->L()->Warnf("not reported primary while another instance was: now a standby");
    inst->DBServer->Role = std::string(kRoleStandby);
    if (unreachable.count(inst->ID)) failedOver_.insert(inst->ID);
    down.push_back(inst->ID);
  }
  return down;
}

// Returns the first instance whose host is the same address by util::SameIP, or nullptr when none
// matches.
InstancePtr ClusterInfo::instanceOnHost(std::string_view host) const {
  for (const InstancePtr& inst : Instances) {
    if (util::SameIP(inst->DBServer->Host, host)) return inst;
  }
  return nullptr;
}

// An error from the refresh returns before any save, so a failed refresh never reaches metadata,
// though the in-memory records may already hold new roles.
Error ClusterInfo::RefreshConfig(const Context& ctx) {
  if (Error e = JustRefreshConfig(ctx)) return e;
  return SaveIfChanged();
}

// Writes only when the model's JSON differs from saved_, so a refresh that changed nothing adds no
// file and no backup.
Error ClusterInfo::SaveIfChanged() {
  if (storedValues() == saved_) return {};
  return SaveConfig();
}

// The shallow config shares the model's records, so Copy() must come before encryption; without it
// the model's plain passwords would be overwritten with ciphertext. Both times are cleared, and
// every password is encrypted on the copy only.
Result<v1::Config> ClusterInfo::ToConfig() const {
  v1::Config shallow;
  shallow.Global = Global;
  for (const InstancePtr& inst : Instances) shallow.DBServers.push_back(inst->DBServer);
  for (const CMInstancePtr& inst : CMInstances) shallow.CMServers.push_back(inst->CMServer);
  shallow.Comment = Comment;
  v1::Config out = shallow.Copy();
  out.CreateTime = v1::Time{};
  out.UpdateTime = v1::Time{};
  if (out.Global) {
    if (Error e = EncryptInPlace(out.Global->DBPassword)) return e;
    if (Error e = EncryptInPlace(out.Global->UserPassword)) return e;
  }
  for (const v1::DBServerPtr& s : out.DBServers) {
    if (Error e = EncryptInPlace(s->UserPassword)) return e;
  }
  for (const v1::CMServerPtr& s : out.CMServers) {
    if (Error e = EncryptInPlace(s->UserPassword)) return e;
  }
  return out;
}

// The values are taken before the write and stored in saved_ only after metadata::SaveConfig
// succeeds. A failed save therefore leaves saved_ stale, and the next SaveIfChanged tries again.
Error ClusterInfo::SaveConfig() {
  const std::string values = storedValues();
  auto cfg = ToConfig();
  if (!cfg.ok()) return cfg.error();
  if (Error e = metadata::SaveConfig(&*cfg)) return e;
  saved_ = values;
  return {};
}

// Prefers the version stored for the cluster. On any error from that look-up it asks the first
// instance's host instead. Global must be set.
Result<dbversion::VersionCfg> ClusterInfo::GetVersionCfg() const {
  auto stored = metadata::GetVersion(Global->ClusterName);
  if (stored.ok()) return *stored;
  if (Instances.empty()) return Errorf("no db instance in cluster %s", Global->ClusterName);
  return Instances.front()->GetDBVersionCfg(Context::Background());
}

// Roles compare lower-cased, so a stored Primary counts. With no primary the first instance is
// returned, and nullptr only when there are no instances.
InstancePtr ClusterInfo::GetPrimary() const {
  for (const InstancePtr& inst : Instances) {
    if (strings::ToLower(inst->DBServer->Role) == kRolePrimary) return inst;
  }
  return Instances.empty() ? nullptr : Instances.front();
}

// Returns nullptr for an instance that is not a cascade standby, or whose stored upstream is no
// host of the cluster.
InstancePtr ClusterInfo::GetUpstream(const Instance& inst) const {
  if (strings::ToLower(inst.DBServer->Role) != kRoleCascadeStandby) return nullptr;
  return instanceOnHost(inst.DBServer->UpstreamHost);
}

// Returns every instance except the given ID, in ascending ID order; an unknown ID returns them
// all. For example, IDs 3, 1, 2 with id 2 give 1, 3.
std::vector<InstancePtr> ClusterInfo::PeerInstances(int64_t id) const {
  std::vector<InstancePtr> out;
  for (const InstancePtr& inst : Instances) {
    if (inst->ID != id) out.push_back(inst);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const InstancePtr& a, const InstancePtr& b) { return a->ID < b->ID; });
  return out;
}

std::vector<CMInstancePtr> ClusterInfo::PeerCMInstances(int64_t id) const {
  std::vector<CMInstancePtr> out;
  for (const CMInstancePtr& inst : CMInstances) {
    if (inst->CMServer->ID != id) out.push_back(inst);
  }
  std::stable_sort(out.begin(), out.end(), [](const CMInstancePtr& a, const CMInstancePtr& b) {
    return a->CMServer->ID < b->CMServer->ID;
  });
  return out;
}

// Takes only role words, checked exactly as given: "Primary", "" or "pending" leave the role
// unchanged, while "primary" is stored. Only the first instance with the ID changes, and an
// unknown ID changes nothing.
void ClusterInfo::UpdateInstanceRole(int64_t id, const std::string& role) {
  if (!IsRoleWord(role)) return;
  for (const InstancePtr& inst : Instances) {
    if (inst->ID == id) {
      inst->DBServer->Role = role;
      return;
    }
  }
}

// Changes the model in memory only; nothing is saved, and the result is always no error.
Error ClusterInfo::UpdateDBPassword(const std::string& password) {
  Global->DBPassword = password;
  for (const InstancePtr& inst : Instances) inst->DBPassword = password;
  return {};
}

// Order follows NodeMap, then each node's LogicNodeMap.
std::vector<LogicNodePtr> ClusterInfo::LogicNodes() const {
  std::vector<LogicNodePtr> out;
  for (const auto& [host, node] : NodeMap) {
    for (const auto& [user, ln] : node->LogicNodeMap) out.push_back(ln);
  }
  return out;
}

void ClusterInfo::ConfirmTable() const {
  clusterinfo::ConfirmTable(Global->ClusterName, LogicNodes(), Global->EnableCM);
}

// Prints one row per logic node, and a cell holding both a db and a cm value spans two table
// lines. Without cm, logic nodes that have no db instance are left out.
void ConfirmTableTo(std::ostream& out, const std::string& cluster_name,
                    const std::vector<LogicNodePtr>& nodes, bool cm) {
  out << Sprintf("Cluster Name: %q\n", cluster_name);
  std::vector<std::vector<std::string>> rows;
  for (const LogicNodePtr& ln : nodes) {
    const InstancePtr& db = ln->DBInst;
    // The cm-less branch below dereferences db, which only this skip makes valid.
    if (!cm && !db) continue;
    std::string upstream = "-";
    if (db && strings::ToLower(db->DBServer->Role) == kRoleCascadeStandby)
      upstream = db->DBServer->UpstreamHost;
    std::vector<std::string> row = {Sprintf("%s(%d)", ln->AzName, ln->AzPriority), ln->Host,
                                    Sprintf("%s(%s)", ln->User, ln->Group)};
    if (cm) {
      std::vector<std::string> port, dir;
      if (db) port.push_back(Sprintf("db:%d", db->DBServer->DBPort));
      if (ln->CMInst) port.push_back(Sprintf("cm:%d", ln->CMInst->CMServer->Port));
      if (db) dir.push_back("db:" + db->DBServer->DataDir);
      if (ln->CMInst) {
        const auto& opt = ln->CMInst->CMServer->CMOption;
        // A CM server without options shows an empty directory after its prefix.
        dir.push_back("cm:" + (opt ? opt->Dir : std::string()));
      }
      auto join = [](const std::vector<std::string>& parts) {
        std::string s;
        // Joins the parts with newlines; no parts gives an empty cell.
        for (size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? "\n" : "") + parts[i];
        return s;
      };
      row.push_back(join(port));
      row.push_back(db ? "db:" + db->DBServer->Role : "-");
      row.push_back(join(dir));
    } else {
      row.push_back(Sprintf("%d", db->DBServer->DBPort));
      row.push_back(db->DBServer->Role);
      row.push_back(db->DBServer->DataDir);
    }
    row.push_back(upstream);
    // A cell of two lines (db and cm) becomes two table lines; the first column repeats
    // so that the table merges it.
    size_t height = 1;
    // For example, a port cell holding db:26000 and cm:15300 on two lines gives height 2, while
    // single-line cells fill only the first table line.
    for (const std::string& cell : row) height = std::max(height, strings::SplitLines(cell).size());
    std::vector<std::vector<std::string>> lines(height, std::vector<std::string>(row.size()));
    for (size_t c = 0; c < row.size(); ++c) {
      std::vector<std::string> parts = strings::SplitLines(row[c]);
      // Lines start empty, so a cell shorter than height leaves blanks below it.
      for (size_t i = 0; i < parts.size(); ++i) lines[i][c] = parts[i];
    }
    for (size_t i = 1; i < height; ++i) lines[i][0] = lines[0][0];
    for (auto& l : lines) rows.push_back(std::move(l));
  }
  tui::PrintTableTo(
      out, {"az(priority)", "ip", "user(group)", "port", "role", "data dir", "upstream"}, rows);
}

void ConfirmTable(const std::string& cluster_name, const std::vector<LogicNodePtr>& nodes,
                  bool cm) {
  // Same table on standard output, flushed at once.
  ConfirmTableTo(std::cout, cluster_name, nodes, cm);
  std::cout.flush();
}

}  // namespace halyx::clusterinfo
