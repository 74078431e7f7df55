/*
 * Timing, medians, environment settings and a lab for the lab benchmarks. EnterLab uses the lab
 * named by HALYX_LAB_ID or brings one up, keeping its id in g_own_lab. DropLab, registered with
 * atexit, takes down only a lab this run made.
 */
#include "bench/common/bench_common.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace halyx::bench {
namespace {

// Empty when the lab came from HALYX_LAB_ID, so such a lab is never taken down.
std::string g_own_lab;  // the lab this run brought up

}  // namespace

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Sorting the copy and taking the middle index gives the upper middle value for an even count:
  // {1,2,3,4} gives 3.
  return v.empty() ? 0 : v[v.size() / 2];
}

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives the fallback; a non-number gives 0.
  return v && *v ? std::atoi(v) : fallback;
}

void DropLab() {
  if (g_own_lab.empty()) return;
  int status = 0;
  (void)lab::RunScript({"down", g_own_lab}, &status);
  // Clearing the id makes a later call, such as the atexit one after an explicit DropLab, do
  // nothing.
  g_own_lab.clear();
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);  // DropLab runs at exit
}

lab::Lab EnterLab(size_t hosts, const std::string& id_prefix) {
  std::string id;
  if (const char* given = std::getenv("HALYX_LAB_ID"); given && *given) {
    id = given;
  } else {
    int status = 0;
    id = id_prefix + std::to_string(getpid());
    auto out = lab::RunScript({"up", std::to_string(hosts), "--id", id}, &status);
    if (!out.ok() || status != 0) Die("lab up failed: " + (out.ok() ? *out : ""));
    g_own_lab = id;
    std::atexit(DropLab);
  }
  auto l = lab::Load(id);
  if (!l.ok()) Die("lab " + id + ": " + l.error().Message());
  // The namespace file is closed after setns, whose effect on this process outlasts the
  // descriptor.
  int fd = open(("/run/netns/" + l->lab_netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) Die("cannot enter the lab namespace " + l->lab_netns);
  close(fd);
  return *l;
}

}  // namespace halyx::bench
