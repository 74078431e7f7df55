/*
 * Checks the start-up loading of the platform registry against the real compiled-in data: every OS
 * row, its repository rows and its download addresses. It also covers user OS profiles written to
 * a temporary directory, failure cases built on a fake compiled-in tree, the seq_id bookkeeping of
 * ParseOS and the process-wide install by LoadPlatformFrom. Loads go through PlatformSource, and
 * its warn sink is captured by the Warnings helper so each test can assert the exact warnings.
 * Every test builds its own registry except the last, which replaces the process-wide one.
 */
#include "internal/initialize/load_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/errx/errx.h"

namespace halyx::initialize {
namespace {

namespace fs = std::filesystem;
using platform::Registry;

// Collects warning lines in order. The sink captures this, so the Warnings object must outlive
// every load that uses the returned function.
struct Warnings {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

// A throwaway metadata home under /tmp with its profile/os subdirectory already created. It is
// removed with everything in it when the object goes out of scope.
class UserDir {
 public:
  UserDir() {
    char tmpl[] = "/tmp/halyx-platform-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in the writable array and returns it, giving a fresh
    // directory per object, so cases run in a loop never see each other's files.
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/profile/os";
    fs::create_directories(dir_);
  }
  // Removes root_ rather than dir_, so the whole created tree goes.
  ~UserDir() { fs::remove_all(root_); }
  const std::string& path() const { return dir_; }
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any load reads it.
    std::ofstream(dir_ + "/" + name) << content;
  }

