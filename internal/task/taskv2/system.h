#pragma once
// Task kinds that change the operating system beyond plain files: OS users and their
// processes, the user's shell environment, resource limits, the kernel core pattern, the
// shared-library search path, cron, and any single command. Built in system.cpp (users,
// processes, any command), environment.cpp (the shell environment, the home's SSH files and
// the /etc/hosts lines) and settings.cpp (limits, core pattern, search path, cron).
//
// Lines added to shared host files end with two blanks and `kMarker`; removals delete only
// lines that carry it (in the limits file only those of the user concerned), or, for the
// unmarked single entries of "/etc/cron.allow" and the search-path file, exactly the whole
// line that was added. Every edit of a file goes through command::EditCmd (command/edit.h):
// it changes the file's target (a link stays a link) whole or not at all, keeps its owner
// and mode, writes nothing when nothing changes, and fails, naming the file, when the edit
// did not happen; a crontab is edited through crontab(1) with the same promises
// (`CronEditCmd`). The command texts are built by the functions below, whose `file`
// parameters are the real paths unless a test gives its own. Every edit of a shared host file,
// append or rewrite, holds the process-wide lock of its host (`HostLock`), so that two chains on
// one host never lose each other's lines. A rollback removes only what its Execute added: a user
// that existed stays, and a shared file that a chain of this process created is removed by
// whichever rollback leaves it empty (a file that was there before is never removed).
//
// Thread safety: as every task, run and rolled back by one thread; `HostLock` from any.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/metadata/changes.h"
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

// Appends `user`'s line to "/etc/cron.allow" unless it is there ("found"; else "added");
// a file it makes gets mode 644 and, before it, the note that the tool made it.
std::string CronAllowAddCmd(const std::string& user, const std::string& file = kCronAllowFile,
                            const std::string& made = kCronAllowMadeFile);
// Deletes `user`'s line of "/etc/cron.allow"; a file the tool made that is left with no
// user goes, with its note (says "removed"). Run under the host's lock.
std::string CronAllowRemoveCmd(const std::string& user, const std::string& file = kCronAllowFile,
                               const std::string& made = kCronAllowMadeFile);

// The limits file: appends those of `lines` that it lacks, under the lock of its directory
// (says "created" when it was missing, "added I" for each line I it added); deletes `lines`
// (whole lines, as text), with `drop_empty` the file too once nothing is left in it; deletes
// the marked lines of `user` (the uninstall).
std::string UlimitsAddCmd(const std::vector<std::string>& lines,
                          const std::string& file = kLimitsFile);
std::string UlimitsRemoveCmd(const std::vector<std::string>& lines, bool drop_empty,
                             const std::string& file = kLimitsFile);
std::string RemoveUserLimitsCmd(const std::string& user, const std::string& file = kLimitsFile);

// The user's environment in `home`: the line ".bashrc" and ".profile" get, the script (run
// as `user`) of TaskSetProfile::Execute (with `look_only`, the same answers and no change)
// and the one of its rollback, given what Execute found and added; and the uninstall's
// removal of the environment file and of the marked lines of ".bashrc" and ".profile", a
// start-up file that `created` names going once empty. (`env_added` counts only for an
// environment file that Execute found.)
std::string ProfileSourceLine(const std::string& home);
std::string SetProfileScript(const std::string& user, const std::string& home,
                             const std::vector<std::string>& profiles, bool look_only = false);
std::string UnsetProfileScript(const std::string& home, const std::vector<std::string>& profiles,
                               bool env_found, bool env_added,
                               const std::vector<std::string>& created,
                               const std::vector<std::string>& sourced,
                               const std::vector<std::string>& newline);
std::string RemoveProfileCmd(const std::string& home, const std::vector<std::string>& created);
// The block `profiles` make in the environment file, as the record keeps it.
Result<metadata::ProfileAdded::Block> ProfileBlock(const std::vector<std::string>& profiles);
// The uninstall's removal of what an install added, as its record says (run as root):
// its blocks, wherever they are in the file (the last of each); the file, when the install
// made it and nothing else is left in it; the source lines it added, only once the file is
// gone (says "env kept" when the file stays).
std::string RemoveAddedProfileScript(const std::string& home, const metadata::ProfileAdded& added);

// The lines of the install of `cluster` in "/etc/hosts": each "HOST  NAME" of `hosts` with
// the cluster's tag, the cluster's earlier lines replaced in the same rewrite (every other
// line stays as it is); and their removal.
std::string HostsTag(const std::string& cluster);
std::string SetHostsLinesCmd(const std::string& cluster,
                             const std::vector<std::pair<std::string, std::string>>& hosts,
                             const std::string& file = "/etc/hosts");
