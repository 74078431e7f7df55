// The state query against lab hosts running the database doubles: a primary, a standby and
// a cascade standby set up by hand from a mkpkg package, modelled from their configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/state.h"
#include "internal/executor/shell.h"
#include "internal/metadata/metadata.h"
#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::clusterinfo {
namespace {

using lab::Current;
using lab::Host;

// The database port that gs_guc gives every instance and the model receives as DBPort, so the
// model and the hosts agree on it; the title checked in the detail test spells it out again as
// ":26000".
constexpr int kPort = 26000;
// The HA port used in every replconninfo entry and as each DBServer's HAPort; the expected WAL
// channel strings in the detail test are built from it.
constexpr int kHA = 26001;
// The install directory under the configured BaseDir; the CM static file and the cm_ctl and gsql
// failure markers go into its bin directory.
constexpr const char* kApp = "/opt/fdb/app";
// The data directory given to gs_initdb and gs_ctl; the gs_ctl failure marker of
// FailingDoublesGiveTheErrorTexts lives here.
constexpr const char* kData = "/opt/fdb/data";

// All tests share one three-host replication chain that SetUpTestSuite installs and starts once;
// each test builds its own configuration and model, and the per-test HOME and metadata fixtures
// keep stored topology out of the next test.
class StateLabTest : public ::testing::Test {
 protected:
  // With fewer than three direct hosts it returns before doing anything, leaving pkg_dir_ empty
  // and dir_ null for TearDownTestSuite; SetUp then skips each test.
  static void SetUpTestSuite() {
    const lab::Lab& L = Current();
    if (L.DirectCount() < 3) return;
    lab::SetUpSSH();
    dir_ = new testing::ScopedTempDir();
    // The package lies in the build tree, which the hosts see through their overlay root.
    pkg_dir_ = std::string(std::getenv("HALYX_BINARY_DIR")) + "/internal/clusterinfo/lab_pkg." +
               std::to_string(getpid());
    // On success the tool prints the package path, trimmed below of its trailing newline; the pid
    // in pkg_dir_ keeps runs from one build tree apart.
    auto r =
        fakedb::testkit::Exec({fakedb::testkit::Mkpkg(), "--out", pkg_dir_, "--layout", "dir"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string pkg = strings::TrimSpace(r.out);

    // The peers an install configures: everyone else, entries to the cascade marked.
    const std::vector<std::vector<std::pair<int, bool>>> peers = {
        {{1, false}, {2, true}}, {{0, false}, {2, true}}, {{1, false}, {0, false}}};
    // peers[i] lists the two other hosts; host 0 gets replconninfo1 to host 1 and replconninfo2 to
    // host 2 marked as cascade, while host 2 gets entries to hosts 1 and 0 with no mark.
    for (int i = 0; i < 3; ++i) {
      const Host& h = L.Direct(i);
      std::string guc = std::string(kApp) + "/bin/gs_guc set -D " + kData +
                        " -c port=" + std::to_string(kPort) +
                        " -c \"unix_socket_directory='/opt/fdb/tmp'\" -c \"listen_addresses='*'\"";
      // Numbers the replconninfo entries from 1 in peer order.
      int k = 1;
      for (const auto& [p, cascade] : peers[i]) {
        guc += " -c \"replconninfo" + std::to_string(k++) + "=" +
               fakedb::testkit::ReplConnInfo(h.address, kHA, L.Direct(p).address, kHA, cascade) +
               "\"";
      }
      // Runs under set -e, so any failing step fails Exec and the assertion names the host; the
      // order matters: the user exists before chown, both archives are unpacked before gs_initdb,
      // and gs_initdb creates the data directory that gs_guc then edits.
      std::string script =
          "set -e; useradd -m -s /bin/bash omm; mkdir -p /opt/fdb/tool " + std::string(kApp) +
          " /opt/fdb/tmp /opt/fdb/log; tar -xzf " + pkg +
          " -C /opt/fdb/tool --strip-components=1; cd /opt/fdb/tool; "
          "tar -xzf Vorelin-3.0.3-Debian12-64bit.tar.gz -C " +
          kApp + " --strip-components=1; tar -xzf Vorelin-3.0.3-Debian12-64bit-cm.tar.gz -C " +
          kApp + " --strip-components=1; chown -R omm:omm /opt/fdb; su - omm -c '" + kApp +
          "/bin/gs_initdb --nodename dn_" + std::to_string(i + 1) + " -D " + kData +
          " -w Gauss@123' >/dev/null; su - omm -c " + executor::ShellQuote(guc) + " >/dev/null";
      auto out = L.Exec(h, script);
      ASSERT_TRUE(out.ok()) << h.name << ": " << out.error().Message();
    }
    // Started in chain order: the primary first, then the standby, then the cascade standby whose
    // replconninfo points at the standby.
    ASSERT_TRUE(AsOmm(0, "gs_ctl -D /opt/fdb/data start -M primary -t 60"));
    ASSERT_TRUE(AsOmm(1, "gs_ctl -D /opt/fdb/data build -b auto -M standby -t 60"));
    ASSERT_TRUE(AsOmm(2, "gs_ctl -D /opt/fdb/data build -b auto -M cascade_standby -t 60"));
  }

  static void TearDownTestSuite() {
    // The package directory is removed only if setup got as far as naming it.
    if (!pkg_dir_.empty()) std::filesystem::remove_all(pkg_dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // A tool of the doubles as omm on host i, from inside the host.
  static bool AsOmm(int i, const std::string& tool_args) {
    // Runs through the lab's own access to the host, not the model's login; ShellQuote keeps the
    // whole tool command one argument to su -c.
    auto out = Current().Exec(
        Current().Direct(i),
        "su - omm -c " + executor::ShellQuote(std::string(kApp) + "/bin/" + tool_args));
    // ADD_FAILURE rather than an assertion, because the static setup needs the bool; callers wrap
    // the call in ASSERT_TRUE to stop.
    if (!out.ok()) ADD_FAILURE() << out.error().Message();
    return out.ok();
  }

  void SetUp() override {
    if (Current().DirectCount() < 3) GTEST_SKIP() << "needs three lab hosts";
  }

  // The login of every server: root by key, or the sudo user by password.
  static v1::SSHOptionPtr Login(bool sudo_user) {
    return lab::SSHLogin(sudo_user ? lab::Login::kSudoPassword : lab::Login::kRootKey);
  }

  // The cluster's configuration as an operator writes it.
  v1::Config Config(bool cm, bool sudo_user = false) {
    // Mirrors what the suite set up: host 2's upstream is host 1, as its replconninfo says; `cm`
    // sets EnableCM, which gives the model one CM instance per server.
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "lab1";
    c.Global->User = "omm";
    c.Global->UserPassword = "Omm@pass123";
    c.Global->DBPassword = "Gauss@123";
    c.Global->DBPort = kPort;
    c.Global->BaseDir = "/opt/fdb";
    c.Global->EnableCM = cm;
    c.Global->SSHOption = Login(sudo_user);
    const char* roles[] = {"primary", "standby", "cascade_standby"};
    for (int i = 0; i < 3; ++i) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = Current().Direct(i).address;
      s->Role = roles[i];
      s->HAPort = kHA;
      if (i == 2) s->UpstreamHost = Current().Direct(1).address;
      c.DBServers.push_back(s);
    }
    return c;
  }

  // The model writes back into cfg (host names here, roles after RefreshConfig), which the tests
  // then read; a failed build returns null so callers can ASSERT_NE.
  ClusterInfoPtr Model(v1::Config& cfg) {
    auto ci = NewClusterInfo(&cfg);
    EXPECT_OK(ci);
    return ci.ok() ? *ci : nullptr;
  }

  // Polls until the verdict is `want` (replication settles within a second or so; a loaded
  // machine takes longer), for a minute at most; the last answer.
  Result<State> StateWhen(ClusterInfo& ci, const std::string& want,
                          const StatusOption* opt = nullptr) {
    // Starts as an error so the result is a failure even if no poll ever runs.
    Result<State> st = Errorf("not asked");
    (void)halyx::testing::Eventually(
        [&] {
          // Every attempt is a full query, and an error answer is retried too; the outcome of
          // Eventually is dropped so the caller checks the last answer and sees the real state or
          // error after a timeout.
          st = ci.QueryClusterState(Context::Background(), {}, opt);
          return st.ok() && st->ClusterState == want;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return st;
  }

  std::string Addr(int i) const { return Current().Direct(i).address; }

  // Members initialise in declaration order: the temp home exists before HALYX_HOME points at it,
  // HALYX_DATA_DIR is unset, and only then is the metadata initialised under that home; tests
  // assert meta_ first.
  testing::ScopedTempDir home_dir_;
  testing::ScopedEnv home_{"HALYX_HOME", home_dir_.path()};
  testing::ScopedEnv data_{"HALYX_DATA_DIR", std::nullopt};
  bool meta_ = metadata::InitMetadata().ok();

  static testing::ScopedTempDir* dir_;
  static std::string pkg_dir_;
};

testing::ScopedTempDir* StateLabTest::dir_ = nullptr;
std::string StateLabTest::pkg_dir_;

TEST_F(StateLabTest, RolesAndStatesWithAndWithoutDetail) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(false);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  // The configuration gives no host names, so building the model reads "h1" from the first lab
  // host.
  EXPECT_EQ(cfg.DBServers[0]->HostName, "h1") << "host names come from the hosts";

  // Polled because replication may not have settled after setup or after an earlier test restarted
  // the instances.
  auto st = StateWhen(*ci, "Normal");
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  // DBVersion reads "vendor version (build commit)"; the 14-character prefix with its trailing
  // space pins vendor and version but not the commit.
  EXPECT_EQ(st->DBVersion.substr(0, 14), "Vorelin 3.0.3 ");
  EXPECT_FALSE(st->CMStates.has_value());
  ASSERT_EQ(st->DNStates.size(), 3u);
  const char* roles[] = {"primary", "standby", "cascade_standby"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(roles[i]);
    const DNState& d = st->DNStates[i];
    EXPECT_EQ(d.IP, Addr(i));
    EXPECT_EQ(d.Role, roles[i]);
    EXPECT_EQ(d.State, "Normal");
    EXPECT_EQ(d.StateReason, "Normal");
    EXPECT_FALSE(d.Detail.has_value());
  }
  EXPECT_EQ(st->DNStates[2].Upstream, Addr(1));

  // An empty Host asks the whole cluster; Detail adds the replication rows of every instance in
  // state Normal.
  StatusOption detail{"", true};
  st = ci->QueryClusterState(Context::Background(), {}, &detail);
  ASSERT_OK(st);
  // The value under "channel" in one row, or an empty string when the row has none.
  auto channel = [](const std::vector<KV>& row) {
    for (const KV& kv : row) {
      if (kv.Key == "channel") return kv.Value;
    }
    return std::string();
  };
  const std::string ha = ":" + std::to_string(kHA);
  const auto& p = st->DNStates[0].Detail;
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Senders.size(), 1u);
  // The sender row had one field per column, so RowsToKV named every column.
  EXPECT_EQ(p->Senders[0].size(), WalSenderColumns().size());
  // A sender channel reads local-->remote and a receiver channel local<--upstream, both with the
  // HA port.
  EXPECT_EQ(channel(p->Senders[0]), Addr(0) + ha + "-->" + Addr(1) + ha);
  EXPECT_TRUE(p->Receiver.empty());
  const auto& s = st->DNStates[1].Detail;
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->Receiver.size(), 1u);
  EXPECT_EQ(channel(s->Receiver[0]), Addr(1) + ha + "<--" + Addr(0) + ha);
  ASSERT_EQ(s->Senders.size(), 1u) << "the standby feeds the cascade";
  EXPECT_EQ(channel(s->Senders[0]), Addr(1) + ha + "-->" + Addr(2) + ha);
  const auto& c = st->DNStates[2].Detail;
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Senders.empty());
  ASSERT_EQ(c->Receiver.size(), 1u);
  EXPECT_EQ(channel(c->Receiver[0]), Addr(2) + ha + "<--" + Addr(1) + ha);
  // The title uses the model's instance ID after "dn_", not the list index.
  EXPECT_EQ(c->Title, Addr(2) + ":26000(dn_" + std::to_string(ci->Instances[2]->ID) + ")");
}

TEST_F(StateLabTest, CMStatesFromTheStaticFile) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(true);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  ASSERT_EQ(ci->CMInstances.size(), 3u);
  // cm_ctl reads the cluster's static file beside it, as the install writes it.
  InstancePtr primary = ci->GetPrimary();
  // cm_ctl reads this file from its bin directory; the chown lets the database user, as whom the
  // CM state command runs, read it.
  auto bytes = ci->GenerateStaticConfig(primary->DBServer->NodeID);
  ASSERT_OK(bytes);
  std::string local = dir_->Join("cluster_static_config");
  testing::WriteFile(local, *bytes);
  std::string remote = std::string(kApp) + "/bin/cluster_static_config";
  ASSERT_OK(primary->Upload(Context::Background(), local, remote));
  ASSERT_OK(primary->Execute(Context::Background(), "chown omm:omm " + remote).err);

