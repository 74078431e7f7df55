#include <re2/re2.h>

#include "test/testing/fake_host.h"
#include "test/testing/fake_host_shell.h"

namespace halyx::testing {

using fakehost::All;
using fakehost::Inside;
using fakehost::Parent;

// Directories: their owners, making, taking over, giving back and removal.
std::optional<FakeHost::Answer> FakeHost::Dirs(FakeHostState& s, const std::string& cmd) const {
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
  return std::nullopt;
}

}  // namespace halyx::testing
