// The per-cluster routes while other work holds the cluster's name: an uninstall, a stop or a
// create in flight on fake hosts that hold one command until the test lets it go.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/handler/handler.h"
#include "api/logic/cluster/cluster.h"
#include "api/router.h"
#include "api/storage/lmdb.h"
#include "hack/hack.h"
#include "internal/encrypt/encrypt.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::handler {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kPatience = 30s;

// Holds every command that contains `part` until Open (or kPatience, so that a failing test
// still ends).
class Gate {
 public:
  explicit Gate(std::string part) : part_(std::move(part)) {}
  void Pass(const std::string& command) {
    if (command.find(part_) == std::string::npos) return;
    std::unique_lock lock(mu_);
    ++reached_;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [this] { return open_; });
  }
  // Whether `n` commands have reached the gate.
  bool AwaitReached(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return reached_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string part_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool open_ = false;
};

// The fake host behind the gate; once `refuse` is set it fails every command (but the "pwd"
// of building a model), so an install started then ends at its first step.
class GatedHost : public testing::ForwardingExecutor {
 public:
  GatedHost(executor::ExecutorPtr fake, Gate& gate, std::atomic<bool>& refuse)
      : ForwardingExecutor(std::move(fake)), gate_(gate), refuse_(refuse) {}
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    if (refuse_ && command != "pwd") return {"", Error::New("host refuses: " + command)};
    gate_.Pass(command);
    return ForwardingExecutor::Exec(ctx, command);
  }
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override {
    if (refuse_) return {"", Error::New("host refuses a script")};
    gate_.Pass(script);
    return ForwardingExecutor::ExecScript(ctx, user, script);
  }

 private:
  Gate& gate_;
  std::atomic<bool>& refuse_;
};

const char kHost[] = "192.0.2.10";
const std::string kUninstalling =
    "cluster \"c1\": an uninstall is running, try again once it has ended";

// A create of c1 on kHost, as the front end sends it.
std::string CreateBody() {
  return Json{
      {"control", {{"skip_check_os", true}}},
      {"config",
       {{"global",
         {{"cluster_name", "c1"},
          {"user", "omm"},
          {"user_password", "User_pw1!plain"},
          {"db_password", "Db_pw123!plain"},
          {"base_dir", "/opt/vorelin"}}},
        {"db_servers",
         {{{"host", kHost}, {"host_name", "h1"}, {"db_port", 26000}, {"role", "primary"}}}}}}}
      .dump();
}

// The real API routes on fake hosts, over a metadata home and a store of the test's own, with
// the cluster c1 stored on kHost.
class BusyNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hack::DaemonMode = true;  // as in the service: a create of a stored name replaces it
    ASSERT_OK(metadata::InitMetadata());
    store_ = std::make_shared<storage::LMDBStore>([d = home_.path()] { return d; });
    ASSERT_OK(store_->Init(Context::Background()));
    logic::SetStore(store_);
    logic::SetInstallGroup(installs_);
    auto group = router_.Group("/api");
    RouteRegister(
        group,
        [this](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(std::make_shared<GatedHost>(fake_, *gate_, refuse_));
        });
    StoreC1();
  }
  void TearDown() override {
    if (gate_) gate_->Open();
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         installs_->Running() > 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    if (installs_->Running() > 0) {
      ADD_FAILURE() << "an install still runs";
      new logic::InstallGroupPtr(installs_);  // kept: destroying its thread would end the binary
    }
    installs_->JoinFinished();
    logic::SetInstallGroup(nullptr);
    logic::SetStore(nullptr);
    store_->Close();
    hack::DaemonMode = false;
  }

  void StoreC1() {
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
    // The host shows each of the cluster's directories as itself, owned by omm: the
    // uninstall's checks pass and its removal command is sent.
    for (const std::string& d : {s->AppDir, s->ToolDir, s->TmpDir, s->DataDir, s->LogDir}) {
      fake_->On("^if \\[ -e '" + RE2::QuoteMeta(d) + "' \\]", d + "\nomm");
    }
    fake_->On("&& id -ng ", "omm").On("stat -c", "omm");
  }

  // One request through the router, as the transport hands it over.
  Json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    api::HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    api::HttpResponse response;
    router_.ServeHTTP(request, response);
    Json j = Json::parse(response.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << method << " " << target << ": " << response.body;
    return j;
  }
  // Runs `method target` on a thread of its own until the gate holds it; its answer is read
  // after the join.
  std::thread Hold(const std::string& method, const std::string& target, const std::string& body,
                   Json& answer) {
    std::thread t([=, this, &answer] { answer = Call(method, target, body); });
    EXPECT_TRUE(gate_->AwaitReached()) << method << " " << target << " never reached the host";
    return t;
  }
  bool Stored() {
    auto e = metadata::Exist("c1");
    return e.ok() && *e;
  }
  // Waits until the install of c1 has ended.
  std::string AwaitInstallEnd() {
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      auto status = logic::GetDeployStatus("c1");
      if (status.ok() && *status && (*status)->Status != logic::kStatusDeploying)
        return (*status)->Status;
    }
    return "still deploying";
  }

  testing::ScopedTempDir home_;
  testing::ScopedEnv env_{"HALYX_HOME", home_.Join("home")};
  testing::ScopedEnv data_env_{"HALYX_DATA_DIR", std::nullopt};
  std::shared_ptr<storage::LMDBStore> store_;
  logic::InstallGroupPtr installs_ = std::make_shared<logic::InstallGroup>();
  api::Router router_;
  std::shared_ptr<testing::FakeExecutor> fake_ = std::make_shared<testing::FakeExecutor>(kHost);
  std::unique_ptr<Gate> gate_;
  std::atomic<bool> refuse_{false};
};

