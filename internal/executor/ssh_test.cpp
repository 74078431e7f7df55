// The SSH executor against real sshd hosts of the lab.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/console.h"
#include "internal/context/context.h"
#include "internal/encrypt/encrypt.h"
#include "internal/executor/local.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/executor/ssh_fixture_test.h"
#include "test/lab/lab.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::executor {
namespace {

TEST_F(SSHTest, EveryLoginRunsCommandsAsRoot) {
  const auto& h = L().Direct(0);
  for (const auto& c : kLogins) {
    SCOPED_TRACE(c.name);
    auto ex = Make(h, c.login);
    ASSERT_TRUE(ex);
    auto r = ex->Exec(Context::Background(), "id -un; echo $LANG");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, "root\nen_US.UTF-8");
    EXPECT_TRUE(ex->CheckSudo(Context::Background()));
    EXPECT_EQ(ex->GetHost(), h.address);
  }
}

TEST_F(SSHTest, StoredFormSecretsAreDecrypted) {
  const auto& h = L().Direct(0);
  struct Case {
    const char* name;
    Login login;
  } cases[] = {{"password", Login::kSudoPassword}, {"pass phrase", Login::kSudoKeyPassphrase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option(h, c.login);
    std::string& secret = c.login == Login::kSudoPassword ? o->Password : o->Passphrase;
    auto enc = encrypt::Encrypt(secret);
    ASSERT_TRUE(enc.ok());
    const std::string stored = *enc;
    secret = stored;
    auto ex = New(h.address, o);
    ASSERT_TRUE(ex.ok()) << ex.error().Message();
    auto r = (*ex)->Exec(Context::Background(), "true");
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(secret, stored);  // the caller's record keeps the stored form
  }
}

TEST_F(SSHTest, EmptyUserAndPortConnectAsRootThroughSudo) {
  const auto& h = L().Direct(0);
  auto o = Option(h, Login::kRootKey);
  o->User = "";
  o->Port = 0;
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok()) << ex.error().Message();
  EXPECT_EQ((*ex)->GetUser(), "root");
  auto* ssh = dynamic_cast<PHSSHExecutor*>(ex->get());
  ASSERT_NE(ssh, nullptr);
  EXPECT_TRUE(ssh->Sudo());
  EXPECT_EQ(ssh->Config().port, 22);
  EXPECT_EQ(o->User, "");  // the caller's record is not changed
  auto r = (*ex)->Exec(Context::Background(), "id -un");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "root");
}

TEST_F(SSHTest, BadCredentialsAreConnectErrors) {
  const auto& h = L().Direct(0);
  struct Case {
    const char* name;
    std::function<void(v1::SSHOption&)> change;
    const char* want;
  } cases[] = {
      {"wrong password", [&](v1::SSHOption& o) { o.Password = "wrong-password"; },
       "unable to authenticate"},
      {"wrong pass phrase", [&](v1::SSHOption& o) { o.Passphrase = "wrong"; }, "parse private key"},
      {"missing key file", [&](v1::SSHOption& o) { o.KeyFile = "/nonexistent/key"; },
       "parse private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option(h, std::string(c.name) == "wrong password" ? Login::kSudoPassword
                                                               : Login::kSudoKeyPassphrase);
    c.change(*o);
    auto ex = New(h.address, o);
    ASSERT_TRUE(ex.ok());
    auto r = (*ex)->Exec(Context::Background(), "true");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message().rfind("SSHConnectError: ", 0), 0u) << r.err.Message();
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
    EXPECT_NE(errx::As<ErrSSHConnect>(errx::Wrap(r.err, "outer")), nullptr);
  }
}

TEST_F(SSHTest, ExitStatusTexts) {
  auto ex = Make(L().Direct(0), Login::kRootKey);
  ASSERT_TRUE(ex);
  auto silent = ex->Exec(Context::Background(), "exit 2");
  EXPECT_EQ(silent.err.Message(), "exit status 2.cmd: exit 2");
  EXPECT_EQ(silent.output, "");
  auto loud = ex->Exec(Context::Background(), "echo x; exit 2");
  EXPECT_EQ(loud.err.Message(), "exit status 2.err: x\n");
  EXPECT_EQ(loud.output, "x");
  auto masked = ex->Exec(Context::Background(), "false password=topsecret");
  EXPECT_EQ(masked.err.Message().find("topsecret"), std::string::npos) << masked.err.Message();
  auto blank = ex->Exec(Context::Background(), "printf ' \\n\\t '");
  EXPECT_FALSE(blank.err);
  EXPECT_EQ(blank.output, "");
  auto both = ex->Exec(Context::Background(), "echo out; echo err >&2");
  EXPECT_FALSE(both.err);
  EXPECT_NE(both.output.find("out"), std::string::npos);
  EXPECT_NE(both.output.find("err"), std::string::npos);
}

