/*
 * Layout helpers and dumps for FakeHostState, and FakeHost's call path. Exec and ExecScript both
 * go to Call, which holds the mutex while it records the line and applies any injected fault. Call
 * then runs the models on a copy of the state and commits the copy only when a model read the
 * command. Model tries Accounts, Dirs, the edit commands and KernelCore in turn; each model claims
 * a command by its full text or passes it on. Download, Transfer and MakeTempDir fail on every
 * call.
 */
#include "test/testing/fake_host.h"

#include <re2/re2.h>

#include "internal/executor/shell.h"
#include "test/testing/fake_host_shell.h"

namespace halyx::testing {

using fakehost::AfterFuncs;
using fakehost::Inside;
using fakehost::Parent;

// Maps iterate in key order, so the dump's line order is stable and two dumps can be diffed.
std::string FakeHostState::Dump() const {
  std::string out;
  for (const auto& [name, u] : users) {
    out += "user " + name + " uid " + u.uid + " gid " + u.gid + " home " + u.home + "\n";
  }
  for (const auto& [name, gid] : groups) out += "group " + name + " " + gid + "\n";
  for (const auto& [path, e] : fs) {
    out += (e.dir ? "dir " : "file ") + path + " " + e.uid + ":" + e.gid + " " + e.mode + "\n";
    for (const auto& l : e.lines) out += "  | " + l + "\n";
  }
  for (const auto& [user, lines] : crontabs) {
    for (const auto& l : lines) out += "crontab " + user + " | " + l + "\n";
  }
  out += "core " + core_pattern + " " + core_uses_pid + "\n";
  return out;
}

void FakeHostState::Dir(const std::string& path, const std::string& uid, const std::string& gid,
                        const std::string& mode) {
  // "/" is implied and never stored, and an empty path is ignored.
  if (path == "/" || path.empty()) return;
  // Missing ancestors are made first by recursion, with the default root 755 owner and mode.
  if (!fs.contains(Parent(path))) Dir(Parent(path));
  Entry e;
  e.dir = true;
  e.uid = uid;
  e.gid = gid;
  e.mode = mode;
  // Replaces any entry already at `path`, file or directory; entries inside it are left alone.
  fs[path] = e;
}

void FakeHostState::File(const std::string& path, std::vector<std::string> lines,
                         const std::string& uid, const std::string& gid, const std::string& mode) {
  if (!fs.contains(Parent(path))) Dir(Parent(path));
  Entry e;
  e.uid = uid;
  e.gid = gid;
  e.mode = mode;
  e.lines = std::move(lines);
  // Like Dir, this replaces any existing entry; missing parents get Dir's defaults.
  fs[path] = e;
}

void FakeHostState::AddUser(const std::string& name, const std::string& uid,
                            const std::string& home) {
  // The uid doubles as the gid, and a group of the user's name with that gid is made or
  // overwritten.
  users[name] = User{uid, uid, home};
  groups[name] = uid;
}

bool FakeHostState::HasInside(const std::string& path) const {
  auto it = fs.upper_bound(path);
  // upper_bound skips `path` itself, so an entry at `path` alone answers false.
  return it != fs.end() && Inside(it->first, path);
}

void FakeHostState::Erase(const std::string& path) {
  for (auto it = fs.begin(); it != fs.end();) {
    // erase returns the next iterator, so the loop advances whether or not it removed the entry.
    it = it->first == path || Inside(it->first, path) ? fs.erase(it) : std::next(it);
  }
}

std::string FakeHostState::OwnerName(const std::string& uid) const {
  // uid 0 is named root even when no users entry has it.
  if (uid == "0") return "root";
  for (const auto& [name, u] : users) {
    if (u.uid == uid) return name;
  }
  return "UNKNOWN";
}

FakeHost::FakeHost(std::string host, FakeHostState state)
    : host_(std::move(host)), state_(std::move(state)) {}

FakeHostState FakeHost::State() const {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy under the lock, so a test can inspect it while calls go on.
  return state_;
}
void FakeHost::SetState(FakeHostState state) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = std::move(state);
}
std::vector<std::string> FakeHost::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}
std::vector<std::string> FakeHost::Unread() const {
  std::lock_guard<std::mutex> g(mu_);
  return unread_;
}
// `n` counts from 0 over Exec and ExecScript calls on this host; a second FailCall for the same
// `n` replaces the mode.
void FakeHost::FailCall(size_t n, FaultMode mode) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[n] = mode;
}
void FakeHost::ReadOnly(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  read_only_.insert(path);
}
void FakeHost::Writable(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  read_only_.erase(path);
}
// This takes no lock because the models call it from inside Call, which already holds mu_, and
// std::mutex is not recursive.
bool FakeHost::Blocked(const std::string& path) const { return read_only_.contains(path); }

FakeHost::Answer FakeHost::Failed(const std::string& why) { return {true, why, 1}; }

const FakeHostState::User* FakeHost::UserOf(const FakeHostState& s, const std::string& name) {
  auto it = s.users.find(name);
  return it == s.users.end() ? nullptr : &it->second;
}

Error FakeHost::Download(const Context&, const std::string& remote, const std::string&, bool) {
  return Error::New("fake host: no download of " + remote);
}
Error FakeHost::Transfer(const Context&, const std::string&, const std::string& remote, bool) {
  return Error::New("fake host: no transfer to " + remote);
}
Result<std::string> FakeHost::MakeTempDir(const Context&) {
  return Error::New("fake host: no temporary directory");
}

