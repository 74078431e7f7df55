// Start, stop and restart: targets, role order, the cm_ctl paths, the wait for "Normal" and
// the failure rules, on fake hosts.

#include "pkg/cluster/manager.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/errx/errx.h"
#include "internal/metadata/metadata.h"
#include "test/testing/capture_logger.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/recording_executor.h"
#include "test/testing/testing.h"

namespace halyx::cluster {
namespace {

using namespace std::chrono_literals;

// A fake host whose process list is this machine's own: the server test runs in a real
// shell, every other command goes to the fake. `on_start` runs before a gs_ctl start is
// answered.
class LocalProcesses : public testing::ForwardingExecutor {
 public:
  LocalProcesses(executor::ExecutorPtr target, std::function<void()> on_start)
      : ForwardingExecutor(std::move(target)), on_start_(std::move(on_start)) {}
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    if (command.find("ps -e -o uid=") != std::string::npos) {
      return testing::RunLocalBash(command, GetHost());
    }
    if (on_start_ && command.find("gs_ctl") != std::string::npos &&
        command.find(" start ") != std::string::npos) {
      on_start_();
    }
    return ForwardingExecutor::Exec(ctx, command);
  }

 private:
  std::function<void()> on_start_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // hosts[i] with role roles[i]; the fakes answer "running" and "Normal" unless told.
  // `adjust` changes each server record before the model is built.
  std::unique_ptr<Manager> Make(std::vector<std::pair<std::string, std::string>> servers,
                                bool cm = false,
                                const std::function<void(size_t, v1::DBServer&)>& adjust = {}) {
    cfg_ = v1::Config();
    cfg_.Global = std::make_shared<v1::Global>();
    cfg_.Global->ClusterName = "c1";
    cfg_.Global->EnableCM = cm;
    cfg_.Global->DBPassword = "Db@pass123";
    for (const auto& [host, role] : servers) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = host;
      s->Role = role;
      s->HostName = "n-" + host;
      if (adjust) adjust(cfg_.DBServers.size(), *s);
      cfg_.DBServers.push_back(s);
      if (!fakes_[host]) {
        fakes_[host] = std::make_shared<testing::FakeExecutor>(host);
        fakes_[host]->On("version.cfg", "Vorelin-3.0.3\n92258\nabc123");
      }
    }
    auto factory = [this](const std::string& host,
                          const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
      executor::ExecutorPtr target = fakes_[host];
      if (local_ps_.contains(host)) target = std::make_shared<LocalProcesses>(target, on_start_);
      return executor::ExecutorPtr(std::make_shared<testing::RecordingExecutor>(target, journal_));
    };
    lg_ = std::make_shared<testing::CaptureLogger>();
    auto m = NewManager(&cfg_, lg_, factory);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    if (!m.ok()) return nullptr;
    (*m)->WaitFor = 300ms;
    (*m)->PollEvery = 20ms;
    return std::move(*m);
  }
  void Normal(const std::string& host, const std::string& role) {
    fakes_[host]
        ->On("status", "0")
        .On("query\"$", "local_role : " + role + "\ndb_state : Normal\n")
        // The primary's query that asks the CM state too (here without its answer).
        .On("query && ", "local_role : " + role + "\ndb_state : Normal\n");
  }
  // The hosts whose gs_ctl <verb> ran, in order.
  std::vector<std::string> Order(const std::string& verb) {
    std::vector<std::string> out;
    for (const std::string& l : journal_->Commands()) {
      if (l.find("gs_ctl") != std::string::npos && l.find(" " + verb + " ") != std::string::npos) {
        out.push_back(l.substr(0, l.find(' ')));
      }
    }
    return out;
  }
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> out;
    for (const std::string& l : journal_->Commands()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Logged(const std::string& line) {
    const std::vector<std::string> messages = lg_->Messages();
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }

  // A metadata home of the test's own: the state queries of a start or stop save the roles
  // they learn, which would otherwise land in the working directory.
  testing::ScopedTempDir home_dir_;
  testing::ScopedEnv home_{"HALYX_HOME", home_dir_.path()};
  testing::ScopedEnv data_{"HALYX_DATA_DIR", std::nullopt};
  bool meta_ = metadata::InitMetadata().ok();

  v1::Config cfg_;
  std::map<std::string, std::shared_ptr<testing::FakeExecutor>> fakes_;
  std::shared_ptr<testing::CallJournal> journal_ = std::make_shared<testing::CallJournal>();
  std::shared_ptr<testing::CaptureLogger> lg_;
  std::set<std::string> local_ps_;  // hosts whose process list is this machine's
  std::function<void()> on_start_;
};

TEST_F(ManagerTest, RoleOrder) {
  auto m = Make({{"192.0.2.3", "cascade_standby"},
                 {"192.0.2.2", "standby"},
                 {"192.0.2.1", "primary"},
                 {"192.0.2.4", "standby"}});
  ASSERT_NE(m, nullptr);
  cfg_.DBServers[0]->UpstreamHost = "192.0.2.2";
  Normal("192.0.2.1", "Primary");
  for (const char* h : {"192.0.2.2", "192.0.2.4"}) Normal(h, "Standby");
  Normal("192.0.2.3", "Cascade Standby");

  StopOption stop;
  ASSERT_OK(m->Stop(Context::Background(), stop));
  EXPECT_EQ(Order("stop"),
            (std::vector<std::string>{"192.0.2.3", "192.0.2.2", "192.0.2.4", "192.0.2.1"}));
  EXPECT_EQ(stop.Timeout, consts::CmdExecuteTimeout());
  EXPECT_EQ(Matching("-m immediate").size(), 4u);

  StartOption start;
  ASSERT_OK(m->Start(Context::Background(), start));
  EXPECT_EQ(Order("start"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.3"}));
  EXPECT_TRUE(Logged("start cluster successfully"));
  EXPECT_FALSE(Logged("wait following dn to Normal:"));
  // Each instance starts in its configured role.
  ASSERT_EQ(Matching("start -M cascade_standby").size(), 1u);
  EXPECT_EQ(Matching("start -M cascade_standby")[0].rfind("192.0.2.3 ", 0), 0u);
}

TEST_F(ManagerTest, UnknownHostRunsNothing) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}});
  ASSERT_NE(m, nullptr);
  journal_->Clear();
  for (int op = 0; op < 3; op++) {
    SCOPED_TRACE(op);
    StartOption start{"192.0.2.9"};
    StopOption stop{"192.0.2.9"};
    Error err = op == 0   ? m->Start(Context::Background(), start)
                : op == 1 ? m->Stop(Context::Background(), stop)
                          : m->Restart(Context::Background(), RestartOption{&start});
    ASSERT_TRUE(errx::Is(err, errx::ErrHostNotInCluster)) << err.Message();
    EXPECT_EQ(err.Message(), "[HALYX-50106] not found host 192.0.2.9 in cluster");
  }
  EXPECT_TRUE(journal_->Commands().empty());
  EXPECT_TRUE(lg_->Entries().empty());
}

