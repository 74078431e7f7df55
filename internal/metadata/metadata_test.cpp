#include "internal/metadata/metadata.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/metadata/fsutil.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;

void Spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Every path under `root`, relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

std::string Yaml(const v1::Config& c) {
  auto text = v1::DumpYAML(c);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// A configuration with every section filled: passwords in the encrypted form, a jump
// host, two database servers and a CM server.
v1::Config FullConfig(const std::string& name) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = name;
  c.Global->User = "omm";
  c.Global->Group = "omm";
  c.Global->UserPassword = *encrypt::Encrypt("User_pw1");
  c.Global->DBPassword = *encrypt::Encrypt("Db_pw123");
  c.Global->DBPort = 26000;
  c.Global->BaseDir = "/opt/halyx";
  c.Global->GsInitdbOpts = {"--locale=C"};
  c.Global->EnableCM = true;
  c.Global->SSHOption = v1::NewSSHOption();
  c.Global->SSHOption->Password = *encrypt::Encrypt("Ssh_pw1!");
  c.Global->SSHOption->ConnTimeout = v1::Duration(std::chrono::seconds(5));
  c.Global->SSHOption->Proxy = v1::NewSSHOption();
  c.Global->SSHOption->Proxy->Host = "10.250.0.2";
  c.Global->CMOption = std::make_shared<v1::CMOption>();
  c.Global->CMOption->Dir = "/opt/halyx/cm";
  c.Global->CMOption->CmServerPort = 15300;
  c.Global->CMOption->CmServerConf = {{"log_level", "on"}};
  for (const char* host : {"10.250.0.11", "10.250.0.12"}) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = host;
    s->Role = s->Host == "10.250.0.11" ? "primary" : "standby";
    s->DBConf = {{"max_connections", "1000"}};
    c.DBServers.push_back(s);
  }
  auto cm = std::make_shared<v1::CMServer>();
  cm->Host = "10.250.0.11";
  cm->Port = 15300;
  cm->Role = "primary";
  cm->CMOption = c.Global->CMOption;
  c.CMServers.push_back(cm);
  c.Comment = "made by the test";
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    meta_.Home = (root_ / "home").string();
    meta_.DataDir = (root_ / "home" / "data").string();
    meta_.LogDir = (root_ / "home" / "log").string();
    meta_.CacheDir = (root_ / "home" / "cache").string();
    fs::create_directories(meta_.DataDir);
  }
  fs::path Data() const { return meta_.DataDir; }

  testing::ScopedTempDir tmp_;
  fs::path root_;
  Metadata meta_;
  Manager m_{&meta_};
};

TEST_F(StoreTest, FullConfigurationSavesWithBackupAndReloadsEqual) {
  v1::Config c = FullConfig("c1");
  ASSERT_FALSE(m_.SaveConfig(&c)) << m_.SaveConfig(&c).Message();
  const fs::path dir = Data() / "c1";
  EXPECT_TRUE(fs::is_regular_file(dir / "topology.yml"));
  EXPECT_TRUE(fs::is_directory(dir / "backup"));
  EXPECT_TRUE(fs::is_empty(dir / "backup"));  // a first save has nothing to keep
  EXPECT_FALSE(c.CreateTime.IsZero());
  EXPECT_EQ(c.CreateTime, c.UpdateTime);

  auto back = m_.GetConfig("c1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(Yaml(*back), Yaml(c));
  EXPECT_EQ(*encrypt::Decrypt(back->Global->SSHOption->Password), "Ssh_pw1!");
  const std::string first_text = ReadFile(dir / "topology.yml");

  const v1::Time created = c.CreateTime;
  c.Comment = "second";
  c.CreateTime = v1::Time{};  // the stored creation time wins
  ASSERT_FALSE(m_.SaveConfig(&c));
  EXPECT_EQ(c.CreateTime, created);
  EXPECT_NE(c.UpdateTime, created);

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir / "backup")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  // topology-YYYYMMDDhhmmss0700.yml
  ASSERT_EQ(name.size(), std::string("topology-").size() + 18 + 4) << name;
  EXPECT_TRUE(name.starts_with("topology-")) << name;
  EXPECT_TRUE(name.ends_with("0700.yml")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 9), 27u) << name;
  EXPECT_EQ(ReadFile(backups[0]), first_text);

  back = m_.GetConfig("c1");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Comment, "second");
  EXPECT_EQ(Yaml(*back), Yaml(c));

  auto list = m_.List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, std::vector<std::string>{"c1"});
}

