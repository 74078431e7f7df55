#pragma once
// Timer: a stopwatch for the named stages of an install or host-check run, and the
// summary of them logged at the end. Start and stop times are rounded to whole seconds.
//
// Thread safety: none; one timer is used by one thread at a time.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/logger/logger.h"

namespace halyx::timer {

class Timer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `clock` defaults to the system clock; tests fix it.
  explicit Timer(Clock clock = nullptr);

  // Lists the stage (again, when started twice) and records its start, rounded to the
  // nearest second.
  void StartTimer(const std::string& name);
  // Records the time since the stage's start, rounded to the nearest second (halves away
  // from zero); a stage never started is ignored.
  void StopTimer(const std::string& name);
  // At debug level "time elapsed per stage:" and "%*s: %s" for every listed stage but
  // "Total" that took time; at info level "time elapsed: %s" with the "Total" stage.
  void LogSummary(logger::Logger& lg) const;

  // The recorded duration of a stage (zero when none).
  std::chrono::seconds Elapsed(const std::string& name) const;

 private:
  std::chrono::system_clock::time_point Now() const;

  Clock clock_;
  std::vector<std::string> listOfStages_;
  std::map<std::string, std::chrono::seconds> stageTimes_;
  std::map<std::string, std::chrono::system_clock::time_point> startTimes_;
};

// Times one stage of `t` for as long as it lives.
class Stage {
 public:
  Stage(Timer& t, std::string name) : t_(t), name_(std::move(name)) { t_.StartTimer(name_); }
  ~Stage() { t_.StopTimer(name_); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  Timer& t_;
  std::string name_;
};

}  // namespace halyx::timer
