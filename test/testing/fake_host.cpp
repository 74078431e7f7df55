#include "test/testing/fake_host.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "internal/executor/shell.h"
#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"

namespace halyx::testing {
namespace {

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

// One shell word at `pos` (single quotes and plain characters), moving `pos` past it and
// the blanks after it; false at an operator (";", "&&", "||", "|", ")") or the end.
bool Word(const std::string& t, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= t.size() || std::string_view(";&|)\n").find(t[pos]) != std::string_view::npos) {
    return false;
  }
  while (pos < t.size() && t[pos] != ' ' &&
         std::string_view(";&|)\n").find(t[pos]) == std::string_view::npos) {
    if (t[pos] == '\'') {
      const size_t end = t.find('\'', pos + 1);
      if (end == std::string::npos) return false;
      out += t.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    } else if (t[pos] == '\\' && pos + 1 < t.size()) {
      out.push_back(t[pos + 1]);  // as in '\'' within a quoted word
      pos += 2;
    } else {
      out.push_back(t[pos++]);
    }
  }
  while (pos < t.size() && t[pos] == ' ') pos++;
  return true;
}

// A basic regular expression (sed's, with GNU's \( \) \{ \} \| \+ \?) as RE2 reads it.
std::string FromBre(const std::string& bre) {
  std::string out;
  for (size_t i = 0; i < bre.size(); i++) {
    const char c = bre[i];
    if (c == '\\' && i + 1 < bre.size()) {
      const char n = bre[++i];
      if (std::string_view("(){}|+?").find(n) != std::string_view::npos) {
        out.push_back(n);
      } else {
        out += std::string("\\") + n;
      }
    } else if (std::string_view("(){}|+?").find(c) != std::string_view::npos) {
      out += std::string("\\") + c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What `halyx_lines ARGS` makes of `lines`; false for an argument it would refuse.
bool Lines(const std::vector<std::string>& args, std::vector<std::string>& lines) {
  std::vector<std::unique_ptr<RE2>> drop;
  std::vector<std::pair<bool, std::string>> add;  // always, line
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    if (args[i] == "-d") {
      drop.push_back(std::make_unique<RE2>(FromBre(args[i + 1])));
      if (!drop.back()->ok()) return false;
    } else if (args[i] == "-a" || args[i] == "-A") {
      add.emplace_back(args[i] == "-A", args[i + 1]);
    } else {
      return false;
    }
  }
  std::erase_if(lines, [&](const std::string& l) {
    return std::any_of(drop.begin(), drop.end(),
                       [&](const auto& re) { return RE2::PartialMatch(l, *re); });
  });
  for (const auto& [always, l] : add) {
    if (always || std::find(lines.begin(), lines.end(), l) == lines.end()) lines.push_back(l);
  }
  return true;
}

// `text` with the definitions of halyx_edit and halyx_lines cut from its front, or "" when
// it does not start with them.
std::string AfterFuncs(const std::string& text) {
  static const std::string kEnd = "; t= ); ";
  if (!text.starts_with("halyx_lines() { ")) return "";
  const size_t at = text.find(kEnd);
  return at == std::string::npos ? "" : text.substr(at + kEnd.size());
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
  // CronEditCmd, run as the user where the user exists: the filter is read as it is.
  static const RE2 kCron(
      R"re(^if id -u '([^']+)' >/dev/null 2>&1; then su - '([^']+)' -c '(.*)'; fi$)re");
  if (RE2::FullMatch(cmd, kCron, &u, &x, &q)) {
    RE2::GlobalReplace(&q, R"re('\\'')re", "'");
    static const RE2 kFilter(R"re(\} \| (.*)\) \|\| \{ echo "halyx: the crontab of )re");
    std::string filter;
    if (u != x || !RE2::PartialMatch(q, kFilter, &filter)) {
      a.read = false;
      return a;
    }
    if (!user(u)) return a;
    std::vector<std::string> tab = s.crontabs[u];
    static const RE2 kLine(R"re(^L='([^']*)' awk 'BEGIN \{ l = ENVIRON\["L"\] \} (.*)'$)re");
    std::string line, program;
    if (filter ==
        "awk 'index($0, \". ~/.halyx_vorelin_env;\") == 0 || index($0, \"/bin/om_monitor -L "
        "\") == 0'") {
      std::erase_if(tab, [](const std::string& l) {
        return l.find(". ~/.halyx_vorelin_env;") != std::string::npos &&
               l.find("/bin/om_monitor -L ") != std::string::npos;
      });
    } else if (RE2::FullMatch(filter, kLine, &line, &program) && program == "$0 \"\" != l \"\"") {
      std::erase(tab, line);
    } else if (RE2::FullMatch(filter, kLine, &line, &program) &&
               program == "{ print } $0 \"\" == l \"\" { h = 1 } END { if (!h) print l }") {
      if (std::find(tab.begin(), tab.end(), line) == tab.end()) tab.push_back(line);
    } else {
      a.read = false;
      return a;
    }
    if (tab.empty()) {
      s.crontabs.erase(u);
    } else {
      s.crontabs[u] = tab;
    }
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
  // The uninstall's making again of a kept group that a run cut short lost.
  static const RE2 kGroupBack(
      R"re(^getent group '([^']+)' >/dev/null \|\| if getent group '(\d+)' >/dev/null; then echo 'gid taken'; else groupadd -g '\d+' '[^']+' && echo made; fi$)re");
  if (RE2::FullMatch(cmd, kGroupBack, &u, &x)) {
    if (s.groups.contains(u)) return a;
    for (const auto& [g, gid] : s.groups) {
      if (gid == x) {
        a.output = "gid taken";
        return a;
      }
    }
    s.groups[u] = x;
    a.output = "made";
    return a;
  }
  // DelUserCmd: the sudo rule, the group read (kept only where another user has it as its
  // primary group, unless the record keeps it), userdel, the group made again.
  static const RE2 kUserdel(
      R"re(^\{ \[ ! -f '([^']+)' \] \|\| rm -f '[^']+'; \} && \{ k=\$\(getent group '([^']+)' \| cut -d: -f3,4\)(; if \[ -n "\$k" \] && ! getent passwd \| awk .* then k=; fi)?; \} && \{ userdel (-rf|-f) '([^']+)' \|\| \[ \$\? -eq 6 \]; \} && if \[ -n "\$k" \] && ! getent group '[^']+' >/dev/null; then m=.* groupadd -g "\$\{k%%:\*\}" '[^']+' && if \[ -n "\$m" \]; then gpasswd -M "\$m" '[^']+' >/dev/null; fi; fi$)re");
  if (RE2::FullMatch(cmd, kUserdel, &p, &q, &y, &x, &u)) {
    if (s.fs.contains(p)) {
      if (Blocked(p)) return fail("rm: cannot remove '" + p + "': Read-only file system");
      s.fs.erase(p);
    }
    auto primary_of_other = [&](const std::string& gid) {
      return std::any_of(s.users.begin(), s.users.end(),
                         [&](const auto& e) { return e.first != u && e.second.gid == gid; });
    };
    std::string k;
    if (auto g = s.groups.find(q); g != s.groups.end()) k = g->second;
    if (!y.empty() && !k.empty() && !primary_of_other(k)) k.clear();
    auto it = s.users.find(u);
    if (it != s.users.end()) {
      if (x == "-rf") s.Erase(it->second.home);
      auto g = s.groups.find(u);
      if (g != s.groups.end() && g->second == it->second.gid && !primary_of_other(g->second)) {
        s.groups.erase(g);
      }
      s.crontabs.erase(u);
      s.users.erase(it);
    }
    if (!k.empty() && !s.groups.contains(q)) s.groups[q] = k;
    return a;
  }
  // Every edit of a file.
  if (const std::string rest = AfterFuncs(cmd); !rest.empty()) return Edits(s, rest);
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
  // The core settings: the set-up's read and set, its undo of a failed set, and the put-back
  // of a rollback or an uninstall (while the host has what the set-up set).
  if (cmd == " cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid") {
    a.output = s.core_pattern + "\n" + s.core_uses_pid;
    return a;
  }
  static const RE2 kCoreSet(
      R"re(^\{ ulimit -c unlimited && ulimit -c unlimited -S; \} 2>&1; echo 1 > /proc/sys/kernel/core_uses_pid && echo '([^']*)' > /proc/sys/kernel/core_pattern$)re");
  if (RE2::FullMatch(cmd, kCoreSet, &p)) {
    s.core_uses_pid = "1";
    s.core_pattern = p;
    return a;
  }
  static const RE2 kCoreUndo(
      R"re(^p=\$\(cat /proc/sys/kernel/core_pattern\) && if \[ "\$p" = '([^']*)' \] \|\| \[ "\$p" = '([^']*)' \]; then echo '([^']*)' > /proc/sys/kernel/core_pattern && echo '([^']*)' > /proc/sys/kernel/core_uses_pid; fi$)re");
  if (RE2::FullMatch(cmd, kCoreUndo, &p, &q, &x, &y)) {
    if (s.core_pattern == p || s.core_pattern == q) {
      s.core_pattern = x;
      s.core_uses_pid = y;
    }
    return a;
  }
  static const RE2 kCore(
      R"re(^if \[ "\$\(cat /proc/sys/kernel/core_pattern\)" = '([^']*)' \] && \[ "\$\(cat /proc/sys/kernel/core_uses_pid\)" = 1 \]; then echo '([^']*)' > /proc/sys/kernel/core_pattern && echo '([^']*)' > /proc/sys/kernel/core_uses_pid; else echo changed; fi$)re");
  if (RE2::FullMatch(cmd, kCore, &p, &x, &y)) {
    if (s.core_pattern == p && s.core_uses_pid == "1") {
      s.core_pattern = x;
      s.core_uses_pid = y;
    } else {
      a.output = "changed";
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
  a.read = false;
  return a;
}

FakeHost::Answer FakeHost::Edit(FakeHostState& s, const std::string& file,
                                const std::vector<std::string>& args) const {
  Answer a;
  a.read = true;
  auto fail = [&](const std::string& why) {
    a.output = "halyx: " + file + " not edited: " + why;
    a.status = 1;
    return a;
  };
  auto it = s.fs.find(file);
  if (it != s.fs.end() && it->second.dir) return fail(file + " is not a regular file");
  std::vector<std::string> lines;
  if (it != s.fs.end()) lines = it->second.lines;
  if (!Lines(args, lines)) {
    a.read = false;
    return a;
  }
  if (it == s.fs.end()) {
    if (lines.empty()) return a;
    if (!s.fs.contains(Parent(file)) || Blocked(file)) {
      return fail("no new file can be made beside " + file);
    }
    s.File(file, std::move(lines));
    return a;
  }
  if (lines == it->second.lines) return a;
  if (Blocked(file)) return fail("no new file can be made beside " + file);
  it->second.lines = std::move(lines);
  return a;
}

FakeHost::Answer FakeHost::Edits(FakeHostState& s, const std::string& text) const {
  Answer a;
  a.read = true;
  std::vector<std::string> out;
  // A file the tool made, gone with its note once left empty; a file left empty.
  static const RE2 kMadeGone(
      R"re(if \[ -f '([^']+)' \] && \{ \[ ! -f '([^']+)' \] \|\| \[ ! -s '[^']+' \]; \}; then rm -f '[^']+' '[^']+' && echo removed; fi)re");
  static const RE2 kDropEmpty(
      R"re(if \[ -f '([^']+)' \] && \[ ! -s '[^']+' \]; then rm -f '[^']+' && echo removed; fi)re");
  // CronAllowAddCmd.
  static const RE2 kAllowAdd(
      R"re(if grep -qsxF -e '([^']+)' '([^']+)'; then echo found; else if \[ ! -e '[^']+' \]; then touch '([^']+)' \|\| exit 1; fi; umask 022; (halyx_edit [^;&]*) && echo added; fi)re");
  size_t pos = 0;
  bool run = true;
  while (pos < text.size()) {
    re2::StringPiece in(text.data() + pos, text.size() - pos);
    std::string f, g, m, call;
    Answer r;
    r.read = true;
    if (RE2::Consume(&in, kMadeGone, &g, &f)) {
      auto it = s.fs.find(f);
      if (run && s.fs.contains(g) && (it == s.fs.end() || it->second.lines.empty())) {
        s.fs.erase(f);
        s.fs.erase(g);
        r.output = "removed";
      }
      pos = in.data() - text.data();
    } else if (RE2::Consume(&in, kDropEmpty, &f)) {
      auto it = s.fs.find(f);
      if (run && it != s.fs.end() && !it->second.dir && it->second.lines.empty()) {
        s.fs.erase(it);
        r.output = "removed";
      }
      pos = in.data() - text.data();
    } else if (RE2::Consume(&in, kAllowAdd, &g, &f, &m, &call)) {
      auto it = s.fs.find(f);
      if (!run) {
      } else if (it != s.fs.end() && std::find(it->second.lines.begin(), it->second.lines.end(),
                                               g) != it->second.lines.end()) {
        r.output = "found";
      } else if (it == s.fs.end() && Blocked(m)) {
        r.output = "touch: cannot touch '" + m + "': Read-only file system";
        r.status = 1;
      } else {
        if (it == s.fs.end()) s.File(m, {});
        r = Edits(s, call);
        if (!r.read) return r;
        if (r.status == 0) r.output = "added";
      }
      pos = in.data() - text.data();
    } else {
      std::vector<std::string> words;
      for (std::string w; Word(text, pos, w);) words.push_back(w);
      if (words.size() >= 3 && words[0] == "rm" && words[1] == "-f") {
        for (size_t i = 2; run && r.status == 0 && i < words.size(); i++) {
          auto it = s.fs.find(words[i]);
          if (it == s.fs.end()) continue;
          if (Blocked(words[i])) {
            r.output = "rm: cannot remove '" + words[i] + "': Read-only file system";
            r.status = 1;
          } else if (!it->second.dir) {
            s.fs.erase(it);
          }
        }
      } else if (words.size() >= 3 && words[0] == "halyx_edit" && words[2] == "halyx_lines") {
        const std::vector<std::string> args(words.begin() + 3, words.end());
        if (run) {
          r = Edit(s, words[1], args);
        } else {
          std::vector<std::string> none;
          r.read = Lines(args, none);
        }
        if (!r.read) return r;
      } else {
        a.read = false;
        return a;
      }
    }
    if (run && !r.output.empty()) out.push_back(r.output);
    if (run) a.status = r.status;
    while (pos < text.size() && text[pos] == ' ') pos++;
    if (text.compare(pos, 3, "&& ") == 0) {
      pos += 3;
      run = run && a.status == 0;
    } else if (text.compare(pos, 2, "; ") == 0) {
      pos += 2;
      run = true;
    } else if (pos < text.size()) {
      a.read = false;
      return a;
    }
  }
  a.output = strings::Join(out, "\n");
  return a;
}

FakeHost::Answer FakeHost::ModelProfileRemoval(FakeHostState& s, const std::string& body) const {
  Answer a;
  a.read = true;
  static const RE2 kUnblock(
      R"re(^\[ ! -e '([^']+)' \] \|\| halyx_edit '[^']+' halyx_unblock (\d+) '([0-9a-f]+)'$)re");
  static const RE2 kDropMade(
      R"re(^\[ ! -f '([^']+)' \] \|\| \[ -s '[^']+' \] \|\| rm -f '[^']+'$)re");
  static const RE2 kKept(R"re(^if \[ -e '([^']+)' \]; then echo 'env kept'; else$)re");
  // The line break before a source line is no line of its own here: both forms delete it.
  static const RE2 kUnsourceLast(
      R"re(^if \[ "\$\(tail -n 1 '[^']+' 2>/dev/null\)" = '[^']*' \]; then halyx_edit '[^']+' halyx_unsource '[^']+'; else (halyx_edit '[^']+' halyx_lines -d '[^']+'); fi$)re");
  bool skip = false;  // in a branch the host does not take
  std::vector<std::string> out;
  for (const auto& line : strings::SplitLinesAll(body)) {
    std::string p, n, sum, call;
    if (line.empty() || line == ":") continue;
    if (line == "fi") {
      skip = false;
    } else if (skip) {
    } else if (RE2::FullMatch(line, kUnblock, &p, &n, &sum)) {
      auto it = s.fs.find(p);
      if (it == s.fs.end()) continue;
      auto& lines = it->second.lines;
      const size_t count = std::stoul(n);
      for (size_t i = lines.size() >= count ? lines.size() - count + 1 : 0; i-- > 0;) {
        const std::string w = strings::Join({lines.begin() + i, lines.begin() + i + count}, "\n");
        if (*file::TextDigest(w, "SHA256") != sum) continue;
        if (Blocked(p)) {
          a.output = "halyx: " + p + " not edited: no new file can be made beside " + p;
          a.status = 1;
          return a;
        }
        lines.erase(lines.begin() + i, lines.begin() + i + count);
        break;
      }
    } else if (RE2::FullMatch(line, kDropMade, &p)) {
      auto it = s.fs.find(p);
      if (it == s.fs.end() || it->second.dir || !it->second.lines.empty()) continue;
      if (Blocked(p)) {
        a.output = "rm: cannot remove '" + p + "': Read-only file system";
        a.status = 1;
        return a;
      }
      s.fs.erase(it);
    } else if (RE2::FullMatch(line, kKept, &p)) {
      if (s.fs.contains(p)) {
        out.push_back("env kept");
        skip = true;
      }
    } else {
      std::string edit = line;
      if (RE2::FullMatch(line, kUnsourceLast, &call)) edit = call;
      Answer r = Edits(s, edit);
      if (!r.read || r.status != 0) return r;
    }
  }
  a.output = strings::Join(out, "\n");
  return a;
}

FakeHost::Answer FakeHost::ModelScript(FakeHostState& s, const std::string& user,
                                       const std::string& script) const {
  Answer a;
  a.read = true;
  if (user != "root" && !s.users.contains(user)) {
    a.output = "su: user " + user + " does not exist";
    a.status = 1;
    return a;
  }
  // TaskRmHomeFiles: the cluster's SSH lines, then the files it names, one command a line
  // (set -e: the first failure ends it).
  static const std::string kHead = "#!/usr/bin/env bash\nset -e\n";
  if (!script.starts_with(kHead)) {
    a.read = false;
    return a;
  }
  // RemoveAddedProfileScript, run as root.
  if (const size_t at = script.find("\nhalyx_unblock() {\n"); at != std::string::npos) {
    const size_t end = script.find("\n}\n", at);
    if (user != "root" || end == std::string::npos) {
      a.read = false;
      return a;
    }
    return ModelProfileRemoval(s, script.substr(end + 3));
  }
  static const RE2 kBlock(
      R"re(^if \[ -f '([^']+)' \] && grep -qxF -e '([^']+)' '[^']+'; then halyx_edit '[^']+' awk -v b='[^']+' -v e='([^']+)' '[^']*'; fi$)re");
  static const RE2 kKey(
      R"(^if \[ -f '([^']+)' \]; then if grep -qE '[^']+' '([^']+)' 2>/dev/null; then echo )"
      R"('kept ([^']+)'; else rm -f '[^']+'; echo 'removed [^']+'; fi; fi$)");
  static const RE2 kEmpty(
      R"(^if \[ -f '([^']+)' \] && \[ ! -s '[^']+' \]; then rm -f '[^']+'; echo 'removed ([^']+)'; fi$)");
  static const RE2 kDir(
      R"(^if \[ -d '([^']+)' \] && rmdir '[^']+' 2>/dev/null; then echo 'removed ([^']+)'; fi$)");
  std::vector<std::string> removed;
  for (const auto& line : strings::SplitLinesAll(script.substr(kHead.size()))) {
    if (line.empty()) continue;
    std::string p, b, e, shown;
    const std::string edit = AfterFuncs(line);
    if (!edit.empty() && RE2::FullMatch(edit, kBlock, &p, &b, &e)) {
      auto it = s.fs.find(p);
      if (it == s.fs.end() || it->second.dir ||
          std::find(it->second.lines.begin(), it->second.lines.end(), b) ==
              it->second.lines.end()) {
        continue;
      }
      std::vector<std::string> kept, held;
      bool hold = false;
      for (const auto& l : it->second.lines) {
        if (l == b) {
          if (hold) kept.insert(kept.end(), held.begin(), held.end());
          hold = true;
          held.clear();
        }
        if (!hold) {
          kept.push_back(l);
          continue;
        }
        held.push_back(l);
        if (l == e) {
          hold = false;
          held.clear();
        }
      }
      if (hold) kept.insert(kept.end(), held.begin(), held.end());
      if (kept == it->second.lines) continue;
      if (Blocked(p)) {
        a.output = "halyx: " + p + " not edited: no new file can be made beside " + p;
        a.status = 1;
        return a;
      }
      it->second.lines = std::move(kept);
    } else if (!edit.empty()) {
      Answer r = Edits(s, edit);
      if (!r.read || r.status != 0) return r;
    } else if (std::string config; RE2::FullMatch(line, kKey, &p, &config, &shown)) {
      if (!s.fs.contains(p)) continue;
      // Kept while another cluster's block of the client configuration names it.
      bool other = false;
      if (auto it = s.fs.find(config); it != s.fs.end() && !it->second.dir) {
        for (const auto& l : it->second.lines) {
          other = other || (l.starts_with("# cluster=") && l.ends_with(" begin  # halyx added"));
        }
      }
      if (other) {
        removed.push_back("kept " + shown);
        continue;
      }
      s.fs.erase(p);
      removed.push_back("removed " + shown);
    } else if (RE2::FullMatch(line, kEmpty, &p, &shown)) {
      auto it = s.fs.find(p);
      if (it != s.fs.end() && it->second.lines.empty()) {
        s.fs.erase(it);
        removed.push_back("removed " + shown);
      }
    } else if (RE2::FullMatch(line, kDir, &p, &shown)) {
      if (s.fs.contains(p) && !s.HasInside(p)) {
        s.fs.erase(p);
        removed.push_back("removed " + shown);
      }
    } else {
      a.read = false;
      return a;
    }
  }
  a.output = strings::Join(removed, "\n");
  return a;
}

}  // namespace halyx::testing
