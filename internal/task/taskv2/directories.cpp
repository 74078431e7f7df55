#include <algorithm>
#include <string>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/files_paths.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

TaskMkdir::TaskMkdir(std::string owner, ModeStr mode, std::vector<std::string> dirs, bool take_over,
                     bool shared)
    : owner_(std::move(owner)),
      mode_(std::move(mode)),
      dirs_(std::move(dirs)),
      take_over_(take_over),
      shared_(shared) {}

namespace {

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

}  // namespace halyx::taskv2
