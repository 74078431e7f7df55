/*
 * Runs GlobalInit twice in one process against a scratch HALYX_HOME. The first run points
 * HALYX_DATA_DIR under a missing parent and must fail before any profile loads; the second adds a
 * user profile and must load it beside the compiled-in ones.
 */
#include "internal/initialize/initialize.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/platform.h"

namespace halyx::initialize {
namespace {

namespace fs = std::filesystem;

// One binary, one order: the failing start-up runs first, while the registry is empty.
TEST(GlobalInit, SetsUpTheHomeThenLoadsTheUsersProfiles) {
  char tmpl[] = "/tmp/halyx-init-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string home = root + "/home";

  // A data directory whose parent is missing ends start-up before the profiles load.
  ::setenv("HALYX_HOME", home.c_str(), 1);
  ::setenv("HALYX_DATA_DIR", (root + "/no/such/data").c_str(), 1);
  Error err = GlobalInit();
  ASSERT_FALSE(err.ok());
  // The error names the data directory that could not be made.
  EXPECT_TRUE(err.Message().starts_with("make dir \"" + root + "/no/such/data\"")) << err.Message();
  // The failed run leaves the registry empty, showing that LoadPlatform never ran.
  EXPECT_TRUE(platform::Default().OSProfiles.empty());

  ::unsetenv("HALYX_DATA_DIR");
  fs::create_directories(home + "/profile/os");
  std::ofstream(home + "/profile/os/rocky.yaml")
      << "seq_id: 9008010\nos_id: rocky\nmajor_version: \"8\"\narch: aarch64\n"
         "pkg_manager: rpm\navailable_vendor: {os: openEuler, arch: arm64}\n";
  err = GlobalInit();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(fs::exists(home + "/metadata.yml"));
  const platform::Registry& reg = platform::Default();
  // The key holds the normalized architecture: the file's "aarch64" is stored as "arm64".
  ASSERT_TRUE(reg.OSProfiles.count("rocky-arm64-8"));
  EXPECT_EQ(reg.OSProfiles.at("rocky-arm64-8").SeqID, 9008010);
  // A compiled-in profile of the same system under another architecture is still present.
  EXPECT_EQ(reg.OSProfiles.at("rocky-x86_64-8").SeqID, 2008010);
  // The total counts the compiled-in profiles plus the user's one.
  EXPECT_EQ(reg.OSProfiles.size(), 39u);
  EXPECT_FALSE(reg.DBPackages.empty());
  ::unsetenv("HALYX_HOME");
  fs::remove_all(root);
}

}  // namespace
}  // namespace halyx::initialize
