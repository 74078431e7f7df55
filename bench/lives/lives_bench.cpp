// The service's resident memory over whole cluster lives: halyxd runs as its own process in
// the lab's network namespace, and each life is a create of a primary and a standby on two
// lab hosts (its install in the background), the state polled until Normal, a stop, a start,
// a stop again and an uninstall that removes the data and the user, all through the HTTP API as the
// front end sends them. Prints the service's resident memory (VmRSS) and thread count after the
// first life and after the last, and every fourth life between.
//
// HALYX_BENCH_LIVES sets the number of lives (default 24); HALYX_BENCH_CM=1 enables the
// cluster manager; HALYX_BENCH_HALYXD runs another halyxd binary (say, one built without a
// change) in place of this build's. The environment passes on to the service, so
// MALLOC_ARENA_MAX=N shows what the allocator's own setting gives. Uses the lab named by
// HALYX_LAB_ID (2 direct hosts or more), or brings one up and tears it down at the end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/common/bench_common.h"
#include "bench/common/proc_memory.h"
#include "cmd/halyxd/daemon_test.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"

namespace halyx::build {
const char* BuiltHalyxd();
// The binary daemon_test.h starts.
const char* HalyxdPath() {
  const char* other = std::getenv("HALYX_BENCH_HALYXD");
  return other && *other ? other : BuiltHalyxd();
}
}  // namespace halyx::build

using namespace halyx;
using bench::Clock;
using bench::Die;
using Json = nlohmann::json;

namespace {

const std::vector<std::string> kApp = {"x-app-name: halyxd-frontend"};

Json Call(int port, const std::string& method, const std::string& path,
          const std::string& body = "") {
  auto r = api::testing::Fetch(port, method, path, kApp, body, 300000);
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Die(method + " " + path + ": " + std::to_string(r.status) + " " + r.error + " " + r.body);
  }
  return j;
}

Json Ok(int port, const std::string& method, const std::string& path,
        const std::string& body = "") {
  Json j = Call(port, method, path, body);
  if (j.value("code", 0) != 1) Die(method + " " + path + ": " + j.dump());
  return j;
}

Json CreateBody(const lab::Lab& l, const std::string& pkg, bool cm) {
  Json servers = Json::array();
  for (size_t i = 0; i < 2; ++i) {
    servers.push_back({{"host", l.Direct(i).address},
                       {"role", i == 0 ? "primary" : "standby"},
                       {"ha_port", 27701}});
  }
  Json global = {{"cluster_name", "life"},
                 {"user", "lifeu"},
                 {"user_password", "Life@user123"},
                 {"db_password", "Life@db12345"},
                 {"db_port", 27700},
                 {"base_dir", "/opt/life"},
                 {"ssh_option", {{"user", l.sudo_user}, {"password", l.sudo_password}}}};
  if (cm) global["EnableCM"] = true;
  return Json{{"control", {{"pkg", pkg}, {"skip_check_os", true}}},
              {"config", {{"global", std::move(global)}, {"db_servers", std::move(servers)}}}};
}

// One whole life of the cluster "life".
void Life(int port, const lab::Lab& l, const std::string& pkg, bool cm, int n) {
  const std::string one = "/api/clusters/life";
  Ok(port, "POST", "/api/clusters", CreateBody(l, pkg, cm).dump());
  const auto end = Clock::now() + std::chrono::minutes(5);
  std::string status = "deploying";
  Json d;
  while (status == "deploying" && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d = Ok(port, "GET", one + "/deploystatus");
    status = d["data"].value("status", "");
  }
  if (status != "success") Die("life " + std::to_string(n) + ": install " + d.dump());
  auto normal = [&] {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      Json s = Ok(port, "GET", one + "/state");
      if (s["data"].value("cluster_state", "") == "Normal") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Die("life " + std::to_string(n) + ": the cluster did not become Normal");
  };
  normal();
  Ok(port, "PUT", one + "/stop");
  Ok(port, "PUT", one + "/start");
  normal();
  Ok(port, "PUT", one + "/stop");  // an uninstall removes only a stopped cluster
  Ok(port, "DELETE", one + "/uninstall", R"({"delete_data": true, "delete_user": true})");
}

int Run(const lab::Lab& l) {
  if (l.DirectCount() < 2) Die("the lab needs 2 direct hosts");
  const int lives = bench::Env("HALYX_BENCH_LIVES", 24);
  const bool cm = bench::Env("HALYX_BENCH_CM", 0) != 0;
  if (lives < 1) Die("HALYX_BENCH_LIVES must be at least 1");
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(build::BenchDir()) / ("run." + std::to_string(getpid()));
  fs::create_directories(dir / "home" / "profile" / "os");
  fs::permissions(dir, fs::perms::owner_all);
  // The lab hosts run Debian 12: the operator adds its OS profile to the metadata home.
  std::ofstream(dir / "home" / "profile" / "os" / "debian12.yaml")
      << "seq_id: 9912020\nos_id: debian\nmajor_version: \"12\"\narch: x86_64\n"
         "pretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
         "  arch: x86_64\n";
  int status = 0;
  auto made = lab::RunProgram({build::MkpkgPath(), "--out", (dir / "pkg").string()}, &status);
  if (!made.ok() || status != 0) Die("mkpkg failed");
  const std::string pkg = strings::TrimSpace(*made);

  int rc = 0;
  {
    daemontest::Daemon d(dir / "home", {"--port", "0", "--silence"},
                         {"HALYX_SSH_CONNECT_TIMEOUT=10s", "TMPDIR=" + (dir / "tmp").string()});
    fs::create_directories(dir / "tmp");
    const int port = d.Port();
    if (port == 0) Die("halyxd did not listen: " + d.Err());
    if (api::testing::Fetch(port, "GET", "/api/ping", kApp).body != "pong") {
      Die("halyxd does not answer ping: " + d.Err());
    }
    const long start_kb = bench::StatusKB(d.Pid(), "VmRSS");
    std::printf("halyxd %s, %s the cluster manager, %d lives of a primary and a standby\n",
                build::HalyxdPath(), cm ? "with" : "without", lives);
    std::printf("  at start: %.1f MB resident, %ld threads\n", start_kb / 1024.0,
                bench::StatusKB(d.Pid(), "Threads"));
    long first_kb = 0, last_kb = 0;
    for (int n = 1; n <= lives; ++n) {
      const auto t0 = Clock::now();
      Life(port, l, pkg, cm, n);
      const long kb = bench::StatusKB(d.Pid(), "VmRSS");
      if (n == 1) first_kb = kb;
      last_kb = kb;
      if (n == 1 || n == lives || n % 4 == 0) {
        std::printf("  after life %2d: %.1f MB resident, %ld threads (the life took %.1f s)\n", n,
                    kb / 1024.0, bench::StatusKB(d.Pid(), "Threads"),
                    bench::Ms(t0, Clock::now()) / 1000);
        std::fflush(stdout);
      }
    }
    std::printf(
        "  resident memory after life 1: %.1f MB, after life %d: %.1f MB (goal <= 32 MB after "
        "24), growth %.1f MB\n",
        first_kb / 1024.0, lives, last_kb / 1024.0, (last_kb - first_kb) / 1024.0);
    d.Signal(SIGTERM);
    if (d.ExitCode() != 0) {
      std::fprintf(stderr, "halyxd did not end cleanly: %s\n", d.Err().c_str());
      rc = 1;
    }
  }
  fs::remove_all(dir);
  return rc;
}

}  // namespace

int main() {
  lab::Lab l = bench::EnterLab(2, "m");
  int rc = Run(l);
  bench::DropLab();
  return rc;
}
