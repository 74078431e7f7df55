#include <algorithm>
#include <string>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/files_paths.h"
#include "internal/util/strings/strings.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

std::string QuoteAll(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& i : items) q.push_back(ShellQuote(i));
  return strings::Join(q, " ");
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

}  // namespace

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

}  // namespace halyx::taskv2
