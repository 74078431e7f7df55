// cm_ctl against a cluster_static_config written here byte by byte, and om_monitor.

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fakedb/fixture.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/static_config.h"
#include "test/fakedb/testkit.h"

namespace fakedb {
namespace {

using ::testing::HasSubstr;
using testkit::ParseQuery;
using testkit::Read;
using testkit::Write;

// Fixture with two data nodes on free ports, each set by gs_guc to replicate to the other over its
// own HA port, plus a static config listing node 1 with role 0 and node 2 with role 1, both with
// CM port 15300.
class CmTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    for (int i = 0; i < 2; ++i) {
      ports_.push_back(testkit::FreePort());
      ha_.push_back(testkit::FreePort());
      dirs_.push_back(InitDB("dn" + std::to_string(i + 1), ports_[i]));
    }
    for (int i = 0; i < 2; ++i) {
      // o is the other node's index, so node 0 pairs with 1 and node 1 with 0.
      int o = 1 - i;
      auto r =
          Tool("gs_guc", {"set", "-D", dirs_[i], "-c",
                          "replconninfo1=" + testkit::ReplConnInfo("127.0.0.1", ha_[i], "127.0.0.1",
                                                                   ha_[o], false)});
      ASSERT_EQ(r.status, 0) << r.out;
    }
    // The config goes into bin_, where cm_ctl reads it; the next tests corrupt it there and cm_ctl
    // reacts.
    Write(bin_ + "/cluster_static_config",
          testkit::StaticFile(
              {{1, "127.0.0.1", dirs_[0], static_cast<uint32_t>(ports_[0]), 0, 15300},
               {2, "127.0.0.1", dirs_[1], static_cast<uint32_t>(ports_[1]), 1, 15300}}));
  }

  // Parses the output of gs_ctl query for node i into its role and state.
  testkit::QueryState Query(int i) {
    return ParseQuery(Tool("gs_ctl", {"-D", dirs_[i], "query"}).out);
  }

  std::vector<int> ports_, ha_;
  std::vector<std::string> dirs_;
};

// Reads back what the fixture wrote. The size is one 8192-byte header plus one 32768-byte record
// per node: 8192 + 2 * 32768 = 73728 bytes.
TEST_F(CmTest, StaticConfigRoundTrip) {
  StaticConfig cfg;
  std::string err;
  ASSERT_TRUE(ParseStaticConfig(Read(bin_ + "/cluster_static_config"), &cfg, &err)) << err;
  EXPECT_EQ(cfg.version, 301u);
  EXPECT_EQ(cfg.host_count, 2u);
  ASSERT_EQ(cfg.nodes.size(), 2u);
  EXPECT_EQ(cfg.nodes[1].node_id, 2u);
  EXPECT_EQ(cfg.nodes[1].host_name, "host2");
  EXPECT_EQ(cfg.nodes[1].dn.datadir, dirs_[1]);
  EXPECT_EQ(cfg.nodes[1].dn.port, static_cast<uint32_t>(ports_[1]));
  EXPECT_EQ(cfg.nodes[1].dn.role, 1u);
  EXPECT_EQ(cfg.nodes[0].cm.port, 15300u);
  EXPECT_EQ(Read(bin_ + "/cluster_static_config").size(), 8192u + 2 * 32768u);
}

