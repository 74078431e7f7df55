// The cluster state query on fake hosts: the verdict, the records and what is saved.
#include "internal/clusterinfo/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "internal/clusterinfo/fixtures_test.h"
#include "internal/executor/shell.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"

namespace halyx::clusterinfo {
namespace {

using testutil::CMServer;
using testutil::Fakes;
using testutil::MakeConfig;
using testutil::QueryAndCM;
using testutil::Server;

// Builds a DNState with only the role, the state and the id set, which is all ClusterVerdict reads
// here; the id defaults to 0 and matters only for rows that pass a failed-over set, where ids 1
// and 2 tie an instance to that set.
DNState Dn(const char* role, const char* state, int64_t id = 0) {
  DNState s;
  s.ID = id;
  s.Role = role;
  s.State = state;
  return s;
}

// Each label starts with the number of the rule it exercises. The table also pins some edge cases:
// an empty instance list counts as Stopped; role matching is case-sensitive, so "Primary" is no
// primary; a second primary counts whatever its state; and an unreachable primary next to a
// reachable one is not counted as a second primary.
TEST(VerdictTest, OneRowPerRule) {
  struct Case {
    const char* rule;
    std::vector<DNState> states;
    const char* want;
    // Ids of instances that stepped down from primary. It defaults to empty so the earlier rows
    // need not give it. With {1}, an unreachable standby with id 1 makes the verdict Degraded,
    // where rule 6 alone would give Normal.
    std::set<int64_t> failed_over = {};
  } cases[] = {
      {"1 every instance stopped", {Dn("primary", "Stopped"), Dn("standby", "Stopped")}, "Stopped"},
      {"1 no instance asked", {}, "Stopped"},
      {"2 the primary stopped, standbys running",
       {Dn("primary", "Stopped"), Dn("standby", "Normal")},
       "Unavailable"},
      {"2 a capital Primary is no primary",
       {Dn("Primary", "Normal"), Dn("standby", "Normal")},
       "Unavailable"},
      {"3 two running primaries",
       {Dn("primary", "Normal"), Dn("primary", "Normal")},
       "MultiPrimary"},
      {"3 a second primary that is not Normal still counts",
       {Dn("primary", "Normal"), Dn("primary", "Starting")},
       "MultiPrimary"},
      {"4 the primary is starting",
       {Dn("primary", "Starting"), Dn("standby", "Normal")},
       "Unavailable"},
      {"4 the primary's host is unreachable",
       {Dn("primary", "SSH Disconnect"), Dn("standby", "Normal")},
       "Unavailable"},
      {"5 a standby stopped", {Dn("primary", "Normal"), Dn("standby", "Stopped")}, "Degraded"},
      {"5 a standby needs repair",
       {Dn("primary", "Normal"), Dn("standby", "Need repair")},
       "Degraded"},
      {"5 unknown", {Dn("primary", "Normal"), Dn("cascade_standby", "Unknown")}, "Degraded"},
      {"5 coredump", {Dn("primary", "Normal"), Dn("standby", "Coredump")}, "Degraded"},
      {"6 a standby's host unreachable alone is not degraded",
       {Dn("primary", "Normal"), Dn("standby", "SSH Disconnect")},
       "Normal"},
      {"6 all normal",
       {Dn("primary", "Normal"), Dn("standby", "Normal"), Dn("cascade_standby", "Normal")},
       "Normal"},
      // A failover away from an instance whose host is down.
      {"an unreachable primary beside a reachable one is no second primary",
       {Dn("primary", "SSH Disconnect"), Dn("primary", "Normal"), Dn("standby", "Normal")},
       "Degraded"},
      {"the reachable primary decides",
       {Dn("primary", "SSH Disconnect"), Dn("primary", "Starting")},
       "Unavailable"},
      {"two reachable primaries still are two",
       {Dn("primary", "SSH Disconnect"), Dn("primary", "Normal"), Dn("primary", "Normal")},
       "MultiPrimary"},
      {"stepped down from primary while unreachable",
       {Dn("standby", "SSH Disconnect", 1), Dn("primary", "Normal", 2)},
       "Degraded",
       {1}},
      {"stepped down, and answering again",
       {Dn("standby", "Normal", 1), Dn("primary", "Normal", 2)},
       "Normal",
       {1}},
  };
  // The rule label is printed with any mismatch, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(ClusterVerdict(c.states, c.failed_over), c.want) << c.rule;
}

TEST(ParseCMStateTest, Lines) {
  std::map<std::string, int64_t> ports = {{"10.0.0.1", 15300}, {"10.0.0.2", 15400}};
  // The three header lines that come before the rows in every case that carries a table.
  const std::string head =
      "[  CMServer State   ]\nnode        node_ip         instance                 state\n"
      "-------------------------------------------------------------------\n";
  // The cases show the parser keeps only rows of exactly five fields after the header. A six-field
  // row is dropped, whether it is a real row or the tool's error text. Output that is empty, too
  // short or lacks the table yields false.
  struct Case {
    const char* name;
    std::string output;
    bool ok;
    std::vector<std::string> rows;  // "host ip id role port"
  } cases[] = {
      {"two servers",
       head + "1  h1 10.0.0.1 1 Primary\n2  h2 10.0.0.2 2 Standby",
       true,
       {"h1 10.0.0.1 1 Primary 15300", "h2 10.0.0.2 2 Standby 15400"}},
      {"six fields and an unknown address",
       head + "1  h1 10.0.0.1 1 Primary extra\n3  h3 10.0.0.3 3 Standby",
       true,
       {"h3 10.0.0.3 3 Standby 0"}},
      {"error text of the tool is cut",
       head + "1  h1 10.0.0.1 1 Primary\ncm_ctl: can't connect 2 3 4",
       true,
       {"h1 10.0.0.1 1 Primary 15300"}},
      {"too short", "[  CMServer State   ]\nnode\n", false, {}},
      {"the tool cannot even start", "cm_ctl: can't connect to cm_server.\nh\ni\nj\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseCMState returns the parsed states and the success flag as a pair.
    auto [states, ok] = ParseCMState(c.output, ports);
    EXPECT_EQ(ok, c.ok);
    std::vector<std::string> rows;
    for (const CMState& s : states) {
      // Each state is flattened to one string so a mismatch shows whole rows. The ID is a string
      // here and is joined as is; only the port needs converting.
      rows.push_back(s.HostName + " " + s.IP + " " + s.ID + " " + s.Role + " " +
                     std::to_string(s.Port));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The JSON keys must keep declaration order, so the whole dump is compared as one string. An unset
// Detail and unset CMStates come out as null, and an empty receiver list comes out as [].
TEST(StateJSONTest, KeysInOrder) {
  State s;
  s.DBVersion = "Vorelin 3.0.3 (build abc)";
  s.ClusterName = "c1";
  s.ClusterState = "Normal";
  DNState d;
  d.ClusterName = "c1";
  d.ID = 1;
  d.IP = "10.0.0.1";
  d.Port = 26000;
  d.User = "omm";
  d.NodeName = "dn_1";
  d.Role = "primary";
  d.State = "Normal";
  DNStateDetail detail;
  detail.Title = "10.0.0.1:26000(dn_1)";
  // Senders is a list of rows, each a list of key/value pairs: here one row holding one pair,
  // which serialises with "Key" and "Value" members.
  detail.Senders = {{{"sender_pid", "42"}}};
  d.Detail = detail;
  // The second instance, built by Dn with no Detail, shows the default value of every other field
  // in the dump.
  s.DNStates = {d, Dn("standby", "Stopped")};
  EXPECT_EQ(
      ToJSON(s).dump(),
      R"j({"db_version":"Vorelin 3.0.3 (build abc)","cluster_name":"c1","cluster_state":"Normal",)j"
      R"j("hide_cluster_state":false,"dn_states":[{"cluster_name":"c1","id":1,"ip":"10.0.0.1",)j"
      R"j("port":26000,"user":"omm","node_name":"dn_1","upstream":"","role":"primary",)j"
      R"j("state":"Normal","state_reason":"","detail":{"title":"10.0.0.1:26000(dn_1)","role":"",)j"
      R"j("data_dir":"","az_name":"","senders":[[{"Key":"sender_pid","Value":"42"}]],)j"
      R"j("receiver":[]}},{"cluster_name":"","id":0,"ip":"","port":0,"user":"","node_name":"",)j"
      R"j("upstream":"","role":"standby","state":"Stopped","state_reason":"","detail":null}],)j"
      R"j("cm_states":null})j");
  // Aggregate order is id, ip, port, host name, role, which is also the order of the keys checked
  // below.
  s.CMStates = std::vector<CMState>{{"1", "10.0.0.1", 15300, "h1", "Primary"}};
  EXPECT_EQ(ToJSON(s)["cm_states"].dump(),
            R"j([{"id":"1","ip":"10.0.0.1","port":15300,"host_name":"h1","role":"Primary"}])j");
}

TEST(RowsToKVTest, ShortAndLongRows) {
  std::vector<std::string> cols = {"a", "b", "c"};
  // Cells are paired with column names by position. The four-cell row is cut to the three columns.
  // The one-cell row keeps its single cell, and only its value is checked.
  auto kv = RowsToKV({{"1", "2", "3", "4"}, {"x"}}, cols);
  ASSERT_EQ(kv.size(), 2u);
  ASSERT_EQ(kv[0].size(), 3u);
  EXPECT_EQ(kv[0][2].Key, "c");
  EXPECT_EQ(kv[0][2].Value, "3");
  ASSERT_EQ(kv[1].size(), 1u);
  EXPECT_EQ(kv[1][0].Value, "x");
  // These counts pin the column lists used for sender and receiver details, so adding or removing
  // a column fails here first.
  EXPECT_EQ(WalSenderColumns().size(), 18u);
  EXPECT_EQ(WalReceiverColumns().size(), 15u);
}

// A primary, a standby and a cascade standby on three fake hosts, all running.
class QueryTest : public ::testing::Test {
 protected:
  // Runs before every test and again when a looped test calls it by hand. This resets roles and
  // the cascade standby's upstream, which a query that saw a role change rewrites in these shared
  // server objects.
  void SetUp() override {
    p_ = Server("10.0.0.1", 1, "primary");
    s_ = Server("10.0.0.2", 2, "standby");
    c_ = Server("10.0.0.3", 3, "cascade_standby");
    c_->UpstreamHost = "10.0.0.2";
  }
  void Build(bool cm = false) {
    // Listed out of id order: the answer is sorted by id.
    cfg_ = cm ? MakeConfig({s_, p_, c_}, {CMServer("10.0.0.1", 1), CMServer("10.0.0.2", 2)})
              : MakeConfig({s_, p_, c_});
    cfg_.Global->EnableCM = cm;
    auto ci = NewClusterInfo(&cfg_, fakes_.Factory());
    ASSERT_OK(ci);
    ci_ = *ci;
    // The three-line answer is what turns into the version string checked in
    // WholeClusterWithDetail.
    for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      fakes_.Of(host)->On("version.cfg", "Vorelin-3.0.3\n92258\nc0ffee");
    }
  }
  // Makes a host's instance look running. Status answers 0, where 3 elsewhere means stopped. A
  // command ending in query" answers with the local_role and db_state lines, plus any extra lines,
  // such as a channel.
  void Answer(const std::string& host, const std::string& role, const std::string& state,
              const std::string& extra = "") {
    fakes_.Of(host)
        ->On("status", "0")
        .On("query\"$", "local_role : " + role + "\ndb_state : " + state + "\n" + extra);
  }
  // Lists "id:role" in answer order, so one comparison checks both the sort by id and the
  // lowercase role that was reported.
  std::vector<std::string> Ids(const State& st) {
    std::vector<std::string> out;
    for (const DNState& d : st.DNStates) out.push_back(std::to_string(d.ID) + ":" + d.Role);
    return out;
  }

  // The per-test metadata home where saved topologies and their backups land. Looped tests make
  // their own home per row so one row's saved file cannot leak into the next.
  testutil::MetadataHome home_;
  // Per-host fake executors. The rules registered on them decide every answer, and their recorded
  // commands are checked afterwards.
  Fakes fakes_;
  v1::DBServerPtr p_, s_, c_;
  v1::Config cfg_;
  ClusterInfoPtr ci_;
};

// A full query with detail asked. Only Normal instances get detail: senders for the primary, a
// receiver for each standby, and no sender query on a cascade standby.
TEST_F(QueryTest, WholeClusterWithDetail) {
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  Answer("10.0.0.2", "Standby", "Normal");
  Answer("10.0.0.3", "Cascade Standby", "Normal", "channel : 10.0.0.3:26001<--10.0.0.2:26001");
  // One sender row of five pipe-separated cells becomes five key/value pairs, the fifth keyed
  // "state".
  fakes_.Of("10.0.0.1")->On("wal_senders", "101|Primary|Standby|Normal|Streaming");
  // The standby reports no senders (an empty answer gives an empty list) and one receiver row.
  fakes_.Of("10.0.0.2")->On("wal_senders", "").On("wal_receiver", "201|Standby|Primary");
  fakes_.Of("10.0.0.3")->On("wal_receiver", "301|Cascade Standby");

  // The first field is a host filter, left empty here; the second asks for replication detail.
  StatusOption opt{"", true};
  // An empty instance list asks the whole cluster, so all three instances come back.
  auto st = ci_->QueryClusterState(Context::Background(), {}, &opt);
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  EXPECT_EQ(st->DBVersion, "Vorelin 3.0.3 (build c0ffee)");
  EXPECT_EQ(st->ClusterName, "c1");
  EXPECT_FALSE(st->HideClusterState);
  // Build() left CM disabled, so no CM query runs and CMStates stays unset.
  EXPECT_FALSE(st->CMStates.has_value());
  // The config lists the servers as s_, p_, c_, yet the answer is in id order.
  EXPECT_EQ(Ids(*st), (std::vector<std::string>{"1:primary", "2:standby", "3:cascade_standby"}));
  EXPECT_EQ(st->DNStates[2].Upstream, "10.0.0.2");
  EXPECT_EQ(st->DNStates[1].NodeName, "dn_2");

  const auto& dp = st->DNStates[0].Detail;
  ASSERT_TRUE(dp.has_value());
  EXPECT_EQ(dp->Title, "10.0.0.1:26000(dn_1)");
  ASSERT_EQ(dp->Senders.size(), 1u);
  // The five pairs carry the names of the first five sender columns.
  ASSERT_EQ(dp->Senders[0].size(), 5u);
  EXPECT_EQ(dp->Senders[0][4].Key, "state");
  EXPECT_EQ(dp->Senders[0][4].Value, "Streaming");
  EXPECT_TRUE(dp->Receiver.empty());
  const auto& ds = st->DNStates[1].Detail;
  ASSERT_TRUE(ds.has_value());
  EXPECT_TRUE(ds->Senders.empty());
  ASSERT_EQ(ds->Receiver.size(), 1u);
  EXPECT_EQ(ds->Receiver[0][0].Key, "receiver_pid");
  const auto& dc = st->DNStates[2].Detail;
  ASSERT_TRUE(dc.has_value());
  EXPECT_TRUE(dc->Senders.empty());
  EXPECT_EQ(dc->Receiver.size(), 1u);
  for (const std::string& cmd : fakes_.Of("10.0.0.3")->Commands()) {
    EXPECT_EQ(cmd.find("wal_senders"), std::string::npos) << "a cascade standby sends nothing";
  }
  // Every reported role matched the config, so no topology is written.
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1"))) << "no role changed";
}

// A standby that needs repair and a stopped cascade standby get no detail even though detail is
// asked, and no sender or receiver rule is registered for them. The Normal primary plus a Need
// repair standby give Degraded under rule 5.
TEST_F(QueryTest, DetailOnlyForNormalInstances) {
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  Answer("10.0.0.2", "Standby", "Need repair");
  // Status 3 marks the instance stopped, so no query rule is needed on this host.
  fakes_.Of("10.0.0.3")->On("status", "3");
  StatusOption opt{"", true};
  auto st = ci_->QueryClusterState(Context::Background(), {}, &opt);
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Degraded");
  EXPECT_TRUE(st->DNStates[0].Detail.has_value());
  EXPECT_FALSE(st->DNStates[1].Detail.has_value());
  EXPECT_FALSE(st->DNStates[2].Detail.has_value());
  EXPECT_EQ(st->DNStates[2].Role, "cascade_standby") << "a stopped instance keeps its role";
  EXPECT_EQ(st->DNStates[2].Upstream, "10.0.0.2");
}

// A standby that now reports itself primary beside the configured primary gives MultiPrimary. The
// change is applied to the shared server object and saved, with the new primary first in the
// stored list.
TEST_F(QueryTest, TwoPrimariesAreSavedOnce) {
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  // The local_role "Normal" is taken as primary, which s_->Role confirms below.
  Answer("10.0.0.2", "Normal", "Normal");  // a failed-over standby
  Answer("10.0.0.3", "Cascade Standby", "Normal");
  auto st = ci_->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "MultiPrimary");
  EXPECT_EQ(s_->Role, "primary");
  // Reads back the topology that the query saved under the cluster name.
  auto stored = metadata::GetConfig("c1");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->DBServers[0]->Role, "primary");
  EXPECT_EQ(stored->DBServers[0]->Host, "10.0.0.2");

  // The same answers again: nothing changed, so no new file and no backup.
  ASSERT_OK(ci_->QueryClusterState(Context::Background()));
  ASSERT_OK(ci_->QueryClusterState(Context::Background()));
  // Zero backups after three queries means the repeats found nothing changed and wrote nothing
  // over the first save.
  EXPECT_EQ(home_.Backups("c1"), 0u);
}

// The configured primary's host is down and a standby took over: one primary is saved, the
// reachable one, and the CM query runs there.
TEST_F(QueryTest, FailoverFromAnUnreachablePrimary) {
  const std::string cm =
      "[  CMServer State   ]\nnode  node_ip instance state\n-----\n"
      "1  h1 10.0.0.1 1 Down\n2  h2 10.0.0.2 2 Primary";
  struct Row {
    const char* name;
    bool refresh_first;  // as the state route asks
  } rows[] = {{"the query alone", false}, {"a refresh, then the query", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh home and fresh fakes, and p_ and s_ get their configured roles back,
    // because the previous row demoted p_ and promoted s_ in place.
    testutil::MetadataHome home;
    fakes_ = Fakes();
    p_->Role = "primary";
    s_->Role = "standby";
    Build(true);
    fakes_.Of("10.0.0.1")->OnError("status", executor::MakeSSHConnectError(Errorf("timed out")));
    Answer("10.0.0.2", "Primary", "Normal");
    Answer("10.0.0.3", "Cascade Standby", "Normal", "channel : 10.0.0.3:26001<--10.0.0.2:26001");
    // Asked with the query of the primary the model holds, else on its own.
    fakes_.Of("10.0.0.2")
        ->On("query && ", QueryAndCM("local_role : Primary\ndb_state : Normal", cm))
        .On("cm_ctl query", cm);
    // The refresh row checks that a refresh done first leaves the query's answer and the saved
    // topology the same as the query alone.
    if (row.refresh_first) {
      ASSERT_OK(ci_->RefreshConfig(Context::Background()));
    }
    auto st = ci_->QueryClusterState(Context::Background());
    ASSERT_OK(st);
    // Degraded, not Normal: the instance that stepped down is unreachable, which the failed-over
    // rule in ClusterVerdict counts.
    EXPECT_EQ(st->ClusterState, "Degraded");
    // The configured primary is listed as standby and the reachable host as primary.
    EXPECT_EQ(Ids(*st), (std::vector<std::string>{"1:standby", "2:primary", "3:cascade_standby"}));
    EXPECT_EQ(st->DNStates[0].State, "SSH Disconnect");
    EXPECT_EQ(ci_->GetPrimary()->DBServer->Host, "10.0.0.2");
    auto stored = metadata::GetConfig("c1");
    ASSERT_OK(stored);
    std::vector<std::string> roles;
    for (const auto& db : stored->DBServers) roles.push_back(db->Host + ":" + db->Role);
    // In the saved list the new primary comes first, followed by the rest in config order.
    EXPECT_EQ(roles, (std::vector<std::string>{"10.0.0.2:primary", "10.0.0.1:standby",
                                               "10.0.0.3:cascade_standby"}));
    ASSERT_TRUE(st->CMStates.has_value()) << "asked on the reachable primary";
    EXPECT_EQ(st->CMStates->size(), 2u);
    // No uploaded script is sent to the unreachable host; the fake records uploads as commands
    // starting with "script".
    for (const std::string& cmd : fakes_.Of("10.0.0.1")->Commands()) {
      EXPECT_FALSE(cmd.starts_with("script")) << cmd;
    }
  }
}

// A primary that did not say so steps down when another did; the rows of running hosts show
// what they said.
TEST_F(QueryTest, OnlyReportedPrimariesAreSaved) {
  struct Row {
    const char* name;
    std::function<void(testing::FakeExecutor&)> old_primary;
    const char* verdict;
    const char* row;  // the old primary's row
  } rows[] = {
      {"stopped", [](testing::FakeExecutor& f) { f.On("status", "3"); }, "Degraded", "1:standby"},
      {"running without a role word",
       [](testing::FakeExecutor& f) {
         // "Pending" is no role word. The instance runs and its row shows "pending", so the
         // verdict stays Normal, yet the demotion still happens because another host reported
         // Primary.
         f.On("status", "0").On("query\"$", "local_role : Pending\ndb_state : Normal");
       },
       "Normal", "1:pending"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::MetadataHome home;
    fakes_ = Fakes();
    p_->Role = "primary";
    s_->Role = "standby";
    Build();
    row.old_primary(*fakes_.Of("10.0.0.1"));
    Answer("10.0.0.2", "Primary", "Normal");
    Answer("10.0.0.3", "Cascade Standby", "Normal");
    auto st = ci_->QueryClusterState(Context::Background());
    ASSERT_OK(st);
    EXPECT_EQ(st->ClusterState, row.verdict);
    EXPECT_EQ(Ids(*st)[0], row.row);
    EXPECT_EQ(p_->Role, "standby");
    auto stored = metadata::GetConfig("c1");
    ASSERT_OK(stored);
    EXPECT_EQ(stored->GetPrimary()->Host, "10.0.0.2");
    EXPECT_EQ(stored->DBServers[1]->Role, "standby");
  }
}

// Roles that are not recognised words, here "Pending" and an empty one, change no configured role
// and write no topology. The answer still shows the lowercased word the host sent.
TEST_F(QueryTest, OddRolesChangeNothing) {
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  Answer("10.0.0.2", "Pending", "Normal");
  Answer("10.0.0.3", "", "Normal");
  auto st = ci_->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(s_->Role, "standby");
  EXPECT_EQ(c_->Role, "cascade_standby");
  EXPECT_EQ(st->DNStates[1].Role, "pending") << "the answer shows what the host said";
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1")));
}

// Asks one instance without options. Instances follows config order, so Instances[0] is the
// standby on 10.0.0.2. The verdict covers only that standby, and with no primary in the set it is
// Unavailable. HideClusterState marks it as partial, and the CM query still runs on the primary's
// host.
TEST_F(QueryTest, SubsetHidesTheVerdictButStillAsksCM) {
  Build(true);
  Answer("10.0.0.2", "Standby", "Normal");
  fakes_.Of("10.0.0.1")
      ->On("cm_ctl query",
           "[  CMServer State   ]\nnode  node_ip instance state\n-----\n"
           "1  h1 10.0.0.1 1 Primary\n2  h2 10.0.0.2 2 Standby");
  auto st = ci_->QueryClusterState(Context::Background(), {ci_->Instances[0]}, nullptr);
  ASSERT_OK(st);
  EXPECT_TRUE(st->HideClusterState);
  EXPECT_EQ(st->DNStates.size(), 1u);
  EXPECT_EQ(st->ClusterState, "Unavailable") << "the verdict covers the standby alone";
  ASSERT_TRUE(st->CMStates.has_value());
  ASSERT_EQ(st->CMStates->size(), 2u);
  EXPECT_EQ((*st->CMStates)[1].Port, 15300);
  EXPECT_TRUE(fakes_.Of("10.0.0.3")->Commands().empty()) << "only the asked instance is asked";

  // The CM query runs on the primary as its database user, by the tool's full path.
  const auto cmds = fakes_.Of("10.0.0.1")->Commands();
  ASSERT_FALSE(cmds.empty());
  // The last command on the primary's host is the CM query. It is wrapped as `su - <user> -c "bash
  // -c ...`, calls the tool by the application directory's full path, and merges stderr into the
  // awk filter.
  EXPECT_NE(cmds.back().find("; /opt/halyx/app/bin/cm_ctl query -v -C -i 2>&1 | awk "),
            std::string::npos)
      << cmds.back();
  EXPECT_TRUE(cmds.back().starts_with("su - omm -c \"bash -c ")) << cmds.back();

  // With a non-empty host filter, no CM query runs at all.
  StatusOption one_host{"10.0.0.2", false};
  st = ci_->QueryClusterState(Context::Background(), {ci_->Instances[0]}, &one_host);
  ASSERT_OK(st);
  EXPECT_FALSE(st->CMStates.has_value()) << "a host filter asks no CM state";
}

// A CM query that fails, asked with the primary's query or on its own (the primary's answer
// did not carry it), leaves the CM states null and the rest of the answer as it is.
TEST_F(QueryTest, UnreadableCMStatesLeaveThemNull) {
  // In the first row the primary's combined query carries a failing CM part. In the second the
  // combined answer lacks the CM part, so the standalone CM query is asked, and it fails too.
  const struct {
    const char* name;
    std::string with_query;  // the answer of the primary's query that asks the CM state too
  } rows[] = {
      {"with the primary's query",
       QueryAndCM("local_role : Primary\ndb_state : Normal", "su: Authentication failure", 1)},
      {"on its own", "local_role : Primary\ndb_state : Normal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::MetadataHome home;
    fakes_ = Fakes();
    Build(true);
    // The third argument gives the failing rule a nonzero exit status, as it does in other rules
    // of these fakes.
    fakes_.Of("10.0.0.1")
        ->On("status", "0")
        .On("query && ", row.with_query)
        .On("cm_ctl query", "su: Authentication failure", 1);
    Answer("10.0.0.2", "Standby", "Normal");
    Answer("10.0.0.3", "Cascade Standby", "Normal");
    auto st = ci_->QueryClusterState(Context::Background());
    ASSERT_OK(st);
    // A failed CM query leaves CMStates unset, and the verdict and roles still come from the
    // instance answers.
    EXPECT_FALSE(st->CMStates.has_value());
    EXPECT_EQ(st->ClusterState, "Normal");
    EXPECT_EQ(st->DNStates[0].Role, "primary");
  }
}

// Runs the commands of the database user (`su - omm -c CMD`) with the local bash as a host
// would, as `bash -c CMD`: the quoting of every layer, the exit status and the combined
// output are real. Other commands go to the fake.
class LocalUserCommands : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  // Only commands that both start with the su prefix and mention the CM tool run in a local bash.
  // Everything else goes to the wrapped fake. The su prefix is replaced by "bash -c " so the
  // quoted argument reaches bash exactly as su would pass it on.
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    const std::string su = "su - omm -c ";
    if (!command.starts_with(su) || command.find("cm_ctl") == std::string::npos) {
      return ForwardingExecutor::Exec(ctx, command);
    }
    return testing::RunLocalBash("bash -c " + command.substr(su.size()), command);
  }
};

// The CM state query through a real shell, with a cm_ctl of the test's own in the
// application directory: a cm_ctl that fails or is missing fails the CM query, whose states
// are then null; a long answer is read whole.
TEST_F(QueryTest, CMStateScriptInARealShell) {
  // A CM tool body that prints a two-row server table followed by a cluster section.
  const std::string servers =
      "echo '[  CMServer State   ]'; echo; echo 'node  node_ip instance state'; echo '-----'; "
      "echo '1  h1 10.0.0.1 1 Primary'; echo '2  h2 10.0.0.2 2 Standby'; "
      "echo '[   Cluster State   ]'; echo 'cluster_state   : Normal'";
  struct Row {
    const char* name;
    std::optional<std::string> cm_ctl;  // the body of bin/cm_ctl; none for no file
    std::optional<size_t> states;       // none for null
  } rows[] = {
      {"no cm_ctl", std::nullopt, std::nullopt},
      {"cm_ctl fails", "echo \"cm_ctl: can't connect to cm_server.\"; exit 1", std::nullopt},
      {"cm_ctl fails after its table", servers + "; exit 3", std::nullopt},
      {"cm_ctl answers", servers, 2},
      {"a long answer after the section", servers + "; seq 1 300000", 2},
  };
  // Asked on its own (every instance stopped), and with the query of a running primary.
  for (const bool running : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(running ? "with the primary's query" : "on its own");
      testing::ScopedTempDir app;
      // Only the bin directory is created. cm_ctl is written only when the row gives a body, so
      // the "no cm_ctl" row makes the shell fail to find it.
      ASSERT_EQ(mkdir(app.Join("bin").c_str(), 0700), 0);
      if (row.cm_ctl)
        testing::WriteFile(app.Join("bin/cm_ctl"), "#!/bin/bash\n" + *row.cm_ctl, 0700);
      // This script is reached only by a query the local shell runs, which means a command
      // carrying the CM query; plain queries stay with the fake.
      testing::WriteFile(app.Join("bin/gs_ctl"),
                         "#!/bin/bash\necho 'local_role : Primary'; echo 'db_state : Normal'",
                         0700);
      Fakes fakes;
      // Each host's fake is wrapped, so CM commands run for real and all others are answered by
      // the rules below.
      auto factory = [&](const std::string& host,
                         const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
        return executor::ExecutorPtr(std::make_shared<LocalUserCommands>(fakes.Of(host)));
      };
      cfg_ = MakeConfig({s_, p_, c_}, {CMServer("10.0.0.1", 1), CMServer("10.0.0.2", 2)});
      cfg_.Global->EnableCM = true;
      // The application directory points at the temp dir, so the tool path in the command resolves
      // there; the check below confirms the servers inherit it.
      cfg_.Global->AppDir = app.path();
      auto ci = NewClusterInfo(&cfg_, factory);
      ASSERT_OK(ci);
      ASSERT_EQ(p_->AppDir, app.path());
      for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        fakes.Of(host)
            ->On("version.cfg", "Vorelin-3.0.3\n92258\nc0ffee")
            .On("status", running && std::string(host) == "10.0.0.1" ? "0" : "3");
      }
      auto st = (*ci)->QueryClusterState(Context::Background());
      ASSERT_OK(st);
      // A running primary's state comes from the bin/gs_ctl above only when its query ran in
      // the shell, which takes only commands that carry the CM query.
      EXPECT_EQ(st->DNStates[0].State, running ? "Normal" : "Stopped");
      EXPECT_EQ(st->DNStates[0].Role, "primary");
      // CM states must be absent exactly for the rows that expect null: a missing tool, a failing
      // tool, or a tool that fails after printing its table.
      ASSERT_EQ(st->CMStates.has_value(), row.states.has_value());
      if (!row.states) continue;
      ASSERT_EQ(st->CMStates->size(), *row.states);
      EXPECT_EQ((*st->CMStates)[1].HostName, "h2");
      EXPECT_EQ((*st->CMStates)[1].Port, 15300);
    }
}

// Host names asked from the hosts persist with the next save; nothing changed, no save.
TEST_F(QueryTest, LearnedHostNamesAreStored) {
  p_->HostName = "";
  fakes_.Of("10.0.0.1")->On("^hostname$", "db-one");
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  Answer("10.0.0.2", "Standby", "Normal");
  Answer("10.0.0.3", "Cascade Standby", "Normal");
  // The state route: a refresh, then the query.
  ASSERT_OK(ci_->RefreshConfig(Context::Background()));
  auto stored = metadata::GetConfig("c1");
  ASSERT_OK(stored);
  ASSERT_EQ(stored->DBServers.size(), 3u);
  EXPECT_EQ(stored->DBServers[1]->Host, "10.0.0.1");
  EXPECT_EQ(stored->DBServers[1]->HostName, "db-one");
  ASSERT_OK(ci_->QueryClusterState(Context::Background()));
  ASSERT_OK(ci_->RefreshConfig(Context::Background()));
  // No backup after a further query and refresh means nothing was rewritten once the host name was
  // saved.
  EXPECT_EQ(home_.Backups("c1"), 0u) << "saved once";
}

// A failing instance query fails the whole query. Its error is prefixed with the instance and the
// phase ("state" or "detail"), and no role seen in the other answers is applied or saved.
TEST_F(QueryTest, FailuresAreWrappedAndNothingIsSaved) {
  Build();
  Answer("10.0.0.1", "Standby", "Normal");  // would change the primary's role
  // A nonzero exit whose text does not say the server is down counts as a failure, not a stopped
  // instance; compare InstancesStoppedWhileReadAreStopped.
  fakes_.Of("10.0.0.2")->On("status", "0").On("query\"$", "gs_ctl: no data directory", 1);
  Answer("10.0.0.3", "Cascade Standby", "Normal");
  auto st = ci_->QueryClusterState(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("query (10.0.0.2,omm) state: [10.0.0.2][omm]: "))
      << st.error().Message();
  EXPECT_EQ(p_->Role, "primary");
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1")));

  Answer("10.0.0.2", "Standby", "Normal");  // too late: the failing rule was added first
  fakes_.Of("10.0.0.3")->On("wal_receiver", "boom", 1);
  fakes_.Of("10.0.0.1")->On("wal_senders", "");
  StatusOption opt{"", true};
  st = ci_->QueryClusterState(Context::Background(), {ci_->Instances[2]}, &opt);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("query (10.0.0.3,omm) detail: "))
      << st.error().Message();
}

// A stop of the cluster running while it is read: an instance that stopped between its
// status and its query, or between its state and its detail, is stopped, not a failure.
TEST_F(QueryTest, InstancesStoppedWhileReadAreStopped) {
  // A query failing with "no server running", or a receiver query failing with "could not connect
  // to server", turns the instance into Stopped with its configured role kept, instead of failing
  // the query.
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  fakes_.Of("10.0.0.2")->On("status", "0").On("query\"$", "gs_ctl: no server running", 1);
  Answer("10.0.0.3", "Cascade Standby", "Normal", "channel : 10.0.0.3:26001<--10.0.0.2:26001");
  fakes_.Of("10.0.0.3")->On("wal_receiver", "gsql: could not connect to server", 2);
  fakes_.Of("10.0.0.1")->On("wal_senders", "");
  auto ci = NewClusterInfo(&cfg_, [this](const std::string& host, const v1::SSHOptionPtr&) {
    executor::ExecutorPtr e = fakes_.Of(host);
    if (host == "10.0.0.3") e = std::make_shared<testutil::StopsWhileRead>(e, 1);
    return Result<executor::ExecutorPtr>(e);
  });
  ASSERT_OK(ci);
  StatusOption detail{"", true};
  auto st = (*ci)->QueryClusterState(Context::Background(), {}, &detail);
  ASSERT_OK(st);
  ASSERT_EQ(st->DNStates.size(), 3u);
  EXPECT_EQ(st->DNStates[0].State, "Normal");
  EXPECT_EQ(st->DNStates[1].State, "Stopped");
  EXPECT_EQ(st->DNStates[1].Role, "standby");
  EXPECT_EQ(st->DNStates[2].State, "Stopped");
  EXPECT_EQ(st->DNStates[2].Role, "cascade_standby");
  EXPECT_FALSE(st->DNStates[2].Detail.has_value());
  // A Normal primary with stopped standbys is Degraded under rule 5.
  EXPECT_EQ(st->ClusterState, "Degraded");
}

// An unreachable standby keeps its configured role and leaves the verdict Normal under rule 6.
// StateReason is the host and user prefix, the error kind and the error message.
TEST_F(QueryTest, UnreachableHostIsReported) {
  Build();
  Answer("10.0.0.1", "Primary", "Normal");
  fakes_.Of("10.0.0.2")->OnError("status", executor::MakeSSHConnectError(Errorf("refused")));
  Answer("10.0.0.3", "Cascade Standby", "Normal");
  auto st = ci_->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  EXPECT_EQ(st->DNStates[1].State, "SSH Disconnect");
  EXPECT_EQ(st->DNStates[1].Role, "standby");
  EXPECT_EQ(st->DNStates[1].StateReason, "[10.0.0.2][omm]: SSHConnectError: refused");
}

TEST_F(QueryTest, NoVersionAsksNoInstance) {
  Fakes bare;
  cfg_ = MakeConfig({Server("10.0.0.9", 9, "primary")});
  auto ci = NewClusterInfo(&cfg_, bare.Factory());
  ASSERT_OK(ci);
  // A one-line answer to the version file read is not a usable version, so the query fails before
  // any instance is asked.
  bare.Of("10.0.0.9")->On("version.cfg", "1");
  auto st = (*ci)->QueryClusterState(Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "not found version.cfg on instance 10.0.0.9");
  // The single recorded command is the version read itself.
  EXPECT_EQ(bare.Of("10.0.0.9")->Commands().size(), 1u);
}

TEST_F(QueryTest, EndedContextEndsTheQuery) {
  Build();
  Answer("10.0.0.1", "Standby", "Normal");  // would change a role
  // The delay rule is registered before Answer's status rule for the same host, so it is the one
  // that answers.
  fakes_.Of("10.0.0.2")->OnDelay("status", std::chrono::seconds(30));
  Answer("10.0.0.2", "Standby", "Normal");
  Answer("10.0.0.3", "Cascade Standby", "Normal");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = ci_->QueryClusterState(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errx::Is(st.error(), context::Canceled())) << st.error().Message();
  // Five seconds is far below the 30-second delay, so a query that waited for the host would fail
  // this check.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(p_->Role, "primary") << "nothing is taken from a query that did not end";
  EXPECT_FALSE(file::IsExist(home_.TopologyPath("c1")));
}

// The state route's refresh and state from one reading: the same answer and the same saved
// roles as a refresh followed by a query, with each instance's state read once (two
// commands for a running instance, one for a stopped one).
TEST_F(QueryTest, OneReadingServesTheRefreshAndTheState) {
  const std::string cm =
      "[  CMServer State   ]\nnode  node_ip instance state\n-----\n"
      "1  h1 10.0.0.1 1 Down\n2  h2 10.0.0.2 2 Primary";
  struct Row {
    const char* name;
    bool cm;
    std::function<void()> hosts;
    std::vector<int> want;  // state commands per instance, by host .1, .2, .3
  } rows[] = {
      {"all running",
       false,
       [this] {
         Answer("10.0.0.1", "Primary", "Normal");
         Answer("10.0.0.2", "Standby", "Normal");
         Answer("10.0.0.3", "Cascade Standby", "Normal",
                "channel : 10.0.0.3:26001<--10.0.0.1:26001");
       },
       {2, 2, 2}},
      {"failed over from a stopped primary",
       false,
       [this] {
         fakes_.Of("10.0.0.1")->On("status", "3");
         Answer("10.0.0.2", "Primary", "Normal");
         Answer("10.0.0.3", "Cascade Standby", "Normal");
       },
       {1, 2, 2}},
      {"failed over from an unreachable primary, CM on",
       true,
       [this, &cm] {
         fakes_.Of("10.0.0.1")
             ->OnError("status", executor::MakeSSHConnectError(Errorf("timed out")));
         Answer("10.0.0.2", "Primary", "Normal");
         Answer("10.0.0.3", "Cascade Standby", "Normal");
         fakes_.Of("10.0.0.2")
             ->On("query && ", QueryAndCM("local_role : Primary\ndb_state : Normal", cm))
             .On("cm_ctl query", cm);
       },
       {1, 2, 2}},
      {"all stopped",
       false,
       [this] {
         for (const char* h : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) fakes_.Of(h)->On("status", "3");
       },
       {1, 1, 1}},
  };
  // Counts commands naming the instance control tool: two for a running instance (status and
  // query) and one for a stopped or unreachable one.
  auto state_commands = [](testing::FakeExecutor& f) {
    int n = 0;
    for (const std::string& cmd : f.Commands()) n += cmd.find("gs_ctl") != std::string::npos;
    return n;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Outcome {
      nlohmann::ordered_json answer;
      std::vector<std::string> stored;
      std::vector<int> commands;
    } outcome[2];
    // Pass 0 is a refresh followed by a query and pass 1 is the combined call. Each pass gets a
    // fresh home, fresh fakes and reset servers, so the two start from the same state.
    for (int once = 0; once < 2; ++once) {
      testutil::MetadataHome home;
      fakes_ = Fakes();
      SetUp();
      Build(row.cm);
      row.hosts();
      Result<State> st = Error::New("not run");
      if (once) {
        st = ci_->RefreshAndQueryState(Context::Background());
      } else {
        (void)ci_->RefreshConfig(Context::Background());
        st = ci_->QueryClusterState(Context::Background());
      }
      ASSERT_OK(st);
      outcome[once].answer = ToJSON(*st);
      auto stored = metadata::GetConfig("c1");  // saved only when a role changed
      // When no role changed nothing is saved, so both passes compare an empty list.
      for (const auto& db : stored.ok() ? stored->DBServers : std::vector<v1::DBServerPtr>{}) {
        outcome[once].stored.push_back(db->Host + ":" + db->Role + ":" + db->UpstreamHost);
      }
      for (const char* h : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        outcome[once].commands.push_back(state_commands(*fakes_.Of(h)));
      }
    }
    // Indented dumps make any difference show line by line.
    EXPECT_EQ(outcome[1].answer.dump(1), outcome[0].answer.dump(1));
    EXPECT_EQ(outcome[1].stored, outcome[0].stored);
    // Only the combined call's command counts are checked against the expected counts.
    EXPECT_EQ(outcome[1].commands, row.want);
  }
}

// What one state query of the route costs each host of a running cluster stored with its
// version, as an install leaves it: commands, and files moved (an uploaded script is one,
// besides the commands of its temporary directory), with and without the cluster manager.
TEST_F(QueryTest, AStateQueryCostsEachHostItsCommandsAndNoTransfer) {
  // With the config and the version stored, as an install leaves them, the route reads no version
  // file and uploads nothing. Each host gets only its status and query commands, even with CM on,
  // because the CM query goes out combined with the primary's query.
  const std::string cm =
      "[  CMServer State   ]\nnode  node_ip instance state\n-----\n"
      "1  h1 10.0.0.1 1 Primary\n2  h2 10.0.0.2 2 Standby";
  struct Row {
    const char* name;
    bool cm;
    std::vector<size_t> want;  // commands by host .1, .2, .3
  } rows[] = {
      {"without the cluster manager", false, {2, 2, 2}},
      {"with the cluster manager", true, {2, 2, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::MetadataHome home;
    fakes_ = Fakes();
    SetUp();
    Build(row.cm);
    // Stores the topology and the version so the route can skip reading the version from the
    // hosts.
    ASSERT_OK(ci_->SaveConfig());
    ASSERT_OK(metadata::SaveVersion("c1", {"Vorelin", "3.0.3", "92258", "c0ffee"}));
    Answer("10.0.0.1", "Primary", "Normal");
    Answer("10.0.0.2", "Standby", "Normal");
    Answer("10.0.0.3", "Cascade Standby", "Normal", "channel : 10.0.0.3:26001<--10.0.0.2:26001");
    fakes_.Of("10.0.0.1")
        ->On("query && ", QueryAndCM("local_role : Primary\ndb_state : Normal", cm))
        .On("cm_ctl query", cm);
    auto st = ci_->RefreshAndQueryState(Context::Background());
    ASSERT_OK(st);
    EXPECT_EQ(st->ClusterState, "Normal");
    EXPECT_EQ(st->CMStates.has_value(), row.cm);
    if (row.cm) {
      EXPECT_EQ(st->CMStates->size(), 2u);
    }
    std::vector<size_t> commands;
    for (const char* h : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      SCOPED_TRACE(h);
      size_t n = 0;
      for (const std::string& line : fakes_.Of(h)->Commands()) {
        // These are the lines the fake records for moved files: uploaded scripts, transfers,
        // downloads and temporary-directory creation.
        const bool moves = line.starts_with("script[") || line.starts_with("transfer ") ||
                           line.starts_with("download ") || line == "mktemp";
        EXPECT_FALSE(moves) << line;
        n += !moves;
      }
      commands.push_back(n);
    }
    // Two commands per host in both rows shows that enabling CM adds no command on the primary's
    // host.
    EXPECT_EQ(commands, row.want);
  }
}

}  // namespace
}  // namespace halyx::clusterinfo
