// A launch that fails on one host, through the HTTP API: the standby's server cannot make its
// semaphores. The install is not rolled back after its set-up, so the failed status must say
// what it left on which host and the way out; the test then takes that way (stop, uninstall
// with the data and the user, create again) and finds the hosts as they were before.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/halyxd/daemon_test.h"
#include "internal/util/strings/strings.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"

namespace halyx {
namespace {

using namespace daemontest;
using Json = nlohmann::json;
using lab::Current;

const std::vector<std::string> kApp = {"x-app-name: halyxd-frontend"};

struct Answer {
  long status = 0;
  Json body;
  int code() const { return body.is_object() ? body.value("code", 0) : 0; }
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

class LaunchFailLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Current().DirectCount() < 2) return;
    char tmpl[] = "/tmp/halyxd-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    // The service's working directory: the install must write nothing here.
    fs::create_directories(root_ / "cwd");
    ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
    auto r = fakedb::testkit::Exec({fakedb::testkit::Mkpkg(), "--out", (root_ / "pkg").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    pkg_ = strings::TrimSpace(r.out);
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
    if (Current().DirectCount() < 2) GTEST_SKIP() << "needs two lab hosts";
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_TRUE(daemon_->Running()) << daemon_->Err();
    }
  }

  void Start() {
    daemon_ = std::make_unique<Daemon>(home_, std::vector<std::string>{"--port", "0"},
                                       std::vector<std::string>{"HALYX_SSH_CONNECT_TIMEOUT=10s"});
    port_ = daemon_->Port();
    ASSERT_NE(port_, 0) << daemon_->Err();
    ASSERT_TRUE(AwaitPing(port_, *daemon_)) << daemon_->Err();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Fetch(port_, method, path, kApp, body, 300000);
    Answer a{r.status, Json::parse(r.body, nullptr, false)};
    EXPECT_FALSE(a.body.is_discarded())
        << method << " " << path << ": " << r.status << " " << r.error << " " << r.body;
    return a;
  }

  Json AwaitDeployed(const std::string& name) {
    auto end = std::chrono::steady_clock::now() + 300s;
    Json data;
    while (std::chrono::steady_clock::now() < end) {
      Answer a = Call("GET", "/api/clusters/" + name + "/deploystatus");
      EXPECT_EQ(a.code(), 1) << a.body;
      data = a.body["data"];
      if (data.value("status", "") != "deploying") break;
      std::this_thread::sleep_for(300ms);
    }
    return data;
  }

  static std::string Addr(size_t i) { return Current().Direct(i).address; }

  static Json CreateBody() {
    const lab::Lab& L = Current();
    return Json{{"control", {{"pkg", pkg_}, {"skip_check_os", true}}},
                {"config",
                 {{"global",
                   {{"cluster_name", "lf"},
                    {"user", "lfu"},
                    {"user_password", "Lf@user1234"},
                    {"db_password", "Lf@db123456"},
                    {"db_port", 27600},
                    {"base_dir", "/opt/lf"},
                    {"ssh_option", {{"user", L.sudo_user}, {"password", L.sudo_password}}}}},
                  {"db_servers",
                   {{{"host", Addr(0)}, {"role", "primary"}, {"ha_port", 27601}},
                    {{"host", Addr(1)}, {"role", "standby"}, {"ha_port", 27601}}}}}}};
  }

  // The host's changes without what SSH logins, sudo and the account tools' backups touch:
  // each changed path with the content of a changed file ("" for the rest).
  static std::map<std::string, std::string> Changes(size_t i) {
    static const std::set<std::string> backups = {"etc/passwd-",  "etc/shadow-", "etc/group-",
                                                  "etc/gshadow-", "etc/subuid-", "etc/subgid-"};
    std::map<std::string, std::string> out;
    for (const std::string& c : Current().Changes(Current().Direct(i))) {
      if (c.rfind("var/log/", 0) == 0 || c.rfind("run/", 0) == 0 ||
          c.rfind("var/lib/sudo", 0) == 0 || c.rfind("var/cache/", 0) == 0 ||
          c == "home/" + Current().sudo_user + "/.sudo_as_admin_successful" || backups.count(c)) {
        continue;
      }
      const fs::path upper = fs::path(Current().Direct(i).upper_dir) / c;
      std::string content = fs::is_regular_file(upper) ? ReadFile(upper) : "";
      out[c] = content;
    }
    return out;
  }