  auto st = StateWhen(*ci, "Normal");
  ASSERT_OK(st);
  ASSERT_TRUE(st->CMStates.has_value());
  ASSERT_EQ(st->CMStates->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const CMState& cm = (*st->CMStates)[i];
    EXPECT_EQ(cm.IP, Addr(i));
    EXPECT_EQ(cm.HostName, "h" + std::to_string(i + 1));
    EXPECT_EQ(cm.Port, 15300);
    // Only the CM server on host 0, where the database primary runs, reports Primary.
    EXPECT_EQ(cm.Role, i == 0 ? "Primary" : "Standby");
  }

  // A failing cm_ctl fails the CM query: the states are null and the query stands.
  ASSERT_TRUE(Current()
                  .Exec(Current().Direct(0), std::string("echo 'cm_ctl: cannot reach' > ") + kApp +
                                                 "/bin/.fakedb_fail_cm_ctl_query")
                  .ok());
  // The query runs between creating and removing the marker, and the marker is removed before any
  // assertion so a failure cannot leave it behind for later tests.
  st = ci->QueryClusterState(Context::Background());
  ASSERT_TRUE(Current()
                  .Exec(Current().Direct(0),
                        std::string("rm -f ") + kApp + "/bin/.fakedb_fail_cm_ctl_query")
                  .ok());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  EXPECT_FALSE(st->CMStates.has_value()) << "not an empty list, which says there are none";
}

TEST_F(StateLabTest, StoppedInstancesAndSavedRoles) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(false);
  cfg.DBServers[2]->Role = "standby";  // the configuration lags behind the hosts
  cfg.DBServers[2]->UpstreamHost = "";
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  // Reads the roles from the hosts, rewrites cfg and stores the topology under the cluster name,
  // which GetConfig then reads back.
  ASSERT_OK(ci->RefreshConfig(Context::Background()));
  EXPECT_EQ(cfg.DBServers[2]->Role, "cascade_standby");
  EXPECT_EQ(cfg.DBServers[2]->UpstreamHost, Addr(1));
  auto stored = metadata::GetConfig("lab1");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->DBServers[2]->Role, "cascade_standby");

  // With only the cascade standby down the verdict is Degraded, unlike the unreachable standby of
  // StoppedSSHDIsSSHDisconnect, which leaves it Normal.
  ASSERT_TRUE(AsOmm(2, "gs_ctl -D /opt/fdb/data stop -m fast"));
  auto st = ci->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Degraded");
  EXPECT_EQ(st->DNStates[2].State, "Stopped");
  // The stopped instance shows the refreshed configured role.
  EXPECT_EQ(st->DNStates[2].Role, "cascade_standby");

  ASSERT_TRUE(AsOmm(1, "gs_ctl -D /opt/fdb/data stop -m fast"));
  // With all three instances down the verdict below is Stopped.
  ASSERT_TRUE(AsOmm(0, "gs_ctl -D /opt/fdb/data stop -m immediate"));
  st = ci->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Stopped");

  // Restarted in chain order, and StateWhen waits for Normal, so later tests find the chain
  // running.
  ASSERT_TRUE(AsOmm(0, "gs_ctl -D /opt/fdb/data start -M primary -t 60"));
  ASSERT_TRUE(AsOmm(1, "gs_ctl -D /opt/fdb/data start -M standby -t 60"));
  ASSERT_TRUE(AsOmm(2, "gs_ctl -D /opt/fdb/data start -M cascade_standby -t 60"));
  st = StateWhen(*ci, "Normal");
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
}

