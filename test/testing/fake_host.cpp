#include "test/testing/fake_host.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"

namespace halyx::testing {
namespace {

constexpr char kMarker[] = "# halyx added";

std::string Parent(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool Inside(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || p[dir.size()] == '/');
}

// All matches of `re` in `text`, each as its groups.
std::vector<std::vector<std::string>> All(const std::string& text, const RE2& re) {
  std::vector<std::vector<std::string>> out;
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
    std::vector<std::string> g;
    for (int i = 1; i <= n; i++) g.emplace_back(groups[i].data(), groups[i].size());
    out.push_back(std::move(g));
    pos =
        static_cast<size_t>(groups[0].data() - text.data()) + std::max<size_t>(groups[0].size(), 1);
  }
  return out;
}

}  // namespace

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
  if (path == "/" || path.empty()) return;
  if (!fs.contains(Parent(path))) Dir(Parent(path));
  Entry e;
  e.dir = true;
  e.uid = uid;
  e.gid = gid;
  e.mode = mode;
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
  fs[path] = e;
}

void FakeHostState::AddUser(const std::string& name, const std::string& uid,
                            const std::string& home) {
  users[name] = User{uid, uid, home};
  groups[name] = uid;
}

bool FakeHostState::HasInside(const std::string& path) const {
  auto it = fs.upper_bound(path);
  return it != fs.end() && Inside(it->first, path);
}

void FakeHostState::Erase(const std::string& path) {
  for (auto it = fs.begin(); it != fs.end();) {
    it = it->first == path || Inside(it->first, path) ? fs.erase(it) : std::next(it);
  }
}

std::string FakeHostState::OwnerName(const std::string& uid) const {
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
bool FakeHost::Blocked(const std::string& path) const { return read_only_.contains(path); }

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
  return Call(script, user.empty() ? "root" : user);
}

executor::ExecResult FakeHost::Call(const std::string& text, const std::string& script_user) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string line = script_user.empty() ? text : "script[" + script_user + "]: " + text;
  const size_t n = calls_.size();
  calls_.push_back(line);
  auto fault = faults_.find(n);
  if (fault != faults_.end() && fault->second == kFailBefore) {
    return {"injected failure", Error::New(executor::ExitErrorText(1, "injected failure", line))};
  }
  FakeHostState next = state_;
  Answer a = script_user.empty() ? Model(next, text) : ModelScript(next, script_user, text);
  if (!a.read) {
    unread_.push_back(line);
    return {"", Error::New("fake host: no model for: " + line)};
  }
  state_ = std::move(next);
  if (fault != faults_.end()) return {"", Error::New("fake host: connection lost")};
  executor::ExecResult r;
  r.output = a.output;
  if (a.status != 0) r.err = Error::New(executor::ExitErrorText(a.status, a.output, line));
  return r;
}

