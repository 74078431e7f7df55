#pragma once
// Where a lab test binary's time goes: named steps (a test case, the lab's bring-up, every
// call of one kind on the hosts) add up their durations here, and the lab's main prints the
// slowest at the end, so a binary that grew slow says why in its own log.
//
// Thread safety: every function may be called from any number of threads.

#include <chrono>
#include <string>
#include <vector>

namespace halyx::lab {

// The durations added up under one name.
struct StepTotal {
  std::string name;
  double seconds = 0;  // all of them together
  int count = 0;
  double longest = 0;  // the longest one
};

// Adds one duration of `seconds` to the step `name`.
void RecordStep(const std::string& name, double seconds);

// The `n` steps of the largest totals, largest first (ties by name).
std::vector<StepTotal> SlowestSteps(size_t n);

// Those steps as lines for a log: "  12.30 s  name", with the count and the longest of a
// step of more than one duration.
std::string FormatSteps(const std::vector<StepTotal>& steps);

// Forgets every step (for tests of this file).
void ClearSteps();

// Adds the time it lives to the step `name`.
class StepTimer {
 public:
  explicit StepTimer(std::string name)
      : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~StepTimer() {
    RecordStep(name_,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace halyx::lab
