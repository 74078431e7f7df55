/*
 * Table tests for CleanPath and Within.
 */
#include "internal/util/path.h"

#include <gtest/gtest.h>

namespace halyx::util {
namespace {

// The rows include ".." climbing past the root, where it is dropped, and past the start of a
// relative path, where it is kept.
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

// The "/opt/dbx" row guards the segment boundary, and the "/" rows check that every path lies
// under the root.
TEST(Path, Within) {
  struct Row {
    const char* path;
    const char* dir;
    bool want;
  } rows[] = {
      {"/opt/db", "/opt/db", true},
      {"/opt/db/a", "/opt/db", true},
      {"/opt/dbx", "/opt/db", false},
      {"/opt", "/opt/db", false},
      {"/x", "/", true},
      {"/", "/", true},
  };
  for (const Row& r : rows) EXPECT_EQ(Within(r.path, r.dir), r.want) << r.path << " in " << r.dir;
}

}  // namespace
}  // namespace halyx::util
