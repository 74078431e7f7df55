// Command texts of the user, environment, limits, library-path, cron and plain-command task
// kinds, run and rolled back against scripted host answers.
#include "internal/task/taskv2/system.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/task/taskv2/chain.h"
#include "test/testing/fake_executor.h"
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
    "echo 'home found'; else echo 'home missing'; fi; fi";
const char kUseradd[] =
    "id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'dbgrp' && useradd -m -s '/bin/bash' -g "
    "'dbgrp' 'omm')";
const char kUid[] = "id -u 'omm' 2>/dev/null || true";
const char kPkill[] = "pkill -KILL -u 'omm' 2>/dev/null || true";
const char kUserdel[] =
    "test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -rf 'omm' || [ $? -eq 6 "
    "]";
const char kUserdelKeepHome[] =
    "test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -f 'omm' || [ $? -eq 6 "
    "]";
const char kGetent[] =
    "id -u 'omm' > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 && getent passwd 'omm' "
    "|| echo \"\"";
const char kRmProfile[] =
    "rm -f '/home/omm/.halyx_vorelin_env' && if test -f '/home/omm/.bashrc'; then sed -i '/  # "
    "halyx added$/d' '/home/omm/.bashrc'; fi && if test -f '/home/omm/.profile'; then sed -i '/  "
    "# halyx added$/d' '/home/omm/.profile'; fi";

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
      {"add user fails",
       [] { return NewTaskAddUser("omm", "", "", false); },
       {{"^if u=", "home missing", 0}, {"useradd -m", "no", 9}},
       {kProbe,
        "id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'omm' && useradd -m -s '/bin/bash' -g "
        "'omm' 'omm')",
        kUid},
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
       {kProbe, kUseradd, kUid},
       "read the uid of os user omm: uid of os user omm: unexpected answer \"omm\"",
       {}},
      {"remove user", [] { return NewTaskRmUser("omm"); }, {}, {kUserdel}, "", {}},
      {"remove user keeping the home",
       [] { return NewTaskRmUser("omm", true); },
       {},
       {kUserdelKeepHome},
       "",
       {}},
      {"kill user processes",
       [] { return NewTaskKillUserAllProc("omm"); },
       {},
       {"ipcs -s|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -s 2>/dev/null;"
        "ipcs -m|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -m 2>/dev/null;"
        "ipcs -q|awk -v u='omm' '$3==u {print $2}'| xargs -r -n1 ipcrm -q 2>/dev/null;"
        "pkill -u 'omm' 2>/dev/null || true"},
       "",
       {}},

      {"set profile: a script as the user; rollback drops the file and the marked lines",
       [] {
         return NewTaskSetProfile("omm", {"export A='x y'", "export B=$A"});
       },
       {{"getent", "omm:x:1:1::/home/omm:/bin/bash", 0}},
       {kGetent, "script[omm]: #!/usr/bin/env bash"},
       "",
       {kRmProfile}},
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

      {"ulimits: four marked lines; rollback takes only that user's",
       [] {
         return NewTaskSetUlimits(
             {Form("omm", "soft", "nofile", "1000000"), Form("omm", "hard", "nproc", "unlimited")});
       },
       {},
       {"printf '%s\\n' 'omm\tsoft\tnofile\t1000000  # halyx added\nomm\thard\tnproc\tunlimited  "
        "# halyx added' >> '/etc/security/limits.conf'"},
       "",
       {"sed -i '/^omm\\t.*  # halyx added$/d' '/etc/security/limits.conf'"}},
      {"ulimits: a domain with pattern characters is matched literally",
       [] { return NewTaskSetUlimits({Form("@db.*", "soft", "core", "0")}); },
       {},
       {"printf '%s\\n' '@db.*\tsoft\tcore\t0  # halyx added' >> '/etc/security/limits.conf'"},
       "",
       {"sed -i '/^@db\\.\\*\\t.*  # halyx added$/d' '/etc/security/limits.conf'"}},

      {"core dir: saved pattern written back exactly",
       [] { return NewTaskSetCoreDir("/data/core"); },
       {{"cat /proc", "|/usr/lib/crash 'handler' %p\n0", 0}},
       {" cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid",
        "ulimit -c unlimited; ulimit -c unlimited -S && echo 1 > /proc/sys/kernel/core_uses_pid "
        "&& echo '/data/core/core-%e-%p-%t' > /proc/sys/kernel/core_pattern"},
       "",
       {"echo '|/usr/lib/crash '\\''handler'\\'' %p' > /proc/sys/kernel/core_pattern && echo '0' "
        "> /proc/sys/kernel/core_uses_pid"}},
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
       {"grep -sFx -e '/usr/local/lib' /etc/ld.so.conf /etc/ld.so.conf.d/* && echo -n exist || "
        "printf '%s\\n' '/usr/local/lib' >> '/etc/ld.so.conf.d/halyx.conf'"},
       "",
       {}},
      // Another cluster's install on the host may have found the line since: it stays.
      {"library path appended: the rollback leaves the line",
       [] { return NewTaskSetCLib("halyx.conf", "/opt/a.b/lib"); },
       {},
       {"grep -sFx -e '/opt/a.b/lib' /etc/ld.so.conf /etc/ld.so.conf.d/* && echo -n exist || "
        "printf '%s\\n' '/opt/a.b/lib' >> '/etc/ld.so.conf.d/halyx.conf'"},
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
       {R"(su - 'omm' -c 'cat <(crontab -l 2>/dev/null) <(printf '\''%s\n'\'' '\''*/1 * * * * [ -f ~/x ] && a '\''\'\'''\''b'\''\'\'''\'' "c"'\'') | crontab -')"},
       "",
       {R"(su - 'omm' -c 'rest=$(crontab -l 2>/dev/null | grep -vxF -e '\''*/1 * * * * [ -f ~/x ] && a '\''\'\'''\''b'\''\'\'''\'' "c"'\''); if [ -n "$rest" ]; then printf '\''%s\n'\'' "$rest" | crontab -; else crontab -r 2>/dev/null || true; fi')"}},
      {"cron allow: a file it makes gets its note; the rollback drops both once empty",
       [] { return NewTaskSetCronAllow("omm"); },
       {},
       {"{ [ -f '/etc/cron.allow' ] || { touch '/etc/cron.allow' && chmod 644 '/etc/cron.allow' "
        "&& touch '/etc/cron.allow.halyx-made'; }; } && sed -i '/^omm$/d' '/etc/cron.allow' && "
        "printf '%s\\n' 'omm' >> '/etc/cron.allow'"},
       "",
       {"if [ -f '/etc/cron.allow' ]; then sed -i '/^omm$/d' '/etc/cron.allow'; fi; if [ -f "
        "'/etc/cron.allow.halyx-made' ] && { [ ! -f '/etc/cron.allow' ] || [ ! -s "
        "'/etc/cron.allow' ]; }; then rm -f '/etc/cron.allow' '/etc/cron.allow.halyx-made' && "
        "echo removed; fi"}},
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
    EXPECT_NE(ex->Commands()[0].find(">> '/etc/ld.so.conf.d/" + file + "'"), std::string::npos)
        << ex->Commands()[0];
  }
}

