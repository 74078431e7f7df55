// The store's removals and what a kill leaves: a cluster removed whole or not at all, the
// leftovers cleared at start, and the files an override replaced, kept and put back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/metadata/metadata.h"
#include "internal/metadata/store_test.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

using namespace storetest;

TEST_F(StoreTest, RemoveDeletesTheClusterOnly) {
  for (const char* name : {"a", "b"}) {
    v1::Config c = FullConfig(name);
    ASSERT_FALSE(m_.SaveConfig(&c));
  }
  ASSERT_FALSE(m_.SaveVersion("a", {"Vorelin", "3.0.3", "92", "abc"}));
  fs::create_directories(Data() / "a" / "ca" / "om");
  ASSERT_FALSE(m_.Remove("a"));
  EXPECT_FALSE(fs::exists(Data() / "a"));
  EXPECT_TRUE(fs::exists(Data() / "b" / "topology.yml"));
  EXPECT_EQ(*m_.List(), std::vector<std::string>{"b"});
}

// A removal killed at any moment leaves the whole cluster listed or nothing of it once the
// next start has cleared the leftovers: the directory leaves the listing in one rename.
TEST_F(StoreTest, RemovalKilledPartWayLeavesTheWholeClusterOrNothing) {
  constexpr int kFiles = 3000;
  // From the moment the removal starts: at once, then across the time it takes.
  for (int delay_us : {0, 100, 500, 2000, 5000, 10000, 20000, 40000}) {
    SCOPED_TRACE(delay_us);
    v1::Config c = FullConfig("big");
    ASSERT_FALSE(m_.SaveConfig(&c));
    fs::create_directories(Data() / "big" / "ca");
    for (int i = 0; i < kFiles; ++i) Spit(Data() / "big" / "ca" / std::to_string(i), "x");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char go = 1;
      (void)!::write(ready[1], &go, 1);
      Error err = m_.Remove("big");
      ::_exit(err.ok() ? 0 : 1);
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);

    ASSERT_TRUE(m_.RemoveLeftovers().ok());  // the next start
    if (m_.List()->empty()) {
      EXPECT_TRUE(Tree(Data()).empty()) << *Tree(Data()).begin();
    } else {
      EXPECT_EQ(*m_.List(), std::vector<std::string>{"big"});
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(Data() / "big" / "ca")) n += e.exists();
      EXPECT_EQ(n, static_cast<size_t>(kFiles));
      ASSERT_FALSE(m_.Remove("big"));
    }
  }
}

// What a kill during a save or a removal leaves is cleared at start, and nothing else: the
// store's own temporary names only, and a cluster directory only when nothing but an empty
// backup directory is in it.
TEST_F(StoreTest, StartUpRemovesOnlyTheStoresOwnLeftovers) {
  v1::Config kept = FullConfig("kept");
  ASSERT_FALSE(m_.SaveConfig(&kept));
  ASSERT_FALSE(m_.SaveConfig(&kept));  // one backup
  const fs::path home = meta_.Home;
  struct Entry {
    fs::path path;
    bool dir;
    bool leftover;
  } entries[] = {
      {home / ".metadata.yml.tmp-Ab12Cd", false, true},
      {home / ".halyxd.db.tmp-Ab12Cd", false, false},  // not a file the store writes
      {Data() / "kept" / ".topology.yml.tmp-x1Y2z3", false, true},
      {Data() / "kept" / ".version.yml.tmp-x1Y2z3", false, true},
      {Data() / "kept" / ".host_changes.yml.tmp-x1Y2z3", false, true},
      {Data() / "kept" / "tmp" / ".staging.yml.tmp-x1Y2z3", false, true},
      {Data() / "kept" / "tmp" / ".notes.tmp-x1Y2z3", false, false},
      {Data() / "kept" / "backup" / ".topology-202612160801010700.yml.tmp-Qq9Ww8", false, true},
      {Data() / "kept" / "backup" / ".topology-202612160801010700_0001.yml.tmp-Qq9Ww8", false,
       true},
      {Data() / "kept" / ".topology.yml.tmp-short", false, false},  // five after the dash
      {Data() / "kept" / ".notes.tmp-Ab12Cd", false, false},        // a name of the user's
      {Data() / "kept" / "ca" / ".topology.yml.tmp-Ab12Cd", false, false},
      // A first save cut short: a temporary file and an empty backup directory.
      {Data() / "cut" / ".topology.yml.tmp-Zz0Yy1", false, true},
      {Data() / "cut" / "backup", true, true},
      {Data() / "cut", true, true},
      // A create refused on a full disk: the backup directory only.
      {Data() / "refused" / "backup", true, true},
      {Data() / "refused", true, true},
      // Removals cut short.
      {Data() / ".halyx-removed~a1B2c3" / "ca" / "cert", false, true},
      {Data() / ".halyx-removed~a1B2c3" / "ca", true, true},
      {Data() / ".halyx-removed~a1B2c3", true, true},
      // Could be a cluster's name: not a removal of ours.
      {Data() / ".halyx-removed-a1B2c3" / "ca", true, false},
      // Not a stored cluster, but more than a cut-short save: it stays for the operator.
      {Data() / "old" / "backup" / "topology-202612160801010700.yml", false, false},
      {Data() / "old" / "backup", true, false},
      {Data() / "old", true, false},
      {Data() / "ver" / "version.yml", false, false},
      {Data() / "ver", true, false},
      // A first save cut short before the backup directory was made.
      {Data() / "empty", true, true},
  };
  for (const Entry& e : entries) {
    if (e.dir) {
      fs::create_directories(e.path);
    } else {
      fs::create_directories(e.path.parent_path());
      Spit(e.path, "x");
    }
  }
  auto removed = m_.RemoveLeftovers();
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(e.path), !e.leftover) << e.path;
  }
  EXPECT_EQ(*m_.List(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(m_.GetConfig("kept").ok());
  EXPECT_EQ(fs::exists(Data() / "kept" / "backup"), true);
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(Data() / "kept" / "backup")) {
    backups += e.path().filename().string().rfind("topology-", 0) == 0;
  }
  EXPECT_EQ(backups, 1u);
  // A second start finds nothing more to do.
  EXPECT_TRUE(m_.RemoveLeftovers()->empty());
}

