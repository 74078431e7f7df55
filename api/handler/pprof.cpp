#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// A profile holds the profiler for its whole length, so it is bounded.
constexpr int64_t kMaxProfileSeconds = 300;
// How often a running profile looks whether its client is still there.
constexpr auto kClientPoll = std::chrono::milliseconds(100);

std::mutex& ProfileMutex() {
  static std::mutex mu;
  return mu;
}

void IndexHandler(api::Ctx& c) {
  c.String(200,
           "/debug/pprof/profile?seconds=N  CPU profile of the process over N seconds "
           "(gperftools format; at most 300)\n"
           "/debug/pprof/memory             memory figures of the process\n");
}

// Go's pprof handler: a missing, unreadable or non-positive value means 30 seconds.
int64_t ProfileSeconds(const std::string& text) {
  int64_t sec = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sec);
  if (ec == std::errc::result_out_of_range) return kMaxProfileSeconds + 1;
  if (ec != std::errc() || end != text.data() + text.size() || sec <= 0) {
    return kDefaultProfileSeconds;
  }
  return sec;
}

// A file without a name, so that nothing is left behind whatever ends the process; the
// profiler writes it through its /proc path. The descriptor, or -1.
int UnnamedTempFile() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: the name goes at once.
  std::string path = dir + "/halyxd-cpu-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void ProfileHandler(api::Ctx& c) {
  const int64_t seconds = ProfileSeconds(c.Query("seconds"));
  if (seconds > kMaxProfileSeconds) {
    c.String(400, "profile duration exceeds the server's limit of 300 seconds");
    return;
  }
  std::unique_lock lock(ProfileMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    c.String(500, "Could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  int fd = UnnamedTempFile();
  if (fd < 0) {
    c.String(500, "Could not enable CPU profiling: cannot create a temporary file");
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    ::close(fd);
    c.String(500, "Could not enable CPU profiling: profiler refused to start");
    return;
  }
  // Ends early when the client goes: nobody would read the profile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool gone = false;
  while (!(gone = c.ClientGone())) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kClientPoll));
  }
  ProfilerStop();
  std::string data = gone ? std::string() : ReadAll(fd);
  ::close(fd);
  if (gone) return;
  c.Header("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", std::move(data));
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
