// The installer of one cluster: construction, the pipeline with its error latch, the result
// receiver and the per-node steps run on the worker pool.
#include "pkg/install/installer.h"

#include <iostream>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/metadata/metadata.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/signal/signal.h"
#include "internal/tui/tui.h"
#include "internal/util/random.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::install {

errx::Result<InstallerPtr> NewInstaller(v1::Config* cfg, OptionPtr opt, logger::LoggerPtr lg,
                                        clusterinfo::ExecutorFactory factory) {
  if (cfg == nullptr || !cfg->Global) return Error::New("no cluster configuration");
  if (!opt) opt = std::make_shared<Option>();
  if (!lg) lg = logger::Default();
  if (cfg->Global->ClusterName.empty()) {
    cfg->Global->ClusterName = util::RandomClusterName();
    lg->Infof("cluster name is empty, randomly generated: %q", cfg->Global->ClusterName);
  }
  if (Error e = util::ValidateName(cfg->Global->ClusterName)) return e;
  cfg->Comment = opt->Comment;
  if (opt->InstallCm) {
    cfg->Global->EnableCM = true;
    if (Error e = cfg->Tidy()) return e;
    if (Error e = ComfirmCMConf(*cfg, opt->AssumeYes)) return e;
  }
  v1::ValidateOption vo;
  vo.ValidateUserExist = true;
  vo.StrictMode = true;
  if (Error e = cfg->Validate(vo)) return e;
  auto exist = metadata::Exist(cfg->Global->ClusterName);
  if (!opt->OverrideMeta) {
    if (!exist) return Wrap(exist.error(), "validate cluster name");
    if (*exist) return Error(errx::ErrClusterNameExists.WithArgs(cfg->Global->ClusterName));
  }
  // What the hosts get is recorded for the uninstall. An override builds on the record of the
  // install it repeats; a cluster stored before there were records stays without one.
  metadata::HostChanges start;
  bool record = true;
  if (opt->OverrideMeta && exist.ok() && *exist) {
    auto stored = metadata::GetHostChanges(cfg->Global->ClusterName);
    if (!stored.ok()) return Wrap(stored.error(), "read the record of the stored install");
    if (stored->has_value()) {
      start = std::move(**stored);
    } else {
      record = false;
    }
  }
  auto cinfo = clusterinfo::NewClusterInfoCheckSSH(cfg, true, factory);
  if (!cinfo) return cinfo.error();
  if (!opt->CPUModel.empty()) {
    if (Error e = (*cinfo)->SetCPUModel(opt->CPUModel)) return e;
  }

  InstallerPtr in(new Installer());
  in->Cfg = cfg;
  in->Opt = opt;
  in->Cinfo = *cinfo;
  in->lg_ = lg;
  in->factory_ = factory;
  in->ErrLogDir = metadata::DefaultMetadata().LogDir;
  size_t cap = in->Cinfo->Instances.size() + in->Cinfo->CMInstances.size();
  in->resultChan_ = std::make_shared<ResultQueue>(cap);
  in->recorder_ =
      std::make_shared<ChangeRecorder>(cfg->Global->ClusterName, std::move(start), record, lg);
  for (const clusterinfo::LogicNodePtr& ln : in->Cinfo->LogicNodes()) {
    auto node = std::make_shared<LogicNodeInstaller>(opt, in->Cinfo, ln, lg);
    node->SetRecorder(in->recorder_);
    in->logicNodes_.push_back(node);
  }
  return in;
}

Installer::~Installer() {
  if (resultChan_) resultChan_->Close();
  if (receiver_.joinable()) receiver_.join();
  if (rollbackTrigger_) signal::RemoveExitTrigger(rollbackTrigger_);
}

void Installer::startReceiver() {
  receiver_ = std::thread([this] {
    while (auto r = resultChan_->Recv()) {
      results_.SaveResult(*r);
      resultChan_->Merged();
    }
  });
}

std::vector<Result> Installer::Results() {
  if (receiver_.joinable()) resultChan_->WaitMerged();
  return results_.Rows();
}

std::map<int64_t, std::string> Installer::TmpDirs() const {
  std::lock_guard lock(tmp_mu_);
  return tmpDirMap_;
}

std::vector<std::string> Installer::secrets() const {
  std::vector<std::string> s;
  if (!Cinfo) return s;
  s = v1::SecretValues(Cinfo->Cfg);
  if (Cinfo->Global) v1::MergeSecretValues(s, v1::SecretValues(*Cinfo->Global));
  std::vector<std::string> db;
  for (const auto& inst : Cinfo->Instances) db.push_back(inst->DBPassword);
  v1::MergeSecretValues(s, std::move(db));
  return s;
}

void Installer::PrintResults(std::ostream& out) {
  PrintResultsTo(out, Cinfo->Global->ClusterName, Results(), secrets(), *lg_, ErrLogDir);
}

