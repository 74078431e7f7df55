// Command texts of the user, environment, limits, library-path, cron and plain-command task
// kinds, run and rolled back against scripted host answers.
#include "internal/task/taskv2/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "internal/command/command.h"
#include "internal/command/edit.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/chain.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

struct Rule {
  std::string pattern, output;
  int status;
};

struct Case {
  const char* name;
  std::function<TaskPtr()> make;
  std::vector<Rule> rules;
  std::vector<std::string> exec_cmds;  // a script as its first line
  std::string exec_err;
  std::vector<std::string> rollback_cmds;
};

std::vector<std::string> Heads(std::vector<std::string> cmds) {
  for (auto& c : cmds) {
    if (c.rfind("script[", 0) == 0) c = c.substr(0, c.find('\n'));
  }
  return cmds;
}

const char kProbe[] =
    "if u=$(id -u 'omm' 2>/dev/null); then echo \"uid $u\"; else b=$(useradd -D 2>/dev/null | "
    "sed -n 's/^HOME=//p'); h=\"${b:-/home}\"/'omm'; if [ -e \"$h\" ] || [ -L \"$h\" ]; then "
    "echo 'home found'; else echo 'home missing'; fi; g=$(getent group 'omm' | cut -d: -f3) && [ "
    "-n \"$g\" ] && echo \"group $g\"; fi; true";
const char kUseradd[] =
    "id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'dbgrp' && useradd -m -s '/bin/bash' -g "
    "'dbgrp' 'omm')";
// The same with no group given: the group of the user's name.
const char kUseraddOwnGroup[] =
    "id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'omm' && useradd -m -s '/bin/bash' -g 'omm' "
    "'omm')";
const char kUid[] = "id -u 'omm' 2>/dev/null || true";
const char kPkill[] = "pkill -KILL -u 'omm' 2>/dev/null || true";
// SIGTERM, three seconds' grace, SIGKILL and two more; a process left fails it.
const char kKill[] =
    "ipcs -s|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -s 2>/dev/null;"
    "ipcs -m|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -m 2>/dev/null;"
    "ipcs -q|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -q 2>/dev/null;"
    "pkill -u 'omm' 2>/dev/null; i=0; while pgrep -u 'omm' >/dev/null 2>&1 && [ $i -lt 30 ]; do "
    "sleep 0.1; i=$((i+1)); done; if pgrep -u 'omm' >/dev/null 2>&1; then pkill -KILL -u 'omm' "
    "2>/dev/null; i=0; while pgrep -u 'omm' >/dev/null 2>&1 && [ $i -lt 20 ]; do sleep 0.1; "
    "i=$((i+1)); done; fi; if pgrep -u 'omm' >/dev/null 2>&1; then echo \"still running: "
    "$(pgrep -u 'omm' | tr '\\n' ' ')\"; exit 1; fi";
// The deletion as the command builder writes it (its text is tested with the builder).
const std::string kUserdel = command::NewUserCmd({.Action = "del", .Username = "omm"}).String();
const std::string kUserdelKeepHome =
    command::NewUserCmd({.Action = "del", .Username = "omm", .KeepHome = true}).String();
const std::string kUserdelKeepGroup =
    command::NewUserCmd({.Action = "del", .Username = "omm", .KeepGroup = true}).String();
const char kGetent[] =
    "id -u 'omm' > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 && getent passwd 'omm' "
    "|| echo \"\"";
// Every command that edits a file defines halyx_edit first (internal/command/edit.h).
std::string Funcs(const std::string& rest) { return command::EditFuncs() + "; " + rest; }

const std::string kRmProfile = Funcs(
    "rm -f '/home/omm/.halyx_vorelin_env' && halyx_edit '/home/omm/.bashrc' halyx_lines -d '  # "
    "halyx added$' && halyx_edit '/home/omm/.profile' halyx_lines -d '  # halyx added$'");

// The lock the limits task's append and its undo take on the host.
const char kLimitsLock[] = "exec 9<'/etc/security' && { flock -w 60 9 2>/dev/null || true; }";

// The limits task's look for `lines` (each quoted) in the file, before it appends.
std::string UlimitsProbeCmd(const std::string& lines) {
  return "f='/etc/security/limits.conf'; [ -e \"$f\" ] || echo missing; i=0; for l in " + lines +
         "; do grep -qsxF -e \"$l\" \"$f\" && echo \"found $i\"; i=$((i+1)); done; true";
}

// The limits task's append of `lines` (each quoted): the ones the file lacks, in one rewrite,
// told by their index.
std::string UlimitsCmd(const std::vector<std::string>& lines) {
  std::string words, adds;
  for (const auto& l : lines) {
    words += " " + l;
    adds += " -a " + l;
  }
  return std::string(kLimitsLock) + "; " +
         Funcs("f='/etc/security/limits.conf'; [ -e \"$f\" ] || echo created; n=; i=0; for l in" +
               words +
               "; do grep -qsxF -e \"$l\" \"$f\" || n=\"$n $i\"; i=$((i+1)); done; halyx_edit "
               "\"$f\" halyx_lines" +
               adds + " || exit 1; for i in $n; do echo \"added $i\"; done");
}

