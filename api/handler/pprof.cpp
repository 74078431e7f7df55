#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/handler/handler.h"

namespace halyx::handler {
namespace {

constexpr int64_t kDefaultProfileSeconds = 30;
// Keeps the sleep below clock overflow; no profile needs more.
constexpr int64_t kMaxProfileSeconds = 24 * 3600;

std::mutex& ProfileMutex() {
  static std::mutex mu;
  return mu;
}

void IndexHandler(api::Ctx& c) {
  c.String(200,
           "/debug/pprof/profile?seconds=N  CPU profile of the process over N seconds "
           "(gperftools format)\n"
           "/debug/pprof/memory             memory figures of the process\n");
}

// Go's pprof handler: a missing, unreadable or non-positive value means 30 seconds.
int64_t ProfileSeconds(const std::string& text) {
  int64_t sec = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sec);
  if (ec != std::errc() || end != text.data() + text.size() || sec <= 0) {
    return kDefaultProfileSeconds;
  }
  return std::min(sec, kMaxProfileSeconds);
}

void ProfileHandler(api::Ctx& c) {
  const int64_t seconds = ProfileSeconds(c.Query("seconds"));
  std::unique_lock lock(ProfileMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    c.String(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  std::string path = (std::filesystem::temp_directory_path() / "halyxd-cpu-XXXXXX").string();
  int fd = ::mkstemp(path.data());  // 0600: only we read it back
  if (fd < 0) {
    c.String(500, "Could not enable CPU profiling: cannot create a temporary file");
    return;
  }
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    std::filesystem::remove(path);
    c.String(500, "Could not enable CPU profiling: profiler refused to start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  c.Header("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", data.str());
}

// The "Vm*" and "Threads" lines of /proc/self/status, in kB (threads as a count).
nlohmann::ordered_json ProcStatus() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key.rfind("Vm", 0) != 0 && key != "Threads") continue;
    int64_t value = 0;
    const char* p = line.data() + colon + 1;
    while (*p == ' ' || *p == '\t') ++p;
    auto [end, ec] = std::from_chars(p, line.data() + line.size(), value);
    if (ec == std::errc()) out[key] = value;
  }
  return out;
}

void MemoryHandler(api::Ctx& c) {
  struct mallinfo2 mi = ::mallinfo2();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["process"] = ProcStatus();
  out["malloc"] = {{"arena_bytes", mi.arena},
                   {"mmap_bytes", mi.hblkhd},
                   {"in_use_bytes", mi.uordblks},
                   {"free_bytes", mi.fordblks},
                   {"releasable_bytes", mi.keepcost}};
  c.JSON(200, out);
}

}  // namespace

void PprofRegister(api::Router& router) {
  auto g = router.Group(kPprofPrefix);
  g.GET("/", IndexHandler);
  g.GET("/profile", ProfileHandler);
  g.GET("/memory", MemoryHandler);
}

}  // namespace halyx::handler
