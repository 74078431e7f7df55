/*
 * Tests for FakeExecutor's scripted answers and for ForwardingExecutor. They cover rule order,
 * strict mode, errors on every call kind, download and transfer file handling, delays that end
 * with the context or a condition, concurrent recording, and a wrapper that overrides one call.
 * Each test builds its own fake and scripts it through the chained On/OnError/OnDelay/OnDelayUntil
 * calls. It then calls the fake with a background or timed context and checks both the answers and
 * the lines that Commands recorded.
 */
#include "test/testing/fake_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/errx/errx.h"
#include "internal/executor/errors.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeExecutor, FirstMatchingRuleInOrderAnswers) {
  FakeExecutor fake;
  fake.On("^systemctl status", "second-added wins nothing")
      .On("status pg", "never: an earlier rule matches")
      .On("df -h", "Filesystem Size\n", 0)
      .On("exit 3", "oops", 3);
  // Both the first and the second rule match; the first added answers.
  struct Case {
    // `err` is the expected error message, "" when the call should succeed; for the exit-3 case
    // the output "oops" is kept and also folded into the exit error text.
    std::string cmd, output, err;
  } cases[] = {
      {"systemctl status pg", "second-added wins nothing", ""},
      {"sudo df -h /data", "Filesystem Size\n", ""},
      {"sh -c 'exit 3'", "oops", "exit status 3.err: oops"},
      {"uname -r", "", ""},  // unmatched, not strict
  };
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    auto r = fake.Exec(ctx, c.cmd);
    EXPECT_EQ(r.output, c.output) << c.cmd;
    EXPECT_EQ(r.err.Message(), c.err) << c.cmd;
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.cmd);
  // Every Exec is recorded in call order, matched or not, so the recorded list equals the case
  // commands.
  EXPECT_EQ(fake.Commands(), want);
  fake.ClearCommands();
  EXPECT_TRUE(fake.Commands().empty());
}

TEST(FakeExecutor, StrictFailsUnmatchedCommandsOnly) {
  FakeExecutor fake;
  fake.Strict(true).On("^id -u$", "0\n");
  auto ctx = Context::Background();
  EXPECT_OK(fake.Exec(ctx, "id -u").err);
  // Strict mode quotes the whole recorded line, so ExecScript's failure carries the
  // "script[postgres]: " prefix.
  EXPECT_EQ(fake.Exec(ctx, "rm -rf /data").err.Message(), "fake: no rule for: rm -rf /data");
  EXPECT_EQ(fake.ExecScript(ctx, "postgres", "echo hi").err.Message(),
            "fake: no rule for: script[postgres]: echo hi");
  // Transfers and temp dirs still succeed unmatched.
  auto dir = fake.MakeTempDir(ctx);
  ASSERT_OK(dir);
  // The temp-dir counter starts at 1 and rises by one each call, even in strict mode with no rule.
  EXPECT_EQ(*dir, "/tmp/halyx-fake-1");
  EXPECT_EQ(*fake.MakeTempDir(ctx), "/tmp/halyx-fake-2");
  fake.Strict(false);
  // Turning strict off again lets the same unmatched command succeed with empty output.
  EXPECT_OK(fake.Exec(ctx, "rm -rf /data").err);
}

TEST(FakeExecutor, ErrorsReachEveryCallKind) {
  Error dial = executor::MakeSSHConnectError(Error::New("connection refused"));
  FakeExecutor fake;
  fake.OnError("^transfer ", dial)
      .OnError("^download ", dial)
      .OnError("^mktemp$", dial)
      .OnError("^script\\[\\]: ", dial);
  auto ctx = Context::Background();
  ScopedTempDir tmp;
  // Gives the transfer a real local file to read.
  std::ofstream(tmp.Join("f")) << "x";
  for (Error err : {fake.Transfer(ctx, tmp.Join("f"), "/tmp/f", false),
                    fake.Download(ctx, "/etc/hosts", tmp.path(), false),
                    fake.MakeTempDir(ctx).error(), fake.ExecScript(ctx, "", "true").err}) {
    // errx::As must find the ErrSSHConnect through each kind of call, so the rule's error is
    // passed through as it was given.
    EXPECT_NE(errx::As<executor::ErrSSHConnect>(err), nullptr) << err.Message();
  }
  // Failed calls are still recorded, each in its own line format, in call order.
  EXPECT_EQ(fake.Commands(), (std::vector<std::string>{"transfer " + tmp.Join("f") + " /tmp/f",
                                                       "download /etc/hosts " + tmp.path(),
                                                       "mktemp", "script[]: true"}));
}

