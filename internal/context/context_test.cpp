/*
 * Tests cancellation through a value node, deadline-bounded waits, cross-thread wake-up, and
 * Go-compatible duration parsing and printing.
 */
#include "internal/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/context/duration.h"

namespace halyx::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  // The WithValue middle node is not cancellable, so the grandchild's hook sits on parent, and
  // cancel() reaches it past that node.
  auto [parent, cancel] = WithCancel(Context::Background());
  auto child = WithValue(parent, "k", std::string("v"));
  auto [grandchild, cancel2] = WithCancel(child);
  std::atomic<int> fired{0};
  grandchild.OnDone([&] { ++fired; });
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(errx::Is(grandchild.Err(), Canceled()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(std::any_cast<std::string>(*grandchild.Value("k")), "v");
  EXPECT_EQ(grandchild.Value("none"), nullptr);
  // A callback added after the end runs at once.
  grandchild.OnDone([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  // WaitFor(5s) is capped at the 50 ms deadline; the 2 s bound leaves slack for a slow scheduler.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(errx::Is(ctx.Err(), DeadlineExceeded()));
  // A child inherits the earlier deadline.
  auto [child, c2] = WithTimeout(ctx, 1h);
  // The child's hour is cut to the parent's deadline, which has already passed, so the child is
  // done at creation.
  EXPECT_TRUE(child.Done());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function is copied into the thread; it holds only a weak link, so the state stays
  // alive through ctx.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Duration, ParsesAndPrintsAsGo) {
  struct {
    const char* text;
    int64_t ns;
    const char* printed;
  } rows[] = {
      {"0", 0, "0s"},
      {"90s", 90'000'000'000, "1m30s"},
      {"1h30m", 5'400'000'000'000, "1h30m0s"},
      {"1.5h", 5'400'000'000'000, "1h30m0s"},
      {"-5m", -300'000'000'000, "-5m0s"},
      {"300ms", 300'000'000, "300ms"},
      {"1.5s", 1'500'000'000, "1.5s"},
      {"2us", 2'000, "2\xc2\xb5s"},
      {"10ns", 10, "10ns"},
      {".5m", 30'000'000'000, "30s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto d = ParseDuration(r.text);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->count(), r.ns);
    EXPECT_EQ(FormatDuration(*d), r.printed);
  }
  // "9999999999999999999h" fails because its digits exceed 2^63 before any unit is applied; "5"
  // fails for lacking a unit.
  for (const char* bad : {"", "abc", "5", "1x", "1.s.", "-", ".s", "9999999999999999999h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
  EXPECT_EQ(ParseDuration("abc").error().Message(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
}

}  // namespace
}  // namespace halyx::context
