#include "internal/util/path.h"

#include <gtest/gtest.h>

namespace halyx::util {
namespace {

TEST(Path, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {{"", "."},        {"a/b/../c", "a/c"},    {"/../x", "/x"},
              {"../x", "../x"}, {"a//b/./c/", "a/b/c"}, {"/", "/"},
              {"a/..", "."},    {"/t/../../x", "/x"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(CleanPath(r.in), r.want);
  }
}

}  // namespace
}  // namespace halyx::util