TEST_F(StoreTest, FilesWithPasswordsArePrivate) {
  v1::Config c = FullConfig("c1");
  ASSERT_FALSE(m_.SaveConfig(&c));
  ASSERT_FALSE(m_.SaveConfig(&c));
  const fs::path dir = Data() / "c1";
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "backup"), 0700u);
  EXPECT_EQ(ModeOf(dir / "topology.yml"), 0600u);
  for (const auto& e : fs::directory_iterator(dir / "backup")) {
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  // No temporary is left beside the saved file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"backup", "topology.yml"}));
}

// Concurrent saves of one cluster lose nothing: every earlier content is kept as its own
// backup and the stored file is always a whole configuration.
TEST_F(StoreTest, ConcurrentSavesKeepEveryBackup) {
  constexpr int kThreads = 8;
  v1::Config first = FullConfig("busy");
  ASSERT_FALSE(m_.SaveConfig(&first));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      v1::Config c = FullConfig("busy");
      c.Comment = "writer " + std::to_string(i);
      if (m_.SaveConfig(&c)) ++failures;
      if (!m_.GetConfig("busy").ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(Data() / "busy" / "backup")) {
    ++backups;
    EXPECT_TRUE(v1::ParseYAML(ReadFile(e.path())).ok()) << e.path();
  }
  EXPECT_EQ(backups, static_cast<size_t>(kThreads));
}

TEST_F(StoreTest, SaveConfigRefusals) {
  EXPECT_EQ(m_.SaveConfig(nullptr).Message(), "nil config when save");
  v1::Config no_global;
  EXPECT_EQ(m_.SaveConfig(&no_global).Message(), "empty cluster name");
  v1::Config empty = FullConfig("");
  EXPECT_EQ(m_.SaveConfig(&empty).Message(), "empty cluster name");
  EXPECT_TRUE(fs::is_empty(Data()));
}

TEST_F(StoreTest, DamagedTopologyIsAnErrorAndIsKept) {
  fs::create_directories(Data() / "bad");
  const std::string junk = "global: [unclosed\n";
  Spit(Data() / "bad" / "topology.yml", junk);

  auto got = m_.GetConfig("bad");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errx::Is(got.error(), errx::ErrUnmarshalConfig)) << got.error().Message();
  // Named by its cluster and its file, before the decoder's own text.
  const std::string named =
      "cluster \"bad\", " + (Data() / "bad" / "topology.yml").string() + ": [HALYX-50102] ";
  EXPECT_EQ(got.error().Message().substr(0, named.size()), named);

  v1::Config c = FullConfig("bad");
  Error err = m_.SaveConfig(&c);
  EXPECT_TRUE(errx::Is(err, errx::ErrUnmarshalConfig)) << err.Message();
  EXPECT_EQ(ReadFile(Data() / "bad" / "topology.yml"), junk);

  // One damaged cluster fails the whole listing of configurations.
  v1::Config ok = FullConfig("good");
  ASSERT_FALSE(m_.SaveConfig(&ok));
  EXPECT_FALSE(m_.GetAllClusters().ok());
}

TEST_F(StoreTest, MissingClusters) {
  for (auto err : {m_.GetConfig("nope").error(), m_.GetVersion("nope").error()}) {
    EXPECT_TRUE(errx::Is(err, errx::ErrClusterNotFound)) << err.Message();
    EXPECT_NE(err.Message().find("'nope'"), std::string::npos) << err.Message();
  }
  auto exist = m_.Exist("nope");
  ASSERT_TRUE(exist.ok());
  EXPECT_FALSE(*exist);
  auto tmp = m_.ClusterTmpPath("nope");
  ASSERT_FALSE(tmp.ok());
  EXPECT_TRUE(errx::Is(tmp.error(), errx::ErrClusterNotExist));
  EXPECT_FALSE(m_.Remove("nope"));
}

