// What the connection pool keeps over time, against real sshd hosts of the lab: failed
// logins leave nothing, unused connections close after the idle time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/executor/errors.h"
#include "internal/executor/ssh_fixture_test.h"
#include "internal/executor/sshconn.h"

namespace halyx::executor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int Entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The process's open descriptors and threads.
struct Usage {
  int fds = 0;
  int threads = 0;
};

Usage Now() { return {Entries("/proc/self/fd"), Entries("/proc/self/task")}; }

// Polls `done` every 20 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class PoolTest : public SSHTest {
 protected:
  void SetUp() override {
    SSHTest::SetUp();
    if (IsSkipped()) return;
    Pool::CloseAll();
    saved_idle_ = Pool::IdleTimeout();
  }
  void TearDown() override {
    Pool::SetIdleTimeout(saved_idle_);
    Pool::CloseAll();
  }

  // Sessions of sshd on `h` that serve a connection of `user` ("sshd: user@notty" and the
  // privileged half of a non-root login).
  int SSHDSessions(const lab::Host& h, const std::string& user) const {
    const std::string n =
        HostSh(h, "pgrep -fc " + ShellQuote("^sshd: " + user + "(@| \\[priv\\])") + " || true");
    return n.empty() ? -1 : std::stoi(n);
  }

  Duration saved_idle_{};
};

TEST_F(PoolTest, FailedLoginsLeaveNothingBehind) {
  const auto& h = L().Direct(0);
  const Usage before = Now();
  // sshd delays each refusal by seconds: a few at once (below its MaxStartups of 10).
  constexpr int kRounds = 3, kAtOnce = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> ts;
    std::vector<Error> errs(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      ts.emplace_back([&, i] {
        auto o = Option(h, Login::kSudoPassword);
        o->Password = "wrong-" + std::to_string(round * kAtOnce + i);  // a pool key each
        errs[i] = NewPHSSHExecutor(o)->Exec(Context::Background(), "true").err;
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& e : errs) {
      ASSERT_TRUE(e);
      ASSERT_NE(errx::As<ErrSSHConnect>(e), nullptr) << e.Message();
    }
  }
  // Dropped and joined by the caller that saw the dial fail: nothing to wait for.
  const Usage after = Now();
  EXPECT_EQ(Pool::Keys(), 0);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
}

TEST_F(PoolTest, UnusedConnectionsCloseAfterTheIdleTimeout) {
  const auto& h0 = L().Direct(0);
  const auto& h1 = L().Direct(1);
  ASSERT_TRUE(WaitFor([&] { return SSHDSessions(h0, "root") == 0; }, seconds(30)))
      << "connections of earlier tests still served";
  const Usage before = Now();
  Pool::SetIdleTimeout(std::chrono::minutes(1));  // until the connections are counted
  auto root = Make(h0, Login::kRootKey);
  auto sudo = Make(h1, Login::kSudoPassword);
  // A peak beyond one connection's sessions opens a second connection for the same login:
  // each command waits until all have arrived on the host, so they run at once however slow
  // the machine is, and they can only with a second connection.
  constexpr int kAtOnce = kSessionsPerConn + 2;
  const std::string dir = "/tmp/halyx-peak-" + std::to_string(::getpid());
  const std::string wait = "mkdir -p " + dir + " && touch " + dir + "/$N && n=0; while [ \"$(ls " +
                           dir + " | wc -l)\" -lt " + std::to_string(kAtOnce) +
                           " ]; do n=$((n+1)); [ $n -gt 2400 ] && exit 7; sleep 0.05; done";
  std::vector<std::thread> ts;
  std::vector<Error> errs(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i) {
    ts.emplace_back([&, i] {
      auto ex = Make(h0, Login::kRootKey);  // one executor runs one command at a time
      errs[i] = ex->Exec(Context::Background(), "N=" + std::to_string(i) + "; " + wait).err;
    });
  }
  for (auto& t : ts) t.join();
  HostSh(h0, "rm -rf " + dir);
  for (const auto& e : errs) ASSERT_FALSE(e) << e.Message();
  ASSERT_FALSE(sudo->Exec(Context::Background(), "true").err);
  const ClientConfig root_cfg = dynamic_cast<PHSSHExecutor&>(*root).Config();
  EXPECT_GE(Pool::Count(root_cfg), 2);
  EXPECT_EQ(Pool::Keys(), 2);

  Pool::SetIdleTimeout(milliseconds(600));
  // A connection in use is not idle, however long its command runs.
  auto long_run = root->Exec(Context::Background(), "sleep 1.5 && echo still");
  ASSERT_FALSE(long_run.err) << long_run.err.Message();
  EXPECT_EQ(long_run.output, "still");

  EXPECT_TRUE(WaitFor([] { return Pool::Keys() == 0; }, seconds(30))) << Pool::Keys();
  EXPECT_TRUE(WaitFor(
      [&] {
        Usage u = Now();
        return u.fds == before.fds && u.threads == before.threads;
      },
      seconds(30)))
      << "fds " << Now().fds << " (was " << before.fds << "), threads " << Now().threads << " (was "
      << before.threads << ")";
  EXPECT_TRUE(WaitFor([&] { return SSHDSessions(h0, "root") == 0; }, seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return SSHDSessions(h1, L().sudo_user) == 0; }, seconds(30)));
  // The executors dial again.
  EXPECT_FALSE(root->Exec(Context::Background(), "true").err);
  EXPECT_FALSE(sudo->Exec(Context::Background(), "true").err);
}

