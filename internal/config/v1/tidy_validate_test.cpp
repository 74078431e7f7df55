// Completion and validation of configurations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "hack/hack.h"
#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

// Reads a file from the package's testdata directory below the source root named by
// HALYX_SOURCE_DIR, or below the working directory when that variable is unset. A file that cannot
// be opened leaves the stream without content, so the result is an empty string and the caller's
// own checks report it.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("HALYX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/internal/config/v1/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses YAML text as a test's starting configuration. A parse failure is recorded as a test
// failure with the parser's message, but the test goes on with a default, empty Config rather than
// aborting.
Config Load(const std::string& yaml) {
  auto c = ParseYAML(yaml);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Config();
}

// The stored, encrypted form of `plain`. Tests use it for fields that completion or validation
// expects to decrypt; the result is not checked before it is dereferenced.
std::string Enc(const std::string& plain) { return *encrypt::Encrypt(plain); }

class FakeMeta : public IMeta {
 public:
  // Returns `err` when a test sets one, so a listing failure reaches the caller. Otherwise it
  // returns one StoredUse per entry of `clusters`, built by StoredUseOf from the cluster's name
  // and configuration, in the map's name order.
  Result<std::vector<StoredUsePtr>> GetStoredUses() override {
    if (err) return err;
    std::vector<StoredUsePtr> out;
    for (const auto& [name, c] : clusters) {
      out.push_back(std::make_shared<StoredUse>(StoredUseOf(name, c)));
    }
    return out;
  }
  std::map<std::string, Config> clusters;
  Error err;
};

// The fixture is already in completed form, so loading, completing and dumping it must give back
// the same text byte for byte. Validation runs in strict mode with user checks against an empty
// hook, which stored clusters therefore cannot fail.
TEST(TidyTest, FullFixtureLoadsTidiesValidatesAndRoundTrips) {
  const std::string text = Fixture("full.yml");
  Config c = Load(text);
  ASSERT_FALSE(c.Tidy());
  FakeMeta meta;
  InitIMeta(&meta);
  ASSERT_FALSE(c.Validate({.ValidateUserExist = true, .StrictMode = true}));
  InitIMeta(nullptr);
  auto out = DumpYAML(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, text);
  ASSERT_FALSE(c.Tidy());  // repeatable
  EXPECT_EQ(*DumpYAML(c), text);
  // The CM servers share the global CM option after completion.
  for (const auto& cm : c.CMServers) EXPECT_EQ(cm->CMOption, c.Global->CMOption);
}

// A configuration that names only one host gets every default from tidyGlobal and DBServer::Tidy.
TEST(TidyTest, MinimalConfigCompletes) {
  Config c = Load("db_servers:\n    - host: 10.250.0.11\n");
  ASSERT_FALSE(c.Tidy());
  const Global& g = *c.Global;
  EXPECT_GE(g.ClusterName.size(), 6u);
  EXPECT_LE(g.ClusterName.size(), 9u);
  EXPECT_EQ(g.User, "omm");
  EXPECT_EQ(g.Group, "omm");
  EXPECT_EQ(g.DBPort, 26000);
  EXPECT_EQ(g.BaseDir, "/opt/vorelin");
  // Dirs() lists the global directories in a fixed order. The empty entry is a directory that has
  // no default, since tidyGlobal only cleans it.
  EXPECT_EQ(g.Dirs(),
            (std::vector<std::string>{"/opt/vorelin/app", "/opt/vorelin/log", "/opt/vorelin/tool",
                                      "", "/opt/vorelin/tmp", "/opt/vorelin/data"}));
  ASSERT_TRUE(g.CMOption);
  EXPECT_EQ(g.CMOption->Dir, "/opt/vorelin/cm");
  EXPECT_EQ(g.CMOption->CmServerPort, 15300);
  EXPECT_EQ(g.CMOption->CmServerLevel, 1);
  const DBServer& s = *c.DBServers[0];
  // The DB id allocator starts at 6001 and the node id allocator at 1. HAPort is DBPort plus one,
  // so 26000 gives 26001.
  EXPECT_EQ(s.ID, 6001);
  EXPECT_EQ(s.NodeID, 1);
  EXPECT_EQ(s.Role, "primary");
  EXPECT_EQ(s.HAIPs, std::vector<std::string>{"10.250.0.11"});
  EXPECT_EQ(s.HAPort, 26001);
  EXPECT_EQ(s.AzName, "AZ1");
  EXPECT_EQ(s.AzPriority, 1);
  EXPECT_EQ(s.TmpDir, "/opt/vorelin/tmp");
  ASSERT_TRUE(s.SSHOption);
  EXPECT_EQ(s.SSHOption->Host, "10.250.0.11");
  EXPECT_EQ(s.SSHOption->Port, 22);
  EXPECT_EQ(s.SSHOption->User, "root");
  // CM servers are only made from DB servers when enable_cm is set, and here it is not.
  EXPECT_TRUE(c.CMServers.empty());
  // Validation without options checks no stored clusters and needs no hook.
  EXPECT_FALSE(c.Validate());
}

