#pragma once
// Task kinds that change files and directories on a host: ownership, copies, directory
// creation, removal, marker files, archive extraction and files written from memory. Built
// in files.cpp (ownership, copies, marker files, extraction, written files), directories.cpp
// (TaskMkdir) and removal.cpp (the removals, and what the host shows at a path).
//
// Every value enters its command as a single-quoted word (and is escaped once more inside a
// su command). A rollback removes only what its Execute made: a copy, marker or written
// file that was already there stays, directories that existed stay (one taken over loses
// what the install put in it and gets its owner and mode back), and the entries a directory
// held before an extraction stay. A rollback refuses a path that fails
// util::ValidatePath, or the root directory, instead of removing it. A task that fails
// half-way removes what it had made so far before it returns its error (the chain rolls
// back only the tasks that completed).
//
// Thread safety: as every task, run and rolled back by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/task/taskv2/task.h"

namespace halyx::taskv2 {

using consts::ModeStr;

class TaskChown : public Attachment {
 public:
  TaskChown(std::string user, std::string group, std::string path, bool recursive);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_, group_, path_;
  bool recursive_;
};

class TaskCopy : public Attachment {
 public:
  // `user` empty: run as the connection user.
  TaskCopy(std::string user, std::string from, std::string to, bool override);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Removes the copy when it is a regular file that Execute created.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;

 private:
  std::string user_, from_, to_;
  bool override_;
  bool existed_ = false;
};

class TaskMkdir : public Attachment {
 public:
  // Every entry of `dirs` must be absolute and free of ",". `take_over`: an entry that is
  // there and empty becomes the owner's, with the mode (the install gives it to the user
  // whole); otherwise an entry that is there stays as it is. A missing entry is made the
  // owner's, with the mode; with `shared` it is made root's, with the mode (a host-wide
  // directory that the users of other clusters use too). A parent made on the way inside an
  // entry is the owner's too; one above every entry is made as root makes a directory
  // (root's, 755), so that another cluster's user can pass it. Whatever is there on the way
  // must be enterable by the owner.
  TaskMkdir(std::string owner, ModeStr mode, std::vector<std::string> dirs, bool take_over = false,
            bool shared = false);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Removes each entry that Execute made, with what is inside; a parent it made on the way,
  // and a shared entry it made, go only once empty (another may have put its own there,
  // under any spelling).
  // An entry it took over is emptied and gets its owner and mode back.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  // The entries it was asked for.
  const std::vector<std::string>& Dirs() const { return dirs_; }
  // The topmost directory Execute made for each entry.
  const std::vector<std::string>& ActualDirs() const { return actual_dirs_; }
  // The entries that were there and empty when Execute looked, and that it took over.
  const std::vector<std::string>& TakenOver() const { return taken_over_; }
  // The owner and mode ("uid:gid mode") a taken-over entry had before (or, while BeforeMake
  // hears of it, an entry about to be taken over has); "" for another.
  std::string Before(const std::string& dir) const;
  // Called, when set, with the topmost directory of an entry that a look found missing,
  // before Execute makes it, and with an entry found empty before Execute takes it over (then
  // Before answers its owner and mode): a record written here holds the change even when the
  // process dies before it hears of its outcome. An error (the record could not be written)
  // fails Execute before the change. Set, Execute looks first with a command of its own.
  std::function<Error(const TaskMkdir&, const std::string& dir)> BeforeMake;

 private:
  struct Found {
    std::string dir, owner, mode;  // owner as "uid:gid", mode as stat's %a
  };
  Error RemoveCreated(const Context& ctx);

  std::string owner_;
  ModeStr mode_;
  std::vector<std::string> dirs_;
  bool take_over_;
  bool shared_;
  std::vector<std::string> actual_dirs_;
  std::vector<std::string> entries_;  // the entries Execute made
  std::vector<std::string> parents_;  // the parents it made on the way
  std::vector<std::string> taken_over_;
  std::vector<Found> found_;    // what taken_over_ had before
  std::vector<Found> pending_;  // an entry about to be taken over, while BeforeMake hears of it
};

class TaskRmFile : public Attachment {
 public:
  explicit TaskRmFile(std::vector<std::string> files);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::vector<std::string> files_;
};

// What the host shows at a path, links followed: nothing (`Real` empty), or the path it
// resolves to and the name of that path's owner ("UNKNOWN" for a uid with no name).
struct HostPath {
  std::string Path;  // as asked
  std::string Real;
  std::string Owner;
  std::string Ids;   // the owner's "uid:gid", "" when the host did not say
  std::string Mode;  // the mode in octal ("755"), "" when the host did not say
  // The owner's uid, "" when not known.
  std::string Uid() const { return Ids.substr(0, Ids.find(':')); }
};

// Removes directories whole, each only after the host showed what it is: see
// RemoveOwnedDirs. With `leave_others`, a directory that resolves to another owner's is left
// and listed in `Left`, not refused; with `contents_only`, what is inside each goes and the
// directory stays (EmptyOwnedDirs). The uninstall's removal of a cluster's directories.
class TaskRmOwnedDirs : public Attachment {
 public:
  TaskRmOwnedDirs(std::string owner, std::vector<std::string> dirs, bool leave_others = false,
                  bool contents_only = false);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;
  const std::vector<HostPath>& Left() const { return left_; }
  // `uid`: the uid the owner had before it was deleted (by an earlier, unfinished removal);
  // a directory of that uid with no name is taken as the owner's. "" (the default): none.
  void SetGoneUid(std::string uid) { gone_uid_ = std::move(uid); }

