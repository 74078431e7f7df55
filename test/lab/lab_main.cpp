// main() of test binaries that need lab hosts.
//
// Before GoogleTest runs anything and before any other thread exists: brings up a lab of
// HALYX_LAB_HOSTS direct hosts (default 3) plus the jump-only host, moves the process into
// the lab's network namespace, runs the tests and tears the lab down. A guardian process,
// started before the bring-up in a session of its own, tears the lab down when this process
// ends in any way (a failed assertion, abort, SIGINT, SIGTERM, SIGKILL): it waits for the
// end of a pipe that only this process holds.
//
// At the end it prints the slowest steps of the run (test cases, the bring-up and tear-down,
// calls on the hosts; HALYX_LAB_SLOWEST of them, default 12), so a slow binary shows where
// its time went.
//
// HALYX_LAB_SHARDS=N (N > 1) runs the binary's cases in N shards at once, each a run of
// this binary with a lab of its own and GoogleTest's shard variables set, and prints their
// outputs one after the other: a binary of long independent cases then takes about as long
// as its longest shard. Each shard is killed with its parent, and its guardian takes its lab
// down.
//
// HALYX_LAB_ID=<id> uses a lab made by hand (`test/lab/lab up N`) and leaves it up.
// Where the machine cannot make namespaces every test is skipped with the reason, or under
// CI (CI=true) the binary fails.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/lab/lab.h"
#include "test/lab/timing.h"

namespace {

using halyx::lab::Lab;

class SkipAll : public testing::Environment {
 public:
  explicit SkipAll(std::string why) : why_(std::move(why)) {}
  void SetUp() override { GTEST_SKIP() << "no lab hosts on this machine: " << why_; }

 private:
  std::string why_;
};

// Records each test case as a step.
class CaseTimes : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    halyx::lab::RecordStep(std::string("case ") + info.test_suite_name() + "." + info.name(),
                           static_cast<double>(info.result()->elapsed_time()) / 1000);
  }
};

void PrintSlowest() {
  const char* env = std::getenv("HALYX_LAB_SLOWEST");
  long n = env != nullptr && *env != '\0' ? std::strtol(env, nullptr, 10) : 12;
  if (n <= 0) return;
  std::fprintf(stderr, "lab: the slowest steps of this run:\n%s",
               halyx::lab::FormatSteps(halyx::lab::SlowestSteps(static_cast<size_t>(n))).c_str());
}

// Runs `argv` (this binary's own command line) as `n` shards at once; their outputs go to
// files in TMPDIR and are printed in shard order once all have ended. 0 when every shard
// passed.
int RunShards(const std::vector<std::string>& argv, int n) {
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  const char* tmp = std::getenv("TMPDIR");
  for (int i = 0; i < n; ++i) {
    std::string out =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halyx-lab-shard-XXXXXX";
    int fd = mkstemp(out.data());
    if (fd < 0) {
      std::fprintf(stderr, "lab: cannot make a shard's output file: %s\n", std::strerror(errno));
      return 1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fd, 1);
      dup2(fd, 2);
      unsetenv("HALYX_LAB_SHARDS");
      setenv("GTEST_TOTAL_SHARDS", std::to_string(n).c_str(), 1);
      setenv("GTEST_SHARD_INDEX", std::to_string(i).c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    close(fd);
    if (pid < 0) {
      std::fprintf(stderr, "lab: cannot start a shard: %s\n", std::strerror(errno));
      return 1;
    }
    pids.push_back(pid);
    outs.push_back(out);
  }
  int rc = 0;
  for (int i = 0; i < n; ++i) {
    int status = 0;
    while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!passed) rc = 1;
    std::ifstream in(outs[i]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(outs[i].c_str());
    std::fprintf(stdout, "lab: shard %d of %d (%s):\n%s\n", i + 1, n, passed ? "passed" : "FAILED",
                 text.c_str());
    std::fflush(stdout);
  }
  return rc;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Why this machine cannot make lab hosts, or "" when it can.
std::string CannotMakeHosts() {
  if (geteuid() != 0) return "not running as root";
  std::ifstream fs("/proc/filesystems");
  std::string all((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (all.find("\toverlay\n") == std::string::npos) return "the kernel has no overlay file system";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/ip", "/usr/sbin/sshd",
                           "/usr/bin/ssh-keygen", "/usr/sbin/pivot_root"}) {
    if (!Executable(tool)) return std::string(tool) + " is missing";
  }
  if (access(halyx::lab::Script().c_str(), R_OK) != 0) {
    return "the lab script " + halyx::lab::Script() + " is missing";
  }
  int status = 0;
  auto out = halyx::lab::RunProgram(
      {"/usr/bin/unshare", "--mount", "--net", "--uts", "--pid", "--fork", "/bin/true"}, &status);
  if (!out.ok()) return out.error().Message();
  if (status != 0) return "cannot make namespaces: " + *out;
  return "";
}

std::string NewId() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[7] = {};
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  rnd.read(reinterpret_cast<char*>(raw), sizeof raw);
  std::string id = "t";
  for (unsigned char c : raw) id += kChars[c % (sizeof kChars - 1)];
  return id;
}

// Starts the guardian; returns the write end of its pipe (close it to let the guardian
// tear down) and its pid.
bool StartGuardian(const std::string& id, int* fd, pid_t* pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::string script = halyx::lab::Script();
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) != 0) {
      if (errno != EINTR) break;
    }
    execl("/bin/bash", "bash", script.c_str(), "down", id.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  *fd = fds[1];
  *pid = child;
  return true;
}

