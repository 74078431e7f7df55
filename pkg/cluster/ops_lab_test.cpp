// Day-two operations on lab hosts running the database doubles: a primary, a standby and a
// cascade standby set up by hand from a mkpkg package, then stopped, started and restarted
// by host and whole, and uninstalled.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/clusterinfo/state.h"
#include "internal/errx/errx.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/metadata/metadata.h"
#include "internal/util/strings/strings.h"
#include "pkg/cluster/manager.h"
#include "pkg/uninstall/uninstall.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/recording_executor.h"
#include "test/testing/testing.h"

namespace halyx::cluster {
namespace {

using lab::Current;

constexpr int kPort = 26000;
constexpr int kHA = 26001;
constexpr const char* kApp = "/opt/fdb/app";

class OpsLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const lab::Lab& L = Current();
    if (L.DirectCount() < 3) return;
    lab::SetUpSSH();
    for (int i = 0; i < 3; ++i) {
      auto c = L.Changes(L.Direct(i));
      before_.push_back(std::set<std::string>(c.begin(), c.end()));
    }
    pkg_dir_ = std::string(std::getenv("HALYX_BINARY_DIR")) + "/pkg/cluster/lab_pkg." +
               std::to_string(getpid());
    auto r =
        fakedb::testkit::Exec({fakedb::testkit::Mkpkg(), "--out", pkg_dir_, "--layout", "dir"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string pkg = strings::TrimSpace(r.out);
    const std::vector<std::vector<std::pair<int, bool>>> peers = {
        {{1, false}, {2, true}}, {{0, false}, {2, true}}, {{1, false}, {0, false}}};
    for (int i = 0; i < 3; ++i) {
      const lab::Host& h = L.Direct(i);
      std::string guc = std::string(kApp) +
                        "/bin/gs_guc set -D /opt/fdb/data -c port=" + std::to_string(kPort) +
                        " -c \"unix_socket_directory='/opt/fdb/tmp'\" -c \"listen_addresses='*'\"";
      int k = 1;
      for (const auto& [p, cascade] : peers[i]) {
        guc += " -c \"replconninfo" + std::to_string(k++) + "=" +
               fakedb::testkit::ReplConnInfo(h.address, kHA, L.Direct(p).address, kHA, cascade) +
               "\"";
      }
      const std::string script =
          "set -e; useradd -m -s /bin/bash omm; mkdir -p /opt/fdb/tool /opt/fdb/app /opt/fdb/tmp "
          "/opt/fdb/log /opt/fdb/cm; tar -xzf " +
          pkg +
          " -C /opt/fdb/tool --strip-components=1; cd /opt/fdb/tool; tar -xzf "
          "Vorelin-3.0.3-Debian12-64bit.tar.gz -C /opt/fdb/app --strip-components=1; chown -R "
          "omm:omm /opt/fdb; su - omm -c '/opt/fdb/app/bin/gs_initdb --nodename dn_" +
          std::to_string(i + 1) + " -D /opt/fdb/data -w Gauss@123' >/dev/null; su - omm -c " +
          executor::ShellQuote(guc) + " >/dev/null";
      auto out = L.Exec(h, script);
      ASSERT_TRUE(out.ok()) << h.name << ": " << out.error().Message();
    }
    ASSERT_TRUE(AsOmm(0, "gs_ctl -D /opt/fdb/data start -M primary -t 60"));
    ASSERT_TRUE(AsOmm(1, "gs_ctl -D /opt/fdb/data build -b auto -M standby -t 60"));
    ASSERT_TRUE(AsOmm(2, "gs_ctl -D /opt/fdb/data build -b auto -M cascade_standby -t 60"));
  }

  static void TearDownTestSuite() {
    if (!pkg_dir_.empty()) std::filesystem::remove_all(pkg_dir_);
  }

  static bool AsOmm(int i, const std::string& tool_args) {
    auto out = Current().Exec(
        Current().Direct(i),
        "su - omm -c " + executor::ShellQuote(std::string(kApp) + "/bin/" + tool_args));
    if (!out.ok()) ADD_FAILURE() << out.error().Message();
    return out.ok();
  }

  void SetUp() override {
    if (Current().DirectCount() < 3) GTEST_SKIP() << "needs three lab hosts";
  }

  v1::Config Config() {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "ops1";
    c.Global->User = "omm";
    c.Global->UserPassword = "Omm@pass123";
    c.Global->DBPassword = "Gauss@123";
    c.Global->DBPort = kPort;
    c.Global->BaseDir = "/opt/fdb";
    c.Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey);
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

  clusterinfo::ExecutorFactory Factory() {
    return [this](const std::string& host,
                  const v1::SSHOptionPtr& option) -> Result<executor::ExecutorPtr> {
      auto exec = executor::New(host, option);
      if (!exec.ok()) return exec.error();
      return executor::ExecutorPtr(std::make_shared<testing::RecordingExecutor>(*exec, journal_));
    };
  }

  // The gs_ctl verbs that ran since the last call, as "verb host", in order, across all hosts.
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    for (const testing::Call& c : journal_->Take()) {
      if (c.kind != testing::Call::kExec || c.line.find("gs_ctl") == std::string::npos) continue;
      for (const auto& [flag, verb] : {std::pair{" start -M", "start"}, {" stop -m", "stop"}}) {
        if (c.line.find(flag) != std::string::npos) out.push_back(std::string(verb) + " " + c.host);
      }
    }
    return out;
  }