TEST_F(StoreTest, ListingOrderAndWhatCounts) {
  for (const char* name : {"b", "a-1", "A", "a", "_z", "9"}) {
    v1::Config c = FullConfig(name);
    ASSERT_FALSE(m_.SaveConfig(&c)) << name;
  }
  fs::create_directories(Data() / "no-topology");
  Spit(Data() / "plain-file", "x");
  // Made by someone else under a name the store cannot address.
  fs::create_directories(Data() / "has blank");
  Spit(Data() / "has blank" / "topology.yml", "global: {cluster_name: x}\n");

  auto list = m_.List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{"9", "A", "_z", "a", "a-1", "b"}));

  auto all = m_.GetAllClusters();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ(all->at("a-1").Global->ClusterName, "a-1");
}

TEST_F(StoreTest, MissingDataDirectoryListsNothing) {
  fs::remove_all(Data());
  auto list = m_.List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto all = m_.GetAllClusters();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// Create's validation reads the hosts and users of every stored cluster on each request;
// what it was given before is used again only while the topology file is unchanged.
TEST_F(StoreTest, StoredUsesFollowEveryChange) {
  auto uses = [&] {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    auto got = m_.GetStoredUses();
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (got.ok()) {
      for (const auto& u : *got) out[u->Name] = u->HostUsers;
    }
    return out;
  };
  for (const char* name : {"a", "b", "c"}) {
    v1::Config c = FullConfig(name);
    ASSERT_FALSE(m_.SaveConfig(&c)) << name;
  }
  const auto first = uses();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_FALSE(first.at("a").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
  EXPECT_EQ(uses(), first);

  auto a = m_.GetConfig("a");
  ASSERT_TRUE(a.ok());
  a->DBServers[0]->Host = "10.9.9.9";
  ASSERT_FALSE(m_.SaveConfig(&*a));
  ASSERT_FALSE(m_.Remove("b"));
  v1::Config d = FullConfig("d");
  ASSERT_FALSE(m_.SaveConfig(&d));
  // Rewritten in place at the same size: the change time still tells.
  const std::string c_file = (Data() / "c" / "topology.yml").string();
  auto c = m_.GetConfig("c");
  ASSERT_TRUE(c.ok());
  std::string& host = c->DBServers[0]->Host;
  host.back() = host.back() == '7' ? '8' : '7';
  const std::string moved = host;
  auto text = v1::DumpYAML(*c);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), fs::file_size(c_file));
  { std::ofstream(c_file, std::ios::in | std::ios::out) << *text; }

  const auto now = uses();
  EXPECT_EQ(now.size(), 3u);
  EXPECT_EQ(now.count("b"), 0u);
  ASSERT_EQ(now.count("d"), 1u);
  EXPECT_EQ(now.at("a")[0].first, "10.9.9.9");
  EXPECT_EQ(now.at("c")[0].first, moved);

  // A topology that no longer decodes is read afresh, and answered as unreadable.
  { std::ofstream(c_file, std::ios::trunc) << "global: [\n"; }
  auto got = m_.GetStoredUses();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto it = std::find_if(got->begin(), got->end(), [](const auto& u) { return u->Name == "c"; });
  ASSERT_NE(it, got->end());
  EXPECT_NE((*it)->Unreadable, "");
  EXPECT_TRUE((*it)->HostUsers.empty());
}

