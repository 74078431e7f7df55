// Wall time of an install on one lab host against one spread over four (a primary and three
// standbys), interleaved in one run, next to OpenSSH running `true` on one host and on the
// same four hosts at once.
//
// The lab's hosts share one kernel, so even OpenSSH's 4/1 is above 1; the quotient of the
// install's 4/1 and OpenSSH's 4/1 is what the install itself adds when it spreads (goal
// <= 1.2). Every round runs the four sides in an order shuffled per round, so load on the
// shared machine falls on all of them alike; the figures are medians. The install's remote
// calls are counted through the executor factory, so the run also gives the SSH commands
// (and file transfers) per node.
//
// Each install gets an OS user, ports and a base directory of its own; between rounds, and
// untimed, the hosts are cleared by hand (inside the hosts, not over SSH). Packages come
// from the database doubles' mkpkg.
//
// Uses the lab named by HALYX_LAB_ID (4 direct hosts or more), or brings one up and tears it
// down at the end. Runs inside the lab's network namespace. HALYX_BENCH_ROUNDS sets the
// number of timed rounds (default 5); HALYX_BENCH_LOG=1 shows the installs' log on stderr.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/bench_install.h"
#include "internal/console.h"
#include "internal/executor/ssh_executor.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/testing/recording_executor.h"

using namespace halyx;
using bench::Clock;
using bench::Die;
using bench::Env;
using bench::Median;
using bench::Ms;

namespace {

constexpr size_t kHosts = 4;

using bench::ClearInstall;
using bench::Commands;
using bench::Install;
using bench::Journal;
using Plan = bench::InstallPlan;

long Transfers(const Journal& j) {
  return static_cast<long>(
      j->Count({testing::Call::kTransfer, testing::Call::kDownload, testing::Call::kMakeTempDir}));
}

Plan MakePlan(const std::string& tag, int round, size_t hosts) {
  Plan p;
  p.name = "bench" + tag + "r" + std::to_string(round);
  p.user = "bi" + tag + "r" + std::to_string(round);
  p.base = "/opt/" + p.user;
  p.port = 27000 + round * 20 + (hosts > 1 ? 10 : 0);
  p.hosts = hosts;
  return p;
}

// OpenSSH's client on one master connection per host.
class OpenSSH {
 public:
  OpenSSH(const lab::Lab& l, std::string dir) : l_(l), dir_(std::move(dir)) {}

  bool Run(size_t host, const std::string& cmd) const {
    int status = 0;
    auto out = lab::RunProgram(
        {"/usr/bin/ssh", "-F", "/dev/null", "-i", l_.root_key, "-o", "BatchMode=yes", "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + dir_ + "/openssh_known_hosts",
         "-o", "ControlMaster=auto", "-o", "ControlPath=" + Ctl(host), "-o", "ControlPersist=600",
         "root@" + l_.Direct(host).address, cmd},
        &status);
    return out.ok() && status == 0;
  }
  // `true` on the first `n` hosts at once.
  bool True(size_t n) const {
    std::vector<std::thread> ts;
    std::vector<char> ok(n, 0);
    for (size_t i = 0; i < n; ++i) ts.emplace_back([&, i] { ok[i] = Run(i, "true") ? 1 : 0; });
    for (auto& t : ts) t.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  }
  void Stop(size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      int status = 0;
      (void)lab::RunProgram({"/usr/bin/ssh", "-F", "/dev/null", "-o", "ControlPath=" + Ctl(i), "-O",
                             "exit", "root@" + l_.Direct(i).address},
                            &status);
    }
  }

 private:
  std::string Ctl(size_t host) const { return dir_ + "/ctl-" + std::to_string(host); }
  const lab::Lab& l_;
  std::string dir_;
};

