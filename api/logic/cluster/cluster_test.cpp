// The background install's ends and the in-memory copy of the deploy statuses, against a
// store in memory that can be told to fail.
#include "api/logic/cluster/cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/storage/lmdb.h"
#include "hack/hack.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/logger/logger.h"
#include "internal/metadata/changes.h"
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

// A host that gives every command of the install, but the one building the model asks,
// Answer().
class Answering : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  executor::ExecResult Exec(const Context& ctx, const std::string& c) override {
    if (c == "pwd") return ForwardingExecutor::Exec(ctx, c);
    return Answer();
  }
  executor::ExecResult ExecScript(const Context&, const std::string&, const std::string&) override {
    return Answer();
  }

 protected:
  virtual executor::ExecResult Answer() = 0;
};

// A host on which every command of the install is a programming error of its step.
class Throwing : public Answering {
 public:
  using Answering::Answering;

 protected:
  executor::ExecResult Answer() override { throw std::runtime_error("boom"); }
};

// A host whose tools fail and echo what they were given, passwords included.
class Echoing : public Answering {
 public:
  using Answering::Answering;

 protected:
  executor::ExecResult Answer() override {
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
    if (!AwaitInstallsEnded()) {
      ADD_FAILURE() << "an install still runs";
      new InstallGroupPtr(installs_);  // kept: destroying its thread would end the binary
    }
    installs_->JoinFinished();
    SetInstallGroup(nullptr);
    SetStore(nullptr);
  }

  // Whether every install the test started has ended, the whole work of its thread included,
  // within 30 s.
  bool AwaitInstallsEnded() {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         installs_->Running() > 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    return installs_->Running() == 0;
  }

  // The status `name` ended with, read once every install of the test has ended. A status
  // that no longer says "deploying" is not yet the end: the install stores it before it
  // releases the name and writes the order of creates.
  std::optional<DeployStatus> AwaitEnd(const std::string& name) {
    if (!AwaitInstallsEnded()) {
      ADD_FAILURE() << "the install of " << name << " still runs after 30 s";
      return std::nullopt;
    }
    auto got = GetDeployStatus(name);
    if (!got.ok()) {
      ADD_FAILURE() << "the status of " << name << ": " << got.error().Message();
      return std::nullopt;
    }
    return *got;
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

// Once a reader can see an install's end, the name is free: a DBA who reads "failed" and
// retries at once is not told that an install is running. Checked as the final status is
// written, the first moment a reader could see it.
TEST_F(InstallLogicTest, AnEndedInstallsNameIsFreeOnceItsEndCanBeRead) {
  std::atomic<int> ends_seen{0}, free_at_end{0};
  store_->on_set = [&](std::string_view key, std::string_view value) {
    if (key != deployStatusKey("end1")) return;
    auto status = DeployStatus::FromJSON(value);
    if (!status.ok() || status->Status == kStatusDeploying) return;
    ++ends_seen;
    if (ClaimCreate("end1")) {
      ++free_at_end;
      ReleaseCreate("end1");
    }
  };
  ASSERT_TRUE(ClaimCreate("end1"));
  ASSERT_OK(AsyncInstallCluster("end1", OneHostConfig("end1"), opt_, FakeHosts<Throwing>()));
  ASSERT_TRUE(AwaitEnd("end1").has_value());
  store_->on_set = nullptr;
  EXPECT_EQ(ends_seen.load(), 1);
  EXPECT_EQ(free_at_end.load(), 1) << "the final status was written while the name was held";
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

// A host whose commands wait until the test opens the gate, then fail: an install that stays
// running while the test looks.
class Gated : public Answering {
 public:
  using Answering::Answering;
  static void Open(bool open) {
    std::lock_guard lock(mu);
    opened = open;
    cv.notify_all();
  }

 protected:
  executor::ExecResult Answer() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return opened; });
    return {"", Error::New("gated host")};
  }

 private:
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool opened = false;
};