 private:
  std::string owner_;
  std::vector<std::string> dirs_;
  bool leave_others_;
  bool contents_only_;
  std::string gone_uid_;
  std::vector<HostPath> left_;
};

class TaskRmUserFiles : public Attachment {
 public:
  TaskRmUserFiles(std::string user, std::string dir);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string user_, dir_;
};

class TaskTouch : public Attachment {
 public:
  TaskTouch(std::string user, std::string filepath, ModeStr mode);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;

 private:
  std::string user_, filepath_;
  ModeStr mode_;
  bool existed_ = false;
};

class TaskUntar : public Attachment {
 public:
  TaskUntar(std::string tarball, std::string todir, bool check_empty, bool override,
            int skip_components);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  // Removes what the archive added to the directory; the directory itself stays.
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;
  const std::vector<std::string>& OldFiles() const { return old_files_; }

 private:
  std::string tarball_, todir_;
  bool check_empty_, override_;
  int skip_components_;
  std::vector<std::string> old_files_;
  bool found_empty_ = false;  // the must-be-empty check answered "empty"
};

class TaskWrite : public Attachment {
 public:
  TaskWrite(std::string bs, std::string target_filepath, std::string owner, bool check_exist,
            ModeStr mode);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override;
  std::string String() const override;

 private:
  std::string bs_, target_, owner_;
  ModeStr mode_;
  bool check_exist_;
  bool existed_ = false;
};

class TaskSaveUpgradeVersion : public Attachment {
 public:
  TaskSaveUpgradeVersion(std::string user, std::string version_cfg_path,
                         std::string upgrade_version_path);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override { return "save version to upgrade_version"; }
  // The script Execute runs as the user.
  std::string Script() const;

 private:
  std::string user_, cfg_, target_;
};

std::unique_ptr<TaskChown> NewTaskChown(std::string user, std::string group, std::string path,
                                        bool recursive);
std::unique_ptr<TaskCopy> NewTaskCopy(std::string user, std::string from, std::string to,
                                      bool override);
std::unique_ptr<TaskMkdir> NewTaskMkdir(std::string owner, ModeStr mode,
                                        std::vector<std::string> dirs, bool take_over = false,
                                        bool shared = false);
std::unique_ptr<TaskRmFile> NewTaskRmFile(std::vector<std::string> files);
std::unique_ptr<TaskRmOwnedDirs> NewTaskRmOwnedDirs(std::string owner,
                                                    std::vector<std::string> dirs,
                                                    bool leave_others = false,
                                                    bool contents_only = false);
std::unique_ptr<TaskRmUserFiles> NewTaskRmUserFiles(std::string user, std::string dir);
std::unique_ptr<TaskTouch> NewTaskTouch(std::string user, std::string filepath, ModeStr mode);
std::unique_ptr<TaskUntar> NewTaskUntar(std::string tarball, std::string todir, bool check_empty,
                                        bool override, int skip_components);
std::unique_ptr<TaskWrite> NewTaskWrite(std::string bs, std::string target_filepath,
                                        std::string owner, bool check_exist, ModeStr mode);
std::unique_ptr<TaskSaveUpgradeVersion> NewTaskSaveUpgradeVersion(std::string user,
                                                                  std::string version_cfg_path,
                                                                  std::string upgrade_version_path);

// The kind of TransferBytes's local temporary files (file::TempFileTemplate).
inline constexpr std::string_view kTransferKind = "halyx-write";

// Removes each of `dirs` that is there, with what is inside, as the host shows it: the path
// is resolved there first (links followed), and the directory is refused when the resolved
// path fails util::RefuseSystemDir or does not belong to `owner`; a link named in `dirs` goes
// with the directory it names. The removal checks the resolution again and never crosses
// into another file system. Accepted directories are removed even when others are refused;
// the refusals come back as one error, a failed command as its own. When `others` is given,
// a directory that resolves to another owner's is left, added there, and refuses nothing.
Error RemoveOwnedDirs(const Context& ctx, executor::Executor& exec,
                      const std::vector<std::string>& dirs, const std::string& owner,
                      std::vector<HostPath>* others = nullptr);
// As RemoveOwnedDirs, for directories that stay: each is resolved and checked the same way,
// and only what is inside it is removed (never across into another file system).
Error EmptyOwnedDirs(const Context& ctx, executor::Executor& exec,
                     const std::vector<std::string>& dirs, const std::string& owner,
                     std::vector<HostPath>* others = nullptr);

// What is at `path` on the host, read as RemoveOwnedDirs reads it, so that a check made
// before a removal judges the path the removal will find. A failed command comes back as
// it came; an answer of another form is an error naming it.
Result<HostPath> ResolveOnHost(const Context& ctx, executor::Executor& exec,
                               const std::string& path);

// Writes `bytes` to a 0600 local temporary file, removed on every way out, and transfers it
// to `remote`.
Error TransferBytes(const Context& ctx, executor::Executor& exec, const std::string& bytes,
                    const std::string& remote);

// The last element of `path` as Go's path.Base gives it: "." for "", "/" for slashes only.
std::string PathBase(std::string_view path);

}  // namespace halyx::taskv2
