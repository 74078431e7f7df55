// Building the cluster model, the role refresh, saving and the look-ups, on fake hosts.
#include "internal/clusterinfo/cluster.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/clusterinfo/fixtures_test.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"

namespace halyx::clusterinfo {
namespace {

using testutil::CMServer;
using testutil::Fakes;
using testutil::MakeConfig;
using testutil::Server;

TEST(NewClusterInfoTest, NodesAndLogicNodes) {
  auto db1 = Server("192.0.2.1", 1, "primary");
  auto db2 = Server("192.0.2.2", 2, "standby");
  db2->HostName = "";  // asked from the host
  auto cm1 = CMServer("192.0.2.1", 1);
  auto cm3 = CMServer("192.0.2.3", 2);
  // A CM-only node takes its ID from this field, as the check on n3.ID shows.
  cm3->NodeID = 7;
  v1::Config cfg = MakeConfig({db1, db2}, {cm1, cm3});
  cfg.Global->EnableCM = true;
  Fakes fakes;
  fakes.Of("192.0.2.2")->On("^hostname$", "db-two");
  fakes.Of("192.0.2.3")->On("^hostname$", "cm-three");

  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  ASSERT_EQ((*ci)->Instances.size(), 2u);
  ASSERT_EQ((*ci)->CMInstances.size(), 2u);
  ASSERT_EQ((*ci)->NodeMap.size(), 3u);
  EXPECT_EQ((*ci)->Comment, "made by a test");

  const Node& n1 = *(*ci)->NodeMap.at("192.0.2.1");
  ASSERT_EQ(n1.LogicNodeMap.size(), 1u);
  const LogicNode& ln1 = *n1.LogicNodeMap.at("omm");
  EXPECT_EQ(ln1.DBInst, (*ci)->Instances[0]);
  EXPECT_EQ(ln1.CMInst, (*ci)->CMInstances[0]);
  EXPECT_EQ(n1.AzName, "AZ1");

  const Node& n2 = *(*ci)->NodeMap.at("192.0.2.2");
  EXPECT_EQ(n2.HostName, "db-two");
  EXPECT_EQ(db2->HostName, "db-two") << "the server record itself gets the name";

  const Node& n3 = *(*ci)->NodeMap.at("192.0.2.3");
  // A node with no db server gets the AZ name AZX_CM and priority 100.
  EXPECT_EQ(n3.AzName, "AZX_CM");
  EXPECT_EQ(n3.AzPriority, 100);
  EXPECT_EQ(n3.ID, 7);
  EXPECT_EQ(n3.HostName, "cm-three");
  const LogicNode& ln3 = *n3.LogicNodeMap.at("omm");
  EXPECT_EQ(ln3.DBInst, nullptr);
  EXPECT_EQ(ln3.AzName, "AZX_CM");
  auto exec = ln3.GetExecutor();
  ASSERT_OK(exec);
  EXPECT_EQ((*exec)->GetHost(), "192.0.2.3");
  EXPECT_EQ(fakes.Of("192.0.2.1")->Commands().size(), 0u) << "named hosts are not asked";
}

// Each case builds a config and names the prefix of the expected error, or an empty string for a
// build that must succeed. The last check passes no config at all.
TEST(NewClusterInfoTest, Refusals) {
  struct Case {
    const char* name;
    std::function<v1::Config()> config;
    std::string error;  // "" when the build succeeds
  } cases[] = {
      {"same host and user twice",
       [] {
         // Both servers keep user omm on one host, which the model refuses.
         auto b = Server("192.0.2.1", 2, "standby");
         b->NodeID = 1;
         return MakeConfig({Server("192.0.2.1", 1, "primary"), b});
       },
       "different db instances should install to different users on host 192.0.2.1"},
      {"two users, one db port",
       [] {
         auto b = Server("192.0.2.1", 2, "standby");
         b->NodeID = 1;
         b->User = "omm2";
         // The HA port is set apart so that only the two db ports collide.
         b->HAPort = 27001;
         return MakeConfig({Server("192.0.2.1", 1, "primary"), b});
       },
       "db port '26000' conflict on host 192.0.2.1"},
      {"second ha port is the first db port",
       [] {
         auto b = Server("192.0.2.1", 2, "standby");
         b->NodeID = 1;
         b->User = "omm2";
         // The second server's HA port equals the first server's db port. Ports clash across logic
         // nodes of one host, while a later case shows one logic node may reuse its own.
         b->DBPort = 27000;
         b->HAPort = 26000;
         return MakeConfig({Server("192.0.2.1", 1, "primary"), b});
       },
       "db ha_port '26000' conflict on host 192.0.2.1"},
      {"two CM users, one port",
       [] {
         return MakeConfig({Server("192.0.2.1", 1, "primary")},
                           {CMServer("192.0.2.1", 1, "omm"), CMServer("192.0.2.1", 2, "cm2")});
       },
       "cm port '15300' conflict on host 192.0.2.1"},
      {"two CM servers of one user",
       [] {
         return MakeConfig({Server("192.0.2.1", 1, "primary")},
                           {CMServer("192.0.2.1", 1), CMServer("192.0.2.1", 2)});
       },
       "different cm instances should install to different users on host 192.0.2.1"},
      {"one logic node may use its db port as ha port",
       [] {
         auto a = Server("192.0.2.1", 1, "primary");
         a->HAPort = a->DBPort;
         return MakeConfig({a});
       },
       ""},
      {"undecryptable global db password",
       [] {
         auto c = MakeConfig({Server("192.0.2.1", 1, "primary")});
         // The prefix marks the value as encrypted, so building the model tries to decrypt it and
         // fails.
         c.Global->DBPassword = std::string(encrypt::kPrefix) + "%%%";
         return c;
       },
       "decrypt db password: "},
      {"undecryptable global user password",
       [] {
         auto c = MakeConfig({Server("192.0.2.1", 1, "primary")});
         c.Global->UserPassword = std::string(encrypt::kPrefix) + "%%%";
         return c;
       },
       "decrypt user password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Config cfg = c.config();
    Fakes fakes;
    auto ci = NewClusterInfo(&cfg, fakes.Factory());
    if (c.error.empty()) {
      EXPECT_OK(ci);
      continue;
    }
    ASSERT_FALSE(ci.ok());
    // Matches on the prefix only, since the decrypt error's own text follows it.
    EXPECT_TRUE(ci.error().Message().starts_with(c.error)) << ci.error().Message();
  }
  EXPECT_TRUE(errx::Is(NewClusterInfo(nullptr).error(), errx::ErrNilConfig));
}

// The factory fails every host except 192.0.2.2. The error must list each failed server in config
// order, not only the first.
TEST(NewClusterInfoTest, EveryFailedServerIsListed) {
  v1::Config cfg = MakeConfig({Server("192.0.2.1", 1, "primary"), Server("192.0.2.2", 2, "standby"),
                               Server("192.0.2.3", 3, "standby")});
  Fakes fakes;
  ExecutorFactory factory = [&](const std::string& host,
                                const v1::SSHOptionPtr& o) -> Result<executor::ExecutorPtr> {
    if (host != "192.0.2.2") return Errorf("no route to %s", host);
    return fakes.Factory()(host, o);
  };
  // The brackets hold the database's port; the SSH login the service made beside it, its port
  // and jump host as configured.
  cfg.DBServers[2]->SSHOption = v1::NewSSHOption();
  cfg.DBServers[2]->SSHOption->Port = 2222;
  cfg.DBServers[2]->SSHOption->Proxy = v1::NewSSHOption();
  cfg.DBServers[2]->SSHOption->Proxy->Host = "192.0.2.9";
  auto ci = NewClusterInfo(&cfg, factory);
  ASSERT_FALSE(ci.ok());
  EXPECT_EQ(ci.error().Message(),
            "failed to init following instance(s):\n"
            "db_server[192.0.2.1:26000] (ssh 192.0.2.1:22): no route to 192.0.2.1\n"
            "db_server[192.0.2.3:26000] (ssh 192.0.2.3:2222 via 192.0.2.9:22): no route to "
            "192.0.2.3");

  // So are the CM servers, whose brackets hold the CM port.
  v1::Config with_cm = MakeConfig({Server("192.0.2.2", 2, "primary")}, {CMServer("192.0.2.4", 1)});
  ci = NewClusterInfo(&with_cm, factory);
  ASSERT_FALSE(ci.ok());
  EXPECT_EQ(ci.error().Message(),
            "failed to init following cm instance(s):\n"
            "cm_server[192.0.2.4:15300] (ssh 192.0.2.4:22): no route to 192.0.2.4");
}

// Answers of gs_ctl for one fake host.
void Running(testing::FakeExecutor& f, const std::string& local_role,
             const std::string& channel = "") {
  // Any command matching status answers 0. One ending in query answers the role, a normal db state
  // and the optional channel line from which an upstream is read.
  f.On("status", "0")
      .On("query\"$", "local_role : " + local_role + "\ndb_state : Normal\n" + channel);
}

// Build makes a model over fakes_ and may run more than once in a test. The server records stay
// shared with the model, so tests read roles straight from them.
class RefreshTest : public ::testing::Test {
 protected:
  void Build(std::vector<v1::DBServerPtr> servers) {
    cfg_ = MakeConfig(std::move(servers));
    auto ci = NewClusterInfo(&cfg_, fakes_.Factory());
    ASSERT_OK(ci);
    ci_ = *ci;
  }
  testutil::MetadataHome home_;
  Fakes fakes_;
  v1::Config cfg_;
  ClusterInfoPtr ci_;
};

// No host reports primary, so no step-down runs and each role below comes from its own host's
// answer alone.
TEST_F(RefreshTest, TakesOnlyRoleWordsAndReportedUpstreams) {
  auto stopped = Server("192.0.2.1", 1, "primary");
  auto cascade = Server("192.0.2.2", 2, "standby");
  auto pending = Server("192.0.2.3", 3, "standby");
  auto silent = Server("192.0.2.4", 4, "cascade_standby");
  silent->UpstreamHost = "192.0.2.2";
  auto unreachable = Server("192.0.2.5", 5, "standby");
  Build({stopped, cascade, pending, silent, unreachable});
  // A stopped state leaves the stored primary as it is.
  fakes_.Of("192.0.2.1")->On("status", "3");
  // The reported role is stored as cascade_standby, and the upstream is the address after the
  // arrow, 192.0.2.3.
  Running(*fakes_.Of("192.0.2.2"), "Cascade Standby",
          "channel : 192.0.2.2:26001<--192.0.2.3:26001");
  Running(*fakes_.Of("192.0.2.3"), "Pending");
  Running(*fakes_.Of("192.0.2.4"), "Cascade Standby");  // names no upstream
  // An SSH connect failure counts as unreachable rather than as an error, so the refresh still
  // succeeds.
  fakes_.Of("192.0.2.5")->OnError("status", executor::MakeSSHConnectError(Errorf("refused")));

  ASSERT_OK(ci_->JustRefreshConfig(Context::Background()));
  EXPECT_EQ(stopped->Role, "primary");
  EXPECT_EQ(cascade->Role, "cascade_standby");
  EXPECT_EQ(cascade->UpstreamHost, "192.0.2.3");
  EXPECT_EQ(pending->Role, "standby");
  EXPECT_EQ(silent->Role, "cascade_standby");
  EXPECT_EQ(silent->UpstreamHost, "192.0.2.2");
  EXPECT_EQ(unreachable->Role, "standby");
}

// The upstream a cascade standby names is taken only when it is a host of the cluster, and
// then in the model's spelling, so GetUpstream finds it.
TEST_F(RefreshTest, UpstreamsAreHostsOfTheCluster) {
  // Each row configures three hosts, gives the channel the cascade standby reports and names the
  // upstream expected afterwards.
  struct Row {
    const char* name;
    std::vector<std::string> hosts;  // the cascade standby's, its stored upstream's, another's
    const char* channel;
    const char* want;  // the stored upstream afterwards
  } rows[] = {
      {"IPv6 addresses",
       {"fd00::13", "fd00::11", "fd00::12"},
       "channel : fd00::13:26001<--fd00::12:26001",
       "fd00::12"},
      {"IPv6 in brackets",
       {"fd00::13", "fd00::11", "fd00::12"},
       "channel : [fd00::13]:26001<--[fd00::12]:26001",
       "fd00::12"},
      {"configured in full, printed compressed",
       {"fd00:0:0:0:0:0:0:13", "fd00:0:0:0:0:0:0:11", "fd00:0:0:0:0:0:0:12"},
       "channel : fd00::13:26001<--fd00::12:26001",
       "fd00:0:0:0:0:0:0:12"},
      {"a host outside the cluster",
       {"10.0.0.3", "10.0.0.1", "10.0.0.2"},
       "channel : 10.0.0.3:26001<--10.0.0.9:26001",
       "10.0.0.1"},
      {"an address cut short",
       {"10.0.0.3", "10.0.0.1", "10.0.0.2"},
       "channel : 10.0.0.3:26001<--fd00",
       "10.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::MetadataHome home;
    Fakes fakes;
    auto cascade = Server(row.hosts[0], 3, "cascade_standby");
    cascade->UpstreamHost = row.hosts[1];
    auto primary = Server(row.hosts[1], 1, "primary");
    auto standby = Server(row.hosts[2], 2, "standby");
    v1::Config cfg = MakeConfig({primary, standby, cascade});
    auto ci = NewClusterInfo(&cfg, fakes.Factory());
    ASSERT_OK(ci);
    Running(*fakes.Of(row.hosts[0]), "Cascade Standby", row.channel);
    Running(*fakes.Of(row.hosts[1]), "Primary");
    Running(*fakes.Of(row.hosts[2]), "Standby");
    ASSERT_OK((*ci)->RefreshConfig(Context::Background()));
    EXPECT_EQ(cascade->UpstreamHost, row.want);
    InstancePtr up = (*ci)->GetUpstream(*(*ci)->Instances[2]);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->DBServer->Host, row.want);
    auto stored = metadata::GetConfig("c1");
    if (std::string(row.want) == row.hosts[1]) continue;  // nothing changed, nothing saved
    ASSERT_OK(stored);
    EXPECT_EQ(stored->DBServers[2]->UpstreamHost, row.want);
  }
}

TEST_F(RefreshTest, SavesOnlyWhenSomethingChanged) {
  auto p = Server("192.0.2.1", 1, "primary");
  auto s = Server("192.0.2.2", 2, "standby");
  auto c = Server("192.0.2.3", 3, "standby");  // stored so, but runs as a cascade standby
  // The fakes are set before Build, and the factory hands these same fakes to each model built
  // afterwards.
  Running(*fakes_.Of("192.0.2.1"), "Normal");
  Running(*fakes_.Of("192.0.2.2"), "Standby");
  Running(*fakes_.Of("192.0.2.3"), "Cascade Standby",
          "channel : 192.0.2.3:26001<--192.0.2.2:26001");

  Build({p, s});
  ASSERT_OK(ci_->RefreshConfig(Context::Background()));
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1"))) << "nothing changed, nothing written";

  Build({p, s, c});
  ASSERT_OK(ci_->RefreshConfig(Context::Background()));
  EXPECT_EQ(c->Role, "cascade_standby");
  ASSERT_TRUE(file::IsExist(home_.TopologyPath("c1")));
  auto stored = metadata::GetConfig("c1");
  ASSERT_OK(stored);
  ASSERT_EQ(stored->DBServers.size(), 3u);
  EXPECT_EQ(stored->DBServers[2]->Role, "cascade_standby");
  EXPECT_EQ(stored->DBServers[2]->UpstreamHost, "192.0.2.2");

  ASSERT_OK(ci_->RefreshConfig(Context::Background()));
  EXPECT_EQ(home_.Backups("c1"), 0u) << "a refresh without a change adds no backup";
}

TEST_F(RefreshTest, FailureSavesNothing) {
  auto p = Server("192.0.2.1", 1, "standby");
  auto s = Server("192.0.2.2", 2, "standby");
  Build({p, s});
  Running(*fakes_.Of("192.0.2.1"), "Normal");
  fakes_.Of("192.0.2.2")->On("status", "su: Authentication failure", 1);
  Error e = ci_->RefreshConfig(Context::Background());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Message().find("[192.0.2.2][omm]"), std::string::npos) << e.Message();
  EXPECT_EQ(p->Role, "primary") << "every job ran to its end";
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1")));
}

// Stored encrypted passwords are decrypted into the model only. ToConfig encrypts every password
// again on a copy, including the plain one a server carried, and no plain text reaches the JSON.
TEST(ToConfigTest, PasswordsEncryptedAgainAndNothingPlain) {
  auto db = encrypt::Encrypt("Db@secret1");
  auto user = encrypt::Encrypt("Us@secret1");
  ASSERT_OK(db);
  ASSERT_OK(user);
  auto s1 = Server("192.0.2.1", 1, "primary");
  auto s2 = Server("192.0.2.2", 2, "standby");
  s2->UserPassword = "Own@plain1";
  v1::Config cfg = MakeConfig({s1, s2}, {CMServer("192.0.2.1", 1)});
  cfg.Global->DBPassword = *db;
  cfg.Global->UserPassword = *user;
  Fakes fakes;
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  EXPECT_EQ((*ci)->Global->DBPassword, "Db@secret1");
  EXPECT_EQ((*ci)->Global->UserPassword, "Us@secret1");
  EXPECT_EQ(cfg.Global->DBPassword, *db) << "the configuration's global section is not changed";
  // s1, given no password here, ends with the decrypted global user password in its own record.
  EXPECT_EQ(s1->UserPassword, "Us@secret1");

  auto out = (*ci)->ToConfig();
  ASSERT_OK(out);
  EXPECT_EQ(out->Comment, "made by a test");
  EXPECT_TRUE(out->CreateTime.IsZero());
  std::vector<std::string> values = {
      out->Global->DBPassword, out->Global->UserPassword, out->DBServers[0]->UserPassword,
      out->DBServers[1]->UserPassword, out->CMServers[0]->UserPassword};
  for (const std::string& v : values) EXPECT_TRUE(encrypt::IsEncrypted(v)) << v;
  EXPECT_EQ(*encrypt::Decrypt(out->Global->DBPassword), "Db@secret1");
  EXPECT_EQ(*encrypt::Decrypt(out->DBServers[1]->UserPassword), "Own@plain1");
  std::string json = v1::DumpJSON(*out);
  for (const char* plain : {"Db@secret1", "Us@secret1", "Own@plain1"}) {
    EXPECT_EQ(json.find(plain), std::string::npos) << plain;
  }
  EXPECT_NE(out->DBServers[0], s1) << "a copy, not the model's record";
  EXPECT_EQ(s1->UserPassword, "Us@secret1") << "the model keeps its plain text";
}

// IDs follow neither config order nor hosts (a is 3, b is 1, c is 2), so the look-ups are checked
// against IDs.
TEST(LookupsTest, PrimaryUpstreamPeersAndRoles) {
  auto a = Server("192.0.2.1", 3, "standby");
  auto b = Server("192.0.2.2", 1, "Primary");
  auto c = Server("192.0.2.3", 2, "cascade_standby");
  c->UpstreamHost = "192.0.2.1";
  v1::Config cfg = MakeConfig({a, b, c}, {CMServer("192.0.2.1", 2), CMServer("192.0.2.2", 1)});
  Fakes fakes;
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  ClusterInfo& m = **ci;
  EXPECT_EQ(m.GetPrimary()->ID, 1) << "roles compare lower-cased";
  EXPECT_EQ(m.GetUpstream(*m.Instances[2]), m.Instances[0]);
  EXPECT_EQ(m.GetUpstream(*m.Instances[0]), nullptr);

  std::vector<int64_t> peers;
  for (const auto& p : m.PeerInstances(2)) peers.push_back(p->ID);
  // Peers of 2 come back sorted, 1 then 3, although a with ID 3 is first in the config.
  EXPECT_EQ(peers, (std::vector<int64_t>{1, 3}));
  ASSERT_EQ(m.PeerCMInstances(1).size(), 1u);
  EXPECT_EQ(m.PeerCMInstances(1)[0]->CMServer->ID, 2);

  // Roles are applied one after another to instance 3. Non-role words, such as a capitalized
  // Primary, an empty string and pending, leave the previous value standing.
  struct Case {
    const char* role;
    const char* want;
  } roles[] = {{"Primary", "standby"},
               {"", "standby"},
               {"pending", "standby"},
               {"cascade_standby", "cascade_standby"},
               {"primary", "primary"}};
  for (const Case& r : roles) {
    m.UpdateInstanceRole(3, r.role);
    EXPECT_EQ(a->Role, r.want) << r.role;
  }

  // With no primary left, GetPrimary falls back to the first instance, a with ID 3.
  b->Role = "standby";
  a->Role = "standby";
  EXPECT_EQ(m.GetPrimary()->ID, 3) << "without a primary, the first instance";

  EXPECT_OK(m.UpdateDBPassword("New@pass1"));
  EXPECT_EQ(m.Global->DBPassword, "New@pass1");
  for (const auto& inst : m.Instances) EXPECT_EQ(inst->DBPassword, "New@pass1");
}

// Before the cluster is saved, the version comes from the host's version.cfg. Once a cluster and a
// version record are stored, the stored record wins.
TEST(VersionCfgTest, StoredRecordFirst) {
  testutil::MetadataHome home;
  v1::Config cfg = MakeConfig({Server("192.0.2.1", 1, "primary")});
  Fakes fakes;
  fakes.Of("192.0.2.1")->On("version.cfg", "Vorelin-3.0.3\n92258\nfrom-host");
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  auto v = (*ci)->GetVersionCfg();
  ASSERT_OK(v);
  EXPECT_EQ(v->CommitID, "from-host");

  ASSERT_OK((*ci)->SaveConfig());  // a version record counts for a stored cluster
  ASSERT_OK(metadata::SaveVersion("c1", {"Vorelin", "3.0.2", "1", "stored"}));
  v = (*ci)->GetVersionCfg();
  ASSERT_OK(v);
  EXPECT_EQ(v->CommitID, "stored");
}

// Each fake part is made from the other kind on the same logic node, so a node lacking that other
// kind refuses. The fake db takes the CM server's host, user and SSH option with ID 0. The fake CM
// takes a directory under the db's base directory. Neither joins the model.
TEST(FakeInstancesTest, MadeFromTheOtherKind) {
  v1::Config cfg =
      MakeConfig({Server("192.0.2.1", 1, "primary")}, {CMServer("192.0.2.2", 1, "cmu")});
  Fakes fakes;
  fakes.Of("192.0.2.2")->On("hostname", "cm2");
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  const LogicNode& dbonly = *(*ci)->NodeMap.at("192.0.2.1")->LogicNodeMap.at("omm");
  const LogicNode& cmonly = *(*ci)->NodeMap.at("192.0.2.2")->LogicNodeMap.at("cmu");
  const v1::Global& g = *(*ci)->Global;

  EXPECT_EQ(dbonly.MakeFakeDB(g).error().Message(), "nil cm instance, can not make fake db");
  EXPECT_EQ(cmonly.MakeFakeCM(g).error().Message(), "nil db instance, can not make fake cm");

  auto db = cmonly.MakeFakeDB(g);
  ASSERT_OK(db);
  const v1::DBServer& s = *(*db)->DBServer;
  EXPECT_EQ((*db)->ID, 0);
  EXPECT_EQ(s.Host, "192.0.2.2");
  EXPECT_EQ(s.User, "cmu");
  // The HA port is the global db port plus one.
  EXPECT_EQ(s.HAPort, g.DBPort + 1);
  EXPECT_EQ(s.HAIPs, std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(s.Role, "standby");
  EXPECT_EQ(s.AzName, "AZX_CM");
  EXPECT_EQ(s.SSHOption, cmonly.CMInst->CMServer->SSHOption);

  auto cm = dbonly.MakeFakeCM(g);
  ASSERT_OK(cm);
  const v1::CMServer& c = *(*cm)->CMServer;
  EXPECT_EQ(c.Port, 15300);
  EXPECT_EQ(c.CMOption->Dir, dbonly.DBInst->DBServer->BaseDir + "/cm");
  EXPECT_EQ(c.CMOption->CmServerLevel, 1);
  EXPECT_EQ(c.ID, 0);
  EXPECT_EQ((*ci)->Instances.size(), 1u) << "fakes are not added to the model";
}

TEST(ConfirmTableTest, WithAndWithoutCM) {
  auto p = Server("192.0.2.1", 1, "primary");
  auto c = Server("192.0.2.2", 2, "cascade_standby");
  c->UpstreamHost = "192.0.2.1";
  v1::Config cfg = MakeConfig({p, c}, {CMServer("192.0.2.1", 1), CMServer("192.0.2.3", 2)});
  cfg.Global->CMOption = std::make_shared<v1::CMOption>();
  cfg.Global->CMOption->Dir = "/opt/halyx/cm";
  Fakes fakes;
  fakes.Of("192.0.2.3")->On("hostname", "cm3");
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);

  std::ostringstream off;
  ConfirmTableTo(off, "c1", (*ci)->LogicNodes(), false);
  EXPECT_EQ(
      off.str(),
      "Cluster Name: \"c1\"\n"
      "az(priority) | ip        | user(group) | port  | role            | data dir        | "
      "upstream\n"
      "-------------+-----------+-------------+-------+-----------------+-----------------+--------"
      "--\n"
      "AZ1(1)       | 192.0.2.1 | omm(omm)    | 26000 | primary         | /opt/halyx/data | -\n"
      "             | 192.0.2.2 | omm(omm)    | 26000 | cascade_standby | /opt/halyx/data | "
      "192.0.2.1\n");

  std::ostringstream on;
  ConfirmTableTo(on, "c1", (*ci)->LogicNodes(), true);
  EXPECT_EQ(on.str(),
            "Cluster Name: \"c1\"\n"
            "az(priority) | ip        | user(group) | port     | role               | data dir     "
            "      | upstream\n"
            "-------------+-----------+-------------+----------+--------------------+--------------"
            "------+----------\n"
            "AZ1(1)       | 192.0.2.1 | omm(omm)    | db:26000 | db:primary         | "
            "db:/opt/halyx/data | -\n"
            "             |           |             | cm:15300 |                    | "
            "cm:/opt/halyx/cm   |\n"
            "             | 192.0.2.2 | omm(omm)    | db:26000 | db:cascade_standby | "
            "db:/opt/halyx/data | 192.0.2.1\n"
            "AZX_CM(100)  | 192.0.2.3 | omm(omm)    | cm:15300 | -                  | "
            "cm:/opt/halyx/cm   | -\n");
}

// The header of the file generated for node 2 is checked first. DistributeStatic to one host must
// then run exactly the backup, transfer and chown there and leave other hosts untouched. Finally,
// a host name of 65 characters must make both calls fail.
TEST(StaticConfigTest, ModelReachesTheEncoder) {
  v1::Config cfg = MakeConfig({Server("192.0.2.1", 1, "primary"), Server("192.0.2.2", 2, "standby"),
                               Server("192.0.2.3", 3, "cascade_standby")});
  cfg.DBServers[2]->UpstreamHost = "192.0.2.2";
  Fakes fakes;
  auto ci = NewClusterInfo(&cfg, fakes.Factory());
  ASSERT_OK(ci);
  auto bytes = (*ci)->GenerateStaticConfig(2);
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->size(), 8192u + 3 * 32768u);
  // The header: length 28, version 301, then the host count and the local node id.
  auto u32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  EXPECT_EQ(u32(4), 28u);
  EXPECT_EQ(u32(8), 301u);
  EXPECT_EQ(u32(20), 3u);
  EXPECT_EQ(u32(24), 2u);
  EXPECT_NE(bytes->find("node3"), std::string::npos) << "host names come from the model";