// Creates of different names and users on one host, port and base directory, sent at once:
// one is accepted, the other refused before its install starts, naming the cluster whose
// install holds them; that cluster is left as it was, and once its install ended the other
// create is accepted.
TEST_F(InstallLogicTest, ParallelCreatesOfOneHostPortAndDirectoriesPassOnce) {
  opt_.PersistMetaOnError = true;
  Gated::Open(false);
  struct Open {
    ~Open() { Gated::Open(true); }  // no install outlives the test
  } open;
  const std::vector<std::string> names = {"pa", "pb"};
  std::vector<std::shared_ptr<v1::Config>> configs;
  for (const std::string& name : names) {
    auto config = OneHostConfig(name);
    config->Global->User = config->DBServers[0]->User = name + "u";
    configs.push_back(config);
  }
  std::atomic<int> ready{0};
  std::vector<Error> results(names.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(ClaimCreate(names[i]));
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < static_cast<int>(names.size())) std::this_thread::yield();
      results[i] = AsyncInstallCluster(names[i], configs[i], opt_, FakeHosts<Gated>());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(results[0].ok(), results[1].ok())
      << results[0].Message() << " / " << results[1].Message();
  const size_t first = results[0].ok() ? 0 : 1, second = 1 - first;
  EXPECT_EQ(results[second].Message(),
            "db_port 26000 on host 192.0.2.10 is in use by the install of cluster \"" +
                names[first] +
                "\", which is running: db_port 26000 there; try again once it has ended");
  auto refused = GetDeployStatus(names[second]);
  ASSERT_OK(refused);
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ((*refused)->Error, results[second].Message());
  EXPECT_FALSE(*metadata::Exist(names[second]));
  auto stored = metadata::GetConfig(names[first]);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Global->User, names[first] + "u");
  EXPECT_EQ(GetDeployStatus(names[first])->value().Status, kStatusDeploying);

  Gated::Open(true);
  ASSERT_TRUE(AwaitEnd(names[first]).has_value());
  ASSERT_TRUE(ClaimCreate(names[second]));
  EXPECT_OK(AsyncInstallCluster(names[second], configs[second], opt_, FakeHosts<Gated>()));
  (void)AwaitEnd(names[second]);
}

// An override of a stored cluster that its install refuses before it changes a host (the
// user exists, as an installed cluster's always does) leaves the stored cluster as it was:
// its configuration, version record and record of host changes; the status says why.
TEST_F(InstallLogicTest, RefusedOverrideKeepsTheStoredCluster) {
  auto installed = OneHostConfig("busy");
  ASSERT_OK(metadata::SaveConfig(installed.get()));
  ASSERT_OK(metadata::SaveVersion("busy", {"Vorelin", "3.0.3", "92", "7d0e4b1f"}));
  metadata::HostChanges record;
  record.AddNode("192.0.2.10", "omm");
  record.AddUser("192.0.2.10", "omm");
  ASSERT_OK(metadata::SaveHostChanges("busy", record));
  auto files = metadata::KeepClusterFiles("busy");
  ASSERT_OK(files);

  auto changed = OneHostConfig("busy");
  changed->Global->DBPort = 27850;
  changed->DBServers[0]->DBPort = 27850;
  opt_.OverrideMeta = true;
  opt_.PersistMetaOnError = true;
  opt_.SkipCheckDistro = true;
  hack::DaemonMode = true;  // as in the service: a create of a stored name replaces it
  struct Reset {
    ~Reset() { hack::DaemonMode = false; }
  } reset;
  ASSERT_TRUE(ClaimCreate("busy"));
  auto user_exists = [](const std::string& host,
                        const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    auto fake = std::make_shared<testing::FakeExecutor>(host);
    fake->On("echo -n yes", "yes");
    return executor::ExecutorPtr(fake);
  };
  ASSERT_OK(AsyncInstallCluster("busy", changed, opt_, user_exists));
  auto status = AwaitEnd("busy");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, kStatusFailed);
  EXPECT_EQ(status->Error,
            "override refused before any host was changed; cluster \"busy\" is kept as it was: "
            "[HALYX-50301] [HOST:192.0.2.10] user omm already exist (control.skip_create_user "
            "installs for an existing user)");
  EXPECT_NE(status->Log.find("cluster \"busy\" is kept as it was"), std::string::npos);

  auto now = metadata::KeepClusterFiles("busy");
  ASSERT_OK(now);
  EXPECT_EQ(now->Topology, files->Topology);
  EXPECT_EQ(now->Version, files->Version);
  EXPECT_EQ(now->HostChanges, files->HostChanges);
  EXPECT_EQ(metadata::GetConfig("busy")->DBServers[0]->DBPort, installed->DBServers[0]->DBPort);
}