TEST_F(StateLabTest, StoppedSSHDIsSSHDisconnect) {
  ASSERT_TRUE(meta_);
  const Host& h3 = Current().Direct(2);
  // The sudo user's logins are used by no other test, so no pooled connection to h3 exists
  // for them; host names are given, so building the model contacts no host.
  v1::Config cfg = Config(false, true);
  // Host names are set so the model needs no host to build; see the comment above.
  for (int i = 0; i < 3; ++i) cfg.DBServers[i]->HostName = "h" + std::to_string(i + 1);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  // Only the listener goes, by its recorded pid; it comes back whatever the outcome.
  ASSERT_TRUE(Current().Exec(h3, "kill $(cat /run/sshd.pid) && rm -f /run/sshd.pid").ok());
  struct Restart {
    const Host& h;
    // Locals are destroyed when an ASSERT returns from the test body, so sshd is restarted on
    // every path.
    ~Restart() { EXPECT_OK(Current().RestartSSHD(h)); }
  } restart{h3};

  auto st = ci->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  const DNState& d = st->DNStates[2];
  EXPECT_EQ(d.State, "SSH Disconnect");
  EXPECT_EQ(d.Role, "cascade_standby") << "the configured role";
  EXPECT_EQ(d.Upstream, Addr(1));
  // The reason carries the instance's "[ip][user]" prefix followed by the SSH connect error.
  EXPECT_TRUE(d.StateReason.starts_with("[" + Addr(2) + "][omm]: SSHConnectError: "))
      << d.StateReason;
  EXPECT_EQ(st->DNStates[0].State, "Normal");
  EXPECT_EQ(st->ClusterState, "Normal") << "an unreachable standby alone degrades nothing";
}

