// The state route: one reading of each instance per query, a query that stops when its
// client leaves, and queries of one cluster that share the answer of the one running. Real
// routes on a fake host that can hold the state commands until the test lets them go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/handler/handler.h"
#include "api/logic/cluster/shared.h"
#include "api/router.h"
#include "internal/encrypt/encrypt.h"
#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::handler {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kPatience = 30s;
const char kHost[] = "192.0.2.20";

// Holds the host's state commands while closed; a command whose caller has gone meanwhile
// never reaches the host (as the SSH executor returns the context's error at once).
class GatedHost : public testing::ForwardingExecutor {
 public:
  explicit GatedHost(std::shared_ptr<testing::FakeExecutor> fake)
      : ForwardingExecutor(fake), fake_(std::move(fake)) {}
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    if (command.find("gs_ctl") != std::string::npos) {
      std::unique_lock lock(mu_);
      ++reached_;
      cv_.notify_all();
      cv_.wait_for(lock, kPatience, [this] { return open_; });
    }
    if (Error e = ctx.Err()) return {"", e};
    return ForwardingExecutor::Exec(ctx, command);
  }
  bool AwaitReached(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return reached_ >= n; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The state commands the host ran.
  int StateCommands() const {
    int n = 0;
    for (const std::string& c : fake_->Commands()) n += c.find("gs_ctl") != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<testing::FakeExecutor> fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool open_ = true;
};

class StateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logic::SetAnswerReuse(logic::kDefaultAnswerReuse);  // no answer kept from an earlier test
    ASSERT_OK(metadata::InitMetadata());
    fake_->On("version.cfg", "Vorelin-3.0.3\n92258\nc0ffee")
        .On("status", "0")
        .On("query\"$", "local_role : Primary\ndb_state : Normal\n");
    auto group = router_.Group("/api");
    RouteRegister(
        group,
        [this](const std::string&, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(host_);
        });
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "c1";
    c.Global->User = "omm";
    c.Global->BaseDir = "/opt/vorelin";
    c.Global->UserPassword = *encrypt::Encrypt("User_pw1!plain");
    c.Global->DBPassword = *encrypt::Encrypt("Db_pw123!plain");
    auto s = std::make_shared<v1::DBServer>();
    s->Host = kHost;
    s->HostName = "h1";
    s->DBPort = 26000;
    s->Role = "primary";
    c.DBServers.push_back(s);
    ASSERT_OK(c.Tidy());
    ASSERT_OK(metadata::SaveConfig(&c));
  }

  // GET state of c1 through the router, under `ctx` as the transport gives it.
  Json State(Context ctx = Context::Background()) {
    api::HttpRequest request;
    request.method = "GET";
    request.target = "/api/clusters/c1/state";
    request.context = [ctx] { return ctx; };
    api::HttpResponse response;
    router_.ServeHTTP(request, response);
    Json j = Json::parse(response.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << response.body;
    return j;
  }
  // A change of c1 through its route ("start", "stop", "restart"); its answer's code.
  Json Change(const std::string& what) {
    api::HttpRequest request;
    request.method = "PUT";
    request.target = "/api/clusters/c1/" + what;
    api::HttpResponse response;
    router_.ServeHTTP(request, response);
    return Json::parse(response.body, nullptr, false);
  }

  testing::ScopedTempDir home_;
  testing::ScopedEnv env_{"HALYX_HOME", home_.Join("home")};
  testing::ScopedEnv data_env_{"HALYX_DATA_DIR", std::nullopt};
  api::Router router_;
  std::shared_ptr<testing::FakeExecutor> fake_ = std::make_shared<testing::FakeExecutor>(kHost);
  std::shared_ptr<GatedHost> host_ = std::make_shared<GatedHost>(fake_);
};

TEST_F(StateRouteTest, ReadsARunningInstanceWithTwoCommands) {
  Json j = State();
  EXPECT_EQ(j["code"], 1) << j.dump();
  EXPECT_EQ(j["data"]["cluster_state"], "Normal") << j.dump();
  EXPECT_EQ(j["data"]["dn_states"][0]["role"], "primary") << j.dump();
  EXPECT_EQ(host_->StateCommands(), 2);  // status and query, once
}

TEST_F(StateRouteTest, StopsWhenItsClientLeaves) {
  host_->Close();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Json answer;
  std::thread t([&, ctx = ctx] { answer = State(ctx); });
  ASSERT_TRUE(host_->AwaitReached(1));
  cancel();  // the client closed its connection
  host_->Open();
  t.join();
  EXPECT_EQ(host_->StateCommands(), 0) << "commands ran for a client that had gone";
  EXPECT_EQ(answer["code"], 3) << answer.dump();
  // The next client gets a query of its own.
  EXPECT_EQ(State()["code"], 1);
  EXPECT_EQ(host_->StateCommands(), 2);
}

TEST_F(StateRouteTest, QueriesArrivingMeanwhileShareTheAnswer) {
  host_->Close();
  constexpr int kFollowers = 3;
  auto [first_ctx, first_leaves] = context::WithCancel(Context::Background());
  auto [gone_ctx, gone_leaves] = context::WithCancel(Context::Background());
  Json first, gone;
  std::vector<Json> answers(kFollowers);
  std::vector<std::thread> ts;
  ts.emplace_back([&, c = first_ctx] { first = State(c); });
  ASSERT_TRUE(host_->AwaitReached(1));
  for (int i = 0; i < kFollowers; ++i) ts.emplace_back([&, i] { answers[i] = State(); });
  ts.emplace_back([&, c = gone_ctx] { gone = State(c); });
  auto join = [&] {
    host_->Open();
    for (auto& t : ts) t.join();
  };
  if (!halyx::testing::Eventually([] { return logic::SharedWaiters("c1") == kFollowers + 2; })) {
    join();
    FAIL() << "the later queries did not wait for the running one";
  }
  // The client that started the query leaves, and so does one that waits: the query goes on
  // for those still waiting.
  first_leaves();
  gone_leaves();
  EXPECT_TRUE(halyx::testing::Eventually([] { return logic::SharedWaiters("c1") == kFollowers; }));
  join();
  EXPECT_EQ(gone["code"], 3) << gone.dump();
  for (const Json& a : answers) {
    EXPECT_EQ(a["code"], 1) << a.dump();
    EXPECT_EQ(a["data"]["cluster_state"], "Normal") << a.dump();
  }
  EXPECT_EQ(host_->StateCommands(), 2) << "one query for every client";
  EXPECT_EQ(logic::SharedWaiters("c1"), 0);
}

// Tabs that poll one after another within the bound are given the answer again; a start,
// stop or restart through the service since makes the next one ask the hosts.
TEST_F(StateRouteTest, AYoungAnswerIsGivenAgainUntilTheClusterChanges) {
  logic::SetAnswerReuse(std::chrono::hours(1));
  EXPECT_EQ(State()["code"], 1);
  EXPECT_EQ(State()["code"], 1);
  EXPECT_EQ(host_->StateCommands(), 2) << "the second client's answer was the first one's";
  for (const char* change : {"start", "stop", "restart"}) {
    SCOPED_TRACE(change);
    Json changed = Change(change);
    EXPECT_FALSE(changed.is_discarded());
    const int before = host_->StateCommands();
    EXPECT_EQ(State()["code"], 1);
    EXPECT_EQ(host_->StateCommands(), before + 2) << "an answer from before the change";
  }
  logic::SetAnswerReuse(logic::kDefaultAnswerReuse);
}

}  // namespace
}  // namespace halyx::handler