  // Whether a changed entry is again as on the machine's own tree (a directory copied up, a
  // shared file whose added lines went again).
  static bool Restored(size_t i, const std::string& path) {
    const fs::path mine = fs::path("/") / path;
    if (!path.empty() && path.back() == '/') return fs::is_directory(mine);
    const fs::path upper = fs::path(Current().Direct(i).upper_dir) / path;
    return fs::is_regular_file(mine) && fs::is_regular_file(upper) &&
           ReadFile(mine) == ReadFile(upper);
  }

  static inline fs::path root_, home_;
  static inline std::string pkg_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(LaunchFailLabTest, FailedLaunchSaysTheWayOutAndTheWayOutLeavesCleanHosts) {
  const lab::Host& standby = Current().Direct(1);
  // The standby's host makes its server die at start, as a kernel short of semaphores does.
  ASSERT_TRUE(Current()
                  .Exec(standby,
                        "mkdir -p /etc/fakedb && printf 'FATAL:  could not create semaphores: No "
                        "space left on device\\n' > /etc/fakedb/.fakedb_fail_vorelin && chmod 644 "
                        "/etc/fakedb/.fakedb_fail_vorelin")
                  .ok());
  std::vector<std::map<std::string, std::string>> before = {Changes(0), Changes(1)};
  Start();
  const std::string body = CreateBody().dump();
  Answer created = Call("POST", "/api/clusters", body);
  ASSERT_EQ(created.code(), 1) << created.body;

  Json status = AwaitDeployed("lf");
  ASSERT_EQ(status.value("status", ""), "failed") << status.dump(1);
  const std::string error = status.value("error", "");
  // The primary's start may have ended before the standby's failed, or been cut short by it.
  EXPECT_TRUE(Contains(error, "log_dir /opt/lf/log, database started; ") ||
              Contains(error,
                       "log_dir /opt/lf/log, database start interrupted (its server may "
                       "run); "))
      << error;
  for (const std::string& part :
       {Addr(0) + ": user lfu (made by the install), app_dir /opt/lf/app, data_dir /opt/lf/data",
        Addr(1) + ": user lfu (made by the install), app_dir /opt/lf/app, data_dir /opt/lf/data",
        std::string("log_dir /opt/lf/log, database not started)"),
        std::string("stop the cluster, uninstall it with delete_data and delete_user, then "
                    "create it again"),
        std::string("could not create semaphores")}) {
    EXPECT_TRUE(Contains(error, part)) << part << "\nin: " << error;
  }
  const std::string log = status.value("log", "");
  EXPECT_TRUE(Contains(log, "[Notice for " + Addr(1) + "]") && Contains(log, "kernel.sem")) << log;
  EXPECT_FALSE(Contains(log, "[Notice for " + Addr(0) + "]")) << log;
  // A long error of a host goes to the metadata home's log directory, named by its path.
  if (Contains(log, "error message too long")) {
    const fs::path file = home_ / "log" / ("halyx-install-" + Addr(1) + ".err.log");
    EXPECT_TRUE(Contains(log, "store to file " + file.string())) << log;
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));

  // The way out the error names.
  Answer stop = Call("PUT", "/api/clusters/lf/stop");
  ASSERT_EQ(stop.code(), 1) << stop.body;
  Answer un =
      Call("DELETE", "/api/clusters/lf/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Addr(i));
    EXPECT_FALSE(Current().Exec(Current().Direct(i), "id lfu").ok());
    auto after = Changes(i);
    std::string left, lost;
    for (const auto& [c, content] : after) {
      auto was = before[i].find(c);
      if (was == before[i].end()) {
        if (!Restored(i, c)) left += c + "\n";
      } else if (was->second != content) {
        left += c + ": was\n" + was->second.substr(0, 2000) + "now\n" + content.substr(0, 2000);
      }
    }
    for (const auto& [c, content] : before[i]) {
      if (!after.count(c)) lost += c + "\n";
    }
    EXPECT_EQ(left, "") << "left on the host";
    EXPECT_EQ(lost, "") << "lost from the host";
  }

  // Mended, the same create installs the cluster whole.
  ASSERT_TRUE(Current().Exec(standby, "rm -f /etc/fakedb/.fakedb_fail_vorelin").ok());
  created = Call("POST", "/api/clusters", body);
  ASSERT_EQ(created.code(), 1) << created.body;
  status = AwaitDeployed("lf");
  EXPECT_EQ(status.value("status", ""), "success") << status.dump(1);
}

}  // namespace
}  // namespace halyx
