// Latency of pooled SSH commands on lab hosts.
//
//   1. Exec("true") over the pooled connection against OpenSSH's client multiplexed on a
//      ControlMaster socket to the same host.
//   2. One command fanned out to every direct host at once against the same command on one
//      host.
//
// Uses the lab named by HALYX_LAB_ID, or brings one up with HALYX_LAB_HOSTS direct hosts
// (default 8) and tears it down at the end. Runs inside the lab's network namespace, so it
// reaches nothing but the lab. HALYX_BENCH_ROUNDS sets the number of timed commands.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/ssh_executor.h"
#include "test/lab/lab.h"

using namespace halyx;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double mean_ms = 0, median_ms = 0, p90_ms = 0;
};

Stats Summarise(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  s.mean_ms = sum / ms.size();
  s.median_ms = ms[ms.size() / 2];
  s.p90_ms = ms[ms.size() * 9 / 10];
  return s;
}

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

executor::ExecutorPtr Root(const lab::Lab& l, const lab::Host& h) {
  auto o = v1::NewSSHOption();
  o->Host = h.address;
  o->Port = h.port;
  o->User = "root";
  o->KeyFile = l.root_key;
  auto ex = executor::New(h.address, o);
  if (!ex.ok()) {
    std::fprintf(stderr, "executor for %s: %s\n", h.address.c_str(), ex.error().Message().c_str());
    std::exit(1);
  }
  return *ex;
}

int Run(const lab::Lab& l, int rounds) {
  if (l.DirectCount() == 0) {
    std::fprintf(stderr, "the lab has no hosts\n");
    return 1;
  }
  const std::string dir = "/tmp/halyx-ssh-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  const auto& h = l.Direct(0);
  auto ctx = Context::Background();

  // 1. pooled Exec("true")
  auto ex = Root(l, h);
  for (int i = 0; i < 5; ++i) {
    auto r = ex->Exec(ctx, "true");
    if (r.err) {
      std::fprintf(stderr, "warm-up: %s\n", r.err.Message().c_str());
      return 1;
    }
  }
  std::vector<double> ours;
  rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = ex->Exec(ctx, "true");
    ours.push_back(Ms(t0, Clock::now()));
    if (r.err) return 1;
  }

  getrusage(RUSAGE_SELF, &ru1);
  auto cpu = [](const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3;
  };
  const double cpu_ms = cpu(ru0.ru_utime, ru1.ru_utime) + cpu(ru0.ru_stime, ru1.ru_stime);

  // OpenSSH multiplexed over one ControlMaster socket.
  const std::string ctl = dir + "/ctl";
  std::vector<std::string> ssh = {"/usr/bin/ssh",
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
                                  "ControlPath=" + ctl,
                                  "-o",
                                  "ControlPersist=120",
                                  "root@" + h.address,
                                  "true"};
  int status = 0;
  for (int i = 0; i < 5; ++i) {
    auto out = lab::RunProgram(ssh, &status);
    if (!out.ok() || status != 0) {
      std::fprintf(stderr, "openssh warm-up failed: %s\n", out.ok() ? out->c_str() : "");
      return 1;
    }
  }
  std::vector<double> theirs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto out = lab::RunProgram(ssh, &status);
    theirs.push_back(Ms(t0, Clock::now()));
    if (!out.ok() || status != 0) return 1;
  }
  std::vector<std::string> stop = {"/usr/bin/ssh",       "-F", "/dev/null", "-o",
                                   "ControlPath=" + ctl, "-O", "exit",      "root@" + h.address};
  (void)lab::RunProgram(stop, &status);

  Stats a = Summarise(ours), b = Summarise(theirs);
  std::printf("Exec(\"true\") over the pooled connection, %d commands:\n", rounds);
  std::printf("  halyx pooled libssh : mean %.2f ms  median %.2f ms  p90 %.2f ms\n", a.mean_ms,
              a.median_ms, a.p90_ms);
  std::printf("  OpenSSH ControlMaster: mean %.2f ms  median %.2f ms  p90 %.2f ms\n", b.mean_ms,
              b.median_ms, b.p90_ms);
  std::printf("  ratio halyx/OpenSSH (median): %.2f\n", a.median_ms / b.median_ms);
  std::printf("  halyx client CPU per command: %.2f ms\n", cpu_ms / rounds);

  // 2. fan-out to every direct host against one host
  const size_t n = l.DirectCount();
  std::vector<executor::ExecutorPtr> all;
  for (size_t i = 0; i < n; ++i) all.push_back(Root(l, l.Direct(i)));
  const std::string cmd = "cat /proc/loadavg >/dev/null; uname -r";
  for (auto& e : all) {
    if (e->Exec(ctx, cmd).err) return 1;
  }
  const int fan_rounds = std::max(10, rounds / 4);
  std::vector<double> one, fan;
  for (int i = 0; i < fan_rounds; ++i) {
    auto t0 = Clock::now();
    if (all[0]->Exec(ctx, cmd).err) return 1;
    one.push_back(Ms(t0, Clock::now()));
  }
  for (int i = 0; i < fan_rounds; ++i) {
    std::vector<std::thread> ts;
    std::vector<int> failed(n, 0);
    auto t0 = Clock::now();
    for (size_t k = 0; k < n; ++k) {
      ts.emplace_back([&, k] { failed[k] = all[k]->Exec(ctx, cmd).err ? 1 : 0; });
    }
    for (auto& t : ts) t.join();
    fan.push_back(Ms(t0, Clock::now()));
    for (int f : failed) {
      if (f) return 1;
    }
  }
  Stats c = Summarise(one), d = Summarise(fan);
  std::printf("one command on %zu hosts at once against 1 host, %d rounds:\n", n, fan_rounds);
  std::printf("  1 host  : mean %.2f ms  median %.2f ms\n", c.mean_ms, c.median_ms);
  std::printf("  %zu hosts: mean %.2f ms  median %.2f ms\n", n, d.mean_ms, d.median_ms);
  std::printf("  ratio %zu hosts / 1 host (median): %.2f\n", n, d.median_ms / c.median_ms);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();  // as the service does: no spinner
  const int rounds = Env("HALYX_BENCH_ROUNDS", 200);
  std::string id;
  bool ours = false;
  if (const char* given = std::getenv("HALYX_LAB_ID"); given && *given) {
    id = given;
  } else {
    int status = 0;
    const std::string n = std::to_string(Env("HALYX_LAB_HOSTS", 8));
    id = "b" + std::to_string(getpid());
    auto out = lab::RunScript({"up", n, "--id", id}, &status);
    if (!out.ok() || status != 0) {
      std::fprintf(stderr, "lab up failed: %s\n", out.ok() ? out->c_str() : "");
      return 1;
    }
    ours = true;
  }
  auto l = lab::Load(id);
  if (!l.ok()) {
    std::fprintf(stderr, "lab %s: %s\n", id.c_str(), l.error().Message().c_str());
    return 1;
  }
  int fd = open(("/run/netns/" + l->lab_netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter the lab namespace %s\n", l->lab_netns.c_str());
    return 1;
  }
  close(fd);
  int rc = Run(*l, rounds);
  if (ours) {
    int status = 0;
    (void)lab::RunScript({"down", id}, &status);
  }
  return rc;
}
