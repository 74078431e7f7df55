#pragma once
// Start, stop and restart of an installed cluster, whole or one host of it. Without a
// cluster manager the instances are driven one by one with gs_ctl in role order (primary,
// standbys, cascade standbys; the reverse to stop); with CM enabled cm_ctl does the work.
// A whole-cluster start then waits until every data node reports "Normal". However many
// instances are targeted, one whose start fails counts as started only when its host showed
// its server (ServerPids) before the start and still shows that process after it: a server
// left running by a stop cut short. Anything else ends the start with the failure. One whose
// stop fails counts as stopped when its host shows no server of it.
//
// Thread safety: a Manager serves one request on one thread; only the state query fans out
// (one job per instance).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/context/context.h"
#include "internal/logger/logger.h"

namespace halyx::cluster {

struct StartOption {
  std::string Host;    // empty: the whole cluster
  Duration Timeout{};  // zero: consts::CmdExecuteTimeout()
  bool SecurityMode = false;
};

struct StopOption {
  std::string Host;
  Duration Timeout{};
};

struct RestartOption {
  StartOption* Start = nullptr;

  StopOption stopOpt() const { return StopOption{Start->Host, Start->Timeout}; }
  StartOption& startOpt() const { return *Start; }
};

class Manager {
 public:
  clusterinfo::ClusterInfoPtr Cinfo;

  Error Start(const Context& ctx, StartOption& option);
  Error Stop(const Context& ctx, StopOption& option);
  Error Restart(const Context& ctx, RestartOption option);

  // The instances an operation acts on: all, or those whose server's host is `host`;
  // 50106 when none is.
  Result<std::vector<clusterinfo::InstancePtr>> GetTargetInstances(const std::string& host) const;

  // How long and how often a whole-cluster start waits for "Normal" (tests shorten them).
  std::chrono::milliseconds WaitFor = std::chrono::seconds(30);
  std::chrono::milliseconds PollEvery = std::chrono::seconds(3);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(v1::Config*, logger::LoggerPtr,
                                                     clusterinfo::ExecutorFactory);
  Error StartInstances(const Context& ctx, const std::vector<clusterinfo::InstancePtr>& targets,
                       const StartOption& option);
  Error StopInstances(const Context& ctx, const std::vector<clusterinfo::InstancePtr>& targets,
                      const StopOption& option);
  Error waitNormal(const Context& ctx, const std::vector<clusterinfo::InstancePtr>& targets);
  Error startInstance(const Context& ctx, clusterinfo::Instance& inst, const StartOption& option);
  // startInstance, where a failure leaves no error when the instance's server ran before
  // and still runs.
  Error startOrRunning(const Context& ctx, clusterinfo::Instance& inst, const StartOption& option);
  Error stopInstance(const Context& ctx, clusterinfo::Instance& inst);
  // Whether the instance's server still runs (or its host cannot tell).
  bool serverRunning(const Context& ctx, clusterinfo::Instance& inst);
  // Why an instance without a server of its user is not stopped: a server of another user in
  // its data directory or on its port (or a host that cannot tell); none when nothing runs.
  Error serverOfAnother(const Context& ctx, clusterinfo::Instance& inst);
  Error startClusterByCMCtl(const Context& ctx, const StartOption& option);
  Error stopClusterByCMCtl(const Context& ctx);
  Error cmctl(const Context& ctx, const std::string& action, clusterinfo::Instance& inst,
              bool one_instance, Duration timeout);
  bool cmEnabled() const;
  void printBorder();

  logger::LoggerPtr lg_;
};

// A manager of the cluster `config` describes (completed in place): passwords decrypted in
// memory, one executor per server, no connection or sudo check. A null logger means the
// process logger; `factory` makes the executors (tests hand in fakes).
Result<std::unique_ptr<Manager>> NewManager(v1::Config* config, logger::LoggerPtr lg,
                                            clusterinfo::ExecutorFactory factory = {});

}  // namespace halyx::cluster
