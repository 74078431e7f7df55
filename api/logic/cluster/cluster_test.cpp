// The background install's ends and the in-memory copy of the deploy statuses, against a
// store in memory that can be told to fail.
#include "api/logic/cluster/cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/logger/logger.h"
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
    if (on_set) on_set(key, value);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  Error Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (fail_set) return Error::New("store: write failed");
    values_.erase(std::string(key));
    return {};
  }
  Result<std::vector<std::string>> Keys() override {
    std::lock_guard lock(mu_);
    if (fail_get) return Error::New("store: read failed");
    std::vector<std::string> keys;
    for (const auto& kv : values_) keys.push_back(kv.first);
    return keys;
  }
  // The stored status of `name`, read past the logic.
  std::string StatusOf(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = values_.find(deployStatusKey(name));
    if (it == values_.end()) return "";
    auto status = DeployStatus::FromJSON(it->second);
    return status.ok() ? status->Status : "undecodable";
  }
  std::atomic<bool> fail_get = false, fail_set = false;
  // Called with each value before it is stored (set before the store is used).
  std::function<void(std::string_view key, std::string_view value)> on_set;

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

// A host whose tools fail and echo what they were given, passwords included.
class Echoing : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  executor::ExecResult Exec(const Context& ctx, const std::string& c) override {
    if (c == "pwd") return ForwardingExecutor::Exec(ctx, c);
    return Fail();
  }
  executor::ExecResult ExecScript(const Context&, const std::string&, const std::string&) override {
    return Fail();
  }

 private:
  static executor::ExecResult Fail() {
    const std::string out = "tool: bad password User@pass123 / Db@pass1234";
    return {out, Error::New("exit status 1. err: " + out)};
  }
};

class LogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<MemStore>();
    SetStore(store_);
    SetInstallGroup(installs_);
  }
  // A test's installs are joined before the test ends: none outlives the store it uses.
  void TearDown() override {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         installs_->Running() > 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    if (installs_->Running() > 0) {
      ADD_FAILURE() << "an install still runs";
      new InstallGroupPtr(installs_);  // kept: destroying its thread would end the binary
    }
    installs_->JoinFinished();
    SetInstallGroup(nullptr);
    SetStore(nullptr);
  }

  std::shared_ptr<MemStore> store_;
  InstallGroupPtr installs_ = std::make_shared<InstallGroup>();
};

std::shared_ptr<v1::Config> OneHostConfig(const std::string& name) {
  auto config = std::make_shared<v1::Config>();
  config->Global = std::make_shared<v1::Global>();
  config->Global->ClusterName = name;
  config->Global->UserPassword = *encrypt::Encrypt("User@pass123");
  config->Global->DBPassword = *encrypt::Encrypt("Db@pass1234");
  auto s = std::make_shared<v1::DBServer>();
  s->Host = "192.0.2.10";
  s->HostName = "h1";
  s->Role = "primary";
  config->DBServers.push_back(s);
  EXPECT_OK(config->Tidy());
  return config;
}

template <class Host>
clusterinfo::ExecutorFactory FakeHosts() {
  return [](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    return executor::ExecutorPtr(
        std::make_shared<Host>(std::make_shared<testing::FakeExecutor>(host)));
  };
}

// Polls until the install has ended (or 30 s have passed).
std::optional<DeployStatus> AwaitEnd(const std::string& name) {
  std::optional<DeployStatus> status;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    auto got = GetDeployStatus(name);
    if (!got.ok()) break;
    status = *got;
    if (status && status->Status != kStatusDeploying) break;
  }
  return status;
}

// A test that runs installs: a metadata home of its own, and the option of an unattended
// create.
class InstallLogicTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    ASSERT_OK(metadata::InitMetadata());
    opt_.AssumeYes = true;
    opt_.SkipCheckOS = true;
  }
  testing::ScopedTempDir home_;
  testing::ScopedEnv env_{"HALYX_HOME", home_.Join("home")};
  install::Option opt_;
};

TEST_F(InstallLogicTest, ACrashingStepEndsAsAStoredFailure) {
  ASSERT_TRUE(ClaimCreate("crash1"));
  ASSERT_OK(AsyncInstallCluster("crash1", OneHostConfig("crash1"), opt_, FakeHosts<Throwing>()));
  auto status = AwaitEnd("crash1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, kStatusFailed);
  EXPECT_NE(status->Error.find("recovered panic: boom"), std::string::npos) << status->Error;
  // The name is free again for the next create.
  EXPECT_TRUE(ClaimCreate("crash1"));
  ReleaseCreate("crash1");
}

// Creates of different names that share a host and user, started at once: the first to save
// its configuration passes, every other is refused naming a stored cluster.
TEST_F(InstallLogicTest, ParallelCreatesOfOneHostAndUserPassOnce) {
  opt_.PersistMetaOnError = true;
  constexpr int kCreates = 10;
  std::vector<std::shared_ptr<v1::Config>> configs;
  for (int i = 0; i < kCreates; ++i) configs.push_back(OneHostConfig("par" + std::to_string(i)));
  std::atomic<int> ready{0};
  std::vector<Error> results(kCreates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "par" + std::to_string(i);
      ASSERT_TRUE(ClaimCreate(name));
      ++ready;
      while (ready.load() < kCreates) std::this_thread::yield();
      results[i] = AsyncInstallCluster(name, configs[i], opt_, FakeHosts<Throwing>());
    });
  }
  for (auto& t : threads) t.join();
  int passed = 0;
  for (int i = 0; i < kCreates; ++i) {
    SCOPED_TRACE(i);
    if (results[i].ok()) {
      ++passed;
      continue;
    }
    EXPECT_TRUE(errx::Is(results[i], errx::ErrUserInUse)) << results[i].Message();
  }
  EXPECT_EQ(passed, 1);
  for (int i = 0; i < kCreates; ++i) (void)AwaitEnd("par" + std::to_string(i));
}

