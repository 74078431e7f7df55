// One logic node (host and OS user): its set-up chains, launch, standby build and rollback.
#include <chrono>
#include <thread>

#include "embeds/embeds.h"
#include "internal/command/command.h"
#include "internal/consts/consts.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/platform/platform.h"
#include "internal/signal/signal.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/strings/strings.h"
#include "pkg/install/dbconfig.h"
#include "pkg/install/installer.h"

namespace halyx::install {

namespace {

std::string trimSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A package inside the installation package by its name, else the pattern the tool writes.
std::string innerPkg(const std::string& tool, const std::string& name, const char* glob) {
  return tool + "/" + (name.empty() ? std::string(glob) : name);
}

// Runs a chain under a child of `ctx`, its cancel filed as an exit trigger while it runs.
Error runChain(const Context& ctx, taskv2::Chain& chain) {
  auto [cctx, cancel] = context::WithCancel(ctx);
  auto trigger = signal::NewTrigger([c = cancel] { c(); });
  signal::RegisterExitTrigger(trigger);
  Error e = chain.Run(cctx);
  signal::RemoveExitTrigger(trigger);
  cancel();
  return e;
}

// A node's failed set-up as the install's error names it: "<host>/<user>: <task>: <error>"
// (without the task when none had run), the error kept as its cause.
Error NodeFailure(const clusterinfo::LogicNode& node, const std::string& task, const Error& err) {
  std::string where = node.Host + "/" + node.User;
  if (!task.empty()) where += ": " + task;
  return Wrap(err, where);
}

// Stops the CM processes of `user` run from `app`: what the CM set-up started.
std::string StopCMCmd(const std::string& user, const std::string& app) {
  return taskv2::StopCMProcessesCmd(user, app);
}

}  // namespace

LogicNodeInstaller::LogicNodeInstaller(OptionPtr opt, clusterinfo::ClusterInfoPtr cinfo,
                                       clusterinfo::LogicNodePtr node, logger::LoggerPtr lg)
    : Opt(std::move(opt)), Cinfo(std::move(cinfo)), Node(std::move(node)) {
  if (!lg) lg = logger::Default();
  lg_ = logger::WrapHostUser(lg, Node->Host, Node->User);
}

std::string LogicNodeInstaller::portText() const {
  if (isFakeDB_) return std::string(kCMOnlyPort);
  if (Node->DBInst && Node->DBInst->DBServer) {
    return std::to_string(Node->DBInst->DBServer->DBPort);
  }
  return "";
}

void LogicNodeInstaller::sendResult(ResultQueue& q, const installStatus& status, const Error& err) {
  if (Error e = q.Send(Result{Node->Host, Node->User, portText(), status, err})) {
    lg_->Errorf("send result: %s", e.Message());
  }
}

Duration LogicNodeInstaller::LaunchTimeout() const {
  if (Opt->LaunchDBTimeout > Duration::zero()) return Opt->LaunchDBTimeout;
  // A start without a wait of its own would ask the tool for zero seconds.
  return consts::CmdExecuteTimeout();
}

errx::Result<std::map<std::string, std::string>> LogicNodeInstaller::MergeGuc() {
  auto& inst = Node->DBInst;
  GucMap guc = GetDefaultDNConfig(*inst);
  auto put = [&guc](const GucMap& m) {
    for (const auto& [k, v] : m) guc[k] = v;
  };
  if (!Opt->DefaultGuc) {
    auto opt = GetOptimizeGuc(*inst, versionCfg_);
    if (!opt) return opt.error();
    put(*opt);
  }
  if (Cinfo->Instances.size() == 1) guc["most_available_sync"] = "on";
  put(GetReplConnInfoConfig(*inst, *Cinfo));
  put(inst->DBServer->DBConf);
  return guc;
}

errx::Result<taskv2::ChainPtr> LogicNodeInstaller::BuildSetupDBChain(
    const std::map<std::string, std::string>& guc) {
  auto& inst = Node->DBInst;
  const auto& s = *inst->DBServer;
  const std::string app = trimSlash(s.AppDir), data = trimSlash(s.DataDir),
                    tool = trimSlash(s.ToolDir), log = trimSlash(s.LogDir);
  const std::string T = tool + "/halyx_tool";
  const std::string& user = s.User;
  const std::string& group = s.Group;
  auto exec = inst->GetExecutor();
  if (!exec) return Error::New(Sprintf("no executor for %s", s.Host));

  auto chain = taskv2::NewChain(
      "setup_db", {taskv2::WithLogger(lg_), taskv2::WithSkipRollback(Opt->SkipRollback),
                   taskv2::WithWatcher(recorder_ ? recorder_->Watcher(Node->Host) : nullptr),
                   taskv2::WithRecordCheck(recorder_ ? recorder_->RecordCheck() : nullptr),
                   taskv2::WithIntent(recorder_ ? recorder_->Intender(Node->Host) : nullptr)});
  chain->SetExecutor(exec);
  if (Opt->SkipCreateUser) {
    lg_->Infof("skip create user '%s'", user);
  } else {
    chain->AddUser(user, group, s.UserPassword, false);
  }
  std::vector<std::shared_ptr<taskv2::UlimitForm>> forms;
  for (const auto& [item, value] :
       std::vector<std::pair<std::string, std::string>>{{"as", "unlimited"},
                                                        {"nproc", "unlimited"},
                                                        {"stack", "unlimited"},
                                                        {"nofile", "1000000"}}) {
    for (const char* type : {"soft", "hard"}) {
      forms.push_back(
          std::make_shared<taskv2::UlimitForm>(taskv2::UlimitForm{user, type, item, value}));
    }
  }
  chain->SetUlimits(std::move(forms));
  std::vector<std::string> profiles = inst->GetDBProfiles();
  for (const std::string& e : Opt->CustomEnvList) profiles.push_back(Sprintf("export %s", e));
  chain->SetProfile(user, std::move(profiles));
  if (!inst->CoreFileDir.empty()) {
    // The core directory is the host's, shared by every cluster there: the kernel writes
    // each database user's core files into it as that user. Sticky, as /tmp, so that no user
    // removes another's; the kernel makes each core file 0600.
    chain->Mkdir(user, "1777", {inst->CoreFileDir}, false, true);
    chain->SetCoreDir(inst->CoreFileDir);
  }
  chain->SetCLib("libc.conf", "/usr/local/lib");
  // The tool, app and data directories are given to the user whole (chown -R below), so an
  // empty one that is there already is taken over; every other directory that is there (the
  // host-wide core directory, a shared log or temporary directory) stays as it is.
  chain->Mkdir(user, "755", {tool, T + "/bin"}, true);
  chain->Untar(pkgPath_, tool, false, false, pkgDepth_);
  chain->Untar(innerPkg(tool, omPkgName_, "*-om.tar.gz"), tool, false, false, pkgDepth_);
  chain->FixPsutil(tool + "/lib/psutil");
  for (const embeds::DirEntry& f : embeds::PsshFiles()) {
    if (f.is_dir) continue;
    auto bytes = embeds::ReadPsshFile(f.name);
    if (!bytes) return bytes.error();
    bool has_ext = f.name.find('.') != std::string::npos;
    chain->Write(std::string(*bytes), Sprintf("%s/bin/%s", T, f.name), user, true,
                 has_ext ? "600" : "755");
  }
  chain->Chown(user, group, tool, true);
  chain->Mkdir(user, "755", {app}, true);
  chain->Untar(tool + "/" + kernelPkgName_, app, true, false, pkgDepth_);
  chain->Chown(user, group, app, true);
  chain->FixLdLib(app + "/bin/gs_initdb", user, app + "/lib");
  const auto& types = platform::Default().DBTypes;
  if (auto it = types.find(versionCfg_.Vendor); it != types.end()) {
    chain->FixLdLib(Sprintf("%s/bin/%s", app, it->second.BinaryName), user, app + "/lib");
  }
  chain->Chown(user, group, app, true);
  const std::string dn = Sprintf("dn_%d", inst->ID);
  // The log directory itself is the user's, as what lies in it.
  chain->Mkdir(user, "700",
               {log, log + "/gs_profile", log + "/pg_log", log + "/pg_audit", log + "/bin",
                log + "/pg_log/" + dn, log + "/pg_audit/" + dn});
  if (s.TmpDir != "/tmp") chain->Mkdir(user, "700", {s.TmpDir});
  chain->SaveUpgradeVersion(user, app + "/version.cfg", app + "/bin/upgrade_version");
  chain->Touch(user, app + "/bin/cluster_manual_start", "600");
  chain->MakeStaticConfig(app + "/bin/cluster_static_config", s.NodeID, Cinfo);
  chain->Chown(user, group, app + "/bin/cluster_static_config", false);
  chain->Mkdir(user, "700", {data}, true);
  chain->Chown(user, group, data, true);
  chain->InitDB({}, inst);
  chain->SetGUC(inst, guc);
  chain->SetHBA(inst, GetInitialHbaConfig(*Cinfo));
  return chain;
}

Error LogicNodeInstaller::SetupDB(const Context& ctx, ResultQueue& q) {
  auto& inst = Node->DBInst;
  if (!inst) {
    lg_->Warnf("[%s][%s] %s", Node->Host, Node->User,
               "WARN: db instance is nil, but enter setup stage");
    return {};
  }
  if (inst->ID == 0) isFakeDB_ = true;
  auto guc = MergeGuc();
  if (!guc) {
    sendResult(q, kSetupDBFailed, guc.error());
    return setupErr_ = NodeFailure(*Node, "", guc.error());
  }
  auto chain = BuildSetupDBChain(*guc);
  if (!chain) {
    sendResult(q, kSetupDBFailed, chain.error());
    return setupErr_ = NodeFailure(*Node, "", chain.error());
  }
  taskChains_.push_back(std::move(*chain));
  // The set-up changes no host before the record says it may.
  if (Error e = recorder_ ? recorder_->TryTouch(Node->Host, Node->User) : Error()) {
    sendResult(q, kSetupDBFailed, e);
    return setupErr_ = NodeFailure(*Node, "", e);
  }
  if (Error e = runChain(ctx, *taskChains_.back())) {
    (void)ConvertSetupPkgError(e, *lg_);  // for its advice: it gives e back unchanged
    Error host_err = ConvertSetupHostError(e, Node->Host, *lg_);
    sendResult(q, kSetupDBFailed, host_err);
    return setupErr_ = NodeFailure(*Node, taskChains_.back()->FailedTask(), host_err);
  }
  sendResult(q, kSetupDBSuccess, {});
  return {};
}

taskv2::ChainPtr LogicNodeInstaller::BuildSetupCMChain(const clusterinfo::CMInstancePtr& cm) {
  const auto& s = *Node->DBInst->DBServer;
  const std::string app = s.AppDir, tool = s.ToolDir, log = s.LogDir, tmp = s.TmpDir;
  const auto& cms = *cm->CMServer;
  const std::string CM = cms.CMOption ? cms.CMOption->Dir : "";
  auto chain = taskv2::NewChain(
      "setup cm", {taskv2::WithLogger(lg_), taskv2::WithSkipRollback(Opt->SkipRollback),
                   taskv2::WithWatcher(recorder_ ? recorder_->Watcher(Node->Host) : nullptr),
                   taskv2::WithRecordCheck(recorder_ ? recorder_->RecordCheck() : nullptr),
                   taskv2::WithIntent(recorder_ ? recorder_->Intender(Node->Host) : nullptr)});
  chain->SetExecutor(cm->GetExecutor());
  // log/cm is an entry of its own: the CM processes write their logs there, beside
  // om_monitor's, and a rollback removes whole only the entries it made.
  chain->Mkdir(cms.User, "755",
               {log + "/cm", log + "/cm/om_monitor", CM, CM + "/cm_server", CM + "/cm_agent"});
  chain->Untar(innerPkg(tool, cmPkgName_, "*-cm.tar.gz"), app, false, true, pkgDepth_);
  chain->Chown(s.User, s.Group, app, true);
  chain->Copy(cms.User, app + "/share/config/cm_server.conf.sample",
              CM + "/cm_server/cm_server.conf", true);
  chain->Copy(cms.User, app + "/share/config/cm_agent.conf.sample", CM + "/cm_agent/cm_agent.conf",
              true);
  std::map<std::string, std::string> agent = {
      {"unix_socket_directory", "'" + tmp + "'"},
      {"db_service_vip", cms.CMOption ? cms.CMOption->DBServiceVIP : ""}};
  std::map<std::string, std::string> server = {{"datastorage_threshold_value_check", "99"},
                                               {"enable_transaction_read_only", "off"}};
  if (cms.CMOption) {
    for (const auto& [k, v] : cms.CMOption->CmAgentConf) agent[k] = v;
    for (const auto& [k, v] : cms.CMOption->CmServerConf) server[k] = v;
  }
  chain->SetCMConf(CM + "/cm_agent/cm_agent.conf", agent);
  chain->SetCMConf(CM + "/cm_server/cm_server.conf", server);
  chain->SetCronAllow(cms.User);
  // setsid and a closed standard input: the supervisor belongs to no SSH session, so closing
  // the connection or the service's exit leaves it running.
  std::string start =
      Sprintf("setsid nohup %s/bin/om_monitor -L %s </dev/null >/dev/null 2>&1 &",
              executor::ShellQuote(app), executor::ShellQuote(log + "/cm/om_monitor"));
  const std::string cron = Sprintf(
      "*/1 * * * * [ -f ~/.profile ] && . ~/.profile; [ -f ~/.bashrc ] && . "
      "~/.bashrc; . ~/%s; %s",
      ".halyx_vorelin_env", start);
  chain->SetCron("om_monitor", cron, cms.User);
  // Undone newest first, the start would stop the supervisor while cron could still start
  // it again: its rollback takes the cron line out first.
  chain->PureCmd(start, s.User, "start om_monitor",
                 taskv2::CronRemoveLineCmd(cms.User, cron) + "; " + StopCMCmd(s.User, app));
  return chain;
}

Error LogicNodeInstaller::SetupCM(const Context& ctx, ResultQueue& q) {
  if (!Cinfo->Global->EnableCM) return {};
  if (!Node->DBInst) return {};
  if (!Node->CMInst) {
    auto fake = Node->MakeFakeCM(*Cinfo->Global);
    if (!fake) {
      return Wrap(fake.error(), Sprintf("make fake cm for (%s,%s)", Node->Host, Node->User));
    }
    Node->CMInst = *fake;
  }
  taskChains_.push_back(BuildSetupCMChain(Node->CMInst));
  if (Error e = recorder_ ? recorder_->TryTouch(Node->Host, Node->User) : Error()) {
    sendResult(q, kSetupCMFailed, e);
    return setupErr_ = NodeFailure(*Node, "", e);
  }
  if (Error e = taskChains_.back()->Run(ctx)) {
    sendResult(q, kSetupCMFailed, e);
    return setupErr_ = NodeFailure(*Node, taskChains_.back()->FailedTask(), e);
  }
  sendResult(q, kSetupCMSuccess, {});
  return {};
}

Error LogicNodeInstaller::Rollback(ResultQueue& q) {
  if (taskChains_.empty() || hasRollbacked_) return {};
  hasRollbacked_ = true;
  // A rollback after the SSH trust (the service told to stop during the launch) takes its
  // lines and files out of the home first: the home may stay, with the user or without.
  if (trustRan_ && Node->DBInst) {
    auto task = taskv2::NewTaskRmHomeFiles(Node->DBInst->DBServer->User, Cinfo->Global->ClusterName,
                                           trustMade_);
    task->SetExecutor(Node->DBInst->GetExecutor());
    if (Error e = task->Execute(Context::Background(), lg_)) {
      lg_->Warnf("rollback failed, %s", e.Message());
      sendResult(q, kNeedRollbackManually, e);
      return e;
    }
  }
  for (auto it = taskChains_.rbegin(); it != taskChains_.rend(); ++it) {
    if (Error e = (*it)->Rollback()) {
      lg_->Warnf("rollback failed, %s", e.Message());
      sendResult(q, kNeedRollbackManually, e);
      return e;
    }
  }
  sendResult(q, kRollbackSuccess, {});
  return {};
}

Error LogicNodeInstaller::Launch(const Context& ctx, ResultQueue& q, bool ssh_trust) {
  Error err;
  if (Cinfo->Global->EnableCM) {
    if (!ssh_trust) {
      lg_->Warn(
          "you should  make ssh mutual trust manually first, then start cluster with \"cm_ctl "
          "start\"");
      sendResult(q, kNeedStartManually, {});
      return {};
    }
    if (strings::ToLower(Node->DBInst->DBServer->Role) != "primary") {
      lg_->Debug("local instance is not primary, skip run cm_ctl");
      sendResult(q, kSetupCMSuccess, {});
      return {};
    }
    err = launchByCmCtl(ctx);
  } else {
    err = launchByGsCtl(ctx);
  }
  if (err) {
    // The server meets the kernel's semaphore limit at its start as at initialisation.
    (void)AdviseSemaphores(err, Node->Host, *lg_);
    sendResult(q, kStartFailed, err);
    return err;
  }
  sendResult(q, kStartSuccess, {});
  return {};
}

Error LogicNodeInstaller::launchByCmCtl(const Context& ctx) {
  auto& inst = Node->DBInst;
  const auto& s = *inst->DBServer;
  auto exec = inst->GetExecutor();
  if (!exec) return Error::New(Sprintf("no executor for %s", s.Host));
  command::CmCtlCmdConfig cfg;
  cfg.Action = "start";
  cfg.User = s.User;
  cfg.AppDir = s.AppDir;
  cfg.Timeout = Opt->LaunchDBTimeout;
  lg_->Info("start cluster by cm_ctl ...");
  lg_->Info("the database is starting, please wait a few minutes");
  if (Error e = command::NewCmCtlCmd(cfg).Execute(ctx, *exec).err) {
    lg_->Errorf("failed to start cluster: %s", e.Message());
    return e;
  }
  lg_->Info("start cluster by cm_ctl success");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string role;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      lg_->Info("timeout to switchover, ignore, please check db role manually");
      return {};
    }
    auto st = inst->DBState(ctx);
    if (!st) {
      lg_->Debugf("query db state: %s", st.error().Message());
      return {};
    }
    role = st->Role;
    if (st->State == clusterinfo::kStateNormal && st->Role != "pending") break;
    lg_->Infof("wait dn state to normal, current role %s, state %s", st->Role, st->State);
    if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();
  }
  if (role == "primary") {
    lg_->Info("current db already is primary, ignore switchover");
    return {};
  }
  cfg.Action = "switchover";
  cfg.NodeID = static_cast<int>(Node->ID);
  cfg.DataDir = s.DataDir;
  if (Error e = command::NewCmCtlCmd(cfg).Execute(ctx, *exec).err) {
    lg_->Errorf("failed to swithover: %s", e.Message());
    return e;
  }
  lg_->Info("switchover success");
  return {};
}