// The files an override replaces, kept aside and put back: what was there comes back byte
// for byte, what was not is gone again, and the replaced configuration stays in the backups.
TEST_F(StoreTest, ClusterFilesPutBackAsKept) {
  struct Row {
    const char* name;
    bool version, record;
  } rows[] = {{"k1", true, true}, {"k2", false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = Data() / row.name;
    v1::Config c = FullConfig(row.name);
    ASSERT_FALSE(m_.SaveConfig(&c));
    if (row.version) {
      ASSERT_FALSE(m_.SaveVersion(row.name, {"Vorelin", "3.0.3", "92", "7d0e4b1f"}));
    }
    if (row.record) Spit(dir / "host_changes.yml", "hosts:\n  10.250.0.11:\n    nodes: [omm]\n");
    const std::string topology = ReadFile(dir / "topology.yml");
    const std::string version = row.version ? ReadFile(dir / "version.yml") : "";
    const std::string record = row.record ? ReadFile(dir / "host_changes.yml") : "";
    auto kept = m_.KeepClusterFiles(row.name);
    ASSERT_TRUE(kept.ok()) << kept.error().Message();

    // What the override wrote.
    c.Global->DBPort = 27850;
    ASSERT_FALSE(m_.SaveConfig(&c));
    const std::string replaced = ReadFile(dir / "topology.yml");
    ASSERT_FALSE(m_.SaveVersion(row.name, {"Vorelin", "5.0.0", "1", "ffff"}));
    Spit(dir / "host_changes.yml", "hosts: {}\n");

    Error err = m_.RestoreClusterFiles(row.name, *kept);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(dir / "topology.yml"), topology);
    EXPECT_EQ(fs::exists(dir / "version.yml"), row.version);
    if (row.version) {
      EXPECT_EQ(ReadFile(dir / "version.yml"), version);
    }
    EXPECT_EQ(fs::exists(dir / "host_changes.yml"), row.record);
    if (row.record) {
      EXPECT_EQ(ReadFile(dir / "host_changes.yml"), record);
    }
    EXPECT_EQ(ModeOf(dir / "topology.yml"), 0600u);
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(dir / "backup"))
      backups.push_back(ReadFile(e.path()));
    EXPECT_NE(std::find(backups.begin(), backups.end(), replaced), backups.end());
  }
  EXPECT_TRUE(errx::Is(m_.KeepClusterFiles("none").error(), errx::ErrClusterNotFound));
}

// The replaced files kept on disk come back byte for byte, a file that was not there stays
// absent, and a record that is not whole is an error, never an empty configuration.
TEST_F(StoreTest, ReplacedFilesKeptOnDiskComeBackAsTheyWere) {
  v1::Config c = FullConfig("r1");
  ASSERT_FALSE(m_.SaveConfig(&c));
  const fs::path file = Data() / "r1" / "replaced.yml";
  auto none = m_.ReplacedFiles("r1");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(m_.DropReplacedFiles("r1"));  // nothing kept

  const std::string odd = "  lead: \"quoted\"\n\ttab: 'x' # not a comment\n\n\ntrail  \n: \\ end";
  struct Row {
    const char* what;
    metadata::ClusterFiles files;
  } rows[] = {
      {"every file", {ReadFile(Data() / "r1" / "topology.yml"), "vendor: V\n", odd}},
      {"topology only, no newline at its end", {"global: {}", std::nullopt, std::nullopt}},
      {"an empty version record", {"a: 1\n", "", std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(m_.KeepReplacedFiles("r1", row.files));
    EXPECT_EQ(ModeOf(file), 0600u);
    auto back = m_.ReplacedFiles("r1");
    ASSERT_TRUE(back.ok()) << back.error().Message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->Topology, row.files.Topology);
    EXPECT_EQ((*back)->Version, row.files.Version);
    EXPECT_EQ((*back)->HostChanges, row.files.HostChanges);
  }
  ASSERT_FALSE(m_.DropReplacedFiles("r1"));
  EXPECT_FALSE(fs::exists(file));

  for (const char* bad : {"version: x\n", "topology: [1]\n", "topology: {a\n", "- a\n"}) {
    SCOPED_TRACE(bad);
    Spit(file, bad);
    EXPECT_FALSE(m_.ReplacedFiles("r1").ok());
  }
  // The temporary file of a write cut short goes with the other leftovers.
  Spit(Data() / "r1" / ".replaced.yml.tmp-a1B2c3", "topology: x\n");
  ASSERT_TRUE(m_.RemoveLeftovers().ok());
  EXPECT_FALSE(fs::exists(Data() / "r1" / ".replaced.yml.tmp-a1B2c3"));
}

}  // namespace
}  // namespace halyx::metadata