TEST_F(SSHTest, AwkwardValueReachesEveryShellLayerUnchanged) {
  const auto& h = L().Direct(0);
  HostSh(h, "id omm >/dev/null 2>&1 || useradd -m -s /bin/bash omm");
  const std::string value = "a \" $ ` \\ ' b  $(id) ${HOME} \\\" '\\''";
  const std::string print = "printf '%s' " + ShellQuote(value);
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    struct Case {
      const char* name;
      std::string cmd;
    } cases[] = {{"plain", print},
                 {"su double", SuDouble("omm", print)},
                 {"su single", SuSingle("omm", print)}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = ex->Exec(Context::Background(), c.cmd);
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.output, value);
    }
  }
}

TEST_F(SSHTest, TempDirsScriptsAndFiles) {
  const auto& h = L().Direct(0);
  HostSh(h, "id omm >/dev/null 2>&1 || useradd -m -s /bin/bash omm");
  ::halyx::testing::ScopedTempDir tmp;
  const std::string local = tmp.path();
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    auto ctx = Context::Background();

    auto dir = ex->MakeTempDir(ctx);
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    EXPECT_EQ(HostSh(h, "stat -c %a " + ShellQuote(*dir)), "755");

    // A script runs as the given user, is private while it runs, removes its file as its
    // first action (bash reads on from the open file, fd 255) and is gone afterwards.
    const std::string script =
        "id -un\nstat -L -c '%a %U' /proc/$$/fd/255\nstat -c '%a %U' \"$(dirname \"$0\")\"\n"
        "echo \"$0\"\ntest -e \"$0\" && echo left || echo gone\nexit 3\n";
    for (std::string user : {std::string(), std::string("omm")}) {
      SCOPED_TRACE("script user '" + user + "'");
      auto r = ex->ExecScript(ctx, user, script);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message().rfind("exit status 3.err: ", 0), 0u) << r.err.Message();
      std::istringstream lines(r.output);
      std::string runner, file_mode, dir_mode, path, running;
      std::getline(lines, runner);
      std::getline(lines, file_mode);
      std::getline(lines, dir_mode);
      std::getline(lines, path);
      std::getline(lines, running);
      EXPECT_EQ(running, "gone");
      const std::string owner = user.empty() ? ex->GetUser() : user;
      EXPECT_EQ(runner, user.empty() ? "root" : user);
      EXPECT_EQ(file_mode, "700 " + owner);
      EXPECT_EQ(dir_mode, "700 " + owner);
      ASSERT_FALSE(path.empty());
      EXPECT_EQ(HostSh(h, "test -e " + ShellQuote(path) + " && echo left || echo gone"), "gone");
    }

    // Upload and fetch back, mode kept; a directory target gets the base name.
    const std::string src = local + "/src.bin";
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    WriteFile(src, data, 0640);
    const std::string remote = *dir + "/copy.bin";
    // With a progress bar (the service has them off) the bytes are the same.
    const bool bar = login == Login::kSudoKey;
    Error up = ex->Transfer(ctx, src, remote, bar);
    ASSERT_FALSE(up) << up.Message();
    EXPECT_EQ(HostSh(h, "stat -c %a " + ShellQuote(remote)), "640");
    EXPECT_EQ(HostSh(h, "ls -a ~" + ex->GetUser() + " | grep -c tmp_halyx || true"), "0");
    Error down = ex->Download(ctx, remote, local, bar);
    ASSERT_FALSE(down) << down.Message();
    EXPECT_EQ(ReadFile(local + "/copy.bin"), data);
    const std::string named = local + "/named.bin";
    ASSERT_FALSE(ex->Download(ctx, remote, named, false));
    EXPECT_EQ(ReadFile(named), data);

    // Failures: a missing local file, a move into a missing directory, a missing remote file.
    Error missing = ex->Transfer(ctx, local + "/none", remote, false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.Message().rfind("upload file failed: ", 0), 0u) << missing.Message();
    Error bad_target = ex->Transfer(ctx, src, "/nonexistent-dir/x", false);
    ASSERT_TRUE(bad_target) << "a failed move must not pass for a transfer";
    EXPECT_EQ(bad_target.Message().rfind("upload file failed: ", 0), 0u) << bad_target.Message();
    EXPECT_TRUE(ex->Download(ctx, "/nonexistent-file", local + "/x", false));
    // A failed fetch leaves neither a new file nor a damaged old one behind.
    EXPECT_FALSE(std::filesystem::exists(local + "/x"));
    EXPECT_TRUE(ex->Download(ctx, "/nonexistent-file", named, false));
    EXPECT_EQ(ReadFile(named), data);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(local)) {
      entries += e.path().filename().string().find(".halyx-") == std::string::npos ? 0 : 1;
    }
    EXPECT_EQ(entries, 0u) << "temporary fetch files left in " << local;

    HostSh(h, "rm -rf " + ShellQuote(*dir));
  }
}

