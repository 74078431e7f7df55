// The direct start of a node against a fake host: the wait it hands gs_ctl.
#include <gtest/gtest.h>

#include "internal/consts/consts.h"
#include "pkg/install/fake_hosts_test.h"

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
  // The failure comes last, so nothing is cancelled before it.
  Fake(hosts[2])->OnDelay("start -M standby", 300ms).On("start -M standby", "no space left", 1);
  Option opt;
  opt.AssumeYes = true;
  auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), nullptr, Factory());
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

}  // namespace
}  // namespace halyx::install::faketest