// The third server's given inst_id 6001 is saved before any allocation, so the first two servers
// draw 6002 and 6003. The first two share a host, so getNodeID gives them the same node id from
// nodeIDMap.
TEST(TidyTest, IdentifiersAndRoles) {
  Config c = Load(
      "db_servers:\n    - host: 10.0.0.1\n    - host: 10.0.0.1\n      base_dir: /b/\n"
      "    - host: 10.0.0.2\n      inst_id: 6001\n");
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(c.DBServers[0]->ID, 6002);
  EXPECT_EQ(c.DBServers[1]->ID, 6003);
  EXPECT_EQ(c.DBServers[2]->ID, 6001);
  EXPECT_EQ(c.DBServers[0]->NodeID, c.DBServers[1]->NodeID);
  EXPECT_NE(c.DBServers[0]->NodeID, c.DBServers[2]->NodeID);
  // "/b/" is not the global base directory, so the server keeps its own directories: CleanDir
  // gives "/b", and data and tmp are "/b/data" and "/b/tmp".
  EXPECT_EQ(c.DBServers[1]->BaseDir, "/b");
  EXPECT_EQ(c.DBServers[1]->DataDir, "/b/data");
  EXPECT_EQ(c.DBServers[1]->TmpDir, "/b/tmp");
  // No server names a role, so fillDBRoles makes the first one with an empty role primary and
  // every later one standby.
  EXPECT_EQ(c.DBServers[0]->Role, "primary");
  EXPECT_EQ(c.DBServers[1]->Role, "standby");
  EXPECT_EQ(c.DBServers[2]->Role, "standby");

  // Tidy's first pass records node ids per host, and each later entry overwrites an earlier one,
  // so nodeIDMap holds 2 for this host. DBServer::Tidy for the first server then asks for 1, and
  // getNodeID returns the clash error.
  Config clash = Load(
      "db_servers:\n    - host: 10.0.0.1\n      node_id: 1\n    - host: 10.0.0.1\n      node_id: "
      "2\n");
  Error err = clash.Tidy();
  ASSERT_TRUE(err);
  // The later server's given id is recorded for the host first, so the first one clashes.
  EXPECT_EQ(err.Message(), "multiple node ids(2,1) for host \"10.0.0.1\"");

  // No server is primary, so fillDBRoles makes the first server with an empty role the primary,
  // even though it comes after a standby.
  Config roles =
      Load("db_servers:\n    - host: 10.0.0.1\n      role: standby\n    - host: 10.0.0.2\n");
  ASSERT_FALSE(roles.Tidy());
  EXPECT_EQ(roles.DBServers[1]->Role, "primary");
}

TEST(TidyTest, LoopbackHostStandsForThisMachine) {
  Config c = Load(
      "db_servers:\n    - host: 127.0.0.1\n    - host: localhost\ncm_servers:\n"
      "    - host: 127.0.0.1\n");
  ASSERT_FALSE(c.Tidy());
  for (const auto& s : c.DBServers) {
    EXPECT_NE(s->Host, "127.0.0.1");
    EXPECT_NE(s->Host, "localhost");
    // fixSSHOpt runs after the replacement, so each login targets the machine's own address.
    EXPECT_EQ(s->SSHOption->Host, s->Host);
  }
  // Node ids are keyed by the host as written, before the replacement.
  EXPECT_NE(c.DBServers[0]->NodeID, c.DBServers[1]->NodeID);
  EXPECT_EQ(c.CMServers[0]->NodeID, c.DBServers[0]->NodeID);
}

// The server's empty base directory becomes fixdir("", "", "/g") = "/g/", which CleanDir makes
// "/g". That equals the global "/g", so the global directories are used: the data directory is the
// given "/data/g", and the application directory is the "/g/app" that tidyGlobal derived. The
// server's own app_dir is overwritten.
TEST(TidyTest, BaseDirectories) {
  // A server inheriting the global base directory uses the custom global directories,
  // but its temporary directory is always below its base directory.
  Config c = Load(
      "global:\n    base_dir: /g\n    data_dir: /data/g\n    tmp_dir: /t\n"
      "db_servers:\n    - host: 10.0.0.1\n      app_dir: /ignored\n");
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(c.DBServers[0]->DataDir, "/data/g");
  EXPECT_EQ(c.DBServers[0]->AppDir, "/g/app");
  // TmpDir is always derived from the server's base directory, not from the global tmp_dir.
  EXPECT_EQ(c.DBServers[0]->TmpDir, "/g/tmp");
  EXPECT_EQ(c.Global->TmpDir, "/t");
  // A global base directory with a trailing "/" never equals the inherited one.
  Config slash = Load(
      "global:\n    base_dir: /g/\n    data_dir: /data/g\ndb_servers:\n    - host: 10.0.0.1\n");
  // CleanBase keeps the global "/g/". The server's derived "/g/" is cleaned to "/g", which differs
  // from it, so the server builds its own directories below "/g".
  ASSERT_FALSE(slash.Tidy());
  EXPECT_EQ(slash.DBServers[0]->BaseDir, "/g");
  EXPECT_EQ(slash.DBServers[0]->DataDir, "/g/data");
}