TEST_F(StateLabTest, FailingDoublesGiveTheErrorTexts) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(false);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  const Host& h2 = Current().Direct(1);
  // gs_ctl query of the doubles fails and prints the marker's content while this file exists.
  const std::string fail = std::string(kData) + "/.fakedb_fail_gs_ctl_query";
  ASSERT_TRUE(Current().Exec(h2, "echo 'gs_ctl: server is in a bad mood' > " + fail).ok());
  auto st = ci->QueryClusterState(Context::Background());
  ASSERT_TRUE(Current().Exec(h2, "rm -f " + fail).ok());
  ASSERT_FALSE(st.ok());
  // One instance's failing state query fails the whole query; the message wraps the executor's
  // "[ip][user]: exit status 1.err: " and the tool's stderr in "query (ip,user) state: ".
  EXPECT_EQ(st.error().Message(),
            "query (" + Addr(1) + ",omm) state: [" + Addr(1) +
                "][omm]: exit status 1.err: gs_ctl: server is in a bad mood\n");

  const std::string gsql_fail = std::string(kApp) + "/bin/.fakedb_fail_gsql_select";
  ASSERT_TRUE(
      Current().Exec(Current().Direct(0), "echo 'gsql: connection refused' > " + gsql_fail).ok());
  StatusOption detail{"", true};
  // Only the primary is asked, and a failing detail query fails the query as well, with "detail"
  // in the message.
  st = ci->QueryClusterState(Context::Background(), {ci->Instances[0]}, &detail);
  ASSERT_TRUE(Current().Exec(Current().Direct(0), "rm -f " + gsql_fail).ok());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "query (" + Addr(0) + ",omm) detail: [" + Addr(0) +
                                      "][omm]: exit status 1.err: gsql: connection refused\n");
}

