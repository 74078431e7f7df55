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
#include <sstream>
#include <thread>

#include "internal/console.h"
#include "internal/context/context.h"
#include "internal/encrypt/encrypt.h"
#include "internal/executor/local.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/executor/sshconn.h"
#include "test/lab/lab.h"
#include "test/testing/testing.h"

namespace halyx::executor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

using testing::ReadFile;
using testing::WriteFile;

// The logins every operation is tried with.
enum class Login { kRootKey, kSudoPassword, kSudoKey, kSudoKeyPassphrase };

struct LoginCase {
  const char* name;
  Login login;
};
const LoginCase kLogins[] = {{"root by key", Login::kRootKey},
                             {"sudo user by password", Login::kSudoPassword},
                             {"sudo user by key", Login::kSudoKey},
                             {"sudo user by key with pass phrase", Login::kSudoKeyPassphrase}};

class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::halyx::testing::ScopedTempDir();  // lives for the whole binary
    SetKnownHostsFile(dir_->Join("home/known_hosts"));
    internal::SetSpinnerOutput([](std::string_view) {});  // keep the test log readable
  }

  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
  }

  const lab::Lab& L() const { return lab::Current(); }

  v1::SSHOptionPtr Option(const lab::Host& h, Login login) const {
    auto o = v1::NewSSHOption();
    o->Host = h.address;
    o->Port = h.port;
    switch (login) {
      case Login::kRootKey:
        o->User = "root";
        o->KeyFile = L().root_key;
        break;
      case Login::kSudoPassword:
        o->User = L().sudo_user;
        o->Password = L().sudo_password;
        break;
      case Login::kSudoKey:
        o->User = L().sudo_user;
        o->KeyFile = L().sudo_key;
        break;
      case Login::kSudoKeyPassphrase:
        o->User = L().sudo_user;
        o->KeyFile = L().sudo_key_pp;
        o->Passphrase = L().sudo_key_passphrase;
        break;
    }
    return o;
  }

  ExecutorPtr Make(const lab::Host& h, Login login) const {
    auto ex = New(h.address, Option(h, login));
    EXPECT_TRUE(ex.ok()) << ex.error().Message();
    return ex.ok() ? *ex : nullptr;
  }

  std::string HostSh(const lab::Host& h, const std::string& cmd) const {
    auto r = L().Exec(h, cmd);
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error().Message();
    return r.ok() ? TrimSpace(*r) : "";
  }

  static ::halyx::testing::ScopedTempDir* dir_;
};
::halyx::testing::ScopedTempDir* SSHTest::dir_ = nullptr;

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
    SCOPED_TRACE(login == Login::kRootKey ? "root" : "sudo user");
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    auto ctx = Context::Background();

    auto dir = ex->MakeTempDir(ctx);
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    EXPECT_EQ(HostSh(h, "stat -c %a " + ShellQuote(*dir)), "755");

    // A script runs as the given user, is private while it runs and is gone afterwards.
    const std::string script =
        "id -un\nstat -c '%a %U' \"$0\"\nstat -c '%a %U' \"$(dirname \"$0\")\"\necho \"$0\"\n"
        "exit 3\n";
    for (std::string user : {std::string(), std::string("omm")}) {
      SCOPED_TRACE("script user '" + user + "'");
      auto r = ex->ExecScript(ctx, user, script);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message().rfind("exit status 3.err: ", 0), 0u) << r.err.Message();
      std::istringstream lines(r.output);
      std::string runner, file_mode, dir_mode, path;
      std::getline(lines, runner);
      std::getline(lines, file_mode);
      std::getline(lines, dir_mode);
      std::getline(lines, path);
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
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(milliseconds(300));
      c();
    });
    auto start = Clock::now();
    // A compound command too: the whole process group is interrupted.
    auto r = ex->Exec(ctx, c.login == Login::kRootKey ? "sleep 61; echo never" : "sleep 61");
    double took = Seconds(start);
    canceller.join();
    EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(r.output, "");
    std::string left = "x";
    for (int i = 0; i < 40 && !left.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      left = HostSh(h, "ps -eo pid,args | grep '[s]leep 61' || true");
    }
    EXPECT_EQ(left, "") << "the remote command is still running";
    HostSh(h, "pkill -f '^sleep 61$' || true");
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
  EXPECT_LT(Seconds(start), 1.0);
  cancel();
}

