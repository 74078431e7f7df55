// Completion of configurations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/config/v1/config.h"
#include "internal/config/v1/config_fixture_test.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

using namespace testutil;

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
  EXPECT_EQ(g.Dirs(),
            (std::vector<std::string>{"/opt/vorelin/app", "/opt/vorelin/log", "/opt/vorelin/tool",
                                      "", "/opt/vorelin/tmp", "/opt/vorelin/data"}));
  ASSERT_TRUE(g.CMOption);
  EXPECT_EQ(g.CMOption->Dir, "/opt/vorelin/cm");
  EXPECT_EQ(g.CMOption->CmServerPort, 15300);
  EXPECT_EQ(g.CMOption->CmServerLevel, 1);
  const DBServer& s = *c.DBServers[0];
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
  EXPECT_TRUE(c.CMServers.empty());
  EXPECT_FALSE(c.Validate());
}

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
  EXPECT_EQ(c.DBServers[1]->BaseDir, "/b");
  EXPECT_EQ(c.DBServers[1]->DataDir, "/b/data");
  EXPECT_EQ(c.DBServers[1]->TmpDir, "/b/tmp");
  EXPECT_EQ(c.DBServers[0]->Role, "primary");
  EXPECT_EQ(c.DBServers[1]->Role, "standby");
  EXPECT_EQ(c.DBServers[2]->Role, "standby");

  Config clash = Load(
      "db_servers:\n    - host: 10.0.0.1\n      node_id: 1\n    - host: 10.0.0.1\n      node_id: "
      "2\n");
  Error err = clash.Tidy();
  ASSERT_TRUE(err);
  // The later server's given id is recorded for the host first, so the first one clashes.
  EXPECT_EQ(err.Message(), "multiple node ids(2,1) for host \"10.0.0.1\"");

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
    EXPECT_EQ(s->SSHOption->Host, s->Host);
  }
  // Node ids are keyed by the host as written, before the replacement.
  EXPECT_NE(c.DBServers[0]->NodeID, c.DBServers[1]->NodeID);
  EXPECT_EQ(c.CMServers[0]->NodeID, c.DBServers[0]->NodeID);
}

TEST(TidyTest, BaseDirectories) {
  // A server inheriting the global base directory uses the custom global directories,
  // but its temporary directory is always below its base directory.
  Config c = Load(
      "global:\n    base_dir: /g\n    data_dir: /data/g\n    tmp_dir: /t\n"
      "db_servers:\n    - host: 10.0.0.1\n      app_dir: /ignored\n");
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(c.DBServers[0]->DataDir, "/data/g");
  EXPECT_EQ(c.DBServers[0]->AppDir, "/g/app");
  EXPECT_EQ(c.DBServers[0]->TmpDir, "/g/tmp");
  EXPECT_EQ(c.Global->TmpDir, "/t");
  // A global base directory with a trailing "/" never equals the inherited one.
  Config slash = Load(
      "global:\n    base_dir: /g/\n    data_dir: /data/g\ndb_servers:\n    - host: 10.0.0.1\n");
  ASSERT_FALSE(slash.Tidy());
  EXPECT_EQ(slash.DBServers[0]->BaseDir, "/g");
  EXPECT_EQ(slash.DBServers[0]->DataDir, "/g/data");
}