// A connection through a jump host runs over one end of a socket pair that its forward
// hands to libssh; libssh leaves that end open when the session goes. Each such connection,
// dialled and closed for idleness, leaves the process's descriptors where they were.
TEST_F(PoolTest, JumpHostConnectionsLeaveNoDescriptorBehind) {
  const auto& hidden = L().Hidden();
  const lab::Host* via = L().Find(hidden.via);
  ASSERT_NE(via, nullptr);
  const Usage before = Now();
  Pool::SetIdleTimeout(milliseconds(300));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto o = Option(hidden, round % 2 ? Login::kSudoPassword : Login::kRootKey);
    o->Proxy = Option(*via, Login::kRootKey);
    auto ex = New(hidden.address, o);
    ASSERT_TRUE(ex.ok()) << ex.error().Message();
    auto r = (*ex)->Exec(Context::Background(), "hostname");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, HostSh(hidden, "hostname"));
    ASSERT_TRUE(WaitFor([] { return Pool::Keys() == 0; }, seconds(30))) << Pool::Keys();
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        Usage u = Now();
        return u.fds == before.fds && u.threads == before.threads;
      },
      seconds(30)))
      << "fds " << Now().fds << " (was " << before.fds << "), threads " << Now().threads << " (was "
      << before.threads << ")";
}

TEST_F(PoolTest, OldPasswordStopsWorkingOnceItsConnectionIdles) {
  const auto& h = L().Direct(1);
  const std::string user = "pooltest";
  HostSh(h, "id " + user + " >/dev/null 2>&1 || useradd -m " + user + "; echo " + user +
                ":old-Passw0rd | chpasswd");
  Pool::SetIdleTimeout(milliseconds(600));
  auto login = [&](const std::string& password) {
    auto o = Option(h, Login::kSudoPassword);
    o->User = user;
    o->Password = password;
    auto ex = NewPHSSHExecutor(o);
    ex->WithSudo(false);  // the user has no sudo
    return ex;
  };
  auto old_login = login("old-Passw0rd");
  ASSERT_FALSE(old_login->Exec(Context::Background(), "true").err);
  HostSh(h, "echo " + user + ":new-Passw0rd | chpasswd");
  const ClientConfig old_cfg = dynamic_cast<PHSSHExecutor&>(*old_login).Config();
  EXPECT_TRUE(WaitFor([&] { return Pool::Count(old_cfg) == 0; }, seconds(30)));
  auto r = login("old-Passw0rd")->Exec(Context::Background(), "true");
  EXPECT_TRUE(r.err) << "the old password still works through its pooled connection";
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
  EXPECT_FALSE(login("new-Passw0rd")->Exec(Context::Background(), "true").err);
  Pool::CloseAll();
  HostSh(h, "pkill -u " + user + " || true; userdel -r " + user + " 2>/dev/null || true");
}

}  // namespace
}  // namespace halyx::executor
