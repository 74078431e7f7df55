#pragma once
// What the lab benchmarks share: timing, medians, settings from the environment, and a lab
// to run in.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "test/lab/lab.h"

namespace halyx::build {
// The mkpkg script and the bench's own build folder, given to each lab bench by
// halyx_build_strings in its CMakeLists.txt.
const char* MkpkgPath();
const char* BenchDir();
}  // namespace halyx::build

namespace halyx::bench {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b);
double Median(std::vector<double> v);  // 0 for none
int Env(const char* name, int fallback);

// Writes `what` to stderr and exits 1; a lab this run brought up is taken down on the way.
[[noreturn]] void Die(const std::string& what);

// The lab named by HALYX_LAB_ID, or one brought up with `hosts` direct hosts (its id is
// `id_prefix` and the pid) and taken down at exit or by DropLab. The process is moved into
// the lab's network namespace, so it reaches nothing but the lab.
lab::Lab EnterLab(size_t hosts, const std::string& id_prefix);
void DropLab();

}  // namespace halyx::bench