// A non-root login stages uploads in its home, which other users may be able to enter
// (Debian's homes are 0755): the staged copy is the login user's alone until it lands,
// and only then takes the local file's mode.
TEST_F(SSHTest, StagedUploadIsPrivateUntilItLands) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  auto ex = Make(h, Login::kSudoKey);
  ASSERT_TRUE(ex);
  auto ctx = Context::Background();
  auto dir = ex->MakeTempDir(ctx);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // Big enough that the copy takes a while to arrive.
  const std::string src = tmp.Join("pkg.tar.gz");
  WriteFile(src, std::string(64 << 20, 'x'), 0644);
  const std::string station = "~" + ex->GetUser() + "/.tmp_halyx_transfer_station";
  // The staged copy lands (is moved) once the watch has seen it, a minute at most, so that a
  // slow watch cannot miss it.
  const std::string seen = "/tmp/halyx-station-seen";
  HostSh(h, "rm -f " + seen +
                " && printf '%s\\n' '#!/bin/sh' 'case \"$*\" in *.tmp_halyx_transfer_station*) "
                "i=0; while [ ! -e " +
                seen +
                " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done;; esac' 'exec /bin/mv "
                "\"$@\"' > /usr/local/bin/mv && chmod 755 /usr/local/bin/mv");
  std::atomic<bool> done{false};
  std::set<std::string> modes;
  std::thread watch([&] {
    while (!done) {
      std::string m = HostSh(h, "stat -c %a " + station + " 2>/dev/null || true");
      if (!m.empty()) {
        if (modes.empty()) HostSh(h, "touch " + seen);
        modes.insert(m);
      }
    }
  });
  Error up = ex->Transfer(ctx, src, *dir + "/pkg.tar.gz", false);
  done = true;
  watch.join();
  HostSh(h, "rm -f /usr/local/bin/mv " + seen);
  ASSERT_FALSE(up) << up.Message();
  ASSERT_FALSE(modes.empty()) << "the staged copy was never seen";
  EXPECT_EQ(modes, std::set<std::string>{"600"});
  EXPECT_EQ(HostSh(h, "stat -c %a " + ShellQuote(*dir + "/pkg.tar.gz")), "644");
  HostSh(h, "rm -rf " + ShellQuote(*dir));
}

// A script for a non-root login is staged in the login's home before it moves into its
// private directory. The install is cancelled while the move runs (another node failed):
// the staged copy, which may carry a password, does not stay on the host.
TEST_F(SSHTest, CancelledScriptLeavesNoStagedCopy) {
  const auto& h = L().Direct(0);
  auto ex = Make(h, Login::kSudoKey);
  ASSERT_TRUE(ex);
  const std::string station = "~" + ex->GetUser() + "/.tmp_halyx_transfer_station";
  // The move of the staged copy says it started, then takes its time.
  HostSh(h,
         "printf '%s\\n' '#!/bin/sh' 'case \"$*\" in *.tmp_halyx_transfer_station*) touch "
         "/tmp/halyx-mv-started; sleep 30;; esac' 'exec /bin/mv \"$@\"' > /usr/local/bin/mv && "
         "chmod 755 /usr/local/bin/mv && rm -f /tmp/halyx-mv-started");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread canceller([&, c = cancel] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (HostSh(h, "test -e /tmp/halyx-mv-started && echo y || true") == "y") break;
    }
    c();
  });
  auto r = ex->ExecScript(ctx, "", "#!/bin/bash\necho 'pw=Halyx@Secret9'\n");
  done = true;
  canceller.join();
  const std::string started = HostSh(h, "test -e /tmp/halyx-mv-started && echo y || true");
  HostSh(h, "rm -f /usr/local/bin/mv /tmp/halyx-mv-started");
  EXPECT_EQ(started, "y") << "the move never ran";
  EXPECT_TRUE(r.err);
  EXPECT_EQ(HostSh(h, "test -e " + station + " && echo left || true"), "");
}