void StopGuardian(int fd, pid_t pid) {
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Truthy(const char* v) {
  return v != nullptr && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> own_argv(argv, argv + argc);
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  bool ci = Truthy(std::getenv("CI"));
  const char* shards = std::getenv("HALYX_LAB_SHARDS");
  const char* given_id = std::getenv("HALYX_LAB_ID");
  if (shards != nullptr && std::atoi(shards) > 1 && std::getenv("GTEST_SHARD_INDEX") == nullptr &&
      (given_id == nullptr || *given_id == '\0')) {
    return RunShards(own_argv, std::atoi(shards));
  }

  if (std::string why = CannotMakeHosts(); !why.empty()) {
    if (ci) {
      std::fprintf(stderr, "lab: cannot make test hosts under CI: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "lab: skipping every test: %s\n", why.c_str());
    testing::AddGlobalTestEnvironment(new SkipAll(why));
    return RUN_ALL_TESTS();
  }

  int guard_fd = -1;
  pid_t guard_pid = -1;
  std::string id;
  double up_seconds = 0;
  if (const char* given = std::getenv("HALYX_LAB_ID"); given != nullptr && *given != '\0') {
    id = given;
  } else {
    id = NewId();
    if (!StartGuardian(id, &guard_fd, &guard_pid)) {
      std::fprintf(stderr, "lab: cannot start the guardian: %s\n", std::strerror(errno));
      return 1;
    }
    const char* hosts = std::getenv("HALYX_LAB_HOSTS");
    std::string n = hosts != nullptr && *hosts != '\0' ? hosts : "3";
    setenv("LAB_NO_DEFAULT", "1", 1);
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    auto out = halyx::lab::RunScript({"up", n, "--id", id, "--quiet"}, &status);
    up_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok() || status != 0) {
      std::fprintf(stderr, "lab: bring-up failed: %s\n",
                   out.ok() ? out->c_str() : out.error().Message().c_str());
      StopGuardian(guard_fd, guard_pid);
      return 1;
    }
  }
  auto lab = halyx::lab::Load(id);
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.error().Message().c_str());
    if (guard_pid > 0) StopGuardian(guard_fd, guard_pid);
    return 1;
  }
  lab->up_seconds = up_seconds;

  // Only this thread exists yet, so every thread started later is in the lab's network.
  std::string ns = "/run/netns/" + lab->lab_netns;
  int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "lab: cannot enter %s: %s\n", ns.c_str(), std::strerror(errno));
    if (guard_pid > 0) StopGuardian(guard_fd, guard_pid);
    return 1;
  }
  close(nsfd);
  std::fprintf(stderr, "lab: %s up with %zu direct hosts + %s in %.2f s\n", id.c_str(),
               lab->DirectCount(), lab->Hidden().name.c_str(), up_seconds);
  halyx::lab::detail::SetCurrent(std::move(*lab));

  testing::UnitTest::GetInstance()->listeners().Append(new CaseTimes);
  int rc = RUN_ALL_TESTS();
  if (guard_pid > 0) {
    halyx::lab::StepTimer down("lab down");
    StopGuardian(guard_fd, guard_pid);
  }
  PrintSlowest();
  return rc;
}
