// The user, environment, limits, library-path, cron and plain-command task kinds on a real
// host: each run, checked, and rolled back leaves the host as it was (the upper directory's
// names, and the contents of the account, limits, cron and library-path files and of the
// users' homes); two chains on one host editing the shared files at once keep each other's
// lines.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>

#include "internal/context/context.h"
#include "internal/task/taskv2/chain.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/capture_logger.h"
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
    Prepare(H());
  }

  // The users and the files the tasks edit, in their base state on host `h`.
  void Prepare(const lab::Host& h) {
    for (const char* u : {kUser, kOther}) {
      Sh(h, std::string("id -u ") + u + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + u);
    }
    // The account tools leave backups behind for good the first time; make them now.
    Sh(h, "useradd -m halyxwarm && userdel -r halyxwarm 2>/dev/null; true");
    // A directory gets its own entry in the upper layer once something is made in it; let
    // that happen now, so the snapshots compare what the tasks leave.
    Sh(h,
       "touch /etc/ld.so.conf.d/.warm && rm /etc/ld.so.conf.d/.warm && echo '0 0 1 1 *' "
       "/bin/true | crontab -u halyxs2 - && crontab -u halyxs2 -r && printf '' >> "
       "/etc/security/limits.conf");
  }

  const lab::Lab& L() const { return lab::Current(); }
  const lab::Host& H() const { return L().Direct(0); }

  executor::ExecutorPtr Make(bool root, const lab::Host* h = nullptr) {
    auto ex = lab::Connect(h != nullptr ? *h : H(),
                           root ? lab::Login::kRootKey : lab::Login::kSudoPassword);
    EXPECT_OK(ex);
    return ex.ok() ? *ex : nullptr;
  }

  std::string Sh(const std::string& cmd) { return Sh(H(), cmd); }
  std::string Sh(const lab::Host& h, const std::string& cmd) {
    auto r = L().Exec(h, cmd);
    EXPECT_OK(r) << cmd;
    return r.ok() ? strings::TrimSpace(*r) : "";
  }

  std::vector<std::string> Snapshot() { return Snapshot(H()); }
  std::vector<std::string> Snapshot(const lab::Host& h) {
    auto s = L().Changes(h);
    s.push_back(
        Sh(h,
           "cd / && sha256sum etc/passwd etc/group etc/shadow etc/gshadow etc/security/limits.conf "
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
      // The prepared processes are waited for until they run (su may take its time).
      {"kill the user's processes, not another's",
       "setsid su halyxs -c 'sleep 300' </dev/null >/dev/null 2>&1 & setsid su halyxs2 -c "
       "'sleep 301' </dev/null >/dev/null 2>&1 & " +
           lab::WaitCmd("pgrep -u halyxs -x sleep >/dev/null && pgrep -u halyxs2 -x sleep "
                        ">/dev/null"),
       [] { return NewTaskKillUserAllProc(kUser); },
       "sleep 0.5; pgrep -u halyxs >/dev/null || echo none; pgrep -u halyxs2 -x sleep >/dev/null "
       "&& echo alive",
       "none\nalive", false, "pkill -u halyxs2; true"},
      // A process that ignores SIGTERM (its shell and its sleeps alike) gets SIGKILL after
      // the grace; the task returns once none is left.
      // Its sleep runs only once its shell has set the trap.
      {"kill the user's processes, one that ignores SIGTERM too",
       "setsid su halyxs -c 'trap \"\" TERM; while sleep 1; do :; done' </dev/null >/dev/null "
       "2>&1 & " +
           lab::WaitCmd("pgrep -u halyxs -x sleep >/dev/null"),
       [] { return NewTaskKillUserAllProc(kUser); }, "pgrep -u halyxs >/dev/null || echo none",
       "none", false, "pkill -KILL -u halyxs; true"},
  };
  // The two logins' passes share nothing, so each runs on a host of its own, at once.
  if (L().DirectCount() > 1) Prepare(L().Direct(1));
  auto pass = [&](bool root, const lab::Host& h) {
    auto ex = Make(root, &h);
    ASSERT_TRUE(ex);
    ASSERT_OK(ex->ExecScript(Context::Background(), kUser, "true").err);
    for (const LabCase& c : cases) {
      SCOPED_TRACE(std::string(root ? "root on " : "sudo user on ") + h.name + ": " + c.name);
      if (!c.prepare.empty()) Sh(h, c.prepare);
      const auto before = Snapshot(h);
      auto task = c.make();
      task->SetExecutor(ex);
      Error err = task->Execute(Context::Background(), logger::Default());
      EXPECT_OK(err);
      if (!err) {
        EXPECT_EQ(Sh(h, c.check), c.want);
      }
      if (!err && c.has_rollback) {
        EXPECT_OK(task->Rollback(Context::Background(), logger::Default()));
        ExpectSame(Snapshot(h), before, "the rollback left changes");
      }
      if (!c.cleanup.empty()) Sh(h, c.cleanup);
    }
  };
  if (L().DirectCount() > 1) {
    std::thread sudo_pass(pass, false, std::cref(L().Direct(1)));
    pass(true, H());
    sudo_pass.join();
  } else {
    pass(true, H());
    pass(false, H());
  }
}

// The core directory step of a set-up through a sudo login. Where root cannot raise a hard
// limit (no CAP_SYS_RESOURCE, as in a container), a command whose core limit sudo sets to 0,0
// (its default since 1.9.13, set here for every version) cannot raise its shell's limit: the
// core settings are set all the same, and the rollback puts the host's back.
TEST_F(SystemLab, CoreDirectoryThroughSudo) {
  const std::string dir = "/srv/halyx-core";
  Sh("rm -rf " + dir);
  Sh("printf 'Defaults rlimit_core=\"0,0\"\n' > /etc/sudoers.d/halyx-core && chmod 440 "
     "/etc/sudoers.d/halyx-core");
  const std::string settings = "cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid";
  const std::string host_core = Sh(settings);
  auto ex = Make(false);
  ASSERT_TRUE(ex);
  // What the host lets the sudo command do, read rather than assumed.
  auto probe = ex->Exec(Context::Background(),
                        "ulimit -H -c; (ulimit -c unlimited) 2>/dev/null && echo raised || "
                        "echo refused");
  ASSERT_OK(probe.err);
  std::cout << "core limit of a sudo command on " << H().name << ": "
            << strings::TrimSpace(probe.output) << "\n";
  if (probe.output.find("refused") == std::string::npos) {
    std::cout << "root raises hard limits here: the refusal is not met on this host\n";
  }

  auto lg = std::make_shared<testing::CaptureLogger>();
  auto chain = NewChain("setup_db", {WithLogger(lg)});
  chain->SetExecutor(ex);
  chain->Mkdir(kUser, "1777", {dir}, false, true).SetCoreDir(dir);
  EXPECT_OK(chain->Run(Context::Background()));
  // The refusal, where the host makes one, is told and does not stop the step.
  EXPECT_EQ(lg->Has("the core file size limit of the shell cannot be raised"),
            probe.output.find("refused") != std::string::npos)
      << lg->All();
  EXPECT_EQ(Sh(settings), dir + "/core-%e-%p-%t\n1");
  EXPECT_EQ(Sh("stat -c '%U %a' " + dir), "root 1777");
  EXPECT_OK(chain->Rollback());
  EXPECT_EQ(Sh(settings), host_core);
  EXPECT_EQ(Sh("ls -d " + dir + " 2>/dev/null; true"), "");
  Sh("rm -f /etc/sudoers.d/halyx-core; rm -rf " + dir + "; printf '%s\\n' '" +
     host_core.substr(0, host_core.find('\n')) + "' > /proc/sys/kernel/core_pattern");
}

// A second set-up of a user that a first one set up (an override of an installed, stopped
// cluster) fails at a later step and rolls back: the first one's limits lines, environment
// file and source lines stay as they were; then the first one's own rollback leaves the
// host as before both.
TEST_F(SystemLab, RollbackOverAnEarlierSetUpKeepsItsLines) {
  std::vector<std::shared_ptr<UlimitForm>> forms;
  for (const char* type : {"soft", "hard"}) {
    forms.push_back(Form(kUser, type, "nofile", "1000000"));
    forms.push_back(Form(kUser, type, "nproc", "unlimited"));
  }
  auto ex = Make(true);
  ASSERT_TRUE(ex);
  ASSERT_OK(ex->ExecScript(Context::Background(), kUser, "true").err);
  // A DBA's own line of the user, unmarked, and a .profile without its last line break.
  Sh("printf 'halyxs\\tsoft\\tcore\\t0\\n' >> /etc/security/limits.conf && printf 'umask 022' >> "
     "/home/halyxs/.profile");
  const auto start = Snapshot();
  auto first = NewChain("setup_db");
  first->SetExecutor(ex);
  first->SetUlimits(forms).SetProfile(kUser, {"export PGPORT=27800"});
  ASSERT_OK(first->Run(Context::Background()));
  const auto installed = Snapshot();
  EXPECT_EQ(Sh("tail -n 2 /home/halyxs/.profile"),
            "umask 022\n[ -f '/home/halyxs/.halyx_vorelin_env' ] && . "
            "'/home/halyxs/.halyx_vorelin_env'  # halyx added");

  auto second = NewChain("setup_db");
  second->SetExecutor(ex);
  second->SetUlimits(forms)
      .SetProfile(kUser, {"export PGPORT=27850"})
      .PureCmd("tar -xzf /nonexistent/halyx.tar.gz", "", "extract", "");
  EXPECT_TRUE(second->Run(Context::Background()));
  EXPECT_EQ(Sh("cat /home/halyxs/.halyx_vorelin_env"), "export PGPORT=27800\nexport PGPORT=27850");
  ASSERT_OK(second->Rollback());
  ExpectSame(Snapshot(), installed, "the second rollback changed the first set-up's lines");
  EXPECT_EQ(Sh("grep -c '^halyxs\t.*  # halyx added$' /etc/security/limits.conf; cat "
               "/home/halyxs/.halyx_vorelin_env"),
            "4\nexport PGPORT=27800");

  ASSERT_OK(first->Rollback());
  ExpectSame(Snapshot(), start, "the first rollback left changes");
  Sh("sed -i '/^halyxs\\tsoft\\tcore\\t0$/d' /etc/security/limits.conf && cp /etc/skel/.profile "
     "/home/halyxs/.profile");
}

// An install cancelled while a host appends its limits lines: the append's command goes on
// after its interrupt (here its rename of the new file over the old one held until the
// interrupt comes, as a command that was nearly done when its caller gave it up), so the
// lines it adds reach the file after the caller stopped listening. The failed step still
// leaves the file as it was, once that command has ended.
TEST_F(SystemLab, ACutShortLimitsAppendLeavesNoLine) {
  const std::string held = "/run/halyx-mv-held";
  auto ex = Make(true);
  ASSERT_TRUE(ex);
  ASSERT_OK(ex->Exec(Context::Background(), "true").err);
  // The first mv onto the limits file (the append's rename) waits for its command's
  // interrupt, and then goes on.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    Sh("rm -f /usr/local/bin/mv " + held + "; sed -i '/^" + std::string(kUser) +
       "\t.*\t1000000  # halyx added$/d' /etc/security/limits.conf");
  }};
  Sh("rm -f " + held +
     " && cat > /usr/local/bin/mv <<'HALYX_EOF'\n#!/bin/sh\ncase \"$*\" in *' "
     "/etc/security/limits.conf') if [ ! -e " +
     held + " ]; then\n  touch " + held +
     "\n  trap 'got=1' INT\n  i=0\n  while [ -z \"$got\" ] && [ $i -lt 600 ]; do sleep 0.1; "
     "i=$((i+1)); done\nfi;; esac\nexec /usr/bin/mv \"$@\"\nHALYX_EOF\nchmod 755 "
     "/usr/local/bin/mv");
  const auto before = Snapshot();

  auto task = NewTaskSetUlimits(
      {Form(kUser, "soft", "nofile", "1000000"), Form(kUser, "hard", "nofile", "1000000")});
  task->SetExecutor(ex);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Error err;
  std::thread run([&, ctx = ctx] { err = task->Execute(ctx, logger::Default()); });
  const std::string reached = Sh(lab::WaitCmd("test -e " + held) + " && echo held; true");
  cancel();
  run.join();
  ASSERT_EQ(reached, "held") << "the append never renamed its new file";
  EXPECT_TRUE(err) << "the cancelled append succeeded";
  // The append's shells are gone (they ran on after the interrupt) before the host is judged.
  EXPECT_EQ(Sh(lab::WaitCmd("! pgrep -f 'for l in' >/dev/null", 120) + " || echo running"), "");
  ExpectSame(Snapshot(), before, "the cut-short append left changes");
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