TEST_F(SSHTest, UserHome) {
  const auto& h = L().Direct(0);
  auto ex = NewPHSSHExecutor(Option(h, Login::kSudoKey));
  ex->WithSudo(true).WithEnv({"LANG=en_US.UTF-8"});
  auto home = ex->GetUserHome(Context::Background(), L().sudo_user);
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(*home, HostSh(h, "getent passwd " + L().sudo_user + " | cut -d: -f6"));
  // Each user has a home of its own, and the first answer for a user is kept.
  auto root = ex->GetUserHome(Context::Background(), "root");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(*root, "/root");
  HostSh(h, "cp /etc/passwd /tmp/passwd.keep && awk -F: -v OFS=: '$1 == \"" + L().sudo_user +
                "\" { $6 = \"/moved\" } 1' /tmp/passwd.keep > /etc/passwd");
  auto again = ex->GetUserHome(Context::Background(), L().sudo_user);
  HostSh(h, "cp /tmp/passwd.keep /etc/passwd");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *home);
  // Neither probe knows the user: "/home/" and the name.
  auto other = NewPHSSHExecutor(Option(h, Login::kRootKey));
  auto none = other->GetUserHome(Context::Background(), "no_such_user");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "/home/no_such_user");
}

TEST_F(SSHTest, CheckSudoNeedsPasswordlessSudo) {
  const auto& h = L().Direct(0);
  HostSh(h,
         "id nosudo >/dev/null 2>&1 || useradd -m -s /bin/bash nosudo; "
         "echo 'nosudo:Nosudo_pw1' | chpasswd");
  auto o = v1::NewSSHOption();
  o->Host = h.address;
  o->User = "nosudo";
  o->Password = "Nosudo_pw1";
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok());
  EXPECT_FALSE((*ex)->CheckSudo(Context::Background()));
  // A user whose sudo asks for a password.
  HostSh(h, "echo 'nosudo ALL=(ALL) ALL' > /etc/sudoers.d/nosudo; chmod 440 /etc/sudoers.d/nosudo");
  EXPECT_FALSE((*ex)->CheckSudo(Context::Background()));
  HostSh(h, "rm -f /etc/sudoers.d/nosudo");
  // The probe ran without the wrapper and left it in place.
  auto* ssh = dynamic_cast<PHSSHExecutor*>(ex->get());
  EXPECT_TRUE(ssh->Sudo());
}

TEST_F(SSHTest, CancelInterruptsTheRemoteCommand) {
  const auto& h = L().Direct(0);
  struct Case {
    const char* name;
    Login login;
    bool accept_env;  // sshd takes LC_* variables (Debian does, RHEL-like hosts do not)
  } cases[] = {{"sudo user", Login::kSudoKey, true},
               // OpenSSH refuses "signal" requests on root logins; the command's process
               // group is then interrupted from a second session.
               {"root", Login::kRootKey, true},
               {"root, sshd taking no LC_* variables", Login::kRootKey, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.accept_env) {
      HostSh(h, "sed -i.keep 's/^AcceptEnv/#AcceptEnv/' /etc/ssh/sshd_config");
      ASSERT_FALSE(L().RestartSSHD(h));
    }
    auto o = Option(h, c.login);
    o->Password = std::string("own connection: ") + c.name;  // dialled under this sshd
    auto made = New(h.address, o);
    ASSERT_TRUE(made.ok());
    auto ex = *made;
    ASSERT_FALSE(ex->Exec(Context::Background(), "true").err);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    // Cancelled once the command runs on the host.
    bool ran = false;
    Clock::time_point cancelled;
    std::thread canceller([&, c = cancel] {
      ran = HostWaitsFor(h, "pgrep -fx 'sleep 61' >/dev/null");
      cancelled = Clock::now();
      c();
    });
    // A compound command too: the whole process group is interrupted.
    auto r = ex->Exec(ctx, c.login == Login::kRootKey ? "sleep 61; echo never" : "sleep 61");
    auto returned = Clock::now();
    canceller.join();
    EXPECT_TRUE(ran) << "the command never ran";
    EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
    // Not the command's minute.
    EXPECT_LT(std::chrono::duration<double>(returned - cancelled).count(), 30.0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(StillRunning(h, "[s]leep 61"), "") << "the remote command is still running";
    if (!c.accept_env) {
      HostSh(h, "mv /etc/ssh/sshd_config.keep /etc/ssh/sshd_config");
      ASSERT_FALSE(L().RestartSSHD(h));
    }
  }
  // A deadline ends a command the same way.
  auto ex = Make(h, Login::kRootKey);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), milliseconds(300));
  auto start = Clock::now();
  auto r = ex->Exec(ctx, "sleep 62");
  EXPECT_TRUE(errx::Is(r.err, context::DeadlineExceeded())) << r.err.Message();
  EXPECT_LT(Seconds(start), 30.0);
  cancel();
}