// With enable_cm set and no cm_servers, tidyCMServers makes one CM server per DB server. Each
// copies that server's user, group, password and host and holds the very same SSH login object.
TEST(TidyTest, CMServersFromDBServers) {
  Config c = Load(
      "global:\n    enable_cm: true\ndb_servers:\n    - host: 10.0.0.1\n    - host: 10.0.0.2\n"
      "    - host: 10.0.0.3\n      upstream_host: 10.0.0.1\n");
  ASSERT_FALSE(c.Tidy());
  ASSERT_EQ(c.CMServers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CMServer& cm = *c.CMServers[i];
    // The CM id allocator hands out 1, 2 and 3 in list order. Role is set by position, so the
    // first CM server is primary and the rest are standby.
    EXPECT_EQ(cm.ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(cm.NodeID, c.DBServers[i]->NodeID);
    EXPECT_EQ(cm.Role, i == 0 ? "primary" : "standby");
    // Port comes from the shared global CMOption, whose default CmServerPort is 15300.
    EXPECT_EQ(cm.Port, 15300);
    EXPECT_EQ(cm.CMOption, c.Global->CMOption);
    EXPECT_EQ(cm.SSHOption, c.DBServers[i]->SSHOption);
  }
  EXPECT_EQ(c.DBServers[2]->UpstreamHost, "");  // a standby follows the primary
}

TEST(TidyTest, ParametersDirectoriesAndLogins) {
  // The global app_dir "/" cleans to the empty string, because CleanDir maps the root alone to "".
  Config c = Load(
      "global:\n    app_dir: /\n    ssh_option:\n        password: pw\n        proxy:\n"
      "            user: jump\n"
      "db_servers:\n    - host: 10.0.0.1\n      ha_ips: [\"\", 10.0.0.9]\n      db_conf:\n"
      "          a: 100\n          b: 1.5e3\n          c: nan\n          d: \"on\"\n"
      "          e: \"'x'\"\n          f: '\"y\"'\n          g: 64MB\n          h: 0x1p-2\n"
      "          i: 1e999\n");
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(c.Global->AppDir, "");
  const DBServer& s = *c.DBServers[0];
  EXPECT_EQ(s.HAIPs, (std::vector<std::string>{"10.0.0.9", "10.0.0.1"}));
  const std::map<std::string, std::string> want = {
      {"a", "100"}, {"b", "1.5e3"},  {"c", "nan"},    {"d", "'on'"},   {"e", "'x'"},
      {"f", "'y'"}, {"g", "'64MB'"}, {"h", "0x1p-2"}, {"i", "'1e999'"}};
  // QuoteParam leaves a value that util::IsNum accepts as it is ("nan", "0x1p-2", "1.5e3"). Any
  // other value is single-quoted: "\"'x'\"" loses its outer single pair and "'64MB'" gains one.
  // Per this expectation, "1e999" counts as text.
  EXPECT_EQ(s.DBConf, want);
  // Each server gets its own copy of the global login; the empty jump host is dropped.
  ASSERT_TRUE(s.SSHOption);
  // fixSSHOpt copies the global login for a server that has none, so server changes never reach
  // the global object.
  EXPECT_NE(s.SSHOption, c.Global->SSHOption);
  EXPECT_EQ(s.SSHOption->Password, "pw");
  // The jump host has a user but no host, so fixSSHOpt drops it from the server's copy. The global
  // login keeps it and its host stays empty.
  EXPECT_FALSE(s.SSHOption->Proxy);
  EXPECT_TRUE(c.Global->SSHOption->Proxy);
  EXPECT_EQ(c.Global->SSHOption->Host, "");
}

// All values go through one server's DBConf and one Tidy. Running Tidy again checks that
// QuoteParam gives back its own output unchanged.
TEST(TidyTest, ParameterQuotes) {
  struct Row {
    const char* value;
    const char* want;
  };
  // Each row is a parameter value as written and the text expected after completion.
  const Row rows[] = {
      {"on", "'on'"},
      {"'on'", "'on'"},
      {"\"on\"", "'on'"},
      {"'\"on\"'", "'on'"},  // pairs of either kind, one inside the other
      {"\"'on'\"", "'on'"},
      {"'\"$user\", public'", "'\"$user\", public'"},  // the value's own double quotes stay
      {"\"$user\", public", "'\"$user\", public'"},
      {"'on", "'on'"},  // a lone single quote would end the wrapping
      {"on'", "'on'"},
      {"''on", "'on'"},
      {"\"on", "'\"on'"},  // a lone double quote is part of the value
      {"a\"b", "'a\"b'"},
      {"''", "''"},
      {"'", "''"},
      {"\"\"", "''"},
      {"", "''"},
      {"64MB", "'64MB'"},
      {"1.5e3", "1.5e3"},
  };
  Config c;
  c.Global = std::make_shared<Global>();
  auto s = std::make_shared<DBServer>();
  s->Host = "10.0.0.1";
  // Keys are "p" plus the row index, so each row's result can be found again after completion.
  for (size_t i = 0; i < std::size(rows); ++i) s->DBConf["p" + std::to_string(i)] = rows[i].value;
  c.DBServers.push_back(s);
  ASSERT_FALSE(c.Tidy());
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(s->DBConf["p" + std::to_string(i)], rows[i].want) << rows[i].value;
  }
  // Completing a completed value changes nothing.
  const auto once = s->DBConf;
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(s->DBConf, once);
}

// A server's own encrypted password is decrypted during completion. A server without one takes the
// global password in its stored, still encrypted form.
TEST(TidyTest, Passwords) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->UserPassword = Enc("omm@Pass1");
  auto own = std::make_shared<DBServer>();
  own->Host = "10.0.0.1";
  own->UserPassword = Enc("Own@Pass2");
  auto inherit = std::make_shared<DBServer>();
  inherit->Host = "10.0.0.2";
  c.DBServers = {own, inherit};
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(own->UserPassword, "Own@Pass2");
  EXPECT_EQ(inherit->UserPassword, c.Global->UserPassword);  // still encrypted
  // On the second run the inherited password is now the server's own, non-empty field, so
  // DecryptUserPassword decrypts it. This is the one change a repeated Tidy makes.
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(inherit->UserPassword, "omm@Pass1");

  // A password that cannot be decrypted is an error, not an empty password.
  Config bad;
  auto s = std::make_shared<DBServer>();
  s->Host = "10.0.0.1";
  // A value that encrypt::Decrypt rejects. DecryptUserPassword only assigns on success, so the
  // field keeps its text and the error names the server's host.
  s->UserPassword = "hLx6AAAA";
  bad.DBServers = {s};
  Error err = bad.Tidy();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("decrypt user_password of db server 10.0.0.1"), std::string::npos);
  EXPECT_EQ(s->UserPassword, "hLx6AAAA");
}

// Config::Tidy checks both lists for null entries before it touches any allocator or section.
// Validation refuses the null entry as well.
TEST(TidyTest, NullServerIsAnError) {
  Config c;
  c.DBServers = {std::make_shared<DBServer>(), nullptr};
  EXPECT_TRUE(c.Tidy());
  EXPECT_TRUE(c.Validate());
  Config cm;
  cm.DBServers = {std::make_shared<DBServer>()};
  cm.CMServers = {nullptr};
  EXPECT_TRUE(cm.Tidy());
}

// IDAllocator takes a name, a first id and a step. Saving the same id twice returns
// ErrIDAlreadyExist, and AllocID skips any id already saved: 6001 is free and 6002 is taken, so
// the next id is 6003.
TEST(TidyTest, Allocators) {
  IDAllocator a("db", 6001, 1);
  EXPECT_FALSE(a.SaveID(6002));
  EXPECT_TRUE(errx::Is(a.SaveID(6002), ErrIDAlreadyExist));
  EXPECT_EQ(a.AllocID(), 6001);
  EXPECT_EQ(a.AllocID(), 6003);
  IDAllocator stepped("x", 10, 5);
  EXPECT_EQ(stepped.AllocID(), 10);
  EXPECT_EQ(stepped.AllocID(), 15);
  // An id saved just ahead of the search is skipped; one saved far ahead is reached in turn.
  EXPECT_FALSE(stepped.SaveID(20));
  EXPECT_FALSE(stepped.SaveID(30));
  // After 10 and 15 the search stands at 20, which is saved, so it yields 25. Then 30 is saved, so
  // it yields 35. Allocator `a` keeps its own position and gives 6004.
  EXPECT_EQ(stepped.AllocID(), 25);
  EXPECT_EQ(stepped.AllocID(), 35);
  EXPECT_EQ(a.AllocID(), 6004);
}

