// The direct start of a node against a fake host: the wait it hands gs_ctl.
#include <gtest/gtest.h>

#include "internal/consts/consts.h"
#include "pkg/install/fake_hosts_test.h"
#include "test/testing/capture_logger.h"

namespace halyx::install::faketest {
namespace {

using LaunchTest = FakeHostsTest;
using namespace std::chrono_literals;

// A start never asks the tool for a wait of zero seconds: without a time-out of the
// request's own it waits as long as any remote command may run.
TEST_F(LaunchTest, StartWaitIsNeverZero) {
  const int64_t fallback =
      std::chrono::duration_cast<std::chrono::seconds>(consts::CmdExecuteTimeout()).count();
  ASSERT_GT(fallback, 0);
  struct Case {
    const char* name;
    Duration timeout;
    int64_t want;
  } cases[] = {{"none set", Duration::zero(), fallback},
               {"negative", -std::chrono::seconds(5), fallback},
               {"set", std::chrono::seconds(45), 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Config cfg = Config({"primary"});
    auto cinfo = clusterinfo::NewClusterInfo(&cfg, Factory());
    ASSERT_OK(cinfo);
    auto ln = (*cinfo)->LogicNodes().at(0);
    Option opt;
    opt.LaunchDBTimeout = c.timeout;
    LogicNodeInstaller node(std::make_shared<Option>(opt), *cinfo, ln);
    ResultQueue q(4);
    ASSERT_OK(node.Launch(Context::Background(), q, false));
    std::string start;
    for (const std::string& cmd : Fake(ln->Host)->Commands()) {
      if (cmd.find("start -M primary") != std::string::npos) start = cmd;
    }
    ASSERT_NE(start, "");
    EXPECT_NE(start.find(" -t " + std::to_string(c.want)), std::string::npos) << start;
    EXPECT_EQ(start.find(" -t 0"), std::string::npos) << start;
    fakes_.clear();
  }
}

// A standby whose start failed fails the launch, but the standby that did start is still
// built from its upstream, and only it.
TEST_F(LaunchTest, StartedStandbysAreBuiltAfterAFailedStart) {
  v1::Config cfg = Config({"primary", "standby", "standby"});
  const auto hosts = Hosts(cfg);
  // The failure comes last, once the other two have started, so nothing is cancelled
  // before it.
  auto lg = std::make_shared<testing::CaptureLogger>();
  const std::string primary_done = "[" + hosts[0] + "][omm] alter db password success";
  const std::string standby_done = "[" + hosts[1] + "][omm] start db success";
  Fake(hosts[2])
      ->OnDelayUntil(
          "start -M standby", [=] { return lg->Has(primary_done) && lg->Has(standby_done); }, 60s)
      .On("start -M standby", "no space left", 1);
  Option opt;
  opt.AssumeYes = true;
  auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), lg, Factory());
  ASSERT_OK(in);
  (*in)->LaunchDB(Context::Background());
  ASSERT_TRUE((*in)->err());
  EXPECT_NE((*in)->err().Message().find("no space left"), std::string::npos)
      << (*in)->err().Message();
  auto built = [&](const std::string& host) {
    int n = 0;
    for (const std::string& c : Fake(host)->Commands())
      n += c.find(" build -b ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(built(hosts[0]), 0);
  EXPECT_EQ(built(hosts[1]), 1);
  EXPECT_EQ(built(hosts[2]), 0);
}

// A failed launch is not rolled back: its error names what the set-up left on each host and
// how far each instance got, and the way out; the server's failure to make its semaphores
// gets the advice the initialisation gives, for that host only.
TEST_F(LaunchTest, AFailedLaunchSaysWhatIsLeftAndTheWayOut) {
  struct Case {
    const char* name;
    bool skip_create_user;
    std::string fails;  // the standby's command that fails
    bool slow_primary;  // the primary's start is still running then
    std::string primary_state, standby_state;
    bool semaphores;
  } cases[] = {
      {"the standby's server cannot start", false, "start -M standby", false, "started",
       "not started", true},
      {"the primary's start is cut short", false, "start -M standby", true,
       "start interrupted (its server may run)", "not started", true},
      {"the standby's build fails, for a user made before", true, " build -b ", false, "started",
       "started, not built from its upstream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    const std::string tool_err =
        c.semaphores ? "waiting for server to start...\nFATAL:  could not create semaphores: No "
                       "space left on device\nDETAIL:  Failed system call was semget.\nstopped "
                       "waiting"
                     : "gs_ctl: build failed\nupstream not ready\nretry later\nstopped";
    auto lg = std::make_shared<testing::CaptureLogger>();
    if (c.slow_primary) {
      Fake(hosts[0])->OnDelay("start -M primary", 30s);
    } else {
      // The standby fails only once the primary's start is over: the two start at once,
      // and a failure that came first would cut the primary's start short.
      const std::string primary_done = "[" + hosts[0] + "][omm] alter db password success";
      Fake(hosts[1])->OnDelayUntil(
          c.fails, [lg, primary_done] { return lg->Has(primary_done); }, 60s);
    }
    Fake(hosts[1])->On(c.fails, tool_err, 1);
    Option opt;
    opt.AssumeYes = true;
    opt.SkipCreateUser = c.skip_create_user;
    auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), lg, Factory());
    ASSERT_OK(in);
    (*in)->LaunchDB(Context::Background());
    ASSERT_TRUE((*in)->err());
    const std::string msg = (*in)->err().Message();
    auto left = [&](size_t i, const std::string& state) {
      const v1::DBServer& s = *cfg.DBServers[i];
      return s.Host + ": user omm" + (c.skip_create_user ? "" : " (made by the install)") +
             ", app_dir " + s.AppDir + ", data_dir " + s.DataDir + ", tool_dir " + s.ToolDir +
             ", log_dir " + s.LogDir + ", database " + state;
    };
    for (const std::string& part :
         {left(0, c.primary_state), left(1, c.standby_state),
          std::string("stop the cluster, uninstall it with delete_data and delete_user, then "
                      "create it again: "),
          tool_err.substr(tool_err.rfind('\n') + 1)}) {
      EXPECT_NE(msg.find(part), std::string::npos) << part << "\nin: " << msg;
    }
    EXPECT_EQ(lg->Has("[Notice for " + hosts[1] + "]"), c.semaphores) << lg->All();
    EXPECT_FALSE(lg->Has("[Notice for " + hosts[0] + "]")) << lg->All();
  }
}

}  // namespace
}  // namespace halyx::install::faketest