// An interrupt can be lost (sudo drops one that lands while it starts the command) or
// survived: it is said again until the command ends.
TEST_F(SSHTest, InterruptIsSaidAgainUntilTheCommandEnds) {
  const auto& h = L().Direct(0);
  for (Login login : {Login::kSudoKey, Login::kRootKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    // The first interrupt only arms the second. The shell waits in "wait", so that the
    // interrupt reaches it whether it is sent to the group or only to the shell.
    const std::string line =
        "trap 'trap - INT' INT; while :; do sleep 0.2 & wait $!; done; echo survived63";
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    // Cancelled once the loop runs (its trap is set before its first sleep).
    bool ran = false;
    std::thread canceller([&, c = cancel] {
      ran = HostWaitsFor(h, "pgrep -fx 'sleep 0.2' >/dev/null");
      c();
    });
    auto r = ex->Exec(ctx, line);
    canceller.join();
    EXPECT_TRUE(ran) << "the loop never ran";
    EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
    EXPECT_EQ(StillRunning(h, "[s]urvived63"), "") << "the remote command is still running";
  }
}

// A cancelled command has ended, or has been given up, when its call returns: what it does
// on the host after the interrupt is done by then, so that a step's undo runs after it, not
// beside it. One that ignores the interrupt is given up, not waited for.
TEST_F(SSHTest, CancelReturnsOnceTheCommandEnded) {
  const auto& h = L().Direct(0);
  for (Login login : {Login::kSudoKey, Login::kRootKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    const std::string file = "/tmp/halyx-after-interrupt";
    HostSh(h, "rm -f " + file);
    struct Case {
      const char* name;
      std::string line;
      bool ends;  // on the interrupt (else it ignores it)
    } cases[] = {
        // On the interrupt it takes a second to write its file, deaf to further interrupts.
        {"ends a second after the interrupt",
         "trap 'trap \"\" INT; sleep 1; touch " + file +
             "; exit 130' INT; while :; do sleep 0.2 & wait $!; done",
         true},
        {"ignores the interrupt", "trap '' INT; sleep 0.3; sleep 64", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [ctx, cancel] = context::WithCancel(Context::Background());
      bool ran = false;
      Clock::time_point cancelled;
      std::thread canceller([&, cancel = cancel, pattern = c.ends ? "sleep 0.2" : "sleep 64"] {
        ran = HostWaitsFor(h, std::string("pgrep -fx '") + pattern + "' >/dev/null");
        cancelled = Clock::now();
        cancel();
      });
      auto r = ex->Exec(ctx, c.line);
      const double took = std::chrono::duration<double>(Clock::now() - cancelled).count();
      canceller.join();
      EXPECT_TRUE(ran) << "the command never ran";
      EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
      if (c.ends) {
        EXPECT_EQ(HostSh(h, "test -e " + file + " && echo written || true"), "written")
            << "returned before the interrupted command ended";
      } else {
        EXPECT_LT(took, 20.0) << "waited for a command that ignores its interrupt";
        HostSh(h, "pkill -fx 'sleep 64' || true");
      }
    }
    HostSh(h, "rm -f " + file);
  }
}

// A cancelled command run as another user ends on the host with everything it started:
// `su - USER -c` puts the user's command in a session of its own, where an interrupt of su
// and its shell never reaches it. Also when it ignores the interrupt (it is killed after the
// grace), and for a script run as that user.
TEST_F(SSHTest, CancelEndsTheWholeProcessTreeOnTheHost) {
  const auto& h = L().Direct(2);
  const std::string user = "cancelu";
  HostSh(h, "id " + user + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + user);
  struct Case {
    const char* name;
    std::string command;  // as the caller gives it; "" runs `script` as the user
    std::string script;
    std::string pattern;  // the process that must not outlive the cancel (pgrep -fx)
  } cases[] = {
      {"su", SuSingle(user, "sleep 611; echo never"), "", "sleep 611"},
      {"su, a pipeline in the background", SuSingle(user, "sleep 612 | cat & wait"), "",
       "sleep 612"},
      {"su, interrupt ignored", SuSingle(user, "trap '' INT TERM HUP; sleep 613"), "", "sleep 613"},
      {"script as the user", "", "sleep 614\n", "sleep 614"},
  };
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [ctx, cancel] = context::WithCancel(Context::Background());
      bool ran = false;
      std::thread canceller([&, cancel = cancel] {
        ran = HostWaitsFor(h, "pgrep -fx " + ShellQuote(c.pattern) + " >/dev/null");
        cancel();
      });
      auto r = c.command.empty() ? ex->ExecScript(ctx, user, c.script) : ex->Exec(ctx, c.command);
      canceller.join();
      EXPECT_TRUE(ran) << "the command never ran";
      EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
      // Bracketed, so that the pattern does not match the grep that looks for it.
      const std::string bracketed = "[" + c.pattern.substr(0, 1) + "]" + c.pattern.substr(1);
      EXPECT_EQ(StillRunning(h, bracketed), "") << "left running on the host";
      EXPECT_EQ(HostSh(h, "pgrep -u " + user + " -l || true"), "")
          << "a process of the user is left";
    }
  }
  HostSh(h, "pkill -KILL -u " + user + " || true; userdel -r " + user + " 2>/dev/null || true");
}

// A script may carry secrets: while it is uploaded and run it never exists as a named file
// on the service's machine, so nothing is left there whatever ends the process.
TEST_F(SSHTest, ScriptIsNeverALocalFile) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread watcher([&] {
      while (!done) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path(), ec)) {
          seen.insert(e.path().filename().string());
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    auto r = ex->ExecScript(Context::Background(), "", "echo 'secret: Local@pw1'\nsleep 0.5\n");
    done = true;
    watcher.join();
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, "secret: Local@pw1");
    EXPECT_TRUE(seen.empty()) << *seen.begin();
  }
  if (old) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A script whose run is cancelled leaves no copy on the host: it may carry secrets.
