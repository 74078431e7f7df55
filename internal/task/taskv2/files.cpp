/*
 * Builds the host-side shell commands for the file task kinds declared in files.h and runs them
 * through each task's Run, RunScript or executor. Each Execute that can be undone asks the host
 * about its target before it changes anything, and keeps the answer in a member (existed_,
 * old_files_, found_empty_). Its Rollback reads that member and removes only what Execute added,
 * so Rollback means something only after Execute has run on the same object. When Execute fails
 * after changing the host, it calls its own Rollback with a background context before it returns
 * the error. Every removal path passes CheckRemovable or CheckRemovableDir first.
 */
#include "internal/task/taskv2/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/files_paths.h"
#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

// "[ -e P ] && echo 1 || echo 0": whether something is at the path already.
Result<bool> Exists(const executor::ExecResult& r) {
  // A failed run is passed on as the error. Any answer other than exactly "1" reads as nothing
  // being there.
  if (r.err) return r.err;
  return r.output == "1";
}

std::string ExistsCmd(const std::string& path) {
  // The quoted path is tested with -e, which follows links, so a dangling link reads as absent.
  return Sprintf("[ -e %s ] && echo 1 || echo 0", ShellQuote(path));
}

// A file that is not there is done; one that cannot be removed fails it.
std::string RemoveFileCmd(const std::string& path) {
  // The indexed verb puts the one quoted path in both places. The command succeeds when nothing
  // regular is at the path and otherwise carries rm's status, so a directory of that name is left
  // alone.
  return Sprintf("[ ! -f %[1]s ] || rm -f %[1]s", ShellQuote(path));
}

}  // namespace

// A path a rollback may remove: one that passes ValidatePath and is not the root.
Error CheckRemovable(const std::string& path) {
  // ValidatePath's refusal is wrapped so that the message names the path.
  if (Error e = util::ValidatePath(path)) return errx::Wrap(e, "refuse to remove " + path);
  // This catches "/", "//" and any other run made only of slashes, all of which name the root. An
  // empty path that got past ValidatePath also lands here, since it has no non-slash character.
  if (path.find_first_not_of('/') == std::string::npos) {
    return Errorf("refuse to remove %q", path);
  }
  return {};
}

// A directory a rollback may remove, or empty of what it added: also never one of the
// system's own directories or a parent of one.
Error CheckRemovableDir(const std::string& path) {
  // The plain-path checks come first, so a root path is refused before RefuseSystemDir sees it.
  if (Error e = CheckRemovable(path)) return e;
  if (Error e = util::RefuseSystemDir(path)) return errx::Wrap(e, "refuse to remove " + path);
  return {};
}