const char kNofile[] = "'omm\tsoft\tnofile\t1000000  # halyx added'";
const char kNproc[] = "'omm\thard\tnproc\tunlimited  # halyx added'";
// The whole lines of kNofile and kNproc, as the deletion matches them.
const char kDelNofile[] = "'^omm\tsoft\tnofile\t1000000  # halyx added$'";
const char kDelNproc[] = "'^omm\thard\tnproc\tunlimited  # halyx added$'";
const char kDropLimits[] =
    "if [ -f '/etc/security/limits.conf' ] && [ ! -s '/etc/security/limits.conf' ]; then rm -f "
    "'/etc/security/limits.conf' && echo removed; fi";
// The deletion of the lines matching `res` (each quoted) from the limits file, in one rewrite
// (a file gone since has nothing to undo).
std::string DelLimitsCmd(const std::vector<std::string>& res) {
  std::string d;
  for (const auto& re : res) d += " -d " + re;
  return Funcs("halyx_edit '/etc/security/limits.conf' halyx_lines" + d);
}

const std::string kCronAllowAdd = Funcs(
    "if grep -qsxF -e 'omm' '/etc/cron.allow'; then echo found; else if [ ! -e "
    "'/etc/cron.allow' ]; then touch '/etc/cron.allow.halyx-made' || exit 1; fi; umask 022; "
    "halyx_edit '/etc/cron.allow' halyx_lines -a 'omm' && echo added; fi");

// The edit of omm's crontab through `filter`, as omm: a crontab that cannot be read (other
// than a missing one) or installed fails it; an unchanged one is not installed again.
std::string CronCmd(const std::string& filter) {
  return executor::SuSingle(
      "'omm'",
      "if ! c=$(crontab -l 2>/dev/null); then e=$(LC_ALL=C crontab -l 2>&1 >/dev/null); case $e in "
      "*'no crontab for'*) c= ;; *) echo \"halyx: the crontab of $(id -un) not edited: $e\" >&2; "
      "exit 1 ;; esac; fi; n=$({ [ -z \"$c\" ] || printf '%s\\n' \"$c\"; } | " +
          filter +
          ") || { echo \"halyx: the crontab of $(id -un) not edited: its new text could not be "
          "made\" >&2; exit 1; }; [ \"$n\" != \"$c\" ] || exit 0; if [ -n \"$n\" ]; then printf "
          "'%s\\n' \"$n\" | crontab -; else crontab -r; fi || { echo \"halyx: the crontab of $(id "
          "-un) not edited\" >&2; exit 1; }");
}