TEST_F(ManagerTest, OneHostStartsWithoutWaiting) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}});
  ASSERT_NE(m, nullptr);
  fakes_["192.0.2.2"]
      ->On("status", "0")
      .On("query\"$", "local_role : Standby\ndb_state : Starting\n");
  StartOption start{"192.0.2.2"};
  ASSERT_OK(m->Start(Context::Background(), start));
  EXPECT_EQ(Order("start"), std::vector<std::string>{"192.0.2.2"});
  EXPECT_TRUE(Matching("query").empty());
}

TEST_F(ManagerTest, WaitForNormalTimesOut) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}});
  ASSERT_NE(m, nullptr);
  Normal("192.0.2.1", "Primary");
  fakes_["192.0.2.2"]
      ->On("status", "0")
      .On("query\"$", "local_role : Standby\ndb_state : Starting\n");
  StartOption start;
  const auto began = std::chrono::steady_clock::now();
  Error err = m->Start(Context::Background(), start);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "start timeout: some instance state is not Normal, please check manually");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(Logged("wait following dn to Normal:"));
  EXPECT_TRUE(Logged("dn: 192.0.2.2 state: Starting"));
  EXPECT_GE(Matching("192.0.2.2 ").size(), 3u);  // queried again and again
  EXPECT_FALSE(Logged("start cluster successfully"));
}