Error LogicNodeInstaller::launchByGsCtl(const Context& ctx) {
  if (isFakeDB_) return {};
  auto& inst = Node->DBInst;
  const auto& s = *inst->DBServer;
  double secs = std::chrono::duration<double>(LaunchTimeout()).count();
  std::string timeout = Sprintf(" -t %.0f", secs);
  lg_->Info("start db by gs_ctl ...");
  lg_->Info("the database is starting, please wait a few minutes");
  if (Error e = inst->Start(ctx, s.Role, {timeout}).err) return e;
  lg_->Info("start db success");
  if (strings::ToLower(s.Role) == "primary" && !inst->DBPassword.empty()) {
    lg_->Info("start alter db initial password ...");
    // The statement goes to gsql on standard input from a private script, so the password
    // stands in no command line.
    std::string pw = inst->DBPassword;
    std::string quoted;
    for (char c : pw) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string script = Sprintf(
        "#!/usr/bin/env bash\nset -e\n%s/bin/gsql -U %s -d postgres -p %d -h %s -t -A "
        "<<'HALYX_SQL_EOF'\nALTER ROLE %s PASSWORD '%s';\nHALYX_SQL_EOF\n",
        executor::ShellQuote(s.AppDir), executor::ShellQuote(s.User), s.DBPort,
        executor::ShellQuote(s.TmpDir), s.User, quoted);
    auto r = inst->ExecScript(ctx, s.User, script);
    if (r.err) {
      lg_->Warnf("alter db password failed: %s", r.err.Message());
    } else {
      lg_->Info("alter db password success");
    }
  }
  return {};
}

Error LogicNodeInstaller::Build(const Context& ctx) {
  if (isFakeDB_) return {};
  lg_->Info("start build db ...");
  lg_->Info("the database is building from upstream,  please wait a few minutes");
  if (Error e = Node->DBInst->Build(ctx, "", Node->DBInst->DBServer->Role).err) {
    (void)AdviseSemaphores(e, Node->Host, *lg_);  // a build starts the server again
    return e;
  }
  lg_->Info("build db success");
  return {};
}

}  // namespace halyx::install
