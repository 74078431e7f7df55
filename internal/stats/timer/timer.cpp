/*
 * Records each named stage's start time rounded to whole seconds and, on stop, stores its rounded
 * duration. Every stage's duration is logged at debug level, and the Total stage at info level.
 * Because starts also go through RoundSeconds, a stage is measured from a rounded start.
 */
#include "internal/stats/timer/timer.h"

#include "internal/context/duration.h"

namespace halyx::timer {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The nearest whole second; halfway values away from zero.
seconds RoundSeconds(nanoseconds d) {
  // Integer division truncates toward zero, so rem keeps the sign of ns: 1.5 s rounds to 2 and
  // -1.5 s to -2.
  const int64_t ns = d.count();
  const int64_t s = ns / 1'000'000'000;
  const int64_t rem = ns % 1'000'000'000;
  if (rem >= 500'000'000) return seconds(s + 1);
  if (rem <= -500'000'000) return seconds(s - 1);
  return seconds(s);
}

}  // namespace

Timer::Timer(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point Timer::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Timer::StartTimer(const std::string& name) {
  listOfStages_.push_back(name);
  auto since_epoch = std::chrono::duration_cast<nanoseconds>(Now().time_since_epoch());
  startTimes_[name] = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(RoundSeconds(since_epoch)));
}

void Timer::StopTimer(const std::string& name) {
  auto it = startTimes_.find(name);
  if (it == startTimes_.end()) return;
  // Example: a start at 0.6 s rounds to 1.0; a stop at 2.2 s gives 1.2, recorded as 1 s.
  stageTimes_[name] = RoundSeconds(std::chrono::duration_cast<nanoseconds>(Now() - it->second));
}

seconds Timer::Elapsed(const std::string& name) const {
  auto it = stageTimes_.find(name);
  return it == stageTimes_.end() ? seconds(0) : it->second;
}

void Timer::LogSummary(logger::Logger& lg) const {
  size_t width = 0;
  int count = 0;
  for (const auto& name : listOfStages_) {
    if (name != "Total") width = std::max(width, name.size());
    if (Elapsed(name) > seconds(0)) ++count;
  }
  // width needs a name other than Total, while count counts Total too, so the header can appear
  // with no stage lines under it.
  if (width > 0 && count > 0) lg.Debugf("time elapsed per stage:");
  for (const auto& name : listOfStages_) {
    if (name == "Total" || Elapsed(name) <= seconds(0)) continue;
    lg.Debugf("%*s: %s", static_cast<int64_t>(width), name, context::FormatDuration(Elapsed(name)));
  }
  lg.Infof("time elapsed: %s", context::FormatDuration(Elapsed("Total")));
}

}  // namespace halyx::timer