TEST_F(ManagerTest, Failures) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}, {"192.0.2.3", "standby"}});
  ASSERT_NE(m, nullptr);
  fakes_["192.0.2.2"]->On("gs_ctl.* stop ", "no such process", 1);
  fakes_["192.0.2.2"]->On("ps -e -o uid=", "4242");
  fakes_["192.0.2.1"]->On("gs_ctl.* start ", "port in use", 1);

  // One of several stops failing is logged and the others still stop; the stop then fails
  // naming the instance that did not stop.
  StopOption all;
  Error stopped = m->Stop(Context::Background(), all);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.Message(), "stop db failed: [192.0.2.2:26000], please check manually");
  EXPECT_EQ(Order("stop"), (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.1"}));
  EXPECT_TRUE(Logged("stop db [192.0.2.2:26000] failed, please check manually"));
  EXPECT_FALSE(Logged("stop successfully"));

  // The single target's stop failing is the error.
  StopOption one{"192.0.2.2"};
  EXPECT_TRUE(m->Stop(Context::Background(), one));

  // A failed start ends the start: nothing after the primary starts.
  StartOption start;
  Error err = m->Start(Context::Background(), start);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("port in use"), std::string::npos) << err.Message();
  EXPECT_EQ(Order("start"), std::vector<std::string>{"192.0.2.1"});

  // A restart whose stop fails starts nothing.
  journal_->Clear();
  StartOption again{"192.0.2.2"};
  EXPECT_TRUE(m->Restart(Context::Background(), RestartOption{&again}));
  EXPECT_TRUE(Order("start").empty());
}

// One targeted instance (a host filter, or a cluster of one) answers as each of several
// does: one already in the asked state is done; a failure its host does not explain stays.
// With the CM, a failed stop stays one: its agent may be starting the server again.
TEST_F(ManagerTest, OneInstanceAlreadyInTheAskedState) {
  struct Row {
    std::string name;
    size_t instances;  // 1: the whole one-instance cluster; 3: ?host= of its standby
    std::string op;
    std::string ps_output;  // the host's server of that instance before and after
    bool ok;
    bool cm = false;
  };
  const std::vector<Row> rows = {
      {"stop ?host= of a stopped instance", 3, "stop", "", true},
      {"restart ?host= of a stopped instance", 3, "restart", "", true},
      {"stop of a stopped one-instance cluster", 1, "stop", "", true},
      {"restart of a stopped one-instance cluster", 1, "restart", "", true},
      {"start of a running one-instance cluster", 1, "start", "4242", true},
      {"start ?host= of a running instance", 3, "start", "4242", true},
      {"stop that leaves the server running", 1, "stop", "4242", false},
      {"start that fails with no server running", 1, "start", "", false},
      {"stop with the CM that times out, no server at that moment", 1, "stop", "", false, true},
  };
  const std::vector<std::pair<std::string, std::string>> three = {
      {"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}, {"192.0.2.3", "standby"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    journal_->Clear();
    auto servers = three;
    servers.resize(row.instances);
    auto m = Make(servers, row.cm);
    ASSERT_NE(m, nullptr);
    const std::string host = row.instances == 1 ? "192.0.2.1" : "192.0.2.2";
    const std::string filter = row.instances == 1 ? "" : host;
    Normal(host, row.instances == 1 ? "Primary" : "Standby");
    fakes_[host]
        ->On("gs_ctl.* stop ",
             "gs_ctl: PID file \"/opt/road/data/postmaster.pid\" does not exist\nIs server "
             "running?",
             1)
        .On("cm_ctl.* stop ", "cm_ctl: stop timed out", 1)
        .On("ps -e -o uid=", row.ps_output);
    if (row.op == "start") {
      fakes_[host]->On("gs_ctl.* start ",
                       "another server might be running; Please use the restart command", 1);
    }
    Error err;
    if (row.op == "stop") {
      StopOption opt{filter};
      err = m->Stop(Context::Background(), opt);
    } else {
      StartOption opt{filter};
      err = row.op == "start" ? m->Start(Context::Background(), opt)
                              : m->Restart(Context::Background(), RestartOption{&opt});
    }
    EXPECT_EQ(!err, row.ok) << err.Message();
    if (row.cm) {
      EXPECT_EQ(Matching("cm_ctl' stop").size(), 1u);
    } else {
      EXPECT_EQ(Order(row.op == "stop" ? "stop" : "start"), std::vector<std::string>{host});
    }
    if (row.op == "restart") {
      EXPECT_EQ(Order("stop"), std::vector<std::string>{host});
    }
    if (row.ok && row.op != "start") {
      EXPECT_TRUE(Logged("db [" + host + ":26000] is not running, counted as stopped"));
    }
    if (!row.ok) {
      // The tool's own text stays the answer.
      const char* text = row.cm             ? "timed out"
                         : row.op == "stop" ? "does not exist"
                                            : "another server";
      EXPECT_TRUE(err.Message().find(text) != std::string::npos) << err.Message();
    }
  }
}

// A failed stop of a server that does not run (stopped before, never started) is a stop.
TEST_F(ManagerTest, StopOfServersThatDoNotRunSucceeds) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}});
  ASSERT_NE(m, nullptr);
  fakes_["192.0.2.2"]->On("gs_ctl.* stop ", "gs_ctl: no server running", 1);
  StopOption all;
  ASSERT_OK(m->Stop(Context::Background(), all));
  EXPECT_TRUE(Logged("stop db [192.0.2.2:26000] failed, please check manually"));
}

