#include "internal/task/taskv2/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/file/file.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

std::string QuoteAll(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& i : items) q.push_back(ShellQuote(i));
  return strings::Join(q, " ");
}

// A path a rollback may remove: one that passes ValidatePath and is not the root.
Error CheckRemovable(const std::string& path) {
  if (Error e = util::ValidatePath(path)) return errx::Wrap(e, "refuse to remove " + path);
  if (path.find_first_not_of('/') == std::string::npos) {
    return Errorf("refuse to remove %q", path);
  }
  return {};
}

// "[ -e P ] && echo 1 || echo 0": whether something is at the path already.
Result<bool> Exists(const executor::ExecResult& r) {
  if (r.err) return r.err;
  return r.output == "1";
}

std::string ExistsCmd(const std::string& path) {
  return Sprintf("[ -e %s ] && echo 1 || echo 0", ShellQuote(path));
}

// A directory a rollback may remove, or empty of what it added: also never one of the
// system's own directories or a parent of one.
Error CheckRemovableDir(const std::string& path) {
  if (Error e = CheckRemovable(path)) return e;
  if (Error e = util::RefuseSystemDir(path)) return errx::Wrap(e, "refuse to remove " + path);
  return {};
}

// What is at `path` on the host: nothing (""), or its resolved path and its owner's name,
// one a line.
std::string ResolveOwnerCmd(const std::string& path) {
  return Sprintf(
      "if [ -e %[1]s ]; then r=$(realpath -e -- %[1]s) && printf '%%s\\n' \"$r\" && stat -c "
      "'%%U' -- \"$r\" && stat -c '%%u:%%g %%a' -- \"$r\"; fi",
      ShellQuote(path));
}

// Reads ResolveOwnerCmd's answer for `path`.
Result<HostPath> ReadResolved(const std::string& path, const std::string& answer) {
  if (answer.empty()) return HostPath{path, "", ""};
  const auto lines = strings::SplitLinesAll(answer);
  // The third line, the owner's ids and the mode, may be missing (an older answer).
  if (lines.size() < 2 || lines.size() > 3 || lines[0].empty() || lines[0][0] != '/') {
    return Errorf("unexpected answer %q", answer);
  }
  HostPath at{path, lines[0], lines[1]};
  if (lines.size() == 3) {
    const size_t blank = lines[2].find(' ');
    if (blank == std::string::npos) return Errorf("unexpected answer %q", answer);
    at.Ids = lines[2].substr(0, blank);
    at.Mode = lines[2].substr(blank + 1);
  }
  return at;
}

// A file that is not there is done; one that cannot be removed fails it.
std::string RemoveFileCmd(const std::string& path) {
  return Sprintf("[ ! -f %[1]s ] || rm -f %[1]s", ShellQuote(path));
}

}  // namespace

std::string PathBase(std::string_view path) {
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
  return Run(ctx, Sprintf("chown %s %s %s", recursive_ ? " -R " : "",
                          ShellQuote(user_ + ":" + group_), ShellQuote(path_)))
      .err;
}

std::string TaskChown::String() const { return Sprintf("change %s owner to %s", path_, user_); }

// ---------------------------------------------------------------------------------------

TaskCopy::TaskCopy(std::string user, std::string from, std::string to, bool override)
    : user_(std::move(user)), from_(std::move(from)), to_(std::move(to)), override_(override) {}

Error TaskCopy::Execute(const Context& ctx, const LoggerPtr& lg) {
  auto existed = Exists(Run(ctx, ExistsCmd(to_)));
  if (!existed.ok()) return existed.error();
  existed_ = *existed;
  std::string cmd = Sprintf("cp %s %s", ShellQuote(from_), ShellQuote(to_));
  if (override_) cmd = "yes | " + cmd;
  if (!user_.empty()) cmd = executor::SuDouble(ShellQuote(user_), cmd);
  Error err = Run(ctx, cmd).err;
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
  if (Error e = CheckRemovable(to_)) return e;
  return Run(ctx, RemoveFileCmd(to_)).err;
}

std::string TaskCopy::String() const { return Sprintf("copy %s to %s", from_, to_); }

// ---------------------------------------------------------------------------------------

