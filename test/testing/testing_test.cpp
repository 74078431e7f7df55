/*
 * Checks the test helpers: EXPECT_OK fails non-fatally with the error's text and passes on ok
 * values, ScopedTempDir makes a 0700 directory that is removed with its contents, and nested
 * ScopedEnv scopes restore earlier values, including unset.
 */
#include "test/testing/testing.h"

#include <gtest/gtest-spi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halyx::testing {
namespace {

TEST(AssertOk, FailsWithTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error::New("dial tcp: refused")), "dial tcp: refused");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(errx::Result<int>(Error::New("bad port"))), "bad port");
  EXPECT_OK(errx::Result<int>(3));
  EXPECT_OK(Error());
}

TEST(ScopedTempDir, PrivateAndRemovedWithItsContents) {
  std::string path;
  {
    ScopedTempDir tmp;
    path = tmp.path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only permission bits, dropping the directory type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directories(tmp.Join("a/b"));
    std::ofstream(tmp.Join("a/b/c")) << "x";
  }
  // The nested file under a/b shows removal is recursive.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ScopedEnv, RestoresSetAndUnsetValues) {
  const char* kName = "HALYX_TESTING_SCOPED_ENV";
  // Starting unset lets the last check prove the outer scope restores "unset".
  unsetenv(kName);
  {
    ScopedEnv set(kName, "one");
    EXPECT_STREQ(std::getenv(kName), "one");
    {
      // nullopt unsets the variable for this scope.
      ScopedEnv unset(kName, std::nullopt);
      EXPECT_EQ(std::getenv(kName), nullptr);
    }
    EXPECT_STREQ(std::getenv(kName), "one");
  }
  EXPECT_EQ(std::getenv(kName), nullptr);
}

}  // namespace
}  // namespace halyx::testing
