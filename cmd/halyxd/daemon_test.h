#pragma once
// Test-only: runs the build's halyxd binary with its own HALYX_HOME, on port 0,
// reading back the port the kernel chose.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/httptest.h"

extern char** environ;

namespace halyx::build {
// The halyxd binary the build made (halyx_build_strings in the test's CMakeLists.txt).
const char* HalyxdPath();
}  // namespace halyx::build

namespace halyx::daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::Fetch;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The TCP port process `pid` listens on, or 0 when it listens on none within `timeout`.
// The service is started on port 0 and the kernel's choice is read back, so no test picks a
// port that another process may take meanwhile.
inline int ListeningPort(pid_t pid, std::chrono::milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
        sockets.insert(target.substr(8, target.size() - 9));
      }
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(proc + table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeouts >> inode;
        size_t colon = local.rfind(':');
        if (state == "0A" && sockets.count(inode) && colon != std::string::npos) {
          return std::stoi(local.substr(colon + 1), nullptr, 16);
        }
      }
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(20ms);
  }
}

// Made afresh once a suite's tear-down removed it, as between the rounds of --gtest_repeat:
// otherwise no service of a later round could open its outputs, and none would start.
inline std::string OutputDir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard lock(mu);
  std::error_code ec;
  if (dir.empty() || (dir != "/tmp" && !fs::is_directory(dir, ec))) {
    char tmpl[] = "/tmp/halyxd-out-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  return dir;
}

// One halyxd process with its standard output and error in files.
class Daemon {
 public:
  // Outputs go to files in the test's own temporary directory.
  Daemon(const fs::path& home, std::vector<std::string> args,
         std::vector<std::string> extra_env = {}) {
    static int seq = 0;
    out_ = fs::path(OutputDir()) / ("out-" + std::to_string(++seq));
    err_ = out_.string() + ".err";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.rfind("HALYX_", 0) == 0 || kv.rfind("__halyx", 0) == 0) continue;
      env.emplace_back(kv);
    }
    env.push_back("HALYX_HOME=" + home.string());
    for (auto& e : extra_env) env.push_back(std::move(e));
    args.insert(args.begin(), build::HalyxdPath());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, build::HalyxdPath(), &fa, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Never to a process that did not start (kill(-1) reaches every process of the user) or
  // that was reaped (its pid may be another's by now).
  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  pid_t Pid() const { return pid_; }
  // The wait status once the process ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // The exit status, or -1 when it did not exit normally in time.
  int ExitCode(std::chrono::milliseconds timeout = 20s) {
    auto st = Wait(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  bool Running() { return !Wait(0ms); }
  // The port the service listens on (0 when it does not listen within `timeout`; a start on a
  // loaded machine may take many seconds).
  int Port(std::chrono::milliseconds timeout = 30s) const { return ListeningPort(pid_, timeout); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// Waits until the service's standard output holds `text`.
inline bool AwaitOut(Daemon& d, std::string_view text, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end && d.Running()) {
    if (Contains(d.Out(), text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return Contains(d.Out(), text);
}

// Waits until the service holds a file open under `dir`, also one without a name (which /proc
// shows as "<dir>/#inode (deleted)"): the sign that a handler that makes one is running.
inline bool AwaitOpenFileUnder(Daemon& d, const fs::path& dir,
                               std::chrono::milliseconds timeout = 30s) {
  const std::string fds = "/proc/" + std::to_string(d.Pid()) + "/fd";
  const std::string prefix = fs::canonical(dir).string() + "/";
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(e.path(), link_ec).string();
      if (!link_ec && target.rfind(prefix, 0) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= end || !d.Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads `path` until it holds every one of `parts` (the service's logger writes its files
// from a thread of its own, so a line may land a moment after the answer that logged it).
// Returns the last text read.
inline std::string AwaitFileHolds(const fs::path& path, const std::vector<std::string>& parts,
                                  std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = ReadFile(path);
    bool all = std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& p) { return Contains(text, p); });
    if (all || std::chrono::steady_clock::now() >= end) return text;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until the service answers "/api/ping".
inline bool AwaitPing(int port, Daemon& d, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end && d.Running()) {
    if (Fetch(port, "GET", "/api/ping", {"x-app-name: halyxd-frontend"}, "", 1000).body == "pong") {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace halyx::daemontest