// A list far longer than validation allows is completed in time proportional to it, so its
// refusal comes at once.
TEST(TidyTest, LongServerListIsCompletedInLinearTime) {
  // Ten thousand distinct hosts, far beyond what validation accepts. The whole run, completion
  // plus validation, must finish within two seconds on steady_clock.
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->ClusterName = "big";
  const int kServers = 10000;
  for (int i = 0; i < kServers; ++i) {
    auto s = std::make_shared<DBServer>();
    // The host is built from the index's bytes. i >> 16 is 0 for every index below 65536, so all
    // hosts fall in 10.0.x.y and each is distinct.
    s->Host = Sprintf("10.%d.%d.%d", static_cast<int64_t>(i >> 16),
                      static_cast<int64_t>(i >> 8 & 255), static_cast<int64_t>(i & 255));
    c.DBServers.push_back(s);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(c.Tidy());
  EXPECT_TRUE(errx::Is(c.Validate(), errx::ErrTooManyDBServers));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Every id is allocated in list order with none given, so the last DB id is 6000 + 10000 =
  // 16000. Each host is new, so the last node id is 10000.
  EXPECT_EQ(c.DBServers.back()->ID, 6000 + kServers);
  EXPECT_EQ(c.DBServers.back()->NodeID, kServers);
}

// ---------------------------------------------------------------- validation

// A valid completed configuration of three servers on distinct hosts.
Config Base() {
  // The plain db_password is what the strict-mode row refuses; in lenient mode it passes.
  // Completion failures are recorded but still return the configuration.
  Config c = Load(
      "global:\n    cluster_name: c1\n    db_password: Vorelin@123\n"
      "db_servers:\n    - host: 10.0.0.1\n    - host: 10.0.0.2\n    - host: 10.0.0.3\n");
  EXPECT_FALSE(c.Tidy());
  return c;
}

// One validation case. It applies `change` to a fresh Base() and calls Validate with `option`.
struct Row {
  const char* name;
  std::function<void(Config&)> change;
  // A positive code must match the error's code through errx::Is. 0 requires an error with no code
  // attached, and -1 requires no error at all.
  int64_t code;          // 0: a plain error; -1: passes
  // An empty string matches any message, because find("") returns 0.
  const char* contains;  // part of the message, or ""
  ValidateOption option = {};
};

TEST(ValidateTest, Rules) {
  // A writable reference to the i-th DB server of a test's configuration.
  auto db = [](Config& c, size_t i) -> DBServer& { return *c.DBServers[i]; };
  const std::string keyfile = "/nonexistent/halyx/key";
  const Row rows[] = {
      {"valid", [](Config&) {}, -1, ""},
      {"no global", [](Config& c) { c.Global = nullptr; }, 4018, ""},
      {"empty name", [](Config& c) { c.Global->ClusterName = ""; }, 4018, ""},
      {"reserved name", [](Config& c) { c.Global->ClusterName = "status"; }, 4019, "'status'"},
      {"reserved is exact", [](Config& c) { c.Global->ClusterName = "Status"; }, -1, ""},
      {"name with slash", [](Config& c) { c.Global->ClusterName = "../x"; }, 4017, ""},
      {"name dot dot", [](Config& c) { c.Global->ClusterName = ".."; }, 4017, ""},
      {"no db server", [](Config& c) { c.DBServers.clear(); }, 4020, ""},
      {"eight servers",
       [](Config& c) {
         // Five copies of the third server with new hosts and matching HAIPs make eight distinct
         // servers, the largest count this case accepts.
         for (int i = 4; i <= 8; ++i) {
           auto s = std::make_shared<DBServer>(*c.DBServers[2]);
           s->Host = "10.0.0." + std::to_string(i);
           s->HAIPs = {s->Host};
           c.DBServers.push_back(s);
         }
       },
       -1, ""},
      // The static configuration file holds 7 peers per instance.
      {"nine servers",
       [](Config& c) {
         for (int i = 4; i <= 9; ++i) {
           auto s = std::make_shared<DBServer>(*c.DBServers[2]);
           s->Host = "10.0.0." + std::to_string(i);
           s->HAIPs = {s->Host};
           c.DBServers.push_back(s);
         }
       },
       0,
       "at most 8 db servers fit the cluster static configuration file (7 peers per "
       "instance), got 9"},
      {"ten servers",
       [](Config& c) {
         // The same server pointer is pushed seven times, giving ten entries. That count is
         // refused with a coded error, unlike nine.
         for (int i = 4; i <= 10; ++i) c.DBServers.push_back(c.DBServers[2]);
       },
       4033, ""},
      {"null server", [](Config& c) { c.DBServers.push_back(nullptr); }, 0, "db_servers[3]"},
      {"os user pattern", [](Config& c) { c.Global->User = "Omm"; }, 4017, "global.user"},
      {"server group pattern", [&](Config& c) { db(c, 1).Group = "a;b"; }, 4017, "group"},
      {"db param name", [&](Config& c) { db(c, 0).DBConf["a=b"] = "1"; }, 4017, "db_conf"},
      {"cm param name", [](Config& c) { c.Global->CMOption->CmAgentConf["x y"] = "1"; }, 4017,
       "cm_agent_conf"},
      // Each name rule says what it allows: hyphen and dot are not allowed everywhere.
      {"os user with a dot", [](Config& c) { c.Global->User = "om.m"; }, 4017,
       "invalid name 'om.m', an OS user or group name should start with a lower-case letter or "
       "underscore (_) and contain only lower-case letters, numbers, underscore (_) and hyphen "
       "(-), at most 32 characters"},
      {"db param with a hyphen", [&](Config& c) { db(c, 0).DBConf["max-conn"] = "1"; }, 4017,
       "invalid name 'max-conn', a parameter name should only contain alphabets, numbers, "
       "underscore (_), and dot (.)"},
      {"root user", [](Config& c) { c.Global->User = "root"; }, 4001, "[root:omm]"},
      {"root group", [](Config& c) { c.Global->Group = "root"; }, 4001, "[omm:root]"},
      {"user used by a stored cluster",
       [&](Config& c) { db(c, 1).User = "stored_user"; },
       4042,
       "user 'stored_user' on host 10.0.0.2 already used in cluster other",
       {.ValidateUserExist = true}},
      {"cm one server",
       [](Config& c) {
         // With CM enabled, a single CM server is refused with its own code.
         c.Global->EnableCM = true;
         c.CMServers = {std::make_shared<CMServer>()};
       },
       4039, ""},
      {"dcf with two cm",
       [&](Config& c) {
         c.Global->EnableCM = true;
         for (int i = 0; i < 2; ++i) {
           auto cm = std::make_shared<CMServer>();
           cm->Host = db(c, i).Host;
           c.CMServers.push_back(cm);
         }
         // The value is written quoted, as completion would leave it.
         db(c, 0).DBConf["enable_dcf"] = "'on'";
       },
       4041, ""},
      {"port low", [](Config& c) { c.Global->DBPort = 1023; }, 4002, "'1023'"},
      {"port high", [&](Config& c) { db(c, 2).DBPort = 65535; }, 4002, "'65535'"},
      {"port negative", [&](Config& c) { db(c, 2).DBPort = -5; }, 4002, ""},
      {"port edges",
       [&](Config& c) {
         // 1024 and 65534 are the inclusive bounds: 1023 and 65535 both fail with 4002.
         c.Global->DBPort = 1024;
         db(c, 0).DBPort = 65534;
       },
       -1, ""},
      {"no primary", [&](Config& c) { db(c, 0).Role = "Primary"; }, 4026, ""},
      {"bad host", [&](Config& c) { db(c, 1).Host = "db-2"; }, 4003, "db-2"},
      {"three ha addresses",
       [&](Config& c) {
         // The host counts as one of the replication addresses, so this is three in all and fits.
         db(c, 1).HAIPs = {"10.0.0.2", "10.0.1.2", "10.0.2.2"};
       },
       -1, ""},
      {"host and three ha addresses",
       [&](Config& c) {
         // The host plus three other addresses makes four, one more than fits.
         db(c, 1).HAIPs = {"10.0.1.2", "10.0.2.2", "10.0.3.2"};
       },
       0,
       "db server 10.0.0.2: at most 3 replication addresses (host and ha_ips) fit the cluster "
       "static configuration file, got 4"},
      {"four ha addresses with a repeat",
       [&](Config& c) {
         // A repeated address still counts, so the total is four.
         db(c, 1).HAIPs = {"10.0.0.2", "10.0.0.2", "10.0.1.2", "10.0.2.2"};
       },
       0, "got 4"},
      {"data dir longer than the static file holds",
       [&](Config& c) { db(c, 1).DataDir = "/" + std::string(1024, 'd'); }, 0,
       "db server 10.0.0.2: data_dir is 1025 bytes long, the cluster static configuration file "
       "holds at most 1024"},
      {"data dir the static file holds",
       [&](Config& c) { db(c, 1).DataDir = "/" + std::string(1023, 'd'); }, -1, ""},
      {"cm dir longer than the static file holds",
       [](Config& c) { c.Global->CMOption->Dir = "/" + std::string(1024, 'c'); }, 0,
       "cm_option.dir is 1025 bytes long"},
      {"bad ha ip", [&](Config& c) { db(c, 1).HAIPs.push_back("x;y"); }, 4003, "x;y"},
      {"bad cm host",
       [](Config& c) {
         auto cm = std::make_shared<CMServer>();
         cm->Host = "$(reboot)";
         c.CMServers = {cm};
       },
       4003, "$(reboot)"},
      {"bad upstream",
       [&](Config& c) {
         // A cascade standby needs an upstream that is a valid address, is not itself, is a
         // cluster host and is not the primary. Each of these four rows breaks one of those
         // conditions and gets its own code.
         db(c, 2).Role = "cascade_standby";
         db(c, 2).UpstreamHost = "nohost";
       },
       4003, "nohost"},
      {"upstream self",
       [&](Config& c) {
         db(c, 2).Role = "cascade_standby";
         db(c, 2).UpstreamHost = "10.0.0.3";
       },
       4024, ""},
      {"cascade follows primary",
       [&](Config& c) {
         db(c, 2).Role = "cascade_standby";
         db(c, 2).UpstreamHost = "10.0.0.1";
       },
       4027, ""},
      {"upstream not in cluster",
       [&](Config& c) {
         db(c, 2).Role = "cascade_standby";
         db(c, 2).UpstreamHost = "10.0.0.99";
       },
       4025, ""},
      {"standby upstream dropped", [&](Config& c) { db(c, 2).UpstreamHost = "10.0.0.99"; }, -1, ""},
      {"illegal dir chars", [](Config& c) { c.Global->LogDir = "/opt/a;b"; }, 50206, ""},
      {"relative dir", [](Config& c) { c.Global->ToolDir = "opt/tool"; }, 4005, ""},
      {"comma dir", [](Config& c) { c.Global->TmpDir = "/opt/a,b"; }, 4006, ""},
      {"data under app",
       [](Config& c) {
         // "/opt/x/app2" only shares a text prefix with "/opt/x/app", and this case still fails
         // with 4004.
         c.Global->AppDir = "/opt/x/app";
         c.Global->DataDir = "/opt/x/app2";
       },
       4004, ""},
      {"xlog chars", [&](Config& c) { db(c, 0).XLogDir = "/x log"; }, 50206, ""},
      {"xlog relative", [&](Config& c) { db(c, 0).XLogDir = "xlog"; }, 4005, ""},
      {"xlog comma", [&](Config& c) { db(c, 0).XLogDir = "/x,log"; }, 4006, ""},
      {"xlog under data", [&](Config& c) { db(c, 0).XLogDir = c.Global->DataDir + "/xlog"; }, 4034,
       ""},
      {"derived dir chars", [&](Config& c) { db(c, 1).DataDir = "/opt/$(id)/data"; }, 50206, ""},
      {"cm dir chars", [](Config& c) { c.Global->CMOption->Dir = "/cm;x"; }, 50206, ""},
      // Directories an uninstall removes whole must not be, or hold, the system's own.
      {"system tool dir", [](Config& c) { c.Global->ToolDir = "/usr/local"; }, 0,
       "tool_dir: \"/usr/local\" is a system directory or holds one"},
      {"system log dir of a server", [&](Config& c) { db(c, 1).LogDir = "/var/log/"; }, 0,
       "db server 10.0.0.2: log_dir: \"/var/log/\" is a system directory"},
      {"system app dir", [&](Config& c) { db(c, 0).AppDir = "/opt"; }, 0, "app_dir: \"/opt\""},
      {"dir under etc", [&](Config& c) { db(c, 2).DataDir = "/etc/db"; }, 0,
       "data_dir: \"/etc/db\""},
      {"a user's home", [&](Config& c) { db(c, 2).DataDir = "/home/omm"; }, 0,
       "data_dir: \"/home/omm\""},
      {"system cm dir", [](Config& c) { c.Global->CMOption->Dir = "/var"; }, 0,
       "cm_option.dir: \"/var\""},
      {"shared tmp dir other than /tmp", [&](Config& c) { db(c, 0).TmpDir = "/var/tmp"; }, 0,
       "tmp_dir: \"/var/tmp\""},
      {"tmp dir /tmp is kept, not removed", [&](Config& c) { db(c, 0).TmpDir = "/tmp"; }, -1, ""},
      {"dirs below system dirs",
       [&](Config& c) {
         // Directories below the refused system directories are accepted.
         db(c, 0).AppDir = "/usr/local/db";
         db(c, 1).LogDir = "/var/log/db";
         db(c, 2).DataDir = "/home/omm/data";
       },
       -1, ""},
      {"same base dir",
       [&](Config& c) {
         // Two servers on one host share the same base directory, which is refused and names the
         // host.
         db(c, 1).Host = db(c, 0).Host;
         db(c, 1).HAIPs = {db(c, 0).Host};
       },
       4040, "10.0.0.1"},
      {"missing key file", [&](Config& c) { db(c, 1).SSHOption->KeyFile = keyfile; }, 50205,
       "validate server 10.0.0.2 ssh_option: "},
      {"missing jump key file",
       [&](Config& c) {
         // The key file check follows the login to its jump host.
         db(c, 1).SSHOption->Proxy = std::make_shared<SSHOption>();
         db(c, 1).SSHOption->Proxy->KeyFile = keyfile;
       },
       50205, "/nonexistent/halyx/key"},
      {"two jump hosts",
       [&](Config& c) {
         db(c, 1).SSHOption->Proxy = std::make_shared<SSHOption>();
         db(c, 1).SSHOption->Proxy->Proxy = std::make_shared<SSHOption>();
       },
       0, "only one jump host"},
      {"invalid role", [&](Config& c) { db(c, 1).Role = "leader"; }, 4007, "'leader'"},
      {"role lowered", [&](Config& c) { db(c, 1).Role = "STANDBY"; }, -1, ""},
      {"cascade without upstream", [&](Config& c) { db(c, 2).Role = "cascade_standby"; }, 4029, ""},
      {"two primaries", [&](Config& c) { db(c, 2).Role = "PRIMARY"; }, 4028, "10.0.0.1,10.0.0.3"},
      {"plain password strict", [](Config&) {}, 4036, "global.db_password", {.StrictMode = true}},
      {"weak db password", [](Config& c) { c.Global->DBPassword = "short"; }, 0,
       "global.db_password: BAD PASSWORD: The password is shorter than 8 characters"},
      {"undecryptable password", [](Config& c) { c.Global->UserPassword = "hLx6AAAA"; }, 0,
       "failed to decrypt"},
      {"plain ssh password strict",
       [&](Config& c) {
         // The global password is encrypted here, so in strict mode only the plain SSH password is
         // reported.
         c.Global->DBPassword = Enc("Vorelin@123");
         db(c, 1).SSHOption->Password = "plain";
       },
       4036,
       "10.0.0.2.ssh_option.password",
       {.StrictMode = true}},
      {"plain jump pass phrase strict",
       [&](Config& c) {
         c.Global->DBPassword = Enc("Vorelin@123");
         db(c, 1).SSHOption->Proxy = std::make_shared<SSHOption>();
         db(c, 1).SSHOption->Proxy->Host = "10.0.0.50";
         db(c, 1).SSHOption->Proxy->Passphrase = "plain";
       },
       4036,
       "10.0.0.2.proxy(10.0.0.50).ssh_option.passphrase",
       {.StrictMode = true}},
      {"plain ssh password lenient", [&](Config& c) { db(c, 1).SSHOption->Password = "p"; }, -1,
       ""},
      {"az different priority", [&](Config& c) { db(c, 1).AzPriority = 2; }, 0,
       "AZ[AZ1] has different priority [1, 2]"},
      {"az same priority", [&](Config& c) { db(c, 2).AzName = "AZ2"; }, 0,
       "AZ[AZ1] and AZ[AZ2] have same priority [1], please config different"},
  };
  FakeMeta meta;
  Config other = Base();
  other.Global->ClusterName = "other";
  other.DBServers[1]->User = "stored_user";
  other.DBServers = {other.DBServers[1]};
  meta.clusters["other"] = other;
  InitIMeta(&meta);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh configuration, so no change leaks into the next row.
    Config c = Base();
    row.change(c);
    Error err = c.Validate(row.option);
    if (row.code == -1) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    if (row.code > 0) {
      EXPECT_TRUE(errx::Is(err, errx::Errx{.Code = row.code})) << err.Message();
    } else {
      EXPECT_EQ(err.Coded(), nullptr) << err.Message();
    }
    EXPECT_NE(err.Message().find(row.contains), std::string::npos) << err.Message();
  }
  InitIMeta(nullptr);
}

