/*
 * Holds the two process-wide mode flags and the test kill point. UnitTesting is set from the
 * environment during static initialisation, and the hold-point name is read once, on the first
 * HoldAt call.
 */
#include "hack/hack.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace halyx::hack {

bool UnitTestingFromEnv() {
  const char* v = std::getenv("__halyxUnitTesting");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void HoldAt(std::string_view point) {
  static const std::string held = [] {
    const char* v = std::getenv("HALYX_TEST_HOLD_AT");
    return std::string(v != nullptr ? v : "");
  }();
  if (held.empty() || point != held) return;
  const std::string line = "held at " + held + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  // Sleeps one hour at a time forever; only killing the process ends it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::atomic<bool> DaemonMode{false};
std::atomic<bool> UnitTesting{UnitTestingFromEnv()};

}  // namespace halyx::hack