FakeHost::Answer FakeHost::Model(FakeHostState& s, const std::string& cmd) const {
  Answer a;
  a.read = true;
  std::string u, p, q, x, y;
  auto user = [&](const std::string& name) -> const FakeHostState::User* {
    auto it = s.users.find(name);
    return it == s.users.end() ? nullptr : &it->second;
  };
  auto fail = [&](const std::string& why) {
    a.output = why;
    a.status = 1;
    return a;
  };
  // The uninstall's user check.
  static const RE2 kGroupOf(
      R"(^id -u '([^']+)' >/dev/null 2>&1 && id -ng '[^']+' \|\| echo -n 1$)");
  if (RE2::FullMatch(cmd, kGroupOf, &u)) {
    const auto* us = user(u);
    if (!us) {
      a.output = "1";
      return a;
    }
    a.output = "UNKNOWN";
    for (const auto& [g, gid] : s.groups) {
      if (gid == us->gid) a.output = g;
    }
    return a;
  }
  static const RE2 kGroup(R"(^id -ng '([^']+)'$)");
  if (RE2::FullMatch(cmd, kGroup, &u)) {
    const auto* us = user(u);
    if (!us) return fail("id: '" + u + "': no such user");
    for (const auto& [g, gid] : s.groups) {
      if (gid == us->gid) a.output = g;
    }
    return a;
  }
  static const RE2 kUid(R"(^id -u '([^']+)' 2>/dev/null \|\| true$)");
  if (RE2::FullMatch(cmd, kUid, &u)) {
    if (const auto* us = user(u)) a.output = us->uid;
    return a;
  }
  // ResolveOwnerCmd: no links on this host.
  static const RE2 kResolve(R"(^if \[ -e '([^']+)' \]; then r=\$\(realpath -e -- )");
  if (RE2::PartialMatch(cmd, kResolve, &p)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) return a;
    a.output = p + "\n" + s.OwnerName(it->second.uid);
    if (cmd.find("%u:%g %a") != std::string::npos) {
      a.output += "\n" + it->second.uid + ":" + it->second.gid + " " + it->second.mode;
    }
    return a;
  }
  // No server runs, nor any process of a user.
  if (cmd.starts_with("set -o pipefail; uid=$(id -u ")) return a;
  if (cmd.starts_with("ipcs -s|awk ")) return a;
  if (cmd.starts_with("ps -u ") && cmd.ends_with("; true")) return a;
  // The CM user's crontab line.
  static const RE2 kCron(R"(^if id -u '([^']+)' >/dev/null 2>&1; then su - )");
  if (RE2::PartialMatch(cmd, kCron, &u)) {
    if (!user(u)) return a;
    auto& tab = s.crontabs[u];
    std::erase_if(tab, [](const std::string& l) {
      return l.find("/bin/om_monitor -L ") != std::string::npos;
    });
    if (tab.empty()) s.crontabs.erase(u);
    return a;
  }
  // A user's files in a shared directory.
  static const RE2 kUserFiles(
      R"(^if \[ -d '([^']+)' \] && id -u '([^']+)' >/dev/null 2>&1; then find )");
  if (RE2::PartialMatch(cmd, kUserFiles, &p, &u)) {
    const auto* us = user(u);
    if (!us || !s.fs.contains(p)) return a;
    std::erase_if(s.fs, [&](const auto& e) {
      return Inside(e.first, p) && !e.second.dir && e.second.uid == us->uid;
    });
    return a;
  }
  // RemoveOwnedDirs / EmptyOwnedDirs.
  static const RE2 kOwned(
      R"re(if \[ "\$\(realpath -e -- '([^']+)'\)" = '([^']+)' \]; then (rm -rf|find) )re");
  if (cmd.starts_with("if [ \"$(realpath -e -- ")) {
    for (const auto& g : All(cmd, kOwned)) {
      if (!s.fs.contains(g[1]) || g[0] != g[1]) return fail(g[0] + " changed while it was removed");
      if (Blocked(g[1])) return fail("rm: cannot remove '" + g[1] + "': Read-only file system");
      if (g[2] == "rm -rf") {
        s.Erase(g[1]);
      } else {
        const auto kept = s.fs.at(g[1]);
        s.Erase(g[1]);
        s.fs[g[1]] = kept;
      }
    }
    return a;
  }
  static const RE2 kBase(
      R"(^if \[ -d '([^']+)' \] && \[ 0 == \$\(ls -A '[^']+'\|wc -w\) \]; then rm -rf '[^']+'; fi$)");
  if (RE2::FullMatch(cmd, kBase, &p)) {
    if (s.fs.contains(p) && !s.HasInside(p)) s.Erase(p);
    return a;
  }
  static const RE2 kHome(R"(^id -u '([^']+)' > /dev/null 2>&1 && command -v getent )");
  if (RE2::PartialMatch(cmd, kHome, &u)) {
    if (const auto* us = user(u))
      a.output = u + ":x:" + us->uid + ":" + us->gid + "::" + us->home + ":/bin/bash";
    return a;
  }
  static const RE2 kSudoHome(R"(^id -u '([^']+)' > /dev/null 2>&1 && sudo -Hiu )");
  if (RE2::PartialMatch(cmd, kSudoHome, &u)) {
    if (const auto* us = user(u)) a.output = us->home;
    return a;
  }
  static const RE2 kProfile(R"(^rm -f '([^']+)/\.halyx_vorelin_env' && )");
  if (RE2::PartialMatch(cmd, kProfile, &p)) {
    s.fs.erase(p + "/.halyx_vorelin_env");
    for (const char* f : {"/.bashrc", "/.profile"}) {
      auto it = s.fs.find(p + f);
      if (it == s.fs.end()) continue;
      if (Blocked(p + f)) return fail("sed: couldn't open temporary file: Read-only file system");
      std::erase_if(it->second.lines, [](const std::string& l) { return l.ends_with(kMarker); });
    }
    return a;
  }
  static const RE2 kUserdel(R"(userdel (-rf|-f) '([^']+)' \|\| \[ \$\? -eq 6 \]$)");
  if (RE2::PartialMatch(cmd, kUserdel, &x, &u)) {
    s.fs.erase("/etc/sudoers.d/" + u);
    auto it = s.users.find(u);
    if (it == s.users.end()) return a;
    if (x == "-rf") s.Erase(it->second.home);
    if (s.groups.contains(u) && s.groups[u] == it->second.gid) s.groups.erase(u);
    s.crontabs.erase(u);
    s.users.erase(it);
    return a;
  }
  static const RE2 kCronAllow(
      R"(^if \[ -f '/etc/cron\.allow' \]; then sed -i '/\^(.+)\$/d' '/etc/cron\.allow'; fi; )");
  if (RE2::PartialMatch(cmd, kCronAllow, &u)) {
    RE2::GlobalReplace(&u, R"(\\(.))", "\\1");
    auto it = s.fs.find("/etc/cron.allow");
    if (it != s.fs.end()) {
      if (Blocked("/etc/cron.allow"))
        return fail("sed: couldn't open temporary file: Read-only file system");
      std::erase(it->second.lines, u);
    }
    it = s.fs.find("/etc/cron.allow");
    if (s.fs.contains("/etc/cron.allow.halyx-made") &&
        (it == s.fs.end() || it->second.lines.empty())) {
      s.fs.erase("/etc/cron.allow");
      s.fs.erase("/etc/cron.allow.halyx-made");
      a.output = "removed";
    }
    return a;
  }
  static const RE2 kLimits(
      R"(sed -i '/\^(.+)\t\.\*# halyx added\$/d' '/etc/security/limits\.conf')");
  if (RE2::PartialMatch(cmd, kLimits, &u)) {
    RE2::GlobalReplace(&u, R"(\\(.))", "\\1");
    auto it = s.fs.find("/etc/security/limits.conf");
    if (it == s.fs.end()) return a;
    if (Blocked(it->first)) return fail("sed: couldn't open temporary file: Read-only file system");
    std::erase_if(it->second.lines, [&](const std::string& l) {
      return l.starts_with(u + "\t") && l.ends_with(kMarker);
    });
    return a;
  }
  static const RE2 kHosts(
      R"(^if \[ -f /etc/hosts \] && grep -q -e '  # cluster=(.+)  # halyx added\$' /etc/hosts; then sed )");
  if (RE2::PartialMatch(cmd, kHosts, &x)) {
    RE2::GlobalReplace(&x, R"(\\(.))", "\\1");
    auto it = s.fs.find("/etc/hosts");
    if (it == s.fs.end()) return a;
    const std::string tag = "  # cluster=" + x + "  " + kMarker;
    if (std::none_of(it->second.lines.begin(), it->second.lines.end(),
                     [&](const std::string& l) { return l.ends_with(tag); })) {
      return a;
    }
    if (Blocked("/etc/hosts")) {
      return fail("sed: cannot rename /etc/sedXXXX: Device or resource busy");
    }
    std::erase_if(it->second.lines, [&](const std::string& l) { return l.ends_with(tag); });
    return a;
  }
  static const RE2 kGiveBack(
      R"(^if \[ -d '([^']+)' \]; then chown '(\d+):(\d+)' '[^']+' && chmod '([0-7]+)' '[^']+'; fi$)");
  if (RE2::FullMatch(cmd, kGiveBack, &p, &x, &y, &q)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) return a;
    it->second.uid = x;
    it->second.gid = y;
    it->second.mode = q;
    return a;
  }
  static const RE2 kCore(
      R"re(^if \[ "\$\(cat /proc/sys/kernel/core_pattern\)" = '([^']*)' \]; then echo '([^']*)' > /proc/sys/kernel/core_pattern && echo '([^']*)' > /proc/sys/kernel/core_uses_pid; fi$)re");
  if (RE2::FullMatch(cmd, kCore, &p, &x, &y)) {
    if (s.core_pattern == p) {
      s.core_pattern = x;
      s.core_uses_pid = y;
    }
    return a;
  }
  static const RE2 kRmdir(
      R"(^if \[ -d '([^']+)' \] && \[ ! -L '[^']+' \]; then rmdir '[^']+' 2>/dev/null \|\| echo left; fi$)");
  if (RE2::FullMatch(cmd, kRmdir, &p)) {
    if (!s.fs.contains(p)) return a;
    if (s.HasInside(p)) {
      a.output = "left";
    } else {
      s.fs.erase(p);
    }
    return a;
  }
  // --- The set-up's side (TaskAddUser, TaskMkdir, TaskSetCronAllow) and their undo.
  static const RE2 kUserLook(
      R"re(^if u=\$\(id -u '([^']+)' 2>/dev/null\); then echo "uid \$u"; else )re");
  if (RE2::PartialMatch(cmd, kUserLook, &u)) {
    if (const auto* us = user(u)) {
      a.output = "uid " + us->uid;
    } else {
      a.output = s.fs.contains("/home/" + u) ? "home found" : "home missing";
    }
    return a;
  }
  static const RE2 kUserAdd(
      R"re(^id -u '([^']+)' > /dev/null 2>&1 \|\| \(groupadd -f '([^']+)' && useradd -m -s '[^']+' -g '[^']+' '[^']+'\)$)re");
  if (RE2::FullMatch(cmd, kUserAdd, &u, &x)) {
    if (user(u)) return a;
    int next = 1001;
    for (const auto& [n, us] : s.users) next = std::max(next, std::stoi(us.uid) + 1);
    for (const auto& [n, gid] : s.groups) next = std::max(next, std::stoi(gid) + 1);
    if (!s.groups.contains(x)) s.groups[x] = std::to_string(next);
    const std::string uid = std::to_string(next);
    s.users[u] = FakeHostState::User{uid, s.groups[x], "/home/" + u};
    if (!s.fs.contains("/home/" + u)) s.Dir("/home/" + u, uid, s.groups[x], "700");
    return a;
  }
  if (RE2::FullMatch(cmd, R"re(^pkill -KILL -u '[^']+' 2>/dev/null \|\| true$)re")) return a;
  static const RE2 kLook(
      R"re(^\{ \[ -e '([^']+)' \] \|\| \[ -L '[^']+' \]; \} && echo there \|\| echo missing$)re");
  if (RE2::FullMatch(cmd, kLook, &p)) {
    a.output = s.fs.contains(p) ? "there" : "missing";
    return a;
  }
  static const RE2 kMake(R"re(^test -d '([^']+)' && \(su - '([^']+)' -c )re");
  if (RE2::PartialMatch(cmd, kMake, &p, &u)) {
    if (s.fs.contains(p)) return a;  // there: the owner may enter it
    if (Blocked(Parent(p))) return fail("mkdir: cannot create directory: Read-only file system");
    static const RE2 kMode(R"re(&& chmod '([0-7]+)' '[^']+' && echo "ok"\)$)re");
    std::string mode = "755";
    RE2::PartialMatch(cmd, kMode, &mode);
    const bool as_user = cmd.find("&& chown '" + u + "':") != std::string::npos;
    const auto* us = user(u);
    if (as_user && !us) return fail("chown: invalid user: '" + u + "'");
    s.Dir(p, as_user ? us->uid : "0", as_user ? us->gid : "0", mode);
    a.output = "ok";
    return a;
  }
  static const RE2 kTakeOver(
      R"re(^\[ -n "\$\(ls -A '([^']+)' 2>/dev/null\)" \] \|\| \{ s=\$\(stat -L -c '%u:%g %a' '[^']+'\) && chown '([^']+)':\$\(id -g -n '[^']+'\) '[^']+' && chmod '([0-7]+)' '[^']+' && echo "empty \$s"; \}$)re");
  if (RE2::FullMatch(cmd, kTakeOver, &p, &u, &q)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) return fail("stat: cannot statx '" + p + "': No such file or directory");
    if (s.HasInside(p)) return a;
    const auto* us = user(u);
    if (!us) return fail("chown: invalid user: '" + u + "'");
    a.output = "empty " + it->second.uid + ":" + it->second.gid + " " + it->second.mode;
    it->second.uid = us->uid;
    it->second.gid = us->gid;
    it->second.mode = q;
    return a;
  }
  static const RE2 kTakeOverLook(
      R"re(^\[ -n "\$\(ls -A '([^']+)' 2>/dev/null\)" \] && echo full \|\| stat -L -c 'empty %u:%g %a' '[^']+'$)re");
  if (RE2::FullMatch(cmd, kTakeOverLook, &p)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) return fail("stat: cannot statx '" + p + "': No such file or directory");
    a.output = s.HasInside(p)
                   ? "full"
                   : "empty " + it->second.uid + ":" + it->second.gid + " " + it->second.mode;
    return a;
  }
  // A rollback's parents, and its give-back of several taken-over directories at once.
  static const RE2 kRmdirParent(R"re(\{ rmdir '([^']+)' 2>/dev/null \|\| true; \})re");
  if (cmd.starts_with("{ rmdir '")) {
    for (const auto& g : All(cmd, kRmdirParent)) {
      if (s.fs.contains(g[0]) && !s.HasInside(g[0])) s.fs.erase(g[0]);
    }
    return a;
  }
  static const RE2 kGiveBackAll(
      R"re(if \[ -d '([^']+)' \]; then chown '(\d+):(\d+)' '[^']+' && chmod '([0-7]+)' '[^']+'; fi)re");
  if (cmd.starts_with("if [ -d '") && cmd.find("; then chown '") != std::string::npos) {
    for (const auto& g : All(cmd, kGiveBackAll)) {
      auto it = s.fs.find(g[0]);
      if (it == s.fs.end()) continue;
      it->second.uid = g[1];
      it->second.gid = g[2];
      it->second.mode = g[3];
    }
    return a;
  }
  static const RE2 kCronLook(
      R"re(^grep -qsxF -e '([^']+)' '/etc/cron\.allow' && echo found \|\| echo missing$)re");
  if (RE2::FullMatch(cmd, kCronLook, &u)) {
    auto it = s.fs.find("/etc/cron.allow");
    const bool found =
        it != s.fs.end() &&
        std::find(it->second.lines.begin(), it->second.lines.end(), u) != it->second.lines.end();
    a.output = found ? "found" : "missing";
    return a;
  }
  static const RE2 kCronAdd(
      R"re(^\{ \[ -f '/etc/cron\.allow' \] \|\| \{ touch .* if grep -qxF -e '([^']+)' '/etc/cron\.allow'; then echo found; else )re");
  if (RE2::PartialMatch(cmd, kCronAdd, &u)) {
    if (Blocked("/etc/cron.allow"))
      return fail("touch: cannot touch '/etc/cron.allow': Read-only file system");
    if (!s.fs.contains("/etc/cron.allow")) {
      s.File("/etc/cron.allow", {});
      s.File("/etc/cron.allow.halyx-made", {});
    }
    auto& lines = s.fs["/etc/cron.allow"].lines;
    if (std::find(lines.begin(), lines.end(), u) != lines.end()) {
      a.output = "found";
    } else {
      lines.push_back(u);
      a.output = "added";
    }
    return a;
  }
  static const RE2 kCronEmpty(
      R"re(^if \[ -f '/etc/cron\.allow' \] && \[ ! -s '/etc/cron\.allow' \] && \[ -f '/etc/cron\.allow\.halyx-made' \]; then rm -f )re");
  if (RE2::PartialMatch(cmd, kCronEmpty)) {
    auto it = s.fs.find("/etc/cron.allow");
    if (it != s.fs.end() && it->second.lines.empty() &&
        s.fs.contains("/etc/cron.allow.halyx-made")) {
      s.fs.erase("/etc/cron.allow");
      s.fs.erase("/etc/cron.allow.halyx-made");
    }
    return a;
  }
  a.read = false;
  return a;
}