std::shared_ptr<UlimitForm> Form(std::string d, std::string t, std::string i, std::string v) {
  return std::make_shared<UlimitForm>(UlimitForm{d, t, i, v});
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"add user that is new: rollback deletes it with its home",
       [] { return NewTaskAddUser("omm", "dbgrp", "", false); },
       {{"^if u=", "home missing", 0}, {"^id -u 'omm' 2>", "1001", 0}},
       {kProbe, kUseradd, kUid},
       "",
       {kPkill, kUserdel}},
      {"add user whose home was there: rollback keeps the home",
       [] { return NewTaskAddUser("omm", "dbgrp", "", false); },
       {{"^if u=", "home found", 0}, {"^id -u 'omm' 2>", "1001", 0}},
       {kProbe, kUseradd, kUid},
       "",
       {kPkill, kUserdelKeepHome}},
      {"add user whose group was there: rollback keeps the group",
       [] { return NewTaskAddUser("omm", "", "", false); },
       {{"^if u=", "home missing\ngroup 4321", 0}, {"^id -u 'omm' 2>", "1001", 0}},
       {kProbe, kUseraddOwnGroup, kUid},
       "",
       {kPkill, kUserdelKeepGroup}},
      {"add user: an odd second line of the look changes nothing",
       [] { return NewTaskAddUser("omm", "", "", false); },
       {{"^if u=", "home missing\ngroup x", 0}},
       {kProbe},
       "look for os user omm: unexpected answer \"home missing\\ngroup x\"",
       {}},
      {"add user that existed: rollback keeps it",
       [] { return NewTaskAddUser("omm", "dbgrp", "", false); },
       {{"^if u=", "uid 1001", 0}},
       {kProbe, kUseradd},
       "",
       {}},
      {"add user with a password: a script",
       [] { return NewTaskAddUser("omm", "", "p w", true); },
       {{"^if u=", "home missing", 0}},
       {kProbe, "script[]: #!/usr/bin/env bash", kUid},
       "",
       {kPkill, kUserdel}},
      // A failed add undoes itself: a failed task is not rolled back by its chain.
      {"add user fails",
       [] { return NewTaskAddUser("omm", "", "", false); },
       {{"^if u=", "home missing", 0}, {"useradd -m", "no", 9}},
       {kProbe, kUseraddOwnGroup, kUid, kPkill, kUserdel},
       "failed to create os user 'omm': exit status 9.err: no",
       {}},
      {"add user: an odd answer to the look changes nothing",
       [] { return NewTaskAddUser("omm", "", "", false); },
       {{"^if u=", "uid x", 0}},
       {kProbe},
       "look for os user omm: unexpected answer \"uid x\"",
       {}},
      {"add user: the uid read back is not a number",
       [] { return NewTaskAddUser("omm", "dbgrp", "", false); },
       {{"^if u=", "home missing", 0}, {"^id -u 'omm' 2>", "omm", 0}},
       {kProbe, kUseradd, kUid, kPkill, kUserdel},
       "read the uid of os user omm: uid of os user omm: unexpected answer \"omm\"",
       {}},
      {"remove user", [] { return NewTaskRmUser("omm"); }, {}, {kUserdel}, "", {}},
      {"remove user keeping the home",
       [] { return NewTaskRmUser("omm", true); },
       {},
       {kUserdelKeepHome},
       "",
       {}},
      {"kill user processes", [] { return NewTaskKillUserAllProc("omm"); }, {}, {kKill}, "", {}},
      {"kill user processes: one survives SIGKILL",
       [] { return NewTaskKillUserAllProc("omm"); },
       {{"pkill -KILL", "still running: 4242 ", 1}},
       {kKill},
       "stop the processes of os user omm: " +
           executor::ExitErrorText(1, "still running: 4242 ", kKill),
       {}},

      {"set profile: a script as the user; its rollback as the user too",
       [] {
         return NewTaskSetProfile("omm", {"export A='x y'", "export B=$A"});
       },
       {{"getent", "omm:x:1:1::/home/omm:/bin/bash", 0}},
       {kGetent, "script[omm]: #!/usr/bin/env bash"},
       "",
       {"script[omm]: #!/usr/bin/env bash\nset -e\n" + command::EditFuncs() +
        "\nhalyx_unsource() { halyx_lines -d \"$1\" | head -c -1; }\nrm -f "
        "'/home/omm/.halyx_vorelin_env'\n"}},
      {"set profile with no lines does nothing",
       [] { return NewTaskSetProfile("omm", {}); },
       {},
       {},
       "",
       {}},
      {"set profile: the home cannot be asked for",
       [] { return NewTaskSetProfile("omm", {"x"}); },
       {{"getent", "", 255}},
       {kGetent},
       "exit status 255.cmd: " + std::string(kGetent),
       {}},
      {"remove profile of a user without a home entry uses /home/USER",
       [] { return NewTaskRmProfile("omm"); },
       {},
       {kGetent, "id -u 'omm' > /dev/null 2>&1 && sudo -Hiu 'omm' sh -c \"cd && pwd\" || echo \"\"",
        kRmProfile},
       "",
       {}},

      {"ulimits: lines the file lacks are added; the rollback takes only those",
       [] {
         return NewTaskSetUlimits(
             {Form("omm", "soft", "nofile", "1000000"), Form("omm", "hard", "nproc", "unlimited")});
       },
       {{"^f=", "found 0", 0}, {"flock -w 60 9.*; f=", "added 0", 0}},
       {UlimitsProbeCmd(std::string(kNofile) + " " + kNproc), UlimitsCmd({kNproc})},
       "",
       {DelLimitsCmd({kDelNproc})}},
      {"ulimits: both lines added to a file that was there: the rollback takes both",
       [] {
         return NewTaskSetUlimits(
             {Form("omm", "soft", "nofile", "1000000"), Form("omm", "hard", "nproc", "unlimited")});
       },
       {{"flock -w 60 9.*; f=", "added 0\nadded 1", 0}},
       {UlimitsProbeCmd(std::string(kNofile) + " " + kNproc), UlimitsCmd({kNofile, kNproc})},
       "",
       {DelLimitsCmd({kDelNofile, kDelNproc})}},
      {"ulimits: every line there already: no append, nothing to undo",
       [] { return NewTaskSetUlimits({Form("omm", "soft", "nofile", "1000000")}); },
       {{"^f=", "found 0", 0}},
       {UlimitsProbeCmd(kNofile)},
       "",
       {}},
      {"ulimits: a line found by the append (come since the look) is not the run's to undo",
       [] { return NewTaskSetUlimits({Form("omm", "soft", "nofile", "1000000")}); },
       {},
       {UlimitsProbeCmd(kNofile), UlimitsCmd({kNofile})},
       "",
       {}},
      {"ulimits: a file it made; odd answers skipped; pattern characters matched literally",
       [] { return NewTaskSetUlimits({Form("@db.*", "soft", "core", "0")}); },
       {{"^f=", "missing\nfound 7\nfound x\nfound ", 0},
        {"flock -w 60 9.*; f=", "created\nadded 0\nadded 7\nadded x\nadded ", 0}},
       {UlimitsProbeCmd("'@db.*\tsoft\tcore\t0  # halyx added'"),
        UlimitsCmd({"'@db.*\tsoft\tcore\t0  # halyx added'"})},
       "",
       {DelLimitsCmd({"'^@db\\.\\*\tsoft\tcore\t0  # halyx added$'"}) + " && " + kDropLimits}},
      // Whatever the append's answer (none, when it was cut short), the lines that were
      // missing go once it has ended; the line that was there stays.
      {"ulimits: a failed append takes out what was missing",
       [] {
         return NewTaskSetUlimits(
             {Form("omm", "soft", "nofile", "1000000"), Form("omm", "hard", "nproc", "unlimited")});
       },
       {{"^f=", "found 0", 0}, {"flock -w 60 9.*; f=", "cut short", 130}},
       {UlimitsProbeCmd(std::string(kNofile) + " " + kNproc), UlimitsCmd({kNproc}),
        std::string(kLimitsLock) + "; " + DelLimitsCmd({kDelNproc})},
       "exit status 130.err: cut short",
       {}},
      {"ulimits: a failed append into a file it was to make removes the file left empty",
       [] {
         return NewTaskSetUlimits(
             {Form("omm", "soft", "nofile", "1000000"), Form("omm", "hard", "nproc", "unlimited")});
       },
       {{"^f=", "missing", 0}, {"flock -w 60 9.*; f=", "created\nadded 0", 1}},
       {UlimitsProbeCmd(std::string(kNofile) + " " + kNproc), UlimitsCmd({kNofile, kNproc}),
        std::string(kLimitsLock) + "; " + DelLimitsCmd({kDelNofile, kDelNproc}) + " && " +
            kDropLimits},
       "exit status 1.err: created\nadded 0",
       {}},

      {"core dir: saved pattern written back exactly",
       [] { return NewTaskSetCoreDir("/data/core"); },
       {{"cat /proc", "|/usr/lib/crash 'handler' %p\n0", 0}},
       {" cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid",
        "{ ulimit -c unlimited && ulimit -c unlimited -S; } 2>&1; echo 1 > "
        "/proc/sys/kernel/core_uses_pid && echo '/data/core/core-%e-%p-%t' > "
        "/proc/sys/kernel/core_pattern"},
       "",
       {"if [ \"$(cat /proc/sys/kernel/core_pattern)\" = '/data/core/core-%e-%p-%t' ] && [ \"$(cat "
        "/proc/sys/kernel/core_uses_pid)\" = 1 ]; then echo '|/usr/lib/crash '\\''handler'\\'' %p' "
        "> "
        "/proc/sys/kernel/core_pattern && echo '0' > /proc/sys/kernel/core_uses_pid; else echo "
        "changed; fi"}},
      {"core dir: one line read changes nothing",
       [] { return NewTaskSetCoreDir("/c"); },
       {{"cat /proc", "core", 0}},
       {" cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid"},
       "read core settings: want two lines, got \"core\"",
       {}},
      {"core dir empty does nothing", [] { return NewTaskSetCoreDir(""); }, {}, {}, "", {}},

      {"library path already configured: nothing to undo",
       [] { return NewTaskSetCLib("halyx.conf", "/usr/local/lib"); },
       {{"grep -sFx", "/etc/ld.so.conf.d/libc.conf:/usr/local/lib\nexist", 0}},
       {Funcs("if grep -sFx -e '/usr/local/lib' /etc/ld.so.conf /etc/ld.so.conf.d/*; then echo -n "
              "exist; else halyx_edit '/etc/ld.so.conf.d/halyx.conf' halyx_lines -a "
              "'/usr/local/lib'; fi")},
       "",
       {}},
      // Another cluster's install on the host may have found the line since: it stays.
      {"library path appended: the rollback leaves the line",
       [] { return NewTaskSetCLib("halyx.conf", "/opt/a.b/lib"); },
       {},
       {Funcs("if grep -sFx -e '/opt/a.b/lib' /etc/ld.so.conf /etc/ld.so.conf.d/*; then echo -n "
              "exist; else halyx_edit '/etc/ld.so.conf.d/halyx.conf' halyx_lines -a "
              "'/opt/a.b/lib'; fi")},
       "",
       {}},
      {"library file name that leaves its directory",
       [] { return NewTaskSetCLib("../x.conf", "/l"); },
       {},
       {},
       "[HALYX-4017] invalid name '../x.conf', name should only contain alphabets, numbers, hyphen "
       "(-), underscore (_), and dot (.)",
       {}},

      {"cron line: added and removed as fixed text",
       [] { return NewTaskSetCron("monitor", "*/1 * * * * [ -f ~/x ] && a 'b' \"c\"", "omm"); },
       {},
       {CronCmd(
           R"(L='*/1 * * * * [ -f ~/x ] && a '\''b'\'' "c"' awk 'BEGIN { l = ENVIRON["L"] } { print } $0 "" == l "" { h = 1 } END { if (!h) print l }')")},
       "",
       {CronCmd(
           R"(L='*/1 * * * * [ -f ~/x ] && a '\''b'\'' "c"' awk 'BEGIN { l = ENVIRON["L"] } $0 "" != l ""')")}},
      {"cron allow added (a file it makes gets its note): the rollback drops it",
       [] { return NewTaskSetCronAllow("omm"); },
       {{"cron.allow", "added", 0}},
       {kCronAllowAdd},
       "",
       {Funcs("halyx_edit '/etc/cron.allow' halyx_lines -d '^omm$' && if [ -f "
              "'/etc/cron.allow.halyx-made' ] && { [ ! -f '/etc/cron.allow' ] || [ ! -s "
              "'/etc/cron.allow' ]; }; then rm -f '/etc/cron.allow' '/etc/cron.allow.halyx-made' "
              "&& echo removed; fi")}},
      {"cron allow line there before: the rollback keeps it",
       [] { return NewTaskSetCronAllow("omm"); },
       {{"cron.allow", "found", 0}},
       {kCronAllowAdd},
       "",
       {}},
      // The file is made whole or not at all, its note first: a note left without its file
      // goes, as does an empty file with the note (crontab denied to every user).
      {"cron allow: a failed add removes its note, and a file left empty",
       [] { return NewTaskSetCronAllow("omm"); },
       {{"echo found", "cut short", 130}},
       {kCronAllowAdd,
        "if [ -f '/etc/cron.allow.halyx-made' ] && { [ ! -e '/etc/cron.allow' ] || { [ -f "
        "'/etc/cron.allow' ] && [ ! -s '/etc/cron.allow' ]; }; }; then rm -f '/etc/cron.allow' "
        "'/etc/cron.allow.halyx-made'; fi"},
       "exit status 130.err: cut short",
       {}},
      {"cron allow: an odd answer leaves the line to the host",
       [] { return NewTaskSetCronAllow("omm"); },
       {{"cron.allow", "what", 0}},
       {kCronAllowAdd},
       "",
       {}},
      {"home files: a name outside the home is refused before any command",
       [] {
         return NewTaskRmHomeFiles("omm", "c1", {".profile", "../../etc/passwd"});
       },
       {},
       {},
       "refuse to remove \"../../etc/passwd\" from the home of omm",
       {}},
      {"home files: the cluster's SSH lines and what the install made, as the user",
       [] {
         return NewTaskRmHomeFiles("omm", "c1", {".ssh", ".profile"});
       },
       {{"getent", "omm:x:1:1::/home/omm:/bin/bash", 0}},
       {kGetent, "script[omm]: #!/usr/bin/env bash"},
       "",
       {}},

      {"cron allow without a user does nothing",
       [] { return NewTaskSetCronAllow(""); },
       {},
       {},
       "",
       {}},

      {"plain command as a user; rollback command unwrapped",
       [] { return NewTaskPureCmd("echo $HOME \"x\"", "omm", "say", "rm -f /x"); },
       {},
       {R"(su - 'omm' -c "echo \$HOME \"x\"")"},
       "",
       {"rm -f /x"}},
      {"plain command without rollback",
       [] { return NewTaskPureCmd("true", "", "t", ""); },
       {},
       {"true"},
       "",
       {}},
  };
  return cases;
}

