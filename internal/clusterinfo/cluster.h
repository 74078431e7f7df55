#pragma once
// The runtime model of one cluster, built from its configuration for one request or install
// and dropped at its end.
//
// `ClusterInfo` holds a private copy of the global section with plain-text passwords, one
// `Instance` per database server and one `CMInstance` per CM server (configuration order),
// and the hosts as `Node`s, each holding its OS users as `LogicNode`s. The database and CM
// server records are the configuration's own: building the model, the role refresh and the
// state query change them in place. `ToConfig` turns the model back into a configuration
// with every password encrypted again; `SaveConfig` stores it as the cluster's topology.
//
// Thread safety: a model belongs to the request or install that built it. The role refresh
// and the state query run one job per instance, each writing only its own server record,
// and return only after every job has ended; everything else runs in the caller's thread.

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/clusterinfo/dbversion/version.h"
#include "internal/clusterinfo/instance.h"
#include "internal/config/v1/config.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"

namespace halyx::clusterinfo {

struct NodeInfo {
  int64_t ID = 0;
  std::string Host;
  std::string HostName;
  std::string AzName;
  int64_t AzPriority = 0;
};

// One CM server with the executor of its host.
class CMInstance {
 public:
  v1::CMServerPtr CMServer;  // the configuration's own record

  // The CM server's host name, asked from the host ("hostname", last line) and recorded
  // when the record has none.
  Result<std::string> GetHostname(const Context& ctx);
  executor::ExecutorPtr GetExecutor() const { return exec_; }

 private:
  friend Result<std::shared_ptr<CMInstance>> NewCMInstance(const v1::Global&,
                                                           const v1::CMServerPtr&, bool,
                                                           ExecutorFactory);
  executor::ExecutorPtr exec_;
};
using CMInstancePtr = std::shared_ptr<CMInstance>;

Result<CMInstancePtr> NewCMInstance(const v1::Global& global, const v1::CMServerPtr& server,
                                    bool check_ssh, ExecutorFactory factory = {});

// One OS user on one host, with at most one database and one CM instance.
struct LogicNode : NodeInfo {
  std::string User;
  std::string Group;
  InstancePtr DBInst;
  CMInstancePtr CMInst;
  ExecutorFactory factory;  // how the model made its executors (for the fake instances)

  // The database instance's executor, else the CM instance's.
  Result<executor::ExecutorPtr> GetExecutor() const;
  // A standby instance for a logic node that has only a CM instance (id 0), from the global
  // directories and the CM server's user and SSH option.
  Result<InstancePtr> MakeFakeDB(const v1::Global& global) const;
  // A standby CM instance for a logic node that has only a database instance (id 0).
  Result<CMInstancePtr> MakeFakeCM(const v1::Global& global) const;
};
using LogicNodePtr = std::shared_ptr<LogicNode>;

// One host of the cluster.
struct Node : NodeInfo {
  std::map<std::string, LogicNodePtr> LogicNodeMap;  // by OS user
  bool isComplete = false;                           // host name and zone taken
  ExecutorFactory factory;

  Error AppendDB(const InstancePtr& inst);
  Error AppendCM(const CMInstancePtr& inst);
  // The executor of one of its logic nodes.
  Result<executor::ExecutorPtr> GetExecutor() const;
};
using NodePtr = std::shared_ptr<Node>;

// Ports of the logic nodes of each host with more than one: database and HA ports must all
// differ, and so must CM ports.
Error ValidateNodeMap(const std::map<std::string, NodePtr>& nodes);

struct State;
struct StatusOption;
struct CMState;

class ClusterInfo;
using ClusterInfoPtr = std::shared_ptr<ClusterInfo>;

class ClusterInfo {
 public:
  v1::GlobalPtr Global;  // private deep copy; passwords in plain text
  v1::Config Cfg;        // the configuration after Tidy; its records are shared
  std::map<std::string, NodePtr> NodeMap;
  std::vector<InstancePtr> Instances;
  std::vector<CMInstancePtr> CMInstances;
  std::string Comment;

  // Roles and upstreams of the running instances read from their hosts: only the three role
  // words are taken, and an upstream only for a cascade standby that named a host of the
  // cluster. When an instance reported itself primary, any other the model holds as primary
  // becomes a standby (stepDownSilentPrimaries). Returns after every job ended: the
  // context's error, else the first failure; nothing changes the roles then.
  Error JustRefreshConfig(const Context& ctx);
  // JustRefreshConfig, then SaveIfChanged; nothing is saved after an error.
  Error RefreshConfig(const Context& ctx);
  // ToConfig stored as the cluster's topology (with a backup of the previous one).
  Error SaveConfig();
  // SaveConfig when a value that the topology stores changed since the model was built or
  // last saved (a role or upstream read from a host, a host name asked from it); nothing when
  // none did.
  Error SaveIfChanged();
  // The model as a configuration, every password encrypted; fails only when encryption does.
  Result<v1::Config> ToConfig() const;

