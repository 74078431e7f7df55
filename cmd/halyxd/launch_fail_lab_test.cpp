// A set-up and then a launch that fail on one host, through the HTTP API. The standby's
// gs_initdb fails first: the failed status names the host, the user, the task and the tool's
// error, and that the rollback left the hosts as they were. Then its server cannot make its
// semaphores: the install is not rolled back after its set-up, so the failed status must say
// what it left on which host and the way out; the test then takes that way (stop, uninstall
// with the data and the user, create again) and finds the hosts as they were before. Each
// refusal of a create of the name says what can work then.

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
  Start();
  const Plan p{"lf", "lfu", "/opt/lf", 27600, {"primary", "standby"}};
  const std::string body = CreateBody(p).dump();

  // The standby's gs_initdb fails: where, why, and the rollback's outcome.
  ASSERT_TRUE(Current()
                  .Exec(standby,
                        "mkdir -p /etc/fakedb && printf 'gs_initdb: no space left on device\\n' > "
                        "/etc/fakedb/.fakedb_fail_gs_initdb && chmod 644 "
                        "/etc/fakedb/.fakedb_fail_gs_initdb")
                  .ok());
  std::vector<std::map<std::string, std::string>> before = {Changes(0), Changes(1)};
  Answer created = Call("POST", "/api/clusters", body);
  ASSERT_EQ(created.code(), 1) << created.body;
  Json status = AwaitDeployed("lf");
  ASSERT_EQ(status.value("status", ""), "failed") << status.dump(1);
  const std::string setup = status.value("error", "");
  const std::string where = "setup db failed: " + Addr(1) +
                            "/lfu: the database is initializing, please wait a few minutes: ";
  EXPECT_EQ(setup.substr(0, where.size()), where) << setup;
  EXPECT_TRUE(Contains(setup, "gs_initdb: no space left on device")) << setup;
  EXPECT_FALSE(Contains(setup, Addr(0) + "/lfu")) << setup;
  const std::string undone = "; rolled back: what this install changed on the hosts is undone";
  ASSERT_GE(setup.size(), undone.size());
  EXPECT_EQ(setup.substr(setup.size() - undone.size()), undone) << setup;
  ExpectHostsAsBefore(2, p.user, before);
  ASSERT_TRUE(Current().Exec(standby, "rm -f /etc/fakedb/.fakedb_fail_gs_initdb").ok());
  // Rolled back, the install can be tried again with an override.
  Answer again = Call("POST", "/api/clusters", body);
  EXPECT_EQ(again.code(), 2) << again.body;
  EXPECT_TRUE(Contains(again.error(),
                       "(its install failed; a create with ?override=true "
                       "retries it)"))
      << again.body;

  // The standby's host makes its server die at start, as a kernel short of semaphores does.
  ASSERT_TRUE(Current()
                  .Exec(standby,
                        "printf 'FATAL:  could not create semaphores: No "
                        "space left on device\\n' > /etc/fakedb/.fakedb_fail_vorelin && chmod 644 "
                        "/etc/fakedb/.fakedb_fail_vorelin")
                  .ok());
  before = {Changes(0), Changes(1)};
  created = Call("POST", "/api/clusters?override=true", body);
  ASSERT_EQ(created.code(), 1) << created.body;

  status = AwaitDeployed("lf");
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

  // With the set-up on the hosts, a create of the name is told to uninstall first.
  Answer refused = Call("POST", "/api/clusters", body);
  EXPECT_EQ(refused.code(), 2) << refused.body;
  EXPECT_TRUE(Contains(refused.error(),
                       "(its hosts hold what an install of it made: stop the "
                       "cluster and uninstall it with delete_data and "
                       "delete_user, then create it again)"))
      << refused.body;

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
