/*
 * Collects tasks into a chain, runs them in order through one shared executor, and rolls back the
 * ones that completed, newest first. Option closures fill an Options struct that NewChain owns and
 * hands to Chain. The builder methods create a task, attach the watcher, record-check or intent
 * hook where that task kind takes one, and append it through SetNext. Run stamps each node's
 * status as it goes, and Rollback reads those statuses, so Rollback undoes only what Run marked
 * done. The Attachment methods give each task a guarded way to reach its executor.
 */
#include "internal/task/taskv2/chain.h"

#include "internal/errx/gofmt.h"

namespace halyx::taskv2 {

// Shared way for a task to run a command on its executor. With none attached, it returns an empty
// output and a NoExecutorError naming the task, instead of dereferencing a null pointer.
executor::ExecResult Attachment::Run(const Context& ctx, const std::string& command) const {
  if (!exec_) return {"", NoExecutorError(String())};
  return exec_->Exec(ctx, command);
}

// Same guard as Run, for a script run as `user` on the attached executor.
executor::ExecResult Attachment::RunScript(const Context& ctx, const std::string& user,
                                           const std::string& script) const {
  if (!exec_) return {"", NoExecutorError(String())};
  return exec_->ExecScript(ctx, user, script);
}

Error NoExecutorError(const std::string& task) { return Errorf("task %q has no executor", task); }

// Each option is a closure that NewChain later applies to the Options it builds. The value is
// captured when the option is made, not when it is applied.
Option WithLogger(LoggerPtr lg) {
  return [lg = std::move(lg)](Options& o) { o.lg = lg; };
}
Option WithSkipRollback(bool skip) {
  return [skip](Options& o) { o.SkipRollback = skip; };
}
Option WithIgnoreError(bool ignore) {
  return [ignore](Options& o) { o.IgnoreErr = ignore; };
}

Option WithWatcher(Watcher watch) {
  return [watch = std::move(watch)](Options& o) { o.Watch = watch; };
}
Option WithRecordCheck(std::function<Error()> recorded) {
  return [recorded = std::move(recorded)](Options& o) { o.Recorded = recorded; };
}
Option WithIntent(std::function<Error(const Task& task, const std::string& what)> intend) {
  return [intend = std::move(intend)](Options& o) { o.Intend = intend; };
}

// Starts from the default logger, skips empty option functions, and applies the rest in order. A
// later option overwrites an earlier one: WithIgnoreError(true) followed by WithIgnoreError(false)
// leaves IgnoreErr false.
ChainPtr NewChain(std::string name, const std::vector<Option>& opts) {
  auto o = std::make_unique<Options>();
  o->lg = logger::Default();
  for (const auto& f : opts) {
    if (f) f(*o);
  }
  // A caller's empty logger would crash the first log line.
  if (!o->lg) o->lg = logger::Default();
  return std::make_unique<Chain>(std::move(name), std::move(o));
}

// The constructor can be called directly, not only through NewChain, so it repeats the defaults. A
// null Options becomes default switches and a missing logger becomes the default one. Run and
// Rollback dereference Opt and Opt->lg without checking, and rely on this.
Chain::Chain(std::string name, std::unique_ptr<Options> opt)
    : Name(std::move(name)), Opt(std::move(opt)) {
  if (!Opt) Opt = std::make_unique<Options>();
  if (!Opt->lg) Opt->lg = logger::Default();
}

// Replaces the executor without taking the lock. It only takes effect on tasks when Run next hands
// it out.
Chain& Chain::SetExecutor(ExecutorPtr exec) {
  Exec = std::move(exec);
  return *this;
}

// A null task is dropped silently and the chain is returned as is, so a chain of builder calls
// keeps going.
Chain& Chain::SetNext(TaskPtr task) {
  if (!task) return *this;
  std::lock_guard<std::mutex> g(lock_);
  nodes_.push_back(chainNode{std::move(task), TaskStatus::kPending});
  return *this;
}

size_t Chain::Len() const {
  std::lock_guard<std::mutex> g(lock_);
  return nodes_.size();
}

// Takes a snapshot under the lock, in head-to-tail order. A later Run or SetNext does not change
// the returned vector.
std::vector<TaskStatus> Chain::Statuses() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TaskStatus> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n.status);
  return out;
}

// Scans head first and returns the description of the first node marked failed, or "" when no node
// is.
std::string Chain::FailedTask() const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& n : nodes_) {
    if (n.status == TaskStatus::kFailed) return n.task->String();
  }
  return "";
}