TEST(ValidateTest, EffectsOnTheConfiguration) {
  // Validation changes the configuration as well: it clears a standby's upstream and lowers a
  // role's letters.
  Config c = Base();
  c.DBServers[1]->UpstreamHost = "10.0.0.3";
  c.DBServers[2]->Role = "STANDBY";
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.DBServers[1]->UpstreamHost, "");
  EXPECT_EQ(c.DBServers[2]->Role, "standby");

  // A single server is made primary by fillDBRoles and is then renamed to a spelling that is not a
  // role.
  Config one = Load("global:\n    cluster_name: c1\ndb_servers:\n    - host: 10.0.0.1\n");
  ASSERT_FALSE(one.Tidy());
  one.DBServers[0]->Role = "Primary";
  EXPECT_TRUE(errx::Is(one.Validate(), errx::ErrNoPrimary));  // address rules run first
}

TEST(ValidateTest, StoredClusters) {
  FakeMeta meta;
  Config stored = Base();
  meta.clusters["c1"] = stored;
  Config other = Base();
  other.Global->ClusterName = "c0";
  const ValidateOption opt{.ValidateUserExist = true};

  InitIMeta(&meta);
  // Outside service mode, a cluster that reuses a stored cluster's user and host clashes even when
  // its own name is the stored one, here "c1".
  hack::DaemonMode = false;
  Error err = Base().Validate(opt);
  EXPECT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
  EXPECT_NE(err.Message().find("user 'omm' on host 10.0.0.1 already used in cluster c1"),
            std::string::npos);
  // In service mode, a cluster with a stored cluster's name is not checked against that stored
  // cluster. A differently named cluster still clashes until its users change.
  hack::DaemonMode = true;
  EXPECT_FALSE(Base().Validate(opt));  // re-validating a stored cluster in service mode
  err = other.Validate(opt);
  EXPECT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
  other.DBServers[0]->User = other.DBServers[1]->User = other.DBServers[2]->User = "omm2";
  EXPECT_FALSE(other.Validate(opt));
  EXPECT_FALSE(Base().Validate());  // check off
  // A listing error is returned unchanged as the validation error.
  meta.err = Error::New("listing failed");
  EXPECT_EQ(other.Validate(opt).Message(), "listing failed");
  hack::DaemonMode = false;
  InitIMeta(nullptr);
  // With the hook removed, user checks return an error rather than passing silently.
  EXPECT_TRUE(other.Validate(opt));  // no hook installed: an error, not a silent pass
}

