// The cluster static configuration file of a model: the model's facts handed to the encoder.
#include <ctime>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/staticconfig.h"

namespace halyx::clusterinfo {

namespace {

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

}  // namespace halyx::clusterinfo
