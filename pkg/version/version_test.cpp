/*
 * Checks that a hand-made version renders with the current build text after it, and that Banner
 * matches a four-line pattern whose compiler, date and hash lines are checked only by their form.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace halyx::version {
namespace {

TEST(Version, Banner) {
  EXPECT_EQ(VersionText(), "0.7.0 release");
  HALYXVersion v{"1", "2", "3", "beta", "HALYXD"};
  HALYXBuild b = NewHALYXBuild();
  EXPECT_EQ(v.String(), "HALYXD Version: v1.2.3 beta\n" + b.String());
  EXPECT_TRUE(RE2::FullMatch(Banner(),
                             "HALYXD Version: v0\\.7\\.0 release\n"
                             "(GCC|Clang) Version: [^\n]+\n"
                             "Build Date: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                             "Git Hash: ([0-9a-f]{4,}|unknown)"))
      << Banner();
}

}  // namespace
}  // namespace halyx::version
