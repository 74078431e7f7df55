/*
 * Simulates, on the fake host's path map, the shell commands that resolve, make, take over, give
 * back and remove directories. Dirs compares a command's shape with a fixed set of forms, checks
 * the quoted words collected in w against one another, changes s.fs in place and answers with the
 * output and status the host would give. A command of no known form yields nullopt, so another
 * handler can try it. Enters backs the mkdir form's check that an existing directory lets its
 * owner in, and paths that Blocked reports are refused with read-only errors instead of being
 * changed.
 */
#include <re2/re2.h>

#include "test/testing/fake_host.h"
#include "test/testing/fake_host_shell.h"

namespace halyx::testing {

using fakehost::Inside;
using fakehost::Parent;
using fakehost::Repeats;
using fakehost::Shape;

namespace {

// Whether a user of `uid` and `gid` may enter `path`: every directory on the way lets it pass.
bool Enters(const FakeHostState& s, const std::string& uid, const std::string& gid,
            const std::string& path) {
  // Root passes without the walk; the walk tests path and each parent but never "/" itself.
  if (uid == "0") return true;
  for (std::string p = path; p != "/"; p = Parent(p)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end()) continue;  // laid out as root 755
    const std::string& m = it->second.mode;
    // A non-directory on the way, or a mode too short to hold three digits, blocks entry.
    if (!it->second.dir || m.size() < 3) return false;
    // The owner digit applies when uid matches, else the group digit, else the other digit: for
    // mode "0751" they are '7', '5' and '1'.
    const char bits = it->second.uid == uid   ? m[m.size() - 3]
                      : it->second.gid == gid ? m[m.size() - 2]
                                              : m[m.size() - 1];
    // Only the execute bit counts: digit '6' gives 6 & 1 == 0 and refuses, '5' gives 1 and passes.
    if (((bits - '0') & 1) == 0) return false;
  }
  return true;
}

}  // namespace

