/*
 * Checks the embedded-file readers against the trees as they are compiled in. Listings of the
 * profile tree must come back in byte order with the right directory flags. Every reader must
 * refuse a path that names no file of its own tree with a not-exist error. Named files and the
 * pssh tool must read back, every YAML file another package reads by name must parse, the
 * parameter profiles must agree with the 2.0.0 one, and the certificate script must carry its five
 * placeholders. The tests share only the Names helper and read constant data, so their order does
 * not matter.
 */
#include "embeds/embeds.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>

namespace halyx::embeds {
namespace {

// Keeps only the names, in the order the reader returned them, so a listing compares as a plain
// list.
std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(ListProfiles, TopDirectoryMixesFilesAndDirectoriesInNameOrder) {
  auto entries = ListProfiles("profile");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // Byte order puts "db" before "db-exporter-repo.yaml", because the shorter name is a prefix of
  // the longer.
  EXPECT_EQ(Names(*entries),
            (std::vector<std::string>{"db", "db-exporter-repo.yaml", "node-exporter-repo.yaml",
                                      "os", "tavrix-repo.yaml", "vorelin-repo.yaml"}));
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.name);
    // Only the two subdirectories may carry is_dir; a wrong flag either way fails, with the entry
    // name shown in the trace.
    EXPECT_EQ(e.is_dir, e.name == "db" || e.name == "os");
  }
}