  std::string Addr(int i) const { return Current().Direct(i).address; }

  std::shared_ptr<testing::CallJournal> journal_ = std::make_shared<testing::CallJournal>();
  testing::ScopedTempDir home_dir_;
  testing::ScopedEnv home_{"HALYX_HOME", home_dir_.path()};
  testing::ScopedEnv data_{"HALYX_DATA_DIR", std::nullopt};
  bool meta_ = metadata::InitMetadata().ok();

  static std::string pkg_dir_;
  static std::vector<std::set<std::string>> before_;
};

std::string OpsLabTest::pkg_dir_;
std::vector<std::set<std::string>> OpsLabTest::before_;

// A host that goes dark under a running cluster: the state query in flight names it within
// the bound and reports that instance as unreachable, the rest as it is; stop, start, restart
// and uninstall fail naming it; once it answers again the cluster is Normal. Runs before
// the test below, which starts from the running cluster and uninstalls it.
TEST_F(OpsLabTest, ADarkHostIsNamed) {
  ASSERT_TRUE(meta_);
  const lab::Host& h3 = Current().Direct(2);
  v1::Config cfg = Config();
  // The dials that follow the dark connection wait out this, not the default minute.
  cfg.Global->SSHOption->ConnTimeout = std::chrono::seconds(10);
  auto m = NewManager(&cfg, nullptr, Factory());
  ASSERT_OK(m);
  Manager& mgr = **m;
  auto st = mgr.Cinfo->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  ASSERT_EQ(st->ClusterState, "Normal");
  struct Lighten {
    const lab::Host& h;
    ~Lighten() { EXPECT_OK(Current().Lighten(h)); }
  } lighten{h3};

  // The cascade's status answers late: the query waits on its pooled connection when the
  // host goes dark.
  ASSERT_TRUE(
      Current()
          .Exec(h3, "echo '#fakedb sleep 600' > /opt/fdb/data/.fakedb_fail_gs_ctl_status.once")
          .ok());
  std::thread darken([&] {
    auto waited = Current().Exec(h3, lab::WaitCmd("pgrep -f 'gs_ctl.* status' >/dev/null"));
    EXPECT_TRUE(waited.ok()) << "the status never ran";
    EXPECT_OK(Current().Darken(h3));
  });
  const auto asked = std::chrono::steady_clock::now();
  // Bounded by the test, not by TCP (which gives up after a quarter of an hour).
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(150));
  st = mgr.Cinfo->QueryClusterState(ctx);
  cancel();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  darken.join();
  ASSERT_OK(st);
  EXPECT_LT(took, 90.0);
  EXPECT_EQ(st->DNStates[2].State, "SSH Disconnect");
  EXPECT_NE(st->DNStates[2].StateReason.find(Addr(2)), std::string::npos)
      << st->DNStates[2].StateReason;
  EXPECT_EQ(st->DNStates[0].State, "Normal");
  EXPECT_EQ(st->DNStates[1].State, "Normal");

