// Pooled SSH commands on lab hosts, against OpenSSH's client on ControlMaster sockets.
//
//   1. Exec("true") over the pooled connection against `ssh` multiplexed on a master
//      connection to the same host: the ratio of the two latencies.
//   2. Fan-out: one command on every direct host at once against the same command on one
//      host, for both clients. The lab's hosts share one kernel, so even OpenSSH's 8/1 is well
//      above 1; the figure is halyxd's 8/1 divided by OpenSSH's 8/1.
//   3. A dark host: how long a command waiting on a pooled connection takes to fail naming
//      its host once every packet of that host is dropped (the bound is 60 s).
//
// Every round runs each side once, in an order shuffled per round, so load on a shared
// machine falls on both sides alike; the per-round ratios are summarised by their minimum
// and median.
//
// Uses the lab named by HALYX_LAB_ID, or brings one up with HALYX_LAB_HOSTS direct hosts
// (default 8) and tears it down at the end. Runs inside the lab's network namespace, so it
// reaches nothing but the lab. HALYX_BENCH_ROUNDS sets the number of rounds (default 60).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/ssh_executor.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"

using namespace halyx;
using bench::Clock;
using bench::Env;
using bench::Median;

namespace {

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

executor::ExecutorPtr Root(const lab::Lab& l, const lab::Host& h) {
  auto ex = lab::Connect(h, lab::Login::kRootKey, l);
  if (!ex.ok()) bench::Die("executor for " + h.address + ": " + ex.error().Message());
  return *ex;
}

// OpenSSH's client on one master connection per host.
struct OpenSSH {
  std::string dir;
  const lab::Lab* lab;

  std::vector<std::string> Argv(const lab::Host& h, const std::string& cmd) const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-i",
            lab->root_key,
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=" + dir + "/openssh_known_hosts",
            "-o",
            "ControlMaster=auto",
            "-o",
            "ControlPath=" + dir + "/ctl-" + h.name,
            "-o",
            "ControlPersist=300",
            "root@" + h.address,
            cmd};
  }
  bool Run(const lab::Host& h, const std::string& cmd) const {
    int status = 0;
    auto out = lab::RunProgram(Argv(h, cmd), &status);
    return out.ok() && status == 0;
  }
  void Stop(const lab::Host& h) const {
    int status = 0;
    (void)lab::RunProgram(
        {"/usr/bin/ssh", "-F", "/dev/null", "-o", "ControlPath=" + dir + "/ctl-" + h.name, "-O",
         "exit", "root@" + h.address},
        &status);
  }
};