// A stored cluster whose configuration cannot be read does not stop the answer: its install
// record names its hosts and users, and without a readable record it has none; either way it
// is marked unreadable, in its place among the names.
TEST_F(StoreTest, StoredUsesOfAnUnreadableConfigurationComeFromItsRecord) {
  for (const char* name : {"a", "e"}) {
    v1::Config c = FullConfig(name);
    ASSERT_FALSE(m_.SaveConfig(&c)) << name;
  }
  const std::string record =
      "hosts:\n  10.250.0.11:\n    nodes: [omm]\n    users: [omm, made]\n"
      "  10.250.0.12:\n    nodes: [omm]\n";
  struct Row {
    const char* name;
    std::optional<std::string> record;  // host_changes.yml, none when absent
    std::vector<std::pair<std::string, std::string>> uses;
    bool from_record;
  } rows[] = {
      {"b1",
       record,
       {{"10.250.0.11", "made"}, {"10.250.0.11", "omm"}, {"10.250.0.12", "omm"}},
       true},
      {"b2", std::nullopt, {}, false},
      {"b3", "hosts: [unclosed\n", {}, false},
      {"b4", "hosts: {}\n", {}, true},
  };
  for (const Row& row : rows) {
    fs::create_directories(Data() / row.name);
    Spit(Data() / row.name / "topology.yml", "global: [unclosed\n");
    if (row.record) Spit(Data() / row.name / "host_changes.yml", *row.record);
  }
  auto got = m_.GetStoredUses();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::string> names;
  for (const auto& u : *got) names.push_back(u->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b1", "b2", "b3", "b4", "e"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto it =
        std::find_if(got->begin(), got->end(), [&](const auto& u) { return u->Name == row.name; });
    ASSERT_NE(it, got->end());
    EXPECT_EQ((*it)->HostUsers, row.uses);
    EXPECT_EQ((*it)->FromRecord, row.from_record);
    EXPECT_NE((*it)->Unreadable.find("topology.yml"), std::string::npos) << (*it)->Unreadable;
  }
  for (const auto& u : *got) {
    if (u->Name == "a" || u->Name == "e") {
      EXPECT_EQ(u->Unreadable, "") << u->Name;
    }
  }
}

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

// A directory without a configuration is not a cluster: it is not listed and a create of
// its name saves over it.
TEST_F(StoreTest, DirectoryWithoutConfigurationDoesNotBlockACreate) {
  fs::create_directories(Data() / "again" / "backup");
  Spit(Data() / "again" / "backup" / "topology-202612160801010700.yml", "old");
  Spit(Data() / "again" / "version.yml", "vendor: x\n");
  EXPECT_TRUE(m_.List()->empty());
  EXPECT_FALSE(*m_.Exist("again"));
  v1::Config c = FullConfig("again");
  ASSERT_FALSE(m_.SaveConfig(&c));
  EXPECT_EQ(*m_.List(), std::vector<std::string>{"again"});
  EXPECT_TRUE(m_.GetConfig("again").ok());
}

TEST_F(StoreTest, VersionRecord) {
  const dbversion::VersionCfg rec{"Vorelin", "3.0.3", "92", "7d0e4b1f"};
  // Saving needs no stored cluster, reading does.
  ASSERT_FALSE(m_.SaveVersion("v", rec));
  EXPECT_TRUE(errx::Is(m_.GetVersion("v").error(), errx::ErrClusterNotFound));
  EXPECT_EQ(ReadFile(Data() / "v" / "version.yml"),
            "vendor: Vorelin\nversion: 3.0.3\nnumber: \"92\"\ncommit_id: 7d0e4b1f\n");
  EXPECT_EQ(ModeOf(Data() / "v" / "version.yml"), 0666u & ~Umask());

  v1::Config c = FullConfig("v");
  ASSERT_FALSE(m_.SaveConfig(&c));
  auto got = m_.GetVersion("v");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, rec);

  // A stored cluster without a version record: the file system's error.
  v1::Config other = FullConfig("w");
  ASSERT_FALSE(m_.SaveConfig(&other));
  auto none = m_.GetVersion("w");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("no such file or directory"), std::string::npos)
      << none.error().Message();

  Spit(Data() / "v" / "version.yml", "vendor: [x\n");
  auto bad = m_.GetVersion("v");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshal version cfg: "))
      << bad.error().Message();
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