TEST(SSHOptionTest, EncryptDecryptCopyValidate) {
  // NewSSHOption fills in the default port and user; a bare SSHOption does not.
  auto o = NewSSHOption();
  EXPECT_EQ(o->Port, 22);
  EXPECT_EQ(o->User, "root");
  o->Password = "RootPass#1";
  o->Proxy = std::make_shared<SSHOption>();
  o->Proxy->Passphrase = "phrase#2";
  const std::string kept = Enc("kept");
  o->Passphrase = kept;
  // EncryptPass walks the jump-host chain and encrypts each plain secret. A field that is already
  // encrypted keeps its exact text.
  ASSERT_FALSE(o->EncryptPass());
  EXPECT_TRUE(encrypt::IsEncrypted(o->Password));
  EXPECT_TRUE(encrypt::IsEncrypted(o->Proxy->Passphrase));
  EXPECT_EQ(o->Passphrase, kept);
  // DecryptPass sets isDecrypt, and a second call leaves the plain values as they are.
  ASSERT_FALSE(o->DecryptPass());
  EXPECT_EQ(o->Password, "RootPass#1");
  EXPECT_EQ(o->Proxy->Passphrase, "phrase#2");
  EXPECT_TRUE(o->isDecrypt);
  ASSERT_FALSE(o->DecryptPass());
  EXPECT_EQ(o->Password, "RootPass#1");
  // Copy duplicates the jump host too and starts with isDecrypt false. DecryptPass on the copy
  // must still give the plain password.
  auto copy = o->Copy();
  EXPECT_FALSE(copy->isDecrypt);
  EXPECT_NE(copy->Proxy, o->Proxy);
  ASSERT_FALSE(copy->DecryptPass());
  EXPECT_EQ(copy->Password, "RootPass#1");

  auto bad = std::make_shared<SSHOption>();
  bad->Password = "hLx6AAAA";
  // A failed decryption returns an error and leaves isDecrypt false, so a later call tries again.
  EXPECT_TRUE(bad->DecryptPass());
  EXPECT_FALSE(bad->isDecrypt);

  // A chain built in code may even be a cycle: every walk is bounded.
  auto loop = std::make_shared<SSHOption>();
  loop->Proxy = loop;
  // Copy, EncryptPass and Validate must all return on a login that is its own jump host. The last
  // two report an error.
  auto c = loop->Copy();
  EXPECT_TRUE(loop->EncryptPass());
  EXPECT_TRUE(loop->Validate());
  loop->Proxy = nullptr;  // break the cycle so the test does not leak

  // An empty login validates, because it names no key file.
  EXPECT_FALSE(std::make_shared<SSHOption>()->Validate());
  auto key = std::make_shared<SSHOption>();
  key->Proxy = std::make_shared<SSHOption>();
  key->Proxy->KeyFile = "/nonexistent/jump";
  Error err = key->Validate();
  EXPECT_TRUE(errx::Is(err, errx::ErrFileNotExist));
  EXPECT_NE(err.Message().find("/nonexistent/jump"), std::string::npos);
}

