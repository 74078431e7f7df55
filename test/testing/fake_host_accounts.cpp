/*
 * FakeHost's model of user, group, process and crontab commands. Each command is recognised either
 * by an RE2 full match or by comparing the text's shape with a fixed template. The model then
 * edits the state copy that Call passed in and answers as the host would. Anything it does not
 * recognise returns nullopt, so Model goes on to the next model.
 */
#include <re2/re2.h>

#include <algorithm>

#include "test/testing/fake_host.h"
#include "test/testing/fake_host_shell.h"

namespace halyx::testing {

using fakehost::Shape;

// Users, groups, their processes and crontabs.
std::optional<FakeHost::Answer> FakeHost::Accounts(FakeHostState& s, const std::string& cmd) const {
  Answer a;
  // Every branch that returns `a` claims the command; only the crontab branch clears `read` for a
  // filter it does not know.
  a.read = true;
  std::string u, p, q, x, y;
  // The uninstall's user check.
  static const RE2 kGroupOf(
      R"(^id -u '([^']+)' >/dev/null 2>&1 && id -ng '[^']+' \|\| echo -n 1$)");
  if (RE2::FullMatch(cmd, kGroupOf, &u)) {
    const auto* us = UserOf(s, u);
    if (!us) {
      // An absent user answers "1", as the trailing `echo -n 1` would.
      a.output = "1";
      return a;
    }
    // With no group carrying the user's gid the answer stays "UNKNOWN"; with several, the last in
    // name order wins.
    a.output = "UNKNOWN";
    for (const auto& [g, gid] : s.groups) {
      if (gid == us->gid) a.output = g;
    }
    return a;
  }
  static const RE2 kGroup(R"(^id -ng '([^']+)'$)");
  if (RE2::FullMatch(cmd, kGroup, &u)) {
    const auto* us = UserOf(s, u);
    // A missing user fails with status 1 and id's message; a user whose gid no group has answers
    // "".
    if (!us) return Failed("id: '" + u + "': no such user");
    for (const auto& [g, gid] : s.groups) {
      if (gid == us->gid) a.output = g;
    }
    return a;
  }
  static const RE2 kUid(R"(^id -u '([^']+)' 2>/dev/null \|\| true$)");
  if (RE2::FullMatch(cmd, kUid, &u)) {
    // A missing user answers "" and succeeds, as `|| true` makes it.
    if (const auto* us = UserOf(s, u)) a.output = us->uid;
    return a;
  }
  // The commands below are read whole, by their shape and the words they need.
  std::vector<std::string> w;
  const std::string shape = Shape(cmd, w);
  // No server runs, nor any process of a user: the looks find none, the ends end none.
  static const std::string kServers =
      R"-(set -o pipefail; uid=$(id -u Q 2>/dev/null) || exit 0; d=$(realpath -m -- Q) || )-"
      R"-(exit 1; lp=Q; procs=$(ps -e -o uid=,pid=,args=) && [ -n "$procs" ] || exit 1; )-"
      R"-(cand=$(awk -v u="$uid" -v progs=Q Q <<< "$procs") || exit 1; [ -z "$cand" ] && )-"
      R"-(exit 0; pids=(); dirs=(); while read -r pid dir; do pids+=("$pid"); )-"
      R"-(dirs+=("$dir"); done <<< "$cand"; canon=$(realpath -m -- "${dirs[@]}") || exit 1; )-"
      R"-(mapfile -t canon <<< "$canon"; [ ${#canon[@]} -eq ${#pids[@]} ] || exit 1; for i )-"
      R"-(in "${!pids[@]}"; do if [ "${canon[$i]}" = "$d" ]; then echo "${pids[$i]}"; fi; )-"
      R"-(done)-";
  static const std::string kProcesses =
      R"-(set -o pipefail; uid=$(id -u Q 2>/dev/null) || exit 0; ps -e -o )-"
      R"-(uid=,pid=,comm=,args= | awk -v u="$uid" Q)-";
  static const std::string kEndAll =
      R"-(ipcs -s|awk -v u=Q Q| xargs -r -n1 ipcrm -s 2>/dev/null;ipcs -m|awk -v u=Q Q| )-"
      R"-(xargs -r -n1 ipcrm -m 2>/dev/null;ipcs -q|awk -v u=Q Q| xargs -r -n1 ipcrm -q )-"
      R"-(2>/dev/null;pkill -u Q 2>/dev/null; i=0; while pgrep -u Q >/dev/null 2>&1 && [ $i )-"
      R"-(-lt 30 ]; do sleep 0.1; i=$((i+1)); done; if pgrep -u Q >/dev/null 2>&1; then )-"
      R"-(pkill -KILL -u Q 2>/dev/null; i=0; while pgrep -u Q >/dev/null 2>&1 && [ $i -lt 20 )-"
      R"-(]; do sleep 0.1; i=$((i+1)); done; fi; if pgrep -u Q >/dev/null 2>&1; then echo )-"
      R"-("still running: $(pgrep -u Q | tr Q Q)"; exit 1; fi)-";
  // StopCMProcessesCmd: the supervisor first, then its agent and server.
  static const std::string kEndSupervisor =
      R"-(ps -u Q -o pid=,args= 2>/dev/null | awk -v bin=Q -v names=Q Q | xargs -r kill )-"
      R"-(-KILL 2>/dev/null)-";
  // The fake host runs no processes, so these looks and kills answer "" and succeed without
  // changing state.
  if (shape == kServers || shape == kProcesses || shape == kEndAll ||
      shape == kEndSupervisor + "; " + kEndSupervisor + "; true") {
    return a;
  }
  // CronEditCmd, run as the user where the user exists: the filter is read as it is.
  static const RE2 kCron(
      R"re(^if id -u '([^']+)' >/dev/null 2>&1; then su - '([^']+)' -c '(.*)'; fi$)re");
  if (RE2::FullMatch(cmd, kCron, &u, &x, &q)) {
    // Undoes the '\'' quoting inside the su -c argument to get the script the user's shell would
    // run.
    RE2::GlobalReplace(&q, R"re('\\'')re", "'");
    static const RE2 kFilter(R"re(\} \| (.*)\) \|\| \{ echo "halyx: the crontab of )re");
    std::string filter;
    // The two user words must agree and a filter must be found; otherwise the command is left
    // unread, so Call fails it and lists it.
    if (u != x || !RE2::PartialMatch(q, kFilter, &filter)) {
      a.read = false;
      return a;
    }
    // The `id -u` guard skips everything for an absent user, which still succeeds.
    if (!UserOf(s, u)) return a;
    std::vector<std::string> tab = s.crontabs[u];
    static const RE2 kLine(R"re(^L='([^']*)' awk 'BEGIN \{ l = ENVIRON\["L"\] \} (.*)'$)re");
    std::string line, program;
    // This awk keeps lines lacking either part, so a line is dropped only when it holds both the
    // env source and "/bin/om_monitor -L ".
    if (filter ==
        "awk 'index($0, \". ~/.halyx_vorelin_env;\") == 0 || index($0, \"/bin/om_monitor -L "
        "\") == 0'") {
      std::erase_if(tab, [](const std::string& l) {
        return l.find(". ~/.halyx_vorelin_env;") != std::string::npos &&
               l.find("/bin/om_monitor -L ") != std::string::npos;
      });
    } else if (RE2::FullMatch(filter, kLine, &line, &program) && program == "$0 \"\" != l \"\"") {
      // Keeps the lines not equal to L, so every copy of L is removed.
      std::erase(tab, line);
    } else if (RE2::FullMatch(filter, kLine, &line, &program) &&
               program == "{ print } $0 \"\" == l \"\" { h = 1 } END { if (!h) print l }") {
      // Prints every line and appends L only when no line equals it, so repeated runs add L once.
      if (std::find(tab.begin(), tab.end(), line) == tab.end()) tab.push_back(line);
    } else {
      a.read = false;
      return a;
    }
    // An emptied crontab is removed rather than kept empty, so the state compares equal to a host
    // that never had one.
    if (tab.empty()) {
      s.crontabs.erase(u);
    } else {
      s.crontabs[u] = tab;
    }
    return a;
  }
  // A user's home, as the executors and homedir read it.
  if (shape == R"-(id -u Q > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 && getent )-"
               R"-(passwd Q || echo "")-" &&
      w[0] == w[1]) {
    u = w[0];
    if (const auto* us = UserOf(s, u))
      a.output = u + ":x:" + us->uid + ":" + us->gid + "::" + us->home + ":/bin/bash";
    return a;
  }
  if (shape == R"-(id -u Q > /dev/null 2>&1 && sudo -Hiu Q sh -c "cd && pwd" || echo "")-" &&
      w[0] == w[1]) {
    if (const auto* us = UserOf(s, w[0])) a.output = us->home;
    return a;
  }
  // The uninstall's making again of a kept group that a run cut short lost.
  static const RE2 kGroupBack(
      R"re(^getent group '([^']+)' >/dev/null \|\| if getent group '(\d+)' >/dev/null; then echo 'gid taken'; else groupadd -g '\d+' '[^']+' && echo made; fi$)re");
  if (RE2::FullMatch(cmd, kGroupBack, &u, &x)) {
    // An existing group short-circuits the getent test: nothing is made and the answer is "".
    if (s.groups.contains(u)) return a;
    for (const auto& [g, gid] : s.groups) {
      // Example: with pg at 1001, restoring a group with gid 1001 answers "gid taken" and makes
      // nothing.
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
  // Captures: p is the sudo rule file, q the group read, y the optional check of other users'
  // primary groups, x the userdel flag, u the user.
  if (RE2::FullMatch(cmd, kUserdel, &p, &q, &y, &x, &u)) {
    if (s.fs.contains(p)) {
      // A read-only rule file stops the whole command before any other change.
      if (Blocked(p)) return Failed("rm: cannot remove '" + p + "': Read-only file system");
      s.fs.erase(p);
    }
    auto primary_of_other = [&](const std::string& gid) {
      return std::any_of(s.users.begin(), s.users.end(),
                         [&](const auto& e) { return e.first != u && e.second.gid == gid; });
    };
    std::string k;
    if (auto g = s.groups.find(q); g != s.groups.end()) k = g->second;
    // When the check is present, the saved gid is dropped unless another user has that group as
    // primary.
    if (!y.empty() && !k.empty() && !primary_of_other(k)) k.clear();
    auto it = s.users.find(u);
    if (it != s.users.end()) {
      // userdel takes the account first; a home it cannot remove stays, and its status
      // (12) ends the command before the group is made again.
      const std::string home = it->second.home;
      // The home stays only under -rf when it is read-only and actually present.
      const bool home_kept = x == "-rf" && Blocked(home) && s.fs.contains(home);
      if (x == "-rf" && !home_kept) s.Erase(home);
      auto g = s.groups.find(u);
      // The user's same-named group goes only when it is the user's primary group and no other
      // user's.
      if (g != s.groups.end() && g->second == it->second.gid && !primary_of_other(g->second)) {
        s.groups.erase(g);
      }
      s.crontabs.erase(u);
      s.users.erase(it);
      if (home_kept) return Failed("userdel: error removing directory " + home);
    }
    // The group is made again with its saved gid only when it is now missing.
    if (!k.empty() && !s.groups.contains(q)) s.groups[q] = k;
    return a;
  }
  // --- The set-up's side (TaskAddUser, TaskMkdir, TaskSetCronAllow) and their undo.
  // TaskAddUser's look: the user's uid, else whether its home is there (useradd's base is
  // /home here) and the gid of a group of its name.
  if (shape ==
          R"-(if u=$(id -u Q 2>/dev/null); then echo "uid $u"; else b=$(useradd -D 2>/dev/null )-"
          R"-(| sed -n Q); h="${b:-/home}"/Q; if [ -e "$h" ] || [ -L "$h" ]; then echo Q; else )-"
          R"-(echo Q; fi; g=$(getent group Q | cut -d: -f3) && [ -n "$g" ] && echo "group )-"
          R"-($g"; fi; true)-" &&
      w[0] == w[2] && w[0] == w[5]) {
    u = w[0];
    if (const auto* us = UserOf(s, u)) {
      a.output = "uid " + us->uid;
      return a;
    }
    // Only /home/<u> in the fake filesystem is checked; the third and fourth words are the texts
    // echoed for a present and an absent home.
    a.output = s.fs.contains("/home/" + u) ? w[3] : w[4];
    if (auto g = s.groups.find(u); g != s.groups.end()) a.output += "\ngroup " + g->second;
    return a;
  }
  static const RE2 kUserAdd(
      R"re(^id -u '([^']+)' > /dev/null 2>&1 \|\| \(groupadd -f '([^']+)' && useradd -m -s '[^']+' -g '[^']+' '[^']+'\)$)re");
  if (RE2::FullMatch(cmd, kUserAdd, &u, &x)) {
    if (UserOf(s, u)) return a;
    int next = 1001;
    // The next id is one above the highest uid or gid, at least 1001; with uid 1001 and group gid
    // 1005 it is 1006.
    for (const auto& [n, us] : s.users) next = std::max(next, std::stoi(us.uid) + 1);
    for (const auto& [n, gid] : s.groups) next = std::max(next, std::stoi(gid) + 1);
    if (!s.groups.contains(x)) s.groups[x] = std::to_string(next);
    const std::string uid = std::to_string(next);
    s.users[u] = FakeHostState::User{uid, s.groups[x], "/home/" + u};
    // A new home is made 700, owned by the user; an existing home keeps its owner and mode.
    if (!s.fs.contains("/home/" + u)) s.Dir("/home/" + u, uid, s.groups[x], "700");
    return a;
  }
  // No processes exist, so the kill succeeds with nothing to do.
  if (RE2::FullMatch(cmd, R"re(^pkill -KILL -u '[^']+' 2>/dev/null \|\| true$)re")) return a;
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
  // Not an accounts command, so Model tries its next model.
  return std::nullopt;
}

}  // namespace halyx::testing
