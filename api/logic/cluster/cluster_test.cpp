// The background install's ends and the in-memory copy of the deploy statuses, against a
// store in memory that can be told to fail.
#include "api/logic/cluster/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/encrypt/encrypt.h"
#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::logic {
namespace {

using namespace std::chrono_literals;

class MemStore : public storage::Storage {
 public:
  void Close() override {}
  Error Init(const Context&) override { return {}; }
  Result<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (fail_get) return Error::New("store: read failed");
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  Error Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (fail_set) return Error::New("store: write failed");
    values_[std::string(key)] = std::string(value);
    return {};
  }
  std::atomic<bool> fail_get = false, fail_set = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// A host on which every command of the install is a programming error of its step.
class Throwing : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  executor::ExecResult Exec(const Context& ctx, const std::string& c) override {
    if (c == "pwd") return ForwardingExecutor::Exec(ctx, c);  // building the model asks it
    throw std::runtime_error("boom");
  }
  executor::ExecResult ExecScript(const Context&, const std::string&, const std::string&) override {
    throw std::runtime_error("boom");
  }
};

class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<MemStore>();
    SetStore(store_);
  }
  void TearDown() override { SetStore(nullptr); }

  std::shared_ptr<MemStore> store_;
};

TEST_F(LogicTest, ACrashingStepEndsAsAStoredFailure) {
  testing::ScopedTempDir home;
  testing::ScopedEnv env("HALYX_HOME", home.Join("home"));
  ASSERT_OK(metadata::InitMetadata());
  auto config = std::make_shared<v1::Config>();
  config->Global = std::make_shared<v1::Global>();
  config->Global->ClusterName = "crash1";
  config->Global->UserPassword = *encrypt::Encrypt("User@pass123");
  config->Global->DBPassword = *encrypt::Encrypt("Db@pass1234");
  auto s = std::make_shared<v1::DBServer>();
  s->Host = "192.0.2.10";
  s->HostName = "h1";
  s->Role = "primary";
  config->DBServers.push_back(s);
  ASSERT_OK(config->Tidy());

  install::Option opt;
  opt.AssumeYes = true;
  opt.SkipCheckOS = true;
  auto factory = [](const std::string& host,
                    const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    return executor::ExecutorPtr(
        std::make_shared<Throwing>(std::make_shared<testing::FakeExecutor>(host)));
  };
  ASSERT_TRUE(ClaimCreate("crash1"));
  ASSERT_OK(AsyncInstallCluster("crash1", config, opt, factory));
  std::optional<DeployStatus> status;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    auto got = GetDeployStatus("crash1");
    ASSERT_OK(got);
    status = *got;
    if (status && status->Status != kStatusDeploying) break;
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, kStatusFailed);
  EXPECT_NE(status->Error.find("recovered panic: boom"), std::string::npos) << status->Error;
  // The name is free again for the next create.
  EXPECT_TRUE(ClaimCreate("crash1"));
  ReleaseCreate("crash1");
}

// The copy in memory stands in for the store only where the store lost the status: a
// finished install's log is kept in memory only when its store write failed.
TEST_F(LogicTest, MemoryCopyKeepsALogOnlyWhenTheStoreLostIt) {
  const std::string big_log(1 << 20, 'x');
  struct Row {
    const char* name;
    std::string status;
    bool store_fails;
    std::string log_in_memory;
  } rows[] = {
      {"success stored", kStatusSuccess, false, ""},
      {"failure stored", kStatusFailed, false, ""},
      {"success not stored", kStatusSuccess, true, big_log},
      {"deploying stored", kStatusDeploying, false, big_log},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    store_->fail_get = false;
    store_->fail_set = r.store_fails;
    Installer in;
    in.ClusterName = "mem" + std::to_string(++n);
    in.Status = DeployStatus{r.status, big_log, ""};
    in.Store = store_;
    EXPECT_EQ(in.UpdateState().ok(), !r.store_fails);
    store_->fail_set = false;
    if (!r.store_fails) {
      auto stored = GetDeployStatus(in.ClusterName);
      ASSERT_OK(stored);
      ASSERT_TRUE(stored->has_value());
      EXPECT_EQ((*stored)->Log.size(), big_log.size()) << "the store keeps the whole log";
    }
    store_->fail_get = true;
    auto cached = GetDeployStatus(in.ClusterName);
    ASSERT_OK(cached);
    ASSERT_TRUE(cached->has_value());
    EXPECT_EQ((*cached)->Status, r.status);
    EXPECT_EQ((*cached)->Log.size(), r.log_in_memory.size());
  }
}

}  // namespace
}  // namespace halyx::logic