// Every directory field has one spelling after completion, so removals and process checks
// compare the text the install used; the trailing "/" of a base directory still decides, as
// before, whether a server takes the global directories.
TEST(TidyTest, DirectoriesAreCleaned) {
  struct Row {
    const char* global;  // the global section's directory lines
    const char* server;  // the server's own lines
    std::map<std::string, std::string> want;
  };
  const std::vector<Row> rows = {
      {"    base_dir: /opt/./db\n",
       "",
       {{"base", "/opt/db"}, {"app", "/opt/db/app"}, {"tmp", "/opt/db/tmp"}, {"cm", "/opt/db/cm"}}},
      {"    base_dir: /opt//db//\n    tool_dir: /opt/x//\n    cm_option:\n        dir: /c/./m/\n",
       "",
       {{"base", "/opt/db"},
        {"app", "/opt/db/app"},
        {"tool", "/opt/db/tool"},
        {"gtool", "/opt/x"},
        {"cm", "/c/m"},
        {"gtmp", "/opt/db/tmp"}}},
      {"    base_dir: /g\n    data_dir: /data//g/\n    tmp_dir: /t/./\n    core_file_dir: /c//\n",
       "      base_dir: /g/.\n      xlog_dir: /x//w/\n",
       {{"base", "/g"},
        {"data", "/data/g"},
        {"gtmp", "/t"},
        {"core", "/c"},
        {"xlog", "/x/w"},
        {"tmp", "/g/tmp"}}},
      {"    base_dir: /opt/db/../v\n",
       "      base_dir: /srv//v2/\n",
       {{"base", "/srv/v2"}, {"app", "/srv/v2/app"}, {"data", "/srv/v2/data"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.global) + r.server);
    Config c = Load(std::string("global:\n") + r.global + "db_servers:\n    - host: 10.0.0.1\n" +
                    r.server);
    ASSERT_FALSE(c.Tidy());
    const DBServer& s = *c.DBServers[0];
    const Global& g = *c.Global;
    const std::map<std::string, std::string> got = {
        {"base", s.BaseDir}, {"app", s.AppDir},      {"data", s.DataDir},     {"tool", s.ToolDir},
        {"tmp", s.TmpDir},   {"xlog", s.XLogDir},    {"cm", g.CMOption->Dir}, {"gtool", g.ToolDir},
        {"gtmp", g.TmpDir},  {"core", g.CoreFileDir}};
    for (const auto& [field, want] : r.want) EXPECT_EQ(got.at(field), want) << field;
    // Repeatable: a second completion, as a stored configuration gets, changes nothing.
    const std::string first = *DumpYAML(c);
    ASSERT_FALSE(c.Tidy());
    EXPECT_EQ(*DumpYAML(c), first);
  }
}

TEST(TidyTest, CMServersFromDBServers) {
  Config c = Load(
      "global:\n    enable_cm: true\ndb_servers:\n    - host: 10.0.0.1\n    - host: 10.0.0.2\n"
      "    - host: 10.0.0.3\n      upstream_host: 10.0.0.1\n");
  ASSERT_FALSE(c.Tidy());
  ASSERT_EQ(c.CMServers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CMServer& cm = *c.CMServers[i];
    EXPECT_EQ(cm.ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(cm.NodeID, c.DBServers[i]->NodeID);
    EXPECT_EQ(cm.Role, i == 0 ? "primary" : "standby");
    EXPECT_EQ(cm.Port, 15300);
    EXPECT_EQ(cm.CMOption, c.Global->CMOption);
    EXPECT_EQ(cm.SSHOption, c.DBServers[i]->SSHOption);
  }
  EXPECT_EQ(c.DBServers[2]->UpstreamHost, "");  // a standby follows the primary
}

TEST(TidyTest, ParametersDirectoriesAndLogins) {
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
  EXPECT_EQ(s.DBConf, want);
  // Each server gets its own copy of the global login; the empty jump host is dropped.
  ASSERT_TRUE(s.SSHOption);
  EXPECT_NE(s.SSHOption, c.Global->SSHOption);
  EXPECT_EQ(s.SSHOption->Password, "pw");
  EXPECT_FALSE(s.SSHOption->Proxy);
  EXPECT_TRUE(c.Global->SSHOption->Proxy);
  EXPECT_EQ(c.Global->SSHOption->Host, "");
}

TEST(TidyTest, ParameterQuotes) {
  struct Row {
    const char* value;
    const char* want;
  };
  const Row rows[] = {
      {"on", "'on'"},
      {"'on'", "'on'"},
      {"\"on\"", "'on'"},
      {"'\"on\"'", "'on'"},  // pairs of either kind, one inside the other
      {"\"'on'\"", "'on'"},
      {"'\"$user\", public'", "'\"$user\", public'"},  // the value's own double quotes stay
      {"\"$user\", public", "'\"$user\", public'"},
      // Outer quotes of a kind that the text between holds too are the value's own.
      {"\"$user\", \"public\"", "'\"$user\", \"public\"'"},
      {"'\"$user\", \"public\"'", "'\"$user\", \"public\"'"},
      {"\"a\"b\"", "'\"a\"b\"'"},
      // A single quote of the value is doubled, as the database reads it back.
      {"it's", "'it''s'"},
      {"\"it's\"", "'it''s'"},
      {"'it''s'", "'it''s'"},  // already in that form
      {"'it's'", "'''it''s'''"},
      {"'on", "'''on'"},
      {"on'", "'on'''"},
      {"''on", "'''''on'"},
      {"'", "''''"},
      {"\"on", "'\"on'"},  // a lone double quote is part of the value
      {"a\"b", "'a\"b'"},
      {"''", "''"},
      {"\"\"", "''"},
      {"", "''"},
      {"64MB", "'64MB'"},
      {"1.5e3", "1.5e3"},
  };
  Config c;
  c.Global = std::make_shared<Global>();
  auto s = std::make_shared<DBServer>();
  s->Host = "10.0.0.1";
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
  ASSERT_FALSE(c.Tidy());
  EXPECT_EQ(inherit->UserPassword, "omm@Pass1");

  // A password that cannot be decrypted is an error, not an empty password.
  Config bad;
  auto s = std::make_shared<DBServer>();
  s->Host = "10.0.0.1";
  s->UserPassword = "hLx6AAAA";
  bad.DBServers = {s};
  Error err = bad.Tidy();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("decrypt user_password of db server 10.0.0.1"), std::string::npos);
  EXPECT_EQ(s->UserPassword, "hLx6AAAA");
}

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
  EXPECT_EQ(stepped.AllocID(), 25);
  EXPECT_EQ(stepped.AllocID(), 35);
  EXPECT_EQ(a.AllocID(), 6004);
}