TEST_F(CmTest, BadStaticConfigIsRefused) {
  std::string good = Read(bin_ + "/cluster_static_config");
  struct Case {
    std::string name;
    size_t offset;
    std::string reason;
  };
  // Each case XORs one byte with 0x5a, which always changes it. Offset 20 is in the header, 8192 +
  // 100 is in the first record, and 40960 = 8192 + 32768 is where the second record starts.
  for (const Case& c : std::vector<Case>{{"header byte", 20, "bad header"},
                                         {"record byte", 8192 + 100, "bad CRC"},
                                         {"second record", 40960 + 9756 + 3472, "bad CRC"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good copy, so exactly one byte differs per run.
    std::string bad = good;
    bad[c.offset] ^= 0x5a;
    Write(bin_ + "/cluster_static_config", bad);
    auto r = Tool("cm_ctl", {"query", "-v", "-C", "-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("invalid cluster static config"));
    EXPECT_THAT(r.out, HasSubstr(c.reason));
  }
  // A file cut 100 bytes short is no whole number of pages, and cm_ctl names the page size when it
  // refuses it.
  Write(bin_ + "/cluster_static_config", good.substr(0, good.size() - 100));
  EXPECT_THAT(Tool("cm_ctl", {"query"}).out, HasSubstr("8192-byte pages"));
}

TEST_F(CmTest, StartQuerySwitchoverStop) {
  // The whole cluster: the primary first, then the standby, which the manager builds.
  auto r = Tool("cm_ctl", {"start", "-t", "20"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("start cluster successfully"));
  EXPECT_EQ(Query(0).role, "primary");
  testkit::QueryState q;
  // Polled, because the standby reaches Normal only after it has been built.
  testkit::WaitUntil([&] {
    q = Query(1);
    return q.state == "Normal";
  });
  EXPECT_EQ(q.role, "standby");
  EXPECT_EQ(q.state, "Normal");

  // The CM servers as the service reads them: lines before the cluster section, from the
  // fourth on, with five fields.
  r = Tool("cm_ctl", {"query", "-v", "-C", "-i"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Only the text before the cluster section is kept, and blank lines are dropped: three heading
  // lines, then one line per CM server.
  std::string part = r.out.substr(0, r.out.find("[   Cluster State   ]"));
  std::vector<std::string> lines;
  for (const std::string& l : strings::Split(part, "\n")) {
    if (!strings::TrimSpace(l).empty()) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(strings::Fields(lines[3]),
            (std::vector<std::string>{"1", "host1", "127.0.0.1", "1", "Primary"}));
  EXPECT_EQ(strings::Fields(lines[4]),
            (std::vector<std::string>{"2", "host2", "127.0.0.1", "2", "Standby"}));

  // Node 2 is made primary, with a 10-second limit.
  r = Tool("cm_ctl", {"switchover", "-n", "2", "-D", dirs_[1], "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Query(1).role, "primary");
  // Asked afresh: q still holds the answer of node 2 from before the switchover.
  testkit::WaitUntil([&] {
    q = Query(0);
    return q.role == "standby";
  });
  EXPECT_EQ(q.role, "standby");

  r = Tool("cm_ctl", {"stop"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(RunningPid(dirs_[0]));
  EXPECT_FALSE(RunningPid(dirs_[1]));

  // One instance: only it starts.
  r = Tool("cm_ctl", {"start", "-D", dirs_[1], "-n", "2", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("start instance successfully"));
  EXPECT_TRUE(RunningPid(dirs_[1]));
  EXPECT_FALSE(RunningPid(dirs_[0]));
  // Node 9 is not in the static config, so nothing can start.
  EXPECT_THAT(Tool("cm_ctl", {"start", "-n", "9"}).out, HasSubstr("no instance of the cluster"));
}

TEST_F(CmTest, QueryNeedsARunningMonitor) {
  // GAUSSLOG moves the CM log directories under tmp_, and each pid file sits at
  // log/cm/<name>/<name>.pid.
  std::string log = tmp_ / "log";
  setenv("GAUSSLOG", log.c_str(), 1);
  auto pid_file = [&](const std::string& name) {
    return log + "/cm/" + name + "/" + name + ".pid";
  };
  auto pid_in = [&](const std::string& name) {
    // Reads the first line of the pid file as a pid, giving 0 when it is not a plain number.
    return ParseInt(strings::Split(Read(pid_file(name)), "\n")[0]).value_or(0);
  };
  // A test that ends early takes the processes it started with it, the supervisor first so
  // it starts nothing again, and leaves no GAUSSLOG to the next test.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    for (const char* name : {"om_monitor", "cm_agent", "cm_server"}) {
      int p = pid_in(name);
      if (Alive(p) && strings::TrimSpace(Read("/proc/" + std::to_string(p) + "/comm")) == name) {
        kill(p, SIGKILL);
      }
    }
    unsetenv("GAUSSLOG");
  }};
  auto r = Tool("cm_ctl", {"query", "-v", "-C", "-i"});
  EXPECT_THAT(r.out, HasSubstr("cm_ctl: can't connect to cm_server."));

  // om_monitor started twice (the cron line) runs once; it leaves on SIGTERM.
  std::string mon = log + "/cm/om_monitor";
  // Started through the shell with &, so it runs in the background with its output discarded.
  auto start = bin_ + "/om_monitor -L " + mon + " >/dev/null 2>&1 &";
  testkit::Sh(start);
  std::string pidfile = pid_file("om_monitor");
  ASSERT_TRUE(testkit::WaitUntil([&] { return Exists(pidfile); }))
      << "om_monitor wrote no " << pidfile << " in 30 s";
  int pid = pid_in("om_monitor");
  ASSERT_TRUE(Alive(pid));
  EXPECT_EQ(strings::TrimSpace(Read("/proc/" + std::to_string(pid) + "/comm")), "om_monitor");
  // The second run exits with 0 while the pid file still names the first process, which shows only
  // one monitor runs.
  EXPECT_EQ(Exec({bin_ + "/om_monitor", "-L", mon}).status, 0);
  EXPECT_EQ(pid_in("om_monitor"), pid);

  r = Tool("cm_ctl", {"query", "-v", "-C", "-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("[  CMServer State   ]"));

  // It supervises cm_agent and cm_server, run from its own directory with log directories
  // beside its own, and starts again the one that ended.
  auto supervised = [&](const std::string& name) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return Alive(pid_in(name)); }))
        << "no live " << name << " in " << pid_file(name) << " after 30 s";
    return pid_in(name);
  };
  int agent = supervised("cm_agent");
  int server = supervised("cm_server");
  ASSERT_TRUE(Alive(agent));
  ASSERT_TRUE(Alive(server));
  // cmdline starts with argv[0]; its first bin_.size() + 9 characters are compared, 9 being the
  // length of "/cm_agent".
  EXPECT_EQ(strings::TrimSpace(
                Read("/proc/" + std::to_string(agent) + "/cmdline").substr(0, bin_.size() + 9)),
            bin_ + "/cm_agent");
  // After SIGTERM the supervisor must record a new, live cm_server pid that differs from the old
  // one.
  kill(server, SIGTERM);
  EXPECT_TRUE(testkit::WaitUntil([&] {
    int p = pid_in("cm_server");
    return p != server && Alive(p);
  })) << "cm_server was not started again in 30 s";
  int again = pid_in("cm_server");
  EXPECT_NE(again, server);
  EXPECT_TRUE(Alive(again));

  // Stopped, it leaves what it started running, as the real one does.
  kill(pid, SIGTERM);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !Alive(pid); }))
      << "om_monitor " << pid << " still runs 30 s after SIGTERM";
  EXPECT_FALSE(Exists(pidfile));
  EXPECT_TRUE(Alive(agent));
  // The monitor no longer runs, so its children are ended by hand.
  kill(agent, SIGTERM);
  kill(again, SIGTERM);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !Alive(agent); }))
      << "cm_agent " << agent << " still runs 30 s after SIGTERM";
  EXPECT_TRUE(testkit::WaitUntil([&] { return !Alive(again); }))
      << "cm_server " << again << " still runs 30 s after SIGTERM";
}

}  // namespace
}  // namespace fakedb