// A failed stop counts as a stop only when the host shows the server gone; a host that
// cannot list its processes proves nothing.
TEST_F(ManagerTest, StopOfAServerTheHostCannotShowFails) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}});
  ASSERT_NE(m, nullptr);
  fakes_["192.0.2.2"]
      ->On("gs_ctl.* stop ", "Operation not permitted", 1)
      .On("ps -e -o uid=", "ps: command not found", 127);
  StopOption all;
  Error err = m->Stop(Context::Background(), all);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop db failed: [192.0.2.2:26000], please check manually");
  // The test runs on the instance's data directory as configured, in one command.
  auto checks = Matching("ps -e -o uid=");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_NE(checks[0].find("set -o pipefail;"), std::string::npos) << checks[0];
  EXPECT_NE(checks[0].find("realpath -m -- '" + cfg_.DBServers[1]->DataDir + "'"),
            std::string::npos)
      << checks[0];
}

// No server of the configured user is "stopped" only while no server of any user runs in the
// instance's data directory or on its port: one of another user (a configuration that names
// another user than the installed one) fails the stop, naming the host, the user found and
// the data directory; so does a host that cannot tell.
TEST_F(ManagerTest, AServerOfAnotherUserThereIsNotStopped) {
  struct Row {
    const char* name;
    size_t instances;    // 1: the one-instance stop; 2: the stop of each instance
    std::string others;  // what the host shows on the data directory or port, "<dir>" for it
    int exit_status;
    std::string error;  // part of the error, "" for a stop that succeeds
  } rows[] = {
      {"one instance, nothing there", 1, "", 0, ""},
      {"one instance, another user's server in its data directory", 1, "4242 n9u dir <dir>", 0,
       "db [192.0.2.1:26000]: a server of user n9u runs in its data_dir <dir> on host "
       "192.0.2.1 (pid 4242), not one of the configured user omm: it is not stopped"},
      {"one instance, another user's server on its port", 1, "77 pgx port /srv/pgx/data", 0,
       "db [192.0.2.1:26000]: a server of user pgx (data_dir /srv/pgx/data) listens on its port "
       "26000 on host 192.0.2.1 (pid 77), not one of the configured user omm: it is not "
       "stopped"},
      {"one instance, a host that cannot tell", 1, "lsof: boom", 1,
       "db [192.0.2.1:26000]: check the servers on data_dir <dir> and port 26000: "},
      {"one instance, an answer that is no server line", 1, "4242 n9u", 0,
       "unexpected answer \"4242 n9u\" of host 192.0.2.1 to the server check"},
      {"each instance, another user's server on the standby", 2, "4242 n9u dir <dir>", 0,
       "stop db failed: [192.0.2.2:26000], please check manually: db [192.0.2.2:26000]: a "
       "server of user n9u runs in its data_dir <dir> on host 192.0.2.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    journal_->Clear();
    std::vector<std::pair<std::string, std::string>> servers = {{"192.0.2.1", "primary"},
                                                                {"192.0.2.2", "standby"}};
    servers.resize(row.instances);
    auto m = Make(servers, false, [](size_t, v1::DBServer& s) { s.User = "omm"; });
    ASSERT_NE(m, nullptr);
    const std::string host = row.instances == 1 ? "192.0.2.1" : "192.0.2.2";
    const std::string dir = cfg_.DBServers.back()->DataDir;
    ASSERT_FALSE(dir.empty());
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, dir);
      return text;
    };
    // The configured user has no server: its stop fails, as a missing user's su does.
    fakes_[host]
        ->On("stat -c %U", fill(row.others), row.exit_status)
        .On("ps -e -o uid=", "")
        .On("gs_ctl.* stop ", "su: user omm does not exist", 1);
    StopOption opt;
    Error err = m->Stop(Context::Background(), opt);
    if (row.error.empty()) {
      EXPECT_OK(err);
      EXPECT_TRUE(Logged("db [" + host + ":26000] is not running, counted as stopped"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(fill(row.error)), std::string::npos) << err.Message();
      EXPECT_FALSE(Logged("db [" + host + ":26000] is not running, counted as stopped"));
    }
    // The check asks about any user's servers on the data directory and the port.
    auto checks = Matching("stat -c %U");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_NE(checks[0].find("realpath -m -- '" + dir + "'"), std::string::npos) << checks[0];
    EXPECT_NE(checks[0].find("-iTCP:26000 "), std::string::npos) << checks[0];
  }
}

