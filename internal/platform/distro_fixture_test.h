#pragma once
// The fixture of the platform detection tests: sample hosts on a scripted executor that
// answers the detection commands, and the built-in OS profiles, loaded once per binary.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/initialize/load_platform.h"
#include "internal/platform/distro.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::platform::testutil {

using halyx::testing::FakeExecutor;

// Patterns of the detection commands. The release-file loop mentions os-release too, so
// its rule goes first.
constexpr const char* kReleaseFile = "for v in";
constexpr const char* kOSRelease = R"(^\[ -f /etc/os-release \])";
constexpr const char* kOSVersion = "os-version";
constexpr const char* kBits = "getconf LONG_BIT";
constexpr const char* kUname = "uname -m";
constexpr const char* kPkg = "for item in";
constexpr const char* kHasLscpu = "command -v lscpu";
constexpr const char* kLscpu = "^lscpu";
constexpr const char* kCpuinfo = "/proc/cpuinfo";

class DistroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom("")));
  }

  // A fresh host name per executor: the cache is process-wide.
  static std::string NewHost() {
    static std::atomic<int> n{0};
    return "192.0.2." + std::to_string(++n);
  }
};

struct Host {
  std::string os_release;
  std::string release_file;  // name, line break, content; "" when there is none
  std::string uname = "x86_64";
  std::string pkg = "yum";
  std::string os_version;  // uos only: edition and minor version lines
  std::string lscpu_model = "Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz";
};

inline std::shared_ptr<FakeExecutor> Fake(const std::string& name, const Host& h) {
  auto f = std::make_shared<FakeExecutor>(name);
  f->On(kReleaseFile, h.release_file)
      .On(kOSRelease, h.os_release)
      .On(kOSVersion, h.os_version)
      .On(kBits, "64")
      .On(kUname, h.uname)
      .On(kPkg, h.pkg)
      .On(kHasLscpu, "/usr/bin/lscpu")
      .On(kLscpu, h.lscpu_model)
      .Strict(true);
  return f;
}

const char* const kCentOS7 =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
    "VERSION_ID=\"7\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\nANSI_COLOR=\"0;31\"\n"
    "CPE_NAME=\"cpe:/o:centos:centos:7\"";
const char* const kUOS =
    "PRETTY_NAME=\"UnionTech OS Server 20\"\nNAME=\"UnionTech OS Server 20\"\n"
    "VERSION_ID=\"20\"\nVERSION=\"20\"\nID=uos\nHOME_URL=\"https://www.chinauos.com/\"";

}  // namespace halyx::platform::testutil
