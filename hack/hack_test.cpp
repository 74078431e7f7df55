#include "hack/hack.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halyx::hack {
namespace {

TEST(Hack, FlagsAtStart) {
  EXPECT_FALSE(DaemonMode.load());
  // Read once at start from the environment the test runs in.
  EXPECT_EQ(UnitTesting.load(), UnitTestingFromEnv());
}

TEST(Hack, UnitTestingOnlyForExactlyOne) {
  struct {
    const char* value;  // nullptr: unset
    bool want;
  } rows[] = {{nullptr, false}, {"", false},   {"1", true},  {"true", false},
              {" 1", false},    {"1 ", false}, {"0", false}, {"11", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value == nullptr) {
      unsetenv("__halyxUnitTesting");
    } else {
      setenv("__halyxUnitTesting", r.value, 1);
    }
    EXPECT_EQ(UnitTestingFromEnv(), r.want);
  }
  unsetenv("__halyxUnitTesting");
}

}  // namespace
}  // namespace halyx::hack
