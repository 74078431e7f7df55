/*
 * Implements testing.h's helpers on POSIX calls. Each reports a failure through gtest's
 * ADD_FAILURE and leaves its object empty instead of throwing. Each destructor undoes only what
 * its constructor achieved: the temp directory is removed, the environment variable restored, the
 * spawned process group killed and reaped.
 */
#include "test/testing/testing.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace halyx::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halyx-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in tmpl's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = tmpl;  // mkdtemp makes it 0700
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);  // does not follow links out of the tree
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedProcess::ScopedProcess(std::vector<std::string> argv, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group numbered by its pid, which the destructor's
  // kill(-pid_) relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // Without arguments nothing is spawned; posix_spawn takes argv[0] as a path and does not search
  // PATH.
  const int rc =
      argv.empty() ? EINVAL : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << (argv.empty() ? "" : argv[0]) << ": " << std::strerror(rc);
    return;
  }
  pid_ = pid;
  pid_text_ = std::to_string(pid);
  // The spawn may return before the child has run the new program; until then the list
  // shows this process's own command line.
  std::string want;
  // The cmdline file ends each argument with a NUL, so {"/bin/sleep", "5"} must read as
  // /bin/sleep, NUL, 5, NUL.
  for (const auto& a : argv) want += a + '\0';
  const std::string cmdline = "/proc/" + pid_text_ + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(cmdline) != want) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // pid_ is already set, so the destructor still kills this process.
      ADD_FAILURE() << argv[0] << " (pid " << pid_text_ << ") did not show its command line";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ScopedProcess::~ScopedProcess() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);  // its group: what it started too
  // Reaping leaves no zombie behind.
  waitpid(pid_, nullptr, 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) ADD_FAILURE() << "write " << path << " failed";
  // The mode is set after writing, so it also applies to a file that already existed.
  if (chmod(path.c_str(), mode) != 0)
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
}

}  // namespace halyx::testing
