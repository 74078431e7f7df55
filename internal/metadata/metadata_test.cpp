// The cluster store: configurations saved with their backups and read back, the listing,
// the stored uses, version records, work paths, and cluster names that must reach no path.
#include "internal/metadata/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/metadata/fsutil.h"
#include "internal/metadata/store_test.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

using namespace storetest;

TEST_F(StoreTest, FullConfigurationSavesWithBackupAndReloadsEqual) {
  v1::Config c = FullConfig("c1");
  // SaveConfig returns an Error that tests true only on failure; the streamed message runs a
  // second save only when the assertion has already failed.
  ASSERT_FALSE(m_.SaveConfig(&c)) << m_.SaveConfig(&c).Message();
  const fs::path dir = Data() / "c1";
  EXPECT_TRUE(fs::is_regular_file(dir / "topology.yml"));
  EXPECT_TRUE(fs::is_directory(dir / "backup"));
  // The backup directory is made even on a first save, though empty.
  EXPECT_TRUE(fs::is_empty(dir / "backup"));  // a first save has nothing to keep
  // The save writes both times into the caller's config through the pointer; on a first save they
  // are equal.
  EXPECT_FALSE(c.CreateTime.IsZero());
  EXPECT_EQ(c.CreateTime, c.UpdateTime);

  auto back = m_.GetConfig("c1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(Yaml(*back), Yaml(c));
  // The password stays in its encrypted form through a save and a reload, and still decrypts to
  // the text FullConfig encrypted.
  EXPECT_EQ(*encrypt::Decrypt(back->Global->SSHOption->Password), "Ssh_pw1!");
  const std::string first_text = ReadFile(dir / "topology.yml");

  const v1::Time created = c.CreateTime;
  c.Comment = "second";
  // With the creation time zeroed, the save must read the stored file to put the first creation
  // time back into c.
  c.CreateTime = v1::Time{};  // the stored creation time wins
  ASSERT_FALSE(m_.SaveConfig(&c));
  EXPECT_EQ(c.CreateTime, created);
  EXPECT_NE(c.UpdateTime, created);

  std::vector<fs::path> backups;
  // The second save moved the first file's text into the backup directory, so exactly one entry is
  // expected.
  for (const auto& e : fs::directory_iterator(dir / "backup")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  // topology-YYYYMMDDhhmmss0700.yml
  ASSERT_EQ(name.size(), std::string("topology-").size() + 18 + 4) << name;
  EXPECT_TRUE(name.starts_with("topology-")) << name;
  EXPECT_TRUE(name.ends_with("0700.yml")) << name;
  // The first non-digit after the 9-byte prefix sits at 9 + 18 = 27, which is the dot of ".yml".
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
  // The cluster directory and its backups are private to the owner, and every file holding
  // encrypted passwords is owner read-write only.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "backup"), 0700u);
  EXPECT_EQ(ModeOf(dir / "topology.yml"), 0600u);
  for (const auto& e : fs::directory_iterator(dir / "backup")) {
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  // No temporary is left beside the saved file.
  std::set<std::string> names;
  // Two saves were made; any leftover temporary name would add a third entry here.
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
  // Each of the 8 writers replaces the previous content, so each save adds one backup to the one
  // made by the first save's successor: 8 saves after the first give 8 backups.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      v1::Config c = FullConfig("busy");
      c.Comment = "writer " + std::to_string(i);
      if (m_.SaveConfig(&c)) ++failures;
      // A read racing the writers must always decode, so no reader may ever see a partly written
      // topology file.
      if (!m_.GetConfig("busy").ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(Data() / "busy" / "backup")) {
    ++backups;
    // Every backup must be a whole configuration too, not a torn copy.
    EXPECT_TRUE(v1::ParseYAML(ReadFile(e.path())).ok()) << e.path();
  }
  // All 8 saves can land within one second, so backup names must still be distinct or this count
  // would come up short.
  EXPECT_EQ(backups, static_cast<size_t>(kThreads));
}

TEST_F(StoreTest, SaveConfigRefusals) {
  EXPECT_EQ(m_.SaveConfig(nullptr).Message(), "nil config when save");
  v1::Config no_global;
  // A config with no Global section is refused with the same message as an empty name.
  EXPECT_EQ(m_.SaveConfig(&no_global).Message(), "empty cluster name");
  v1::Config empty = FullConfig("");
  EXPECT_EQ(m_.SaveConfig(&empty).Message(), "empty cluster name");
  // None of the refused saves may create anything under the data directory.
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
  // The save fails with the decode error rather than replacing the damaged file, whose bytes are
  // checked to be unchanged below.
  EXPECT_TRUE(errx::Is(err, errx::ErrUnmarshalConfig)) << err.Message();
  EXPECT_EQ(ReadFile(Data() / "bad" / "topology.yml"), junk);

  // One damaged cluster fails the whole listing of configurations.
  v1::Config ok = FullConfig("good");
  ASSERT_FALSE(m_.SaveConfig(&ok));
  // GetAllClusters decodes each cluster, so "bad" fails it even though "good" saved fine.
  EXPECT_FALSE(m_.GetAllClusters().ok());
}

TEST_F(StoreTest, MissingClusters) {
  // Both reads of an unknown cluster give ErrClusterNotFound and quote the name in single quotes.
  for (auto err : {m_.GetConfig("nope").error(), m_.GetVersion("nope").error()}) {
    EXPECT_TRUE(errx::Is(err, errx::ErrClusterNotFound)) << err.Message();
    EXPECT_NE(err.Message().find("'nope'"), std::string::npos) << err.Message();
  }
  auto exist = m_.Exist("nope");
  ASSERT_TRUE(exist.ok());
  // Exist reports absence as false, not as an error.
  EXPECT_FALSE(*exist);
  auto tmp = m_.ClusterTmpPath("nope");
  ASSERT_FALSE(tmp.ok());
  // The work path of a missing cluster is a different error kind from the not-found of the reads.
  EXPECT_TRUE(errx::Is(tmp.error(), errx::ErrClusterNotExist));
  // Removing a cluster that does not exist is not an error.
  EXPECT_FALSE(m_.Remove("nope"));
}

TEST_F(StoreTest, ListingOrderAndWhatCounts) {
  for (const char* name : {"b", "a-1", "A", "a", "_z", "9"}) {
    v1::Config c = FullConfig(name);
    ASSERT_FALSE(m_.SaveConfig(&c)) << name;
  }
  // A directory without a topology file and a plain file are both left out of the listing.
  fs::create_directories(Data() / "no-topology");
  Spit(Data() / "plain-file", "x");
  // Made by someone else under a name the store cannot address.
  fs::create_directories(Data() / "has blank");
  Spit(Data() / "has blank" / "topology.yml", "global: {cluster_name: x}\n");

  auto list = m_.List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The order is byte order: '9', 'A', '_' and 'a' rank as 0x39 < 0x41 < 0x5F < 0x61, and "a"
  // precedes "a-1" as its prefix.
  EXPECT_EQ(*list, (std::vector<std::string>{"9", "A", "_z", "a", "a-1", "b"}));

  auto all = m_.GetAllClusters();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 6u);
  // GetAllClusters is keyed by cluster name and holds the decoded config of each listed cluster.
  EXPECT_EQ(all->at("a-1").Global->ClusterName, "a-1");
}

TEST_F(StoreTest, MissingDataDirectoryListsNothing) {
  // With the data directory gone, both listings answer empty instead of failing.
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
  // The lambda maps each stored cluster name to its host and user pairs; on an error it records a
  // failure and answers an empty map.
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
  // The two answers, before and after the wait, must be equal when nothing changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
  EXPECT_EQ(uses(), first);

  auto a = m_.GetConfig("a");
  ASSERT_TRUE(a.ok());
  // Three kinds of change follow: "a" edited through the store, "b" removed and "d" added.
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
  // Toggling the last character between '7' and '8' changes the host but keeps its length, so the
  // file size cannot reveal the change.
  host.back() = host.back() == '7' ? '8' : '7';
  const std::string moved = host;
  auto text = v1::DumpYAML(*c);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), fs::file_size(c_file));
  { std::ofstream(c_file, std::ios::in | std::ios::out) << *text; }

  const auto now = uses();
  // "b" is gone and "d" is new, so the count stays at 3 with a different set of names.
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
  // An undecodable topology without a host record still gets an entry, marked unreadable and with
  // no pairs.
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
  // Unreadable clusters keep their place in the name-sorted answer among the readable ones.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b1", "b2", "b3", "b4", "e"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto it =
        std::find_if(got->begin(), got->end(), [&](const auto& u) { return u->Name == row.name; });
    ASSERT_NE(it, got->end());
    EXPECT_EQ((*it)->HostUsers, row.uses);
    EXPECT_EQ((*it)->FromRecord, row.from_record);
    // The unreadable note names the topology file, whichever way the pairs were found.
    EXPECT_NE((*it)->Unreadable.find("topology.yml"), std::string::npos) << (*it)->Unreadable;
  }
  for (const auto& u : *got) {
    if (u->Name == "a" || u->Name == "e") {
      EXPECT_EQ(u->Unreadable, "") << u->Name;
    }
  }
}