TEST(SystemTest, Commands) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<testing::FakeExecutor>();
    for (const auto& r : c.rules) ex->On(r.pattern, r.output, r.status);
    auto task = c.make();
    task->SetExecutor(ex);
    Error err = task->Execute(Context::Background(), logger::Default());
    EXPECT_EQ(err ? err.Message() : "", c.exec_err);
    EXPECT_EQ(Heads(ex->Commands()), c.exec_cmds);
    if (err) continue;
    ex->ClearCommands();
    EXPECT_OK(task->Rollback(Context::Background(), logger::Default()));
    EXPECT_EQ(ex->Commands(), c.rollback_cmds);
  }
}

// What the user task tells the install's record: found or made, the uid, and whether the
// home directory was there before the user.
TEST(SystemTest, AddUserReportsWhatItFound) {
  struct Row {
    const char* probe;
    const char* uid_after;  // the answer to the read-back
    bool existed, created;
    const char* uid;
    bool home_found;
  } rows[] = {
      {"uid 0", "", true, false, "0", false},
      {"home missing", "1001", false, true, "1001", false},
      {"home found", "1002", false, true, "1002", true},
      {"home found", "", false, true, "", true},  // the add left no user
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.probe) + " / " + row.uid_after);
    auto ex = std::make_shared<testing::FakeExecutor>();
    ex->On("^if u=", row.probe).On("^id -u 'omm' 2>", row.uid_after);
    auto task = NewTaskAddUser("omm", "", "", false);
    task->SetExecutor(ex);
    EXPECT_OK(task->Execute(Context::Background(), logger::Default()));
    EXPECT_EQ(task->Existed(), row.existed);
    EXPECT_EQ(task->Created(), row.created);
    EXPECT_EQ(task->Uid(), row.uid);
    EXPECT_EQ(task->HomeFound(), row.home_found);
  }
}