executor::ExecResult FakeHost::Exec(const Context&, const std::string& command) {
  return Call(command, "");
}
executor::ExecResult FakeHost::ExecScript(const Context&, const std::string& user,
                                          const std::string& script) {
  // An empty user is recorded and modelled as root; Exec passes "" to mark a plain command.
  return Call(script, user.empty() ? "root" : user);
}

executor::ExecResult FakeHost::Call(const std::string& text, const std::string& script_user) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string line = script_user.empty() ? text : "script[" + script_user + "]: " + text;
  // The index is taken before the push, so the first call is 0, matching FailCall's numbering.
  const size_t n = calls_.size();
  calls_.push_back(line);
  auto fault = faults_.find(n);
  // kFailBefore: the call is recorded, but no model runs and the state is untouched.
  if (fault != faults_.end() && fault->second == kFailBefore) {
    return {"injected failure", Error::New(executor::ExitErrorText(1, "injected failure", line))};
  }
  // Models change only this copy, so an unread command leaves state_ as it was.
  FakeHostState next = state_;
  Answer a = script_user.empty() ? Model(next, text) : ModelScript(next, script_user, text);
  if (!a.read) {
    unread_.push_back(line);
    return {"", Error::New("fake host: no model for: " + line)};
  }
  // Committed even when the answer has a non-zero status, so a model can leave a partial change as
  // a real host would.
  state_ = std::move(next);
  // Any fault left here is kLostAfter, because kFailBefore returned earlier: the change stays and
  // the answer is lost.
  if (fault != faults_.end()) return {"", Error::New("fake host: connection lost")};
  executor::ExecResult r;
  r.output = a.output;
  // The output is kept in `r.output` as well as inside the exit error text.
  if (a.status != 0) r.err = Error::New(executor::ExitErrorText(a.status, a.output, line));
  return r;
}

FakeHost::Answer FakeHost::Model(FakeHostState& s, const std::string& cmd) const {
  // The first model that claims the command answers it.
  if (auto a = Accounts(s, cmd)) return *a;
  if (auto a = Dirs(s, cmd)) return *a;
  // Every edit of a file.
  if (const std::string rest = AfterFuncs(cmd); !rest.empty()) return Edits(s, rest);
  if (auto a = KernelCore(s, cmd)) return *a;
  return {};
}

std::optional<FakeHost::Answer> FakeHost::KernelCore(FakeHostState& s,
                                                     const std::string& cmd) const {
  Answer a;
  a.read = true;
  std::string p, q, x, y;
  // The core settings: the set-up's read and set, its undo of a failed set, and the put-back
  // of a rollback or an uninstall (while the host has what the set-up set).
  if (cmd == " cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid") {
    // The match is on exact text, leading space included; the answer is the pattern and the flag
    // on two lines.
    a.output = s.core_pattern + "\n" + s.core_uses_pid;
    return a;
  }
  static const RE2 kCoreSet(
      R"re(^\{ ulimit -c unlimited && ulimit -c unlimited -S; \} 2>&1; echo 1 > /proc/sys/kernel/core_uses_pid && echo '([^']*)' > /proc/sys/kernel/core_pattern$)re");
  // The set always leaves core_uses_pid at 1 and the quoted pattern in place.
  if (RE2::FullMatch(cmd, kCoreSet, &p)) {
    s.core_uses_pid = "1";
    s.core_pattern = p;
    return a;
  }
  static const RE2 kCoreUndo(
      R"re(^p=\$\(cat /proc/sys/kernel/core_pattern\) && if \[ "\$p" = '([^']*)' \] \|\| \[ "\$p" = '([^']*)' \]; then echo '([^']*)' > /proc/sys/kernel/core_pattern && echo '([^']*)' > /proc/sys/kernel/core_uses_pid; fi$)re");
  if (RE2::FullMatch(cmd, kCoreUndo, &p, &q, &x, &y)) {
    // The put-back only happens while the host still holds one of the two patterns; otherwise
    // nothing changes, but the command still counts as read.
    if (s.core_pattern == p || s.core_pattern == q) {
      s.core_pattern = x;
      s.core_uses_pid = y;
    }
    return a;
  }
  static const RE2 kCore(
      R"re(^if \[ "\$\(cat /proc/sys/kernel/core_pattern\)" = '([^']*)' \] && \[ "\$\(cat /proc/sys/kernel/core_uses_pid\)" = 1 \]; then echo '([^']*)' > /proc/sys/kernel/core_pattern && echo '([^']*)' > /proc/sys/kernel/core_uses_pid; else echo changed; fi$)re");
  if (RE2::FullMatch(cmd, kCore, &p, &x, &y)) {
    // Example: with pattern p and uses_pid "1", the host takes x and y; with uses_pid "0", nothing
    // changes and the answer is "changed".
    if (s.core_pattern == p && s.core_uses_pid == "1") {
      s.core_pattern = x;
      s.core_uses_pid = y;
    } else {
      a.output = "changed";
    }
    return a;
  }
  // Not a core command, so Model answers it as unread.
  return std::nullopt;
}

}  // namespace halyx::testing
