// The cost of one encrypt request body in the service's own steps: a body of N MiB
// (HALYX_BENCH_MIB, default 60) holding one JSON string of 0xFF bytes, each of which reads
// as the three bytes of U+FFFD, is parsed as the route parses it, and its text encrypted
// straight into an answer reserved to its size. Prints, per step and for the whole, the wall
// time and the peak resident memory above the start, also as a multiple of the body (the
// kernel's high-water mark, reset before each step).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/proc_memory.h"
#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"

using namespace halyx;
using Clock = std::chrono::steady_clock;

using bench::ResetPeak;
using bench::StatusKB;

namespace {

struct Step {
  long start_kb;
  Clock::time_point start;
};

Step Begin() {
  ResetPeak(0);
  return {StatusKB(0, "VmRSS"), Clock::now()};
}

void End(const char* name, const Step& s, double body_mib, long base_kb) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s.start).count();
  const double peak_mib = (StatusKB(0, "VmHWM") - base_kb) / 1024.0;
  std::printf("%-28s %9.0f ms   peak %7.1f MiB above start = %5.2f x body\n", name, ms, peak_mib,
              peak_mib / body_mib);
}

}  // namespace

int main() {
  const char* env = std::getenv("HALYX_BENCH_MIB");
  const size_t mib = env ? static_cast<size_t>(std::atol(env)) : 60;
  const long base_kb = StatusKB(0, "VmRSS");
  std::string body = "{\"text\":\"";
  body.append((mib << 20) - 11, '\xff');
  body += "\"}";
  const double body_mib = body.size() / 1048576.0;
  std::printf("body %.1f MiB of 0xFF in one string\n", body_mib);

  const auto all = Clock::now();
  Step s = Begin();
  auto parsed = v1::ParseJSONValue(body);
  if (!parsed.ok()) {
    std::fprintf(stderr, "parse: %s\n", parsed.error().Message().c_str());
    return 1;
  }
  std::string text = std::move((*parsed)["text"].get_ref<std::string&>());
  parsed = nlohmann::ordered_json();
  End("parse the body", s, body_mib, base_kb);

  s = Begin();
  std::string answer;
  answer.reserve(encrypt::EncryptedSize(text.size()) + 64);
  if (Error err = encrypt::AppendEncrypted(text, answer); err) {
    std::fprintf(stderr, "encrypt: %s\n", err.Message().c_str());
    return 1;
  }
  End("encrypt into the answer", s, body_mib, base_kb);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - all).count();
  std::printf("text %.1f MiB, answer %.1f MiB, both steps %.0f ms\n", text.size() / 1048576.0,
              answer.size() / 1048576.0, ms);
  return 0;
}