TEST_F(StoreTest, WorkDirectoriesAndMarkers) {
  v1::Config c = FullConfig("t");
  ASSERT_FALSE(m_.SaveConfig(&c));
  auto tmp = m_.ClusterTmpPath("t");
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  EXPECT_EQ(*tmp, (Data() / "t" / "tmp").string());
  EXPECT_TRUE(fs::is_directory(*tmp));

  EXPECT_EQ(*m_.ClusterCAPath("t"), (Data() / "t" / "ca").string());
  EXPECT_FALSE(m_.IsTavrixInstalled("t"));
  Spit(*m_.GetTavrixMetaPath("t"), "");
  EXPECT_TRUE(m_.IsTavrixInstalled("t"));

  EXPECT_EQ(m_.Path("halyxd.db"), meta_.Home + "/halyxd.db");
  EXPECT_EQ(m_.GetLogPath(), meta_.LogDir + "/halyx.log");
  EXPECT_EQ(m_.GetProfilePath(), meta_.Home + "/profile");
  auto [cache, exists] = m_.GetCache("pkg.tar.gz");
  EXPECT_EQ(cache, meta_.Home + "/cache/pkg.tar.gz");
  EXPECT_FALSE(exists);
}

// No cluster name, however hostile, reaches a path outside the data directory, and
// none removes or writes anything.
TEST_F(StoreTest, HostileClusterNamesTouchNothing) {
  v1::Config keep = FullConfig("keep");
  ASSERT_FALSE(m_.SaveConfig(&keep));
  Spit(root_ / "canary", "x");
  fs::create_directories(root_ / "home" / "x");
  Spit(root_ / "home" / "x" / "topology.yml", "global: {cluster_name: x}\n");
  const std::set<std::string> before = Tree(root_);

  const std::string names[] = {"",
                               ".",
                               "..",
                               "../x",
                               "a/b",
                               "/etc",
                               "../../canary",
                               "x/../..",
                               std::string("a\0b", 3),
                               "a b",
                               "..\n",
                               "c1/",
                               "ca/../..",
                               std::string(kMaxClusterNameBytes + 1, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    v1::Config c = FullConfig(name);
    Error save = m_.SaveConfig(&c);
    EXPECT_TRUE(save) << "saved";
    if (!name.empty()) {
      EXPECT_TRUE(errx::Is(save, errx::ErrInvalidName)) << save.Message();
    }
    for (Error err : {m_.Exist(name).error(), m_.GetConfig(name).error(),
                      m_.GetVersion(name).error(), m_.SaveVersion(name, {"V", "1.0.0", "1", "c"}),
                      m_.Remove(name), m_.ClusterPath(name).error(), m_.ClusterCAPath(name).error(),
                      m_.ClusterTmpPath(name).error(), m_.GetTavrixMetaPath(name).error()}) {
      EXPECT_TRUE(errx::Is(err, errx::ErrInvalidName)) << err.Message();
    }
    EXPECT_FALSE(m_.IsTavrixInstalled(name));
  }
  EXPECT_EQ(Tree(root_), before);
  EXPECT_EQ(*m_.List(), std::vector<std::string>{"keep"});

  // The longest name a directory entry takes is still a cluster name.
  const std::string longest(kMaxClusterNameBytes, 'a');
  v1::Config c = FullConfig(longest);
  ASSERT_FALSE(m_.SaveConfig(&c));
  EXPECT_TRUE(*m_.Exist(longest));
  EXPECT_EQ(m_.GetConfig(longest)->Global->ClusterName, longest);
}

TEST_F(StoreTest, ClusterPathStaysInsideTheCluster) {
  auto inside = m_.ClusterPath("a", "ca", "om", "cert.pem");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, (Data() / "a" / "ca" / "om" / "cert.pem").string());
  for (auto elems : {std::vector<std::string>{"..", "b"}, {"ca", "../../.."}, {"/etc/passwd"}}) {
    auto got =
        elems.size() == 2 ? m_.ClusterPath("a", elems[0], elems[1]) : m_.ClusterPath("a", elems[0]);
    if (elems[0] == "/etc/passwd") {
      // Joined, not replaced: an absolute element stays under the cluster.
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, (Data() / "a" / "etc" / "passwd").string());
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_TRUE(errx::Is(got.error(), errx::ErrIllegalPathChars));
  }
}

