// The record of what an install changed on its hosts: its file, and the questions the
// uninstall asks of it.
#include "internal/metadata/changes.h"

#include <gtest/gtest.h>

#include "internal/metadata/metadata.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

class HostChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(InitMetadata());
  }
  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(HostChangesTest, StoredAndReadBack) {
  // A cluster stored before the record existed has none: not an empty one.
  auto none = GetHostChanges("c1");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  HostChanges empty;
  ASSERT_OK(SaveHostChanges("c1", empty));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Hosts.empty());

  HostChanges r;
  r.AddNode("10.0.0.1", "omm");
  r.AddUser("10.0.0.1", "omm");
  r.AddDir("10.0.0.1", "/opt/./db/");
  r.AddDir("10.0.0.1", "/opt/db");  // the same directory
  r.AddNode("::1", "o2");
  ASSERT_OK(SaveHostChanges("c1", r));
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ(r.Hosts["10.0.0.1"].Dirs, std::vector<std::string>{"/opt/db"});

  // Directories taken over are kept apart; a record written before they were has none.
  r.AddFound("10.0.0.1", "/data/db/");
  ASSERT_OK(SaveHostChanges("c1", r));
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ(r.Hosts["10.0.0.1"].Found, std::vector<std::string>{"/data/db"});
  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n  h1:\n    nodes: [omm]\n    dirs: [/opt/db]\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Owns("h1", "/opt/db/app"));
  EXPECT_TRUE((*read)->Hosts["h1"].Found.empty());

  testing::WriteFile(*ClusterPath("c1", kHostChangesFile), "hosts: [1, 2]\n");
  EXPECT_FALSE(GetHostChanges("c1").ok());
}

TEST_F(HostChangesTest, Questions) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.AddUser("h1", "omm");
  r.AddDir("h1", "/opt/db");
  r.AddDir("h1", "/data/db/pg_log");
  struct Row {
    std::string dir;
    bool owned;
  };
  for (const Row& row : std::vector<Row>{{"/opt/db", true},
                                         {"/opt/db/app", true},
                                         {"/opt/./db//app/", true},
                                         {"/opt/dbx", false},
                                         {"/opt", false},
                                         {"/data/db", false},
                                         {"", false}}) {
    EXPECT_EQ(r.Owns("h1", row.dir), row.owned) << row.dir;
    EXPECT_FALSE(r.Owns("h2", row.dir)) << row.dir;
  }
  EXPECT_EQ(r.Inside("h1", "/data/db/"), std::vector<std::string>{"/data/db/pg_log"});
  EXPECT_TRUE(r.Inside("h1", "/opt/db").empty());
  EXPECT_TRUE(r.Touched("h1", "omm"));
  EXPECT_FALSE(r.Touched("h1", "omm2"));
  EXPECT_FALSE(r.Touched("h2", "omm"));
  r.AddFound("h1", "/data/db/app");
  EXPECT_TRUE(r.TookOver("h1", "/data/./db/app/"));
  EXPECT_FALSE(r.TookOver("h1", "/data/db"));
  EXPECT_FALSE(r.Owns("h1", "/data/db/app/x"));
  EXPECT_EQ(r.TakenOverWithin("h1", "/data/db"), std::vector<std::string>{"/data/db/app"});
  EXPECT_EQ(r.TakenOverWithin("h1", "/data/db/app"), std::vector<std::string>{"/data/db/app"});
  EXPECT_TRUE(r.TakenOverWithin("h1", "/data/db/app/x").empty());
  r.DropFound("h1", "/data/db/app/");
  EXPECT_FALSE(r.TookOver("h1", "/data/db/app"));
  EXPECT_TRUE(r.CreatedUser("h1", "omm"));
  r.DropUser("h1", "omm");
  EXPECT_FALSE(r.CreatedUser("h1", "omm"));
  r.DropDir("h1", "/opt/db/");
  EXPECT_FALSE(r.Owns("h1", "/opt/db/app"));
}

}  // namespace
}  // namespace halyx::metadata
