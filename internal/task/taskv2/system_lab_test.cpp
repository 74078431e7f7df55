// The user, environment, limits, library-path, cron and plain-command task kinds on a real
// host: each run, checked, and rolled back leaves the host as it was (the upper directory's
// names, and the contents of the account, limits, cron and library-path files and of the
// users' homes); two chains on one host editing the shared files at once keep each other's
// lines.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/task/taskv2/chain.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

const char kUser[] = "halyxs";
const char kOther[] = "halyxs2";  // a user whose name holds the first one

struct LabCase {
  const char* name;
  std::string prepare;  // lab shell, before the snapshot
  std::function<TaskPtr()> make;
  std::string check;  // lab shell after Execute, and its output
  std::string want;
  bool has_rollback;
  std::string cleanup;  // lab shell, after the case
};

class SystemLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab::SetUpSSH(); }

  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
    for (const char* u : {kUser, kOther}) {
      Sh(std::string("id -u ") + u + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + u);
    }
    // The account tools leave backups behind for good the first time; make them now.
    Sh("useradd -m halyxwarm && userdel -r halyxwarm 2>/dev/null; true");
    // A directory gets its own entry in the upper layer once something is made in it; let
    // that happen now, so the snapshots compare what the tasks leave.
    Sh("touch /etc/ld.so.conf.d/.warm && rm /etc/ld.so.conf.d/.warm && echo '0 0 1 1 *' "
       "/bin/true | crontab -u halyxs2 - && crontab -u halyxs2 -r && printf '' >> "
       "/etc/security/limits.conf");
  }

  const lab::Lab& L() const { return lab::Current(); }
  const lab::Host& H() const { return L().Direct(0); }

  executor::ExecutorPtr Make(bool root) {
    auto ex = lab::Connect(H(), root ? lab::Login::kRootKey : lab::Login::kSudoPassword);
    EXPECT_OK(ex);
    return ex.ok() ? *ex : nullptr;
  }

  std::string Sh(const std::string& cmd) {
    auto r = L().Exec(H(), cmd);
    EXPECT_OK(r) << cmd;
    return r.ok() ? strings::TrimSpace(*r) : "";
  }

  std::vector<std::string> Snapshot() {
    auto s = L().Changes(H());
    s.push_back(
        Sh("cd / && sha256sum etc/passwd etc/group etc/shadow etc/gshadow etc/security/limits.conf "
           "etc/ld.so.conf.d/* 2>&1; ls -A /var/spool/cron/crontabs /etc/sudoers.d; cat "
           "/etc/cron.allow 2>&1; cd /home && find . -printf '%p %m %u:%g %s\\n' | sort && find . "
           "-type f -print0 | sort -z | xargs -0 -r sha256sum"));
    return s;
  }
};

