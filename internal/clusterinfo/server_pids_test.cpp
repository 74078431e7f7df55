// Finding a server's processes by its data directory, run against this machine's real
// processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/clusterinfo/instance.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::clusterinfo {
namespace {

// The server test against this machine's real processes: a process of the current user
// started with "-D <dir>" stands in for a server.
class ServerPidsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/v";
    std::filesystem::create_directories(base_ + "/data");
    std::filesystem::create_directory_symlink(base_, dir_.path() + "/link");
    user_ = getpwuid(geteuid())->pw_name;
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(-pid, SIGKILL);  // its group: the sleep below it too
      waitpid(pid, nullptr, 0);
    }
  }
  // Starts "bash -c 'sleep 600; true' srv -D <arg>" in `cwd`; returns its pid once ps lists it.
  std::string Spawn(const std::string& arg, const std::string& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv = {"/bin/bash", "-c", "sleep 600; true", "srv", "-D", arg};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/bash", &fa, &attr, cargv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    pids_.push_back(pid);
    const std::string want = std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = testing::RunLocalBash("ps -o args= -p " + want, "ps");
      if (!r.err && r.output.find(" -D ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return want;
  }
  executor::ExecResult Run(const std::string& data_dir, const std::string& prefix = "") {
    return testing::RunLocalBash(prefix + ServerPidsCmd(user_, data_dir), "host");
  }

  testing::ScopedTempDir dir_;
  std::string base_, user_;
  std::vector<pid_t> pids_;
};

TEST_F(ServerPidsCmdTest, DataDirComparedInCanonicalForm) {
  const std::string pid = Spawn(base_ + "/./data", "/");
  const std::string rel = Spawn("data", base_);
  for (const std::string& spelling :
       {base_ + "/data", base_ + "/./data", base_ + "//data/", dir_.path() + "/link/data"}) {
    SCOPED_TRACE(spelling);
    auto r = Run(spelling);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, pid + "\n" + rel);
  }
  auto other = Run(base_ + "/data2");
  ASSERT_FALSE(other.err) << other.err.Message();
  EXPECT_EQ(other.output, "");
  // A user that does not exist runs nothing.
  auto nobody = testing::RunLocalBash(ServerPidsCmd("halyx-no-such-user", base_ + "/data"), "host");
  ASSERT_FALSE(nobody.err) << nobody.err.Message();
  EXPECT_EQ(nobody.output, "");
}

TEST_F(ServerPidsCmdTest, AHostThatCannotListItsProcessesFails) {
  Spawn(base_ + "/data", "/");
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directory(bin);
  struct Case {
    const char* name;
    const char* tool;    // the tool replaced
    const char* script;  // what stands in for it; empty: the tool is missing
  };
  for (const Case& c :
       {Case{"ps fails", "ps", "#!/bin/sh\nexit 1\n"},
        Case{"ps dies after part of its list", "ps", "#!/bin/sh\necho '0 1 init'\nexit 2\n"},
        Case{"no ps", "ps", ""}, Case{"awk fails", "awk", "#!/bin/sh\nexit 2\n"}}) {
    SCOPED_TRACE(c.name);
    // Only the tools the command needs, so that a missing tool is missing.
    for (const char* tool : {"id", "ps", "realpath", "awk", "readlink", "cat"}) {
      std::filesystem::remove(bin + "/" + tool);
      if (std::string(tool) == c.tool) {
        if (*c.script) testing::WriteFile(bin + "/" + tool, c.script, 0755);
        continue;
      }
      auto which = testing::RunLocalBash(std::string("command -v ") + tool, "which");
      ASSERT_FALSE(which.err);
      std::filesystem::create_symlink(which.output, bin + "/" + tool);
    }
    auto r = Run(base_ + "/data", "PATH=" + bin + "; ");
    EXPECT_TRUE(r.err) << r.output;
  }
}

}  // namespace
}  // namespace halyx::clusterinfo
