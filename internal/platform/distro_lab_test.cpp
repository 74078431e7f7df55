// Platform detection of a real lab host over SSH. The lab hosts run Debian 12, for which no
// built-in OS profile exists; an operator adds one in the user's profile directory.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/initialize/load_platform.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::platform {
namespace {

using halyx::testing::IsOk;

class DistroLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab::SetUpSSH(); }
  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
  }

  // The host's own view, read inside it, not over SSH.
  static std::string HostSh(const lab::Host& h, const std::string& cmd) {
    auto r = lab::Current().Exec(h, cmd);
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error().Message();
    return r.ok() ? strings::TrimSpace(*r) : "";
  }
};

TEST_F(DistroLabTest, DetectsADebianHostOverSSH) {
  const lab::Lab& L = lab::Current();
  const lab::Host& h = L.Direct(1);
  // The sudo user's login: every detection command runs through sudo.
  Result<executor::ExecutorPtr> ex = lab::Connect(h, lab::Login::kSudoKey);
  ASSERT_TRUE(IsOk(ex));

  Result<Distro> r = GetDistro(Context::Background(), **ex);
  ASSERT_TRUE(IsOk(r));
  const Distro& d = *r;
  EXPECT_EQ(d.Vendor, HostSh(h, ". /etc/os-release; echo $ID"));
  EXPECT_EQ(d.Vendor, "debian");
  EXPECT_EQ(d.Version, HostSh(h, ". /etc/os-release; echo $VERSION_ID"));
  EXPECT_EQ(d.Version, "12");
  EXPECT_EQ(d.CodeName, HostSh(h, ". /etc/os-release; echo $VERSION_CODENAME"));
  EXPECT_EQ(d.PrettyName, HostSh(h, ". /etc/os-release; echo $PRETTY_NAME"));
  // The release file is debian_version, read whole.
  EXPECT_EQ(d.Release, HostSh(h, "cat /etc/debian_version"));
  EXPECT_EQ(d.CPUBit, std::stoll(HostSh(h, "getconf LONG_BIT")));
  const std::string machine = HostSh(h, "uname -m");
  EXPECT_EQ(d.Arch, machine == "aarch64" ? "arm64" : machine);
  EXPECT_EQ(d.PackageManger, HostSh(h, "command -v yum >/dev/null && echo yum || echo apt"));
  EXPECT_TRUE(d.IsDebianSeries());
  EXPECT_EQ(d.GetNetWorkConfDir(), "/etc/network");

  // No built-in profile fits.
  EXPECT_FALSE(d.GetOSProfile().has_value());
  Result<AvailableVendor> av = d.GetAvailableVendor();
  ASSERT_FALSE(av.ok());
  EXPECT_NE(av.error().Message().find("(debian-" + d.Arch + "-12 on " + d.CPUModel + ")"),
            std::string::npos)
      << av.error().Message();

  // A root login to the same host is answered from the cache.
  Result<executor::ExecutorPtr> rex = lab::Connect(h, lab::Login::kRootKey);
  ASSERT_TRUE(IsOk(rex));
  Result<Distro> again = GetDistro(Context::Background(), **rex);
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ(again->String(), d.String());
}

// An operator's profile for Debian 12 in the user's directory makes the host installable.
TEST_F(DistroLabTest, UserProfileForDebian12) {
  const lab::Lab& L = lab::Current();
  const lab::Host& h = L.Direct(2);
  Result<executor::ExecutorPtr> ex = lab::Connect(h, lab::Login::kRootKey);
  ASSERT_TRUE(IsOk(ex));
  Result<Distro> d = GetDistro(Context::Background(), **ex);
  ASSERT_TRUE(IsOk(d));

  halyx::testing::ScopedTempDir home;
  std::ofstream(home.Join("debian12.yaml"))
      << "seq_id: 9912010\nos_id: debian\nmajor_version: \"12\"\narch: " << d->Arch
      << "\npretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
         "  arch: x86_64\n";
  ASSERT_TRUE(IsOk(initialize::LoadPlatformFrom(home.path())));
  std::optional<OSProfile> p = d->GetOSProfile();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SeqID, 9912010);
  Result<AvailableVendor> av = d->GetAvailableVendor();
  ASSERT_TRUE(IsOk(av));
  EXPECT_EQ(av->OS, "CentOS");
  EXPECT_EQ(av->CPU, d->CPUModel);
  if (d->Arch == "x86_64") {
    EXPECT_TRUE(IsOk(d->GetInstallPkg("")));
  }
  ASSERT_TRUE(IsOk(initialize::LoadPlatformFrom("")));
}

}  // namespace
}  // namespace halyx::platform
