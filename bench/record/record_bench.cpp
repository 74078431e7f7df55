// The cost of reading an install's record of its host changes (host_changes.yml) by its
// size: a record read from a file may list any number of directories and lines for a host,
// and each list is kept without repeats. Prints the time to read a record of N distinct
// directories and N crontab lines (HALYX_BENCH_ENTRIES, default 20000), and the time for four
// times as many as a multiple of it: about 4 when the cost grows as the size does, about 16
// when it grows as its square.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/metadata/changes.h"

using namespace halyx;
using Clock = std::chrono::steady_clock;

namespace {

// One host with `n` directories and `n` crontab lines, all distinct.
std::string Record(int n) {
  std::string dirs, cron;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    dirs += "      - /opt/d" + k + "\n";
    cron += "        - '*/1 * * * * /opt/bin/job " + k + "'\n";
  }
  return "hosts:\n  h1:\n    nodes: [omm]\n    dirs:\n" + dirs + "    cron:\n      omm:\n" + cron;
}

double ReadMs(const std::string& text) {
  const auto start = Clock::now();
  auto r = metadata::HostChangesFromYAML(text);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "read: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  const char* env = std::getenv("HALYX_BENCH_ENTRIES");
  const int n = env ? std::atoi(env) : 20000;
  if (n <= 0) {
    std::fprintf(stderr, "HALYX_BENCH_ENTRIES: want a positive count\n");
    return 2;
  }
  const double one = ReadMs(Record(n)), four = ReadMs(Record(4 * n));
  std::printf("entries: %d in %.0f ms, %d in %.0f ms: ratio %.1f\n", n, one, 4 * n, four,
              four / one);
  return 0;
}