TEST(ListProfiles, OSDirectoryHoldsFortyEntriesCapitalsFirst) {
  auto entries = ListProfiles("profile/os");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names = Names(*entries);
  ASSERT_EQ(names.size(), 40u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // 'R' comes before 'U' and every capital comes before any lower-case letter, so README.md is
  // first, then the upper-case UOS names, then the lower-case OS names.
  EXPECT_EQ(names.front(), "README.md");
  EXPECT_EQ(names[1], "UOS20-D-arm64.yaml");
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  // Capital-first order puts "UOS20-D-arm64.yaml" ahead of "centos7-x86_64.yaml", which a
  // case-insensitive order would not do.
  EXPECT_LT(pos("UOS20-D-arm64.yaml"), pos("centos7-x86_64.yaml"));
  EXPECT_NE(pos("requires.yaml"), names.end());
  for (const auto& e : *entries) EXPECT_FALSE(e.is_dir) << e.name;
}

TEST(Readers, RefuseWhatNamesNoFileOfTheirTree) {
  struct Case {
    const char* name;
    Result<std::string_view> got;
  };
  // Each case is evaluated while the array is built, so every reader runs before any assertion;
  // SCOPED_TRACE labels the row that fails.
  Case cases[] = {
      {"leading slash", ReadProfiles("/profile/os/requires.yaml")},
      {"dot dot", ReadProfiles("profile/os/../os/requires.yaml")},
      {"dot", ReadProfiles("profile/./os/requires.yaml")},
      {"empty element", ReadProfiles("profile//os/requires.yaml")},
      {"trailing slash", ReadProfiles("profile/os/requires.yaml/")},
      {"empty", ReadProfiles("")},
      {"directory", ReadProfiles("profile/os")},
      {"absent version", ReadProfiles("profile/db/vorelin-3.0.4.yaml")},
      {"other tree", ReadProfiles("static/sysctl.yaml")},
      {"profile from static", ReadStatic("profile/os/requires.yaml")},
      {"static escape", ReadStatic("static/../profile/os/requires.yaml")},
      {"pssh escape", ReadPsshFile("../static/net.yaml")},
      {"pssh subpath", ReadPsshFile("x/pssh")},
      {"pssh empty", ReadPsshFile("")},
      {"certificate script is no tree file", ReadStatic("script/cert.sh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    // The error must satisfy IsNotExist and also carry the phrase in its text; either one alone
    // fails the row.
    EXPECT_TRUE(IsNotExist(c.got.error()));
    EXPECT_NE(c.got.error().Message().find("file does not exist"), std::string::npos);
  }
  auto err = ReadProfiles("/x").error();
  // The message is "open " plus the path exactly as it was given, with no normalising.
  EXPECT_EQ(err.Message(), "open /x: file does not exist");

  // Listings refuse the same malformed paths, and also a file (README.md), a missing directory and
  // the top of another tree ("static").
  for (const char* dir : {"/profile", "profile/", "profile/../static", "profile/os/README.md",
                          "profile/nothing", "static", ""}) {
    SCOPED_TRACE(dir);
    auto got = ListProfiles(dir);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsNotExist(got.error()));
  }
  // Matching text alone does not make IsNotExist true.
  EXPECT_FALSE(IsNotExist(Error::New("file does not exist")));
}

TEST(Readers, ReadTheNamedFiles) {
  auto req = ReadProfiles("profile/os/requires.yaml");
  ASSERT_TRUE(req.ok());
  EXPECT_NE(req->find("softwares:"), std::string_view::npos);
  auto net = ReadStatic("static/net.yaml");
  ASSERT_TRUE(net.ok());
  // A file shorter than four bytes yields a shorter substring and fails the comparison instead of
  // throwing.
  EXPECT_EQ(net->substr(0, 4), "mtu:");
  auto empty = ReadStatic("static/privacy.en.txt");
  ASSERT_TRUE(empty.ok());
  // privacy.en.txt is compiled in as an empty file; reading it must succeed with zero bytes rather
  // than fail as absent.
  EXPECT_TRUE(empty->empty());
}

TEST(PsshFiles, ListsTheToolInNameOrder) {
  std::vector<DirEntry> files = PsshFiles();
  // Capital-first order again: "README.md" comes before "pscp".
  EXPECT_EQ(Names(files), (std::vector<std::string>{"README.md", "pscp", "pssh", "task_pool.py"}));
  for (const auto& e : files) {
    SCOPED_TRACE(e.name);
    // Every listed name must read back through ReadPsshFile, which ties the listing to the reader.
    auto bytes = ReadPsshFile(e.name);
    ASSERT_TRUE(bytes.ok());
    EXPECT_FALSE(bytes->empty());
  }
}

// Every file another package reads by name must be compiled in and, for YAML, parse.
TEST(Tree, HoldsEveryNamedFile) {
  std::vector<std::string> profile = {
      "profile/vorelin-repo.yaml",       "profile/tavrix-repo.yaml",
      "profile/node-exporter-repo.yaml", "profile/db-exporter-repo.yaml",
      "profile/os/requires.yaml",        "profile/os/README.md"};
  for (const char* v :
       {"2.0.0", "2.0.1", "2.0.3", "2.0.4", "2.1.1", "3.0.0", "3.0.1", "3.0.2", "3.0.3", "3.1.0"}) {
    profile.push_back(std::string("profile/db/vorelin-") + v + ".yaml");
  }
  // These 38 names, plus README.md and requires.yaml, are the 40 entries the listing test expects
  // in profile/os.
  for (const char* os :
       {"UOS20-D-arm64",     "UOS20-D-x86_64",     "centos7-x86_64",    "centos8-arm64",
        "centos8-x86_64",    "debian10-arm64",     "debian10-x86_64",   "debian11-arm64",
        "debian11-x86_64",   "euleros2-arm64",     "euleros2-x86_64",   "fusionos22-arm64",
        "fusionos22-x86_64", "kylinV10-arm64",     "kylinV10-x86_64",   "neokylinV7-x86_64",
        "ol7-x86_64",        "ol8-x86_64",         "openEuler20-arm64", "openEuler20-x86_64",
        "openEuler22-arm64", "openEuler22-x86_64", "rhel7-x86_64",      "rhel8-arm64",
        "rhel8-x86_64",      "rhel9-arm64",        "rhel9-x86_64",      "rocky8-x86_64",
        "sles12-x86_64",     "sles15-x86_64",      "ubuntu18-arm64",    "ubuntu18-x86_64",
        "ubuntu20-arm64",    "ubuntu20-x86_64",    "ubuntu22-arm64",    "ubuntu22-x86_64",
        "uos20-A-arm64",     "uos20-A-x86_64"}) {
    profile.push_back(std::string("profile/os/") + os + ".yaml");
  }
  for (const auto& path : profile) {
    SCOPED_TRACE(path);
    auto bytes = ReadProfiles(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_FALSE(bytes->empty());
    if (path.ends_with(".yaml")) {
      // YAML::Load throws on malformed input. The copy hands it a std::string, because a view need
      // not end in a null byte.
      EXPECT_NO_THROW(YAML::Load(std::string(*bytes)));
    }
  }
  for (const char* path :
       {"static/sysctl.yaml", "static/net.yaml", "static/config.xml", "static/service.tmpl",
        "static/public_service.tmpl", "static/privacy.txt", "static/privacy.en.txt"}) {
    SCOPED_TRACE(path);
    // Only presence is required here, since privacy.en.txt is empty.
    EXPECT_TRUE(ReadStatic(path).ok());
  }
  auto db = ListProfiles("profile/db");
  ASSERT_TRUE(db.ok());
  // Ten entries match the ten versions listed above, so profile/db holds no file beyond them.
  EXPECT_EQ(db->size(), 10u);
}

// The parameter profiles hold the same 53 parameters, 3.0.0 one more, values all texts.
TEST(Tree, ParameterProfilesShareTheirParameters) {
  // The 2.0.0 profile is the reference that every other parameter profile is compared against, key
  // by key.
  auto base_text = ReadProfiles("profile/db/vorelin-2.0.0.yaml");
  ASSERT_TRUE(base_text.ok());
  auto base = YAML::Load(std::string(*base_text));
  ASSERT_TRUE(base.IsMap());
  EXPECT_EQ(base.size(), 53u);
  EXPECT_EQ(base["wal_level"].as<std::string>(), "logical");
  EXPECT_EQ(base["max_connections"].as<std::string>(), "");
  // The single quotes are part of the stored text, not YAML quoting.
  EXPECT_EQ(base["log_line_prefix"].as<std::string>(), "'%m %u %d %r %p %S'");
  auto db = ListProfiles("profile/db");
  ASSERT_TRUE(db.ok());
  for (const auto& entry : *db) {
    SCOPED_TRACE(entry.name);
    auto text = ReadProfiles("profile/db/" + entry.name);
    ASSERT_TRUE(text.ok());
    auto doc = YAML::Load(std::string(*text));
    ASSERT_TRUE(doc.IsMap());
    // Only vorelin-3.0.0.yaml may hold one key beyond the base 53 (54 in all); every file must
    // also hold each base key with the same text.
    std::size_t extra = entry.name == "vorelin-3.0.0.yaml" ? 1 : 0;
    EXPECT_EQ(doc.size(), 53u + extra);
    for (const auto& kv : base) {
      std::string key = kv.first.as<std::string>();
      // On a missing key, doc[key] gives an undefined node that tests false; the ASSERT stops
      // before as<> would throw on it.
      ASSERT_TRUE(doc[key]) << key;
      EXPECT_EQ(doc[key].as<std::string>(), kv.second.as<std::string>()) << key;
    }
    if (extra) {
      EXPECT_EQ(doc["enable_resource_track"].as<std::string>(), "off");
    }
  }
}

TEST(CertScript, IsCompiledInWithItsPlaceholders) {
  std::string_view script = CertScript();
  // The script must start with a "#!" line, and each indexed placeholder must appear at least
  // once.
  EXPECT_EQ(script.substr(0, 2), "#!");
  for (const char* ph : {"%[1]s", "%[2]s", "%[3]s", "%[4]s", "%[5]s"}) {
    EXPECT_NE(script.find(ph), std::string_view::npos) << ph;
  }
}

}  // namespace
}  // namespace halyx::embeds
