// Validation of completed configurations.

#include <gtest/gtest.h>

#include <functional>

#include "hack/hack.h"
#include "internal/config/v1/config.h"
#include "internal/config/v1/config_fixture_test.h"
#include "internal/errx/errx.h"

namespace halyx::v1 {
namespace {

using namespace testutil;

// A valid completed configuration of three servers on distinct hosts.
Config Base() {
  // Load parses the YAML text and Tidy completes it. The rows below rely on what Tidy fills in, as
  // their expected messages show: user and group omm, the first server primary and the others
  // standby, AZ1 with priority 1, and SSH and CM options present. The db password stays plain
  // text, which passes unless StrictMode is set.
  Config c = Load(
      "global:\n    cluster_name: c1\n    db_password: Vorelin@123\n"
      "db_servers:\n    - host: 10.0.0.1\n    - host: 10.0.0.2\n    - host: 10.0.0.3\n");
  EXPECT_FALSE(c.Tidy());
  return c;
}

// One table row: change is applied to a fresh Base() and Validate then runs with option.
struct Row {
  const char* name;
  std::function<void(Config&)> change;
  int64_t code;          // 0: a plain error; -1: passes
  // An empty string is found at position 0, so "" matches any message.
  const char* contains;  // part of the message, or ""
  ValidateOption option = {};
};

// Runs every row through Validate and checks whether it passes or fails, what kind of error comes
// back and part of its message.
TEST(ValidateTest, Rules) {
  // Returns a reference through the shared pointer so a row can change one server in place.
  auto db = [](Config& c, size_t i) -> DBServer& { return *c.DBServers[i]; };
  // A key path that does not exist, for rows where SSHOption::Validate must fail on the key file.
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
         // Nine servers pass the kMaxDBServers check but exceed the 8 the static file holds. That
         // limit is checked last and gives a plain error.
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
         // Seven more copies of the same pointer make ten servers; the count check fails first
         // with 4033, before any rule sees the repeated host.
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
         // With CM enabled, one CM server is below the two required.
         c.Global->EnableCM = true;
         c.CMServers = {std::make_shared<CMServer>()};
       },
       4039, ""},
      {"dcf with two cm",
       [&](Config& c) {
         // Two CM servers on the first two db hosts, with enable_dcf written in single quotes; the
         // quotes are stripped before the comparison with on.
         c.Global->EnableCM = true;
         for (int i = 0; i < 2; ++i) {
           auto cm = std::make_shared<CMServer>();
           cm->Host = db(c, i).Host;
           c.CMServers.push_back(cm);
         }
         db(c, 0).DBConf["enable_dcf"] = "'on'";
       },
       4041, ""},
      {"port low", [](Config& c) { c.Global->DBPort = 1023; }, 4002, "'1023'"},
      {"port high", [&](Config& c) { db(c, 2).DBPort = 65535; }, 4002, "'65535'"},
      {"port negative", [&](Config& c) { db(c, 2).DBPort = -5; }, 4002, ""},
      {"port edges",
       [&](Config& c) {
         // Both port bounds are inclusive.
         c.Global->DBPort = 1024;
         db(c, 0).DBPort = 65534;
       },
       -1, ""},
      {"no primary", [&](Config& c) { db(c, 0).Role = "Primary"; }, 4026, ""},
      {"bad host", [&](Config& c) { db(c, 1).Host = "db-2"; }, 4003, "db-2"},
      {"three ha addresses",
       [&](Config& c) {
         // The list holds the host itself, so both the set and the list have three entries,
         // exactly at the limit.
         db(c, 1).HAIPs = {"10.0.0.2", "10.0.1.2", "10.0.2.2"};
       },
       -1, ""},
      {"host and three ha addresses",
       [&](Config& c) {
         // The host plus three other addresses gives four distinct replication addresses.
         db(c, 1).HAIPs = {"10.0.1.2", "10.0.2.2", "10.0.3.2"};
       },
       0,
       "db server 10.0.0.2: at most 3 replication addresses (host and ha_ips) fit the cluster "
       "static configuration file, got 4"},
      {"four ha addresses with a repeat",
       [&](Config& c) {
         // The repeat shrinks the set to three, but the list as written still has four.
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
         // A CM host that is not an IP address is refused by ValidateIP's CM loop.
         auto cm = std::make_shared<CMServer>();
         cm->Host = "$(reboot)";
         c.CMServers = {cm};
       },
       4003, "$(reboot)"},
      {"bad upstream",
       [&](Config& c) {
         // The cascade_standby role makes the upstream get checked; a standby's upstream would be
         // dropped instead.
         db(c, 2).Role = "cascade_standby";
         db(c, 2).UpstreamHost = "nohost";
       },
       4003, "nohost"},
      {"upstream self",
       [&](Config& c) {
         // The upstream equals the server's own host.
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
         // A well-formed address that is not among the cluster's hosts.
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
         // /opt/x/app2 is not below /opt/x/app but contains it as a substring, which is what
         // ValidatePath tests.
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
      {"tool dir deeper in the system's trees",
       [](Config& c) { c.Global->ToolDir = "/usr/local/bin"; }, 0,
       "tool_dir: \"/usr/local/bin\" is a system directory or holds one"},
      {"log dir in the package state", [&](Config& c) { db(c, 1).LogDir = "/var/lib/dpkg"; }, 0,
       "db server 10.0.0.2: log_dir: \"/var/lib/dpkg\""},
      {"data dir spelled to climb into the system",
       [&](Config& c) { db(c, 2).DataDir = "/opt/x/../../usr/local/bin"; }, 0,
       "data_dir: \"/opt/x/../../usr/local/bin\""},
      {"system cm dir", [](Config& c) { c.Global->CMOption->Dir = "/var"; }, 0,
       "cm_option.dir: \"/var\""},
      {"shared tmp dir other than /tmp", [&](Config& c) { db(c, 0).TmpDir = "/var/tmp"; }, 0,
       "tmp_dir: \"/var/tmp\""},
      {"tmp dir /tmp is kept, not removed", [&](Config& c) { db(c, 0).TmpDir = "/tmp"; }, -1, ""},
      {"dirs below system dirs",
       [&](Config& c) {
         // RefuseSystemDir accepts these four paths below system directories, so every rule
         // passes.
         db(c, 0).AppDir = "/usr/local/db";
         db(c, 1).LogDir = "/var/log/db";
         db(c, 2).DataDir = "/home/omm/data";
         c.Global->ToolDir = "/var/lib/db";
       },
       -1, ""},
      {"same base dir",
       [&](Config& c) {
         // Server 1 moves onto server 0's host with ha_ips of just that host, so the address rules
         // pass and the repeated pair of host and base dir is what fails.
         db(c, 1).Host = db(c, 0).Host;
         db(c, 1).HAIPs = {db(c, 0).Host};
       },
       4040, "10.0.0.1"},
      {"missing key file", [&](Config& c) { db(c, 1).SSHOption->KeyFile = keyfile; }, 50205,
       "validate server 10.0.0.2 ssh_option: "},
      {"missing jump key file",
       [&](Config& c) {
         // The jump host only has a key file, and the SSHOption::Validate failure carries the key
         // path.
         db(c, 1).SSHOption->Proxy = std::make_shared<SSHOption>();
         db(c, 1).SSHOption->Proxy->KeyFile = keyfile;
       },
       50205, "/nonexistent/halyx/key"},
      {"two jump hosts",
       [&](Config& c) {
         // CheckJumpHosts refuses a jump host with its own jump host before SSHOption::Validate
         // runs.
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
         // Encrypting the db password keeps it from being the first strict failure, so the error
         // names the server's SSH password.
         c.Global->DBPassword = Enc("Vorelin@123");
         db(c, 1).SSHOption->Password = "plain";
       },
       4036,
       "10.0.0.2.ssh_option.password",
       {.StrictMode = true}},
      {"plain jump pass phrase strict",
       [&](Config& c) {
         // Same as the row above, with a plain passphrase on the jump host; the field name shows
         // both hosts.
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
  // Each row starts from a fresh Base(), so no change leaks into the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config c = Base();
    row.change(c);
    Error err = c.Validate(row.option);
    if (row.code == -1) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // Coded rows are matched by code through errx::Is; rows with code 0 must carry no errx code at
    // all.
    if (row.code > 0) {
      EXPECT_TRUE(errx::Is(err, errx::Errx{.Code = row.code})) << err.Message();
    } else {
      EXPECT_EQ(err.Coded(), nullptr) << err.Message();
    }
    EXPECT_NE(err.Message().find(row.contains), std::string::npos) << err.Message();
  }
  // Removes the fake store so later tests start without one.
  InitIMeta(nullptr);
}

TEST(ValidateTest, EffectsOnTheConfiguration) {
  Config c = Base();
  // Server 1 is a standby, so Validate clears its upstream instead of looking it up.
  c.DBServers[1]->UpstreamHost = "10.0.0.3";
  c.DBServers[2]->Role = "STANDBY";
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.DBServers[1]->UpstreamHost, "");
  EXPECT_EQ(c.DBServers[2]->Role, "standby");

  Config one = Load("global:\n    cluster_name: c1\ndb_servers:\n    - host: 10.0.0.1\n");
  ASSERT_FALSE(one.Tidy());
  // A single server skips ValidateRole, so "Primary" is never lowered and ValidateIP, which
  // compares exactly, finds no primary.
  one.DBServers[0]->Role = "Primary";
  EXPECT_TRUE(errx::Is(one.Validate(), errx::ErrNoPrimary));  // address rules run first
}

TEST(ValidateTest, StoredClusters) {
  FakeMeta meta;
  Config stored = Base();
  // Stored c1 equals Base(), so every host and user of Base() is already taken.
  meta.clusters["c1"] = stored;
  Config other = Base();
  other.Global->ClusterName = "c0";
  const ValidateOption opt{.ValidateUserExist = true};

  InitIMeta(&meta);
  // Outside service mode the same name is not skipped, so Base() collides with its stored copy:
  // omm on 10.0.0.1.
  hack::DaemonMode = false;
  Error err = Base().Validate(opt);
  EXPECT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
  EXPECT_NE(err.Message().find("user 'omm' on host 10.0.0.1 already used in cluster c1"),
            std::string::npos);
  // In service mode the stored cluster of the same name is skipped, so c1 passes, while c0 still
  // collides with c1's hosts and users.
  hack::DaemonMode = true;
  EXPECT_FALSE(Base().Validate(opt));  // re-validating a stored cluster in service mode
  err = other.Validate(opt);
  EXPECT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
  // With a user no stored cluster has, c0 passes.
  other.DBServers[0]->User = other.DBServers[1]->User = other.DBServers[2]->User = "omm2";
  EXPECT_FALSE(other.Validate(opt));
  EXPECT_FALSE(Base().Validate());  // check off
  // A listing failure comes back as an internal error carrying the store's message unchanged.
  meta.err = Error::New("listing failed");
  err = other.Validate(opt);
  EXPECT_EQ(err.Message(), "listing failed");
  EXPECT_TRUE(errx::IsInternal(err));  // the service's failure, not the configuration's
  // Resets the process-wide flag before the store is removed.
  hack::DaemonMode = false;
  InitIMeta(nullptr);
  // With no store installed and the check on, Validate fails instead of passing.
  EXPECT_TRUE(other.Validate(opt));  // no hook installed: an error, not a silent pass
}

// A stored cluster of the same name (re-created in the service) is skipped alone: every other
// stored cluster still holds its hosts and users, and a host is matched by its address
// value, however it is spelt.
TEST(ValidateTest, StoredUsersBesideTheClusterReplaced) {
  // Builds a stored cluster of one server with the given name, host and user.
  auto stored = [](const std::string& name, const std::string& host, const std::string& user) {
    Config c = Base();
    c.Global->ClusterName = name;
    c.DBServers = {c.DBServers[0]};
    c.DBServers[0]->Host = host;
    c.DBServers[0]->User = user;
    return c;
  };
  FakeMeta meta;
  meta.clusters["c1"] = Base();
  // c0 uses a plain IPv4 address, c6 an IPv6 address and c7 an IPv4-mapped IPv6 address, so each
  // case can test one spelling against another.
  meta.clusters["c0"] = stored("c0", "10.0.0.9", "u9");
  meta.clusters["c6"] = stored("c6", "fd00::1", "u6");
  meta.clusters["c7"] = stored("c7", "::ffff:10.0.0.7", "u7");
  struct Case {
    const char* name;
    std::string cluster, host, user;
    const char* used_in;  // nullptr: passes
  } cases[] = {
      {"the same name alone", "c1", "10.0.0.1", "omm", nullptr},
      {"the same name on another cluster's user", "c1", "10.0.0.9", "u9", "c0"},
      {"IPv4-mapped against IPv4", "c5", "::ffff:10.0.0.9", "u9", "c0"},
      {"IPv4 against IPv4-mapped", "c5", "10.0.0.7", "u7", "c7"},
      {"IPv6 in another spelling", "c5", "fd00:0:0::0001", "u6", "c6"},
      {"IPv6 of another address", "c5", "fd00::2", "u6", nullptr},
  };
  InitIMeta(&meta);
  // Service mode, so a candidate named c1 skips stored c1 and no other cluster.
  hack::DaemonMode = true;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Base();
    c.Global->ClusterName = tc.cluster;
    // Servers 0 and 1 get a user no stored cluster has, so only server 2's host and user can
    // collide.
    c.DBServers[0]->User = c.DBServers[1]->User = "fresh";
    c.DBServers[2]->Host = tc.host;
    c.DBServers[2]->User = tc.user;
    // Calls ValidateUser directly so that only stored-use matching is exercised.
    Error err = c.ValidateUser({.ValidateUserExist = true});
    if (tc.used_in == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
    EXPECT_NE(err.Message().find(std::string("already used in cluster ") + tc.used_in),
              std::string::npos)
        << err.Message();
  }
  hack::DaemonMode = false;
  InitIMeta(nullptr);
}

}  // namespace
}  // namespace halyx::v1
