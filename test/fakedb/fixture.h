#pragma once
// The fixture of the doubles' local tests: a temporary directory with a bin directory of
// the doubles (app/bin, so app/version.cfg can name a product), data directories whose
// servers listen on free loopback ports, and every server it started stopped at the end.

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/fakedb/common.h"
#include "test/fakedb/testkit.h"

namespace fakedb {

using testkit::Exec;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testkit::FakedbBin().empty()) << "HALYX_FAKEDB_BIN is not set";
    setenv("FAKEDB_ALLOW_ROOT", "1", 1);
    bin_ = tmp_ / "app/bin";
    testkit::MakeBin(bin_);
  }
  // Every server of the temporary directory goes, also those a build or cm_ctl started.
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (RunningPid(e.path().string())) {
        Exec({bin_ + "/gs_ctl", "stop", "-D", e.path().string(), "-m", "immediate"});
      }
    }
  }

  testkit::Run Tool(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& input = "") {
    std::vector<std::string> argv = {bin_ + "/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, input);
  }

  // An initialised data directory whose server listens on `port` and keeps its socket in
  // the temporary directory.
  std::string InitDB(const std::string& name, int port, const std::string& password = "Gauss@123") {
    std::string dir = tmp_ / name;
    auto r = Tool("gs_initdb", {"--nodename", "dn_" + name, "-D", dir, "--pwpasswd", password});
    EXPECT_EQ(r.status, 0) << r.out;
    r = Tool("gs_guc",
             {"set", "-D", dir, "-c", "port=" + std::to_string(port), "-c",
              "unix_socket_directory='" + tmp_.path() + "'", "-c", "listen_addresses='*'"});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir;
  }

  testkit::Run Start(const std::string& dir, const std::string& mode,
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-D", dir, "start", "-M", mode, "-t", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool("gs_ctl", args);
  }

  testkit::TempDir tmp_;
  std::string bin_;
};

}  // namespace fakedb
