#pragma once
// Task kinds that change the operating system beyond plain files: OS users and their
// processes, the user's shell environment, resource limits, the kernel core pattern, the
// shared-library search path, cron, and any single command.
//
// Lines added to shared host files end with two blanks and `kMarker`; removals delete only
// lines that carry it (in the limits file only those of the user concerned), or, for the
// unmarked single entries of "/etc/cron.allow" and the search-path file, exactly the whole
// line that was added. Every edit of a shared host file, append or rewrite, holds the
// process-wide lock of its host (`HostLock`), so that two chains on one host never lose
// each other's lines. A rollback removes only what its Execute added: a user that existed
// stays, and a shared file that a chain of this process created is removed by whichever
// rollback leaves it empty (a file that was there before is never removed).
//
// Thread safety: as every task, run and rolled back by one thread; `HostLock` from any.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/task/taskv2/task.h"

namespace halyx::taskv2 {

// The marker of every line the tool adds to a shared host file.
inline constexpr char kMarker[] = "# halyx added";
// The database user's environment file, in the user's home directory.
inline constexpr char kProfileFile[] = ".halyx_vorelin_env";
inline constexpr char kLimitsFile[] = "/etc/security/limits.conf";
inline constexpr char kCronAllowFile[] = "/etc/cron.allow";
// Beside "/etc/cron.allow" while the file is one the tool made.
inline constexpr char kCronAllowMadeFile[] = "/etc/cron.allow.halyx-made";

// Deletes `user`'s line of "/etc/cron.allow"; a file the tool made that is left with no
// user goes, with its note (says "removed"). Run under the host's lock.
std::string CronAllowRemoveCmd(const std::string& user);

// Kills the cluster manager's processes of `user` whose program is om_monitor, cm_agent or
// cm_server in `app`/bin, by exact path (the supervisor first, so it starts nothing again);
// other programs and other installations' copies are left alone. Always succeeds.
std::string StopCMProcessesCmd(const std::string& user, const std::string& app);

// The lock of the shared files of one host (by the executor's GetHost).
std::unique_lock<std::mutex> HostLock(const std::string& host);

// The uid `user` has on the host of `exec`; "" when the host has no such user. An answer that
// is not a uid is an error.
Result<std::string> UserUid(const Context& ctx, executor::Executor& exec, const std::string& user);

class TaskAddUser : public Attachment {
 public:
  TaskAddUser(std::string username, std::string group, std::string password, bool sudoer);
  // Looks for the user and, when it is missing, for the home directory useradd will give it
  // (useradd's default base, `useradd -D`, and the name); then creates it and reads its uid
  // back.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Deletes the user only when Execute created it; a home directory that was there before
  // the user stays.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  const std::string& User() const { return username_; }
  // Whether the user was missing when Execute looked, and is not undone since: the user
  // this task made (or tried to make, when Execute failed after the look).
  bool Created() const { return looked_ && !existed_; }
  // Whether Execute found the user on the host.
  bool Existed() const { return looked_ && existed_; }
  // The user's uid: as found, or as read back after the creation ("" before that, or when
  // the creation left no user).
  const std::string& Uid() const { return uid_; }
  // Whether the home directory of a user Execute found missing was there already.
  bool HomeFound() const { return home_found_; }
  // Called, when set, once Execute has found the user missing and before it creates it:
  // a record written here holds the user even when the process dies during the creation. An
  // error (the record could not be written) fails Execute before the user is created.
  std::function<Error(const TaskAddUser&)> BeforeCreate;