 private:
  std::string root_, dir_;
};

// Loads the real compiled-in data through the default read and list functions. An empty user_dir
// adds no user profiles.
Result<Registry> LoadBuiltIn(Warnings& w, const std::string& user_dir = "") {
  PlatformSource src;
  src.user_dir = user_dir;
  src.warn = w.Sink();
  return LoadRegistry(src);
}

// Every system of the built-in profile table: its key, seq_id, package manager, the
// repository row it installs from and whether it carries lists of its own.
struct OSRow {
  const char* key;
  int64_t seq;
  const char* pkg;
  const char* repo_os;
  bool own_softwares;
  bool own_tools;
};
// One row per built-in profile key, 38 in all. The first test expects exactly these keys and no
// others, so adding or removing a compiled-in profile means changing this table. Keys compare
// case-sensitively, so the uos and UOS rows are separate profiles with different package managers.
const OSRow kOSRows[] = {
    {"centos-x86_64-7", 1007010, "rpm", "CentOS", false, false},
    {"centos-x86_64-8", 1008010, "rpm", "openEuler", false, false},
    {"centos-arm64-8", 1008020, "rpm", "openEuler", false, false},
    {"openEuler-x86_64-20", 1120010, "rpm", "openEuler", false, false},
    {"openEuler-arm64-20", 1120020, "rpm", "openEuler", false, false},
    {"openEuler-x86_64-22", 1122010, "rpm", "openEuler", false, false},
    {"openEuler-arm64-22", 1122020, "rpm", "openEuler", false, false},
    {"kylin-x86_64-V10", 1210010, "rpm", "kylin", false, false},
    {"kylin-arm64-V10", 1210020, "rpm", "kylin", false, false},
    {"uos-x86_64-20", 1320010, "rpm", "CentOS", false, false},
    {"uos-arm64-20", 1320020, "rpm", "openEuler", false, false},
    {"UOS-x86_64-20", 1420010, "dpkg", "openEuler", false, false},
    {"UOS-arm64-20", 1420020, "dpkg", "openEuler", false, false},
    {"ubuntu-x86_64-18", 1518010, "dpkg", "CentOS", true, false},
    {"ubuntu-arm64-18", 1518020, "dpkg", "openEuler", true, false},
    {"ubuntu-x86_64-20", 1520010, "dpkg", "CentOS", true, false},
    {"ubuntu-arm64-20", 1520020, "dpkg", "openEuler", true, false},
    {"ubuntu-x86_64-22", 1522010, "dpkg", "CentOS", true, false},
    {"ubuntu-arm64-22", 1522020, "dpkg", "openEuler", true, false},
    {"rhel-x86_64-7", 1607010, "rpm", "CentOS", false, false},
    {"rhel-x86_64-8", 1608010, "rpm", "openEuler", false, false},
    {"rhel-arm64-8", 1608020, "rpm", "openEuler", false, false},
    {"rhel-x86_64-9", 1609010, "rpm", "openEuler", false, false},
    {"rhel-arm64-9", 1609020, "rpm", "openEuler", false, false},
    {"euleros-x86_64-2", 1702010, "rpm", "CentOS", false, false},
    {"euleros-arm64-2", 1702020, "rpm", "openEuler", false, false},
    {"sles-x86_64-12", 1812010, "zypper", "CentOS", true, true},
    {"sles-x86_64-15", 1815010, "zypper", "CentOS", true, true},
    {"ol-x86_64-7", 1907010, "rpm", "CentOS", false, false},
    {"ol-x86_64-8", 1908010, "rpm", "openEuler", false, false},
    {"rocky-x86_64-8", 2008010, "rpm", "openEuler", false, false},
    {"neokylin-x86_64-V7", 2107010, "rpm", "CentOS", false, false},
    {"fusionos-x86_64-22", 2222010, "rpm", "openEuler", false, false},
    {"fusionos-arm64-22", 2222020, "rpm", "openEuler", false, false},
    {"debian-x86_64-10", 2310010, "dpkg", "CentOS", true, false},
    {"debian-arm64-10", 2310020, "dpkg", "openEuler", true, false},
    {"debian-x86_64-11", 2311010, "dpkg", "CentOS", true, false},
    {"debian-arm64-11", 2311020, "dpkg", "openEuler", true, false},
};

// Linear search by Name that returns the first match, or nullptr. The pointer points into the
// list, so the list must outlive it.
const platform::Software* Find(const std::vector<platform::Software>& list,
                               const std::string& name) {
  for (const auto& sw : list) {
    if (sw.Name == name) return &sw;
  }
  return nullptr;
}

TEST(LoadRegistry, BuiltInDataLoadsEveryProfileAndItsPackageRow) {
  Warnings w;
  Result<Registry> r = LoadBuiltIn(w);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The message is streamed only when the check fails, that is when lines is non-empty, so front()
  // is never read from an empty vector.
  EXPECT_TRUE(w.lines.empty()) << w.lines.front();
  // Exactly one profile per table row: no extra built-in keys, and none lost to a duplicated
  // seq_id or a parse warning.
  ASSERT_EQ(r->OSProfiles.size(), std::size(kOSRows));
  const auto& defaults = r->DefaultRequires;
  // The default requirement lists have seven entries each. Profiles without lists of their own
  // inherit them, so every profile below also has seven.
  ASSERT_EQ(defaults.Softwares.size(), 7u);
  ASSERT_EQ(defaults.Tools.size(), 7u);
  for (const OSRow& row : kOSRows) {
    SCOPED_TRACE(row.key);
    auto it = r->OSProfiles.find(row.key);
    ASSERT_NE(it, r->OSProfiles.end());
    const platform::OSProfile& p = it->second;
    EXPECT_EQ(p.SeqID, row.seq);
    EXPECT_EQ(p.PkgManager, row.pkg);
    EXPECT_EQ(p.AV.OS, row.repo_os);
    // For every row the vendor's architecture follows the profile's own, whatever repository OS it
    // points at.
    EXPECT_EQ(p.AV.Arch, p.Arch);
    EXPECT_FALSE(p.PrettyName.empty());
    EXPECT_FALSE(p.TestVersions.empty());
    // The row it installs from exists in every list.
    auto db = r->DBPackages.find(p.AV.DBKey());
    ASSERT_NE(db, r->DBPackages.end()) << p.AV.DBKey();
    EXPECT_TRUE(db->second.count("3.0.3"));
    EXPECT_TRUE(r->TavrixPackages.count(p.AV.TavrixKey()));
    EXPECT_TRUE(r->NodeExporterPackages.count(p.AV.TavrixKey()));
    EXPECT_TRUE(r->DBExporterPackages.count(p.AV.TavrixKey()));
    // Own lists differ from the defaults in their libaio row; the others share them.
    ASSERT_EQ(p.RequiredSoftwares.size(), 7u);
    ASSERT_EQ(p.RequiredTools.size(), 7u);
    const platform::Software* libaio = Find(p.RequiredSoftwares, "libaio");
    ASSERT_NE(libaio, nullptr);
    // A profile with its own software list carries a libaio package name, while the defaults leave
    // it empty, so an empty name marks an inherited list.
    EXPECT_EQ(libaio->PkgName.empty(), !row.own_softwares);
    const platform::Software* ifconfig = Find(p.RequiredTools, "ifconfig");
    ASSERT_NE(ifconfig, nullptr);
    // Tool lists differ in the ifconfig package: the own lists of the sles rows use
    // net-tools-deprecated, the defaults net-tools.
    EXPECT_EQ(ifconfig->PkgName, row.own_tools ? "net-tools-deprecated" : "net-tools");
  }
  // Own lists also differ among themselves in package name, version and level, as these two rows
  // show.
  const platform::Software* ubuntu_libaio =
      Find(r->OSProfiles["ubuntu-x86_64-22"].RequiredSoftwares, "libaio");
  EXPECT_EQ(ubuntu_libaio->PkgName, "libaio-dev");
  EXPECT_EQ(ubuntu_libaio->Version, "");
  const platform::Software* debian_libaio =
      Find(r->OSProfiles["debian-arm64-10"].RequiredSoftwares, "libaio");
  EXPECT_EQ(debian_libaio->PkgName, "libaio1");
  EXPECT_EQ(debian_libaio->Version, "0.3.109");
  EXPECT_EQ(debian_libaio->Level, consts::MsgLevel::Abnormal);
}

TEST(LoadRegistry, BuiltInRepositoryLists) {
  Warnings w;
  Result<Registry> r = LoadBuiltIn(w);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::map<std::string, std::size_t> versions;
  for (const auto& [key, pkgs] : r->DBPackages) versions[key] = pkgs.size();
  // Seven database rows with their version counts. The two Phytium rows are keyed by CPU instead
  // of "common" and hold fewer versions.
  EXPECT_EQ(versions, (std::map<std::string, std::size_t>{{"CentOS-x86_64-common", 10},
                                                          {"openEuler-x86_64-common", 9},
                                                          {"openEuler-arm64-common", 10},
                                                          {"kylin-x86_64-common", 9},
                                                          {"kylin-arm64-common", 10},
                                                          {"kylin-arm64-Phytium", 4},
                                                          {"openEuler-arm64-Phytium", 4}}));
  const auto& centos = r->DBPackages["CentOS-x86_64-common"];
  // Plugins depend on the version: none for 2.0.4, a plugin URL for 3.0.3 and a map of twelve
  // named extensions for 3.1.0.
  EXPECT_FALSE(centos.at("2.0.4").Plugin.has_value());
  ASSERT_TRUE(centos.at("3.0.3").Plugin.has_value());
  EXPECT_FALSE(centos.at("3.0.3").Plugin->URL.empty());
  ASSERT_TRUE(centos.at("3.1.0").Plugin.has_value());
  EXPECT_EQ(centos.at("3.1.0").Plugin->PluginMap.size(), 12u);
  EXPECT_TRUE(centos.at("3.1.0").Plugin->PluginMap.count("wal2json"));
  // The Tavrix, node-exporter and database-exporter lists each hold five rows with one "latest"
  // package apiece, and none of those packages carries an MD5.
  for (const auto* reg : {&r->TavrixPackages, &r->NodeExporterPackages, &r->DBExporterPackages}) {
    EXPECT_EQ(reg->size(), 5u);
    for (const auto& [key, pkgs] : *reg) {
      SCOPED_TRACE(key);
      ASSERT_EQ(pkgs.size(), 1u);
      EXPECT_FALSE(pkgs.at("latest").URL.empty());
      EXPECT_EQ(pkgs.at("latest").MD5, "");
    }
  }
  // Downloads are cached by the last element of their path, so no two may share one;
  // All under one base address.
  std::map<std::string, std::string> names;
  std::string base;
  auto add = [&](const std::string& url) {
    std::string host = url.substr(0, url.find('/', std::string("https://").size()) + 1);
    if (base.empty()) base = host;
    EXPECT_EQ(host, base) << url;
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(".tar.gz")) << url;
    // The cache name is everything after the last slash. emplace reports a repeat, and the failure
    // message names both addresses.
    std::string name = url.substr(url.rfind('/') + 1);
    auto [it, fresh] = names.emplace(name, url);
    EXPECT_TRUE(fresh) << url << " and " << it->second;
  };
  // Checks every address: each package URL, a plugin URL when set and every entry of a plugin map.
  for (const auto* reg :
       {&r->DBPackages, &r->TavrixPackages, &r->NodeExporterPackages, &r->DBExporterPackages}) {
    for (const auto& [key, pkgs] : *reg) {
      for (const auto& [version, pkg] : pkgs) {
        add(pkg.URL);
        if (pkg.Plugin && !pkg.Plugin->URL.empty()) add(pkg.Plugin->URL);
        if (pkg.Plugin) {
          for (const auto& [ext, url] : pkg.Plugin->PluginMap) add(url);
        }
      }
    }
  }
}

TEST(LoadRegistry, UserProfileReplacesBuiltInByKey) {
  UserDir dir;
  // The user profile reuses the key centos-x86_64-7, made of os_id, normalised arch and major
  // version, under a new seq_id. amd64 becomes x86_64, and the unknown key is ignored without a
  // warning.
  dir.Write("my-centos.yaml",
            "seq_id: 9007010\nos_id: centos\nmajor_version: \"7\"\narch: amd64\n"
            "pkg_manager: rpm\npretty_name: mine\navailable_vendor: {os: openEuler, arch: "
            "x86_64}\nunknown_key: ignored\n");
  Warnings w;
  Result<Registry> r = LoadBuiltIn(w, dir.path());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(w.lines.empty());
  const platform::OSProfile& p = r->OSProfiles.at("centos-x86_64-7");
  EXPECT_EQ(p.SeqID, 9007010);
  EXPECT_EQ(p.Arch, "x86_64");
  EXPECT_EQ(p.PrettyName, "mine");
  EXPECT_EQ(p.AV.OS, "openEuler");
  // The profile gives no required_tools, so it inherits the seven defaults.
  EXPECT_EQ(p.RequiredTools.size(), 7u);
  // Replacing a profile by key leaves the profile count unchanged.
  EXPECT_EQ(r->OSProfiles.size(), std::size(kOSRows));
}

TEST(LoadRegistry, BadUserEntryEndsTheWalkWithOneWarning) {
  const std::string good = "os_id: custom\nmajor_version: \"1\"\narch: x86_64\npkg_manager: rpm\n";
  struct Case {
    const char* name;
    std::function<void(const UserDir&)> fill;
    const char* op;       // "read" or "parse os file", before the entry's path
    std::string warning;  // the text after the entry's directory
    std::vector<std::string> loaded;
    std::vector<std::string> absent;
  };
  // In each case the load still succeeds with the built-in profiles intact. Exactly one warning is
  // expected because the first bad entry stops the reading of the rest of the directory.
  std::vector<Case> cases = {
      {"duplicated seq_id",
       [&](const UserDir& d) {
         // a.yaml reuses the seq_id of the built-in centos-x86_64-7, and the walk stops there. So
         // b.yaml, though valid and with a fresh seq_id, never loads either.
         d.Write("a.yaml", "seq_id: 1007010\n" + good);
         d.Write("b.yaml", "seq_id: 42\n" + good);
       },
       "parse os file",
       "a.yaml failed: seqID '1007010' duplicated",
       {},
       {"custom-x86_64-1"}},
      {"subdirectory stops the walk, earlier profiles stay",
       [&](const UserDir& d) {
         // a.yaml loads before the subdirectory b stops the walk, and c.yaml is never read; the
         // case relies on entries being visited in name order.
         d.Write("a.yaml", "seq_id: 41\n" + good);
         fs::create_directory(d.path() + "/b");
         d.Write("c.yaml",
                 "seq_id: 43\nos_id: other\nmajor_version: \"1\"\narch: arm64\n"
                 "pkg_manager: rpm\n");
       },
       "read",
       "b failed: read ",
       {"custom-x86_64-1"},
       {"other-arm64-1"}},
      {"unknown architecture",
       [&](const UserDir& d) {
         // ppc64le is not an accepted architecture, so the profile fails with the coded error 4015
         // and its HALYX prefix.
         d.Write("a.yaml",
                 "seq_id: 44\nos_id: p\nmajor_version: \"9\"\narch: ppc64le\n"
                 "pkg_manager: rpm\n");
       },
       "parse os file",
       "a.yaml failed: [HALYX-4015] unknown cpu arch: ppc64le",
       {},
       {"p-ppc64le-9"}},
      {"missing pkg_manager",
       [&](const UserDir& d) {
         d.Write("a.yaml", "seq_id: 45\nos_id: p\nmajor_version: \"9\"\narch: arm64\n");
       },
       "parse os file",
       "a.yaml failed: the 'pkg_manager' should not empty",
       {},
       {"p-arm64-9"}},
      {"not a mapping",
       [&](const UserDir& d) { d.Write("a.yaml", "- just\n- a list\n"); },
       "parse os file",
       "a.yaml failed: yaml: line 1: cannot decode a list into an OS profile",
       {},
       {}},
      {"wrong kind of value",
       [&](const UserDir& d) { d.Write("a.yaml", "seq_id: abc\n" + good); },
       "parse os file",
       "a.yaml failed: yaml: line 1: cannot decode \"abc\" into the integer \"seq_id\"",
       {},
       {"custom-x86_64-1"}},
      {"bad yaml",
       [&](const UserDir& d) { d.Write("a.yaml", "seq_id: [1\n"); },
       "parse os file",
       "a.yaml failed: yaml: ",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so files from one case never reach the next.
    UserDir dir;
    c.fill(dir);
    Warnings w;
    Result<Registry> r = LoadBuiltIn(w, dir.path());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(w.lines.size(), 1u);
    const std::string& line = w.lines[0];
    // User warnings give the entry's full path after the operation. The rest is matched as a
    // substring because some cases end in a system or parser message.
    std::string prefix = std::string(c.op) + " " + dir.path() + "/";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_NE(line.find(c.warning), std::string::npos) << line;
    for (const auto& key : c.loaded) EXPECT_TRUE(r->OSProfiles.count(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(r->OSProfiles.count(key)) << key;
    // The built-in profiles are all still there.
    EXPECT_EQ(r->OSProfiles.at("centos-x86_64-7").SeqID, 1007010);
  }
}

// Exact wording for a directory entry: the read wrapper names the path, then the underlying read
// error names it again.
TEST(LoadRegistry, SubdirectoryWarningNamesTheReadFailure) {
  UserDir dir;
  fs::create_directory(dir.path() + "/sub");
  Warnings w;
  ASSERT_TRUE(LoadBuiltIn(w, dir.path()).ok());
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0],
            "read " + dir.path() + "/sub failed: read " + dir.path() + "/sub: is a directory");
}

// A user directory that does not exist counts as no user profiles, not as a bad entry.
TEST(LoadRegistry, MissingUserDirectoryIsNoWarning) {
  Warnings w;
  ASSERT_TRUE(LoadBuiltIn(w, "/nonexistent/halyx/profile/os").ok());
  EXPECT_TRUE(w.lines.empty());
}

// A compiled-in tree of the test's own making.
struct FakeTree {
  // Maps paths relative to the tree root to their contents. Source's lambdas capture this, so
  // Source must be called on the object that stays alive, after any copy or move.
  std::map<std::string, std::string> files;
  PlatformSource Source(Warnings& w) {
    PlatformSource src;
    // A missing path fails with "open <path>: missing", which the wrapping checks below expect
    // after the list's name.
    src.read = [this](std::string_view path) -> Result<std::string_view> {
      auto it = files.find(std::string(path));
      if (it == files.end()) return Error::New("open " + std::string(path) + ": missing");
      return std::string_view(it->second);
    };
    // Lists every file under dir, nested paths included, all marked as non-directories. An empty
    // listing fails as a missing directory would.
    src.list = [this](std::string_view dir) -> Result<std::vector<embeds::DirEntry>> {
      std::vector<embeds::DirEntry> out;
      std::string prefix = std::string(dir) + "/";
      for (const auto& [path, _] : files) {
        if (path.starts_with(prefix)) out.push_back({path.substr(prefix.size()), false});
      }
      if (out.empty()) return Error::New("open " + std::string(dir) + ": missing");
      return out;
    };
    src.warn = w.Sink();
    return src;
  }
};

// The smallest tree that loads: one database row without cpu, one default software, no tools and
// three empty lists. README.md and requires.yaml under profile/os raise no warning in the tests
// below, so neither is taken as an OS profile.
FakeTree MinimalTree() {
  FakeTree t;
  t.files["profile/vorelin-repo.yaml"] = "- {os: CentOS, arch: x86_64, pkgs: {'1.0': {url: u}}}\n";
  t.files["profile/os/requires.yaml"] = "softwares: [{name: a, level: 2}]\ntools: []\n";
  t.files["profile/os/README.md"] = "not yaml: [";
  t.files["profile/tavrix-repo.yaml"] = "[]";
  t.files["profile/node-exporter-repo.yaml"] = "[]";
  t.files["profile/db-exporter-repo.yaml"] = "[]";
  return t;
}

TEST(LoadRegistry, CompiledInListFailureEndsLoadingWithItsName) {
  struct Case {
    const char* file;
    const char* content;  // nullptr: the file is missing
    const char* wrap;
  };
  // Each compiled-in list is broken once, by a missing file, content of the wrong shape or bad
  // YAML. Loading must then fail with the prefix naming that list.
  const Case cases[] = {
      {"profile/vorelin-repo.yaml", nullptr, "load vorelin repo: open profile/vorelin-repo.yaml"},
      {"profile/vorelin-repo.yaml", "{os: CentOS}", "load vorelin repo: yaml: line 1"},
      {"profile/os/requires.yaml", nullptr, "load requires: open profile/os/requires.yaml"},
      {"profile/os/requires.yaml", "softwares: 3", "load requires: yaml: line 1"},
      {"profile/tavrix-repo.yaml", "- pkgs: [1]", "load tavrix repo: yaml: line 1"},
      {"profile/node-exporter-repo.yaml", nullptr, "load node exporter repo: open"},
      {"profile/db-exporter-repo.yaml", "[", "load db exporter repo: yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.content ? c.content : "(missing)"));
    FakeTree t = MinimalTree();
    if (c.content) {
      t.files[c.file] = c.content;
    } else {
      t.files.erase(c.file);
    }
    Warnings w;
    Result<Registry> r = LoadRegistry(t.Source(w));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.wrap)) << r.error().Message();
  }
  // The OS directory itself missing ends loading too.
  FakeTree t = MinimalTree();
  t.files.erase("profile/os/requires.yaml");
  t.files.erase("profile/os/README.md");
  t.files["profile/os/requires.yaml.bak"] = "";
  Warnings w;
  PlatformSource src = t.Source(w);
  // requires.yaml still reads through the wrapped reader, so only the listing of profile/os fails
  // and the error carries the "load platform" prefix.
  src.read = [base = src.read](std::string_view p) -> Result<std::string_view> {
    if (p == "profile/os/requires.yaml") return std::string_view("softwares: []");
    return base(p);
  };
  src.list = [](std::string_view) -> Result<std::vector<embeds::DirEntry>> {
    return Error::New("open profile/os: gone");
  };
  Result<Registry> r = LoadRegistry(src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "load platform: open profile/os: gone");
}

TEST(LoadRegistry, BadBuiltInProfilesAreSkippedWithWarnings) {
  FakeTree t = MinimalTree();
  const std::string body = "os_id: x\nmajor_version: \"1\"\narch: aarch64\npkg_manager: dpkg\n";
  // a.yaml and d.yaml share the key x-arm64-1 because aarch64 normalises to arm64. b.yaml repeats
  // seq_id 7 and c.yaml lacks major_version.
  t.files["profile/os/a.yaml"] = "seq_id: 7\n" + body;
  t.files["profile/os/b.yaml"] =
      "seq_id: 7\nos_id: y\nmajor_version: \"1\"\narch: x86_64\n"
      "pkg_manager: rpm\n";
  t.files["profile/os/c.yaml"] = "seq_id: 8\nos_id: z\narch: x86_64\npkg_manager: rpm\n";
  t.files["profile/os/d.yaml"] =
      "seq_id: 9\nos_id: x\nmajor_version: \"1\"\narch: arm64\n"
      "pkg_manager: zypper\nrequired_tools: [{name: t, level: 3}]\n";
  Warnings w;
  Result<Registry> r = LoadRegistry(t.Source(w));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Built-in warnings name the entry by its bare file name and use ", err:", unlike the full path
  // and "failed:" of the user directory. Loading goes on past each bad built-in file.
  EXPECT_EQ(w.lines, (std::vector<std::string>{
                         "parse os file b.yaml failed, err: seqID '7' duplicated",
                         "parse os file c.yaml failed, err: the 'major_version' should not empty",
                     }));
  // A later profile with the same key replaces an earlier one.
  ASSERT_EQ(r->OSProfiles.size(), 1u);
  const platform::OSProfile& p = r->OSProfiles.at("x-arm64-1");
  EXPECT_EQ(p.SeqID, 9);
  EXPECT_EQ(p.PkgManager, "zypper");
  // d.yaml gives no softwares, so it inherits the one default, while its own tools list replaces
  // the empty default.
  ASSERT_EQ(p.RequiredSoftwares.size(), 1u);
  EXPECT_EQ(p.RequiredSoftwares[0].Name, "a");
  ASSERT_EQ(p.RequiredTools.size(), 1u);
  EXPECT_EQ(p.RequiredTools[0].Name, "t");
  // The database row without cpu is stored under "common" and keeps its package.
  ASSERT_TRUE(r->DBPackages.count("CentOS-x86_64-common"));
  EXPECT_EQ(r->DBPackages.at("CentOS-x86_64-common").at("1.0").URL, "u");
}

TEST(ParseOS, SeqIDStaysRecordedWhenALaterCheckRejects) {
  std::vector<int64_t> seen;
  platform::Requires none;
  // This profile is rejected for its architecture after seq_id 5 was recorded. So the next,
  // otherwise valid profile with seq_id 5 is refused as a duplicate.
  auto first =
      ParseOS("seq_id: 5\nos_id: a\nmajor_version: '1'\narch: sparc\npkg_manager: rpm", seen, none);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(errx::Is(first.error(), errx::ErrUnknownCPUArch));
  auto second =
      ParseOS("seq_id: 5\nos_id: a\nmajor_version: '1'\narch: arm64\npkg_manager: rpm", seen, none);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "seqID '5' duplicated");
  // Without seq_id a profile counts as 0, so only one such profile loads.
  auto zero = ParseOS("os_id: a\nmajor_version: '1'\narch: arm64\npkg_manager: rpm", seen, none);
  ASSERT_TRUE(zero.ok()) << zero.error().Message();
  auto zero_again =
      ParseOS("os_id: b\nmajor_version: '1'\narch: arm64\npkg_manager: rpm", seen, none);
  ASSERT_FALSE(zero_again.ok());
  EXPECT_EQ(zero_again.error().Message(), "seqID '0' duplicated");
}