  ASSERT_OK((*ci)->DistributeStatic(Context::Background(), "192.0.2.2"));
  EXPECT_TRUE(fakes.Of("192.0.2.1")->Commands().empty()) << "only the host asked";
  auto cmds = fakes.Of("192.0.2.2")->Commands();
  ASSERT_EQ(cmds.size(), 3u);
  const std::string path = "/opt/halyx/app/bin/cluster_static_config";
  EXPECT_TRUE(cmds[0].starts_with("[ -f " + path + " ] && mv " + path + " " + path + "."))
      << cmds[0];
  EXPECT_TRUE(cmds[1].starts_with("transfer ") && cmds[1].ends_with(" " + path)) << cmds[1];
  auto sent = fakes.Of("192.0.2.2")->Transferred(path);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->size(), bytes->size());
  // The transferred file carries the same host count and local node ID as the one generated for
  // node 2.
  EXPECT_EQ(sent->substr(20, 8), bytes->substr(20, 8)) << "hosts and the local node id";
  EXPECT_EQ(cmds[2], "chown omm:omm " + path);

  (*ci)->NodeMap.at("192.0.2.3")->LogicNodeMap.at("omm")->HostName = std::string(65, 'h');
  EXPECT_FALSE((*ci)->GenerateStaticConfig(2).ok());
  Error e = (*ci)->DistributeStatic(Context::Background(), "192.0.2.3");
  EXPECT_TRUE(e.Message().starts_with("failed to generate static config: ")) << e.Message();
}

}  // namespace
}  // namespace halyx::clusterinfo
