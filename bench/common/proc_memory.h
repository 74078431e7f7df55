#pragma once
// The memory figures of a process as Linux keeps them, for benchmarks that print peaks.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace halyx::bench {

inline std::string ProcFile(pid_t pid, const char* name) {
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
}

// A field of /proc/<pid>/status in kB (pid 0: this process); -1 when it is not there.
inline long StatusKB(pid_t pid, const char* field) {
  std::ifstream in(ProcFile(pid, "status"));
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  }
  return -1;
}

// Sets the process's high-water mark (VmHWM) back to its present resident size.
inline void ResetPeak(pid_t pid) {
  int fd = ::open(ProcFile(pid, "clear_refs").c_str(), O_WRONLY);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

}  // namespace halyx::bench
