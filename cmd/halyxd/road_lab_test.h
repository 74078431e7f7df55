#pragma once
// Test-only: the fixture of the lab tests that drive halyxd through its HTTP API: the service
// runs as its own process in the lab's network namespace, with its own metadata home, and
// installs clusters from a package of the database doubles onto lab hosts. Every answer body
// is kept, so the passwords of the requests can be looked for in all of them, and in
// everything the service printed and logged, when each test ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cmd/halyxd/daemon_test.h"
#include "internal/util/strings/strings.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"
#include "test/lab/timing.h"

namespace halyx::roadtest {

using namespace daemontest;
using Json = nlohmann::json;
using lab::Current;

const std::vector<std::string> kApp = {"x-app-name: halyxd-frontend"};

// The plain passwords of the road's cluster; none may come back in any answer.
const char kUserPassword[] = "Road@user123";
const char kDBPassword[] = "Road@db12345";

struct Answer {
  long status = 0;
  Json body;
  int code() const { return body.is_object() ? body.value("code", 0) : 0; }
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// One planned cluster: roles in lab host order.
struct Plan {
  std::string name, user, base;
  int port = 0;
  std::vector<std::string> roles;
};

class RoadFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpRoad(3); }
  // The suite's set-up, for a suite of `hosts` lab hosts (a fixture that derives from this one
  // and needs fewer hides SetUpTestSuite with its own count).
  static void SetUpRoad(size_t hosts) {
    hosts_ = hosts;
    if (Current().DirectCount() < hosts_) return;
    char tmpl[] = "/tmp/halyxd-road-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // The service's working directory: the install must write nothing here (its long error
    // texts go to the metadata home's log directory).
    fs::create_directories(root_ / "cwd");
    ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
    auto r = fakedb::testkit::Exec({fakedb::testkit::Mkpkg(), "--out", (root_ / "pkg").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    pkg_ = strings::TrimSpace(r.out);
    // The lab hosts run Debian 12: the operator adds its OS profile to the metadata home.
    fs::create_directories(home_ / "profile" / "os");
    std::ofstream(home_ / "profile" / "os" / "debian12.yaml")
        << "seq_id: 9912020\nos_id: debian\nmajor_version: \"12\"\narch: x86_64\n"
           "pretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
           "  arch: x86_64\n";
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) {
      (void)::chdir("/");
      fs::remove_all(root_);
    }
    if (OutputDir() != "/tmp") fs::remove_all(OutputDir());
  }
  void SetUp() override {
    if (Current().DirectCount() < hosts_) GTEST_SKIP() << "needs " << hosts_ << " lab hosts";
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->Running()) << daemon_->Err();
      daemon_.reset();
    }
    EXPECT_TRUE(fs::is_empty(root_ / "cwd")) << "the service wrote into its working directory";
    // Nor in what the service printed or logged: its outputs and its log files.
    std::string logged;
    for (const fs::path& dir : {fs::path(OutputDir()), home_ / "log"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) logged += ReadFile(e.path());
      }
    }
    for (const std::string& secret :
         {std::string(kUserPassword), std::string(kDBPassword), Current().sudo_password}) {
      EXPECT_FALSE(Contains(answers_, secret)) << secret << " served";
      EXPECT_FALSE(Contains(logged, secret)) << secret << " logged";
    }
  }

  // `extra_env`: more "NAME=value" entries of the service's environment.
  void Start(std::vector<std::string> extra_env = {}) {
    daemon_.reset();
    // Its own temporary directory: what the service leaves there is seen.
    extra_env.push_back("HALYX_SSH_CONNECT_TIMEOUT=10s");
    extra_env.push_back("TMPDIR=" + tmp_.string());
    daemon_ = std::make_unique<Daemon>(home_, std::vector<std::string>{"--port", "0"},
                                       std::move(extra_env));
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
    auto r = Fetch(port_, method, path, kApp, body, 300000);
    {
      std::lock_guard lock(answers_mu_);
      answers_ += r.body + "\n";
    }
    Answer a{r.status, Json::parse(r.body, nullptr, false)};
    EXPECT_FALSE(a.body.is_discarded())
        << method << " " << path << ": " << r.status << " " << r.error << " " << r.body;
    return a;
  }

  // Polls the deploy status until it is no longer "deploying".
  Json AwaitDeployed(const std::string& name, std::chrono::seconds timeout = 300s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Json data;
    while (std::chrono::steady_clock::now() < end) {
      Answer a = Call("GET", "/api/clusters/" + name + "/deploystatus");
      EXPECT_EQ(a.code(), 1) << a.body;
      data = a.body["data"];
      if (data.value("status", "") != "deploying") break;
      std::this_thread::sleep_for(500ms);
    }
    return data;
  }

  // The state answer's data, polled until its cluster state is `want` (or the time is up).
  Json AwaitState(const std::string& name, const std::string& want,
                  std::chrono::seconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Json data;
    while (true) {
      Answer a = Call("GET", "/api/clusters/" + name + "/state");
      EXPECT_EQ(a.code(), 1) << a.body;
      data = a.body["data"];
      if (data.value("cluster_state", "") == want || std::chrono::steady_clock::now() >= end) {
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    return data;
  }

  // Role and state of each instance, by host address.
  static std::map<std::string, std::pair<std::string, std::string>> Instances(const Json& state) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (!state.contains("dn_states") || !state["dn_states"].is_array()) return out;
    for (const Json& dn : state["dn_states"]) {
      out[dn.value("ip", "")] = {dn.value("role", ""), dn.value("state", "")};
    }
    return out;
  }

  static std::string Addr(size_t i) { return Current().Direct(i).address; }

  // A create request as the front end sends it: plain passwords, the service's SSH access to
  // the hosts as the lab's sudo user by password, and the OS check skipped (this CPU lacks
  // an instruction the database needs).
  static Json CreateBody(const Plan& p) {
    const lab::Lab& L = Current();
    Json servers = Json::array();
    for (size_t i = 0; i < p.roles.size(); ++i) {
      Json s = {{"host", Addr(i)}, {"role", p.roles[i]}, {"ha_port", p.port + 1}};
      if (p.roles[i] == "cascade_standby") s["upstream_host"] = Addr(i - 1);
      servers.push_back(std::move(s));
    }
    return Json{{"control", {{"pkg", pkg_}, {"skip_check_os", true}}},
                {"config",
                 {{"global",
                   {{"cluster_name", p.name},
                    {"user", p.user},
                    {"user_password", kUserPassword},
                    {"db_password", kDBPassword},
                    {"db_port", p.port},
                    {"base_dir", p.base},
                    {"ssh_option", {{"user", L.sudo_user}, {"password", L.sudo_password}}}}},
                  {"db_servers", std::move(servers)}}}};
  }

  // The host's changes, without what any SSH login or the lab itself touches: each changed
  // path with the content of a changed file ("" for the rest).
  static std::map<std::string, std::string> Changes(size_t i) {
    lab::StepTimer timer("road changes with contents");
    std::map<std::string, std::string> out;
    for (const std::string& c : Current().Changes(Current().Direct(i))) {
      if (c.rfind("var/log/", 0) == 0 || c.rfind("run/", 0) == 0 ||
          c.rfind("var/lib/sudo", 0) == 0 || c.rfind("var/cache/", 0) == 0 ||
          c == "home/" + Current().sudo_user + "/.sudo_as_admin_successful") {
        continue;
      }
      // The backups that useradd and userdel keep of the user databases.
      static const std::set<std::string> backups = {"etc/passwd-",  "etc/shadow-", "etc/group-",
                                                    "etc/gshadow-", "etc/subuid-", "etc/subgid-"};
      if (backups.count(c)) continue;
      const fs::path upper = fs::path(Current().Direct(i).upper_dir) / c;
      std::string content = fs::is_regular_file(upper) ? ReadFile(upper) : "";
      out[c] = content;
    }
    return out;
  }

  // True when the changed entry `path` of host `i` is again as on the machine's own tree: a
  // directory copied up because something inside it came and went, or a shared file whose
  // added lines were removed again.
  static bool Restored(size_t i, const std::string& path) {
    const fs::path mine = fs::path("/") / path;
    if (!path.empty() && path.back() == '/') return fs::is_directory(mine);
    const fs::path upper = fs::path(Current().Direct(i).upper_dir) / path;
    return fs::is_regular_file(mine) && fs::is_regular_file(upper) &&
           ReadFile(mine) == ReadFile(upper);
  }

  // What host `i` has left or lost against its changes `before` (Changes): "" when it is as
  // it was.
  static std::pair<std::string, std::string> LeftAndLost(
      size_t i, const std::map<std::string, std::string>& before) {
    auto after = Changes(i);
    std::string left, lost;
    for (const auto& [c, content] : after) {
      auto was = before.find(c);
      if (was == before.end()) {
        if (!Restored(i, c)) left += c + "\n";
      } else if (was->second != content) {
        left += c + ": was\n" + was->second.substr(0, 2000) + "now\n" + content.substr(0, 2000);
      }
    }
    for (const auto& [c, content] : before) {
      if (!after.count(c)) lost += c + "\n";
    }
    return {left, lost};
  }

  static bool UserRuns(size_t host, const std::string& user) {
    int status = 0;
    auto out = Current().Exec(Current().Direct(host), "pgrep -u " + user, &status);
    return out.ok() && status == 0;
  }

  // After an uninstall with the data and the user: hosts 0 to `hosts` - 1 run nothing of
  // `user`, have no such user, and are as they were against their changes `before`.
  static void ExpectHostsAsBefore(size_t hosts, const std::string& user,
                                  const std::vector<std::map<std::string, std::string>>& before) {
    for (size_t i = 0; i < hosts; ++i) {
      SCOPED_TRACE(Current().Direct(i).name);
      EXPECT_FALSE(UserRuns(i, user));
      EXPECT_FALSE(Current().Exec(Current().Direct(i), "id " + user).ok());
      auto [left, lost] = LeftAndLost(i, before[i]);
      EXPECT_EQ(left, "") << "left on the host";
      EXPECT_EQ(lost, "") << "lost from the host";
    }
  }

  static inline size_t hosts_ = 3;
  static inline fs::path root_, home_, tmp_;
  static inline std::string pkg_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  std::mutex answers_mu_;
  std::string answers_;  // every answer body of the test
};

}  // namespace halyx::roadtest
