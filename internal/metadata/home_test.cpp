// The metadata home, through the environment: where it is, what its start makes, and its
// record (metadata.yml).
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/metadata/metadata.h"
#include "internal/metadata/store_test.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

using namespace storetest;

// The tests set HALYX_HOME and HALYX_DATA_DIR, which the fixture holds in its ScopedEnv members,
// under a fresh temporary root.
class HomeTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir tmp_;
  testing::ScopedEnv home_env_{"HALYX_HOME"};
  testing::ScopedEnv data_env_{"HALYX_DATA_DIR"};
  // Members initialise in declaration order, so tmp_ exists before root_ reads its path.
  fs::path root_ = tmp_.path();
};

TEST_F(HomeTest, InitMetadataMakesTheHome) {
  const std::string home = (root_ / "h").string();
  ::setenv("HALYX_HOME", home.c_str(), 1);
  ::setenv("HALYX_DATA_DIR", "", 1);  // empty counts as unset
  // The streamed message calls InitMetadata a second time, and only when the first call failed.
  ASSERT_FALSE(InitMetadata()) << InitMetadata().Message();

  const Metadata want{home, home + "/data", home + "/log", home + "/cache"};
  EXPECT_EQ(DefaultMetadata(), want);
  for (const char* d : {"", "/data", "/log", "/cache"}) {
    // 0700 survives a usual umask: 0700 & ~022 is still 0700.
    EXPECT_EQ(ModeOf(home + d), 0700u) << d;
  }
  EXPECT_EQ(ReadFile(home + "/metadata.yml"), "home: " + home + "\ndata_dir: " + home +
                                                  "/data\nlog_dir: " + home +
                                                  "/log\ncache_dir: " + home + "/cache\n");
  // The record's mode is 0664 less the umask: 022 gives 0644.
  EXPECT_EQ(ModeOf(home + "/metadata.yml"), 0664u & ~Umask());
  // InitMetadata registers the default manager as the v1 metadata interface.
  EXPECT_EQ(v1::GetIMeta(), &DefaultManager());

  Metadata loaded;
  ASSERT_FALSE(loaded.Load(home + "/metadata.yml"));
  EXPECT_EQ(loaded, want);

  // The package functions act on the default store.
  v1::Config c = FullConfig("pkg");
  ASSERT_FALSE(SaveConfig(&c));
  EXPECT_TRUE(fs::exists(home + "/data/pkg/topology.yml"));
  // Only names with a topology.yml are listed, so the one saved cluster is the whole list.
  EXPECT_EQ(*List(), std::vector<std::string>{"pkg"});
  auto uses = v1::GetIMeta()->GetStoredUses();
  ASSERT_TRUE(uses.ok());
  ASSERT_EQ(uses->size(), 1u);
  EXPECT_EQ((*uses)[0]->Name, "pkg");
  EXPECT_FALSE(Remove("pkg"));
  // Once it is removed, the cluster is no longer stored.
  EXPECT_FALSE(*Exist("pkg"));
}

TEST_F(HomeTest, DataDirectoryFromTheEnvironment) {
  const std::string home = (root_ / "h").string();
  const std::string data = (root_ / "elsewhere").string();
  ::setenv("HALYX_HOME", home.c_str(), 1);
  ::setenv("HALYX_DATA_DIR", data.c_str(), 1);
  ASSERT_FALSE(InitMetadata());
  EXPECT_EQ(DefaultMetadata().DataDir, data);
  EXPECT_EQ(ModeOf(data), 0700u);
  // With the data directory elsewhere, no data directory is made under the home.
  EXPECT_FALSE(fs::exists(home + "/data"));

  // One level each: a data directory whose parent is missing ends the start.
  const std::string deep = (root_ / "no" / "such" / "data").string();
  ::setenv("HALYX_DATA_DIR", deep.c_str(), 1);
  // MakeDirIfMissing makes a single level, so mkdir fails when the parent is missing.
  Error err = InitMetadata();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("make dir \"" + deep + "\": ")) << err.Message();
  // The failed start leaves nothing behind at the missing parents.
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(HomeTest, DefaultHomeIsInTheUsersHome) {
  ::unsetenv("HALYX_HOME");
  auto home = DefaultHome();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Without HALYX_HOME, the home is the user database's directory plus "/.halyx".
  EXPECT_EQ(*home, std::string(pw->pw_dir) + "/.halyx");
}

TEST(MetadataRecord, LoadKeepsTheRecordWhenThereIsNoFile) {
  Metadata m{"h", "d", "l", "c"};
  // A file that is not there gives no error and leaves the record as it was.
  EXPECT_FALSE(m.Load("/nonexistent/metadata.yml"));
  EXPECT_EQ(m, (Metadata{"h", "d", "l", "c"}));
  char tmpl[] = "/tmp/halyx_meta_rec_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string bad = std::string(tmpl) + "/metadata.yml";
  Spit(bad, "home: [x\n");
  // Malformed YAML is an error, and the record is still unchanged because it is assigned only
  // after a full parse.
  EXPECT_TRUE(m.Load(bad));
  EXPECT_EQ(m, (Metadata{"h", "d", "l", "c"}));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace halyx::metadata
