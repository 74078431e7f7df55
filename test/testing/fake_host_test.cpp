/*
 * Tests of FakeHost, which answers each command through models that read its text. Every case
 * starts a host from a known FakeHostState and runs a command with Exec or ExecScript. It then
 * checks the error text, the output and the host's list of unread commands, and compares Dump()
 * texts to see whether the state changed. The tests pin down three things: a command no model
 * reads whole fails and changes nothing, answers follow the state, and read-only paths make
 * removals fail or be ignored as their commands direct.
 */
#include "test/testing/fake_host.h"

#include <gtest/gtest.h>

namespace halyx::testing {
namespace {

// The shared starting state: user omm with id 1001 and home /home/omm, a 755 directory /opt/shared
// holding one file of omm's and one whose name holds a quote, and two directories under /opt/owned
// owned by 1001. It is built anew at each call, so every case and every Dump comparison starts
// from the same state.
FakeHostState Host() {
  FakeHostState st;
  st.AddUser("omm", "1001", "/home/omm");
  st.Dir("/home/omm", "1001", "1001", "700");
  st.Dir("/opt/shared", "0", "0", "755");
  st.File("/opt/shared/mine", {"x"}, "1001", "1001");
  st.File("/opt/shared/root's", {"y"});
  st.Dir("/opt/owned/a", "1001", "1001", "755");
  st.Dir("/opt/owned/b", "1001", "1001", "755");
  return st;
}

// A model reads a command whole: the same command with a change it does not read (a step
// added after it, a word of its own text changed) is answered with a failure and listed as
// unread, and the host is left as it was, instead of being run as the command it starts like.
TEST(FakeHostTest, ACommandChangedWhereNoModelReadsItIsUnread) {
  // Builds the guarded removal of one directory: it is removed only while realpath still names it,
  // and a link left at the path is removed after.
  auto owned = [](const std::string& d) {
    return "if [ \"$(realpath -e -- '" + d + "')\" = '" + d +
           "' ]; then rm -rf --one-file-system -- '" + d + "' && { [ ! -L '" + d +
           "' ] || rm -f -- '" + d + "'; }; else echo '" + d +
           " changed while it was removed'; exit 1; fi";
  };
  const std::string emptied =
      R"-(if [ "$(realpath -e -- '/opt/owned/a')" = '/opt/owned/a' ]; then find '/opt/owned/a' )-"
      R"-(-mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +; else echo )-"
      R"-('/opt/owned/a changed while it was removed'; exit 1; fi)-";
  const std::string parents =
      "{ rmdir '/opt/owned/b' 2>/dev/null || true; } && { rmdir '/opt/owned' 2>/dev/null || "
      "true; }";
  const std::string give_back =
      "if [ -d '/opt/owned/a' ]; then chown '0:0' '/opt/owned/a' && chmod '755' "
      "'/opt/owned/a'; fi && if [ -d '/opt/owned/b' ]; then chown '0:0' '/opt/owned/b' && "
      "chmod '700' '/opt/owned/b'; fi";
  const std::string make =
      R"-(test -d '/opt/new' && (su - 'omm' -c "cd '/opt/new'" > /dev/null 2>&1 || echo "deny") )-"
      R"-(|| (mkdir -p '/opt/new' && chown 'omm':$(id -g -n 'omm') '/opt/new' && chmod '750' )-"
      R"-('/opt/new' && echo "ok"))-";
  const std::string resolve =
      R"-(if [ -e '/opt/shared' ]; then r=$(realpath -e -- '/opt/shared') && printf '%s\n' )-"
      R"-("$r" && stat -c '%U' -- "$r" && stat -c '%u:%g %a' -- "$r"; fi)-";
  const std::string user_files =
      R"-(if [ -d '/opt/shared' ] && id -u 'omm' >/dev/null 2>&1; then find '/opt/shared' )-"
      R"-(-user 'omm' -exec rm -f {} \;; fi)-";
  const std::string look =
      R"-(if u=$(id -u 'tbu' 2>/dev/null); then echo "uid $u"; else b=$(useradd -D 2>/dev/null )-"
      R"-(| sed -n 's/^HOME=//p'); h="${b:-/home}"/'tbu'; if [ -e "$h" ] || [ -L "$h" ]; then )-"
      R"-(echo 'home found'; else echo 'home missing'; fi; g=$(getent group 'tbu' | cut -d: )-"
      R"-(-f3) && [ -n "$g" ] && echo "group $g"; fi; true)-";
  const std::string home =
      R"-(id -u 'omm' > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 && getent passwd )-"
      R"-('omm' || echo "")-";
  const std::string sudo_home =
      R"-(id -u 'omm' > /dev/null 2>&1 && sudo -Hiu 'omm' sh -c "cd && pwd" || echo "")-";
  const std::string procs =
      R"-(set -o pipefail; uid=$(id -u 'omm' 2>/dev/null) || exit 0; ps -e -o )-"
      R"-(uid=,pid=,comm=,args= | awk -v u="$uid" '$1 == u { print $2, $3, $4 }')-";
  const std::string ipcs =
      R"-(ipcs -s|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -s 2>/dev/null;ipcs )-"
      R"-(-m|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -m 2>/dev/null;ipcs -q|awk )-"
      R"-(-v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -q 2>/dev/null;pkill -u 'omm' )-"
      R"-(2>/dev/null; i=0; while pgrep -u 'omm' >/dev/null 2>&1 && [ $i -lt 30 ]; do sleep )-"
      R"-(0.1; i=$((i+1)); done; if pgrep -u 'omm' >/dev/null 2>&1; then pkill -KILL -u 'omm' )-"
      R"-(2>/dev/null; i=0; while pgrep -u 'omm' >/dev/null 2>&1 && [ $i -lt 20 ]; do sleep )-"
      R"-(0.1; i=$((i+1)); done; fi; if pgrep -u 'omm' >/dev/null 2>&1; then echo "still )-"
      R"-(running: $(pgrep -u 'omm' | tr '\n' ' ')"; exit 1; fi)-";
  // The kill command for omm's processes whose program path is /opt/app/bin followed by one of the
  // space-separated names.
  auto cm = [](const char* names) {
    return std::string(
               "ps -u 'omm' -o pid=,args= 2>/dev/null | awk -v bin='/opt/app/bin' -v "
               "names='") +
           names +
           "' 'BEGIN { n = split(names, w, \" \"); for (i = 1; i <= n; i++) want[bin \"/\" "
           "w[i]] = 1 } ($2 in want) { print $1 }' | xargs -r kill -KILL 2>/dev/null";
  };
  const std::string stop_cm = cm("om_monitor") + "; " + cm("cm_agent cm_server") + "; true";
  // A step no model reads, appended to make most of the changed commands.
  const std::string also = " && rm -rf '/opt'";
  struct Case {
    const char* name;
    std::string read, changed;
  };
  // Each case pairs a command a model reads with a changed form. Most changed forms add "also".
  // The owned case also drops the second directory's step, and the owner case swaps the stat of
  // the owner ids for an emptiness check. The user's files case drops -user 'omm', and the
  // supervisor case replaces the second kill with pkill -u 'omm'.
  const std::vector<Case> cases = {
      {"owned directories removed", owned("/opt/owned/a") + " && " + owned("/opt/owned/b"),
       owned("/opt/owned/a") + also},
      {"owned directories emptied", emptied, emptied + also},
      {"parents removed", parents, parents + also},
      {"taken-over directories given back", give_back, give_back + also},
      {"a directory made", make, make + also},
      {"the owner of a path", resolve,
       R"-(if [ -e '/opt/shared' ]; then r=$(realpath -e -- '/opt/shared') && printf '%s\n' )-"
       R"-("$r" && stat -c '%U' -- "$r" && if [ -n "$(find "$r" -mindepth 1 -maxdepth 1 )-"
       R"-(-print -quit)" ]; then echo full; else echo empty; fi; fi)-"},
      {"a user's files in a shared directory", user_files,
       R"-(if [ -d '/opt/shared' ] && id -u 'omm' >/dev/null 2>&1; then find '/opt/shared' )-"
       R"-(-exec rm -f {} \;; fi)-"},
      {"a user looked for", look, look + also},
      {"a home from getent", home, home + also},
      {"a home from sudo", sudo_home, sudo_home + also},
      {"a user's processes", procs, procs + "; pkill -KILL -u 'omm'"},
      {"a user's processes ended", ipcs, ipcs + also},
      {"the supervisor's processes ended", stop_cm, cm("om_monitor") + "; pkill -u 'omm'; true"},
  };
  const auto ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host, so no case sees another's removals or unread list.
    FakeHost host("h", Host());
    const auto read = host.Exec(ctx, c.read);
    EXPECT_FALSE(read.err) << read.err.Message();
    // The read command leaves the unread list empty.
    EXPECT_EQ(host.Unread(), std::vector<std::string>{});

    // The read command may have changed the state (the owned case removes /opt/owned/a), so the
    // state is reset before the changed command runs.
    host.SetState(Host());
    const auto changed = host.Exec(ctx, c.changed);
    EXPECT_NE(changed.err.Message().find("fake host: no model for: "), std::string::npos)
        << changed.err.Message();
    // The changed command is listed once and whole, not only the part that differs from what the
    // models read.
    EXPECT_EQ(host.Unread(), std::vector<std::string>{c.changed});
    // Nothing of the changed command ran, not even the leading part it shares with the read one.
    EXPECT_EQ(host.State().Dump(), Host().Dump());
  }
}