TEST_F(SSHTest, CancelledScriptLeavesNoCopy) {
  const auto& h = L().Direct(0);
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    std::set<std::string> before;
    for (const std::string& c : L().Changes(h)) before.insert(c);
    for (int delay_ms : {0, 1, 2, 5, 10, 300}) {
      SCOPED_TRACE(delay_ms);
      auto [ctx, cancel] = context::WithCancel(Context::Background());
      std::thread canceller([c = cancel, delay_ms] {
        std::this_thread::sleep_for(milliseconds(delay_ms));
        c();
      });
      auto r = ex->ExecScript(ctx, "", "echo 'secret: Cancel@pw1'\nsleep 63\n");
      canceller.join();
      EXPECT_TRUE(r.err);
      for (const std::string& c : L().Changes(h)) {
        if (c.rfind("tmp/", 0) == 0 && c != "tmp/") {
          EXPECT_EQ(before.count(c), 1u) << "left on the host: " << c;
        }
      }
    }
  }
}

TEST_F(SSHTest, TwoTransfersForOneUserDoNotMix) {
  const auto& h = L().Direct(1);
  ::halyx::testing::ScopedTempDir tmp;
  const std::string local = tmp.path();
  const std::string da(4 << 20, 'a'), db(4 << 20, 'b');
  WriteFile(local + "/a", da, 0644);
  WriteFile(local + "/b", db, 0644);
  struct Case {
    const char* name;
    Login first, second;
  } cases[] = {{"one login", Login::kSudoKey, Login::kSudoKey},
               // Two connections of one user: the staging file in the home is the same.
               {"key and password of one user", Login::kSudoKey, Login::kSudoPassword}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Make(h, c.first);
    auto b = Make(h, c.second);
    for (int round = 0; round < 3; ++round) {
      Error ea, eb;
      std::thread ta(
          [&] { ea = a->Transfer(Context::Background(), local + "/a", "/tmp/ta", false); });
      std::thread tb(
          [&] { eb = b->Transfer(Context::Background(), local + "/b", "/tmp/tb", false); });
      ta.join();
      tb.join();
      ASSERT_FALSE(ea) << ea.Message();
      ASSERT_FALSE(eb) << eb.Message();
      EXPECT_EQ(HostSh(h, "tr -d a < /tmp/ta | wc -c; stat -c %s /tmp/ta"),
                "0\n" + std::to_string(da.size()));
      EXPECT_EQ(HostSh(h, "tr -d b < /tmp/tb | wc -c; stat -c %s /tmp/tb"),
                "0\n" + std::to_string(db.size()));
      Error fa, fb;
      std::thread tc(
          [&] { fa = a->Download(Context::Background(), "/tmp/ta", local + "/ra", false); });
      std::thread td(
          [&] { fb = b->Download(Context::Background(), "/tmp/tb", local + "/rb", false); });
      tc.join();
      td.join();
      ASSERT_FALSE(fa) << fa.Message();
      ASSERT_FALSE(fb) << fb.Message();
      EXPECT_TRUE(ReadFile(local + "/ra") == da);
      EXPECT_TRUE(ReadFile(local + "/rb") == db);
    }
  }
}

