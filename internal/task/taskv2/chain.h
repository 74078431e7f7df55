#pragma once
// A chain: the ordered tasks of one host and connection user, run one after another through
// one executor, each with its recorded status, so that a rollback undoes exactly the tasks
// that completed, newest first.
//
//   auto chain = NewChain("setup_db", WithLogger(lg));
//   chain->SetExecutor(exec);
//   chain->SetNext(std::move(task_a)).SetNext(std::move(task_b));
//   if (Error e = chain->Run(ctx)) chain->Rollback();
//
// Run stops at the first failed task (its error is returned unchanged) unless IgnoreErr is
// set, which logs the failure and goes on. Rollback runs under a context that nothing
// cancels, so an interrupted install is still undone; the first failed rollback ends it.
//
// Thread safety: SetNext may be called from several threads (it takes the chain's lock).
// Run and Rollback take no lock: one thread runs a chain and later rolls it back.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/task/taskv2/database.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/system.h"
#include "internal/task/taskv2/task.h"
#include "internal/task/taskv2/tools.h"

namespace halyx::taskv2 {

enum class TaskStatus {
  kPending = 1,  // appended, not run
  kDone = 2,     // Execute succeeded
  kIgnored = 3,  // Execute failed while IgnoreErr was set
  kFailed = 4,   // Execute failed; the run stopped here
};

// Told of each task after its Execute (succeeded or not: `undone` false) and after each
// successful Rollback (`undone` true), on the chain's thread; an install keeps its record of
// what it changed on the host with it. A user task built by AddUser also tells it just
// before it creates the user.
using Watcher = std::function<void(const Task& task, bool undone)>;

// The switches of a chain.
struct Options {
  LoggerPtr lg;  // receives the chain's lines; handed to every Execute and Rollback
  bool SkipRollback = false;
  bool HideLog = false;  // no per-task line and no "ignore error" warning
  bool IgnoreErr = false;
  Watcher Watch;  // may be empty
  // Asked after the watcher heard of a task that succeeded (and by a user task before it
  // creates the user): whether what it was told is recorded. An error fails the task, which
  // stays done for the rollback to undo: a change whose record cannot be written is not left
  // on the host unrecorded. May be empty.
  std::function<Error()> Recorded;
  // Told, before a task makes a change it looked for and found missing (a directory, a line
  // of "/etc/cron.allow", the lines of a user's environment: "", the task says what),
  // what it is about to make: an install records it as an intent, so
  // that no kill leaves it unrecorded. An error fails the task before the change. May be
  // empty.
  std::function<Error(const Task& task, const std::string& what)> Intend;
};

using Option = std::function<void(Options&)>;
Option WithLogger(LoggerPtr lg);
Option WithSkipRollback(bool skip);
Option WithIgnoreError(bool ignore);
Option WithWatcher(Watcher watch);
Option WithRecordCheck(std::function<Error()> recorded);
Option WithIntent(std::function<Error(const Task& task, const std::string& what)> intend);

class Chain {
 public:
  Chain(std::string name, std::unique_ptr<Options> opt);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  Chain& SetExecutor(ExecutorPtr exec);
  // Appends `task` at the tail, pending.
  Chain& SetNext(TaskPtr task);

  // Builders: each makes the task kind of its name from the kind's fields and appends it.
  Chain& AddUser(std::string username, std::string group, std::string password, bool sudoer);
  Chain& FixLdLib(std::string binary, std::string user, std::string libdir);
  Chain& FixPsutil(std::string pylibdir);
  Chain& KillUserAllProc(std::string user);
  Chain& PureCmd(std::string cmd, std::string user, std::string desc, std::string rollback_cmd);
  Chain& RmProfile(std::string user);
  Chain& RmUser(std::string user, bool keep_home = false);
  // ".conf" is appended to a file name that does not end in it.
  Chain& SetCLib(std::string conf_filename, std::string libdir);
  Chain& SetCMConf(std::string filepath, std::map<std::string, std::string> kv_map);
  Chain& SetCoreDir(std::string coredir);
  Chain& SetCron(std::string cron_name, std::string cron_task, std::string user);
  Chain& SetCronAllow(std::string user);
  Chain& SetProfile(std::string user, std::vector<std::string> profiles);
  Chain& SetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms);
  Chain& Chown(std::string user, std::string group, std::string path, bool recursive);
  Chain& Copy(std::string user, std::string from, std::string to, bool override);
  Chain& Mkdir(std::string owner, ModeStr mode, std::vector<std::string> dirs,
               bool take_over = false, bool shared = false);
  Chain& RmFile(std::vector<std::string> files);
  Chain& RmUserFiles(std::string user, std::string dir);
  Chain& SaveUpgradeVersion(std::string user, std::string version_cfg_path,
                            std::string upgrade_version_path);
  Chain& Touch(std::string user, std::string filepath, ModeStr mode);
  Chain& InitDB(std::vector<std::string> opts, clusterinfo::InstancePtr inst);
  Chain& SetGUC(clusterinfo::InstancePtr inst, std::map<std::string, std::string> conf);
  Chain& SetHBA(clusterinfo::InstancePtr inst, std::vector<std::string> auths);
  Chain& MakeStaticConfig(std::string target_path, int64_t local_node_id,
                          clusterinfo::ClusterInfoPtr cinfo);
  Chain& Untar(std::string tarball, std::string todir, bool check_empty, bool override,
               int skip_components);
  Chain& Write(std::string bs, std::string target_filepath, std::string owner, bool check_exist,
               ModeStr mode);

  Error Run(const Context& ctx);
  Error Rollback();

  // Number of tasks, and their statuses in chain order.
  size_t Len() const;
  std::vector<TaskStatus> Statuses() const;
  // The description (`String`) of the task the last run stopped at, "" when none failed.
  std::string FailedTask() const;

  std::string Name;
  std::unique_ptr<Options> Opt;
  ExecutorPtr Exec;

 private:
  struct chainNode {
    TaskPtr task;
    TaskStatus status = TaskStatus::kPending;
  };

  mutable std::mutex lock_;
  std::list<chainNode> nodes_;  // head first; entries are never removed
};

using ChainPtr = std::unique_ptr<Chain>;

// A chain with the process logger and every switch off, then `opts` applied in order.
ChainPtr NewChain(std::string name, const std::vector<Option>& opts = {});

}  // namespace halyx::taskv2