// Runs `one` for every index at once and waits; false when any failed.
bool AllAtOnce(size_t n, const std::function<bool(size_t)>& one) {
  std::vector<std::thread> ts;
  std::vector<char> ok(n, 0);
  for (size_t k = 0; k < n; ++k) ts.emplace_back([&, k] { ok[k] = one(k) ? 1 : 0; });
  for (auto& t : ts) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

double TimeMs(const std::function<bool()>& fn, bool& failed) {
  auto t0 = Clock::now();
  if (!fn()) failed = true;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Seconds from the moment `h` goes dark until a command waiting on its pooled connection
// fails naming it; negative when it did not.
double DarkHostNamed(const lab::Lab& l, const lab::Host& h) {
  auto ex = Root(l, h);
  if (ex->Exec(Context::Background(), "true").err) return -1;
  Clock::time_point dark;
  std::thread darken([&] {
    (void)l.Exec(h, lab::WaitCmd("pgrep -fx 'sleep 699' >/dev/null"));
    if (Error e = l.Darken(h)) bench::Die("darken " + h.name + ": " + e.Message());
    dark = Clock::now();
  });
  // Bounded here as well, should the host never be named.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(300));
  auto r = ex->Exec(ctx, "sleep 699");
  const auto failed = Clock::now();
  darken.join();
  cancel();
  (void)l.Lighten(h);
  (void)l.Exec(h, "pkill -fx 'sleep 699' || true");
  if (!r.err || r.err.Message().find(h.address) == std::string::npos) return -1;
  return std::chrono::duration<double>(failed - dark).count();
}

int Run(const lab::Lab& l, int rounds) {
  const size_t n = l.DirectCount();
  if (n == 0) {
    std::fprintf(stderr, "the lab has no hosts\n");
    return 1;
  }
  const std::string dir = "/tmp/halyx-ssh-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  auto ctx = Context::Background();
  OpenSSH ssh{dir, &l};

  std::vector<executor::ExecutorPtr> ours;
  for (size_t i = 0; i < n; ++i) ours.push_back(Root(l, l.Direct(i)));
  const std::string cmd = "cat /proc/loadavg >/dev/null; uname -r";
  for (size_t i = 0; i < n; ++i) {
    for (int w = 0; w < 3; ++w) {
      if (ours[i]->Exec(ctx, cmd).err || !ssh.Run(l.Direct(i), cmd)) {
        std::fprintf(stderr, "warm-up on %s failed\n", l.Direct(i).address.c_str());
        return 1;
      }
    }
  }

  enum Side { kOursTrue, kTheirsTrue, kOurs1, kOurs8, kTheirs1, kTheirs8, kSides };
  const std::function<bool()> sides[kSides] = {
      [&] { return !ours[0]->Exec(ctx, "true").err; },
      [&] { return ssh.Run(l.Direct(0), "true"); },
      [&] { return !ours[0]->Exec(ctx, cmd).err; },
      [&] { return AllAtOnce(n, [&](size_t k) { return !ours[k]->Exec(ctx, cmd).err; }); },
      [&] { return ssh.Run(l.Direct(0), cmd); },
      [&] { return AllAtOnce(n, [&](size_t k) { return ssh.Run(l.Direct(k), cmd); }); },
  };
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::vector<double> ms[kSides];
  std::vector<double> true_ratio, fan_ratio;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    std::vector<int> order = {kOursTrue, kTheirsTrue, kOurs1, kOurs8, kTheirs1, kTheirs8};
    std::shuffle(order.begin(), order.end(), rng);
    double t[kSides] = {};
    for (int s : order) t[s] = TimeMs(sides[s], failed);
    for (int s = 0; s < kSides; ++s) ms[s].push_back(t[s]);
    true_ratio.push_back(t[kOursTrue] / t[kTheirsTrue]);
    fan_ratio.push_back((t[kOurs8] / t[kOurs1]) / (t[kTheirs8] / t[kTheirs1]));
  }
  for (size_t i = 0; i < n; ++i) ssh.Stop(l.Direct(i));
  const double dark = failed ? -1 : DarkHostNamed(l, l.Direct(n - 1));
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  if (failed) {
    std::fprintf(stderr, "a command failed\n");
    return 1;
  }

  std::printf("%d rounds, sides shuffled in each (seed %u)\n", rounds, seed);
  std::printf("Exec(\"true\"), median: halyx pooled %.2f ms, OpenSSH ControlMaster %.2f ms\n",
              Median(ms[kOursTrue]), Median(ms[kTheirsTrue]));
  std::printf("  ratio halyx/OpenSSH per round: min %.2f  median %.2f\n", Min(true_ratio),
              Median(true_ratio));
  std::printf(
      "fan-out of one command to %zu hosts, median: halyx 1 host %.2f ms, %zu hosts "
      "%.2f ms (%.2f); OpenSSH 1 host %.2f ms, %zu hosts %.2f ms (%.2f)\n",
      n, Median(ms[kOurs1]), n, Median(ms[kOurs8]), Median(ms[kOurs8]) / Median(ms[kOurs1]),
      Median(ms[kTheirs1]), n, Median(ms[kTheirs8]), Median(ms[kTheirs8]) / Median(ms[kTheirs1]));
  std::printf(
      "  fan-out ratio (halyx %zu/1) / (OpenSSH %zu/1) per round: min %.2f  median %.2f "
      "(goal <= 1.0)\n",
      n, n, Min(fan_ratio), Median(fan_ratio));
  if (dark < 0) {
    std::fprintf(stderr, "a dark host was not named\n");
    return 1;
  }
  std::printf(
      "a dark host (every packet dropped) named by a command waiting on its pooled "
      "connection after %.1f s (goal <= 60 s)\n",
      dark);
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();  // as the service does: no spinner
  const int rounds = Env("HALYX_BENCH_ROUNDS", 60);
  lab::Lab l = bench::EnterLab(Env("HALYX_LAB_HOSTS", 8), "b");
  int rc = Run(l, rounds);
  bench::DropLab();
  return rc;
}