// Whether `path` lies below `dir` (both clean, absolute).
bool Under(const std::string& path, const std::string& dir) {
  // The path must be longer, share the prefix and have a slash right after it: "/a/b/c" is under
  // "/a/b", while "/a/bc" and "/a/b" itself are not.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

std::string PathBase(std::string_view path) {
  // Trailing slashes are dropped first, down to one character: "/a/b//" gives "b", "///" gives
  // "/", and a name with no slash, such as "abc", comes back whole.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---------------------------------------------------------------------------------------

TaskChown::TaskChown(std::string user, std::string group, std::string path, bool recursive)
    : user_(std::move(user)),
      group_(std::move(group)),
      path_(std::move(path)),
      recursive_(recursive) {}

Error TaskChown::Execute(const Context& ctx, const LoggerPtr& lg) {
  // Owner and group go in as one quoted user:group word; the extra blanks around -R only separate
  // words. The task keeps no state, so there is nothing for a rollback to undo.
  return Run(ctx, Sprintf("chown %s %s %s", recursive_ ? " -R " : "",
                          ShellQuote(user_ + ":" + group_), ShellQuote(path_)))
      .err;
}

std::string TaskChown::String() const { return Sprintf("change %s owner to %s", path_, user_); }

// ---------------------------------------------------------------------------------------

TaskCopy::TaskCopy(std::string user, std::string from, std::string to, bool override)
    : user_(std::move(user)), from_(std::move(from)), to_(std::move(to)), override_(override) {}

Error TaskCopy::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The look comes before the copy so that Rollback can tell a file the copy created from one it
  // overwrote. A failed look stops the task with nothing changed.
  auto existed = Exists(Run(ctx, ExistsCmd(to_)));
  if (!existed.ok()) return existed.error();
  existed_ = *existed;
  std::string cmd = Sprintf("cp %s %s", ShellQuote(from_), ShellQuote(to_));
  // Piping yes answers "y" to any overwrite prompt cp may print, so an existing target is replaced
  // without waiting for input.
  if (override_) cmd = "yes | " + cmd;
  // With a user, the whole pipeline runs under SuDouble with the quoted name; without one it runs
  // as the connection user.
  if (!user_.empty()) cmd = executor::SuDouble(ShellQuote(user_), cmd);
  Error err = Run(ctx, cmd).err;
  // The undo gets a background context, so a cancelled or expired ctx (which may be why cp failed)
  // does not also stop the cleanup. A failed undo is only logged, and the cp error is what
  // returns.
  if (err) {
    // cp may have left a partial copy.
    if (Error undo = Rollback(Context::Background(), lg)) {
      lg->Warnf("remove %s after the failure: %s", to_, undo.Message());
    }
  }
  return err;
}

Error TaskCopy::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (existed_) return {};  // it was there before the copy
  // Execute's failure path also arrives here, so the path checks guard that cleanup too.
  if (Error e = CheckRemovable(to_)) return e;
  // Only a regular file is removed, and a missing one counts as removed.
  return Run(ctx, RemoveFileCmd(to_)).err;
}

std::string TaskCopy::String() const { return Sprintf("copy %s to %s", from_, to_); }

// ---------------------------------------------------------------------------------------

TaskTouch::TaskTouch(std::string user, std::string filepath, ModeStr mode)
    : user_(std::move(user)), filepath_(std::move(filepath)), mode_(std::move(mode)) {}

Error TaskTouch::Execute(const Context& ctx, const LoggerPtr& lg) {
  // This is the same look as in TaskCopy: existed_ decides whether Rollback may remove the file
  // later.
  auto existed = Exists(Run(ctx, ExistsCmd(filepath_)));
  if (!existed.ok()) return existed.error();
  existed_ = *existed;
  const std::string f = ShellQuote(filepath_);
  // chmod runs only if touch succeeded. The mode is quoted like any other value, so it reaches
  // chmod exactly as given.
  std::string cmd = Sprintf("touch %s && chmod %s %s", f, ShellQuote(mode_), f);
  // The switch to another user happens only when a user is given and differs from the executor's
  // login. With no executor, the command runs as the connection user.
  if (!user_.empty() && exec_ && user_ != exec_->GetUser()) {
    cmd = executor::SuSingle(ShellQuote(user_), cmd);
  }
  Error err = Run(ctx, cmd).err;
  if (err) {
    // touch may have made the file before chmod failed.
    if (Error undo = Rollback(Context::Background(), lg)) {
      lg->Warnf("remove %s after the failure: %s", filepath_, undo.Message());
    }
  }
  return err;
}

Error TaskTouch::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (existed_) return {};
  if (Error e = CheckRemovable(filepath_)) return e;
  // A bare rm -f also succeeds when the file is already gone.
  return Run(ctx, "rm -f " + ShellQuote(filepath_)).err;
}

// Only the last element of the path appears, as PathBase gives it.
std::string TaskTouch::String() const { return "create file " + PathBase(filepath_); }

// ---------------------------------------------------------------------------------------

TaskUntar::TaskUntar(std::string tarball, std::string todir, bool check_empty, bool override,
                     int skip_components)
    : tarball_(std::move(tarball)),
      todir_(std::move(todir)),
      check_empty_(check_empty),
      override_(override),
      skip_components_(skip_components) {}

