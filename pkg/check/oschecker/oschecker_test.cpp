// The check runner: host order and de-duplication, grading and row texts, the precheck,
// cancellation and the fix script, with check kinds of the test's own on fake hosts.

#include "pkg/check/oschecker/oschecker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/errx/errx.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::oschecker {
namespace {

using consts::MsgLevel;

// What each fake check answers, by check name and host; guarded for the host threads.
struct Script {
  // Check runs on the host threads, so every read or write of answers, calls and on_check takes
  // this lock first.
  std::mutex mu;
  std::map<std::string, std::map<std::string, CheckResult>> answers;
  std::vector<std::string> calls;  // "name@host", in call order per check
  // Called with the check's name on every Check call, after the lock is released.
  // ContextEndStopsAfterTheRunningCheck uses it to cancel the run from inside a check.
  std::function<void(const std::string& name)> on_check;
};
// A function-local static, so the registered FakeCheck factories and the tests reach one shared
// Script. It outlives each test, which is why RunnerTest::SetUp clears it.
Script& script() {
  static Script s;
  return s;
}

// A checker that does no work of its own: it records that it was called and returns whatever the
// test stored for its check name and its instance's host.
class FakeCheck : public Checker {
 public:
  FakeCheck(std::string name, clusterinfo::InstancePtr inst) : name_(name), inst_(inst) {}
  // With no answer stored, the result carries the check's name and no messages. The runner grades
  // that as OK with an empty text, as the "no messages" row of RowsGradeAndCompose shows.
  CheckResult Check(const Context& ctx, const CheckOption& option) override {
    // With two servers on one host, this is the host string of whichever instance the runner built
    // the check for.
    const std::string host = inst_->DBServer->Host;
    std::function<void(const std::string&)> hook;
    CheckResult result{name_, {}};
    {
      std::lock_guard lock(script().mu);
      script().calls.push_back(name_ + (option.precheck ? "(pre)" : "") + "@" + host);
      auto& by_host = script().answers[name_];
      // operator[] inserts an empty per-host map for an unknown name, so the find below simply
      // misses.
      if (auto it = by_host.find(host); it != by_host.end()) result = it->second;
      // The hook is copied while locked and called after the lock is released. A hook that takes
      // mu itself would otherwise deadlock on the non-recursive mutex.
      hook = script().on_check;
    }
    if (hook) hook(name_);
    // The Item "throw" is a marker stored only by AThrowingCheckIsAFinding. The runner must turn
    // the exception into an ExecuteError row rather than let it escape Run.
    if (result.Item == "throw") throw std::runtime_error("bad answer");
    return result;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  clusterinfo::InstancePtr inst_;
};

// A namespace-scope initializer, so it runs before any test. It registers a factory for each of
// the ten names, letting NewOSChecker build a FakeCheck for every check these tests select.
const bool kRegistered = [] {
  for (const char* name :
       {"Check_OS_Version", "Check_Kernel_Version", "Check_Unicode", "Check_TimeZone",
        "Check_Time_Consistency", "Check_SysCtl_Parameter", "Check_Firewall_Status",
        "Check_Dependent_Package", "Check_BlockDev_Configure", "Check_Logical_Block"}) {
    // The captured name points to a string literal, which has static storage, so the pointer stays
    // valid for every later factory call. The logger is ignored.
    registerChecker(name, [name](const clusterinfo::InstancePtr& inst, logger::LoggerPtr) {
      return std::make_unique<FakeCheck>(name, inst);
    });
  }
  return true;
}();

// Builds one DBServer per entry, in the given order and with duplicates kept.
// HostsOnceInOrderAndItemsSorted relies on a repeated host.
std::shared_ptr<v1::Config> Cluster(const std::vector<std::string>& hosts) {
  auto c = std::make_shared<v1::Config>();
  c->Global = std::make_shared<v1::Global>();
  c->Global->ClusterName = "c1";
  for (const std::string& h : hosts) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = h;
    c->DBServers.push_back(s);
  }
  return c;
}

// Hands the runner a FakeExecutor per host instead of an SSH connection, with the SSH options
// unused. Each fake is set to answer hostname with "node-" plus the host.
clusterinfo::ExecutorFactory Fakes() {
  return [](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    auto fake = std::make_shared<testing::FakeExecutor>(host);
    fake->On("hostname", "node-" + host);
    return executor::ExecutorPtr(fake);
  };
}

// Item is left empty on purpose: Answer fills it with the check name it is stored under.
CheckResult R(std::vector<message> messages) { return CheckResult{"", std::move(messages)}; }
// "Normal" with what the host reported, and with its clock's offset.
CheckResult Reported(std::string value) {
  // Value is what the consistent items compare across hosts, in place of the "Normal" message.
  CheckResult r = R({{MsgLevel::OK, "Normal", ""}});
  r.Value = std::move(value);
  return r;
}
// ClockOffset is in seconds. The tables show a spread of 60 s between two hosts passes (−30 and
// 30), while 61 s fails (0 and −61).
CheckResult Clock(std::string date, int64_t offset) {
  CheckResult r = Reported(std::move(date));
  r.ClockOffset = offset;
  return r;
}

class RunnerTest : public ::testing::Test {
 protected:
  // The tables also call this between rows, so each row starts with no answers, no calls and no
  // hook left from the row before.
  void SetUp() override {
    consts::NoColor = true;
    std::lock_guard lock(script().mu);
    script().answers.clear();
    script().calls.clear();
    script().on_check = nullptr;
  }
  // Keeps a non-empty Item such as "throw"; otherwise the result is labelled with the check's
  // name.
  void Answer(const std::string& name, const std::string& host, CheckResult r) {
    r.Item = r.Item.empty() ? name : r.Item;
    std::lock_guard lock(script().mu);
    script().answers[name][host] = std::move(r);
  }
  // The edit runs on the configuration before the checker is built, so duplicate servers can be
  // given their own user and port. On failure the test records it and gets nullptr.
  std::unique_ptr<OSChecker> Make(std::vector<int> items, std::vector<std::string> hosts,
                                  std::function<void(v1::Config&)> edit = nullptr) {
    CmdOption opt;
    for (int i : items) opt.ItemNumbers.push_back(CheckItemNumber{i});
    opt.Config = Cluster(hosts);
    if (edit) edit(*opt.Config);
    opt.SkipPrintResults = true;
    opt.SkipGenerateFix = true;
    // The third argument puts the fake executors in place of real connections.
    auto c = NewOSChecker(opt, nullptr, Fakes());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
};

TEST(ResultTest, HostTextAndFixes) {
  consts::NoColor = true;
  CheckResult three{"Check_X",
                    {{MsgLevel::OK, "fine", "fix0"},
                     {MsgLevel::Warning, "soso", "fix1"},
                     {MsgLevel::Abnormal, "bad", "fix2"}}};
  // Messages at or above the threshold are kept, each prefixed with its level because there are
  // several. The OK "fine" falls below Warning.
  EXPECT_EQ(three.getMessage(MsgLevel::Warning), "Warning: soso\nAbnormal: bad");
  EXPECT_EQ(three.getMessage(MsgLevel::Abnormal), "Abnormal: bad");
  // No message reaches ExecuteError, so the text is empty.
  EXPECT_EQ(three.getMessage(MsgLevel::ExecuteError), "");
  // Fix commands follow the same threshold and are joined by newlines; fix0 belongs to an OK
  // message.
  EXPECT_EQ(three.getFixCmd(MsgLevel::Warning), "fix1\nfix2");
  // The result's level is the highest of its messages.
  EXPECT_EQ(three.Level(), MsgLevel::Abnormal);

  CheckResult one{"Check_X", {{MsgLevel::ExecuteError, "failed", ""}}};
  EXPECT_EQ(one.getMessage(MsgLevel::Abnormal), "failed");  // one message: its text alone
  EXPECT_EQ(one.getMessage(MsgLevel::OK), "failed");

  CheckResult sysctl{"Check_SysCtl_Parameter",
                     {{MsgLevel::Abnormal, "a", "f1"},
                      {MsgLevel::Abnormal, "b", "f2"},
                      {MsgLevel::Warning, "c", "f3"}}};
  // For the sysctl check, "sysctl -p" is appended after the kept fixes. f3 is only a Warning and
  // is dropped at the Abnormal threshold.
  EXPECT_EQ(sysctl.getFixCmd(MsgLevel::Abnormal), "f1\nf2\nsysctl -p");
  CheckResult no_fix{"Check_SysCtl_Parameter", {{MsgLevel::Abnormal, "a", ""}}};
  // With no fix command there is nothing to reload, so no "sysctl -p" line is added either.
  EXPECT_EQ(no_fix.getFixCmd(MsgLevel::Abnormal), "");

  EXPECT_EQ(ErrResult("Check_Y", Errorf("boom")).Messages[0].Msg, "boom");
  EXPECT_EQ(ErrResult("Check_Y", Errorf("boom")).Messages[0].Level, MsgLevel::ExecuteError);
  // An empty Error yields a single "Normal" message instead of a failure.
  EXPECT_EQ(ErrResult("Check_Y", Error()).Messages[0].Msg, "Normal");
}

// Each row is graded from two hosts' answers. A result row is {label, level, text}; OK rows have
// empty text, and other rows list "[host] message" per host in host order.
TEST_F(RunnerTest, RowsGradeAndCompose) {
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  struct Row {
    std::string name;
    int item;
    CheckResult on_a, on_b;
    std::string level, text;
  };
  const std::vector<Row> rows = {
      {"both Normal, consistent item", 1, R({{MsgLevel::OK, "Normal", ""}}),
       R({{MsgLevel::OK, "Normal", ""}}), "OK", ""},
      {"consistent item disagrees", 1, R({{MsgLevel::OK, "Normal", ""}}),
       R({{MsgLevel::OK, "", ""}}), "Abnormal",
       "not consistent value\n[192.0.2.1] Normal\n[192.0.2.2] "},
      {"no messages is OK with an empty text", 2, R({}), R({}), "OK", ""},
      {"a Warning lists every host", 6, R({{MsgLevel::Warning, "w", ""}}),
       R({{MsgLevel::OK, "Normal", ""}}), "Warning", "[192.0.2.1] w\n[192.0.2.2] Normal"},
      {"OK rows of other items say nothing", 6, R({{MsgLevel::OK, "x", ""}}),
       R({{MsgLevel::OK, "y", ""}}), "OK", ""},
      // Every line of a host's findings names the host, the second one too.
      {"several findings of one host", 6,
       R({{MsgLevel::Warning, "w", ""}, {MsgLevel::Abnormal, "ab\nmore", ""}}),
       R({{MsgLevel::OK, "Normal", ""}}), "Abnormal",
       "[192.0.2.1] Warning: w\n[192.0.2.1] Abnormal: ab\n[192.0.2.1] more\n[192.0.2.2] Normal"},
      {"ExecuteError wins", 13, R({{MsgLevel::ExecuteError, "e", ""}}),
       R({{MsgLevel::Abnormal, "ab", ""}}), "ExecuteError", "[192.0.2.1] e\n[192.0.2.2] ab"},
      // The consistent items compare what the hosts reported, not their "Normal".
      {"one platform", 1, Reported("centos_7_64bit"), Reported("centos_7_64bit"), "OK", ""},
      {"kernels differ", 2, Reported("3.10.0-1160.el7.x86_64"), Reported("5.14.0-70.el9.x86_64"),
       "Abnormal",
       "not consistent value\n[192.0.2.1] 3.10.0-1160.el7.x86_64\n[192.0.2.2] "
       "5.14.0-70.el9.x86_64"},
      {"locales differ", 3, Reported("LANG=en_US.UTF-8"), Reported("LANG=zh_CN.UTF-8"), "Abnormal",
       "not consistent value\n[192.0.2.1] LANG=en_US.UTF-8\n[192.0.2.2] LANG=zh_CN.UTF-8"},
      {"time zones differ", 4, Reported("+0800"), Reported("-0500"), "Abnormal",
       "not consistent value\n[192.0.2.1] +0800\n[192.0.2.2] -0500"},
      {"clocks 31 hours apart", 12, Clock("Tue, 15 Dec 2026 08:00:00 +0000", 0),
       Clock("Wed, 16 Dec 2026 15:00:00 +0000", 31 * 3600), "Abnormal",
       "not consistent value\n[192.0.2.1] Tue, 15 Dec 2026 08:00:00 +0000\n[192.0.2.2] Wed, 16 Dec "
       "2026 15:00:00 +0000"},
      {"clocks at the tolerance, zones apart", 12, Clock("Tue, 15 Dec 2026 16:00:00 +0800", -30),
       Clock("Tue, 15 Dec 2026 03:01:00 -0500", 30), "OK", ""},
      {"clocks a second beyond it", 12, Clock("a", 0), Clock("b", -61), "Abnormal",
       "not consistent value\n[192.0.2.1] a\n[192.0.2.2] b"},
  };
  // at() below throws on an item missing here. Each name must also be one of the fakes registered
  // above.
  const std::map<int, std::string> names = {
      {1, "Check_OS_Version"},      {2, "Check_Kernel_Version"},   {3, "Check_Unicode"},
      {4, "Check_TimeZone"},        {6, "Check_SysCtl_Parameter"}, {12, "Check_Time_Consistency"},
      {13, "Check_Firewall_Status"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows run inside one test, so the shared script is reset by hand before each.
    SetUp();
    const std::string& name = names.at(row.item);
    Answer(name, a, row.on_a);
    Answer(name, b, row.on_b);
    auto c = Make({row.item}, {a, b});
    ASSERT_NE(c, nullptr);
    ASSERT_OK(c->Run(Context::Background()));
    auto results = c->GetResults();
    ASSERT_EQ(results.size(), 1u);
    // For example, item 6 with its check gives "A6.Check_SysCtl_Parameter".
    EXPECT_EQ(results[0][0], "A" + std::to_string(row.item) + "." + name);
    EXPECT_EQ(results[0][1], row.level);
    EXPECT_EQ(results[0][2], row.text);
  }
}

// Three hosts of an item whose hosts must agree: every pair of hosts that reported counts,
// whatever another host did.
TEST_F(RunnerTest, ConsistentItemsOverThreeHosts) {
  // In ConsistentItemsOverThreeHosts, stops says whether AbnormalResults should return the row.
  const std::vector<std::string> hosts = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  // The failed host's message carries its own host prefix, which the row text then wraps in a
  // second one.
  CheckResult failed = R({{MsgLevel::ExecuteError, "[192.0.2.2][omm]: timed out", ""}});
  CheckResult utf8 = Reported("LANG=en_US.UTF-8"), utf8_too = Reported("LANG=en_US.utf8");
  // Both spellings share one ValueKey, so they compare equal while the row text still shows each
  // host's own Value.
  utf8.ValueKey = utf8_too.ValueKey = "LANG=en_US.utf8";
  struct Row {
    std::string name;
    int item;
    std::vector<CheckResult> on;  // by host
    std::string level, text;
    bool stops;
  };
  // In the first row, the two reporting hosts disagree, so the row is Abnormal and lists them
  // first. The failed host follows them. In the second row the reports agree, so the failure
  // decides the level and every host is listed in order.
  const std::vector<Row> rows = {
      {"a failed host between two kernels",
       2,
       {Reported("3.10.0-1160.el7.x86_64"), failed, Reported("5.14.0-70.el9.x86_64")},
       "Abnormal",
       "not consistent value\n[192.0.2.1] 3.10.0-1160.el7.x86_64\n[192.0.2.3] "
       "5.14.0-70.el9.x86_64\n[192.0.2.2] [192.0.2.2][omm]: timed out",
       true},
      {"a failed host beside two equal kernels",
       2,
       {Reported("5.14"), failed, Reported("5.14")},
       "ExecuteError",
       "[192.0.2.1] Normal\n[192.0.2.2] [192.0.2.2][omm]: timed out\n[192.0.2.3] Normal",
       false},
      {"clocks 0 s, +58 s and -58 s: the outer two are 116 s apart",
       12,
       {Clock("a", 0), Clock("b", 58), Clock("c", -58)},
       "Abnormal",
       "not consistent value\n[192.0.2.2] b\n[192.0.2.3] c",
       true},
      {"clocks within the tolerance of each other",
       12,
       {Clock("a", 20), Clock("b", -25), Clock("c", 35)},
       "OK",
       "",
       false},
      {"one codeset, two spellings", 3, {utf8, utf8_too, utf8}, "OK", "", false},
      {"the codeset's spelling does not hide another language",
       3,
       {utf8, utf8_too, Reported("LANG=zh_CN.UTF-8")},
       "Abnormal",
       "not consistent value\n[192.0.2.1] LANG=en_US.UTF-8\n[192.0.2.3] LANG=zh_CN.UTF-8",
       true},
  };
  // at() below throws on an item missing here.
  const std::map<int, std::string> names = {
      {2, "Check_Kernel_Version"}, {3, "Check_Unicode"}, {12, "Check_Time_Consistency"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const std::string& name = names.at(row.item);
    for (size_t i = 0; i < hosts.size(); ++i) Answer(name, hosts[i], row.on[i]);
    auto c = Make({row.item}, hosts);
    ASSERT_NE(c, nullptr);
    ASSERT_OK(c->Run(Context::Background()));
    auto results = c->GetResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][1], row.level);
    EXPECT_EQ(results[0][2], row.text);
    // The clock rows show the pairwise rule. With offsets 0, 58 and −58, only hosts 2 and 3 are
    // more than 60 s apart (116 s), so only they are listed. With offsets 20, −25 and 35, the
    // widest gap is exactly 60 s and passes.
    EXPECT_EQ(c->AbnormalResults().size(), row.stops ? 1u : 0u);
  }
}

// What stops an install: an Abnormal row, or an Abnormal finding on any host of a row that
// another host's failed command raised to ExecuteError.
TEST_F(RunnerTest, AbnormalFindingsStopTheInstall) {
  // In AbnormalFindingsStopTheInstall, each row adds item 1 beside the item under test.
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  struct Row {
    std::string name;
    int item;
    CheckResult on_a, on_b;
    bool stops;
  };
  const std::vector<Row> rows = {
      {"Abnormal behind an ExecuteError", 6, R({{MsgLevel::ExecuteError, "timed out", ""}}),
       R({{MsgLevel::Abnormal, "kernel.sem=1 2 3 4, expect 250 6400000 1000 25600", ""}}), true},
      {"Abnormal among OK findings", 6,
       R({{MsgLevel::OK, "", ""}, {MsgLevel::Abnormal, "x", ""}, {MsgLevel::OK, "", ""}}),
       R({{MsgLevel::OK, "", ""}}), true},
      {"hosts that differ", 2, Reported("3.10"), Reported("5.14"), true},
      {"an ExecuteError alone", 6, R({{MsgLevel::ExecuteError, "e", ""}}),
       R({{MsgLevel::OK, "", ""}}), false},
      {"Warnings", 6, R({{MsgLevel::Warning, "w", ""}}), R({{MsgLevel::Warning, "w", ""}}), false},
      {"all well", 2, Reported("5.14"), Reported("5.14"), false},
  };
  const std::map<int, std::string> names = {{2, "Check_Kernel_Version"},
                                            {6, "Check_SysCtl_Parameter"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const std::string& name = names.at(row.item);
    Answer(name, a, row.on_a);
    Answer(name, b, row.on_b);
    // Item 1 is answered alike on both hosts, so its row is OK and only the row under test can
    // stop the install.
    Answer("Check_OS_Version", a, Reported("centos_7_64bit"));
    Answer("Check_OS_Version", b, Reported("centos_7_64bit"));
    auto c = Make({1, row.item}, {a, b});
    ASSERT_NE(c, nullptr);
    ASSERT_OK(c->Run(Context::Background()));
    auto all = c->GetResults();
    // Rows come sorted by item number, so all[1] is the item under test, which is always above 1.
    ASSERT_EQ(all.size(), 2u);
    auto stops = c->AbnormalResults();
    if (!row.stops) {
      // gtest evaluates the streamed message only when the assertion fails, so stops[0] is read
      // only when stops is not empty.
      EXPECT_TRUE(stops.empty()) << stops[0][0];
      continue;
    }
    ASSERT_EQ(stops.size(), 1u);
    // The stopping row matches the reported row exactly, so in the first case it keeps the
    // ExecuteError level.
    EXPECT_EQ(stops[0], all[1]) << "the row as the results show it";
  }
}

TEST_F(RunnerTest, HostsOnceInOrderAndItemsSorted) {
  // Two servers on one host: examined once, through the first.
  auto c = Make({13, 1}, {"192.0.2.2", "192.0.2.1", "192.0.2.2"}, [](v1::Config& cfg) {
    // A different user and port do not make the repeated host a separate host.
    cfg.DBServers[2]->User = "second";
    cfg.DBServers[2]->DBPort = 27000;
  });
  ASSERT_NE(c, nullptr);
  ASSERT_OK(c->Run(Context::Background()));
  auto results = c->GetResults();
  ASSERT_EQ(results.size(), 2u);
  // Rows come in ascending item order whatever order the items were given.
  EXPECT_EQ(results[0][0], "A1.Check_OS_Version");
  EXPECT_EQ(results[1][0], "A13.Check_Firewall_Status");

  std::vector<std::string> calls;
  {
    std::lock_guard lock(script().mu);
    calls = script().calls;
  }
  // The precheck, then A1 and A13 each once per distinct host.
  std::multiset<std::string> want = {"Check_Dependent_Package(pre)@192.0.2.2",
                                     "Check_Dependent_Package(pre)@192.0.2.1",
                                     "Check_OS_Version@192.0.2.2",
                                     "Check_OS_Version@192.0.2.1",
                                     "Check_Firewall_Status@192.0.2.2",
                                     "Check_Firewall_Status@192.0.2.1"};
  // Host threads may call in any order, so only the multiset of calls is compared.
  EXPECT_EQ(std::multiset<std::string>(calls.begin(), calls.end()), want);
  // Checks run one after another: every A1 call comes before every A13 call.
  auto last_a1 = std::find(calls.rbegin(), calls.rend(), "Check_OS_Version@192.0.2.1");
  auto first_a13 = std::find(calls.begin(), calls.end(), "Check_Firewall_Status@192.0.2.1");
  EXPECT_LT(calls.rend() - last_a1 - 1, first_a13 - calls.begin());

  // Both checks of an item, in the item's own order.
  SetUp();
  auto nine = Make({9}, {"192.0.2.1"});
  ASSERT_OK(nine->Run(Context::Background()));
  auto rows = nine->GetResults();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "A9.Check_BlockDev_Configure");
  EXPECT_EQ(rows[1][0], "A9.Check_Logical_Block");
}

TEST_F(RunnerTest, PrecheckFailureStopsTheRun) {
  Answer("Check_Dependent_Package", "192.0.2.2",
         R({{MsgLevel::Abnormal, "lsof is missing", "yum install -y lsof"}}));
  // Three hosts, with the failing precheck only on the middle one.
  auto c = Make({1, 2}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  ASSERT_NE(c, nullptr);
  Error err = c->Run(Context::Background());
  EXPECT_TRUE(errx::Is(err, errx::ErrCheckOSNotSatisfied)) << err.Message();
  // The run stops before any item is graded, so no rows exist and no call lacks "(pre)".
  EXPECT_TRUE(c->GetResults().empty());
  std::lock_guard lock(script().mu);
  for (const std::string& call : script().calls) EXPECT_NE(call.find("(pre)"), std::string::npos);
}

TEST_F(RunnerTest, AThrowingCheckIsAFinding) {
  CheckResult bad{"throw", {}};
  Answer("Check_OS_Version", "192.0.2.1", bad);
  auto c = Make({1}, {"192.0.2.1"});
  ASSERT_OK(c->Run(Context::Background()));
  auto rows = c->GetResults();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "ExecuteError");
  // The exception's text becomes the host's finding.
  EXPECT_NE(rows[0][2].find("bad answer"), std::string::npos);
}

TEST_F(RunnerTest, ContextEndStopsAfterTheRunningCheck) {
  // The init-capture below copies cancel, since a structured binding cannot be captured directly
  // before C++20.
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lock(script().mu);
    script().on_check = [cancel = cancel](const std::string& name) {
      if (name == "Check_Kernel_Version") cancel();
    };
  }
  // A2 is answered Abnormal with a fix, so dropping its row is visible rather than an empty
  // result.
  Answer("Check_Kernel_Version", "192.0.2.1", R({{MsgLevel::Abnormal, "old", "upgrade"}}));
  auto c = Make({1, 2, 13}, {"192.0.2.1"});
  Error err = c->Run(ctx);
  ASSERT_TRUE(err);
  // Run returns the context's own error once it has been cancelled.
  EXPECT_EQ(err.Message(), ctx.Err().Message());
  auto rows = c->GetResults();
  ASSERT_EQ(rows.size(), 1u);  // A1 stays; A2 was running and is dropped; A13 never ran
  EXPECT_EQ(rows[0][0], "A1.Check_OS_Version");
  std::lock_guard lock(script().mu);
  for (const std::string& call : script().calls) {
    EXPECT_EQ(call.find("Check_Firewall_Status"), std::string::npos);
  }
}

TEST_F(RunnerTest, FixScript) {
  // The fix script is written to the working directory, hence the chdir into a fresh directory and
  // back.
  testing::ScopedTempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Answer("Check_SysCtl_Parameter", "192.0.2.1",
         R({{MsgLevel::Abnormal, "a", "echo 'x' >> /etc/sysctl.conf"},
            {MsgLevel::Warning, "w", "echo warn"}}));
  Answer("Check_SysCtl_Parameter", "192.0.2.2", R({{MsgLevel::Warning, "w", "echo warn"}}));
  // The fix script is on: Warning findings give no fix at the default level.
  auto c = [&] {
    CmdOption o;
    o.ItemNumbers = {CheckItemNumber{6}};
    o.Config = Cluster({"192.0.2.1", "192.0.2.2"});
    o.SkipPrintResults = true;
    auto r = NewOSChecker(o, nullptr, Fakes());
    return r.ok() ? std::move(*r) : nullptr;
  }();
  ASSERT_NE(c, nullptr);
  ASSERT_OK(c->Run(Context::Background()));
  const std::string path = c->FixScriptPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind("root_fix_os.", 0), 0u);
  // Only the length is checked against a sample name, not the rest of the name.
  EXPECT_EQ(path.size(), std::string("root_fix_os.2023.0118.154502.sh").size());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Owner read, write and execute only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string want =
      "#!/usr/bin/env bash\n\nlocal_ips=$(ip addr | grep 'inet' | grep -v 'inet6\\|127.0.0.1' | "
      "grep -v grep | awk -F '/' '{print $1}' | awk '{print $2}')\n\n"
      "\n# fix suggestions for host: 192.0.2.1\nfor ip in ${local_ips}; do\nif [[ \"${ip}\" == "
      "'192.0.2.1' ]]; then\necho 'x' >> /etc/sysctl.conf\nsysctl -p\nexit 0\nfi\ndone\n";
  EXPECT_EQ(text.str(), want);
  // bash -n parses the script without running it.
  EXPECT_EQ(std::system(("bash -n " + path).c_str()), 0);
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(RunnerTest, Report) {
  Answer("Check_OS_Version", "192.0.2.1", R({{MsgLevel::Abnormal, "too old", ""}}));
  auto c = Make({1, 2}, {"192.0.2.1"});
  ASSERT_OK(c->Run(Context::Background()));
  std::ostringstream out;
  // With the second argument true, the report shows each row's findings; the false call below
  // leaves "too old" out.
  c->PrintResults(out, true, true);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("# Check Results\n", 0), 0u);
  EXPECT_NE(text.find("A1.Check_OS_Version"), std::string::npos);
  EXPECT_NE(text.find("too old"), std::string::npos);
  // Both items are counted; only A1 is Abnormal, since A2 has no answer and grades OK.
  EXPECT_NE(text.find("Total count 2, abnormal count 1, warning count 0\n"), std::string::npos);
  EXPECT_NE(text.find("Failed to check os, can\u2019t perform installation"), std::string::npos);
  // NoColor is set in SetUp, so no ANSI escape sequence may appear.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // plain

  std::ostringstream brief;
  c->PrintResults(brief, false, true);
  EXPECT_EQ(brief.str().find("too old"), std::string::npos);
}

TEST(NewOSCheckerTest, NeedsAConfiguration) {
  // An empty CmdOption has no Config, and construction fails with the message compared below.
  auto c = NewOSChecker(CmdOption{}, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "only support to check linux system, local is linux");
}

}  // namespace
}  // namespace halyx::oschecker