TaskMkdir::TaskMkdir(std::string owner, ModeStr mode, std::vector<std::string> dirs, bool take_over,
                     bool shared)
    : owner_(std::move(owner)),
      mode_(std::move(mode)),
      dirs_(std::move(dirs)),
      take_over_(take_over),
      shared_(shared) {}

namespace {

bool Under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool AllOf(const std::string& s, const char* chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

// "empty U:G M", the answer of the take-over of an empty entry: its owner and mode before.
bool ParseTakeOver(const std::string& answer, std::string* owner, std::string* mode) {
  auto f = strings::Fields(answer);
  if (f.size() != 3 || f[0] != "empty") return false;
  const size_t colon = f[1].find(':');
  if (colon == std::string::npos || !AllOf(f[1].substr(0, colon), "0123456789") ||
      !AllOf(f[1].substr(colon + 1), "0123456789") || !AllOf(f[2], "01234567")) {
    return false;
  }
  *owner = f[1];
  *mode = f[2];
  return true;
}

}  // namespace

Error TaskMkdir::Execute(const Context& ctx, const LoggerPtr& lg) {
  const std::string owner = ShellQuote(owner_);
  const std::string host = exec_ ? exec_->GetHost() : std::string();
  // Chains of this process on one host make a missing directory one at a time, so that one
  // of them makes it and the others find it there.
  std::unique_lock<std::mutex> lock = HostLock(host);
  // A parent inside one of these entries is part of what the owner gets.
  std::vector<std::string> clean_entries;
  for (const auto& entry : dirs_) {
    if (!entry.empty() && entry[0] == '/') clean_entries.push_back(util::CleanPath(entry));
  }
  auto inside_entry = [&](const std::string& dir) {
    return std::any_of(clean_entries.begin(), clean_entries.end(),
                       [&](const std::string& e) { return dir == e || Under(dir, e); });
  };
  for (const auto& entry : dirs_) {
    Error err;
    if (entry.empty() || entry[0] != '/') {
      err = errx::ErrRelativeDir.WithArgs(entry);
    } else if (entry.find(',') != std::string::npos) {
      err = errx::ErrInvalidDirChars.WithArgs(entry);
    } else {
      // A directory its rollback could not remove is never made.
      err = util::ValidatePath(entry);
    }
    // One spelling per directory: "/opt/./db/" is the entry "/opt/db".
    const std::string dir = err ? entry : util::CleanPath(entry);
    bool created = false;
    std::string prefix;
    for (size_t start = 1; !err && start <= dir.size();) {
      size_t end = dir.find('/', start);
      if (end == std::string::npos) end = dir.size();
      const std::string elem = dir.substr(start, end - start);
      start = end + 1;
      if (elem.empty()) continue;  // doubled or trailing slash
      prefix += "/" + elem;
      const std::string p = ShellQuote(prefix);
      const bool is_entry = prefix == dir;
      // The intent first, for a directory the look finds missing; an answer of another form
      // (nothing known) makes none. Below a directory this task made, each is missing too.
      bool missing = created;
      if (BeforeMake && !created) {
        auto look = Run(ctx, Sprintf("{ [ -e %[1]s ] || [ -L %[1]s ]; } && echo there || echo "
                                     "missing",
                                     p));
        if (look.err) {
          err = errx::Wrapf(look.err, "mkdir %s", dir);
          break;
        }
        if (look.output == "missing") {
          missing = true;
          if (Error e = BeforeMake(*this, prefix)) {
            err = errx::Wrapf(e, "record the making of %s", prefix);
            break;
          }
        }
      }
      // Made as root makes it: a directory of no cluster's user, which any may pass or use.
      const bool as_root = is_entry ? shared_ : !inside_entry(prefix);
      const std::string make = as_root
                                   ? Sprintf("mkdir -p %[1]s && chmod %[2]s %[1]s", p,
                                             ShellQuote(is_entry ? mode_ : ModeStr("755")))
                                   : Sprintf(
                                         "mkdir -p %[1]s && chown %[2]s:$(id -g -n %[2]s) %[1]s && "
                                         "chmod %[3]s %[1]s",
                                         p, owner, ShellQuote(mode_));
      auto r = Run(ctx, Sprintf("test -d %[1]s && (%[2]s > /dev/null 2>&1 || echo \"deny\") || "
                                "(%[3]s && echo \"ok\")",
                                p, executor::SuDouble(owner, "cd " + p), make));
      if (r.err) {
        err = errx::Wrapf(r.err, "mkdir %s", dir);
        // Missing before, it may have been made all the same (the answer lost): the undo
        // below takes it as made, and removes it as it removes what this task made.
        if (missing) {
          (is_entry && !shared_ ? entries_ : parents_).push_back(prefix);
          if (!created) actual_dirs_.push_back(prefix);
        }
      } else if (r.output == "deny") {
        err = Errorf("can not access dir: %s", prefix);
      } else if (r.output == "ok") {
        // A shared entry is root's: it goes as a parent does, once empty.
        (is_entry && !shared_ ? entries_ : parents_).push_back(prefix);
        if (!created) actual_dirs_.push_back(prefix);
        created = true;
      }
    }
    if (!err && take_over_ && !created && !prefix.empty()) {
      // An entry that was there becomes the owner's only when empty: then all it will hold
      // is the install's. Its owner and mode before are kept for the rollback.
      const std::string p = ShellQuote(prefix);
      // With an intent to record, what the take-over will find is read first: an empty entry
      // is recorded with its owner and mode before it changes hands, and a take-over whose
      // answer is lost is undone with them.
      Found pending{prefix, "", ""};
      if (BeforeMake) {
        auto look =
            Run(ctx, Sprintf("[ -n \"$(ls -A %[1]s 2>/dev/null)\" ] && echo full || stat -L "
                             "-c 'empty %%u:%%g %%a' %[1]s",
                             p));
        if (look.err) {
          err = errx::Wrapf(look.err, "mkdir %s", dir);
        } else if (ParseTakeOver(look.output, &pending.owner, &pending.mode)) {
          pending_.push_back(pending);
          if (Error e = BeforeMake(*this, prefix)) {
            err = errx::Wrapf(e, "record the take-over of %s", prefix);
          }
          std::erase_if(pending_, [&](const Found& f) { return f.dir == prefix; });
        }
      }
      if (err) {
        if (Error undo = RemoveCreated(Context::Background())) {
          lg->Warnf("undo the directories changed before the failure: %s", undo.Message());
        }
        return err;
      }
      auto r = Run(ctx, Sprintf("[ -n \"$(ls -A %[1]s 2>/dev/null)\" ] || { s=$(stat -L -c "
                                "'%%u:%%g %%a' %[1]s) && chown %[2]s:$(id -g -n %[2]s) %[1]s && "
                                "chmod %[3]s %[1]s && echo \"empty $s\"; }",
                                p, owner, ShellQuote(mode_)));
      Found f{prefix, "", ""};
      if (r.err) {
        err = errx::Wrapf(r.err, "mkdir %s", dir);
        // Empty before, it may have changed hands all the same (the answer lost): the undo
        // below gives it back as it was.
        if (!pending.owner.empty()) {
          found_.push_back(pending);
          taken_over_.push_back(prefix);
        }
      } else if (!r.output.empty() && !ParseTakeOver(r.output, &f.owner, &f.mode)) {
        err = Errorf("take over %s: unexpected answer %q", prefix, r.output);
      } else if (!r.output.empty()) {
        found_.push_back(std::move(f));
        taken_over_.push_back(prefix);
      }
    }
    if (err) {
      // What this task made or took over so far is undone too: the chain undoes only
      // completed tasks. The run's context may be the one that was cancelled; the undo must
      // still happen.
      if (Error undo = RemoveCreated(Context::Background())) {
        lg->Warnf("undo the directories changed before the failure: %s", undo.Message());
      }
      return err;
    }
  }
  return {};
}

std::string TaskMkdir::Before(const std::string& dir) const {
  for (const Found& f : found_) {
    if (f.dir == dir) return f.owner + " " + f.mode;
  }
  for (const Found& f : pending_) {
    if (f.dir == dir) return f.owner + " " + f.mode;
  }
  return "";
}

// Called with the host's lock held.
Error TaskMkdir::RemoveCreated(const Context& ctx) {
  if (entries_.empty() && parents_.empty() && found_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  // The entries go whole, as their owner's: anything else there now is not removed.
  for (const auto& d : entries_) {
    if (Error e = CheckRemovableDir(d)) return errx::Wrapf(e, "rm dir %s", d);
  }
  if (!entries_.empty()) {
    if (Error e = RemoveOwnedDirs(ctx, *exec_, entries_, owner_)) {
      return errx::Wrapf(e, "rm dir %s", strings::Join(entries_, " "));
    }
    entries_.clear();
  }
  // A taken-over entry was empty: what it holds now is the install's. It stays, as it was.
  if (!found_.empty()) {
    std::vector<std::string> dirs;
    std::string restore;
    for (const Found& f : found_) {
      if (Error e = CheckRemovableDir(f.dir)) return errx::Wrapf(e, "empty dir %s", f.dir);
      dirs.push_back(f.dir);
      if (!restore.empty()) restore += " && ";
      restore += Sprintf("if [ -d %[1]s ]; then chown %[2]s %[1]s && chmod %[3]s %[1]s; fi",
                         ShellQuote(f.dir), ShellQuote(f.owner), ShellQuote(f.mode));
    }
    if (Error e = EmptyOwnedDirs(ctx, *exec_, dirs, owner_)) {
      return errx::Wrapf(e, "empty dir %s", strings::Join(dirs, " "));
    }
    if (Error e = errx::Wrapf(Run(ctx, restore).err, "give back %s", strings::Join(dirs, " "))) {
      return e;
    }
    found_.clear();
    taken_over_.clear();
  }
  // Parents made on the way, deepest first, each only once empty: another directory may
  // have been put there meanwhile, under this spelling or through a link.
  std::vector<std::string> parents = parents_;
  std::stable_sort(parents.begin(), parents.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string cmd;
  for (const auto& d : parents) {
    if (!cmd.empty()) cmd += " && ";
    cmd += Sprintf("{ rmdir %s 2>/dev/null || true; }", ShellQuote(d));
  }
  if (!cmd.empty()) {
    if (Error e = errx::Wrapf(Run(ctx, cmd).err, "rm dir %s", strings::Join(parents, " "))) {
      return e;
    }
  }
  parents_.clear();
  actual_dirs_.clear();
  return {};
}

Error TaskMkdir::Rollback(const Context& ctx, const LoggerPtr& lg) {
  std::unique_lock<std::mutex> lock = HostLock(exec_ ? exec_->GetHost() : std::string());
  return RemoveCreated(ctx);
}

std::string TaskMkdir::String() const {
  return Sprintf("make dir(s): %s", strings::Join(dirs_, ","));
}

// ---------------------------------------------------------------------------------------

TaskRmFile::TaskRmFile(std::vector<std::string> files) : files_(std::move(files)) {}

Error TaskRmFile::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (files_.empty()) return {};
  return Run(ctx, "rm -rf " + QuoteAll(files_)).err;
}

std::string TaskRmFile::String() const {
  return Sprintf("remove files: %s", strings::Join(files_, ","));
}

Result<HostPath> ResolveOnHost(const Context& ctx, executor::Executor& exec,
                               const std::string& path) {
  auto r = exec.Exec(ctx, ResolveOwnerCmd(path));
  if (r.err) return r.err;
  return ReadResolved(path, r.output);
}

namespace {

// RemoveOwnedDirs and EmptyOwnedDirs: `contents` keeps each directory and removes what is
// inside.
Error RemoveOwned(const Context& ctx, executor::Executor& exec,
                  const std::vector<std::string>& dirs, const std::string& owner, bool contents,
                  std::vector<HostPath>* others, const std::string& gone_uid = "") {
  std::vector<std::string> refused, cmds, accepted;
  for (const std::string& dir : dirs) {
    if (Error e = CheckRemovableDir(dir)) {
      refused.push_back(e.Message());
      continue;
    }
    auto r = exec.Exec(ctx, ResolveOwnerCmd(dir));
    if (r.err) return errx::Wrap(r.err, "resolve " + dir);
    auto at = ReadResolved(dir, r.output);
    if (!at.ok()) {
      refused.push_back(Sprintf("refuse to remove %s: %s", dir, at.error().Message()));
      continue;
    }
    if (at->Real.empty()) continue;  // not there
    const std::string& real = at->Real;
    if (Error e = CheckRemovableDir(real)) {
      refused.push_back(Sprintf("refuse to remove %s (it is %s): %s", dir, real, e.Message()));
      continue;
    }
    // A uid with no name is the owner's only when it is the uid the owner had: the owner was
    // deleted since (by an earlier run), and what it owned is still its own.
    const bool gone_owner = !gone_uid.empty() && at->Owner == "UNKNOWN" && at->Uid() == gone_uid;
    if (at->Owner != owner && !gone_owner) {
      if (others) {
        others->push_back(*at);
      } else {
        refused.push_back(
            Sprintf("refuse to remove %s: %s belongs to %s, not %s", dir, real, at->Owner, owner));
      }
      continue;
    }
    // A directory inside one that goes already goes with it: removing it afterwards would
    // find it gone and fail the whole removal.
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&](const std::string& a) { return real == a || Under(real, a); })) {
      continue;
    }
    accepted.push_back(real);
    const std::string d = ShellQuote(dir), q = ShellQuote(real);
    const std::string act =
        contents
            ? Sprintf("find %s -mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +", q)
            : Sprintf(
                  "rm -rf --one-file-system -- %[2]s && { [ ! -L %[1]s ] || rm -f -- "
                  "%[1]s; }",
                  d, q);
    cmds.push_back(
        Sprintf("if [ \"$(realpath -e -- %[1]s)\" = %[2]s ]; then %[3]s; else echo "
                "%[4]s; exit 1; fi",
                d, q, act, ShellQuote(dir + " changed while it was removed")));
  }
  if (!cmds.empty()) {
    if (Error e = exec.Exec(ctx, strings::Join(cmds, " && ")).err) return e;
  }
  if (!refused.empty()) return Error::New(strings::Join(refused, "; "));
  return {};
}

}  // namespace