  // Each operation on the dark host fails and names it.
  auto names_it = [&](const Error& err, const char* what) {
    ASSERT_TRUE(err) << what << " succeeded on a dark host";
    EXPECT_NE(err.Message().find(Addr(2)), std::string::npos) << what << ": " << err.Message();
  };
  StopOption stop{Addr(2)};
  names_it(mgr.Stop(Context::Background(), stop), "stop");
  StartOption start{Addr(2)};
  names_it(mgr.Start(Context::Background(), start), "start");
  StartOption restart{Addr(2)};
  names_it(mgr.Restart(Context::Background(), RestartOption{&restart}), "restart");
  ASSERT_OK(metadata::SaveConfig(&cfg));
  v1::Config stored = cfg.Copy();
  names_it(uninstall::Uninstall({"ops1", true, false, &stored, true}), "uninstall");
  EXPECT_TRUE(Current().Exec(Current().Direct(0), "test -d /opt/fdb/data").ok());

  // Back: the next query reaches it again.
  ASSERT_OK(Current().Lighten(h3));
  ASSERT_TRUE(Current().Exec(h3, "pkill -f 'gs_ctl.* status' || true").ok());
  (void)halyx::testing::Eventually(
      [&] {
        st = mgr.Cinfo->QueryClusterState(Context::Background());
        return st.ok() && st->ClusterState == "Normal" && st->DNStates[2].State == "Normal";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  ASSERT_OK(st);
  EXPECT_EQ(st->DNStates[2].State, "Normal");
  EXPECT_EQ(st->ClusterState, "Normal");
}

// One test, since each step starts from the cluster the previous one left.
TEST_F(OpsLabTest, StopStartRestartAndUninstall) {
  ASSERT_TRUE(meta_);
  v1::Config cfg = Config();
  auto m = NewManager(&cfg, nullptr, Factory());
  ASSERT_OK(m);
  Manager& mgr = **m;
  Taken();

  // An unknown host: 50106 and no command.
  StartOption unknown{"10.250.0.99"};
  EXPECT_TRUE(errx::Is(mgr.Start(Context::Background(), unknown), errx::ErrHostNotInCluster));
  EXPECT_TRUE(Taken().empty());

  // One host stopped, then started again: back in its role.
  StopOption stop_one{Addr(1)};
  ASSERT_OK(mgr.Stop(Context::Background(), stop_one));
  EXPECT_EQ(Taken(), std::vector<std::string>{"stop " + Addr(1)});
  auto st = mgr.Cinfo->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->DNStates[1].State, "Stopped");
  StartOption start_one{Addr(1)};
  ASSERT_OK(mgr.Start(Context::Background(), start_one));
  EXPECT_EQ(Taken(), std::vector<std::string>{"start " + Addr(1)});
  // The standby attaches in a while: a minute at most, on a loaded machine too.
  (void)halyx::testing::Eventually(
      [&] {
        st = mgr.Cinfo->QueryClusterState(Context::Background());
        return st.ok() && st->ClusterState == "Normal";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  EXPECT_EQ(st->DNStates[1].Role, "standby");

  // The whole cluster restarted in role order, and waited for until Normal.
  StartOption all;
  ASSERT_OK(mgr.Restart(Context::Background(), RestartOption{&all}));
  EXPECT_EQ(Taken(),
            (std::vector<std::string>{"stop " + Addr(2), "stop " + Addr(1), "stop " + Addr(0),
                                      "start " + Addr(0), "start " + Addr(1), "start " + Addr(2)}));

  // A configuration that names another user than the one whose servers run (a stored
  // configuration gone astray) finds no server of its user; the servers of omm in its data
  // directories run on, so neither the stop of one host nor the whole stop is a success, and
  // each names the host, the user found and the data directory.
  v1::Config astray = cfg.Copy();
  astray.Global->User = "omx";
  for (auto& s : astray.DBServers) s->User = "omx";
  auto m3 = NewManager(&astray, nullptr, Factory());
  ASSERT_OK(m3);
  auto found = [&](int i) {
    return "db [" + Addr(i) +
           ":26000]: a server of user omm runs in its data_dir /opt/fdb/data on "
           "host " +
           Addr(i) + " (pid ";
  };
  const std::string not_stopped_by = "), not one of the configured user omx: it is not stopped";
  StopOption stop_astray_one{Addr(1)};
  Error astray_one = (*m3)->Stop(Context::Background(), stop_astray_one);
  ASSERT_TRUE(astray_one);
  EXPECT_EQ(astray_one.Message().rfind(found(1), 0), 0u) << astray_one.Message();
  EXPECT_NE(astray_one.Message().find(not_stopped_by), std::string::npos) << astray_one.Message();
  StopOption stop_astray;
  Error astray_all = (*m3)->Stop(Context::Background(), stop_astray);
  ASSERT_TRUE(astray_all);
  EXPECT_EQ(
      astray_all.Message().rfind("stop db failed: [" + Addr(2) + ":26000] [" + Addr(1) +
                                     ":26000] [" + Addr(0) + ":26000], please check manually: ",
                                 0),
      0u)
      << astray_all.Message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(astray_all.Message().find(found(i)), std::string::npos) << astray_all.Message();
  }
  st = mgr.Cinfo->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");

  // The standby's stop fails while its server runs on the data directory the configuration
  // spells otherwise: the stop is no success, and the uninstall's guard sees the server too.
  v1::Config odd = cfg.Copy();
  for (auto& s : odd.DBServers) s->DataDir = "/opt/fdb/./data";
  auto m2 = NewManager(&odd, nullptr, Factory());
  ASSERT_OK(m2);
  const std::string fail = "/opt/fdb/data/.fakedb_fail_gs_ctl_stop";
  ASSERT_TRUE(
      Current().Exec(Current().Direct(1), "echo 'gs_ctl: Operation not permitted' > " + fail).ok());
  StopOption stop_odd;
  Error not_stopped = (*m2)->Stop(Context::Background(), stop_odd);
  ASSERT_TRUE(Current().Exec(Current().Direct(1), "rm -f " + fail).ok());
  ASSERT_TRUE(not_stopped);
  EXPECT_EQ(not_stopped.Message(),
            "stop db failed: [" + Addr(1) + ":26000], please check manually");
  ASSERT_OK(metadata::SaveConfig(&odd));
  v1::Config odd_stored = odd.Copy();
  Error guarded = uninstall::Uninstall({"ops1", true, false, &odd_stored, true});
  ASSERT_TRUE(guarded);
  EXPECT_NE(guarded.Message().find("db process still alive (pid["), std::string::npos)
      << guarded.Message();
  EXPECT_TRUE(Current().Exec(Current().Direct(1), "test -d /opt/fdb/data").ok());

  // The cluster is now partly running (the standby only): a whole start counts the standby
  // as started and starts the others.
  Taken();
  StartOption again_all;
  ASSERT_OK(mgr.Start(Context::Background(), again_all));
  EXPECT_EQ(Taken(),
            (std::vector<std::string>{"start " + Addr(0), "start " + Addr(1), "start " + Addr(2)}));

  // A running server refuses the uninstall; nothing is removed and the cluster stays.
  ASSERT_OK(metadata::SaveConfig(&cfg));
  v1::Config stored = cfg.Copy();
  Error refused = uninstall::Uninstall({"ops1", true, false, &stored, true});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("db process still alive (pid["), std::string::npos)
      << refused.Message();
  auto exists = metadata::Exist("ops1");
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(Current().Exec(Current().Direct(0), "test -d /opt/fdb/app").ok());

  // Stopped and uninstalled with its data, the user kept. The user's own cron line stays
  // and only the one the install adds goes.
  StopOption stop_all;
  ASSERT_OK(mgr.Stop(Context::Background(), stop_all));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        Current()
            .Exec(Current().Direct(i),
                  "printf '%s\\n' '0 1 * * * echo mine' '*/1 * * * * . ~/.halyx_vorelin_env; "
                  "nohup /opt/fdb/app/bin/om_monitor -L /opt/fdb/log/cm/om_monitor "
                  ">/dev/null 2>&1 &' | crontab -u omm -")
            .ok());
  }
  v1::Config cm = cfg.Copy();
  cm.Global->EnableCM = true;
  cm.Global->CMOption = std::make_shared<v1::CMOption>();
  cm.Global->CMOption->Dir = "/opt/fdb/cm";
  cm.Global->CMOption->CmServerPort = 15300;
  ASSERT_OK(uninstall::Uninstall({"ops1", true, false, &cm, true}));
  exists = metadata::Exist("ops1");
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);
  for (int i = 0; i < 3; ++i) {
    const lab::Host& h = Current().Direct(i);
    SCOPED_TRACE(h.name);
    auto cron = Current().Exec(h, "crontab -l -u omm");
    ASSERT_OK(cron);
    EXPECT_EQ(strings::TrimSpace(*cron), "0 1 * * * echo mine");
    EXPECT_TRUE(Current().Exec(h, "id omm").ok());
    EXPECT_FALSE(Current().Exec(h, "test -e /opt/fdb").ok()) << "the emptied base dir goes";
    // Nothing the set-up or the cluster made under /opt is left in the host's changes.
    for (const std::string& path : Current().Changes(h)) {
      if (before_[i].count(path)) continue;
      EXPECT_NE(path.rfind("opt/fdb", 0), 0u) << path;  // paths are relative to the root
    }
  }

  // An uninstall with the users deleted that failed part-way: two hosts lost their user
  // already, one kept it. Run again, it goes to its end: the tasks whose subject is gone
  // succeed, and the cluster is forgotten. The cron.allow the install made (its note beside
  // it) goes once empty; an operator's own stays, empty as it is.
  ASSERT_OK(metadata::SaveConfig(&cfg));
  v1::Config again = cm.Copy();
  for (int i = 1; i < 3; ++i)
    ASSERT_TRUE(Current().Exec(Current().Direct(i), "userdel -r omm").ok());
  ASSERT_TRUE(Current()
                  .Exec(Current().Direct(0),
                        "printf 'omm\n' > /etc/cron.allow && touch /etc/cron.allow.halyx-made")
                  .ok());
  ASSERT_TRUE(Current().Exec(Current().Direct(1), "printf 'omm\n' > /etc/cron.allow").ok());
  ASSERT_OK(uninstall::Uninstall({"ops1", true, true, &again, true}));
  exists = metadata::Exist("ops1");
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(Current().Exec(Current().Direct(i), "id omm").ok());
  }
  EXPECT_FALSE(Current().Exec(Current().Direct(0), "test -e /etc/cron.allow").ok());
  EXPECT_FALSE(Current().Exec(Current().Direct(0), "test -e /etc/cron.allow.halyx-made").ok());
  auto kept = Current().Exec(Current().Direct(1), "test -f /etc/cron.allow && cat /etc/cron.allow");
  ASSERT_OK(kept);
  EXPECT_EQ(strings::TrimSpace(*kept), "");
  ASSERT_TRUE(Current().Exec(Current().Direct(1), "rm -f /etc/cron.allow").ok());
}

}  // namespace
}  // namespace halyx::cluster