 private:
  std::string username_, group_, password_;
  bool sudoer_;
  bool looked_ = false;
  bool existed_ = false;
  bool home_found_ = false;
  std::string uid_;
};

class TaskRmUser : public Attachment {
 public:
  // `keep_home`: the user's home directory (there before the user) stays.
  explicit TaskRmUser(std::string user, bool keep_home = false)
      : user_(std::move(user)), keep_home_(keep_home) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_;
  bool keep_home_;
};

class TaskKillUserAllProc : public Attachment {
 public:
  explicit TaskKillUserAllProc(std::string user) : user_(std::move(user)) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_;
};

class TaskSetProfile : public Attachment {
 public:
  TaskSetProfile(std::string user, std::vector<std::string> profiles);
  // Appends the lines to the environment file (made when missing) and the source line to
  // ".bashrc" and ".profile", where it is not there yet.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Undoes only what Execute added: its block at the end of an environment file that was
  // there (a file changed since is left, with a warning), else the file; its source lines;
  // the start-up files it created, when nothing else is in them.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  const std::string& Home() const { return home_; }
  const std::string& User() const { return user_; }
  // The start-up files (".bashrc", ".profile") Execute created in the home.
  const std::vector<std::string>& Created() const { return created_; }

 private:
  std::string SourceLine() const;
  std::string user_;
  std::vector<std::string> profiles_;
  std::string home_;
  std::vector<std::string> created_;  // start-up files the script had to create
  std::vector<std::string> sourced_;  // start-up files it added the source line to
  std::vector<std::string> newline_;  // of those, the ones it first ended with a line break
  bool env_found_ = false;            // the environment file was there
};

class TaskRmProfile : public Attachment {
 public:
  explicit TaskRmProfile(std::string user) : user_(std::move(user)) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_;
};

// The marked lines an install of `cluster` adds to a database user's SSH files: the first
// and last line of its block in ".ssh/config" (whole-line comments, which every client
// version reads), and the end of each of its keys in ".ssh/authorized_keys".
std::string SSHConfigBegin(const std::string& cluster);
std::string SSHConfigEnd(const std::string& cluster);
std::string SSHKeyTag(const std::string& cluster);
// As the file's user: delete the block of `cluster` from the SSH client configuration `path`
// (a shell word), only where its last line follows its first; a file without one is not
// rewritten. And delete the keys of `cluster` from the authorized keys file `path`.
std::string RemoveSSHConfigBlockCmd(const std::string& path, const std::string& cluster);
std::string RemoveSSHKeysCmd(const std::string& path, const std::string& cluster);

// Takes out of a home that stays what an install of `cluster` put in it, as its user: the
// cluster's block of ".ssh/config" and keys of ".ssh/authorized_keys", and of the files in
// `made` (relative to the home, the ones the install created) the key pair, the other files
// once nothing else is in them, and ".ssh" once it is empty. Names that are not plain
// relative paths are refused.
class TaskRmHomeFiles : public Attachment {
 public:
  TaskRmHomeFiles(std::string user, std::string cluster, std::vector<std::string> made);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;
  // The files of `made` it removed.
  const std::vector<std::string>& Removed() const { return removed_; }

 private:
  std::string user_, cluster_;
  std::vector<std::string> made_, removed_;
};

// One line of the resource-limits file.
struct UlimitForm {
  std::string Domain;  // the user
  std::string Type;    // "soft" or "hard"
  std::string Item;    // nofile, nproc, ...
  std::string Value;
  // The four fields joined by tabs.
  std::string String() const;
};

class TaskSetUlimits : public Attachment {
 public:
  explicit TaskSetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms);
  // Appends each form's marked line that the file does not hold yet. A failed append (one
  // cut short by a cancelled install too, whose command may run on) takes the lines that were
  // missing out again, after that command has ended where the host has flock.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Deletes the lines Execute added (whole-line match), and the file when Execute made it
  // and nothing else is in it.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override { return "set ulimit configs"; }

 private:
  std::vector<std::shared_ptr<UlimitForm>> forms_;
  std::vector<std::string> added_;
  bool created_ = false;
};

