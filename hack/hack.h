#pragma once
// Process-wide mode flags.
//
// `DaemonMode` is false until the service's start-up sets it (before the command line is
// parsed); configuration validation reads it. `UnitTesting` is true when the environment
// variable "__halyxUnitTesting" holds exactly "1" when the process starts; the cluster
// model then skips its remote connection and sudo checks. Tests may set either flag.
//
// Thread safety: both are atomics; any thread may read or set them.

#include <atomic>
#include <string_view>

namespace halyx::hack {

extern std::atomic<bool> DaemonMode;
extern std::atomic<bool> UnitTesting;

// The test of the environment made for `UnitTesting` at start: the variable holds exactly
// "1" ("" when unset, "true" or " 1" do not count).
bool UnitTestingFromEnv();

// A kill point of the service's tests: when the environment variable "HALYX_TEST_HOLD_AT"
// holds exactly `point` (read at the first call), writes "held at <point>" on standard output
// and waits there for good, for the test to kill the process; else returns at once.
void HoldAt(std::string_view point);

}  // namespace halyx::hack