Error Installer::Install(const Context& ctx) {
  timer_.StartTimer("Total");
  startReceiver();
  // Before any step that may refuse: a cluster whose install changed no host is then
  // forgotten by its uninstall without a command on the hosts.
  if (recorder_) recorder_->Save();
  if (!Opt->AssumeYes) {
    Cinfo->ConfirmTable();
    auto [no, answer] = tui::PromptForConfirmNo("Is cluster config correct?[Y/N]");
    if (no) {
      setErr(errx::ErrAbortedByUser);
      finish();
      return err_;
    }
  }
  PreCheck(ctx);
  PreparePackage(ctx);
  ValidatePackage(ctx);
  CompleteConfig();
  SaveConfig();
  DistributePackage(ctx);
  enableRollback();
  SetupDB(ctx);
  GenerateCA(ctx);
  SetupCM(ctx);
  if (err_) {
    Rollback();
    if (!Opt->PersistMetaOnError) {
      if (Error e = metadata::Remove(Cinfo->Global->ClusterName)) {
        lg_->Warnf("remove metadata failed: %s", e.Message());
      }
    }
  }
  BuildSSHTrust(ctx);
  LaunchDB(ctx);
  ClearTempDir();
  finish();
  return err_;
}

void Installer::finish() {
  resultChan_->Close();
  if (receiver_.joinable()) receiver_.join();
  if (Cinfo->Global->EnableCM && !Opt->SkipLaunchDB) results_.UnifyStatusOfCMCluster();
  timer_.StopTimer("Total");
  timer_.LogSummary(*lg_);
  if (!Opt->SkipPrintResult) PrintResults(std::cout);
}

void Installer::enableRollback() {
  if (err_) return;
  setupBegan_ = true;
  needRollback_ = true;
  rollbackTrigger_ = signal::NewTrigger([this] { Rollback(); });
  signal::RegisterExitTrigger(rollbackTrigger_);
}

Error Installer::concurrentRunLNI(const Context& ctx,
                                  const std::vector<LogicNodeInstallerPtr>& nodes,
                                  const JobMaker& make) {
  auto group = parallelizer::NewGroup();
  auto [cctx, cancel] = context::WithCancel(ctx);
  for (const LogicNodeInstallerPtr& node : nodes) {
    Error e = group->Add(
        [q = resultChan_, cctx = cctx, node, &make]() -> Error { return make(cctx, node, *q); });
    if (e) {
      cancel();
      group->Close();
      return e;
    }
  }
  Error first = group->Wait(parallelizer::WithContext(cctx));
  // At the first failure the other nodes' remote commands are interrupted; every job is then
  // waited for, since the jobs use this installer and its nodes.
  cancel();
  (void)group->Wait(parallelizer::WithWaitAll());  // the first failure is the answer
  group->Close();
  return first;
}

void Installer::SetupDB(const Context& ctx) {
  if (err_) return;
  timer_.StartTimer("SetupDB");
  lg_->Info("start setup db ...");
  if (Cinfo->Global->EnableCM) {
    for (const LogicNodeInstallerPtr& n : logicNodes_) {
      if (n->Node->DBInst) continue;
      auto fake = n->Node->MakeFakeDB(*Cinfo->Global);
      if (!fake) {
        setErr(
            Wrap(fake.error(), Sprintf("make fake db for (%s,%s)", n->Node->Host, n->Node->User)));
        timer_.StopTimer("SetupDB");
        return;
      }
      n->Node->DBInst = *fake;
      n->SetFakeDB(true);
    }
  }
  Error e = concurrentRunLNI(ctx, logicNodes_,
                             [](const Context& c, const LogicNodeInstallerPtr& n, ResultQueue& q) {
                               return n->SetupDB(c, q);
                             });
  if (e) {
    setErr(ConvertSetupPkgError(e, *lg_));
  } else {
    lg_->Info("setup db success");
  }
  timer_.StopTimer("SetupDB");
}

void Installer::SetupCM(const Context& ctx) {
  if (err_ || !Cinfo->Global->EnableCM) return;
  timer_.StartTimer("SetupCM");
  lg_->Info("start setup cm ...");
  Error e = concurrentRunLNI(ctx, logicNodes_,
                             [](const Context& c, const LogicNodeInstallerPtr& n, ResultQueue& q) {
                               return n->SetupCM(c, q);
                             });
  if (e) {
    setErr(e);
  } else {
    lg_->Info("setup cm success");
  }
  timer_.StopTimer("SetupCM");
}

namespace {
constexpr const char* kClearAdvice =
    "maybe you should clear by yourself, you can do as follow:\n1. delete os user by: "
    "\"userdel -r [USERNAME]\"\n2. remove directories related to db, such as app_dir, "
    "data_dir and so on";
}  // namespace