TEST(SystemTest, SetCLibBuilderAddsTheSuffix) {
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"libc", "libc.conf"}, {"libc.conf", "libc.conf"}, {"conf", "conf.conf"}}) {
    SCOPED_TRACE(name);
    auto ex = std::make_shared<testing::FakeExecutor>();
    auto chain = NewChain("setup_db");
    chain->SetExecutor(ex);
    chain->SetCLib(name, "/l");
    ASSERT_OK(chain->Run(Context::Background()));
    ASSERT_FALSE(ex->Commands().empty());
    EXPECT_NE(ex->Commands()[0].find("halyx_edit '/etc/ld.so.conf.d/" + file + "'"),
              std::string::npos)
        << ex->Commands()[0];
  }
}

// Each set-up reads the host's settings itself, also after another chain of the process set
// its own on that host: what the second finds is the first one's pattern. A rollback puts
// back what its set-up found only while the host still has what it set; otherwise it leaves
// the host as it is, and is done.
TEST(SystemTest, CoreSettingsReadAtEachSetUp) {
  const std::string put_back_a =
      "if [ \"$(cat /proc/sys/kernel/core_pattern)\" = '/a/core-%e-%p-%t' ] && [ \"$(cat "
      "/proc/sys/kernel/core_uses_pid)\" = 1 ]; then echo '|/usr/lib/handler %p' > "
      "/proc/sys/kernel/core_pattern && echo '0' > /proc/sys/kernel/core_uses_pid; else echo "
      "changed; fi";
  auto a = std::make_shared<testing::FakeExecutor>("192.0.2.78");
  auto b = std::make_shared<testing::FakeExecutor>("192.0.2.78");
  a->On("^ cat /proc", "|/usr/lib/handler %p\n0");
  b->On("^ cat /proc", "/a/core-%e-%p-%t\n1").On("^if \\[", "changed");
  auto ta = NewTaskSetCoreDir("/a");
  auto tb = NewTaskSetCoreDir("/b");
  ta->SetExecutor(a);
  tb->SetExecutor(b);
  auto lg = logger::Default();
  ASSERT_OK(ta->Execute(Context::Background(), lg));
  ASSERT_OK(tb->Execute(Context::Background(), lg));
  ASSERT_FALSE(b->Commands().empty());
  EXPECT_EQ(b->Commands()[0], " cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid");
  EXPECT_EQ(tb->RawPattern(), "/a/core-%e-%p-%t");
  a->ClearCommands();
  b->ClearCommands();
  ASSERT_OK(ta->Rollback(Context::Background(), lg));
  EXPECT_EQ(a->Commands(), std::vector<std::string>{put_back_a});
  // The host holds another pattern now: left, and the rollback is done.
  ASSERT_OK(tb->Rollback(Context::Background(), lg));
  ASSERT_OK(tb->Rollback(Context::Background(), lg));
  EXPECT_EQ(b->Commands().size(), 1u);

  // A set-up that found its own pattern (another chain's, with the same directory) has
  // nothing to put back.
  auto c = std::make_shared<testing::FakeExecutor>("192.0.2.79");
  c->On("^ cat /proc", "/c/core-%e-%p-%t\n1");
  auto tc = NewTaskSetCoreDir("/c");
  tc->SetExecutor(c);
  ASSERT_OK(tc->Execute(Context::Background(), lg));
  c->ClearCommands();
  ASSERT_OK(tc->Rollback(Context::Background(), lg));
  EXPECT_TRUE(c->Commands().empty());
}