FakeHost::Answer FakeHost::ModelScript(FakeHostState& s, const std::string& user,
                                       const std::string& script) const {
  Answer a;
  a.read = true;
  if (!s.users.contains(user)) {
    a.output = "su: user " + user + " does not exist";
    a.status = 1;
    return a;
  }
  // TaskRmHomeFiles: the cluster's SSH lines, then the files it names.
  if (!script.starts_with("#!/usr/bin/env bash\nset -e\nif [ -f ")) {
    a.read = false;
    return a;
  }
  static const RE2 kTag(R"(grep -qxF -e '# cluster=([^ ]+) begin  # halyx added')");
  std::string cluster;
  if (RE2::PartialMatch(script, kTag, &cluster)) {
    for (auto& [path, e] : s.fs) {
      if (!path.ends_with("/.ssh/config") && !path.ends_with("/.ssh/authorized_keys")) continue;
      std::erase_if(e.lines, [&](const std::string& l) {
        return l.find("cluster=" + cluster + " ") != std::string::npos ||
               l.find("cluster=" + cluster + "  ") != std::string::npos;
      });
    }
  }
  std::vector<std::string> removed;
  static const RE2 kKey(R"(if \[ -f '([^']+)' \]; then rm -f '[^']+'; echo 'removed ([^']+)'; fi)");
  for (const auto& g : All(script, kKey)) {
    if (s.fs.contains(g[0])) {
      s.fs.erase(g[0]);
      removed.push_back("removed " + g[1]);
    }
  }
  static const RE2 kEmpty(
      R"(if \[ -f '([^']+)' \] && \[ ! -s '[^']+' \]; then rm -f '[^']+'; echo 'removed ([^']+)'; fi)");
  for (const auto& g : All(script, kEmpty)) {
    auto it = s.fs.find(g[0]);
    if (it != s.fs.end() && it->second.lines.empty()) {
      s.fs.erase(it);
      removed.push_back("removed " + g[1]);
    }
  }
  static const RE2 kDir(
      R"(if \[ -d '([^']+)' \] && rmdir '[^']+' 2>/dev/null; then echo 'removed ([^']+)'; fi)");
  for (const auto& g : All(script, kDir)) {
    if (s.fs.contains(g[0]) && !s.HasInside(g[0])) {
      s.fs.erase(g[0]);
      removed.push_back("removed " + g[1]);
    }
  }
  a.output = strings::Join(removed, "\n");
  return a;
}

}  // namespace halyx::testing
