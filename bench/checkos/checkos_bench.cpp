// Scaling of a full host check: all items on 8 lab hosts against 1 host, interleaved, next to
// OpenSSH running the same commands on 8 hosts against 1 (the lab's hosts share one kernel, so
// OpenSSH's ratio is the lab's own scaling). Prints the wall times, both 8/1 ratios, their
// quotient (goal: at most 1.0) and the SSH commands a full check sends per host.
//
// Uses the lab named by HALYX_LAB_ID, or brings one up with 8 direct hosts and tears it down
// at the end. Runs inside the lab's network namespace. HALYX_BENCH_ROUNDS sets the rounds
// (default 3).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/initialize/load_platform.h"
#include "pkg/check/oschecker/oschecker.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/recording_executor.h"

using namespace halyx;
using bench::Clock;
using bench::Median;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return bench::Ms(a, b) / 1000; }

// What the checks sent, to every host.
using Journal = std::shared_ptr<testing::CallJournal>;

std::shared_ptr<v1::Config> Cluster(const lab::Lab& l, size_t n) {
  auto c = std::make_shared<v1::Config>();
  c->Global = std::make_shared<v1::Global>();
  c->Global->ClusterName = "bench";
  c->Global->User = "omm";
  c->Global->DBPort = 26000;
  c->Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey, l);
  for (size_t i = 0; i < n; i++) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = l.Direct(i).address;
    s->Role = i == 0 ? "primary" : "standby";
    c->DBServers.push_back(s);
  }
  return c;
}

// One full check of the first `n` hosts; its wall time in seconds, or < 0 on failure.
double FullCheck(const lab::Lab& l, size_t n, const Journal& rec) {
  oschecker::CmdOption opt;
  opt.ItemNumbers.assign(consts::AllCheckItems.begin(), consts::AllCheckItems.end());
  opt.Config = Cluster(l, n);
  opt.SkipGenerateFix = true;
  opt.SkipPrintResults = true;
  auto factory = [rec](const std::string& host,
                       const v1::SSHOptionPtr& o) -> Result<executor::ExecutorPtr> {
    auto ex = executor::New(host, o);
    if (!ex.ok()) return ex.error();
    return executor::ExecutorPtr(std::make_shared<testing::RecordingExecutor>(*ex, rec));
  };
  auto quiet = logger::NewLogger(logger::DiscardWriter());
  auto c = oschecker::NewOSChecker(opt, quiet, factory);
  if (!c.ok()) {
    std::fprintf(stderr, "check: %s\n", c.error().Message().c_str());
    return -1;
  }
  auto t0 = Clock::now();
  Error err = (*c)->Run(Context::Background());
  double s = Seconds(t0, Clock::now());
  if (err) {
    std::fprintf(stderr, "check run: %s\n", err.Message().c_str());
    return -1;
  }
  if ((*c)->GetResults().size() != 21) {
    std::fprintf(stderr, "check run gave %zu rows\n", (*c)->GetResults().size());
    return -1;
  }
  return s;
}

std::vector<std::string> SSH(const lab::Lab& l, const lab::Host& h, const std::string& dir,
                             const std::string& command) {
  return {"/usr/bin/ssh",
          "-F",
          "/dev/null",
          "-i",
          l.root_key,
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
          "ControlPersist=600",
          "root@" + h.address,
          command};
}

