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

namespace halyx::hack {

extern std::atomic<bool> DaemonMode;
extern std::atomic<bool> UnitTesting;

// The test of the environment made for `UnitTesting` at start: the variable holds exactly
// "1" ("" when unset, "true" or " 1" do not count).
bool UnitTestingFromEnv();

}  // namespace halyx::hack