// The BeforeCreate hook is installed only when a watcher is set. A record check without a watcher
// adds no hook to the user task.
Chain& Chain::AddUser(std::string username, std::string group, std::string password, bool sudoer) {
  auto task = NewTaskAddUser(std::move(username), std::move(group), std::move(password), sudoer);
  // The watcher hears of the user before it exists, so no kill leaves it unrecorded.
  if (Opt->Watch) {
    task->BeforeCreate = [watch = Opt->Watch, recorded = Opt->Recorded](const TaskAddUser& t) {
      // The watcher is told with undone false before the user exists; the record check's error is
      // then handed back to the task.
      watch(t, false);
      // With no record check, the hook returns an empty Error and the creation goes ahead.
      return recorded ? recorded() : Error();
    };
  }
  return SetNext(std::move(task));
}
Chain& Chain::FixLdLib(std::string binary, std::string user, std::string libdir) {
  return SetNext(NewTaskFixLdLib(std::move(binary), std::move(user), std::move(libdir)));
}
Chain& Chain::FixPsutil(std::string pylibdir) {
  return SetNext(NewTaskFixPsutil(std::move(pylibdir)));
}
Chain& Chain::SetCMConf(std::string filepath, std::map<std::string, std::string> kv_map) {
  return SetNext(NewTaskSetCMConf(std::move(filepath), std::move(kv_map)));
}
Chain& Chain::KillUserAllProc(std::string user) {
  return SetNext(NewTaskKillUserAllProc(std::move(user)));
}
Chain& Chain::PureCmd(std::string cmd, std::string user, std::string desc,
                      std::string rollback_cmd) {
  return SetNext(
      NewTaskPureCmd(std::move(cmd), std::move(user), std::move(desc), std::move(rollback_cmd)));
}
Chain& Chain::RmProfile(std::string user) { return SetNext(NewTaskRmProfile(std::move(user))); }
Chain& Chain::RmUser(std::string user, bool keep_home) {
  return SetNext(NewTaskRmUser(std::move(user), keep_home));
}
// The size test comes first, so compare is never given a start position past the end. "ld" is too
// short and becomes "ld.conf"; "x.conf" is kept; "x.CONF" becomes "x.CONF.conf" because the match
// is case-sensitive.
Chain& Chain::SetCLib(std::string conf_filename, std::string libdir) {
  const std::string ext = ".conf";
  if (conf_filename.size() < ext.size() ||
      conf_filename.compare(conf_filename.size() - ext.size(), ext.size(), ext) != 0) {
    conf_filename += ext;
  }
  return SetNext(NewTaskSetCLib(std::move(conf_filename), std::move(libdir)));
}
// Intent hooks are installed only by SetCoreDir, SetCronAllow, SetProfile and Mkdir. SetCoreDir
// and SetProfile pass "" as what, leaving the task's own description to say what it makes.
Chain& Chain::SetCoreDir(std::string coredir) {
  auto task = NewTaskSetCoreDir(std::move(coredir));
  if (Opt->Intend) {
    task->BeforeSet = [intend = Opt->Intend](const TaskSetCoreDir& t) { return intend(t, ""); };
  }
  return SetNext(std::move(task));
}
Chain& Chain::SetCron(std::string cron_name, std::string cron_task, std::string user) {
  return SetNext(NewTaskSetCron(std::move(cron_name), std::move(cron_task), std::move(user)));
}
Chain& Chain::SetCronAllow(std::string user) {
  auto task = NewTaskSetCronAllow(std::move(user));
  if (Opt->Intend) {
    // The line about to be added to the allow list is the task's user, so that user is passed as
    // the intent's what.
    task->BeforeAdd = [intend = Opt->Intend](const TaskSetCronAllow& t) {
      return intend(t, t.User());
    };
  }
  return SetNext(std::move(task));
}
Chain& Chain::InitDB(std::vector<std::string> opts, clusterinfo::InstancePtr inst) {
  return SetNext(NewTaskInitDB(std::move(opts), std::move(inst)));
}
Chain& Chain::SetGUC(clusterinfo::InstancePtr inst, std::map<std::string, std::string> conf) {
  return SetNext(NewTaskSetGUC(std::move(inst), std::move(conf)));
}
Chain& Chain::SetHBA(clusterinfo::InstancePtr inst, std::vector<std::string> auths) {
  return SetNext(NewTaskSetHBA(std::move(inst), std::move(auths)));
}
Chain& Chain::MakeStaticConfig(std::string target_path, int64_t local_node_id,
                               clusterinfo::ClusterInfoPtr cinfo) {
  return SetNext(NewTaskMakeStaticConfig(std::move(target_path), local_node_id, std::move(cinfo)));
}
Chain& Chain::SetProfile(std::string user, std::vector<std::string> profiles) {
  auto task = NewTaskSetProfile(std::move(user), std::move(profiles));
  if (Opt->Intend) {
    task->BeforeEdit = [intend = Opt->Intend](const TaskSetProfile& t) { return intend(t, ""); };
  }
  return SetNext(std::move(task));
}
Chain& Chain::SetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms) {
  return SetNext(NewTaskSetUlimits(std::move(forms)));
}
Chain& Chain::Chown(std::string user, std::string group, std::string path, bool recursive) {
  return SetNext(NewTaskChown(std::move(user), std::move(group), std::move(path), recursive));
}
Chain& Chain::Copy(std::string user, std::string from, std::string to, bool override) {
  return SetNext(NewTaskCopy(std::move(user), std::move(from), std::move(to), override));
}
Chain& Chain::Mkdir(std::string owner, ModeStr mode, std::vector<std::string> dirs, bool take_over,
                    bool shared) {
  auto task = NewTaskMkdir(std::move(owner), std::move(mode), std::move(dirs), take_over, shared);
  if (Opt->Intend) {
    // Mkdir's hook takes the directory, so each intent names the specific missing directory the
    // task is about to create.
    task->BeforeMake = [intend = Opt->Intend](const TaskMkdir& t, const std::string& dir) {
      return intend(t, dir);
    };
  }
  return SetNext(std::move(task));
}
Chain& Chain::RmFile(std::vector<std::string> files) {
  return SetNext(NewTaskRmFile(std::move(files)));
}
Chain& Chain::RmUserFiles(std::string user, std::string dir) {
  return SetNext(NewTaskRmUserFiles(std::move(user), std::move(dir)));
}
Chain& Chain::SaveUpgradeVersion(std::string user, std::string version_cfg_path,
                                 std::string upgrade_version_path) {
  return SetNext(NewTaskSaveUpgradeVersion(std::move(user), std::move(version_cfg_path),
                                           std::move(upgrade_version_path)));
}
Chain& Chain::Touch(std::string user, std::string filepath, ModeStr mode) {
  return SetNext(NewTaskTouch(std::move(user), std::move(filepath), std::move(mode)));
}
Chain& Chain::Untar(std::string tarball, std::string todir, bool check_empty, bool override,
                    int skip_components) {
  return SetNext(
      NewTaskUntar(std::move(tarball), std::move(todir), check_empty, override, skip_components));
}
Chain& Chain::Write(std::string bs, std::string target_filepath, std::string owner,
                    bool check_exist, ModeStr mode) {
  return SetNext(NewTaskWrite(std::move(bs), std::move(target_filepath), std::move(owner),
                              check_exist, std::move(mode)));
}