// A tool that echoes a password in its failure shows it in no log: not in the install's
// own, and not in the process log file, which gets every entry of the install too.
TEST_F(InstallLogicTest, EchoedPasswordsReachNoLog) {
  const std::string file = home_.Join("process.log");
  ASSERT_OK(logger::InitLogger(file, "info", "text", true, ""));
  opt_.SkipCheckOS = false;  // the OS check logs what the host answered
  ASSERT_TRUE(ClaimCreate("echo1"));
  ASSERT_OK(AsyncInstallCluster("echo1", OneHostConfig("echo1"), opt_, FakeHosts<Echoing>()));
  auto status = AwaitEnd("echo1");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, kStatusFailed);
  logger::Flush();
  const std::string logged = testing::ReadFile(file);
  EXPECT_NE(logged.find("tool: bad password ******"), std::string::npos) << logged;
  for (const std::string& text : {logged, status->Log, status->Error}) {
    EXPECT_EQ(text.find("User@pass123"), std::string::npos) << text;
    EXPECT_EQ(text.find("Db@pass1234"), std::string::npos) << text;
  }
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

// A status the store could not take is newer than the store's record: it is served, and
// written at the next successful store write or at shut-down, never over a later status.
TEST_F(LogicTest, UnsavedStatusIsServedAndWrittenAgain) {
  auto report = [&](const std::string& name, const std::string& status) {
    Installer in;
    in.ClusterName = name;
    in.Status = DeployStatus{status, "the log of " + name, ""};
    in.Store = store_;
    return in.UpdateState();
  };
  struct Row {
    const char* name;
    std::function<void()> next_chance;
  } rows[] = {
      {"unsaved-form", [] { ASSERT_OK(SaveDeployForm("unsaved-other", "{}")); }},
      {"unsaved-status", [&] { ASSERT_OK(report("unsaved-other2", kStatusFailed)); }},
      {"unsaved-shutdown", [] { WriteUnsavedStatuses(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    store_->fail_set = false;
    ASSERT_OK(report(r.name, kStatusDeploying));
    store_->fail_set = true;
    ASSERT_FALSE(report(r.name, kStatusSuccess).ok());
    EXPECT_EQ(store_->StatusOf(r.name), kStatusDeploying);
    auto served = GetDeployStatus(r.name);
    ASSERT_OK(served);
    ASSERT_TRUE(served->has_value());
    EXPECT_EQ((*served)->Status, kStatusSuccess);
    EXPECT_EQ((*served)->Log, "the log of " + std::string(r.name));
    store_->fail_set = false;
    r.next_chance();
    EXPECT_EQ(store_->StatusOf(r.name), kStatusSuccess);
    served = GetDeployStatus(r.name);
    ASSERT_OK(served);
    EXPECT_EQ((*served)->Log, "the log of " + std::string(r.name)) << "from the store";
  }
  // A later status of the same name, stored, is not overwritten by the unsaved one.
  store_->fail_set = true;
  ASSERT_FALSE(report("unsaved-later", kStatusFailed).ok());
  store_->fail_set = false;
  ASSERT_OK(report("unsaved-later", kStatusDeploying));
  WriteUnsavedStatuses();
  EXPECT_EQ(store_->StatusOf("unsaved-later"), kStatusDeploying);
  EXPECT_EQ((*GetDeployStatus("unsaved-later"))->Status, kStatusDeploying);
}

// "deploying" is stored only once the configuration is: a kill in between leaves no status
// of an install for a name with no cluster. When it cannot be stored, nothing is left.
TEST_F(InstallLogicTest, DeployingIsStoredAfterTheConfiguration) {
  std::vector<std::pair<std::string, bool>> seen;  // status, configuration stored then
  std::mutex seen_mu;
  store_->on_set = [&](std::string_view key, std::string_view value) {
    if (key != deployStatusKey("order1")) return;
    auto status = DeployStatus::FromJSON(value);
    auto stored = metadata::Exist("order1");
    std::lock_guard lock(seen_mu);
    seen.emplace_back(status.ok() ? status->Status : "", stored.ok() && *stored);
  };
  ASSERT_TRUE(ClaimCreate("order1"));
  ASSERT_OK(AsyncInstallCluster("order1", OneHostConfig("order1"), opt_, FakeHosts<Throwing>()));
  ASSERT_TRUE(AwaitEnd("order1").has_value());
  {
    std::lock_guard lock(seen_mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], std::pair(kStatusDeploying, true));
  }

  store_->fail_set = true;
  ASSERT_TRUE(ClaimCreate("order2"));
  Error err = AsyncInstallCluster("order2", OneHostConfig("order2"), opt_, FakeHosts<Throwing>());
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(*metadata::Exist("order2")) << "saved, then forgotten";
  EXPECT_TRUE(ClaimCreate("order2")) << "the name is free again";
  ReleaseCreate("order2");
  store_->fail_set = false;
  store_->on_set = nullptr;
  // The failure is what is served and, at the next chance, stored.
  EXPECT_EQ((*GetDeployStatus("order2"))->Status, kStatusFailed);
  WriteUnsavedStatuses();
  EXPECT_EQ(store_->StatusOf("order2"), kStatusFailed);
}

}  // namespace
}  // namespace halyx::logic