// Two chains of one host set their core pattern: the host's own is read once, by the
// first; a rollback while the other is still set up leaves the other's pattern, and the
// last one puts the host's own back.
TEST(SystemTest, CoreSettingsOfTwoChainsOnOneHost) {
  auto a = std::make_shared<testing::FakeExecutor>("192.0.2.78");
  auto b = std::make_shared<testing::FakeExecutor>("192.0.2.78");
  for (auto& f : {a, b}) f->On("cat /proc", "|/usr/lib/handler %p\n0");
  auto ta = NewTaskSetCoreDir("/a");
  auto tb = NewTaskSetCoreDir("/b");
  ta->SetExecutor(a);
  tb->SetExecutor(b);
  auto lg = logger::Default();
  ASSERT_OK(ta->Execute(Context::Background(), lg));
  ASSERT_OK(tb->Execute(Context::Background(), lg));
  for (const auto& c : b->Commands()) EXPECT_EQ(c.find("cat /proc"), std::string::npos) << c;
  a->ClearCommands();
  b->ClearCommands();
  ASSERT_OK(ta->Rollback(Context::Background(), lg));
  EXPECT_EQ(a->Commands(),
            std::vector<std::string>{"echo '/b/core-%e-%p-%t' > /proc/sys/kernel/core_pattern"});
  ASSERT_OK(tb->Rollback(Context::Background(), lg));
  EXPECT_EQ(b->Commands(), std::vector<std::string>{
                               "echo '|/usr/lib/handler %p' > /proc/sys/kernel/core_pattern && "
                               "echo '0' > /proc/sys/kernel/core_uses_pid"});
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