// After a stop cut short, a whole-cluster start meets servers that still run: they count as
// started and the others start; a failure the host does not explain so still ends it.
TEST_F(ManagerTest, StartOfAPartlyRunningCluster) {
  struct Row {
    std::string name;
    std::string ps_output;
    int ps_status;
    bool ok;
    std::vector<std::string> started;  // hosts whose gs_ctl start ran
  };
  const std::vector<Row> rows = {
      {"primary still running", "4242", 0, true, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"primary not running", "", 0, false, {"192.0.2.1"}},
      {"host cannot tell", "ps: command not found", 127, false, {"192.0.2.1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    journal_->Clear();
    auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}, {"192.0.2.3", "standby"}});
    ASSERT_NE(m, nullptr);
    fakes_["192.0.2.1"]
        ->On("gs_ctl.* start ", "gs_ctl: another server might be running", 1)
        .On("ps -e -o uid=", row.ps_output, row.ps_status);
    Normal("192.0.2.1", "Primary");
    for (const char* h : {"192.0.2.2", "192.0.2.3"}) Normal(h, "Standby");
    StartOption start;
    Error err = m->Start(Context::Background(), start);
    EXPECT_EQ(!err, row.ok) << err.Message();
    EXPECT_EQ(Order("start"), row.started);
    if (row.ok) {
      EXPECT_TRUE(Logged("db [192.0.2.1:26000] already running (pid[4242]), counted as started"));
      EXPECT_TRUE(Logged("start cluster successfully"));
    } else {
      EXPECT_NE(err.Message().find("another server might be running"), std::string::npos)
          << err.Message();
    }
  }
}