TEST(JoinPath, CleansLexically) {
  struct Row {
    std::vector<std::string_view> elements;
    std::string want;
  } rows[] = {{{"/a", "b"}, "/a/b"},           {{"/a/", "/b/"}, "/a/b"}, {{"a", "", "b"}, "a/b"},
              {{"/a", "..", "b"}, "/b"},       {{"/", "..", ".."}, "/"}, {{"a", "../.."}, ".."},
              {{"a/./b", "."}, "a/b"},         {{"", ""}, ""},           {{"a", ".."}, "."},
              {{"/d", "c", "x/../../.."}, "/"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(JoinPath(r.elements), r.want);
  }
}

// ---- the home, through the environment ----

class HomeTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir tmp_;
  testing::ScopedEnv home_env_{"HALYX_HOME"};
  testing::ScopedEnv data_env_{"HALYX_DATA_DIR"};
  fs::path root_ = tmp_.path();
};

TEST_F(HomeTest, InitMetadataMakesTheHome) {
  const std::string home = (root_ / "h").string();
  ::setenv("HALYX_HOME", home.c_str(), 1);
  ::setenv("HALYX_DATA_DIR", "", 1);  // empty counts as unset
  ASSERT_FALSE(InitMetadata()) << InitMetadata().Message();

  const Metadata want{home, home + "/data", home + "/log", home + "/cache"};
  EXPECT_EQ(DefaultMetadata(), want);
  for (const char* d : {"", "/data", "/log", "/cache"}) {
    EXPECT_EQ(ModeOf(home + d), 0700u) << d;
  }
  EXPECT_EQ(ReadFile(home + "/metadata.yml"), "home: " + home + "\ndata_dir: " + home +
                                                  "/data\nlog_dir: " + home +
                                                  "/log\ncache_dir: " + home + "/cache\n");
  EXPECT_EQ(ModeOf(home + "/metadata.yml"), 0664u & ~Umask());
  EXPECT_EQ(v1::GetIMeta(), &DefaultManager());

  Metadata loaded;
  ASSERT_FALSE(loaded.Load(home + "/metadata.yml"));
  EXPECT_EQ(loaded, want);

  // The package functions act on the default store.
  v1::Config c = FullConfig("pkg");
  ASSERT_FALSE(SaveConfig(&c));
  EXPECT_TRUE(fs::exists(home + "/data/pkg/topology.yml"));
  EXPECT_EQ(*List(), std::vector<std::string>{"pkg"});
  auto uses = v1::GetIMeta()->GetStoredUses();
  ASSERT_TRUE(uses.ok());
  ASSERT_EQ(uses->size(), 1u);
  EXPECT_EQ((*uses)[0]->Name, "pkg");
  EXPECT_FALSE(Remove("pkg"));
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
  EXPECT_FALSE(fs::exists(home + "/data"));

  // One level each: a data directory whose parent is missing ends the start.
  const std::string deep = (root_ / "no" / "such" / "data").string();
  ::setenv("HALYX_DATA_DIR", deep.c_str(), 1);
  Error err = InitMetadata();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("make dir \"" + deep + "\": ")) << err.Message();
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(HomeTest, DefaultHomeIsInTheUsersHome) {
  ::unsetenv("HALYX_HOME");
  auto home = DefaultHome();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*home, std::string(pw->pw_dir) + "/.halyx");
}

TEST(MetadataRecord, LoadKeepsTheRecordWhenThereIsNoFile) {
  Metadata m{"h", "d", "l", "c"};
  EXPECT_FALSE(m.Load("/nonexistent/metadata.yml"));
  EXPECT_EQ(m, (Metadata{"h", "d", "l", "c"}));
  char tmpl[] = "/tmp/halyx_meta_rec_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string bad = std::string(tmpl) + "/metadata.yml";
  Spit(bad, "home: [x\n");
  EXPECT_TRUE(m.Load(bad));
  EXPECT_EQ(m, (Metadata{"h", "d", "l", "c"}));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace halyx::metadata