TEST_F(StateLabTest, HostFactsOfARealHost) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(false);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  Instance& inst = *ci->Instances[0];
  auto ctx = Context::Background();

  auto nic = inst.GetNIC(ctx);
  ASSERT_OK(nic);
  EXPECT_EQ(*nic, "eth0") << "the card of " << Addr(0) << ", not that of the jump network";
  auto conf = inst.GetNetWorkConfFile(ctx, *nic);
  // The lab host keeps no configuration file for eth0 under /etc/network, so the lookup is an
  // error.
  ASSERT_FALSE(conf.ok());
  EXPECT_EQ(conf.error().Message(), "not found network conf file for eth0 in dir /etc/network");

  auto distro = inst.GetDistro(ctx);
  ASSERT_OK(distro);
  EXPECT_EQ(distro->Vendor, "debian");
  EXPECT_EQ(distro->Version, "12");
  auto version = inst.GetDBVersionCfg(ctx);
  ASSERT_OK(version);
  EXPECT_EQ(version->Vendor, "Vorelin");
  EXPECT_EQ(version->Version, "3.0.3");
  auto kb = inst.GetKBMemory(ctx);
  ASSERT_OK(kb);
  EXPECT_GT(*kb, 0);
  EXPECT_OK(inst.GetBlockDevices(ctx));
  EXPECT_EQ(*inst.GetHostname(ctx), "h1");
  // Not free, because the primary started by the suite listens on that port.
  auto free = inst.IsPortFree(Context::Background(), kPort);
  ASSERT_OK(free);
  EXPECT_FALSE(*free) << "the primary listens there";
}