class TaskSetCoreDir : public Attachment {
 public:
  explicit TaskSetCoreDir(std::string coredir) : coredir_(std::move(coredir)) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Writes the saved pattern and flag back exactly.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  // Whether Execute set the pattern; then the host's own settings it saved, and its pattern.
  bool Saved() const { return saved_; }
  const std::string& RawPattern() const { return raw_pattern_; }
  const std::string& RawUsePid() const { return raw_use_pid_; }
  std::string Pattern() const { return coredir_ + "/core-%e-%p-%t"; }

 private:
  std::string coredir_;
  bool saved_ = false;
  std::string raw_use_pid_, raw_pattern_;
};

class TaskSetCLib : public Attachment {
 public:
  TaskSetCLib(std::string conf_filename, std::string libdir);
  // Appends `libdir` to /etc/ld.so.conf.d/<conf_filename> unless a line of the search path
  // already names it.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Leaves the line: another cluster of the host may have found it there and rely on it.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override { return "check or set C library"; }
  bool Exist() const { return exist_; }

 private:
  std::string ConfPath() const;
  std::string conf_, libdir_;
  bool exist_ = false;
};

// As `user`, removes from its crontab the lines equal to `line` (compared as text); a crontab
// left empty is removed.
std::string CronRemoveLineCmd(const std::string& user, const std::string& line);

class TaskSetCron : public Attachment {
 public:
  TaskSetCron(std::string cron_name, std::string cron_task, std::string user);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Removes exactly the added line (compared as text, not as a pattern); a crontab left
  // empty is removed.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;

 private:
  std::string name_, task_, user_;
};

class TaskSetCronAllow : public Attachment {
 public:
  explicit TaskSetCronAllow(std::string user) : user_(std::move(user)) {}
  // Appends the user's line unless the file holds it already.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Deletes the line only when Execute added it.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  const std::string& User() const { return user_; }
  // Whether Execute added the line (it was not there).
  bool Added() const { return added_; }
  // Called, when set, once a look found the line missing and before Execute adds it: a
  // record written here holds the line even when the process dies before it hears that it
  // was added. An error (the record could not be written) fails Execute before the add. Set,
  // Execute looks first with a command of its own.
  std::function<Error(const TaskSetCronAllow&)> BeforeAdd;

 private:
  std::string user_;
  bool added_ = false;
};

class TaskPureCmd : public Attachment {
 public:
  TaskPureCmd(std::string cmd, std::string user, std::string desc, std::string rollback_cmd);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Runs the rollback command unchanged (not as the user); none: nothing.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override { return desc_; }

 private:
  std::string cmd_, user_, desc_, rollback_cmd_;
};

std::unique_ptr<TaskAddUser> NewTaskAddUser(std::string username, std::string group,
                                            std::string password, bool sudoer);
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user, bool keep_home = false);
std::unique_ptr<TaskKillUserAllProc> NewTaskKillUserAllProc(std::string user);
std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::string user,
                                                  std::vector<std::string> profiles);
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(std::string user);
std::unique_ptr<TaskRmHomeFiles> NewTaskRmHomeFiles(std::string user, std::string cluster,
                                                    std::vector<std::string> made);
std::unique_ptr<TaskSetUlimits> NewTaskSetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms);
std::unique_ptr<TaskSetCoreDir> NewTaskSetCoreDir(std::string coredir);
std::unique_ptr<TaskSetCLib> NewTaskSetCLib(std::string conf_filename, std::string libdir);
std::unique_ptr<TaskSetCron> NewTaskSetCron(std::string cron_name, std::string cron_task,
                                            std::string user);
std::unique_ptr<TaskSetCronAllow> NewTaskSetCronAllow(std::string user);
std::unique_ptr<TaskPureCmd> NewTaskPureCmd(std::string cmd, std::string user, std::string desc,
                                            std::string rollback_cmd);

// `text` as a basic regular expression (sed, grep) matching itself literally.
std::string RegexEscape(std::string_view text);

}  // namespace halyx::taskv2
