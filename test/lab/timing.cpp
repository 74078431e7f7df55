/*
 * Keeps one process-wide map from step name to its total, count and longest duration, guarded by
 * one mutex. RecordStep adds to it, SlowestSteps copies and ranks it, FormatSteps renders the
 * ranking and ClearSteps empties it.
 */
#include "test/lab/timing.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

namespace halyx::lab {
namespace {

struct Steps {
  std::mutex mu;
  std::map<std::string, StepTotal> by_name;
};

Steps& All() {
  // Never destroyed: a thread or an atexit handler may still record while the process ends.
  static Steps* steps = new Steps();
  return *steps;
}

}  // namespace

void RecordStep(const std::string& name, double seconds) {
  Steps& s = All();
  std::lock_guard lock(s.mu);
  // operator[] inserts a zeroed total for the first duration of a name, so the sums start from 0.
  StepTotal& t = s.by_name[name];
  t.name = name;
  t.seconds += seconds;
  t.count++;
  t.longest = std::max(t.longest, seconds);
}

std::vector<StepTotal> SlowestSteps(size_t n) {
  std::vector<StepTotal> out;
  {
    Steps& s = All();
    std::lock_guard lock(s.mu);
    // Copies under the lock and sorts after releasing it, so recorders wait only for the copy.
    for (const auto& [name, t] : s.by_name) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const StepTotal& a, const StepTotal& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.name < b.name;
  });
  // With n of 0 the result is empty; with fewer steps than n, all steps are kept.
  if (out.size() > n) out.resize(n);
  return out;
}

std::string FormatSteps(const std::vector<StepTotal>& steps) {
  std::string out;
  char buf[96];
  for (const StepTotal& t : steps) {
    std::snprintf(buf, sizeof buf, "%8.2f s  ", t.seconds);
    out += buf + t.name;
    if (t.count > 1) {
      std::snprintf(buf, sizeof buf, " (%d times, longest %.2f s)", t.count, t.longest);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

void ClearSteps() {
  Steps& s = All();
  std::lock_guard lock(s.mu);
  s.by_name.clear();
}

}  // namespace halyx::lab