// A list far longer than validation allows is completed in time proportional to it, so its
// refusal comes at once.
TEST(TidyTest, LongServerListIsCompletedInLinearTime) {
  auto list = [](int n) {
    Config c;
    c.Global = std::make_shared<Global>();
    c.Global->ClusterName = "big";
    for (int i = 0; i < n; ++i) {
      auto s = std::make_shared<DBServer>();
      s->Host = Sprintf("10.%d.%d.%d", static_cast<int64_t>(i >> 16),
                        static_cast<int64_t>(i >> 8 & 255), static_cast<int64_t>(i & 255));
      c.DBServers.push_back(s);
    }
    return c;
  };
  using Clock = std::chrono::steady_clock;
  const int kServers = 10000;
  // The yardstick: a tenth of the list, completed on the same machine and build just before.
  // It is the slowest of three runs and the measure the quickest of two, so a pause of a busy
  // machine neither shortens the one nor stretches the other.
  Clock::duration tenth{};
  for (int run = 0; run < 3; ++run) {
    Config small = list(kServers / 10);
    const auto start = Clock::now();
    ASSERT_FALSE(small.Tidy());
    tenth = std::max(tenth, Clock::now() - start);
  }
  Config c;
  Clock::duration took = Clock::duration::max();
  for (int run = 0; run < 2; ++run) {
    c = list(kServers);
    const auto start = Clock::now();
    ASSERT_FALSE(c.Tidy());
    took = std::min(took, Clock::now() - start);
  }
  EXPECT_TRUE(errx::Is(c.Validate(), errx::ErrTooManyDBServers));
  // Linear is ten tenths; a search from the start for each id made it a hundred.
  EXPECT_LT(took, 30 * tenth + std::chrono::seconds(1));
  EXPECT_EQ(c.DBServers.back()->ID, 6000 + kServers);
  EXPECT_EQ(c.DBServers.back()->NodeID, kServers);
}

}  // namespace
}  // namespace halyx::v1
