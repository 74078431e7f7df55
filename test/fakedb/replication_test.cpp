// A primary, a standby and a cascade standby on three loopback addresses answer consistent
// replication states through gs_ctl query and the WAL views, through build, a lost
// primary and a switchover.

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fakedb/fixture.h"
#include "test/fakedb/testkit.h"

namespace fakedb {
namespace {

using ::testing::HasSubstr;
using testkit::ParseQuery;
using testkit::QueryState;
using testkit::ReplConnInfo;
using testkit::WaitUntil;

struct Node {
  std::string name, addr, dir;
  int port = 0, ha = 0;
};

class ReplicationTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      Node n;
      n.name = "dn" + std::to_string(i + 1);
      n.addr = "127.0.0." + std::to_string(i + 1);
      n.port = testkit::FreePort();
      n.ha = testkit::FreePort();
      n.dir = InitDB(n.name, n.port);
      nodes_.push_back(n);
    }
    // The peers the install configures: everyone else for the primary and the standby, the
    // upstream and then the primary for the cascade standby; entries to a cascade marked.
    Peer(0, {{1, false}, {2, true}});
    Peer(1, {{0, false}, {2, true}});
    Peer(2, {{1, false}, {0, false}});
  }

  void Peer(int i, const std::vector<std::pair<int, bool>>& peers) {
    const Node& n = nodes_[i];
    std::vector<std::string> args = {"set", "-D", n.dir, "-c", "listen_addresses='" + n.addr + "'"};
    int k = 1;
    for (const auto& [p, cascade] : peers) {
      args.push_back("-c");
      args.push_back("replconninfo" + std::to_string(k++) + "=" +
                     ReplConnInfo(n.addr, n.ha, nodes_[p].addr, nodes_[p].ha, cascade));
    }
    auto r = Tool("gs_guc", args);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  QueryState Query(int i) {
    auto r = Tool("gs_ctl", {"-D", nodes_[i].dir, "query"});
    EXPECT_EQ(r.status, 0) << r.out;
    return ParseQuery(r.out);
  }

  // Polls until node i reports `state` (replication settles within a second or so on an idle
  // machine; a loaded one may take far longer); the last answer, for the caller's checks.
  QueryState WaitState(int i, const std::string& state, const std::string& role = "") {
    QueryState q;
    (void)WaitUntil([&] {
      q = Query(i);
      return q.state == state && (role.empty() || q.role == role);
    });
    return q;
  }

  std::vector<std::string> Gsql(int i, const std::string& sql, int* status = nullptr) {
    auto r = Tool("gsql", {"-U", "omm", "-d", "postgres", "-p", std::to_string(nodes_[i].port),
                           "-h", tmp_.path(), "-t", "-A", "-c", sql});
    if (status) *status = r.status;
    std::vector<std::string> rows;
    for (const std::string& l : strings::Split(r.out, "\n")) {
      if (!l.empty()) rows.push_back(l);
    }
    return rows;
  }

  std::vector<Node> nodes_;
};