// What a host answers that the set-up reads: a group of the user's name that is there before
// the user, and a directory there already that the owner cannot enter.
TEST(FakeHostTest, AnswersWhatTheHostShows) {
  // Group tbu exists with gid 1005 though no user tbu does, which the look command reports as
  // "group 1005".
  FakeHostState st = Host();
  st.groups["tbu"] = "1005";
  st.Dir("/opt/closed/there", "1001", "1001", "755");
  // Only the parent is made 700, so the way in is closed while /opt/closed/there itself stays 755.
  st.fs["/opt/closed"].mode = "700";
  // Unlike the first test's make, there is no chown step. An existing directory answers "deny"
  // when su cannot cd into it and nothing otherwise, and a missing one would be made.
  auto make = [](const std::string& dir) {
    return "test -d '" + dir + "' && (su - 'omm' -c \"cd '" + dir +
           "'\" > /dev/null 2>&1 || echo \"deny\") || (mkdir -p '" + dir + "' && chmod '755' '" +
           dir + "' && echo \"ok\")";
  };
  const std::string look =
      R"-(if u=$(id -u 'tbu' 2>/dev/null); then echo "uid $u"; else b=$(useradd -D 2>/dev/null )-"
      R"-(| sed -n 's/^HOME=//p'); h="${b:-/home}"/'tbu'; if [ -e "$h" ] || [ -L "$h" ]; then )-"
      R"-(echo 'home found'; else echo 'home missing'; fi; g=$(getent group 'tbu' | cut -d: )-"
      R"-(-f3) && [ -n "$g" ] && echo "group $g"; fi; true)-";
  // Expected answers: tbu has no uid and no /home/tbu, so "home missing" comes first and then its
  // group. omm cannot enter /opt/closed/there. omm can enter /opt/shared (755) and its own home,
  // so those print nothing.
  struct Case {
    std::string cmd, output;
  } cases[] = {
      {look, "home missing\ngroup 1005"},
      {make("/opt/closed/there"), "deny"},
      {make("/opt/shared"), ""},
      {make("/home/omm"), ""},
  };
  for (const auto& c : cases) {
    FakeHost host("h", st);
    const auto r = host.Exec(Context::Background(), c.cmd);
    EXPECT_FALSE(r.err) << c.cmd;
    EXPECT_EQ(r.output, c.output) << c.cmd;
    // None of these commands reaches mkdir, so the state stays as built.
    EXPECT_EQ(host.State().Dump(), st.Dump()) << c.cmd;
  }
}