// A start that failed counts as started only for a server that ran before it: a process
// that merely names the data directory (a script, gs_ctl query), or a server the failed
// start left behind, is no start. With a host filter no state wait follows, so the start
// itself must answer the failure. The host's processes are this machine's.
TEST_F(ManagerTest, AFailedStartCountsOnlyForAServerThatRanBefore) {
  testing::ScopedTempDir tmp;
  for (const char* name : {"vorelin", "gs_ctl"}) {
    std::filesystem::create_symlink("/bin/bash", tmp.Join(name));
  }
  const std::string user = getpwuid(geteuid())->pw_name;
  const std::string data = tmp.Join("b0/data");
  const std::vector<std::string> server = {
      tmp.Join("vorelin"), "-c", "sleep 600; true", "srv", "-D", data};
  struct Row {
    std::string name;
    std::vector<std::string> before;  // a process running before the start; none when empty
    bool left_by_start;               // the failed start leaves a server running
    bool ok;
  };
  const std::vector<Row> rows = {
      {"a script naming the data directory",
       {"/bin/bash", "-c", "sleep 600; true", "srv", "-D", data},
       false,
       false},
      {"gs_ctl query",
       {tmp.Join("gs_ctl"), "-c", "sleep 600; true", "query", "-D", data},
       false,
       false},
      {"a server the failed start left behind", {}, true, false},
      {"a server that ran before", server, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<testing::ScopedProcess>> procs;
    if (!row.before.empty()) procs.push_back(std::make_unique<testing::ScopedProcess>(row.before));
    on_start_ = [&] {
      if (row.left_by_start && procs.empty()) {
        procs.push_back(std::make_unique<testing::ScopedProcess>(server));
      }
    };
    fakes_.clear();
    journal_->Clear();
    local_ps_ = {"192.0.2.1"};
    // The primary is this machine's user on `data`; the standby's user does not exist here.
    auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.1", "standby"}}, false,
                  [&](size_t i, v1::DBServer& s) {
                    s.User = i == 0 ? user : "halyx-no-such-user";
                    s.BaseDir = tmp.Join("b" + std::to_string(i));
                    s.DBPort = 26000 + 10 * static_cast<int64_t>(i);
                  });
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(cfg_.DBServers[0]->DataDir, data);
    fakes_["192.0.2.1"]->On("gs_ctl.* start -M primary", "gs_ctl: could not start server", 1);
    StartOption start{"192.0.2.1"};
    Error err = m->Start(Context::Background(), start);
    EXPECT_EQ(!err, row.ok) << err.Message();
    EXPECT_EQ(Order("start").size(), row.ok ? 2u : 1u);
    if (!row.ok) {
      EXPECT_NE(err.Message().find("could not start server"), std::string::npos) << err.Message();
    }
  }
}

TEST_F(ManagerTest, TimeoutInterruptsTheRunningCommand) {
  auto m = Make({{"192.0.2.1", "primary"}});
  ASSERT_NE(m, nullptr);
  fakes_["192.0.2.1"]->OnDelay("gs_ctl.* start ", 30s);
  StartOption start{"", 200ms};
  const auto began = std::chrono::steady_clock::now();
  Error err = m->Start(Context::Background(), start);
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ManagerTest, CMPaths) {
  auto m = Make({{"192.0.2.1", "primary"}, {"192.0.2.2", "standby"}}, true);
  ASSERT_NE(m, nullptr);
  Normal("192.0.2.1", "Primary");
  Normal("192.0.2.2", "Standby");
  cfg_.DBServers[1]->NodeID = 2;

  // One host with one instance: that instance, with -D, -n and -t, and no wait.
  StartOption one{"192.0.2.2"};
  ASSERT_OK(m->Start(Context::Background(), one));
  auto starts = Matching("cm_ctl");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].rfind("192.0.2.2 ", 0), 0u);
  EXPECT_NE(starts[0].find("cm_ctl' start -D "), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(" -n 2 -t 600"), std::string::npos) << starts[0];
  EXPECT_TRUE(Matching("query").empty());

  // The whole cluster: one cm_ctl start with -t on the primary, then the wait.
  journal_->Clear();
  StartOption all;
  ASSERT_OK(m->Start(Context::Background(), all));
  starts = Matching("cm_ctl' start");  // its wait asks the CM state too
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].rfind("192.0.2.1 ", 0), 0u);
  EXPECT_NE(starts[0].find("cm_ctl' start -t 600"), std::string::npos) << starts[0];
  EXPECT_TRUE(Order("start").empty());  // no gs_ctl with CM

  StopOption stop;
  ASSERT_OK(m->Stop(Context::Background(), stop));
  auto stops = Matching("cm_ctl' stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].find(" -t "), std::string::npos);
}

}  // namespace
}  // namespace halyx::cluster