// Directories: their owners, making, taking over, giving back and removal.
std::optional<FakeHost::Answer> FakeHost::Dirs(FakeHostState& s, const std::string& cmd) const {
  Answer a;
  a.read = true;
  std::string u, p, q, x, y;
  // Every command read here is read whole, by its shape and the words it needs.
  std::vector<std::string> w;
  const std::string shape = Shape(cmd, w);
  // ResolveOwnerCmd: no links on this host.
  if (shape ==
          R"-(if [ -e Q ]; then r=$(realpath -e -- Q) && printf Q "$r" && stat -c Q -- "$r" && )-"
          R"-(stat -c Q -- "$r"; fi)-" &&
      w[0] == w[1] && w[2] == "%s\\n" && w[3] == "%U" && w[4] == "%u:%g %a") {
    // An absent path fails the -e test and answers with no output; otherwise three lines: the
    // path, its owner's name, and "uid:gid mode".
    p = w[0];
    auto it = s.fs.find(p);
    if (it == s.fs.end()) return a;
    a.output = p + "\n" + s.OwnerName(it->second.uid) + "\n" + it->second.uid + ":" +
               it->second.gid + " " + it->second.mode;
    return a;
  }
  // A user's files in a shared directory.
  if (shape ==
          R"-(if [ -d Q ] && id -u Q >/dev/null 2>&1; then find Q -user Q -exec rm -f {} \;; fi)-" &&
      w[0] == w[2] && w[1] == w[3]) {
    // An unknown user or absent directory fails the condition and removes nothing; only
    // non-directory entries under p owned by the user's uid go, and Blocked ones stay without an
    // error.
    p = w[0];
    const auto* us = UserOf(s, w[1]);
    if (!us || !s.fs.contains(p)) return a;
    std::erase_if(s.fs, [&](const auto& e) {
      return Inside(e.first, p) && !e.second.dir && e.second.uid == us->uid && !Blocked(e.first);
    });
    return a;
  }
  // RemoveOwnedDirs / EmptyOwnedDirs: each directory as it was resolved, or the words of
  // its echo (the host found it changed).
  static const std::string kRemoveOwned =
      R"-(if [ "$(realpath -e -- Q)" = Q ]; then rm -rf --one-file-system -- Q && { [ ! -L Q ] )-"
      R"-(|| rm -f -- Q; }; else echo Q; exit 1; fi)-";
  static const std::string kEmptyOwned =
      R"-(if [ "$(realpath -e -- Q)" = Q ]; then find Q -mindepth 1 -maxdepth 1 -exec rm -rf )-"
      R"-(--one-file-system -- {} +; else echo Q; exit 1; fi)-";
  const size_t removed = Repeats(shape, kRemoveOwned, " && ");
  const size_t emptied = Repeats(shape, kEmptyOwned, " && ");
  if (removed > 0 || emptied > 0) {
    // Each repetition adds a fixed number of words, six for the remove form and four for the empty
    // form: two removes give w.size() 12, per 6, and i takes 0 and 6.
    const size_t per = w.size() / (removed + emptied);
    for (size_t i = 0; i < w.size(); i += per) {
      // dir is what realpath is asked about and real the path it must equal; an absent path or a
      // mismatch fails with the group's last word, the one echoed.
      const std::string &dir = w[i], &real = w[i + 1];
      if (!s.fs.contains(real) || dir != real) return Failed(w[i + per - 1]);
      if (Blocked(real)) return Failed("rm: cannot remove '" + real + "': Read-only file system");
      if (removed > 0) {
        s.Erase(real);
      } else {
        // The entry is copied, erased and restored, so the directory keeps its owner and mode
        // while everything under it goes.
        const auto kept = s.fs.at(real);
        s.Erase(real);
        s.fs[real] = kept;
      }
    }
    return a;
  }
  static const RE2 kBase(
      R"-(^if \[ -d '([^']+)' \] && \[ 0 == \$\(ls -A '[^']+'\|wc -w\) \]; then rm -rf '[^']+'; fi$)-");
  if (RE2::FullMatch(cmd, kBase, &p)) {
    // Absent or non-empty: the condition fails and nothing happens.
    if (!s.fs.contains(p) || s.HasInside(p)) return a;
    if (Blocked(p)) return Failed("rm: cannot remove '" + p + "': Read-only file system");
    s.Erase(p);
    return a;
  }
  // The give-back of taken-over directories, one or several at once.
  if (const size_t n = Repeats(shape, "if [ -d Q ]; then chown Q Q && chmod Q Q; fi", " && ")) {
    // Each repetition holds five words: directory, uid:gid, directory, mode, directory.
    for (size_t i = 0; i < n; i++) {
      if (!RE2::FullMatch(w[5 * i + 1], R"-((\d+):(\d+))-", &x, &y) ||
          !RE2::FullMatch(w[5 * i + 3], "[0-7]+")) {
        // An owner given by name or a non-octal mode is outside the model, so the whole command is
        // unread.
        a.read = false;
        return a;
      }
      auto it = s.fs.find(w[5 * i]);
      if (it == s.fs.end()) continue;
      it->second.uid = x;
      it->second.gid = y;
      it->second.mode = w[5 * i + 3];
    }
    return a;
  }
  static const RE2 kRmdir(
      R"-(^if \[ -d '([^']+)' \] && \[ ! -L '[^']+' \]; then rmdir '[^']+' 2>/dev/null \|\| echo left; fi$)-");
  if (RE2::FullMatch(cmd, kRmdir, &p)) {
    if (!s.fs.contains(p)) return a;
    // A non-empty or Blocked directory makes rmdir fail and the echo print left.
    if (s.HasInside(p) || Blocked(p)) {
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
  // TaskMkdir: a directory there must let its owner in; one made is the owner's (chown) or
  // root's.
  static const std::string kMakeHead =
      R"-(test -d Q && (su - Q -c "cd Q" > /dev/null 2>&1 || echo "deny") || (mkdir -p Q && )-";
  const bool as_user =
      shape == kMakeHead + R"-(chown Q:$(id -g -n Q) Q && chmod Q Q && echo "ok"))-";
  // Words 0 to 3 are the directory, the user, the cd target and the mkdir target; the user form
  // adds the user twice, and both forms end with mode then directory, hence w.size() - 2 and
  // w.back().
  if ((as_user || shape == kMakeHead + R"-(chmod Q Q && echo "ok"))-") && w[0] == w[2] &&
      w[0] == w[3] && w.back() == w[0] && (!as_user || (w[4] == w[1] && w[5] == w[1])) &&
      RE2::FullMatch(w[w.size() - 2], "[0-7]+")) {
    p = w[0];
    u = w[1];
    const auto* us = UserOf(s, u);
    // An existing directory is left as it is; only whether the user may enter is reported, and an
    // unknown user counts as denied.
    if (auto it = s.fs.find(p); it != s.fs.end()) {
      if (!it->second.dir) return Failed("mkdir: cannot create directory '" + p + "': File exists");
      if (!us || !Enters(s, us->uid, us->gid, p)) a.output = "deny";
      return a;
    }
    if (Blocked(Parent(p))) return Failed("mkdir: cannot create directory: Read-only file system");
    if (as_user && !us) return Failed("chown: invalid user: '" + u + "'");
    s.Dir(p, as_user ? us->uid : "0", as_user ? us->gid : "0", w[w.size() - 2]);
    a.output = "ok";
    return a;
  }
  static const RE2 kTakeOver(
      R"re(^\[ -n "\$\(ls -A '([^']+)' 2>/dev/null\)" \] \|\| \{ s=\$\(stat -L -c '%u:%g %a' '[^']+'\) && chown '([^']+)':\$\(id -g -n '[^']+'\) '[^']+' && chmod '([0-7]+)' '[^']+' && echo "empty \$s"; \}$)re");
  if (RE2::FullMatch(cmd, kTakeOver, &p, &u, &q)) {
    auto it = s.fs.find(p);
    if (it == s.fs.end())
      return Failed("stat: cannot statx '" + p + "': No such file or directory");
    // A non-empty directory prints nothing from the first test and is left untouched.
    if (s.HasInside(p)) return a;
    const auto* us = UserOf(s, u);
    if (!us) return Failed("chown: invalid user: '" + u + "'");
    // The old "uid:gid mode" is taken before the change, as stat runs before chown.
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
    if (it == s.fs.end())
      return Failed("stat: cannot statx '" + p + "': No such file or directory");
    a.output = s.HasInside(p)
                   ? "full"
                   : "empty " + it->second.uid + ":" + it->second.gid + " " + it->second.mode;
    return a;
  }
  // A rollback's parents.
  if (Repeats(shape, "{ rmdir Q 2>/dev/null || true; }", " && ") > 0) {
    // Words are tried in the order given, so a child removed first lets its parent, listed later,
    // go too; directories that stay are passed over silently.
    for (const auto& d : w) {
      if (s.fs.contains(d) && !s.HasInside(d) && !Blocked(d)) s.fs.erase(d);
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace halyx::testing