// The same command lines through OpenSSH, each host's one after another, hosts at once.
double OpenSSH(const lab::Lab& l, size_t n, const std::string& dir,
               const std::vector<std::string>& commands) {
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (size_t k = 0; k < n; k++) {
    ts.emplace_back([&, k] {
      for (const std::string& cmd : commands) {
        int status = 0;
        auto out = lab::RunProgram(SSH(l, l.Direct(k), dir, cmd), &status);
        if (!out.ok() || status == 255) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = Seconds(t0, Clock::now());
  return failed ? -1 : s;
}

int Run(const lab::Lab& l, int rounds) {
  const size_t n = 8;
  if (l.DirectCount() < n) {
    std::fprintf(stderr, "the lab has %zu direct hosts, need %zu\n", l.DirectCount(), n);
    return 1;
  }
  const std::string dir = "/tmp/halyx-checkos-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  // The lab hosts run Debian 12: an operator's profile for it.
  std::ofstream(dir + "/debian12.yaml")
      << "seq_id: 9912030\nos_id: debian\nmajor_version: \"12\"\narch: x86_64\n"
         "pretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
         "  arch: x86_64\n";
  if (Error e = initialize::LoadPlatformFrom(dir); e) {
    std::fprintf(stderr, "profiles: %s\n", e.Message().c_str());
    return 1;
  }

  // Warm-up: connections made, platforms detected; its commands are those OpenSSH repeats.
  if (FullCheck(l, n, std::make_shared<testing::CallJournal>()) < 0) return 1;
  auto counted = std::make_shared<testing::CallJournal>();
  if (FullCheck(l, 1, counted) < 0) return 1;
  // OpenSSH repeats the commands; a script is sent as the one word "script", which fails.
  std::vector<std::string> commands;
  for (const testing::Call& c : counted->Calls()) {
    if (c.host != l.Direct(0).address) continue;
    if (c.kind == testing::Call::kExec) commands.push_back(c.line);
    if (c.kind == testing::Call::kScript) commands.push_back("script");
  }
  std::vector<std::string> lines;
  for (const std::string& c : commands) lines.push_back(executor::CommandLine(c, false, {}));
  for (size_t k = 0; k < n; k++) {  // OpenSSH masters up
    int status = 0;
    (void)lab::RunProgram(SSH(l, l.Direct(k), dir, "true"), &status);
  }

  std::vector<double> ours1, ours8, ssh1, ssh8;
  for (int r = 0; r < rounds; r++) {
    auto rec = std::make_shared<testing::CallJournal>();
    double a = FullCheck(l, 1, rec), b = FullCheck(l, n, rec);
    double c = OpenSSH(l, 1, dir, lines), d = OpenSSH(l, n, dir, lines);
    if (a < 0 || b < 0 || c < 0 || d < 0) return 1;
    ours1.push_back(a);
    ours8.push_back(b);
    ssh1.push_back(c);
    ssh8.push_back(d);
    std::printf(
        "round %d: halyx 1 host %.2f s, 8 hosts %.2f s; OpenSSH 1 host %.2f s, 8 hosts %.2f s\n",
        r + 1, a, b, c, d);
  }
  for (size_t k = 0; k < n; k++) {
    int status = 0;
    std::vector<std::string> stop = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "ControlPath=" + dir + "/ctl-" + l.Direct(k).name,
                                     "-O",
                                     "exit",
                                     "root@" + l.Direct(k).address};
    (void)lab::RunProgram(stop, &status);
  }
  const double o1 = Median(ours1), o8 = Median(ours8), s1 = Median(ssh1), s8 = Median(ssh8);
  std::printf("full check of all items, median of %d interleaved rounds:\n", rounds);
  std::printf("  halyx   : 1 host %.2f s, 8 hosts %.2f s, ratio 8/1 %.2f\n", o1, o8, o8 / o1);
  std::printf("  OpenSSH : 1 host %.2f s, 8 hosts %.2f s, ratio 8/1 %.2f (same %zu commands)\n", s1,
              s8, s8 / s1, lines.size());
  std::printf("  quotient of the ratios (halyx / OpenSSH): %.2f (goal <= 1.0)\n",
              (o8 / o1) / (s8 / s1));
  std::printf("  SSH commands per host and full check: %zu\n", commands.size());
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();
  consts::NoColor = true;
  const int rounds = bench::Env("HALYX_BENCH_ROUNDS", 3);
  lab::Lab l = bench::EnterLab(8, "c");
  int rc = Run(l, rounds);
  bench::DropLab();
  return rc;
}