TEST(LoadPlatformFrom, InstallsTheRegistryForTheLookups) {
  // Uses only compiled-in data, because the user directory is empty, and replaces the process-wide
  // registry that platform::Default returns for the rest of this process.
  ASSERT_TRUE(LoadPlatformFrom("").ok());
  const Registry& reg = platform::Default();
  ASSERT_EQ(reg.OSProfiles.size(), std::size(kOSRows));
  // AV is copied by value, so setting its CPU below leaves the registry untouched.
  platform::AvailableVendor av = reg.OSProfiles.at("kylin-arm64-V10").AV;
  EXPECT_EQ(av.CPU, "");
  EXPECT_EQ(av.DBKey(), "kylin-arm64-common");
  EXPECT_EQ(av.CPU, "");
  // With no CPU set, lookups use the kylin-arm64-common row of the installed registry, and an
  // unknown version gives an empty optional.
  ASSERT_TRUE(av.GetDBPackage("3.0.2").has_value());
  EXPECT_EQ(av.GetDBPackage("3.0.2")->MD5, "");
  EXPECT_FALSE(av.GetDBPackage("9.9.9").has_value());
  ASSERT_TRUE(av.GetPlugin("3.1.0").has_value());
  EXPECT_EQ(av.GetPlugin("3.1.0")->PluginMap.size(), 12u);
  EXPECT_FALSE(av.GetPlugin("2.0.0").has_value());
  EXPECT_TRUE(av.GetTavrixPackage().has_value());
  EXPECT_TRUE(av.GetNodeExporterPackage().has_value());
  EXPECT_TRUE(av.GetDBExporterPackage().has_value());
  // With CPU set to Phytium the database lookups use the Phytium row, which has 3.1.0 but not
  // 3.0.0.
  av.CPU = "Phytium";
  ASSERT_TRUE(av.GetDBPackage("3.1.0").has_value());
  EXPECT_FALSE(av.GetDBPackage("3.0.0").has_value());
  EXPECT_NE(*av.GetDBPackage("3.1.0")->URL.rbegin(), '/');
  // A vendor whose OS has no Tavrix row gets an empty optional rather than an error.
  platform::AvailableVendor other{"Nowhere", "x86_64", "", {}};
  EXPECT_FALSE(other.GetTavrixPackage().has_value());
}

}  // namespace
}  // namespace halyx::initialize