TEST_F(SSHTest, ConcurrentCommandsShareThePooledConnection) {
  const auto& h = L().Direct(1);
  auto warm = Make(h, Login::kRootKey);
  ASSERT_FALSE(warm->Exec(Context::Background(), "true").err);
  constexpr int kN = 16;
  std::vector<ExecutorPtr> exs;
  for (int i = 0; i < kN; ++i) exs.push_back(Make(h, Login::kRootKey));
  std::vector<std::string> outs(kN);
  std::vector<Error> errs(kN);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      auto r = exs[i]->Exec(Context::Background(), "sleep 1; echo " + std::to_string(i));
      outs[i] = r.output;
      errs[i] = r.err;
    });
  }
  for (auto& t : ts) t.join();
  double took = Seconds(start);
  for (int i = 0; i < kN; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_EQ(outs[i], std::to_string(i));
  }
  EXPECT_LT(took, 2.5) << "16 one-second commands took " << took << " s";
  ClientConfig cfg = dynamic_cast<PHSSHExecutor&>(*warm).Config();
  EXPECT_LE(Pool::Count(cfg), 2);  // sshd's 10 sessions per connection: at most one more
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

TEST_F(SSHTest, RestartedSSHDIsDialledAgain) {
  const auto& h = L().Direct(1);
  auto ex = Make(h, Login::kRootKey);
  ClientConfig cfg = dynamic_cast<PHSSHExecutor&>(*ex).Config();
  struct Case {
    const char* name;
    bool kill_sessions;  // also end the sshd processes that serve open connections
  } cases[] = {{"listener restarted", false}, {"every sshd killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = ex->Exec(Context::Background(), "true");
    ASSERT_FALSE(before.err) << before.err.Message();
    ASSERT_FALSE(L().RestartSSHD(h)) << "restart";
    if (c.kill_sessions) {
      HostSh(h, "pkill -f '^sshd: .*(@|\\[priv\\])' || true");
      EXPECT_EQ(HostSh(h, "pgrep -fc '^sshd: .*@' || true"), "0");  // the old connection is gone
    }
    auto r = ex->Exec(Context::Background(), "echo again");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, "again");
    EXPECT_GE(Pool::Count(cfg), 1);
  }
}

TEST_F(SSHTest, JumpHost) {
  const auto& hidden = L().Hidden();
  const lab::Host* via = L().Find(hidden.via);
  ASSERT_NE(via, nullptr);
  for (Login login : {Login::kRootKey, Login::kSudoPassword}) {
    auto o = Option(hidden, login);
    o->Proxy = Option(*via, Login::kRootKey);
    auto ex = New(hidden.address, o);
    ASSERT_TRUE(ex.ok());
    auto r = (*ex)->Exec(Context::Background(), "hostname");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, HostSh(hidden, "hostname"));
    // The SFTP session rides the bridge too.
    ::halyx::testing::ScopedTempDir tmp;
    const std::string local = tmp.path();
    WriteFile(local + "/f", "through the jump host\n", 0600);
    ASSERT_FALSE((*ex)->Transfer(Context::Background(), local + "/f", "/tmp/jumped", false));
    EXPECT_EQ(HostSh(hidden, "cat /tmp/jumped"), "through the jump host");
  }
  const std::string known = ReadFile(KnownHostsFile());
  EXPECT_NE(known.find(hidden.address), std::string::npos);
  EXPECT_NE(known.find(via->address), std::string::npos);
  // The hidden host is not reachable without the jump host.
  auto direct = Option(hidden, Login::kRootKey);
  direct->ConnTimeout = std::chrono::seconds(1);
  auto ex = New(hidden.address, direct);
  ASSERT_TRUE(ex.ok());
  EXPECT_TRUE((*ex)->Exec(Context::Background(), "true").err);
}