struct Route {
  std::string method, target, body;
};

// Every route that changes the cluster or its hosts, sent while the name is held.
std::vector<Route> Changing(const std::string& uninstall_body) {
  return {
      {"POST", "/api/clusters?override=true", CreateBody()},
      {"POST", "/api/clusters", CreateBody()},
      {"PUT", std::string("/api/clusters/c1/start?host=") + kHost, ""},
      {"PUT", std::string("/api/clusters/c1/stop?host=") + kHost, ""},
      {"PUT", std::string("/api/clusters/c1/restart?host=") + kHost, ""},
      {"DELETE", "/api/clusters/c1/uninstall", uninstall_body},
      {"DELETE", "/api/clusters/c1/metadata", ""},
  };
}

// While an uninstall of c1 waits for its hosts, every other change of c1 is refused naming
// it, and nothing of it is stored; once it has ended the name is free for a create.
TEST_F(BusyNameTest, RoutesWaitForTheUninstall) {
  gate_ = std::make_unique<Gate>("rm -rf --one-file-system");
  const std::string body = R"({"delete_data":true,"delete_user":true})";
  Json uninstalled;
  std::thread uninstall = Hold("DELETE", "/api/clusters/c1/uninstall", body, uninstalled);
  for (const Route& r : Changing(body)) {
    SCOPED_TRACE(r.method + " " + r.target);
    Json a = Call(r.method, r.target, r.body);
    EXPECT_EQ(a.value("code", 0), 2) << a;
    EXPECT_EQ(a.value("error", ""), kUninstalling) << a;
  }
  EXPECT_TRUE(Stored()) << "the refused removal of the metadata removed it";
  // A refused create stored nothing: no form, no status.
  EXPECT_EQ(store_->Get(logic::deployFormKey("c1")).value_or("?"), "");
  EXPECT_EQ(store_->Get(logic::deployStatusKey("c1")).value_or("?"), "");
  gate_->Open();
  uninstall.join();
  EXPECT_EQ(uninstalled.value("code", 0), 1) << uninstalled;
  EXPECT_FALSE(Stored());

  refuse_ = true;  // the create's install ends at its first host command
  Json created = Call("POST", "/api/clusters", CreateBody());
  EXPECT_EQ(created.value("code", 0), 1) << created;
  EXPECT_EQ(AwaitInstallEnd(), logic::kStatusFailed);
}

