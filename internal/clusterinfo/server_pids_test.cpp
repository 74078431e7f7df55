// Finding a server's processes by its data directory, run against this machine's real
// processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/clusterinfo/instance.h"
#include "internal/platform/platform.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::clusterinfo {
namespace {

// The server test against this machine's real processes: a process of the current user
// that runs a program named like a server ("<dir>/progs/vorelin", a link to bash) with
// "-D <dir>" stands in for a server.
class ServerPidsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/v";
    std::filesystem::create_directories(base_ + "/data");
    std::filesystem::create_directory_symlink(base_, dir_.path() + "/link");
    std::filesystem::create_directory(dir_.path() + "/progs");
    for (const char* name : {"vorelin", "gs_ctl"}) {
      std::filesystem::create_symlink("/bin/bash", Program(name));
    }
    user_ = getpwuid(geteuid())->pw_name;
  }
  std::string Program(const std::string& name) const { return dir_.path() + "/progs/" + name; }
  // Runs "<progs>/vorelin -c 'sleep 600; true' srv -D <arg>" in `cwd`; returns its pid.
  std::string Spawn(const std::string& arg, const std::string& cwd) {
    return Start({Program("vorelin"), "-c", "sleep 600; true", "srv", "-D", arg}, cwd);
  }
  std::string Start(std::vector<std::string> argv, const std::string& cwd = "/") {
    procs_.push_back(std::make_unique<testing::ScopedProcess>(std::move(argv), cwd));
    return procs_.back()->pid();
  }
  executor::ExecResult Run(const std::string& data_dir, const std::string& prefix = "") {
    return testing::RunLocalBash(prefix + ServerPidsCmd(user_, data_dir), "host");
  }

  testing::ScopedTempDir dir_;
  std::string base_, user_;
  std::vector<std::unique_ptr<testing::ScopedProcess>> procs_;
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

// Only a server program counts: any other process whose arguments name the data directory
// (a script, the tool's own gs_ctl query) is no server, whatever its -D says.
TEST_F(ServerPidsCmdTest, OnlyServerProgramsCount) {
  const std::string data = base_ + "/data";
  auto perl = testing::RunLocalBash("command -v perl", "which");
  struct Row {
    std::string name;
    std::vector<std::string> argv;
    bool server;
  };
  std::vector<Row> rows = {
      {"a shell script", {"/bin/bash", "-c", "sleep 600; true", "srv", "-D", data}, false},
      {"gs_ctl query", {Program("gs_ctl"), "-c", "sleep 600; true", "query", "-D", data}, false},
      {"a server program", {Program("vorelin"), "-c", "sleep 600; true", "srv", "-D", data}, true},
  };
  if (!perl.err)
    rows.push_back({"perl", {perl.output, "-e", "sleep 600", "--", "-D", data}, false});
  std::string want, started;
  for (const Row& row : rows) {
    const std::string pid = Start(row.argv);
    started += " " + row.name + "=" + pid;
    if (row.server) want += (want.empty() ? "" : "\n") + pid;
  }
  auto r = Run(data);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, want) << "started:" << started;
}

// The check of a stop that found no server of its user: any user's server in the data
// directory, or listening on the port (a server of another data directory), with its owner
// and data directory; nothing else.
TEST_F(ServerPidsCmdTest, ServersThereOfAnyUser) {
  // The system's own python (a shim on the path would run by the link's name).
  if (!std::filesystem::exists("/usr/bin/python3") ||
      testing::RunLocalBash("command -v lsof", "which").err) {
    GTEST_SKIP() << "needs /usr/bin/python3 and lsof";
  }
  const std::string data = base_ + "/data", other = base_ + "/other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink("/usr/bin/python3", Program("zyndar"));
  const std::string in_dir = Spawn(data, "/");
  Spawn(other, "/");  // neither in the data directory nor on the port
  // A server of another data directory that listens on a port of its own, which it writes
  // down once listening.
  const std::string port_file = dir_.path() + "/port";
  const std::string listener =
      Start({Program("zyndar"), "-c",
             "import socket, sys, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
             "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
             "import os\nos.rename(sys.argv[1] + '.tmp', sys.argv[1])\ntime.sleep(600)",
             port_file, "-D", other + "/../other2"});
  std::filesystem::create_directories(base_ + "/other2");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const int port = std::stoi(testing::ReadFile(port_file));

  auto r = testing::RunLocalBash(ServersThereCmd(data, port), "host");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, in_dir + " " + user_ + " dir " + data + "\n" + listener + " " + user_ +
                          " port " + base_ + "/other2")
      << r.output;
  // A port nobody listens on: only the data directory's server.
  r = testing::RunLocalBash(ServersThereCmd(data, port == 65535 ? 65534 : port + 1), "host");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, in_dir + " " + user_ + " dir " + data) << r.output;
  // The configured user's own check finds none of them for another user.
  r = testing::RunLocalBash(ServerPidsCmd("halyx-no-such-user", data), "host");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "");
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

// A product whose server is missing from the list would have its running servers taken for
// stopped by the stop and the uninstall.
TEST(ServerProgramsTest, EveryProductsServerIsOnTheList) {
  for (const auto& [name, type] : platform::NewRegistry().DBTypes) {
    EXPECT_TRUE(IsServerProgram(type.BinaryName)) << name << ": " << type.BinaryName;
  }
  for (const char* other : {"", "gs_ctl", "vorelin2", "bin/vorelin"}) {
    EXPECT_FALSE(IsServerProgram(other)) << other;
  }
}

}  // namespace
}  // namespace halyx::clusterinfo