TEST_F(SSHTest, HostKeyRecordedThenAChangedKeyRefused) {
  const auto& h = L().Direct(L().DirectCount() - 1);
  ::halyx::testing::ScopedTempDir tmp;
  const std::string own = tmp.Join("sub/known_hosts");
  const std::string before = KnownHostsFile();
  SetKnownHostsFile(own);
  auto o = Option(h, Login::kRootKey);
  o->Password = "distinct-login";  // a pool key of its own, so this test dials
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok());
  ASSERT_FALSE((*ex)->Exec(Context::Background(), "true").err);
  const std::string recorded = ReadFile(own);
  EXPECT_NE(recorded.find(h.address), std::string::npos) << recorded;
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((own.substr(0, own.rfind('/'))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(L().ChangeHostKey(h));
  auto o2 = Option(h, Login::kRootKey);
  o2->Password = "another-login";
  auto ex2 = New(h.address, o2);
  ASSERT_TRUE(ex2.ok());
  auto r = (*ex2)->Exec(Context::Background(), "true");
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr);
  EXPECT_NE(r.err.Message().find("key mismatch"), std::string::npos) << r.err.Message();
  EXPECT_EQ(ReadFile(own), recorded) << "a changed key must not be recorded";
  SetKnownHostsFile(before);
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

TEST_F(SSHTest, SilentPeerFailsWithinTheConnectTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto o = v1::NewSSHOption();
  o->Host = "127.0.0.1";
  o->Port = ntohs(addr.sin_port);
  o->Password = "x";
  o->ConnTimeout = std::chrono::seconds(1);
  auto ex = NewPHSSHExecutor(o);  // New would give the Local executor for loopback
  auto start = Clock::now();
  auto r = ex->Exec(Context::Background(), "true");
  double took = Seconds(start);
  close(fd);
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
  EXPECT_LT(took, 1.6);
  EXPECT_GT(took, 0.9);
}

// Forwards to a real executor but hides some of the port tools.
class HidingTools : public Executor {
 public:
  HidingTools(ExecutorPtr inner, std::vector<std::string> hidden)
      : inner_(std::move(inner)), hidden_(std::move(hidden)) {}
  bool CheckSudo(const Context& c) override { return inner_->CheckSudo(c); }
  Error Download(const Context& c, const std::string& r, const std::string& l, bool p) override {
    return inner_->Download(c, r, l, p);
  }
  ExecResult Exec(const Context& c, const std::string& cmd) override {
    std::string changed = cmd;
    for (const auto& tool : hidden_) {
      const std::string probe = "command -v " + tool + " ";
      if (auto pos = changed.find(probe); pos != std::string::npos) {
        changed.replace(pos, probe.size(), "command -v no-such-tool ");
      }
    }
    return inner_->Exec(c, changed);
  }
  ExecResult ExecScript(const Context& c, const std::string& u, const std::string& s) override {
    return inner_->ExecScript(c, u, s);
  }
  std::string GetHost() const override { return inner_->GetHost(); }
  std::string GetUser() const override { return inner_->GetUser(); }
  Result<std::string> MakeTempDir(const Context& c) override { return inner_->MakeTempDir(c); }
  Error Transfer(const Context& c, const std::string& l, const std::string& r, bool p) override {
    return inner_->Transfer(c, l, r, p);
  }

 private:
  ExecutorPtr inner_;
  std::vector<std::string> hidden_;
};

TEST_F(SSHTest, PortProbesMatchThePortExactly) {
  const auto& h = L().Direct(0);
  HostSh(h,
         "nohup python3 -c 'import socket,time; s=socket.socket(); "
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"0.0.0.0\", 26000)); "
         "s.listen(); time.sleep(120)' >/dev/null 2>&1 & echo $! > /tmp/listener.pid; "
         "for i in $(seq 50); do ss -ntl | grep -q ':26000 ' && break; sleep 0.1; done");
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

double MedianMs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A sparse local file of `size` bytes (zeros; takes no space).
void SparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST_F(SSHTest, UploadDoesNotStallCommandsOnTheSameConnection) {
  const auto& h = L().Direct(0);
  auto ex = Make(h, Login::kRootKey);
  ASSERT_TRUE(ex);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big"), 200 << 20);
  auto time_true = [&] {
    auto t0 = Clock::now();
    auto r = ex->Exec(Context::Background(), "true");
    EXPECT_FALSE(r.err) << r.err.Message();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> idle, busy;
  for (int i = 0; i < 5; ++i) time_true();
  for (int i = 0; i < 30; ++i) idle.push_back(time_true());

  std::atomic<bool> done{false};
  Error up;
  std::thread uploader([&] {
    up = ex->Transfer(Context::Background(), tmp.Join("big"), "/tmp/big-upload", false);
    done = true;
  });
  while (!done) busy.push_back(time_true());
  uploader.join();
  ASSERT_FALSE(up) << up.Message();
  EXPECT_EQ(HostSh(h, "stat -c %s /tmp/big-upload"), std::to_string(200 << 20));
  HostSh(h, "rm -f /tmp/big-upload");
  ASSERT_GE(busy.size(), 5u) << "the upload ended before commands could be timed beside it";
  const double a = MedianMs(idle), b = MedianMs(busy);
  EXPECT_LE(b, 2 * a) << "median of `true`: idle " << a << " ms, during the upload " << b << " ms ("
                      << busy.size() << " commands)";
}

TEST_F(SSHTest, CombinedOutputKeepsTheArrivalOrder) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big"), 100 << 20);
  const std::string cmd =
      "for i in 1 2 3 4 5 6; do echo out$i; sleep 0.03; echo err$i >&2; sleep 0.03; done";
  const std::string want = "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\nout6\nerr6";
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(login == Login::kRootKey ? "root" : "sudo user");
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Exec(Context::Background(), cmd).output, want);
    // Also while a copy keeps the connection busy.
    std::thread uploader([&] {
      (void)ex->Transfer(Context::Background(), tmp.Join("big"), "/tmp/order-big", false);
    });
    auto r = ex->Exec(Context::Background(), cmd);
    uploader.join();
    EXPECT_EQ(r.output, want);
    HostSh(h, "rm -f /tmp/order-big");
  }
}