TEST(ConfigTest, CopyAndAccessors) {
  Config c = Load(Fixture("full.yml"));
  // Copy is deep: the global section, servers, jump hosts and CM options are new objects, so a
  // change to the copy's DBConf stays out of the original.
  Config d = c.Copy();
  EXPECT_EQ(*DumpYAML(c), *DumpYAML(d));
  EXPECT_NE(d.Global, c.Global);
  EXPECT_NE(d.DBServers[0], c.DBServers[0]);
  EXPECT_NE(d.DBServers[3]->SSHOption->Proxy, c.DBServers[3]->SSHOption->Proxy);
  EXPECT_NE(d.CMServers[0]->CMOption, c.CMServers[0]->CMOption);
  d.DBServers[0]->DBConf["x"] = "1";
  EXPECT_EQ(c.DBServers[0]->DBConf.count("x"), 0u);

  // In this fixture the primary is the first DB server. HostPorts joins each host with its DB
  // port.
  EXPECT_EQ(c.GetPrimary(), c.DBServers[0]);
  EXPECT_EQ(c.Hosts(),
            (std::vector<std::string>{"10.250.0.11", "10.250.0.12", "10.250.0.13", "10.250.0.14"}));
  EXPECT_EQ(c.HostPorts()[3], "10.250.0.14:26000");
  c.DBServers[1]->UpstreamHost = "x";
  c.DBServers[3]->UpstreamHost = "10.250.0.12";
  // Prune clears the upstream "x", which names no cluster host, and keeps the fourth server's
  // upstream as set.
  c.Prune();
  EXPECT_EQ(c.DBServers[1]->UpstreamHost, "");
  EXPECT_EQ(c.DBServers[3]->UpstreamHost, "10.250.0.12");
}

}  // namespace
}  // namespace halyx::v1