// One machine written two ways has one lock: its shared files are edited one at a time.
TEST(SystemTest, HostLockByAddress) {
  auto mutex_of = [](const std::string& host) { return HostLock(host).mutex(); };
  EXPECT_EQ(mutex_of("192.0.2.80"), mutex_of("::ffff:192.0.2.80"));
  EXPECT_EQ(mutex_of("2001:db8:0:0:0:0:0:80"), mutex_of("2001:db8::80"));
  EXPECT_NE(mutex_of("192.0.2.80"), mutex_of("192.0.2.81"));
}

TEST(SystemTest, Strings) {
  const std::pair<TaskPtr, std::string> cases[] = {
      {NewTaskAddUser("omm", "g", "", false), "create os user omm, group g"},
      {NewTaskRmUser("omm"), "delete user \"omm\""},
      {NewTaskKillUserAllProc("omm"), "kill user \"omm\" process"},
      {NewTaskRmProfile("omm"), "clear user \"omm\" profile"},
      {NewTaskSetProfile("omm", {}), "set user omm profiles"},
      {NewTaskSetUlimits({}), "set ulimit configs"},
      {NewTaskSetCoreDir("/c"), "set core_pattern to /c"},
      {NewTaskSetCLib("a.conf", "/l"), "check or set C library"},
      {NewTaskSetCron("mon", "x", "omm"), "set omm cron task: mon"},
      {NewTaskSetCronAllow("omm"), "add user omm to cron.allow"},
      {NewTaskPureCmd("true", "", "describe me", ""), "describe me"},
  };
  for (const auto& [task, want] : cases) EXPECT_EQ(task->String(), want);
  EXPECT_EQ(Form("omm", "soft", "nofile", "1")->String(), "omm\tsoft\tnofile\t1");
}

}  // namespace
}  // namespace halyx::taskv2

