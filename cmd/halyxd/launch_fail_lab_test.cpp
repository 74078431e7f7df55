// A launch that fails on one host, through the HTTP API: the standby's server cannot make its
// semaphores. The install is not rolled back after its set-up, so the failed status must say
// what it left on which host and the way out; the test then takes that way (stop, uninstall
// with the data and the user, create again) and finds the hosts as they were before.

#include <gtest/gtest.h>

#include "cmd/halyxd/road_lab_test.h"

namespace halyx {
namespace {

using namespace roadtest;

class LaunchFailLabTest : public RoadFixture {
 protected:
  static void SetUpTestSuite() { SetUpRoad(2); }
};

TEST_F(LaunchFailLabTest, FailedLaunchSaysTheWayOutAndTheWayOutLeavesCleanHosts) {
  const lab::Host& standby = Current().Direct(1);
  // The standby's host makes its server die at start, as a kernel short of semaphores does.
  ASSERT_TRUE(Current()
                  .Exec(standby,
                        "mkdir -p /etc/fakedb && printf 'FATAL:  could not create semaphores: No "
                        "space left on device\\n' > /etc/fakedb/.fakedb_fail_vorelin && chmod 644 "
                        "/etc/fakedb/.fakedb_fail_vorelin")
                  .ok());
  std::vector<std::map<std::string, std::string>> before = {Changes(0), Changes(1)};
  Start();
  const Plan p{"lf", "lfu", "/opt/lf", 27600, {"primary", "standby"}};
  const std::string body = CreateBody(p).dump();
  Answer created = Call("POST", "/api/clusters", body);
  ASSERT_EQ(created.code(), 1) << created.body;

  Json status = AwaitDeployed("lf");
  ASSERT_EQ(status.value("status", ""), "failed") << status.dump(1);
  const std::string error = status.value("error", "");
  // The primary's start may have ended before the standby's failed, or been cut short by it.
  EXPECT_TRUE(Contains(error, "log_dir /opt/lf/log, database started; ") ||
              Contains(error,
                       "log_dir /opt/lf/log, database start interrupted (its server may "
                       "run); "))
      << error;
  for (const std::string& part :
       {Addr(0) + ": user lfu (made by the install), app_dir /opt/lf/app, data_dir /opt/lf/data",
        Addr(1) + ": user lfu (made by the install), app_dir /opt/lf/app, data_dir /opt/lf/data",
        std::string("log_dir /opt/lf/log, database not started)"),
        std::string("stop the cluster, uninstall it with delete_data and delete_user, then "
                    "create it again"),
        std::string("could not create semaphores")}) {
    EXPECT_TRUE(Contains(error, part)) << part << "\nin: " << error;
  }
  const std::string log = status.value("log", "");
  EXPECT_TRUE(Contains(log, "[Notice for " + Addr(1) + "]") && Contains(log, "kernel.sem")) << log;
  EXPECT_FALSE(Contains(log, "[Notice for " + Addr(0) + "]")) << log;
  // A long error of a host goes to the metadata home's log directory, named by its path.
  if (Contains(log, "error message too long")) {
    const fs::path file = home_ / "log" / ("halyx-install-" + Addr(1) + ".err.log");
    EXPECT_TRUE(Contains(log, "store to file " + file.string())) << log;
    EXPECT_TRUE(fs::exists(file));
  }

  // The way out the error names.
  Answer stop = Call("PUT", "/api/clusters/lf/stop");
  ASSERT_EQ(stop.code(), 1) << stop.body;
  Answer un =
      Call("DELETE", "/api/clusters/lf/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
  ExpectHostsAsBefore(2, p.user, before);

  // Mended, the same create installs the cluster whole.
  ASSERT_TRUE(Current().Exec(standby, "rm -f /etc/fakedb/.fakedb_fail_vorelin").ok());
  created = Call("POST", "/api/clusters", body);
  ASSERT_EQ(created.code(), 1) << created.body;
  status = AwaitDeployed("lf");
  EXPECT_EQ(status.value("status", ""), "success") << status.dump(1);
}

}  // namespace
}  // namespace halyx