// A stop in flight lets other starts and stops run beside it, as before, and the state be
// read; what would remove or replace the cluster under it waits.
TEST_F(BusyNameTest, StopsRunBesideEachOtherButNotBesideRemovals) {
  gate_ = std::make_unique<Gate>("gs_ctl");
  Json stopped;
  std::thread stop = Hold("PUT", std::string("/api/clusters/c1/stop?host=") + kHost, "", stopped);
  const std::string stopping = "cluster \"c1\": a stop is running, try again once it has ended";
  struct Row {
    Route route;
    int code;
    std::string error;
  } rows[] = {
      {{"POST", "/api/clusters?override=true", CreateBody()}, 2, stopping},
      {{"DELETE", "/api/clusters/c1/uninstall", R"({"delete_data":true})"}, 2, stopping},
      {{"DELETE", "/api/clusters/c1/metadata", ""}, 2, stopping},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.route.method + " " + r.route.target);
    Json a = Call(r.route.method, r.route.target, r.route.body);
    EXPECT_EQ(a.value("code", 0), r.code) << a;
    EXPECT_EQ(a.value("error", ""), r.error) << a;
  }
  EXPECT_TRUE(Stored());
  // A second stop reaches the host beside the first; a state query is not refused either.
  Json second, state;
  std::thread t1([&] { second = Call("PUT", std::string("/api/clusters/c1/stop?host=") + kHost); });
  EXPECT_TRUE(gate_->AwaitReached(2)) << "the second stop never reached the host";
  std::thread t2([&] { state = Call("GET", "/api/clusters/c1/state"); });
  gate_->Open();
  for (std::thread* t : {&stop, &t1, &t2}) t->join();
  EXPECT_EQ(stopped.value("code", 0), 1) << stopped;
  EXPECT_EQ(second.value("code", 0), 1) << second;
  EXPECT_NE(state.value("error", ""), stopping) << state;
  // Over: the name is free again.
  Json removed = Call("DELETE", "/api/clusters/c1/metadata");
  EXPECT_EQ(removed.value("code", 0), 1) << removed;
}

// While a create of c1 holds the name, its start, stop and restart are refused as its
// uninstall and the removal of its metadata were before.
TEST_F(BusyNameTest, OperationsWaitForTheInstall) {
  gate_ = std::make_unique<Gate>("never sent");
  ASSERT_TRUE(logic::ClaimCreate("c1"));
  const std::string installing =
      "cluster \"c1\": an install is running, try again once it has ended";
  for (const Route& r : Changing(R"({"delete_data":false})")) {
    SCOPED_TRACE(r.method + " " + r.target);
    Json a = Call(r.method, r.target, r.body);
    EXPECT_EQ(a.value("code", 0), 2) << a;
    const std::string want =
        r.method == "POST" ? "[HALYX-4012] cluster name 'c1' already exist" : installing;
    EXPECT_EQ(a.value("error", ""), want) << a;
  }
  EXPECT_TRUE(fake_->Commands().empty()) << "a refused route reached the host";
  logic::ReleaseCreate("c1");
}

// A failed uninstall answers what failed, on which host, with its error, and the notes of
// what the run did and left, as a finished one does; the cluster stays for the next run.
TEST_F(BusyNameTest, AFailedUninstallAnswersItsNotesAndWhatFailed) {
  gate_ = std::make_unique<Gate>("never sent");
  metadata::HostChanges rec;  // the user was there before the install
  rec.AddNode(kHost, "omm");
  for (const char* d : {"/opt/vorelin/app", "/opt/vorelin/tool", "/opt/vorelin/tmp"}) {
    rec.AddDir(kHost, d);
  }
  rec.AddLimitsLine(kHost, "omm\tsoft\tnofile\t1000000  # halyx added");
  ASSERT_OK(metadata::SaveHostChanges("c1", rec));
  fake_->On("^id -u 'omm' 2>/dev/null", "1001");
  fake_->On("limits.conf", "sed: couldn't open temporary file: Read-only file system", 1);
  Json a = Call("DELETE", "/api/clusters/c1/uninstall", R"({"delete_user":true})");
  EXPECT_EQ(a.value("code", 0), 3) << a;
  const std::string error = a.value("error", "");
  EXPECT_NE(error.find(std::string("[") + kHost +
                       "/omm]: 1 removal task(s) failed (clearing /etc/security/limits.conf: "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
  EXPECT_NE(error.find("run the uninstall again"), std::string::npos) << error;
  ASSERT_TRUE(a["data"].is_object()) << a;
  EXPECT_EQ(a["data"]["notes"],
            Json::array({std::string("user omm on ") + kHost +
                         " existed before the install: kept, only the cluster's environment "
                         "lines removed"}))
      << a;
  EXPECT_TRUE(Stored());
}

}  // namespace
}  // namespace halyx::handler