namespace {

// The names in a directory, NUL-separated so that any name survives.
std::string ListCmd(const std::string& dir) {
  // %%P reaches find as %P, which prints each name relative to the directory. The depth limits
  // leave out the directory itself and everything below its top level, and each name ends in a
  // NUL.
  return Sprintf("cd %s && find . -mindepth 1 -maxdepth 1 -printf '%%P\\0'", ShellQuote(dir));
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty pieces between two NULs are skipped: "a\0\0b\0" gives {"a", "b"}.
  for (size_t z; (z = s.find('\0', start)) != std::string::npos; start = z + 1) {
    if (z > start) out.push_back(s.substr(start, z - start));
  }
  // A last name without a closing NUL is kept too, so "a\0b" also gives {"a", "b"}.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Removes every entry of `dir` whose name is not in `keep` (compared as literal text,
// whatever blanks, dots or pattern characters the names hold); the directory stays.
std::string RemoveNewCmd(const std::string& dir, const std::vector<std::string>& keep) {
  std::string cases;
  // Each kept name becomes a quoted case pattern, and quoted text matches only itself. For
  // example, keep {"a b", "*x"} yields 'a b'|'*x', which spares exactly those two names.
  for (const auto& k : keep) cases += (cases.empty() ? "" : "|") + ShellQuote(k);
  // With nothing to keep, no case is built and every entry goes.
  const std::string filter =
      keep.empty() ? "rm -rf -- \"$f\""
                   : Sprintf("case \"$f\" in %s) ;; *) rm -rf -- \"$f\";; esac", cases);
  // The three globs together match every name except . and ... A glob that matches nothing stays
  // as literal text, which the -e / -L test skips, while a dangling link still counts and is
  // removed.
  return Sprintf(
      "cd %s && for f in * .[!.]* ..?*; do { [ -e \"$f\" ] || [ -L \"$f\" ]; } || continue; %s; "
      "done",
      ShellQuote(dir), filter);
}

}  // namespace

Error TaskUntar::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The flag is cleared first so that an earlier run's answer cannot let this run's Rollback empty
  // the directory.
  found_empty_ = false;
  if (!check_empty_) {
    // Without the emptiness check, the names already there are recorded so that Rollback can keep
    // them.
    auto r = Run(ctx, ListCmd(todir_));
    if (r.err) return r.err;
    old_files_ = SplitNul(r.output);
  } else {
    // The emptiness check is a step of its own: only a directory the host said was empty
    // may be emptied by the undo. An unknown answer (a cancelled or failed check) leaves the
    // directory as it is.
    auto r = Run(ctx, Sprintf("l=$(ls -A -- %s) && if [ -n \"$l\" ]; then echo -n dirty; fi",
                              ShellQuote(todir_)));
    if (r.err) return r.err;
    // ls -A also lists hidden entries, so a directory holding only a dot file still answers
    // "dirty".
    if (r.output == "dirty") return errx::ErrDirNotEmpty.WithArgs(todir_);
    // Only a fully empty answer counts as empty. Anything else is an error, found_empty_ stays
    // false, and a later Rollback touches nothing.
    if (!r.output.empty()) {
      return Errorf("check that %s is empty: unexpected answer %q", todir_, r.output);
    }
    found_empty_ = true;
  }
  std::string tar = Sprintf("tar -x -p -f %s -C %s", ShellQuote(tarball_), ShellQuote(todir_));
  // -k keeps files that exist; tar then fails on such a name, and the rollback below removes what
  // it did add.
  if (!override_) tar += " -k";
  // A count of zero or less adds no option.
  if (skip_components_ > 0) tar += Sprintf(" --strip-components %d", skip_components_);
  auto r = Run(ctx, tar);
  if (r.err) {
    // A half-done extraction is removed as far as the rollback can tell it apart, also when
    // the run's context was cancelled or timed out: the undo has a context of its own.
    if (Error undo = Rollback(Context::Background(), lg)) {
      lg->Warnf("remove a partial extraction: %s", undo.Message());
    }
  }
  return r.err;
}

Error TaskUntar::Rollback(const Context& ctx, const LoggerPtr& lg) {
  // With the check on but no "empty" answer, the directory's former contents are unknown, so
  // nothing is removed.
  if (check_empty_ && !found_empty_) return {};
  if (Error e = CheckRemovableDir(todir_)) return e;
  // A directory found empty keeps nothing; otherwise every name recorded before extraction is
  // spared. Names are compared at the top level only, so a kept directory also keeps whatever the
  // archive added inside it.
  return Run(ctx, RemoveNewCmd(todir_, check_empty_ ? std::vector<std::string>{} : old_files_)).err;
}