// Walks the nodes head first without the lock. For each one it executes the task with the chain's
// logger, tells the watcher, asks the record check after a success, and sets the status. The first
// failure not ignored is logged and returned unchanged, and later nodes stay pending.
Error Chain::Run(const Context& ctx) {
  const LoggerPtr& lg = Opt->lg;
  for (auto& node : nodes_) {
    Task& task = *node.task;
    // HideLog suppresses only this per-task line and the ignore warning. Failures that end the run
    // are logged regardless.
    if (!Opt->HideLog) lg->Info(task.String());
    // A set chain executor overrides whatever executor a task had. A null one leaves each task's
    // own executor in place.
    if (Exec) task.SetExecutor(Exec);
    Error err = task.Execute(ctx, lg);
    // The watcher hears of every executed task, failed or not, before the task's status is set.
    if (Opt->Watch) Opt->Watch(task, false);
    // The check is asked only after a success. Its failure ends the run even when IgnoreErr is
    // set, so the run never continues past an unrecorded change.
    if (!err && Opt->Recorded) {
      if (Error unrecorded = Opt->Recorded(); unrecorded) {
        // Its change is made: done, so that the rollback undoes it.
        node.status = TaskStatus::kDone;
        // The wrapped error names the task, for example "record what task A changed", around the
        // check's own error.
        err = Wrap(unrecorded, Sprintf("record what %s changed", task.String()));
        lg->Errorf("task execute failed\nHOST:\n%s\nTASK:\n%s\nERROR:\n%s",
                   Exec ? Exec->GetHost() : std::string(), task.String(), err.Message());
        return err;
      }
    }
    if (!err) {
      node.status = TaskStatus::kDone;
      continue;
    }
    // With IgnoreErr off, the failed node is marked failed and the loop ends. Nodes after it keep
    // their earlier status, which is pending on a first run.
    if (!Opt->IgnoreErr) {
      lg->Errorf("task execute failed\nHOST:\n%s\nTASK:\n%s\nERROR:\n%s",
                 Exec ? Exec->GetHost() : std::string(), task.String(), err.Message());
      node.status = TaskStatus::kFailed;
      return err;
    }
    if (!Opt->HideLog) lg->Warnf("ignore error: %s", err.Message());
    // Ignored nodes are not marked done, so Rollback skips them.
    node.status = TaskStatus::kIgnored;
  }
  return {};
}

// Rollback changes no status, so the statuses Run set remain readable afterwards. A second call
// would undo the same done nodes again.
Error Chain::Rollback() {
  if (Opt->SkipRollback) {
    Opt->lg->Info("skip rollback");
    return {};
  }
  // The run's context may be the one that was cancelled; the undo must still happen.
  const Context ctx = Context::Background();
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    // Pending, ignored and failed nodes are skipped; only nodes marked done are undone.
    if (it->status != TaskStatus::kDone) continue;
    // The first rollback error is returned as is. The older done nodes ahead of it are left as
    // they are, not undone.
    if (Error err = it->task->Rollback(ctx, Opt->lg)) return err;
    // The watcher hears only of rollbacks that succeeded, with undone set to true.
    if (Opt->Watch) Opt->Watch(*it->task, true);
  }
  return {};
}

}  // namespace halyx::taskv2