std::string RemoveHostsLinesCmd(const std::string& cluster, const std::string& file = "/etc/hosts");

// Kills the cluster manager's processes of `user` whose program is om_monitor, cm_agent or
// cm_server in `app`/bin, by exact path (the supervisor first, so it starts nothing again);
// other programs and other installations' copies are left alone. Always succeeds.
std::string StopCMProcessesCmd(const std::string& user, const std::string& app);

// The lock of the shared files of one host (by the executor's GetHost, compared as
// util::SameIP compares addresses).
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
  // The gid of the group of the user's name, when Execute found the user missing and that
  // group there ("" otherwise): the group is not the install's, and stays with the user's
  // rollback or deletion.
  const std::string& GroupFound() const { return group_gid_; }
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
  std::string group_gid_;
  std::string uid_;
};

class TaskRmUser : public Attachment {
 public:
  // `keep_home`: the user's home directory (there before the user) stays. `keep_group`: so
  // does the group of the user's name (there before the user); without it that group stays
  // only while it is another user's primary group.
  explicit TaskRmUser(std::string user, bool keep_home = false, bool keep_group = false)
      : user_(std::move(user)), keep_home_(keep_home), keep_group_(keep_group) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_;
  bool keep_home_;
  bool keep_group_;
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
  // Appends the lines to the environment file (made when missing) unless it ends with them,
  // and the source line to ".bashrc" and ".profile", where it is not there yet.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Undoes only what Execute added: its block at the end of an environment file that was
  // there (a file changed since is left, with a warning), else the file; its source lines;
  // the start-up files it created, when nothing else is in them.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  const std::string& Home() const { return home_; }
  const std::string& User() const { return user_; }
  // Told, before the edit, what a look found it is about to add (the accessors below); an
  // error fails the task before any change. May be empty: no look then.
  std::function<Error(const TaskSetProfile&)> BeforeEdit;
  // What the look before the edit found, once Execute answered what the edit did: the
  // start-up files (".bashrc", ".profile") created in the home, whether the environment file
  // was there and whether the lines were appended to it (or it was made with them), the
  // start-up files that got the source line, and of those the ones first given a line break.
  const std::vector<std::string>& Created() const { return created_; }
  bool EnvFound() const { return env_found_; }
  bool EnvAdded() const { return env_added_; }
  const std::vector<std::string>& Sourced() const { return sourced_; }
  const std::vector<std::string>& Newline() const { return newline_; }
  const std::vector<std::string>& Profiles() const { return profiles_; }

 private:
  void readAnswer(const std::string& output);
  std::string SourceLine() const;
  std::string user_;
  std::vector<std::string> profiles_;
  std::string home_;
  std::vector<std::string> created_;  // start-up files the script had to create
  std::vector<std::string> sourced_;  // start-up files it added the source line to
  std::vector<std::string> newline_;  // of those, the ones it first ended with a line break
  bool env_found_ = false;            // the environment file was there
  bool env_added_ = false;            // the lines were appended to it (it did not end with them)
};

class TaskRmProfile : public Attachment {
 public:
  // `added`: what the install added, as its record says; none: the record does not say
  // (recorded before this was kept), and the environment file and every marked line of the
  // start-up files go.
  explicit TaskRmProfile(std::string user,
                         std::optional<metadata::ProfileAdded> added = std::nullopt)
      : user_(std::move(user)), added_(std::move(added)) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;
  // Whether the environment file the install made stays, holding another install's lines
  // (its source lines stay with it).
  bool EnvKept() const { return env_kept_; }

 private:
  std::string user_;
  std::optional<metadata::ProfileAdded> added_;
  bool env_kept_ = false;
};

// The marked lines an install of `cluster` adds to a database user's SSH files: the first
// and last line of its block in ".ssh/config" (whole-line comments, which every client
// version reads), and the end of each of its keys in ".ssh/authorized_keys".
std::string SSHConfigBegin(const std::string& cluster);
std::string SSHConfigEnd(const std::string& cluster);
std::string SSHKeyTag(const std::string& cluster);
// As the file's user: delete the block of `cluster` from the SSH client configuration `path`
// (a shell word), only where its last line follows its first; a file without one is not
// rewritten. Or put the block with the lines `body` at its end, an earlier one taken out in
// the same rewrite. And delete the keys of `cluster` from the authorized keys file `path`, or
// put `keys` (tagged with the cluster here) in their place at its end.
std::string RemoveSSHConfigBlockCmd(const std::string& path, const std::string& cluster);
std::string SetSSHConfigBlockCmd(const std::string& path, const std::string& cluster,
                                 const std::vector<std::string>& body);