TEST(FakeExecutor, DownloadWritesTheAnswerAndTransferKeepsTheFile) {
  FakeExecutor fake;
  fake.On("^download /etc/os-release ", "ID=debian\n");
  auto ctx = Context::Background();
  ScopedTempDir tmp;
  // The local path is a directory, so the answer lands in the remote base name, os-release, inside
  // it.
  ASSERT_OK(fake.Download(ctx, "/etc/os-release", tmp.path(), false));
  std::ifstream in(tmp.Join("os-release"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ID=debian");

  std::ofstream(tmp.Join("conf")) << "port = 5432\n";
  ASSERT_OK(fake.Transfer(ctx, tmp.Join("conf"), "/data/pg.conf", false));
  // Transferred holds the local file's text as read at transfer time; a remote never transferred
  // gives nullopt.
  EXPECT_EQ(fake.Transferred("/data/pg.conf"), "port = 5432\n");
  EXPECT_EQ(fake.Transferred("/data/other"), std::nullopt);
}

TEST(FakeExecutor, DelayEndsWithTheContext) {
  FakeExecutor fake;
  // Delay rules and answer rules are separate lists, so one pattern can have both a delay and an
  // answer.
  fake.OnDelay("sleepy", 10s).On("sleepy", "done");
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  // The 10s delay outlasts the 50ms timeout, so the call returns the deadline error long before
  // 5s.
  auto r = fake.Exec(ctx, "sleepy");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(errx::Is(r.err, context::DeadlineExceeded())) << r.err.Message();

  fake.OnDelay("short", 20ms);
  fake.On("short", "ok");
  start = std::chrono::steady_clock::now();
  // A background context never ends, so the full 20ms passes before the "ok" answer.
  auto r2 = fake.Exec(Context::Background(), "short");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(r2.output, "ok");
  cancel();
}

// A conditional delay ends when its condition holds, at its limit when it never does, and
// with the context.
TEST(FakeExecutor, DelayUntilEndsOnItsCondition) {
  FakeExecutor fake;
  std::atomic<bool> go{false};
  fake.OnDelayUntil(
          "gated", [&] { return go.load(); }, 10s)
      .On("gated", "ok");
  fake.OnDelayUntil(
          "never", [] { return false; }, 30ms)
      .On("never", "late");
  auto start = std::chrono::steady_clock::now();  // before the opener, which sets `go` after
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    go = true;
  });
  // This blocks until the opener sets `go` after about 50ms, then answers "ok".
  auto r = fake.Exec(Context::Background(), "gated");
  const auto waited = std::chrono::steady_clock::now() - start;
  opener.join();
  EXPECT_EQ(r.output, "ok");
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);

  start = std::chrono::steady_clock::now();
  // `ready` never holds, so the wait ends at its 30ms limit and the answer rule still applies.
  EXPECT_EQ(fake.Exec(Context::Background(), "never").output, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // No answer rule is needed: the 30ms context ends the 10s wait first and the call returns the
  // context's error.
  fake.OnDelayUntil(
      "held", [] { return false; }, 10s);
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 30ms);
  start = std::chrono::steady_clock::now();
  auto r3 = fake.Exec(ctx, "held");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(errx::Is(r3.err, context::DeadlineExceeded())) << r3.err.Message();
  cancel();
}

TEST(FakeExecutor, ConcurrentCallersAreAllRecorded) {
  auto fake = std::make_shared<FakeExecutor>();
  fake->On("^echo ", "x");
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Adding rules while other threads call Exec exercises the shared lock; "^never<t>" cannot
        // match "echo ...", so answers stay "x".
        if (i % 50 == 0) fake->On("^never" + std::to_string(t), "");
        EXPECT_EQ(fake->Exec(Context::Background(), "echo " + std::to_string(i)).output, "x");
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads × 200 calls = 1600 recorded lines, none lost.
  EXPECT_EQ(fake->Commands().size(), size_t{kThreads * kEach});
}

// The wrapper forwards everything it does not override.
class FailingUpload : public ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  Error Transfer(const Context&, const std::string&, const std::string&, bool) override {
    return Error::New("disk full");
  }
};

TEST(ForwardingExecutor, OverridesOneCallAndForwardsTheRest) {
  auto fake = std::make_shared<FakeExecutor>("192.0.2.20", "dba");
  // Sudo(false) makes CheckSudo answer false, which the wrapper must pass through.
  fake->On("^hostname$", "db1").Sudo(false);
  FailingUpload wrapped(fake);
  auto ctx = Context::Background();
  EXPECT_EQ(wrapped.Exec(ctx, "hostname").output, "db1");
  EXPECT_EQ(wrapped.GetHost(), "192.0.2.20");
  EXPECT_EQ(wrapped.GetUser(), "dba");
  EXPECT_FALSE(wrapped.CheckSudo(ctx));
  EXPECT_EQ(wrapped.Transfer(ctx, "/a", "/b", false).Message(), "disk full");
  // The overridden Transfer never reaches the fake, and GetHost, GetUser and CheckSudo are not
  // recorded, so only "hostname" appears.
  EXPECT_EQ(fake->Commands(), std::vector<std::string>{"hostname"});
}

}  // namespace
}  // namespace halyx::testing