// Paths of the files this process holds open under `dir`.
std::vector<std::string> OpenUnder(const std::string& dir) {
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir, 0) == 0) open.push_back(target.string());
  }
  return open;
}

TEST_F(SSHTest, CancelledCopiesLetGoOfTheirFilesOnlyWhenTheLoopIsDone) {
  const auto& h = L().Direct(0);
  auto ex = Make(h, Login::kRootKey);
  ASSERT_TRUE(ex);
  ASSERT_FALSE(ex->Exec(Context::Background(), "truncate -s 300M /tmp/big-fetch").err);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big-up"), 300 << 20);
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), milliseconds(60));
    Error e = upload ? ex->Transfer(ctx, tmp.Join("big-up"), "/tmp/big-up", false)
                     : ex->Download(ctx, "/tmp/big-fetch", tmp.Join("got"), false);
    cancel();
    EXPECT_TRUE(errx::Is(e, context::DeadlineExceeded())) << e.Message();
    // A file opened now may get the number the copy's descriptor had: the copy must not
    // touch it.
    const std::string victim = tmp.Join("victim");
    int fd = open(victim.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "mine", 4), 4);
    std::this_thread::sleep_for(milliseconds(500));
    close(fd);
    EXPECT_EQ(ReadFile(victim), "mine");
    std::vector<std::string> left;
    for (int i = 0; i < 40; ++i) {
      left.clear();
      for (const auto& f : std::filesystem::directory_iterator(tmp.path())) {
        if (f.path().filename().string().find(".halyx-") != std::string::npos) {
          left.push_back(f.path().string());
        }
      }
      if (left.empty() && OpenUnder(tmp.path()).empty()) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << "temporary fetch file left: " << left.front();
    EXPECT_TRUE(OpenUnder(tmp.path()).empty()) << OpenUnder(tmp.path()).front();
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("got")));
  }
  HostSh(h, "rm -f /tmp/big-fetch /tmp/big-up");
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(SSHTest, ConnectionThreadsEndWithTheirConnections) {
  Pool::CloseAll();
  const int before = Threads();
  const auto& hidden = L().Hidden();
  auto o = Option(hidden, Login::kRootKey);
  o->Proxy = Option(*L().Find(hidden.via), Login::kRootKey);
  o->Password = "threads test";
  std::vector<ExecutorPtr> exs = {Make(L().Direct(0), Login::kRootKey),
                                  Make(L().Direct(1), Login::kSudoKey), *New(hidden.address, o)};
  for (auto& ex : exs) ASSERT_FALSE(ex->Exec(Context::Background(), "true").err);
  // Three connections (the jump host's is the first one's: same host and login).
  EXPECT_GE(Threads(), before + 3);
  Pool::CloseAll();
  EXPECT_EQ(Threads(), before) << "connection threads outlived their connections";
  // The executors dial again.
  for (auto& ex : exs) EXPECT_FALSE(ex->Exec(Context::Background(), "true").err);
}

TEST_F(SSHTest, KnownHostsFileIsNeverFollowedThroughALink) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  const std::string before = KnownHostsFile();
  WriteFile(tmp.Join("victim"), "precious\n", 0600);
  ASSERT_EQ(symlink(tmp.Join("victim").c_str(), tmp.Join("known_hosts").c_str()), 0);
  SetKnownHostsFile(tmp.Join("known_hosts"));
  auto o = Option(h, Login::kRootKey);
  o->Password = "planted link";  // a connection of its own, so this test dials
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok());
  auto r = (*ex)->Exec(Context::Background(), "true");
  SetKnownHostsFile(before);
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
  EXPECT_NE(r.err.Message().find("not a regular file"), std::string::npos) << r.err.Message();
  EXPECT_EQ(ReadFile(tmp.Join("victim")), "precious\n");
}

}  // namespace
}  // namespace halyx::executor