std::string RemoveSSHKeysCmd(const std::string& path, const std::string& cluster);
std::string SetSSHKeysCmd(const std::string& path, const std::string& cluster,
                          const std::vector<std::string>& keys);

// Takes out of a home that stays what an install of `cluster` put in it, as its user: the
// cluster's block of ".ssh/config" and keys of ".ssh/authorized_keys", and of the files in
// `made` (relative to the home, the ones the install created) the key pair, unless another
// cluster's block of ".ssh/config" still names it, the other files once nothing else is in
// them, and ".ssh" once it is empty. Names that are not plain relative paths are refused.
class TaskRmHomeFiles : public Attachment {
 public:
  TaskRmHomeFiles(std::string user, std::string cluster, std::vector<std::string> made);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;
  // The files of `made` it removed.
  const std::vector<std::string>& Removed() const { return removed_; }
  // The files of `made` it kept because another cluster uses them.
  const std::vector<std::string>& Kept() const { return kept_; }

 private:
  std::string user_, cluster_;
  std::vector<std::string> made_, removed_, kept_;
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
  // The lines Execute added (each whole, marked).
  const std::vector<std::string>& Added() const { return added_; }

 private:
  std::vector<std::shared_ptr<UlimitForm>> forms_;
  std::vector<std::string> added_;
  bool created_ = false;
};

class TaskSetCoreDir : public Attachment {
 public:
  explicit TaskSetCoreDir(std::string coredir) : coredir_(std::move(coredir)) {}
  // Reads the host's pattern and flag, then sets its own pattern and the flag.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Writes what Execute read back exactly, only while the host still has what it set.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  // Whether Execute set the pattern (or may have: a failed set whose undo failed too); then
  // the settings it found on the host, and its pattern.
  bool Saved() const { return saved_; }
  const std::string& RawPattern() const { return raw_pattern_; }
  const std::string& RawUsePid() const { return raw_use_pid_; }
  std::string Pattern() const { return coredir_ + "/core-%e-%p-%t"; }
  // Told, once the host's settings are read and before its own are set, what it found (the
  // accessors above); an error fails the task before the change. May be empty.
  std::function<Error(const TaskSetCoreDir&)> BeforeSet;

 private:
  std::string coredir_;
  bool saved_ = false;
  std::string raw_use_pid_, raw_pattern_;
};

// As root: while the host's core pattern is `set` and core_uses_pid 1 (what a set-up leaves),
// writes `pattern` and `uses_pid`; otherwise changes nothing and answers "changed".
std::string PutBackCoreCmd(const std::string& set, const std::string& pattern,
                           const std::string& uses_pid);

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

// Appends `libdir` to the search-path file `file` unless a line of the search path names it
// already (says "exist" then).
std::string CLibAddCmd(const std::string& libdir, const std::string& file);

// As `user` (su), its crontab through `filter` (POSIX shell text: the lines on its standard
// input, the new ones on its standard output), installed again only when it changed, removed
// when left empty; a crontab that cannot be read (other than a missing one, read as empty)
// or installed fails it, naming the user's crontab.
std::string CronEditCmd(const std::string& user, const std::string& filter);
// Appends `line` to `user`'s crontab unless it holds it; removes the lines equal to it
// (compared as text); removes the cluster manager's supervisor line that an install added.
std::string CronAddLineCmd(const std::string& user, const std::string& line);
std::string CronRemoveLineCmd(const std::string& user, const std::string& line);
std::string CronRemoveSupervisorCmd(const std::string& user);

class TaskSetCron : public Attachment {
 public:
  TaskSetCron(std::string cron_name, std::string cron_task, std::string user);
  // Appends the line unless the crontab holds it.
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Removes exactly the added line (compared as text, not as a pattern); a crontab left
  // empty is removed.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  // The crontab line and whose crontab it goes into.
  const std::string& Line() const { return task_; }
  const std::string& User() const { return user_; }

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
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user, bool keep_home = false,
                                          bool keep_group = false);
std::unique_ptr<TaskKillUserAllProc> NewTaskKillUserAllProc(std::string user);
std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::string user,
                                                  std::vector<std::string> profiles);
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(
    std::string user, std::optional<metadata::ProfileAdded> added = std::nullopt);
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