// Stored clusters whose configuration cannot be read stop no create: one with an install
// record still holds the hosts and users it names, one without holds none, and the install's
// log names each of them.
TEST_F(InstallLogicTest, UnreadableStoredClustersStopNoCreate) {
  const std::filesystem::path data = home_.Join("home") + "/data";
  for (const char* name : {"broken", "bare"}) {
    std::filesystem::create_directories(data / name);
    std::ofstream(data / name / "topology.yml") << "global: [unclosed\n";
  }
  std::ofstream(data / "broken" / "host_changes.yml")
      << "hosts:\n  192.0.2.10:\n    nodes: [bru]\n    users: [bru]\n";
  struct Row {
    const char* name;
    const char* user;
    bool refused;  // as the user "broken" holds on the host
  } rows[] = {{"w1", "omm", false}, {"w2", "bru", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = OneHostConfig(row.name);
    config->Global->User = config->DBServers[0]->User = row.user;
    ASSERT_TRUE(ClaimCreate(row.name));
    Error err = AsyncInstallCluster(row.name, config, opt_, FakeHosts<Throwing>());
    auto status = AwaitEnd(row.name);
    ASSERT_TRUE(status.has_value());
    if (row.refused) {
      EXPECT_TRUE(errx::Is(err, errx::ErrUserInUse)) << err.Message();
      EXPECT_NE(err.Message().find("already used in cluster broken"), std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_OK(err);
    for (const char* part :
         {"stored cluster \"broken\" cannot be read (", "/broken/topology.yml",
          "the hosts and users of its install record are checked instead",
          "stored cluster \"bare\" cannot be read (",
          "has no readable install record: its hosts and users are not checked"}) {
      EXPECT_NE(status->Log.find(part), std::string::npos) << part << "\nin: " << status->Log;
    }
  }
}

// What a service killed during overrides left, as its successor's start finds it: each
// cluster with kept replaced files gets them back and a failed status saying why; one whose
// kept copy cannot be read keeps it, and the cluster as it is, for a later start.
TEST_F(InstallLogicTest, StartPutsBackWhatInterruptedOverridesReplaced) {
  struct Row {
    const char* name;
    bool readable;  // the kept copy
  } rows[] = {{"io1", true}, {"io2", true}, {"io3", false}};
  std::map<std::string, metadata::ClusterFiles> installed;
  for (const Row& row : rows) {
    auto config = OneHostConfig(row.name);
    ASSERT_OK(metadata::SaveConfig(config.get()));
    metadata::HostChanges record;
    record.AddNode("192.0.2.10", "omm");
    ASSERT_OK(metadata::SaveHostChanges(row.name, record));
    auto files = metadata::KeepClusterFiles(row.name);
    ASSERT_OK(files);
    installed[row.name] = *files;
    ASSERT_OK(metadata::KeepReplacedFiles(row.name, *files));
    // The override's own, saved before the kill.
    config->Global->User = config->DBServers[0]->User = "other";
    ASSERT_OK(metadata::SaveConfig(config.get()));
    ASSERT_OK(metadata::SaveHostChanges(row.name, metadata::HostChanges{}));
    if (!row.readable) {
      std::ofstream(*metadata::ClusterPath(row.name, metadata::kReplacedFile)) << "[unclosed\n";
    }
  }
  ASSERT_OK(metadata::SaveConfig(OneHostConfig("plain").get()));  // no override ran

  EXPECT_EQ(RestoreInterruptedOverrides(), (std::vector<std::string>{"io1", "io2"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto now = metadata::KeepClusterFiles(row.name);
    ASSERT_OK(now);
    auto kept = metadata::ReplacedFiles(row.name);
    auto status = GetDeployStatus(row.name);
    ASSERT_OK(status);
    if (!row.readable) {
      EXPECT_NE(now->Topology, installed[row.name].Topology);
      EXPECT_FALSE(kept.ok());
      EXPECT_FALSE(status->has_value());
      continue;
    }
    EXPECT_EQ(now->Topology, installed[row.name].Topology);
    EXPECT_EQ(now->HostChanges, installed[row.name].HostChanges);
    ASSERT_OK(kept);
    EXPECT_FALSE(kept->has_value());
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->Status, kStatusFailed);
    EXPECT_EQ((*status)->Error,
              "the service stopped while this override of cluster \"" + std::string(row.name) +
                  "\" ran, before its set-up began: no host was changed, and the cluster is kept "
                  "as it was installed");
  }
  EXPECT_FALSE(GetDeployStatus("plain")->has_value());
  EXPECT_EQ(RestoreInterruptedOverrides(), std::vector<std::string>{});  // done once
}

// An override of a cluster whose kept copy a start could not put back takes that copy, not
// what is stored, as the installed cluster: refused, it puts the installed files back.
TEST_F(InstallLogicTest, OverrideAfterAFailedPutBackKeepsTheEarlierCopy) {
  auto installed = OneHostConfig("ko");
  ASSERT_OK(metadata::SaveConfig(installed.get()));
  auto files = metadata::KeepClusterFiles("ko");
  ASSERT_OK(files);
  ASSERT_OK(metadata::KeepReplacedFiles("ko", *files));
  auto earlier = OneHostConfig("ko");  // an earlier override's, left stored
  earlier->Global->User = earlier->DBServers[0]->User = "other";
  ASSERT_OK(metadata::SaveConfig(earlier.get()));

  opt_.OverrideMeta = true;
  opt_.PersistMetaOnError = true;
  hack::DaemonMode = true;
  struct Reset {
    ~Reset() { hack::DaemonMode = false; }
  } reset;
  ASSERT_TRUE(ClaimCreate("ko"));
  ASSERT_OK(AsyncInstallCluster("ko", OneHostConfig("ko"), opt_, FakeHosts<Throwing>()));
  auto status = AwaitEnd("ko");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Status, kStatusFailed);
  EXPECT_EQ(metadata::KeepClusterFiles("ko")->Topology, files->Topology);
  EXPECT_FALSE(metadata::ReplacedFiles("ko")->has_value());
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

// A name without a record is an answer, logged for debugging only; a failed read is an
// error, with its cause.
TEST_F(LogicTest, DeployStatusReadsLogTheirFailuresOnly) {
  testing::ScopedTempDir tmp;
  const std::string file = tmp.Join("process.log");
  ASSERT_OK(logger::InitLogger(file, "debug", "text", true, ""));
  auto none = GetDeployStatus("never");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  store_->fail_get = true;
  EXPECT_FALSE(GetDeployStatus("unread").ok());
  store_->fail_get = false;
  logger::Flush();
  const std::string logged = testing::ReadFile(file);
  auto line_of = [&](const std::string& name) {
    const size_t at = logged.find("get cluster \"" + name + "\" deploy state from storage failed");
    if (at == std::string::npos) return std::string();
    const size_t begin = logged.rfind('\n', at);
    return logged.substr(begin == std::string::npos ? 0 : begin + 1,
                         logged.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
  };
  const std::string never = line_of("never"), unread = line_of("unread");
  EXPECT_NE(never.find("level=debug"), std::string::npos) << logged;
  EXPECT_NE(unread.find("level=error"), std::string::npos) << logged;
  EXPECT_NE(unread.find("store: read failed"), std::string::npos) << logged;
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

// A host whose commands wait until the test lets them go, then fail: an install that runs
// for as long as the test needs.
class Held : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  executor::ExecResult Exec(const Context& ctx, const std::string& c) override {
    if (c == "pwd") return ForwardingExecutor::Exec(ctx, c);
    return Wait();
  }
  executor::ExecResult ExecScript(const Context&, const std::string&, const std::string&) override {
    return Wait();
  }
  static void Hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  static void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static executor::ExecResult Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [] { return released_; });
    return {"", Error::New("exit status 1")};
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool released_ = false;
};

// Installs and records against a real store file of a small map in the metadata home.
class StoreFileTest : public InstallLogicTest {
 protected:
  void SetUp() override {
    InstallLogicTest::SetUp();
    Reopen();
  }
  void TearDown() override {
    InstallLogicTest::TearDown();
    if (file_) file_->Close();
  }
  // A new store on the same file, as after a restart of the service.
  void Reopen() {
    if (file_) file_->Close();
    file_ =
        std::make_shared<storage::LMDBStore>([] { return metadata::DefaultMetadata().Home; }, kMap);
    ASSERT_OK(file_->Init(Context::Background()));
    SetStore(file_);
  }
  // The names that have a record in the store.
  std::set<std::string> Recorded() {
    std::set<std::string> names;
    auto keys = file_->Keys();
    EXPECT_OK(keys);
    for (const auto& key : keys.value_or(std::vector<std::string>{})) {
      const size_t slash = key.find('/', 1);
      if (key[0] == '/' && slash != std::string::npos) names.insert(key.substr(1, slash - 1));
    }
    return names;
  }
  // Saves the form of a create of `name`, holding its claim as the create route does.
  Error Create(const std::string& name, const std::string& form, bool store_cluster) {
    if (store_cluster) {
      auto config = OneHostConfig(name);
      if (Error err = metadata::SaveConfig(config.get()); err) return err;
    }
    EXPECT_TRUE(ClaimCreate(name)) << name;
    Error err = SaveDeployForm(name, form);
    ReleaseCreate(name);
    return err;
  }
  Error Report(const std::string& name, const std::string& status) {
    Installer in;
    in.ClusterName = name;
    in.Status = DeployStatus{status, "the log of " + name, ""};
    in.Store = file_;
    return in.UpdateState();
  }

  static constexpr size_t kMap = size_t{1} << 20;
  std::shared_ptr<storage::LMDBStore> file_;
};

// Creates fill the store until it says so; once their clusters' metadata is removed and
// their records forgotten, as the routes that remove metadata do, it takes as many again,
// without a restart, and nothing of the forgotten names is served any more.
TEST_F(StoreFileTest, ForgottenRecordsMakeAFullStoreUsableAgain) {
  const std::string form(64 * 1024, 'f');
  std::vector<std::string> first;
  Error full;
  for (int i = 0; i < 100 && full.ok(); ++i) {
    const std::string name = "c" + std::to_string(i);
    full = Create(name, form, true);
    first.push_back(name);
    if (i == 0) {
      ASSERT_OK(Report(name, kStatusSuccess));
    }
  }
  ASSERT_FALSE(full.ok()) << "a store of 1 MiB took 100 forms of 64 KiB";
  EXPECT_TRUE(errx::Is(full, storage::ErrFull())) << full.Message();
  EXPECT_NE(full.Message().find("MDB_MAP_FULL"), std::string::npos) << full.Message();
  ASSERT_GT(first.size(), 4u);

  for (const auto& name : first) {
    ASSERT_OK(metadata::Remove(name));
    ASSERT_OK(ForgetDeployRecords(name));
    EXPECT_TRUE(GetDeployForm(name).value_or("?").empty()) << name << ": its form is still stored";
    auto status = GetDeployStatus(name);
    ASSERT_OK(status);
    EXPECT_FALSE(status->has_value()) << name << ": served after it was forgotten";
  }
  EXPECT_EQ(Recorded(), std::set<std::string>{}) << "the order of creates is no name's record";
  size_t again = 0;
  for (int i = 0; i < 100; ++i, ++again) {
    if (Error err = Create("d" + std::to_string(i), form, true); err) {
      EXPECT_TRUE(errx::Is(err, storage::ErrFull())) << err.Message();
      break;
    }
  }
  EXPECT_GE(again * 4, (first.size() - 1) * 3)
      << "first " << first.size() - 1 << ", again " << again;
}

// A running install's last status is written even when the store has filled meanwhile:
// records of creates that stored no cluster give way, oldest first; a stored cluster's never.
TEST_F(StoreFileTest, RunningInstallsLastStatusIsWrittenToAFullStore) {
  Held::Hold();
  ASSERT_TRUE(ClaimCreate("run1"));
  ASSERT_OK(AsyncInstallCluster("run1", OneHostConfig("run1"), opt_, FakeHosts<Held>()));
  ASSERT_OK(Create("kept1", "{}", true));
  EXPECT_EQ(
      DeployStatus::FromJSON(file_->Get(deployStatusKey("run1")).value_or("")).value_or({}).Status,
      kStatusDeploying);
  // Filled to the last page meanwhile, by records of names with no cluster.
  int orphans = 0;
  for (; file_->Set(deployFormKey("o" + std::to_string(orphans)), std::string(16 * 1024, 'o')).ok();
       ++orphans) {
  }
  for (int i = 0; file_->Set(deployFormKey("t" + std::to_string(i)), "t").ok(); ++i) {
  }
  ASSERT_GT(orphans, 4);
  ASSERT_TRUE(
      errx::Is(file_->Set(deployFormKey("late"), std::string(64, 'x')), storage::ErrFull()));

  Held::Release();
  ASSERT_TRUE(AwaitInstallsEnded()) << "the install still runs after 30 s";
  auto stored = DeployStatus::FromJSON(file_->Get(deployStatusKey("run1")).value_or(""));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, kStatusFailed) << "the store still says " << stored->Status;
  const std::set<std::string> recorded = Recorded();
  EXPECT_TRUE(recorded.count("kept1")) << "a stored cluster's form was dropped";
  EXPECT_TRUE(recorded.count("run1"));
  int left = 0;
  for (int i = 0; i < orphans; ++i)
    left += static_cast<int>(recorded.count("o" + std::to_string(i)));
  EXPECT_LT(left, orphans) << "nothing was dropped";
}

// A store full of stored clusters' records has no orphan to give up: the running install's
// status is written all the same, as a replacement of the one it has, and nothing else goes.
TEST_F(StoreFileTest, RunningInstallsLastStatusIsWrittenToAStoreFullOfClusters) {
  Held::Hold();
  ASSERT_TRUE(ClaimCreate("run2"));
  ASSERT_OK(AsyncInstallCluster("run2", OneHostConfig("run2"), opt_, FakeHosts<Held>()));
  int clusters = 0;
  for (;; ++clusters) {
    const std::string name = "k" + std::to_string(clusters);
    ASSERT_OK(metadata::SaveConfig(OneHostConfig(name).get()));
    if (!file_->Set(deployFormKey(name), std::string(16 * 1024, 'k')).ok()) break;
  }
  // The last room, by keys beside the status that are no name's record.
  for (int i = 0; file_->Set(deployStatusKey("run2") + "." + std::to_string(i), "t").ok(); ++i) {
  }
  ASSERT_GT(clusters, 4);
  // No room for the install's last status as a plain write.
  ASSERT_TRUE(errx::Is(file_->Set(deployStatusKey("run2"), std::string(16 * 1024, 's')),
                       storage::ErrFull()));

  Held::Release();
  ASSERT_TRUE(AwaitInstallsEnded()) << "the install still runs after 30 s";
  auto stored = DeployStatus::FromJSON(file_->Get(deployStatusKey("run2")).value_or(""));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, kStatusFailed) << "the store still says " << stored->Status;
  const std::set<std::string> recorded = Recorded();
  for (int i = 0; i < clusters; ++i) EXPECT_TRUE(recorded.count("k" + std::to_string(i))) << i;
}

// Creates that run at once are no orphans while they run, so each keeps the bound without
// them; when they end as orphans (here, no host lets them in), the bound holds all the same.
TEST_F(StoreFileTest, OrphanBoundHoldsWhenCreatesRunningAtOnceEnd) {
  for (size_t i = 0; i < kKeptOrphans; ++i) ASSERT_OK(Create("o" + std::to_string(i), "{}", false));
  auto refused = [](const std::string&, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    return Error::New("ssh: authentication failed");
  };
  constexpr int kAtOnce = 8;
  auto running = [](int i) { return "r" + std::to_string(i); };
  for (int i = 0; i < kAtOnce; ++i) {
    ASSERT_TRUE(ClaimCreate(running(i)));
    ASSERT_OK(SaveDeployForm(running(i), "{}"));
  }
  for (int i = 0; i < kAtOnce; ++i) {
    EXPECT_FALSE(AsyncInstallCluster(running(i), OneHostConfig(running(i)), opt_, refused).ok());
  }
  const std::set<std::string> recorded = Recorded();
  EXPECT_EQ(recorded.size(), kKeptOrphans);
  for (int i = 0; i < kAtOnce; ++i) EXPECT_TRUE(recorded.count(running(i))) << running(i);
  EXPECT_FALSE(recorded.count("o0"));
  EXPECT_TRUE(recorded.count("o" + std::to_string(kKeptOrphans - 1)));
}

// Of the creates that stored no cluster, the latest kKeptOrphans keep their records, also
// across a restart; older ones go, oldest first, a record of unknown age before any other;
// neither a stored cluster's records nor a running create's ever go.
TEST_F(StoreFileTest, OrphanRecordsAreBoundedOldestFirst) {
  ASSERT_OK(Create("stored0", "{}", true));
  ASSERT_TRUE(ClaimCreate("running0"));
  ASSERT_OK(SaveDeployForm("running0", "{}"));
  // Names whose byte order is the reverse of their creation, so that an order of names would
  // drop the newest.
  const int total = static_cast<int>(kKeptOrphans) + 10;
  auto orphan = [](int i) { return "o" + std::to_string(1000 - i); };
  for (int i = 0; i < total; ++i) {
    ASSERT_OK(Create(orphan(i), "{}", false));
    ASSERT_OK(Report(orphan(i), kStatusFailed));
  }
  auto expect = [&](int first_kept, const std::set<std::string>& others) {
    const std::set<std::string> recorded = Recorded();
    for (int i = 0; i < total; ++i) {
      EXPECT_EQ(recorded.count(orphan(i)), i >= first_kept ? 1u : 0u) << orphan(i);
    }
    for (const auto& name : others) EXPECT_TRUE(recorded.count(name)) << name;
  };
  expect(10, {"stored0", "running0"});
  EXPECT_EQ(GetDeployForm(orphan(9)).value_or("?"), "");
  EXPECT_FALSE(GetDeployStatus(orphan(9)).value_or(DeployStatus{}).has_value())
      << "a dropped status is served from memory";

  // From before the order of creates was kept: of unknown age.
  ASSERT_OK(file_->Set(deployFormKey("legacy"), "{}"));
  Reopen();
  ASSERT_OK(Create("n1", "{}", false));
  EXPECT_FALSE(Recorded().count("legacy"));
  expect(11, {"stored0", "running0", "n1"});
  ReleaseCreate("running0");
}

}  // namespace
}  // namespace halyx::logic
