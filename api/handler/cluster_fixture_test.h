// The cluster API tests' fixture: the real halyxd on a metadata home of the test's own,
// and the requests and stored clusters the tests start from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/httptest.h"
#include "cmd/halyxd/daemon_test.h"
#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"

namespace halyx::apitest {

using namespace daemontest;
using Json = nlohmann::json;

inline const std::vector<std::string> kApp = {"x-app-name: halyxd-frontend"};

// A stored cluster as the install leaves it: its topology under the data directory.
inline void StoreCluster(const fs::path& home, const std::string& name, int64_t created_unix,
                         const std::string& host = "10.250.0.11") {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = name;
  c.Global->User = "omm";
  c.Global->Group = "omm";
  c.Global->UserPassword = *encrypt::Encrypt("User_pw1");
  c.Global->DBPassword = *encrypt::Encrypt("Db_pw123");
  c.Global->DBPort = 26000;
  c.Global->BaseDir = "/opt/halyx";
  auto s = std::make_shared<v1::DBServer>();
  s->Host = host;
  s->DBPort = 26000;
  s->Role = "primary";
  c.DBServers.push_back(s);
  c.CreateTime.UnixSeconds = created_unix;
  c.Comment = "stored by the test";
  fs::path dir = home / "data" / name;
  fs::create_directories(dir);
  std::ofstream(dir / "topology.yml") << *v1::DumpYAML(c);
}

// A create request in plain text, as the front end sends it.
inline Json CreateBody(const std::string& name, const std::string& pkg = "",
                       const std::string& host = "10.250.0.11") {
  return Json{{"control", {{"pkg", pkg}, {"skip_check_os", true}}},
              {"config",
               {{"global",
                 {{"cluster_name", name},
                  {"user", "omm"},
                  {"user_password", "User_pw1!plain"},
                  {"db_password", "Db_pw123!plain"},
                  {"base_dir", "/opt/halyx"},
                  {"ssh_option",
                   {{"password", "Ssh_pw1!plain"},
                    {"proxy", {{"host", "10.250.0.2"}, {"password", "Jump_pw!plain"}}}}}}},
                {"db_servers", {{{"host", host}, {"db_port", 26000}, {"role", "primary"}}}}}}};
}

struct Answer {
  long status;
  Json body;
};

class ClusterAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyxd-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(home_);
  }
  void Start() {
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(home_, std::vector<std::string>{"--port", "0"});
    port_ = daemon_->Port();
    ASSERT_NE(port_, 0) << daemon_->Err();
    ASSERT_TRUE(AwaitPing(port_, *daemon_)) << daemon_->Err();
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->ExitCode(), 0) << daemon_->Err();
    daemon_.reset();
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Fetch(port_, method, path, kApp, body, 60000);
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << method << " " << path << ": " << r.status << " " << r.body;
    return {r.status, j};
  }
  // The deploy status answer of `name` once its install has ended and let go of the name. An
  // install stores its final status before it releases the name, so until then a request for
  // the name may still be refused as "an install is running". Fails the test after 30 s.
  Json AwaitInstallEnd(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    const std::string one = "/api/clusters/" + name;
    Json status;
    for (;; std::this_thread::sleep_for(50ms)) {
      status = Call("GET", one + "/deploystatus").body;
      const Json& data = status["data"];
      if (!data.is_object() || data.value("status", "") != "deploying") break;
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "the install of " << name << " still deploys after 30 s: " << status;
        return status;
      }
    }
    // An uninstall whose body is refused once the route holds the name: it never reaches a
    // host or the store.
    const std::string running =
        "cluster \"" + name + "\": an install is running, try again once it has ended";
    for (;; std::this_thread::sleep_for(20ms)) {
      Answer probe = Call("DELETE", one + "/uninstall", "[]");
      if (!probe.body.is_object() || probe.body.value("error", "") != running) break;
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "the install of " << name << " still holds the name 30 s after it "
                      << "stored its final status " << status;
        break;
      }
    }
    return status;
  }

  fs::path home_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace halyx::apitest
