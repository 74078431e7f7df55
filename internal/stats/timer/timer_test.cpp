/*
 * Checks the rounding of starts and durations, that an unknown stop changes nothing, and the
 * summary's lines, all with a clock set by hand.
 */
#include "internal/stats/timer/timer.h"

#include "gtest/gtest.h"
#include "test/testing/capture_logger.h"

namespace halyx::timer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The returned clock captures this, so the FakeClock must outlive any Timer using it.
struct FakeClock {
  system_clock::time_point now = system_clock::from_time_t(1700000000);
  Timer::Clock Func() {
    return [this] { return now; };
  }
};

TEST(TimerTest, Rounding) {
  struct Case {
    int start_ms;  // offset of the start from a whole second
    int stop_ms;
    int want;
  } cases[] = {
      {600, 2200, 1},                  // start rounds up to 1.0, 1.2 s elapsed
      {400, 2600, 3},                  // start rounds down to 0.0, 2.6 s elapsed
      {0, 1500, 2},                    // halves away from zero
      {0, 1499, 1},   {500, 1400, 0},  // start rounds up to 1.0, 0.4 s
      {700, 900, 0},                   // stopped before the rounded start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_ms) + "->" + std::to_string(c.stop_ms));
    FakeClock clock;
    Timer t(clock.Func());
    auto base = clock.now;
    // Offsets are from a whole second, so the start rounds as each case's comment says.
    clock.now = base + milliseconds(c.start_ms);
    t.StartTimer("Stage");
    clock.now = base + milliseconds(c.stop_ms);
    t.StopTimer("Stage");
    EXPECT_EQ(t.Elapsed("Stage"), seconds(c.want));
  }
}

TEST(TimerTest, StopWithoutStartIsIgnored) {
  Timer t;
  t.StopTimer("never");
  EXPECT_EQ(t.Elapsed("never"), seconds(0));
  testing::CaptureLogger rec;
  t.LogSummary(rec);
  // Only the info line appears: no stage was listed, so width is 0 and no header is logged.
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"info time elapsed: 0s"});
}

TEST(TimerTest, Summary) {
  FakeClock clock;
  Timer t(clock.Func());
  auto at = [&](int s) { clock.now = system_clock::from_time_t(1700000000 + s); };
  at(0);
  t.StartTimer("Total");
  t.StartTimer("CheckUser");
  at(3);
  t.StopTimer("CheckUser");
  t.StartTimer("PreparePackage");
  // Stopped at once, so it takes zero time and is left out of the summary.
  t.StopTimer("PreparePackage");
  t.StartTimer("Launch");
  at(68);
  t.StopTimer("Launch");
  // Total runs 7203 s, shown as 2h0m3s; Launch, from 3 s to 68 s, runs 65 s, shown as 1m5s.
  at(3603 + 3600);
  t.StopTimer("Total");
  testing::CaptureLogger rec;
  t.LogSummary(rec);
  // Names are right-aligned to 14 columns, the length of PreparePackage, even though that stage is
  // not printed.
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{
                             "debug time elapsed per stage:",
                             "debug      CheckUser: 3s",
                             "debug         Launch: 1m5s",
                             "info time elapsed: 2h0m3s",
                         }));
}

}  // namespace
}  // namespace halyx::timer