// The names first, then the contents, so a failure shows what differs.
void ExpectSame(std::vector<std::string> after, std::vector<std::string> before, const char* what) {
  ASSERT_FALSE(after.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(after.back(), before.back()) << what;
  after.pop_back();
  before.pop_back();
  EXPECT_EQ(after, before) << what;
}

std::shared_ptr<UlimitForm> Form(std::string d, std::string t, std::string i, std::string v) {
  return std::make_shared<UlimitForm>(UlimitForm{d, t, i, v});
}

TEST_F(SystemLab, RunCheckAndRollBack) {
  const std::string cron_line = "*/5 * * * * [ -f ~/x ] && echo 'a' \"b\" > /dev/null";
  const std::vector<LabCase> cases = {
      {"add a new user with a password and sudo", "",
       [] { return NewTaskAddUser("halyxnew", "", "p 'w' $x", true); },
       "id -un halyxnew && id -gn halyxnew && cat /etc/sudoers.d/halyxnew",
       "halyxnew\nhalyxnew\nhalyxnew ALL=(ALL) NOPASSWD:ALL", true, ""},
      {"add a user that exists: rollback keeps it", "",
       [] { return NewTaskAddUser(kUser, "", "", false); }, "id -un halyxs", "halyxs", true, ""},
      {"add a user whose home is there (root's): the rollback keeps the home",
       "mkdir -p /home/halyxhome && echo mine > /home/halyxhome/own.txt",
       [] { return NewTaskAddUser("halyxhome", "", "", false); },
       "id -un halyxhome; cat /home/halyxhome/own.txt", "halyxhome\nmine", true,
       "rm -rf /home/halyxhome"},
      {"remove a user keeping its home (no rollback)",
       "useradd -m halyxkeep && echo mine > /home/halyxkeep/own.txt",
       [] { return NewTaskRmUser("halyxkeep", true); },
       "id -u halyxkeep >/dev/null 2>&1 || echo gone; cat /home/halyxkeep/own.txt", "gone\nmine",
       false, "rm -rf /home/halyxkeep"},
      {"remove a user (no rollback)", "useradd -m halyxgone",
       [] { return NewTaskRmUser("halyxgone"); },
       "id -u halyxgone >/dev/null 2>&1 || echo gone; test -e /home/halyxgone || echo no-home",
       "gone\nno-home", false, ""},
      {"set profile lines with quotes, dollars and blanks", "",
       [] {
         return NewTaskSetProfile(kUser,
                                  {"export A='a b'", "export B=\"$A\\\\\"", "# -n \\t stays"});
       },
       "cat /home/halyxs/.halyx_vorelin_env; tail -n1 /home/halyxs/.bashrc; tail -n1 "
       "/home/halyxs/.profile; stat -c %U:%G /home/halyxs/.halyx_vorelin_env",
       "export A='a b'\nexport B=\"$A\\\\\"\n# -n \\t stays\n"
       "[ -f '/home/halyxs/.halyx_vorelin_env' ] && . '/home/halyxs/.halyx_vorelin_env'  # halyx "
       "added\n"
       "[ -f '/home/halyxs/.halyx_vorelin_env' ] && . '/home/halyxs/.halyx_vorelin_env'  # halyx "
       "added\nhalyxs:halyxs",
       true, ""},
      {"set profile for a user without start-up files",
       "rm -f /home/halyxs2/.bashrc /home/halyxs2/.profile",
       [] { return NewTaskSetProfile(kOther, {"export X=1"}); }, "su - halyxs2 -c 'echo $X'", "1",
       true,
       "cp /etc/skel/.bashrc /etc/skel/.profile /home/halyxs2/ && chown halyxs2: "
       "/home/halyxs2/.bashrc /home/halyxs2/.profile"},
      {"limits: only this user's marked lines go on rollback",
       "printf 'halyxs2\\tsoft\\tnofile\\t10  # halyx added\\nhalyxs\\tsoft\\tcore\\t0\\n' >> "
       "/etc/security/limits.conf",
       [] {
         return NewTaskSetUlimits({Form(kUser, "soft", "nofile", "1000000"),
                                   Form(kUser, "hard", "nofile", "1000000"),
                                   Form(kUser, "soft", "nproc", "unlimited"),
                                   Form(kUser, "hard", "nproc", "unlimited")});
       },
       "grep -c '^halyxs\t.*  # halyx added$' /etc/security/limits.conf", "4", true,
       "sed -i '/^halyxs2\\?\\t/d' /etc/security/limits.conf"},
      // The rollback leaves the line (another cluster may rely on it): not rolled back here.
      {"library path that is new: a line in a new file", "",
       [] { return NewTaskSetCLib("halyx-test.conf", "/opt/halyx.lib"); },
       "cat /etc/ld.so.conf.d/halyx-test.conf", "/opt/halyx.lib", false,
       "rm -f /etc/ld.so.conf.d/halyx-test.conf"},
      {"library path already configured", "",
       [] { return NewTaskSetCLib("halyx-test.conf", "/usr/local/lib"); },
       "test -e /etc/ld.so.conf.d/halyx-test.conf || echo none", "none", true, ""},
      {"cron line with pattern characters for a user without a crontab", "",
       [cron_line] { return NewTaskSetCron("mon", cron_line, kUser); }, "crontab -u halyxs -l",
       cron_line, true, ""},
      {"cron line beside an existing one", "printf '0 1 * * * /bin/true\\n' | crontab -u halyxs -",
       [cron_line] { return NewTaskSetCron("mon", cron_line, kUser); }, "crontab -u halyxs -l",
       "0 1 * * * /bin/true\n" + cron_line, true, "crontab -u halyxs -r"},
      // The SSH sessions here run under umask 077, as on hardened hosts: crontab must still
      // be able to read the file it made.
      {"cron allow created", "", [] { return NewTaskSetCronAllow(kUser); },
       "stat -c %a /etc/cron.allow; cat /etc/cron.allow; ls /etc/cron.allow.halyx-made",
       "644\nhalyxs\n/etc/cron.allow.halyx-made", true, ""},
      {"cron allow beside another user", "echo halyxs2 > /etc/cron.allow",
       [] { return NewTaskSetCronAllow(kUser); }, "cat /etc/cron.allow", "halyxs2\nhalyxs", true,
       "rm -f /etc/cron.allow"},
      {"plain command as a user, with its rollback", "",
       [] {
         return NewTaskPureCmd("touch ~/pure && echo \"$HOME\" > ~/pure", kUser, "pure",
                               "rm -f /home/halyxs/pure");
       },
       "cat /home/halyxs/pure", "/home/halyxs", true, ""},
      {"kill the user's processes, not another's",
       "setsid su halyxs -c 'sleep 300' </dev/null >/dev/null 2>&1 & setsid su halyxs2 -c "
       "'sleep 301' </dev/null >/dev/null 2>&1 & sleep 0.5",
       [] { return NewTaskKillUserAllProc(kUser); },
       "sleep 0.5; pgrep -u halyxs >/dev/null || echo none; pgrep -u halyxs2 -x sleep >/dev/null "
       "&& echo alive",
       "none\nalive", false, "pkill -u halyxs2; true"},
  };
  for (bool root : {true, false}) {
    auto ex = Make(root);
    ASSERT_TRUE(ex);
    ASSERT_OK(ex->ExecScript(Context::Background(), kUser, "true").err);
    for (const LabCase& c : cases) {
      SCOPED_TRACE(std::string(root ? "root: " : "sudo user: ") + c.name);
      if (!c.prepare.empty()) Sh(c.prepare);
      const auto before = Snapshot();
      auto task = c.make();
      task->SetExecutor(ex);
      Error err = task->Execute(Context::Background(), logger::Default());
      EXPECT_OK(err);
      if (!err) {
        EXPECT_EQ(Sh(c.check), c.want);
      }
      if (!err && c.has_rollback) {
        EXPECT_OK(task->Rollback(Context::Background(), logger::Default()));
        ExpectSame(Snapshot(), before, "the rollback left changes");
      }
      if (!c.cleanup.empty()) Sh(c.cleanup);
    }
  }
}

TEST_F(SystemLab, TwoChainsOnOneHostKeepEachOthersLines) {
  // Two logic nodes of one host, each over its own connection, add limits and cron.allow
  // entries at once, every round under a name of its own (so a line lost to the other
  // node's rewrite stays lost); then both roll back at once (so a line resurrected by a
  // stale rewrite stays too).
  const int kRounds = 12;
  const std::vector<std::string> nodes = {"halyxa", "halyxb"};
  Sh("rm -f /etc/cron.allow");
  // Both logins have run a command (sudo leaves its first-use mark) before the snapshot.
  std::vector<executor::ExecutorPtr> execs = {Make(true), Make(false)};
  for (const auto& ex : execs) {
    ASSERT_TRUE(ex);
    ASSERT_OK(ex->Exec(Context::Background(), "true").err);
  }
  const auto before = Snapshot();
  std::vector<std::vector<ChainPtr>> chains(nodes.size());
  std::vector<std::thread> threads;
  for (size_t n = 0; n < nodes.size(); ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = nodes[n] + std::to_string(i);
        auto chain = NewChain("setup_db");
        chain->SetExecutor(execs[n]);
        chain->SetUlimits({Form(name, "soft", "nofile", "10")}).SetCronAllow(name);
        EXPECT_OK(chain->Run(Context::Background()));
        chains[n].push_back(std::move(chain));
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  for (const auto& n : nodes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Sh("grep -c '^" + n +
                 "[0-9]*\tsoft\tnofile\t10  # halyx added$' "
                 "/etc/security/limits.conf"),
              std::to_string(kRounds));
    EXPECT_EQ(Sh("grep -c '^" + n + "[0-9]*$' /etc/cron.allow"), std::to_string(kRounds));
  }
  for (size_t n = 0; n < nodes.size(); ++n) {
    threads.emplace_back([&, n] {
      // The newest chain first, as the install undoes its steps.
      for (auto it = chains[n].rbegin(); it != chains[n].rend(); ++it) {
        EXPECT_OK((*it)->Rollback());
      }
    });
  }
  for (auto& t : threads) t.join();
  ExpectSame(Snapshot(), before, "the rollbacks left changes");
}

}  // namespace
}  // namespace halyx::taskv2
