#include "pkg/cluster/manager.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "internal/clusterinfo/state.h"
#include "internal/command/command.h"
#include "internal/consts/consts.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/errors.h"
#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"

namespace halyx::cluster {
namespace {

std::string Label(const clusterinfo::Instance& inst) {
  return Sprintf("[%s:%d]", inst.DBServer->Host, inst.DBServer->DBPort);
}

// The servers of `inst` its host shows now that it showed `before` too; none when the host
// could not tell either time.
// The host did not answer (a dial that failed, or a connection whose host stopped
// answering): asking it again waits for it again.
bool Unreachable(const Error& err) { return errx::As<executor::ErrSSHConnect>(err) != nullptr; }

std::vector<std::string> StillRunning(const Context& ctx, clusterinfo::Instance& inst,
                                      const Result<std::vector<std::string>>& before) {
  if (!before.ok()) return {};
  auto now = inst.ServerPids(ctx);
  if (!now.ok()) return {};
  std::vector<std::string> still;
  for (const std::string& pid : *now) {
    if (std::find(before->begin(), before->end(), pid) != before->end()) still.push_back(pid);
  }
  return still;
}

}  // namespace

Result<std::unique_ptr<Manager>> NewManager(v1::Config* config, logger::LoggerPtr lg,
                                            clusterinfo::ExecutorFactory factory) {
  auto cinfo = clusterinfo::NewClusterInfoCheckSSH(config, false, std::move(factory));
  if (!cinfo.ok()) return cinfo.error();
  std::unique_ptr<Manager> m(new Manager());
  m->Cinfo = *cinfo;
  m->lg_ = lg ? std::move(lg) : logger::LoggerPtr(logger::Default());
  return m;
}

bool Manager::cmEnabled() const { return Cinfo->Global && Cinfo->Global->EnableCM; }

void Manager::printBorder() { lg_->Infof("%s", std::string(40, '=')); }

Result<std::vector<clusterinfo::InstancePtr>> Manager::GetTargetInstances(
    const std::string& host) const {
  if (host.empty()) return Cinfo->Instances;
  std::vector<clusterinfo::InstancePtr> out;
  for (const auto& inst : Cinfo->Instances) {
    if (inst->DBServer->Host == host) out.push_back(inst);
  }
  if (out.empty()) return Error(errx::ErrHostNotInCluster.WithArgs(host));
  return out;
}

Error Manager::Start(const Context& ctx, StartOption& option) {
  if (option.Timeout.count() == 0) option.Timeout = consts::CmdExecuteTimeout();
  auto targets = GetTargetInstances(option.Host);
  if (!targets.ok()) return targets.error();
  lg_->Infof("operation: start");
  printBorder();
  if (Error err = StartInstances(ctx, *targets, option); err) return err;
  if (!option.Host.empty()) return {};
  return waitNormal(ctx, *targets);
}

Error Manager::waitNormal(const Context& ctx,
                          const std::vector<clusterinfo::InstancePtr>& targets) {
  const auto deadline = std::chrono::steady_clock::now() + WaitFor;
  bool normal = false;
  while (std::chrono::steady_clock::now() < deadline) {
    clusterinfo::StatusOption status;
    auto state = Cinfo->QueryClusterState(ctx, targets, &status);
    if (!state.ok()) return Errorf("check cluster state: %s", state.error().Message());
    std::map<std::string, std::string> waiting;
    for (const auto& dn : state->DNStates) {
      if (dn.State != "Normal") waiting[dn.IP] = dn.State;
    }
    if (waiting.empty()) {
      normal = true;
      break;
    }
    lg_->Infof("wait following dn to Normal:");
    for (const auto& [ip, s] : waiting) lg_->Infof("dn: %s state: %s", ip, s);
    if (ctx.WaitFor(PollEvery)) return ctx.Err();
  }
  printBorder();
  if (!normal) {
    return Error::New("start timeout: some instance state is not Normal, please check manually");
  }
  lg_->Infof("start cluster successfully");
  return {};
}

Error Manager::StartInstances(const Context& parent,
                              const std::vector<clusterinfo::InstancePtr>& targets,
                              const StartOption& option) {
  auto [ctx, cancel] = WithTimeout(parent, option.Timeout);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  if (targets.size() == 1) return startOrRunning(ctx, *targets[0], option);
  if (cmEnabled()) return startClusterByCMCtl(ctx, option);
  auto by_role = clusterinfo::SeperateInstanceByRole(targets);
  std::vector<clusterinfo::InstancePtr> order;
  if (by_role.primary) order.push_back(by_role.primary);
  order.insert(order.end(), by_role.standbys.begin(), by_role.standbys.end());
  order.insert(order.end(), by_role.cascades.begin(), by_role.cascades.end());
  for (const auto& inst : order) {
    if (Error err = startOrRunning(ctx, *inst, option); err) return err;
  }
  return {};
}

Error Manager::startOrRunning(const Context& ctx, clusterinfo::Instance& inst,
                              const StartOption& option) {
  // A server left running (by a stop or restart cut short) is started already. Only a
  // server the host showed before the start and still shows says so; a server the failed
  // start itself left behind is no start, and a host that cannot tell proves nothing.
  auto before = inst.ServerPids(ctx);
  // A host that cannot be reached is named now: the start would only wait for it again.
  if (!before.ok() && Unreachable(before.error())) return before.error();
  Error err = startInstance(ctx, inst, option);
  if (!err) return {};
  auto still = StillRunning(ctx, inst, before);
  if (still.empty()) return err;
  lg_->Warnf("db %s already running (pid[%s]), counted as started", Label(inst),
             strings::Join(still, ","));
  return {};
}

Error Manager::startInstance(const Context& ctx, clusterinfo::Instance& inst,
                             const StartOption& option) {
  lg_->Infof("start db %s ...", Label(inst));
  if (cmEnabled()) {
    if (Error err = cmctl(ctx, "start", inst, true, option.Timeout); err) return err;
  } else {
    std::vector<std::string> extra;
    if (option.SecurityMode) extra = {"-o", "'--securitymode'"};
    auto r = inst.Start(ctx, inst.DBServer->Role, extra);
    if (r.err) {
      lg_->Errorf("start db [%s:%d] failed\nERROR: %s\nOUTPUT: %s", inst.DBServer->Host,
                  inst.DBServer->DBPort, r.err.Message(), r.output);
      return r.err;
    }
  }
  lg_->Infof("start db %s successfully", Label(inst));
  return {};
}

Error Manager::startClusterByCMCtl(const Context& ctx, const StartOption& option) {
  auto primary = Cinfo->GetPrimary();
  if (!primary) return Error::New("no database instance in the cluster");
  return cmctl(ctx, "start", *primary, false, option.Timeout);
}

Error Manager::cmctl(const Context& ctx, const std::string& action, clusterinfo::Instance& inst,
                     bool one_instance, Duration timeout) {
  command::CmCtlCmdConfig cfg;
  cfg.Action = action;
  cfg.User = inst.DBServer->User;
  cfg.AppDir = inst.DBServer->AppDir;
  cfg.Timeout = timeout;
  if (one_instance) {
    cfg.DataDir = inst.DBServer->DataDir;
    cfg.NodeID = static_cast<int>(inst.DBServer->NodeID);
  }
  const command::CmCtlCmd cmd = command::NewCmCtlCmd(cfg);
  auto exec = inst.GetExecutor();
  if (!exec) return Errorf("no executor for host %s", inst.DBServer->Host);
  auto r = cmd.Execute(ctx, *exec);
  if (r.err) {
    lg_->Errorf("execute cm_ctl command failed\nCOMMAND: %s\nERROR: %s\nOUTPUT: %s", cmd.String(),
                r.err.Message(), r.output);
    return r.err;
  }
  return {};
}

Error Manager::Stop(const Context& ctx, StopOption& option) {
  if (option.Timeout.count() == 0) option.Timeout = consts::CmdExecuteTimeout();
  auto targets = GetTargetInstances(option.Host);
  if (!targets.ok()) return targets.error();
  lg_->Infof("operation: stop");
  printBorder();
  if (Error err = StopInstances(ctx, *targets, option); err) return err;
  printBorder();
  lg_->Infof("stop successfully");
  return {};
}

Error Manager::StopInstances(const Context& parent,
                             const std::vector<clusterinfo::InstancePtr>& targets,
                             const StopOption& option) {
  auto [ctx, cancel] = WithTimeout(parent, option.Timeout);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  if (targets.size() == 1) {
    // One instance answers as each of several does: a server that does not run is stopped.
    // Not with the CM: its agent may be starting the server again as the host is looked at.
    Error err = stopInstance(ctx, *targets[0]);
    if (!err || cmEnabled() || Unreachable(err) || serverRunning(ctx, *targets[0])) return err;
    if (Error other = serverOfAnother(ctx, *targets[0])) return other;
    lg_->Warnf("db %s is not running, counted as stopped", Label(*targets[0]));
    return {};
  }
  if (cmEnabled()) return stopClusterByCMCtl(ctx);
  auto by_role = clusterinfo::SeperateInstanceByRole(targets);
  std::vector<clusterinfo::InstancePtr> order(by_role.cascades);
  order.insert(order.end(), by_role.standbys.begin(), by_role.standbys.end());
  if (by_role.primary) order.push_back(by_role.primary);
  // Every instance is still asked to stop, but a stop that left some running is no success.
  // One whose server is not running (stopped before, or never started) did stop.
  std::string failed;
  std::vector<std::string> others;
  for (const auto& inst : order) {
    if (Error err = stopInstance(ctx, *inst); err) {
      lg_->Errorf("stop db %s failed, please check manually", Label(*inst));
      // A host that cannot be reached cannot show its processes either.
      if (Unreachable(err) || serverRunning(ctx, *inst)) {
        failed += (failed.empty() ? "" : " ") + Label(*inst);
      } else if (Error other = serverOfAnother(ctx, *inst)) {
        failed += (failed.empty() ? "" : " ") + Label(*inst);
        others.push_back(other.Message());
      }
    }
  }
  if (failed.empty()) return {};
  std::string why = others.empty() ? "" : ": " + strings::Join(others, "; ");
  return Errorf("stop db failed: %s, please check manually%s", failed, why);
}

Error Manager::serverOfAnother(const Context& ctx, clusterinfo::Instance& inst) {
  // No server of the configured user proves the instance stopped only while nothing else
  // serves its data directory or port: a stored configuration that names another user than
  // the one whose server runs there would otherwise stop nothing and answer success.
  const v1::DBServer& s = *inst.DBServer;
  auto found = inst.ServersThere(ctx);
  if (!found.ok()) {
    return Wrap(found.error(), Sprintf("db %s: check the servers on data_dir %s and port %d",
                                       Label(inst), s.DataDir, s.DBPort));
  }
  for (const clusterinfo::ServerProcess& p : *found) {
    if (p.User == s.User) continue;
    const std::string where =
        p.InDataDir ? Sprintf("runs in its data_dir %s", p.DataDir)
                    : Sprintf("(data_dir %s) listens on its port %d", p.DataDir, s.DBPort);
    return Errorf(
        "db %s: a server of user %s %s on host %s (pid %s), not one of the configured user %s: "
        "it is not stopped",
        Label(inst), p.User, where, s.Host, p.Pid, s.User);
  }
  return {};
}

bool Manager::serverRunning(const Context& ctx, clusterinfo::Instance& inst) {
  // A host that cannot show its processes counts as running: a stop is never claimed
  // without proof.
  auto pids = inst.ServerPids(ctx);
  if (!pids.ok()) {
    lg_->Warnf("check db %s process failed: %s", Label(inst), pids.error().Message());
    return true;
  }
  return !pids->empty();
}

Error Manager::stopInstance(const Context& ctx, clusterinfo::Instance& inst) {
  lg_->Infof("stop db %s ...", Label(inst));
  if (cmEnabled()) {
    if (Error err = cmctl(ctx, "stop", inst, true, Duration{}); err) return err;
  } else {
    auto r = inst.Stop(ctx, "immediate");
    if (r.err) {
      lg_->Errorf("stop db [%s:%d] failed\nERROR: %s\nOUTPUT: %s", inst.DBServer->Host,
                  inst.DBServer->DBPort, r.err.Message(), r.output);
      return r.err;
    }
  }
  lg_->Infof("stop db %s successfully", Label(inst));
  return {};
}

Error Manager::stopClusterByCMCtl(const Context& ctx) {
  auto primary = Cinfo->GetPrimary();
  if (!primary) return Error::New("no database instance in the cluster");
  return cmctl(ctx, "stop", *primary, false, Duration{});
}

Error Manager::Restart(const Context& ctx, RestartOption option) {
  StopOption stop = option.stopOpt();
  if (Error err = Stop(ctx, stop); err) return err;
  std::cout << std::endl;
  return Start(ctx, option.startOpt());
}

}  // namespace halyx::cluster
