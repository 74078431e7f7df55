#pragma once
// Fixtures of the check tests: sample hosts (Debian, CentOS-like, openEuler-like, SUSE,
// Ubuntu) on fake executors, their platform detected once before a test adds its rules, and a
// logger that keeps what the checks wrote.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/clusterinfo/instance.h"
#include "internal/initialize/load_platform.h"
#include "internal/platform/distro.h"
#include "pkg/check/oschecker/checker.h"
#include "test/testing/capture_logger.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::oschecker::testutil {

// What platform detection reads from a host, captured from real hosts.
struct OS {
  std::string os_release;
  std::string release_file;  // name, line break, content
  std::string pkg;           // the first package manager found
  std::string arch = "x86_64";
};

inline const OS kDebian12{
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian",
    "debian_version\n12.5", "apt"};
inline const OS kCentOS7{
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
    "VERSION_ID=\"7\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"",
    "centos-release\nCentOS Linux release 7.6.1810 (Core)", "yum"};
inline const OS kOpenEuler22{
    "NAME=\"openEuler\"\nVERSION=\"22.03 (LTS-SP1)\"\nID=\"openEuler\"\n"
    "VERSION_ID=\"22.03\"\nPRETTY_NAME=\"openEuler 22.03 (LTS-SP1)\"",
    "openEuler-release\nopenEuler release 22.03 (LTS-SP1)", "rpm"};
inline const OS kSles15{
    "NAME=\"SLES\"\nVERSION=\"15-SP3\"\nVERSION_ID=\"15.3\"\nPRETTY_NAME=\"SUSE Linux Enterprise "
    "Server 15 SP3\"\nID=\"sles\"\nID_LIKE=\"suse\"",
    "SuSE-release\nSUSE Linux Enterprise Server 15 (x86_64)\nVERSION = 15\nPATCHLEVEL = 3",
    "zypper"};
inline const OS kUbuntu20{
    "NAME=\"Ubuntu\"\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\nID=ubuntu\nID_LIKE=debian\n"
    "PRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nVERSION_ID=\"20.04\"\nVERSION_CODENAME=focal",
    "lsb-release\nDISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04", "apt"};

// One database host on a fake: the platform is detected when made, then the fake turns
// strict, so a check's command that no rule answers fails the test's expectations.
class Host {
 public:
  explicit Host(const OS& os, int64_t port = 26000) {
    static std::atomic<int> n{0};
    int i = ++n;
    address = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    fake = std::make_shared<testing::FakeExecutor>(address, "root");
    fake->On("for v in", os.release_file)
        .On(R"(^\[ -f /etc/os-release \])", os.os_release)
        .On("getconf LONG_BIT", "64")
        .On("uname -m", os.arch)
        .On("for item in", os.pkg)
        .On("command -v lscpu", "/usr/bin/lscpu")
        .On("^lscpu", "Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz");
    v1::Global g;
    g.ClusterName = "c1";
    g.User = "omm";
    auto s = std::make_shared<v1::DBServer>();
    s->Host = address;
    s->User = "omm";
    s->DBPort = port;
    s->Role = "primary";
    s->SSHOption = v1::NewSSHOption();
    s->SSHOption->Host = address;
    auto made = clusterinfo::NewInstance(
        g, s, false,
        [f = fake](const std::string&, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(f);
        });
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) inst = *made;
    if (inst) {
      auto d = inst->GetDistro(Context::Background());
      EXPECT_TRUE(d.ok()) << d.error().Message();
      if (d.ok()) distro = *d;
    }
    fake->ClearCommands();
    fake->Strict(true);
  }

  // Runs the registered check `name` on this host.
  CheckResult Run(const std::string& name, CheckOption option = {}) {
    auto it = checkerFactories().find(name);
    EXPECT_NE(it, checkerFactories().end()) << name;
    if (it == checkerFactories().end() || !inst) return {};
    CheckerPtr c = it->second(inst, log);
    EXPECT_EQ(c->Name(), name);
    return c->Check(Context::Background(), option);
  }

  std::string address;
  std::shared_ptr<testing::FakeExecutor> fake;
  clusterinfo::InstancePtr inst;
  platform::Distro distro;
  std::shared_ptr<testing::CaptureLogger> log = std::make_shared<testing::CaptureLogger>();
};

// A message as "<level>|<text>|<fix>" for compact expectations.
inline std::string Show(const message& m) {
  return std::to_string(static_cast<int>(m.Level)) + "|" + m.Msg + "|" + m.FixCmd;
}
inline std::vector<std::string> Show(const CheckResult& r) {
  std::vector<std::string> out;
  for (const message& m : r.Messages) out.push_back(Show(m));
  return out;
}

// The built-in profiles, loaded once per test binary.
class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    consts::NoColor = true;
    ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom("")));
  }
};

}  // namespace halyx::oschecker::testutil
