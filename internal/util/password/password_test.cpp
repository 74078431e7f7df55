/*
 * Runs Check with the 8/16/3 policy over a table of passwords and compares the exact error
 * message; an empty message means the password passes.
 */
#include "internal/util/password/password.h"

#include <gtest/gtest.h>

namespace halyx::password {
namespace {

// The expected text shows a single % where the format string in Check has %%.
constexpr const char* kClasses =
    "BAD PASSWORD: password must contain at least 3 character categories among the "
    "following:\n  - Uppercase characters (A-Z)\n  - Lowercase characters (a-z)\n  - Digits "
    "(0-9)\n  - Special characters ([~!@#$%^&*?_-]+)";
constexpr const char* kQuote =
    "BAD PASSWORD: password cannot contain single quote or double quote\"";

// The rows sit on both sides of each bound: 7 and 9 bytes around the minimum, 16 and 17 around the
// maximum. An eight-byte password made only of quotes passes both length checks, so the quote rule
// decides it.
TEST(Password, PolicyEightSixteenThree) {
  struct {
    const char* password;
    const char* want;  // "" passes
  } rows[] = {
      {"aB1", "BAD PASSWORD: The password is shorter than 8 characters"},
      {"abcdeB1", "BAD PASSWORD: The password is shorter than 8 characters"},
      {"abcdefgB1", ""},
      {"abcdefgb1", kClasses},
      {"abcdefgh", kClasses},
      {"abcdefg-1", ""},
      {"abcdefghijklmnB1", ""},
      {"abcdefghijklmnoB1", "BAD PASSWORD: The password is longer than 16 characters"},
      {"aB1-\"xyzw", kQuote},
      {"aB1-'xyzw", kQuote},
      {"'\"\"\"\"\"\"\"", kQuote},
      {"abcd efgB1", ""},  // a blank is no class but no fault either
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.password);
    Error err = Check(8, 16, 3, r.password);
    EXPECT_EQ(err.Message(), r.want);
  }
}

}  // namespace
}  // namespace halyx::password