TEST_F(ReplicationTest, ChainStatesAreConsistent) {
  ASSERT_EQ(Start(nodes_[0].dir, "primary").status, 0);
  ASSERT_EQ(Start(nodes_[1].dir, "standby").status, 0);
  ASSERT_EQ(Start(nodes_[2].dir, "cascade_standby").status, 0);

  // Each gs_initdb made its own system: nobody follows before a build.
  QueryState q = Query(1);
  EXPECT_EQ(q.role, "standby");
  EXPECT_EQ(q.state, "Need repair");
  EXPECT_EQ(q.detail, "System id not matched");
  EXPECT_EQ(Query(2).detail, "System id not matched");
  EXPECT_TRUE(Gsql(0, "SELECT channel FROM pg_stat_get_wal_senders()").empty());

  auto r =
      Tool("gs_ctl", {"-D", nodes_[1].dir, "build", "-b", "auto", "-M", "standby", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tool("gs_ctl",
           {"-D", nodes_[2].dir, "build", "-b", "auto", "-M", "cascade_standby", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;

  struct Want {
    std::string role, state, upstream;
  };
  const std::vector<Want> want = {{"primary", "Normal", ""},
                                  {"standby", "Normal", ""},
                                  {"cascade_standby", "Normal", "127.0.0.2"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(nodes_[i].name);
    q = WaitState(i, "Normal");
    EXPECT_EQ(q.role, want[i].role);
    EXPECT_EQ(q.state, want[i].state);
    EXPECT_EQ(q.detail, "Normal");
    EXPECT_EQ(q.upstream, want[i].upstream);
  }

  // The WAL views of both ends of each link name the same channel and location.
  std::string h1 = std::to_string(nodes_[0].ha), h2 = std::to_string(nodes_[1].ha),
              h3 = std::to_string(nodes_[2].ha);
  const std::string cols = "local_role,peer_role,sender_sent_location,channel";
  auto senders1 = Gsql(0, "SELECT " + cols + " FROM pg_stat_get_wal_senders()");
  auto senders2 = Gsql(1, "SELECT " + cols + " FROM pg_stat_get_wal_senders()");
  auto recv2 = Gsql(1,
                    "SELECT local_role,peer_role,receiver_received_location,channel FROM "
                    "pg_stat_get_wal_receiver()");
  auto recv3 = Gsql(2,
                    "SELECT local_role,peer_role,receiver_received_location,channel FROM "
                    "pg_stat_get_wal_receiver()");
  ASSERT_EQ(senders1.size(), 1u);
  ASSERT_EQ(senders2.size(), 1u);
  ASSERT_EQ(recv2.size(), 1u);
  ASSERT_EQ(recv3.size(), 1u);
  std::string lsn = strings::Split(senders1[0], "|")[2];
  EXPECT_EQ(senders1[0], "Primary|Standby|" + lsn + "|127.0.0.1:" + h1 + "-->127.0.0.2:" + h2);
  EXPECT_EQ(recv2[0], "Standby|Primary|" + lsn + "|127.0.0.2:" + h2 + "<--127.0.0.1:" + h1);
  EXPECT_EQ(senders2[0],
            "Standby|Cascade Standby|" + lsn + "|127.0.0.2:" + h2 + "-->127.0.0.3:" + h3);
  EXPECT_EQ(recv3[0], "Cascade Standby|Standby|" + lsn + "|127.0.0.3:" + h3 + "<--127.0.0.2:" + h2);
  EXPECT_TRUE(Gsql(0, "SELECT receiver_pid FROM pg_stat_get_wal_receiver()").empty());
  EXPECT_TRUE(Gsql(2, "SELECT sender_pid FROM pg_stat_get_wal_senders()").empty());
  // Every column the state detail asks for, in its order.
  auto all = Gsql(0,
                  "SELECT sender_pid,local_role,peer_role,peer_state,state,sender_sent_location,"
                  "sender_write_location,sender_flush_location,sender_replay_location,"
                  "receiver_received_location,receiver_write_location,receiver_flush_location,"
                  "receiver_replay_location,sync_percent,sync_state,sync_priority,"
                  "sync_most_available,channel FROM pg_stat_get_wal_senders()");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(strings::Split(all[0], "|").size(), 18u);

  // A write on the primary reaches both standbys; a standby refuses writes.
  int status = 0;
  EXPECT_EQ(Gsql(0, "ALTER ROLE " + CurrentUser() + " PASSWORD 'Changed@1'", &status),
            std::vector<std::string>{"ALTER ROLE"});
  auto moved = Gsql(0, "SELECT sender_sent_location FROM pg_stat_get_wal_senders()");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0], lsn);
  std::vector<std::string> got;
  (void)WaitUntil([&] {
    got = Gsql(2, "SELECT receiver_received_location FROM pg_stat_get_wal_receiver()");
    return got == moved;
  });
  EXPECT_EQ(got, moved);
  Gsql(1, "ALTER ROLE " + CurrentUser() + " PASSWORD 'x'", &status);
  EXPECT_EQ(status, 1);

  // The primary goes away: its standby loses it, the cascade keeps its standby.
  ASSERT_EQ(Tool("gs_ctl", {"-D", nodes_[0].dir, "stop", "-m", "immediate"}).status, 0);
  q = WaitState(1, "Need repair");
  EXPECT_EQ(q.detail, "Disconnected");
  EXPECT_EQ(Query(2).state, "Normal");
  ASSERT_EQ(Start(nodes_[0].dir, "primary").status, 0);
  EXPECT_EQ(WaitState(1, "Normal").detail, "Normal");

  // Switchover on the standby: the roles swap and the cascade follows a standby again.
  r = Tool("gs_ctl", {"-D", nodes_[1].dir, "switchover", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(WaitState(1, "Normal", "primary").role, "primary");
  q = WaitState(0, "Normal", "standby");
  EXPECT_EQ(q.role, "standby");
  EXPECT_EQ(q.state, "Normal");
  (void)WaitUntil([&] { return Query(2).upstream == "127.0.0.1"; });
  q = Query(2);
  EXPECT_EQ(q.state, "Normal");
  EXPECT_EQ(q.upstream, "127.0.0.1");
  EXPECT_EQ(ReadKV(nodes_[1].dir + "/fakedb.state")["role"], "primary");
  r = Tool("gs_ctl", {"-D", nodes_[1].dir, "restart", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(WaitState(1, "Normal").role, "primary") << "a start without -M keeps the last role";

  // Failover of a standby whose primary still runs gives two primaries, as it would.
  r = Tool("gs_ctl", {"-D", nodes_[0].dir, "failover", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Query(0).role, "primary");
  EXPECT_EQ(Query(1).role, "primary");
}

TEST_F(ReplicationTest, BuildNeedsARunningUpstream) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no primary running", {"-M", "standby"}, "no running primary"},
           {"no standby for a cascade", {"-M", "cascade_standby"}, "no running standby"},
           {"primary cannot be built", {"-M", "primary"}, "only for a standby"},
           {"unknown build mode", {"-b", "sideways", "-M", "standby"}, "invalid build mode"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-D", nodes_[1].dir, "build", "-t", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool("gs_ctl", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_FALSE(RunningPid(nodes_[1].dir));
  }
  // A standby whose only primary is a standby now follows nobody.
  ASSERT_EQ(Start(nodes_[0].dir, "standby").status, 0);
  auto r = Tool("gs_ctl", {"-D", nodes_[1].dir, "build", "-M", "standby", "-t", "5"});
  EXPECT_THAT(r.out, HasSubstr("no running primary"));
  // A cascade standby cannot be built from a standby that was not built itself.
  ASSERT_EQ(Tool("gs_ctl", {"-D", nodes_[0].dir, "stop"}).status, 0);
  ASSERT_EQ(Start(nodes_[0].dir, "primary").status, 0);
  ASSERT_EQ(Start(nodes_[1].dir, "standby").status, 0);
  r = Tool("gs_ctl", {"-D", nodes_[2].dir, "build", "-M", "cascade_standby", "-t", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("no running standby in state Normal"));
}

}  // namespace
}  // namespace fakedb