TEST_F(StateLabTest, CertificatesMadeFetchedAndHandedOut) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config(false);
  ClusterInfoPtr ci = Model(cfg);
  ASSERT_NE(ci, nullptr);
  auto ctx = Context::Background();
  Instance& primary = *ci->Instances[0];
  Instance& standby = *ci->Instances[1];
  ASSERT_OK(primary.GenerateCA(ctx, {"h1", "h2", "h3"}));

  const std::string om = std::string(kApp) + "/share/sslcert/om";
  // One command prints the certificate subject and then the key's mode, so "\n600" checks the mode
  // line that follows the subject.
  auto subject = Current().Exec(
      Current().Direct(0), "openssl x509 -in " + om + "/server.crt -noout -subject; stat -c %a " +
                               std::string(kData) + "/server.key");
  ASSERT_OK(subject);
  EXPECT_NE(subject->find("CN = server"), std::string::npos) << *subject;
  EXPECT_NE(subject->find("\n600"), std::string::npos) << *subject;

  testing::ScopedTempDir local;
  // The local copy keeps the om and bin layout that the loop below checks.
  ASSERT_OK(primary.DownloadCA(ctx, local.path()));
  for (const char* f :
       {"om/server.crt", "om/client.key.pk8", "om/openssl.cnf", "bin/server.key.rand"}) {
    EXPECT_TRUE(file::IsFile(local.Join(f))) << f;
  }
  EXPECT_FALSE(file::IsExist(local.Join("grpc"))) << "3.0.3 has no grpc certificates";

  ASSERT_OK(standby.UploadCA(ctx, local.path()));
  auto copied = Current().Exec(
      Current().Direct(1), "stat -c '%U %a' " + om + "/server.key " + std::string(kData) +
                               "/server.crt; cmp " + om + "/server.crt " + kData + "/server.crt");
  ASSERT_OK(copied);
  // Both files belong to omm with mode 600; cmp prints nothing when the two certificates match, so
  // the output is exactly the two stat lines.
  EXPECT_EQ(*copied, "omm 600\nomm 600\n");
}

}  // namespace
}  // namespace halyx::clusterinfo
