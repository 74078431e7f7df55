/*
 * Table-driven test of the name rule. Each case pairs a name with its expected verdict and covers
 * the empty name, uppercase, a leading digit, separators, a newline, an embedded NUL kept by an
 * explicit length, and 32 against 33 characters.
 */
#include "internal/config/v1/osname.h"

#include <gtest/gtest.h>

#include <string>

namespace halyx::v1 {
namespace {

TEST(IsValidOSName, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"omm", true},
               {"_x", true},
               {"a-b_1", true},
               {"", false},
               {"Omm", false},
               {"1ab", false},
               {"a b", false},
               {"a;b", false},
               {"a\nb", false},
               {std::string("a\0b", 3), false},
               {std::string(32, 'a'), true},
               {std::string(33, 'a'), false}};
  for (const auto& c : cases) {
    // Labels a failure with the case's name so the failing row can be found.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidOSName(c.name), c.ok);
  }
}

}  // namespace
}  // namespace halyx::v1