// A branch the host does not take is read all the same: a command there that no model reads
// is unread, though nothing runs it.
TEST(FakeHostTest, ABranchTheHostDoesNotTakeIsReadToo) {
  // /etc/dir is a directory, so the first case's rm -f fails and its && chain stops before the
  // cron.allow branch. The env file exists, so the second case takes its echo branch and never
  // reaches sed.
  FakeHostState st = Host();
  st.Dir("/etc/dir");
  st.File("/home/omm/.halyx_env", {"export A=1"}, "1001", "1001");
  struct Case {
    const char* name;
    bool as_script;
    std::string cmd;
  } cases[] = {
      {"a cron.allow line after a failed step", false,
       "halyx_lines() { :; }; halyx_edit() { :; t= ); rm -f '/etc/dir' && if grep -qsxF -e 'omm' "
       "'/etc/cron.allow'; then echo found; else if [ ! -e '/etc/cron.allow' ]; then touch "
       "'/etc/cron.allow.halyx-made' || exit 1; fi; umask 022; halyx_edit '/etc/cron.allow' "
       "halyx_append 'omm' && echo added; fi"},
      {"the source lines of an environment file that stays", true,
       "#!/usr/bin/env bash\nset -e\nhalyx_unblock() {\n  :\n}\nif [ -e '/home/omm/.halyx_env' ]; "
       "then echo 'env kept'; else\nsed -i '/halyx_env/d' '/home/omm/.bashrc'\n:\nfi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host("h", st);
    const auto ctx = Context::Background();
    // The script case runs through ExecScript as root, as the home-file scripts do in the next
    // test.
    const auto r = c.as_script ? host.ExecScript(ctx, "root", c.cmd) : host.Exec(ctx, c.cmd);
    EXPECT_NE(r.err.Message().find("fake host: no model for: "), std::string::npos)
        << r.err.Message();
    // The whole command is one unread entry, though only an untaken branch holds what no model
    // reads.
    EXPECT_EQ(host.Unread().size(), 1u);
    // A command that is not read is not run at all, so the state is unchanged.
    EXPECT_EQ(host.State().Dump(), st.Dump());
  }
}

// A path made read-only keeps every removal from it, as a read-only mount does, and each
// command answers that as the host's own would: the edits' rm and the home files' script
// (set -e) fail, a removal whose failure its command leaves aside ("|| true", an rmdir
// asked in a condition, find's -exec) answers as it does and leaves the path.
TEST(FakeHostTest, ARemovalOfAReadOnlyPathFailsAsTheHostsCommandDoes) {
  // Stands for the definitions of halyx_lines and halyx_edit that every edit starts with.
  const std::string edit = "halyx_lines() { :; }; halyx_edit() { :; t= ); ";
  // With set -e a failing rm ends the script, so those script cases expect the error text.
  const std::string script = "#!/usr/bin/env bash\nset -e\n";
  const std::string key = "/home/omm/.ssh/halyx_ed25519";
  struct Case {
    const char* name;
    std::string path;  // read-only, there before and after
    bool as_script;
    std::string cmd;
    std::string fault;  // in the error text; "" when the command succeeds
    std::string output;
  };
  // The cron.allow pair and /etc/empty are empty, so their conditions hold and rm hits the
  // read-only path. rm -f without -r refuses /etc/dir before the read-only path matters. The ssh
  // config is empty, so grep misses and the key's rm runs. The empty /opt/base lets rm -rf run. An
  // rmdir in a condition, find's -exec, "|| echo left" and "|| true" leave the failure aside.
  // userdel's failure on the read-only home shows in the error.
  const std::vector<Case> cases = {
      {"a made file and its note", "/etc/cron.allow", false,
       edit +
           "if [ -f '/etc/cron.allow.halyx-made' ] && { [ ! -f '/etc/cron.allow' ] || [ ! -s "
           "'/etc/cron.allow' ]; }; then rm -f '/etc/cron.allow' '/etc/cron.allow.halyx-made' && "
           "echo removed; fi",
       "Read-only file system"},
      {"an emptied file", "/etc/empty", false,
       edit + "if [ -f '/etc/empty' ] && [ ! -s '/etc/empty' ]; then rm -f '/etc/empty' && echo "
              "removed; fi",
       "Read-only file system"},
      {"rm -f of a directory", "/etc/dir", false, edit + "rm -f '/etc/dir'", "Is a directory"},
      {"a key pair", key, true,
       script + "if [ -f '" + key +
           "' ]; then if grep -qE '^# cluster=[^ ]+ begin  # halyx added$' "
           "'/home/omm/.ssh/config' 2>/dev/null; then echo 'kept .ssh/halyx_ed25519'; else rm "
           "-f '" +
           key + "'; echo 'removed .ssh/halyx_ed25519'; fi; fi\n",
       "Read-only file system"},
      {"an empty home file", "/home/omm/.ssh/config", true,
       script + "if [ -f '/home/omm/.ssh/config' ] && [ ! -s '/home/omm/.ssh/config' ]; then rm -f "
                "'/home/omm/.ssh/config'; echo 'removed .ssh/config'; fi\n",
       "Read-only file system"},
      {"the .ssh directory", "/home/omm/.ssh/empty", true,
       script + "if [ -d '/home/omm/.ssh/empty' ] && rmdir '/home/omm/.ssh/empty' 2>/dev/null; "
                "then echo 'removed .ssh/empty'; fi\n",
       ""},
      {"a user's files", "/opt/shared/mine", false,
       R"-(if [ -d '/opt/shared' ] && id -u 'omm' >/dev/null 2>&1; then find '/opt/shared' )-"
       R"-(-user 'omm' -exec rm -f {} \;; fi)-",
       ""},
      {"an empty base", "/opt/base", false,
       "if [ -d '/opt/base' ] && [ 0 == $(ls -A '/opt/base'|wc -w) ]; then rm -rf '/opt/base'; "
       "fi",
       "Read-only file system"},
      {"an rmdir that says it left", "/opt/base", false,
       "if [ -d '/opt/base' ] && [ ! -L '/opt/base' ]; then rmdir '/opt/base' 2>/dev/null || "
       "echo left; fi",
       "", "left"},
      {"a parent", "/opt/base", false, "{ rmdir '/opt/base' 2>/dev/null || true; }", ""},
      {"a user's home", "/home/omm", false,
       R"-({ [ ! -f '/etc/sudoers.d/omm' ] || rm -f '/etc/sudoers.d/omm'; } && { k=$(getent )-"
       R"-(group 'omm' | cut -d: -f3,4); if [ -n "$k" ] && ! getent passwd | awk -F: -v )-"
       R"-(g="${k%%:*}" -v u='omm' '$4 == g && $1 != u { f = 1 } END { exit !f }'; then k=; )-"
       R"-(fi; } && { userdel -rf 'omm' || [ $? -eq 6 ]; } && if [ -n "$k" ] && ! getent group )-"
       R"-('omm' >/dev/null; then m=$(printf '%s' "${k#*:}" | tr , '\n' | grep -vxF -e 'omm' | )-"
       R"-(paste -sd, -); groupadd -g "${k%%:*}" 'omm' && if [ -n "$m" ]; then gpasswd -M )-"
       R"-("$m" 'omm' >/dev/null; fi; fi)-",
       "userdel: error removing directory /home/omm"},
  };
  FakeHostState st = Host();
  // Empty contents, so the -s tests in the cases find these files empty.
  st.File("/etc/cron.allow", {});
  st.File("/etc/cron.allow.halyx-made", {});
  st.File("/etc/empty", {});
  st.Dir("/etc/dir");
  st.File(key, {"key"}, "1001", "1001", "600");
  st.File("/home/omm/.ssh/config", {}, "1001", "1001", "600");
  st.Dir("/home/omm/.ssh/empty", "1001", "1001", "700");
  st.Dir("/opt/base");
  const auto ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host("h", st);
    // Only the case's own path is made read-only, on a fresh host.
    host.ReadOnly(c.path);
    const auto r = c.as_script ? host.ExecScript(ctx, "root", c.cmd) : host.Exec(ctx, c.cmd);
    // Every command here is one a model reads, whether it fails or not.
    EXPECT_EQ(host.Unread(), std::vector<std::string>{});
    if (c.fault.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.output, c.output);
    } else {
      EXPECT_NE(r.err.Message().find(c.fault), std::string::npos) << r.err.Message();
    }
    // Whatever the outcome, the read-only path is still in the state.
    EXPECT_TRUE(host.State().fs.contains(c.path)) << host.State().Dump();
  }
}

}  // namespace
}  // namespace halyx::testing