namespace halyx::taskv2 {
namespace {

// The removals of a cluster's SSH lines, run by a real shell on a file: only the cluster's
// block (first line to last) or marked keys go; a block cut short keeps what follows it; a
// file without the cluster's lines is not rewritten.
TEST(SystemTest, RemoveSSHLinesOfOneCluster) {
  const std::string b = SSHConfigBegin("c1") + "\n", e = SSHConfigEnd("c1") + "\n";
  const std::string other = SSHConfigBegin("c2") + "\nHost x\n" + SSHConfigEnd("c2") + "\n";
  const std::string key = "ssh-ed25519 AAAA" + SSHKeyTag("c1") + "\n";
  struct Row {
    const char* name;
    bool config;  // the client configuration, else authorized keys
    std::string text, want;
  } rows[] = {
      {"block between the DBA's lines", true,
       "Host backup\n" + b + "Host *\n    StrictHostKeyChecking accept-new\n" + e + "Host z\n",
       "Host backup\nHost z\n"},
      {"another cluster's block stays", true, other + b + "Host h\n" + e, other},
      {"a first line without its last keeps the rest", true, "Host a\n" + b + "Host h\n",
       "Host a\n" + b + "Host h\n"},
      {"a first line without its last, then a whole block: only the block goes", true,
       b + "Host mine\nUser me\n" + b + "Host *\n" + e + "tail\n",
       b + "Host mine\nUser me\ntail\n"},
      {"no block", true, "Host a\n", "Host a\n"},
      {"keys: the DBA's and another cluster's stay", false,
       "ssh-ed25519 BBBB dba@laptop\n" + key + "ssh-ed25519 CCCC" + SSHKeyTag("c10") + "\n",
       "ssh-ed25519 BBBB dba@laptop\nssh-ed25519 CCCC" + SSHKeyTag("c10") + "\n"},
  };
  testing::ScopedTempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.Join("f");
    testing::WriteFile(path, row.text);
    const std::string quoted = executor::ShellQuote(path);
    auto r = testing::RunLocalBash(
        row.config ? RemoveSSHConfigBlockCmd(quoted, "c1") : RemoveSSHKeysCmd(quoted, "c1"),
        "host");
    EXPECT_OK(r.err) << r.output;
    EXPECT_EQ(testing::ReadFile(path), row.want);
  }
}

// Runs the commands through bash on this machine (the home a directory of the test) and
// fails the call `fail_at` as `lost` says: refused, or its answer lost after it ran. "root"
// is the user, as the runner is.
struct LocalHome : testing::ForwardingExecutor {
  explicit LocalHome(std::string home, size_t fail_at = SIZE_MAX, bool lost = false)
      : ForwardingExecutor(std::make_shared<testing::FakeExecutor>()),
        home(std::move(home)),
        fail_at(fail_at),
        lost(lost) {}
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    return Call(command);
  }
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override {
    return Call(script);
  }
  executor::ExecResult Call(const std::string& command) {
    const size_t n = calls++;
    if (n == fail_at && !lost) return {"", Error::New("refused")};
    if (command.find("getent passwd") != std::string::npos) {
      if (n == fail_at) return {"", Error::New("connection lost")};
      return {"root:x:0:0::" + home + ":/bin/bash", Error()};
    }
    auto r = testing::RunLocalBash(command, "host");
    if (n == fail_at) return {"", Error::New("connection lost")};
    return r;
  }
  std::string home;
  size_t fail_at, calls = 0;
  bool lost;
};