std::string TaskUntar::String() const {
  return Sprintf("extract %s to dir %s", PathBase(tarball_), todir_);
}

// ---------------------------------------------------------------------------------------

TaskWrite::TaskWrite(std::string bs, std::string target_filepath, std::string owner,
                     bool check_exist, ModeStr mode)
    : bs_(std::move(bs)),
      target_(std::move(target_filepath)),
      owner_(std::move(owner)),
      mode_(std::move(mode)),
      check_exist_(check_exist) {}

Error TransferBytes(const Context& ctx, executor::Executor& exec, const std::string& bytes,
                    const std::string& remote) {
  // Named by this process, so a later start removes it when a kill left it (main.cpp).
  std::string path = file::TempFileTemplate(kTransferKind);
  // mkstemp fills in the template in path's own buffer, so afterwards path names the file it
  // created.
  int fd = mkstemp(path.data());  // 0600: the bytes may be a key or a configuration
  if (fd < 0) return Errorf("create temp file: %s", std::strerror(errno));
  // From here on, the guard unlinks the local file on every return, including after Transfer.
  struct Unlink {
    std::string p;
    ~Unlink() { unlink(p.c_str()); }
  } unlink_local{path};
  // write may take fewer bytes than offered, so the loop resumes at off and retries after a signal
  // interruption. Empty bytes write nothing, and an empty file is sent.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = Errorf("write temp file %s: %s", path, std::strerror(errno));
      // The descriptor is closed by hand on this path; the guard only unlinks.
      close(fd);
      return e;
    }
    off += static_cast<size_t>(w);
  }
  // close can report a write error late, so its failure also fails the transfer.
  if (close(fd) != 0) return Errorf("write temp file %s: %s", path, std::strerror(errno));
  return exec.Transfer(ctx, path, remote, false);
}

Error TaskWrite::Execute(const Context& ctx, const LoggerPtr& lg) {
  // An empty target makes the task do nothing, and Rollback matches that.
  if (target_.empty()) return {};
  // Only a regular file counts as existing here (-f), unlike the -e look of TaskCopy and
  // TaskTouch.
  auto r = Run(ctx, Sprintf("[ -f %s ] && echo 1 || echo 0", ShellQuote(target_)));
  if (r.err) return r.err;
  // existed_ is set before the check_exist refusal, so a Rollback after that refusal keeps the
  // file that was there.
  existed_ = r.output == "1";
  if (check_exist_ && existed_) return errx::ErrFileExists.WithArgs(target_);
  if (!exec_) return NoExecutorError(String());

  // The owner and mode commands are built even when the transfer failed, but they run only if it
  // succeeded.
  Error err = TransferBytes(ctx, *exec_, bs_, target_);
  std::vector<std::string> cmds;
  const std::string t = ShellQuote(target_);
  if (!owner_.empty())
    cmds.push_back(Sprintf("chown %[1]s:$(id -g -n %[1]s) %[2]s", ShellQuote(owner_), t));
  if (!mode_.empty()) cmds.push_back(Sprintf("chmod %s %s", ShellQuote(mode_), t));
  // Joined with &&, chmod runs only after chown has succeeded.
  if (!err && !cmds.empty()) err = Run(ctx, strings::Join(cmds, " && ")).err;
  if (err) {
    // A transferred file whose owner or mode could not be set goes again.
    if (Error undo = Rollback(Context::Background(), lg)) {
      lg->Warnf("remove %s after the failure: %s", target_, undo.Message());
    }
  }
  return err;
}

Error TaskWrite::Rollback(const Context& ctx, const LoggerPtr& lg) {
  // Nothing is removed for an empty target or for a file that was there before the write.
  if (target_.empty() || existed_) return {};
  if (Error e = CheckRemovable(target_)) return e;
  return Run(ctx, RemoveFileCmd(target_)).err;
}

std::string TaskWrite::String() const { return "write file " + target_; }

