// The cluster static configuration file of a model: the model's facts handed to the encoder.
#include <ctime>
#include <filesystem>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/staticconfig.h"
#include "internal/clusterinfo/words.h"
#include "internal/executor/shell.h"
#include "internal/util/file/file.h"

namespace halyx::clusterinfo {

namespace {

// Copies a server record's fields for the encoder; the ID comes from the instance, not from the
// record.
StaticDBInstance StaticDB(const Instance& inst) {
  const v1::DBServer& s = *inst.DBServer;
  StaticDBInstance out;
  out.ID = inst.ID;
  out.Host = s.Host;
  out.DBPort = s.DBPort;
  out.Role = s.Role;
  out.DataDir = s.DataDir;
  out.XLogDir = s.XLogDir;
  out.HAIPs = s.HAIPs;
  out.HAPort = s.HAPort;
  return out;
}

// Here the ID comes from the CM record, and the directory is empty when the record has no CM
// options.
StaticCMServer StaticCM(const CMInstance& inst) {
  const v1::CMServer& s = *inst.CMServer;
  StaticCMServer out;
  out.ID = s.ID;
  out.Host = s.Host;
  out.Port = s.Port;
  out.Role = s.Role;
  out.Dir = s.CMOption ? s.CMOption->Dir : "";
  return out;
}

}  // namespace

// Lists each host's logic nodes with their CM and DB parts, then the flat instance and CM server
// lists. Encodes them with the local node ID and the current time in seconds. Encoder errors are
// returned as they are, for example for a host name of 65 characters.
Result<std::string> ClusterInfo::GenerateStaticConfig(int64_t local_node_id) const {
  StaticCluster cluster;
  cluster.EnableCM = Global->EnableCM;
  if (Global->CMOption) cluster.CMOptionDir = Global->CMOption->Dir;
  for (const auto& [host, node] : NodeMap) {
    std::vector<StaticLogicNode>& list = cluster.NodeMap[host];
    for (const auto& [user, ln] : node->LogicNodeMap) {
      StaticLogicNode s;
      s.NodeID = ln->ID;
      s.Host = ln->Host;
      s.HostName = ln->HostName;
      s.AzName = ln->AzName;
      s.AzPriority = ln->AzPriority;
      s.User = ln->User;
      if (ln->CMInst) s.CM = StaticCM(*ln->CMInst);
      if (ln->DBInst) s.DB = StaticDB(*ln->DBInst);
      list.push_back(std::move(s));
    }
  }
  for (const InstancePtr& inst : Instances) cluster.Instances.push_back(StaticDB(*inst));
  for (const CMInstancePtr& inst : CMInstances) cluster.CMServers.push_back(StaticCM(*inst));
  return EncodeStaticConfig(cluster, local_node_id, static_cast<int64_t>(std::time(nullptr)));
}

// Handles every instance, or only those on host when host is not empty. For each one it checks the
// OS user and group before they reach a shell command, moves any old file aside under a
// timestamped name, generates the file for that node, writes it to a temporary directory,
// transfers it and hands it to the user. The first error stops the loop, leaving earlier hosts
// already updated.
Error ClusterInfo::DistributeStatic(const Context& ctx, const std::string& host) const {
  for (const InstancePtr& inst : Instances) {
    const v1::DBServer& s = *inst->DBServer;
    if (!host.empty() && s.Host != host) continue;
    if (!executor::IsValidOSName(s.User) || !executor::IsValidOSName(s.Group)) {
      return Errorf("invalid os user or group %q:%q of db server %s", s.User, s.Group, s.Host);
    }
    const std::string path = s.AppDir + "/bin/cluster_static_config";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    // Fourteen digits plus the terminating NUL fit the 16-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    auto exec = inst->GetExecutor();
    if (!exec) return Errorf("db server %s has no executor", s.Host);
    // The trailing echo makes the shell exit 0 whether or not a file was there to move, so only a
    // failure to run the command is an error.
    executor::ExecResult moved =
        exec->Exec(ctx, Sprintf("[ -f %[1]s ] && mv %[1]s %s; echo 1 || echo 0", Word(path),
                                Word(Sprintf("%s.%s", path, std::string(stamp) + "0700"))));
    if (moved.err) return moved.err;

    auto bytes = GenerateStaticConfig(s.NodeID);
    if (!bytes.ok()) return Wrap(bytes.error(), "failed to generate static config");
    auto dir = file::TempDir();
    if (!dir.ok()) return dir.error();
    const std::string local_file = *dir + "/cluster_static_config";
    Error err = file::WriteFileAtomic(local_file, *bytes, 0600);
    if (!err) err = exec->Transfer(ctx, local_file, path, false);
    if (!err) {
      err = exec->Exec(ctx, Sprintf("chown %s:%s %s", s.User, s.Group, Word(path))).err;
    }
    std::error_code ec;
    // The temporary directory is removed on success and failure alike; a failed removal is
    // ignored.
    std::filesystem::remove_all(*dir, ec);
    if (err) return err;
  }
  return {};
}

}  // namespace halyx::clusterinfo