// A profile edit that fails, refused before it changed anything or with its answer lost after
// it ran, is taken back by the task itself (a failed task is not rolled back by its chain):
// for each layout of the home, every call failed in turn leaves it byte for byte as it was.
TEST(SystemTest, AFailedProfileEditTakesItselfBack) {
  const std::vector<std::string> profiles = {"export HALYX_T_A=1", "export HALYX_T_B=$HALYX_T_A"};
  const std::string block = "export HALYX_T_A=1\nexport HALYX_T_B=$HALYX_T_A\n";
  struct Layout {
    const char* name;
    std::map<std::string, std::string> files;
  } layouts[] = {
      {"an empty home", {}},
      {"start-up files, one without its last line break, and another install's environment",
       {{".bashrc", "alias ll='ls -l'"},
        {".profile", "PATH=/x\n"},
        {".halyx_vorelin_env", "export OTHER=1\n"}}},
      {"everything there already", {{".halyx_vorelin_env", block}}},
  };
  for (const Layout& layout : layouts) {
    for (size_t call = 0; call < 3; call++) {
      for (const bool lost : {false, true}) {
        SCOPED_TRACE(Sprintf("%s, call %d %s", layout.name, static_cast<int>(call),
                             lost ? "lost after it ran" : "refused"));
        testing::ScopedTempDir dir;
        const std::string home = dir.Join("home");
        std::filesystem::create_directories(home);
        std::map<std::string, std::string> files = layout.files;
        if (std::string(layout.name) == "everything there already") {
          files[".bashrc"] = ProfileSourceLine(home) + "\n";
          files[".profile"] = ProfileSourceLine(home) + "\n";
        }
        for (const auto& [name, text] : files) testing::WriteFile(home + "/" + name, text);
        auto host = std::make_shared<LocalHome>(home, call, lost);
        auto task = NewTaskSetProfile("root", profiles);
        task->BeforeEdit = [](const TaskSetProfile&) { return Error(); };
        task->SetExecutor(host);
        EXPECT_TRUE(task->Execute(Context::Background(), logger::Default()));
        std::map<std::string, std::string> now;
        for (const auto& e : std::filesystem::directory_iterator(home)) {
          now[e.path().filename().string()] = testing::ReadFile(e.path().string());
        }
        EXPECT_EQ(now, files);
      }
    }
  }
}

// The home clean-up takes the directory last, after the files in it.
TEST(SystemTest, RmHomeFilesTakesTheDirectoryLast) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  ex->On("getent", "omm:x:1:1::/home/omm:/bin/bash");
  auto task = NewTaskRmHomeFiles("omm", "c1", {".ssh", ".ssh/config", ".profile"});
  task->SetExecutor(ex);
  ASSERT_OK(task->Execute(Context::Background(), logger::Default()));
  const std::string script = ex->Commands().back();
  const size_t dir = script.find("rmdir '/home/omm/.ssh'");
  ASSERT_NE(dir, std::string::npos) << script;
  EXPECT_LT(script.find("rm -f '/home/omm/.ssh/config'"), dir);
  EXPECT_LT(script.find("rm -f '/home/omm/.profile'"), dir);
}

// The key pair the install made stays while another cluster's block of the client
// configuration names it (that cluster found the pair there and trusts its hosts with it);
// without such a block it goes, with the files the install made. Run through bash on a home
// of the test.
TEST(SystemTest, RmHomeFilesKeepsAKeyPairAnotherClusterUses) {
  auto block = [](const std::string& cluster) {
    return Sprintf("%s\nHost *\n    IdentityFile ~/.ssh/halyx_ed25519\n%s\n",
                   SSHConfigBegin(cluster), SSHConfigEnd(cluster));
  };
  const std::vector<std::string> made = {".ssh", ".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub",
                                         ".ssh/config"};
  const std::string own_lines = "Host gw\n    User me\n";
  struct Case {
    const char* name;
    std::optional<std::string> config;        // .ssh/config before; none: no file
    std::optional<std::string> config_after;  // none: gone
    bool pair_stays;
  } cases[] = {
      {"only this cluster's block", block("c1"), std::nullopt, false},
      {"another cluster's block after it", block("c1") + block("c2"), block("c2"), true},
      {"another cluster's block before it", block("c2") + block("c1"), block("c2"), true},
      {"the DBA's own lines", own_lines + block("c1"), own_lines, false},
      {"no configuration left", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string home = dir.Join("home");
    std::filesystem::create_directories(home + "/.ssh");
    testing::WriteFile(home + "/.ssh/halyx_ed25519", "private\n");
    testing::WriteFile(home + "/.ssh/halyx_ed25519.pub", "public\n");
    if (c.config) testing::WriteFile(home + "/.ssh/config", *c.config);
    auto task = NewTaskRmHomeFiles("root", "c1", made);
    task->SetExecutor(std::make_shared<LocalHome>(home));
    ASSERT_OK(task->Execute(Context::Background(), logger::Default()));
    const std::vector<std::string> pair = {".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub"};
    for (const auto& f : pair)
      EXPECT_EQ(std::filesystem::exists(home + "/" + f), c.pair_stays) << f;
    EXPECT_EQ(task->Kept(), c.pair_stays ? pair : std::vector<std::string>{});
    if (c.config_after) {
      EXPECT_EQ(testing::ReadFile(home + "/.ssh/config"), *c.config_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(home + "/.ssh/config"));
    }
    EXPECT_EQ(std::filesystem::exists(home + "/.ssh"), c.pair_stays || c.config_after.has_value());
  }
}

}  // namespace
}  // namespace halyx::taskv2