// A directory without a configuration is not a cluster: it is not listed and a create of
// its name saves over it.
TEST_F(StoreTest, DirectoryWithoutConfigurationDoesNotBlockACreate) {
  fs::create_directories(Data() / "again" / "backup");
  Spit(Data() / "again" / "backup" / "topology-202612160801010700.yml", "old");
  Spit(Data() / "again" / "version.yml", "vendor: x\n");
  // A directory holding only backups and a version record is neither listed nor reported to exist.
  EXPECT_TRUE(m_.List()->empty());
  EXPECT_FALSE(*m_.Exist("again"));
  v1::Config c = FullConfig("again");
  // The save writes its topology into that directory rather than refusing the name.
  ASSERT_FALSE(m_.SaveConfig(&c));
  EXPECT_EQ(*m_.List(), std::vector<std::string>{"again"});
  EXPECT_TRUE(m_.GetConfig("again").ok());
}

TEST_F(StoreTest, VersionRecord) {
  // The fields are, in order, vendor, version, number and commit id, as the YAML written below
  // shows.
  const dbversion::VersionCfg rec{"Vorelin", "3.0.3", "92", "7d0e4b1f"};
  // Saving needs no stored cluster, reading does.
  ASSERT_FALSE(m_.SaveVersion("v", rec));
  EXPECT_TRUE(errx::Is(m_.GetVersion("v").error(), errx::ErrClusterNotFound));
  EXPECT_EQ(ReadFile(Data() / "v" / "version.yml"),
            "vendor: Vorelin\nversion: 3.0.3\nnumber: \"92\"\ncommit_id: 7d0e4b1f\n");
  // Unlike the topology, the version file gets ordinary creation bits under the process umask:
  // with umask 022 it is 0644.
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
  // The missing file surfaces as the operating system's own error text, not as ErrClusterNotFound.
  EXPECT_NE(none.error().Message().find("no such file or directory"), std::string::npos)
      << none.error().Message();

  Spit(Data() / "v" / "version.yml", "vendor: [x\n");
  auto bad = m_.GetVersion("v");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("unmarshal version cfg: "))
      << bad.error().Message();
}