namespace halyx::v1 {
namespace {

// Every secret the format marks, at every depth: the global ones, each server's own, every
// SSH login's along its jump-host chain, and the CM servers' logins.
TEST(SecretsTest, OneWalkReachesEverySecret) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->UserPassword = "G_user#1";
  c.Global->DBPassword = "G_db#1";
  c.Global->SSHOption = std::make_shared<SSHOption>();
  c.Global->SSHOption->Passphrase = "G_phrase#1";
  auto db = std::make_shared<DBServer>();
  db->UserPassword = "D_user#1";
  db->SSHOption = std::make_shared<SSHOption>();
  db->SSHOption->Password = "D_ssh#1";
  db->SSHOption->Proxy = std::make_shared<SSHOption>();
  db->SSHOption->Proxy->Password = "Lvl1Secret";
  db->SSHOption->Proxy->Proxy = std::make_shared<SSHOption>();
  db->SSHOption->Proxy->Proxy->Password = "Lvl2Secret";
  db->SSHOption->Proxy->Proxy->Passphrase = "Lvl2Phrase";
  // The null entry in the DB server list must not stop the walk.
  c.DBServers = {db, nullptr};
  auto cm = std::make_shared<CMServer>();
  cm->UserPassword = "C_user#1";
  cm->SSHOption = std::make_shared<SSHOption>();
  cm->SSHOption->Password = "C_ssh#1";
  cm->SSHOption->Proxy = std::make_shared<SSHOption>();
  cm->SSHOption->Proxy->Passphrase = "C_jump#1";
  c.CMServers = {cm};
  const std::vector<std::string> plain = {"G_user#1", "G_db#1",     "G_phrase#1", "D_user#1",
                                          "D_ssh#1",  "Lvl1Secret", "Lvl2Secret", "Lvl2Phrase",
                                          "C_user#1", "C_ssh#1",    "C_jump#1"};
  const std::string kept = Enc("Already#1");
  // A secret that is already encrypted must keep its exact text.
  c.Global->SSHOption->Password = kept;

  // EncryptSecrets encrypts every listed field in place. `fields` lists them in the same order as
  // `plain`, so each decrypts back to its own value.
  ASSERT_FALSE(EncryptSecrets(c));
  const std::vector<std::string*> fields = {&c.Global->UserPassword,
                                            &c.Global->DBPassword,
                                            &c.Global->SSHOption->Passphrase,
                                            &db->UserPassword,
                                            &db->SSHOption->Password,
                                            &db->SSHOption->Proxy->Password,
                                            &db->SSHOption->Proxy->Proxy->Password,
                                            &db->SSHOption->Proxy->Proxy->Passphrase,
                                            &cm->UserPassword,
                                            &cm->SSHOption->Password,
                                            &cm->SSHOption->Proxy->Passphrase};
  ASSERT_EQ(fields.size(), plain.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(plain[i]);
    EXPECT_TRUE(encrypt::IsEncrypted(*fields[i]));
    EXPECT_EQ(*encrypt::Decrypt(*fields[i]), plain[i]);
  }
  EXPECT_EQ(c.Global->SSHOption->Password, kept);  // byte for byte
  EXPECT_TRUE(c.Global->SSHOption->User.empty());  // nothing but secrets is touched

  // The masks hold each secret in both forms, longest first.
  std::vector<std::string> values = SecretValues(c);
  for (const std::string& p : plain) {
    EXPECT_NE(std::find(values.begin(), values.end(), p), values.end()) << p;
  }
  for (const std::string* f : fields) {
    EXPECT_NE(std::find(values.begin(), values.end(), *f), values.end()) << *f;
  }
  EXPECT_NE(std::find(values.begin(), values.end(), "Already#1"), values.end());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));

  // The same walk decrypts a login's whole chain.
  ASSERT_FALSE(db->SSHOption->DecryptPass());
  EXPECT_EQ(db->SSHOption->Proxy->Proxy->Passphrase, "Lvl2Phrase");

  // A chain longer than anything read is an error, not an endless walk.
  auto loop = std::make_shared<SSHOption>();
  loop->Proxy = loop;
  Config looped;
  looped.Global = std::make_shared<Global>();
  looped.Global->SSHOption = loop;
  // A login that is its own jump host makes EncryptSecrets return an error, and SecretValues gives
  // nothing rather than walking forever. The cycle is broken afterwards, as in the SSH option
  // test.
  EXPECT_TRUE(EncryptSecrets(looped));
  EXPECT_TRUE(SecretValues(looped).empty());
  loop->Proxy = nullptr;
}

}  // namespace
}  // namespace halyx::v1