int Run(const lab::Lab& l, int rounds) {
  if (l.DirectCount() < kHosts) Die("the lab needs 4 direct hosts");
  if (rounds < 1) Die("HALYX_BENCH_ROUNDS must be at least 1");
  const std::string dir = std::string(build::BenchDir()) + "/run." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  setenv("HALYX_HOME", (dir + "/home").c_str(), 1);
  unsetenv("HALYX_DATA_DIR");
  if (Error e = metadata::InitMetadata()) Die(e.Message());
  // The install's own lines go to the discarding logger; the process logger only errors.
  (void)logger::InitLogger("", std::getenv("HALYX_BENCH_LOG") ? "info" : "error", "text", true, "");

  int status = 0;
  auto made = lab::RunProgram({build::MkpkgPath(), "--out", dir + "/pkg"}, &status);
  if (!made.ok() || status != 0) {
    Die("mkpkg failed: " + (made.ok() ? *made : made.error().Message()));
  }
  const std::string pkg = strings::TrimSpace(*made);

  OpenSSH ssh(l, dir);
  Journal c1 = std::make_shared<testing::CallJournal>();
  Journal c4 = std::make_shared<testing::CallJournal>();
  // Warm-up: one install of each kind (connections, host caches) and OpenSSH's masters.
  {
    Plan w1 = MakePlan("1", 0, 1), w4 = MakePlan("4", 0, kHosts);
    if (!Install(l, w1, pkg, c1)) Die("warm-up install on 1 host failed");
    ClearInstall(l, w1);
    if (!Install(l, w4, pkg, c4)) Die("warm-up install on 4 hosts failed");
    ClearInstall(l, w4);
    for (int k = 0; k < 3; ++k) {
      if (!ssh.True(kHosts)) Die("openssh warm-up failed");
    }
  }

  enum Side { kInstall1, kInstall4, kSSH1, kSSH4, kSides };
  std::vector<double> ms[kSides];
  std::vector<double> quotients;  // per round, so one slow round cannot carry the figure
  long commands1 = 0, commands4 = 0, transfers1 = 0, transfers4 = 0;
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  for (int r = 1; r <= rounds; ++r) {
    Plan p1 = MakePlan("1", r, 1), p4 = MakePlan("4", r, kHosts);
    c1->Clear();
    c4->Clear();
    std::vector<int> order = {kInstall1, kInstall4, kSSH1, kSSH4};
    std::shuffle(order.begin(), order.end(), rng);
    for (int side : order) {
      auto t0 = Clock::now();
      bool ok = false;
      switch (side) {
        case kInstall1:
          ok = Install(l, p1, pkg, c1);
          break;
        case kInstall4:
          ok = Install(l, p4, pkg, c4);
          break;
        case kSSH1:
          ok = ssh.True(1);
          break;
        case kSSH4:
          ok = ssh.True(kHosts);
          break;
      }
      auto t1 = Clock::now();
      if (!ok) Die("round " + std::to_string(r) + " failed");
      ms[side].push_back(Ms(t0, t1));
    }
    quotients.push_back((ms[kInstall4].back() / ms[kInstall1].back()) /
                        (ms[kSSH4].back() / ms[kSSH1].back()));
    commands1 = Commands(c1);
    commands4 = Commands(c4);
    transfers1 = Transfers(c1);
    transfers4 = Transfers(c4);
    ClearInstall(l, p1);
    ClearInstall(l, p4);
  }
  ssh.Stop(kHosts);

  const double i1 = Median(ms[kInstall1]), i4 = Median(ms[kInstall4]);
  const double s1 = Median(ms[kSSH1]), s4 = Median(ms[kSSH4]);
  std::printf("install, %d interleaved rounds, sides shuffled per round (seed %u), medians:\n",
              rounds, seed);
  std::printf(
      "  halyxd install : 1 host %.0f ms, 4 hosts (1 primary + 3 standbys) %.0f ms, "
      "4/1 = %.2f\n",
      i1, i4, i4 / i1);
  std::printf("  OpenSSH `true` : 1 host %.1f ms, 4 hosts at once %.1f ms, 4/1 = %.2f\n", s1, s4,
              s4 / s1);
  std::printf(
      "  quotient install 4/1 / OpenSSH 4/1 = %.2f (goal <= 1.2); per round: min %.2f, "
      "median %.2f, max %.2f\n",
      (i4 / i1) / (s4 / s1), *std::min_element(quotients.begin(), quotients.end()),
      Median(quotients), *std::max_element(quotients.begin(), quotients.end()));
  std::printf(
      "  SSH commands per node: 1-host install %ld, 4-host install %.1f "
      "(file transfers and temporary directories: %ld and %.1f)\n",
      commands1, static_cast<double>(commands4) / kHosts, transfers1,
      static_cast<double>(transfers4) / kHosts);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();  // as the service does: no spinner
  internal::SetSpinnerOutput([](std::string_view) {});
  const int rounds = Env("HALYX_BENCH_ROUNDS", 5);
  lab::Lab l = bench::EnterLab(kHosts, "i");
  int rc = Run(l, rounds);
  bench::DropLab();
  return rc;
}