TEST_F(SSHTest, ServiceOwnAddressGetsLocal) {
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("localhost"), L().lab_address}) {
    SCOPED_TRACE(host);
    auto ex = New(host, Option(L().Direct(0), Login::kRootKey));
    ASSERT_TRUE(ex.ok()) << ex.error().Message();
    EXPECT_NE(dynamic_cast<Local*>(ex->get()), nullptr);
    EXPECT_EQ((*ex)->GetHost(), "");
    EXPECT_EQ((*ex)->Exec(Context::Background(), "true").err.Message(), "never get here");
  }
  auto none = New(L().Direct(0).address, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("ssh option is nil"), std::string::npos);
}

// Forwards to a real executor but hides some of the port tools.
class HidingTools : public ::halyx::testing::ForwardingExecutor {
 public:
  HidingTools(ExecutorPtr inner, std::vector<std::string> hidden)
      : ForwardingExecutor(std::move(inner)), hidden_(std::move(hidden)) {}
  ExecResult Exec(const Context& c, const std::string& cmd) override {
    std::string changed = cmd;
    for (const auto& tool : hidden_) {
      const std::string probe = "command -v " + tool + " ";
      if (auto pos = changed.find(probe); pos != std::string::npos) {
        changed.replace(pos, probe.size(), "command -v no-such-tool ");
      }
    }
    return ForwardingExecutor::Exec(c, changed);
  }

 private:
  std::vector<std::string> hidden_;
};

TEST_F(SSHTest, PortProbesMatchThePortExactly) {
  const auto& h = L().Direct(0);
  HostSh(h,
         "nohup python3 -c 'import socket,time; s=socket.socket(); "
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"0.0.0.0\", 26000)); "
         "s.listen(); time.sleep(600)' >/dev/null 2>&1 & echo $! > /tmp/listener.pid");
  ASSERT_TRUE(HostWaitsFor(h, "ss -ntl | grep -q ':26000 '")) << "the listener never listened";
  auto ex = Make(h, Login::kSudoKey);
  struct Case {
    const char* name;
    std::vector<std::string> hidden;
  } cases[] = {{"lsof", {}}, {"netstat", {"lsof"}}, {"ss", {"lsof", "netstat"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HidingTools probe(ex, c.hidden);
    auto busy = IsPortFree(probe, 26000);
    ASSERT_TRUE(busy.ok()) << busy.error().Message();
    EXPECT_FALSE(*busy);
    auto prefix = IsPortFree(probe, 2600);
    ASSERT_TRUE(prefix.ok()) << prefix.error().Message();
    EXPECT_TRUE(*prefix) << ":2600 must not match 26000";
    auto ssh = IsPortFree(probe, 22);
    ASSERT_TRUE(ssh.ok());
    EXPECT_FALSE(*ssh);
  }
  HidingTools none(ex, {"lsof", "netstat", "ss"});
  auto r = IsPortFree(none, 22);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no available tool for checking port, attempt: [lsof netstat ss]");
  HostSh(h, "kill $(cat /tmp/listener.pid) || true");
}

}  // namespace

}  // namespace halyx::executor