void Installer::Rollback() {
  if (!needRollback_) return;
  needRollback_ = false;
  if (Opt->SkipRollback) {
    lg_->Info("skip rollback");
    lg_->Warn(kClearAdvice);
    return;
  }
  timer_.StartTimer("Rollback");
  lg_->Info("start rollback ...");
  // A fresh context: the rollback runs to its end whatever ended the install.
  Error e = concurrentRunLNI(Context::Background(), logicNodes_,
                             [](const Context&, const LogicNodeInstallerPtr& n, ResultQueue& q) {
                               return n->Rollback(q);
                             });
  if (e) {
    lg_->Warn(std::string("rollback failed") + "\n" + kClearAdvice);
  } else {
    lg_->Info("rollback success");
  }
  timer_.StopTimer("Rollback");
}

namespace {

// The error of a failed launch: the launch is not rolled back, so what the set-up made stays
// on every host. It says what is left where (`state` by database instance: how far its
// launch got) and the way out, around the cause.
Error LaunchLeftovers(const Error& cause, const std::vector<LogicNodeInstallerPtr>& nodes,
                      const std::map<int64_t, std::string>& state, bool cm, bool user_made) {
  std::vector<std::string> hosts;
  for (const LogicNodeInstallerPtr& n : nodes) {
    const auto& inst = n->Node->DBInst;
    if (!inst || !inst->DBServer) continue;
    const v1::DBServer& s = *inst->DBServer;
    std::string left = Sprintf("%s: user %s%s, app_dir %s, data_dir %s, tool_dir %s, log_dir %s",
                               s.Host, s.User, user_made ? " (made by the install)" : "", s.AppDir,
                               s.DataDir, s.ToolDir, s.LogDir);
    if (cm) left += ", the cluster manager with its om_monitor cron line";
    if (!cm) {
      auto it = state.find(inst->ID);
      left += ", database " + (it == state.end() ? std::string("not started") : it->second);
    }
    hosts.push_back(std::move(left));
  }
  return Wrap(cause,
              Sprintf("the launch failed and is not rolled back, so the set-up stays on the hosts "
                      "(%s); to remove it, stop the cluster, uninstall it with delete_data and "
                      "delete_user, then create it again",
                      strings::Join(hosts, "; ")));
}

}  // namespace

void Installer::LaunchDB(const Context& ctx) {
  if (err_) return;
  if (Opt->SkipLaunchDB) {
    lg_->Info("skip launch db, please launch it by yourself as you need");
    Results();
    results_.BatchSetResultStatus(kNeedStartManually);
    return;
  }
  timer_.StartTimer("LaunchDB");
  lg_->Info("start launch db ...");
  std::mutex mu;
  std::map<int64_t, bool> launched;
  std::map<int64_t, std::string> state;  // how far each instance got, for a failure's error
  bool trust = sshTrustOK_;
  Error e = concurrentRunLNI(
      ctx, logicNodes_,
      [&](const Context& c, const LogicNodeInstallerPtr& n, ResultQueue& q) -> Error {
        // A node without a database instance (CM servers on their own user while the CM is
        // off) has nothing to start.
        if (!n->Node->DBInst) return {};
        Error err = n->Launch(c, q, trust);
        std::lock_guard lock(mu);
        launched[n->Node->DBInst->ID] = !err;
        // A start cut short by another node's failure may have left its server running.
        state[n->Node->DBInst->ID] = !err       ? "started"
                                     : c.Done() ? "start interrupted (its server may run)"
                                                : "not started";
        return err;
      });
  const bool cm = Cinfo->Global->EnableCM;
  // A failed start is the install's error, but the standbys that did start are still
  // built: a started standby that was never built from its upstream is no standby.
  Error failed = e;
  if (!cm) {
    std::vector<LogicNodeInstallerPtr> standbys, cascades;
    for (const LogicNodeInstallerPtr& n : logicNodes_) {
      const auto& inst = n->Node->DBInst;
      if (!inst || !launched[inst->ID]) continue;
      if (inst->DBServer->Role == clusterinfo::kRoleStandby) standbys.push_back(n);
      if (inst->DBServer->Role == clusterinfo::kRoleCascadeStandby) cascades.push_back(n);
    }
    auto build = [&](const Context& c, const LogicNodeInstallerPtr& n, ResultQueue&) {
      Error err = n->Build(c);
      std::lock_guard lock(mu);
      state[n->Node->DBInst->ID] = err ? "started, not built from its upstream" : "started";
      return err;
    };
    struct Phase {
      std::vector<LogicNodeInstallerPtr>* nodes;
      const char *start, *wrap, *done;
    };
    for (const Phase& p :
         {Phase{&standbys, "build standbys ...", "build standbys", "standbys build success"},
          Phase{&cascades, "build cascade standbys ...", "build cascade standbys",
                "cascade standbys build success"}}) {
      if (p.nodes->empty()) continue;
      lg_->Info(p.start);
      if (Error be = concurrentRunLNI(ctx, *p.nodes, build)) {
        if (!failed) failed = Wrap(be, p.wrap);
        break;
      }
      lg_->Info(p.done);
    }
    if (!failed) lg_->Info("launch db success");
  }
  if (failed) {
    setErr(LaunchLeftovers(failed, logicNodes_, state, cm, !Opt->SkipCreateUser));
  }
  timer_.StopTimer("LaunchDB");
}

}  // namespace halyx::install
