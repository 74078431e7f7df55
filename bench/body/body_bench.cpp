// What one request body costs the service in memory, by the shape of its JSON: each shape is
// sent, as one body of about N MiB (HALYX_BENCH_MIB, default 8), to a halyxd of its own
// (the build's, a fresh metadata home), and the service's peak resident memory above what it
// held before the request (the kernel's high-water mark, reset first) is printed beside the
// body's size and as a multiple of it, with the answer. The last row is the largest form a
// real user sends, which must be answered as a valid create.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/handler/forms_test.h"
#include "bench/common/proc_memory.h"
#include "cmd/halyxd/daemon_test.h"

using namespace halyx;
using daemontest::Daemon;

using bench::ResetPeak;
using bench::StatusKB;

namespace {

// `head` + `item` repeated (comma-separated) until the body is about `bytes` long + `tail`.
std::string Repeat(const std::string& head, const std::string& item, const std::string& tail,
                   size_t bytes) {
  std::string body = head;
  body.reserve(bytes + tail.size() + item.size() + 1);
  bool first = true;
  while (body.size() + tail.size() < bytes) {
    if (!first) body += ',';
    body += item;
    first = false;
  }
  return body + tail;
}

// Distinct short keys: "0":"",... so that no member replaces another; each member padded
// with blanks to `width` bytes (0: none).
std::string Members(const std::string& head, const std::string& tail, size_t bytes,
                    size_t width = 0) {
  std::string body = head;
  body.reserve(bytes + tail.size() + width + 32);
  for (size_t i = 0; body.size() + tail.size() < bytes; ++i) {
    if (i) body += ',';
    const size_t at = body.size();
    body += "\"" + std::to_string(i) + "\":\"\"";
    if (body.size() - at < width) body.append(width - (body.size() - at), ' ');
  }
  return body + tail;
}

struct Shape {
  std::string name;
  std::string method, path;
  std::function<std::string(size_t)> body;
};

}  // namespace

int main() {
  const char* mib_env = std::getenv("HALYX_BENCH_MIB");
  const size_t mib = mib_env ? std::strtoul(mib_env, nullptr, 10) : 8;
  const size_t bytes = mib << 20;
  const std::string g = R"({"global":{"cluster_name":"b"},)";
  const std::vector<Shape> shapes = {
      {"create, db_servers of {}", "POST", "/api/clusters",
       [&](size_t n) { return Repeat(R"({"config":)" + g + R"("db_servers":[)", "{}", "]}}", n); }},
      {"create, cm_servers of {}", "POST", "/api/clusters",
       [&](size_t n) {
         return Repeat(R"({"config":)" + g + R"("db_servers":[{"host":"h"}],"cm_servers":[)", "{}",
                       "]}}", n);
       }},
      {"checkos, db_servers of {}", "POST", "/api/clusters/checkos",
       [&](size_t n) { return Repeat(g + R"("db_servers":[)", "{}", "]}", n); }},
      {"create, [[],[],...]", "POST", "/api/clusters",
       [](size_t n) { return Repeat("[", "[]", "]", n); }},
      {"create, [\"\",\"\",...]", "POST", "/api/clusters",
       [](size_t n) { return Repeat("[", "\"\"", "]", n); }},
      {"create, db_conf of \"k\":\"\"", "POST", "/api/clusters",
       [&](size_t n) {
         return Members(R"({"config":)" + g + R"("db_servers":[{"host":"h","db_conf":{)", "}}]}}",
                        n);
       }},
      {"create, ha_ips of \"\"", "POST", "/api/clusters",
       [&](size_t n) {
         return Repeat(R"({"config":)" + g + R"("db_servers":[{"host":"h","ha_ips":[)", "\"\"",
                       "]}]}}", n);
       }},
      {"create, unknown key of \"k\":\"\"", "POST", "/api/clusters",
       [&](size_t n) { return Members(R"({"config":)" + g + R"("x":{)", "}}}", n); }},
      {"encrypt, unknown key of []", "POST", "/api/encrypt",
       [](size_t n) { return Repeat(R"({"text":"x","o":[)", "[]", "]}", n); }},
      // Bodies that the count lets through with the most values it allows: one value per 32
      // bytes (padded with blanks), and the 16384 any body may hold, in a small body.
      {"create, db_conf at 1 value/32 B", "POST", "/api/clusters",
       [&](size_t n) {
         return Members(R"({"config":)" + g + R"("db_servers":[{"host":"h","db_conf":{)", "}}]}}",
                        std::min<size_t>(n, size_t{4} << 20), 32);
       }},
      {"create, db_conf, 16000 in 128 KiB", "POST", "/api/clusters",
       [&](size_t) {
         return Members(R"({"config":)" + g + R"("db_servers":[{"host":"h","db_conf":{)", "}}]}}",
                        16000 * 8);
       }},
      {"create, ha_ips, 16000 in 48 KiB", "POST", "/api/clusters",
       [&](size_t) {
         return Repeat(R"({"config":)" + g + R"("db_servers":[{"host":"h","ha_ips":[)", "\"\"",
                       "]}]}}", 16000 * 3);
       }},
      {"checkos, db_conf, 16000 in 128 KiB", "POST", "/api/clusters/checkos",
       [&](size_t) {
         return Members(g + R"("db_servers":[{"host":"h","db_conf":{)", "}}]}", 16000 * 8);
       }},
      {"create, the largest real form", "POST", "/api/clusters",
       [](size_t) { return apitest::LargestCreateBody("largest", 1).dump(); }},
  };
  std::printf("%-34s %10s %12s %8s  %s\n", "shape", "body MiB", "peak MiB", "x body", "answer");
  for (const Shape& s : shapes) {
    char tmpl[] = "/tmp/halyx-body-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path home = tmpl;
    const std::string body = s.body(bytes);
    double peak_mib = 0;
    std::string answer;
    {
      Daemon d(home, {"--port", "0"});
      const int port = d.Port();
      if (port == 0 || !daemontest::AwaitPing(port, d)) {
        std::fprintf(stderr, "halyxd did not start: %s\n", d.Err().c_str());
        return 1;
      }
      ResetPeak(d.Pid());
      const long base_kb = StatusKB(d.Pid(), "VmRSS");
      auto r =
          daemontest::Fetch(port, s.method, s.path, {"x-app-name: halyxd-frontend"}, body, 600000);
      const long peak_kb = StatusKB(d.Pid(), "VmHWM");
      peak_mib = (peak_kb - base_kb) / 1024.0;
      if (!r.error.empty()) {
        answer = "no answer: " + r.error + (d.Running() ? "" : " (the service ended)");
      } else {
        answer = std::to_string(r.status) + " " + r.body.substr(0, 110);
      }
    }
    std::filesystem::remove_all(home);
    const double body_mib = body.size() / 1048576.0;
    std::printf("%-34s %10.3f %12.1f %8.1f  %s\n", s.name.c_str(), body_mib, peak_mib,
                peak_mib / body_mib, answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