Error RemoveOwnedDirs(const Context& ctx, executor::Executor& exec,
                      const std::vector<std::string>& dirs, const std::string& owner,
                      std::vector<HostPath>* others) {
  return RemoveOwned(ctx, exec, dirs, owner, false, others);
}

Error EmptyOwnedDirs(const Context& ctx, executor::Executor& exec,
                     const std::vector<std::string>& dirs, const std::string& owner,
                     std::vector<HostPath>* others) {
  return RemoveOwned(ctx, exec, dirs, owner, true, others);
}

TaskRmOwnedDirs::TaskRmOwnedDirs(std::string owner, std::vector<std::string> dirs,
                                 bool leave_others, bool contents_only)
    : owner_(std::move(owner)),
      dirs_(std::move(dirs)),
      leave_others_(leave_others),
      contents_only_(contents_only) {}

Error TaskRmOwnedDirs::Execute(const Context& ctx, const LoggerPtr& lg) {
  left_.clear();
  if (dirs_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  return RemoveOwned(ctx, *exec_, dirs_, owner_, contents_only_, leave_others_ ? &left_ : nullptr,
                     gone_uid_);
}

std::string TaskRmOwnedDirs::String() const {
  return Sprintf(contents_only_ ? "empty %s's dirs: %s" : "remove %s's dirs: %s", owner_,
                 strings::Join(dirs_, ","));
}

// ---------------------------------------------------------------------------------------

TaskRmUserFiles::TaskRmUserFiles(std::string user, std::string dir)
    : user_(std::move(user)), dir_(std::move(dir)) {}

Error TaskRmUserFiles::Execute(const Context& ctx, const LoggerPtr& lg) {
  // A user or directory that is gone has no files left: nothing to do, so a removal that
  // failed half-way can be run again.
  const std::string dir = ShellQuote(dir_);
  const std::string user = ShellQuote(user_);
  return Run(ctx, Sprintf("if [ -d %[1]s ] && id -u %[2]s >/dev/null 2>&1; then find %[1]s -user "
                          "%[2]s -exec rm -f {} \\;; fi",
                          dir, user))
      .err;
}

std::string TaskRmUserFiles::String() const {
  return Sprintf("remove %s's files in %s", user_, dir_);
}

// ---------------------------------------------------------------------------------------

TaskTouch::TaskTouch(std::string user, std::string filepath, ModeStr mode)
    : user_(std::move(user)), filepath_(std::move(filepath)), mode_(std::move(mode)) {}

Error TaskTouch::Execute(const Context& ctx, const LoggerPtr& lg) {
  auto existed = Exists(Run(ctx, ExistsCmd(filepath_)));
  if (!existed.ok()) return existed.error();
  existed_ = *existed;
  const std::string f = ShellQuote(filepath_);
  std::string cmd = Sprintf("touch %s && chmod %s %s", f, ShellQuote(mode_), f);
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
  return Run(ctx, "rm -f " + ShellQuote(filepath_)).err;
}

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
  return Sprintf("cd %s && find . -mindepth 1 -maxdepth 1 -printf '%%P\\0'", ShellQuote(dir));
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t z; (z = s.find('\0', start)) != std::string::npos; start = z + 1) {
    if (z > start) out.push_back(s.substr(start, z - start));
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Removes every entry of `dir` whose name is not in `keep` (compared as literal text,
// whatever blanks, dots or pattern characters the names hold); the directory stays.
std::string RemoveNewCmd(const std::string& dir, const std::vector<std::string>& keep) {
  std::string cases;
  for (const auto& k : keep) cases += (cases.empty() ? "" : "|") + ShellQuote(k);
  const std::string filter =
      keep.empty() ? "rm -rf -- \"$f\""
                   : Sprintf("case \"$f\" in %s) ;; *) rm -rf -- \"$f\";; esac", cases);
  return Sprintf(
      "cd %s && for f in * .[!.]* ..?*; do { [ -e \"$f\" ] || [ -L \"$f\" ]; } || continue; %s; "
      "done",
      ShellQuote(dir), filter);
}

}  // namespace

Error TaskUntar::Execute(const Context& ctx, const LoggerPtr& lg) {
  found_empty_ = false;
  if (!check_empty_) {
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
    if (r.output == "dirty") return errx::ErrDirNotEmpty.WithArgs(todir_);
    if (!r.output.empty()) {
      return Errorf("check that %s is empty: unexpected answer %q", todir_, r.output);
    }
    found_empty_ = true;
  }
  std::string tar = Sprintf("tar -x -p -f %s -C %s", ShellQuote(tarball_), ShellQuote(todir_));
  if (!override_) tar += " -k";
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
  if (check_empty_ && !found_empty_) return {};
  if (Error e = CheckRemovableDir(todir_)) return e;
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
  int fd = mkstemp(path.data());  // 0600: the bytes may be a key or a configuration
  if (fd < 0) return Errorf("create temp file: %s", std::strerror(errno));
  struct Unlink {
    std::string p;
    ~Unlink() { unlink(p.c_str()); }
  } unlink_local{path};
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = Errorf("write temp file %s: %s", path, std::strerror(errno));
      close(fd);
      return e;
    }
    off += static_cast<size_t>(w);
  }
  if (close(fd) != 0) return Errorf("write temp file %s: %s", path, std::strerror(errno));
  return exec.Transfer(ctx, path, remote, false);
}

Error TaskWrite::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (target_.empty()) return {};
  auto r = Run(ctx, Sprintf("[ -f %s ] && echo 1 || echo 0", ShellQuote(target_)));
  if (r.err) return r.err;
  existed_ = r.output == "1";
  if (check_exist_ && existed_) return errx::ErrFileExists.WithArgs(target_);
  if (!exec_) return NoExecutorError(String());

  Error err = TransferBytes(ctx, *exec_, bs_, target_);
  std::vector<std::string> cmds;
  const std::string t = ShellQuote(target_);
  if (!owner_.empty())
    cmds.push_back(Sprintf("chown %[1]s:$(id -g -n %[1]s) %[2]s", ShellQuote(owner_), t));
  if (!mode_.empty()) cmds.push_back(Sprintf("chmod %s %s", ShellQuote(mode_), t));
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
  return RunScript(ctx, user_, Script()).err;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<TaskChown> NewTaskChown(std::string user, std::string group, std::string path,
                                        bool recursive) {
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