TEST_F(StoreTest, WorkDirectoriesAndMarkers) {
  v1::Config c = FullConfig("t");
  ASSERT_FALSE(m_.SaveConfig(&c));
  auto tmp = m_.ClusterTmpPath("t");
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  // The tmp work directory sits inside the cluster directory and is created by the call.
  EXPECT_EQ(*tmp, (Data() / "t" / "tmp").string());
  EXPECT_TRUE(fs::is_directory(*tmp));

  EXPECT_EQ(*m_.ClusterCAPath("t"), (Data() / "t" / "ca").string());
  EXPECT_FALSE(m_.IsTavrixInstalled("t"));
  // An empty file at the Tavrix meta path is enough for IsTavrixInstalled to answer true.
  Spit(*m_.GetTavrixMetaPath("t"), "");
  EXPECT_TRUE(m_.IsTavrixInstalled("t"));

  EXPECT_EQ(m_.Path("halyxd.db"), meta_.Home + "/halyxd.db");
  EXPECT_EQ(m_.GetLogPath(), meta_.LogDir + "/halyx.log");
  EXPECT_EQ(m_.GetProfilePath(), meta_.Home + "/profile");
  // GetCache joins the name under the cache directory and also tells whether that file exists yet.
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
  // Data() is home/data, so the name "../x" would reach home/x, where a decodable topology waits
  // to be found.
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
    // An empty name is refused first as "empty cluster name", so only other names are checked for
    // ErrInvalidName on save.
    if (!name.empty()) {
      EXPECT_TRUE(errx::Is(save, errx::ErrInvalidName)) << save.Message();
    }
    // Every call taking a cluster name refuses it with ErrInvalidName, Exist included, unlike the
    // plain false it gives for a missing cluster.
    for (Error err : {m_.Exist(name).error(), m_.GetConfig(name).error(),
                      m_.GetVersion(name).error(), m_.SaveVersion(name, {"V", "1.0.0", "1", "c"}),
                      m_.Remove(name), m_.ClusterPath(name).error(), m_.ClusterCAPath(name).error(),
                      m_.ClusterTmpPath(name).error(), m_.GetTavrixMetaPath(name).error()}) {
      EXPECT_TRUE(errx::Is(err, errx::ErrInvalidName)) << err.Message();
    }
    EXPECT_FALSE(m_.IsTavrixInstalled(name));
  }
  // SaveVersion and the path calls create directories for a valid name, so any hostile name let
  // through would change this tree.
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
  // Each element list is tried below the cluster "a"; the ternary picks the two-element or
  // one-element form.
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
    // An element that climbs out of the cluster directory, directly or after another element, is
    // refused instead of being cleaned away.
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

}  // namespace
}  // namespace halyx::metadata