  // The stored version record, else the first instance's version.cfg.
  Result<dbversion::VersionCfg> GetVersionCfg() const;
  // The first instance with role primary, else the first instance (null without any).
  InstancePtr GetPrimary() const;
  // For a cascade standby, the instance on its upstream host (an IPv6 address compared by
  // value); else null.
  InstancePtr GetUpstream(const Instance& inst) const;
  // Every other instance / CM instance, by id ascending.
  std::vector<InstancePtr> PeerInstances(int64_t id) const;
  std::vector<CMInstancePtr> PeerCMInstances(int64_t id) const;
  // Sets the role of the first instance with this id; anything but a role word changes
  // nothing.
  void UpdateInstanceRole(int64_t id, const std::string& role);
  Error UpdateDBPassword(const std::string& password);
  Error SetCPUModel(const std::string& name);
  std::vector<LogicNodePtr> LogicNodes() const;
  // Prints the cluster name and the topology table on standard output.
  void ConfirmTable() const;
  // The bytes of "cluster_static_config" for the node `local_node_id` (staticconfig.h).
  Result<std::string> GenerateStaticConfig(int64_t local_node_id) const;
  // Writes that file into "bin" of the application directory of every database instance (of
  // `host` only, unless it is ""), moving an earlier one aside.
  Error DistributeStatic(const Context& ctx, const std::string& host) const;

  // The state of `instances` (every instance when empty) and, for the whole cluster with CM
  // on, of the CM servers (state.h). Roles found update the model, which is then saved
  // when anything it stores changed (SaveIfChanged).
  Result<State> QueryClusterState(const Context& ctx, const std::vector<InstancePtr>& instances,
                                  const StatusOption* option);
  Result<State> QueryClusterState(const Context& ctx);
  // RefreshConfig and then QueryClusterState of the whole cluster, both from one reading of
  // every instance (DBState runs once per instance): the answer, the roles and what is saved
  // are those of the two calls one after the other. A failed reading skips the refresh (as
  // RefreshConfig's error would) and fails the state as QueryClusterState does.
  Result<State> RefreshAndQueryState(const Context& ctx);
  Result<std::vector<CMState>> QueryCMState(const Context& ctx);

 private:
  // The CM servers' states from the output of CMStateScript.
  Result<std::vector<CMState>> cmStates(const executor::ExecResult& r) const;
  friend Result<ClusterInfoPtr> NewClusterInfoCheckSSH(v1::Config* config, bool check_ssh,
                                                       ExecutorFactory factory);
  // Everything the topology stores, as text (passwords plain, never written anywhere).
  std::string storedValues() const;
  // After one read of the hosts: `reported` are the instances that reported themselves
  // primary, `unreachable` those whose hosts did not answer. When any reported, every other
  // instance the model holds as primary becomes a standby, so the model never keeps two
  // primaries that did not both say so; unreachable ones are remembered in failedOver_.
  // Returns the ids that stepped down.
  std::vector<int64_t> stepDownSilentPrimaries(const std::set<int64_t>& reported,
                                               const std::set<int64_t>& unreachable);
  // What the refresh takes from one reading of `inst`: the role and upstream of a running
  // instance; notes it in `reported` (it said primary) or `unreachable`.
  void takeReading(Instance& inst, const DBState& st, std::set<int64_t>& reported,
                   std::set<int64_t>& unreachable);
  Result<State> queryState(const Context& ctx, const std::vector<InstancePtr>& asked,
                           const StatusOption& opt, bool refresh);
  // The instance whose host is `host` (an IPv6 address by value); null when none is.
  InstancePtr instanceOnHost(std::string_view host) const;

  std::string saved_;  // storedValues() when built or last saved
  // Instances this model stepped down from primary while their hosts could not be reached:
  // the cluster failed over from them, which the state verdict reports.
  std::set<int64_t> failedOver_;
};

// Builds the model of `config` (Tidy runs on it in place). With `check_ssh` every host is
// tested for a connection and sudo, one server after another. `factory` makes the executors
// (executor::New when empty).
Result<ClusterInfoPtr> NewClusterInfoCheckSSH(v1::Config* config, bool check_ssh,
                                              ExecutorFactory factory = {});
Result<ClusterInfoPtr> NewClusterInfo(v1::Config* config, ExecutorFactory factory = {});

// "Cluster Name: %q" and the topology table of the logic nodes.
void ConfirmTable(const std::string& cluster_name, const std::vector<LogicNodePtr>& nodes, bool cm);
void ConfirmTableTo(std::ostream& out, const std::string& cluster_name,
                    const std::vector<LogicNodePtr>& nodes, bool cm);

}  // namespace halyx::clusterinfo