// ---------------------------------------------------------------------------------------

TaskSaveUpgradeVersion::TaskSaveUpgradeVersion(std::string user, std::string version_cfg_path,
                                               std::string upgrade_version_path)
    : user_(std::move(user)),
      cfg_(std::move(version_cfg_path)),
      target_(std::move(upgrade_version_path)) {}

std::string TaskSaveUpgradeVersion::Script() const {
  return Sprintf(
      "#!/usr/bin/env bash\n"
      "cfg=%s\n"
      "out=%s\n"
      "if [ ! -f \"$cfg\" ]; then echo \"$cfg not found\"; exit 1; fi\n"
      "words=()\n"
      "while read -r w _ || [ -n \"$w\" ]; do [ -n \"$w\" ] && words+=(\"$w\"); done < \"$cfg\"\n"
      "if [ ${#words[@]} -gt 0 ]; then\n"
      "  words[0]=$(printf '%%s' \"${words[0]}\" | grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+' | head -n "
      "1)\n"
      "fi\n"
      "rm -f \"$out\" && printf '%%s\\n' \"${words[@]}\" > \"$out\"\n",
      ShellQuote(cfg_), ShellQuote(target_));
}

Error TaskSaveUpgradeVersion::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The script runs as user_, so the removed and rewritten output file is created by that user.
  return RunScript(ctx, user_, Script()).err;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<TaskChown> NewTaskChown(std::string user, std::string group, std::string path,
                                        bool recursive) {
  // Each factory moves its arguments straight into the matching constructor.
  return std::make_unique<TaskChown>(std::move(user), std::move(group), std::move(path), recursive);
}
std::unique_ptr<TaskCopy> NewTaskCopy(std::string user, std::string from, std::string to,
                                      bool override) {
  return std::make_unique<TaskCopy>(std::move(user), std::move(from), std::move(to), override);
}
std::unique_ptr<TaskMkdir> NewTaskMkdir(std::string owner, ModeStr mode,
                                        std::vector<std::string> dirs, bool take_over,
                                        bool shared) {
  return std::make_unique<TaskMkdir>(std::move(owner), std::move(mode), std::move(dirs), take_over,
                                     shared);
}
std::unique_ptr<TaskRmFile> NewTaskRmFile(std::vector<std::string> files) {
  return std::make_unique<TaskRmFile>(std::move(files));
}
std::unique_ptr<TaskRmOwnedDirs> NewTaskRmOwnedDirs(std::string owner,
                                                    std::vector<std::string> dirs,
                                                    bool leave_others, bool contents_only) {
  return std::make_unique<TaskRmOwnedDirs>(std::move(owner), std::move(dirs), leave_others,
                                           contents_only);
}
std::unique_ptr<TaskRmUserFiles> NewTaskRmUserFiles(std::string user, std::string dir) {
  return std::make_unique<TaskRmUserFiles>(std::move(user), std::move(dir));
}
std::unique_ptr<TaskTouch> NewTaskTouch(std::string user, std::string filepath, ModeStr mode) {
  return std::make_unique<TaskTouch>(std::move(user), std::move(filepath), std::move(mode));
}
std::unique_ptr<TaskUntar> NewTaskUntar(std::string tarball, std::string todir, bool check_empty,
                                        bool override, int skip_components) {
  return std::make_unique<TaskUntar>(std::move(tarball), std::move(todir), check_empty, override,
                                     skip_components);
}
std::unique_ptr<TaskWrite> NewTaskWrite(std::string bs, std::string target_filepath,
                                        std::string owner, bool check_exist, ModeStr mode) {
  return std::make_unique<TaskWrite>(std::move(bs), std::move(target_filepath), std::move(owner),
                                     check_exist, std::move(mode));
}
std::unique_ptr<TaskSaveUpgradeVersion> NewTaskSaveUpgradeVersion(
    std::string user, std::string version_cfg_path, std::string upgrade_version_path) {
  return std::make_unique<TaskSaveUpgradeVersion>(std::move(user), std::move(version_cfg_path),
                                                  std::move(upgrade_version_path));
}

}  // namespace halyx::taskv2
