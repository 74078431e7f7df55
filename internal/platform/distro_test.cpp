// Platform detection through a scripted executor, against the built-in OS profiles.
#include "internal/platform/distro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/initialize/load_platform.h"
#include "internal/util/util.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::platform {
namespace {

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

std::shared_ptr<FakeExecutor> Fake(const std::string& name, const Host& h) {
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

// ---- every OS family of the built-in profiles ---------------------------------------------

struct FamilyRow {
  const char* name;
  Host host;
  // Detected record.
  const char* vendor;
  const char* version;
  const char* code_name;
  const char* release;
  // Look-ups.
  const char* profile;  // key of GetOSProfile's profile, compared ignoring case
  const char* av_os;    // repository row of GetAvailableVendor
  char family;          // 'R' Red Hat, 'D' Debian, 'S' SUSE
};

const char* const kCentOS7 =
    "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
    "VERSION_ID=\"7\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\nANSI_COLOR=\"0;31\"\n"
    "CPE_NAME=\"cpe:/o:centos:centos:7\"";
const char* const kUOS =
    "PRETTY_NAME=\"UnionTech OS Server 20\"\nNAME=\"UnionTech OS Server 20\"\n"
    "VERSION_ID=\"20\"\nVERSION=\"20\"\nID=uos\nHOME_URL=\"https://www.chinauos.com/\"";

std::vector<FamilyRow> FamilyRows() {
  return {
      {"centos 7",
       {kCentOS7, "centos-release\nCentOS Linux release 7.6.1810 (Core)"},
       "centos",
       "7",
       "Core",
       "7.6.1810",
       "centos-x86_64-7",
       "CentOS",
       'R'},
      {"centos 8 arm64",
       {"NAME=\"CentOS Linux\"\nVERSION=\"8 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
        "VERSION_ID=\"8\"\nPRETTY_NAME=\"CentOS Linux 8 (Core)\"",
        "centos-release\nCentOS Linux release 8.2.2004 (Core) ", "aarch64"},
       "centos",
       "8",
       "Core",
       "8.2.2004",
       "centos-arm64-8",
       "openEuler",
       'R'},
      {"openEuler 20.03",
       {"NAME=\"openEuler\"\nVERSION=\"20.03 (LTS-SP3)\"\nID=\"openEuler\"\n"
        "VERSION_ID=\"20.03\"\nPRETTY_NAME=\"openEuler 20.03 (LTS-SP3)\"\nANSI_COLOR=\"0;31\"",
        "openEuler-release\nopenEuler release 20.03 (LTS-SP3)"},
       "openEuler",
       "20.03",
       "LTS-SP3",
       "20.03",
       "openEuler-x86_64-20",
       "openEuler",
       'R'},
      {"openEuler 22.03 arm64",
       {"NAME=\"openEuler\"\nVERSION=\"22.03 (LTS-SP1)\"\nID=\"openEuler\"\n"
        "VERSION_ID=\"22.03\"\nPRETTY_NAME=\"openEuler 22.03 (LTS-SP1)\"",
        "openEuler-release\nopenEuler release 22.03 (LTS-SP1)", "aarch64"},
       "openEuler",
       "22.03",
       "LTS-SP1",
       "22.03",
       "openEuler-arm64-22",
       "openEuler",
       'R'},
      {"kylin V10 arm64",
       {"NAME=\"Kylin Linux Advanced Server\"\nVERSION=\"V10 (Sword)\"\nID=\"kylin\"\n"
        "VERSION_ID=\"V10\"\nPRETTY_NAME=\"Kylin Linux Advanced Server V10 (Sword)\"",
        "kylin-release\nKylin Linux Advanced Server release V10 (Sword)", "aarch64"},
       "kylin",
       "V10",
       "Sword",
       "",
       "kylin-arm64-V10",
       "kylin",
       'R'},
      // uos: the edition file decides between the rpm editions (a, c) and the dpkg ones
      // (d, e); a minor version from 1020 on uses the openEuler packages.
      {"uos edition a, minor 1002",
       {kUOS, "", "x86_64", "yum", "a\n1002"},
       "uos",
       "20",
       "",
       "",
       "uos-x86_64-20",
       "CentOS",
       'R'},
      {"uos edition a, minor 1050",
       {kUOS, "", "x86_64", "yum", "a\n1050"},
       "uos",
       "20",
       "",
       "",
       "uos-x86_64-20",
       "openEuler",
       'R'},
      {"uos edition c arm64",
       {kUOS, "", "aarch64", "yum", "c\n1002"},
       "uos",
       "20",
       "",
       "",
       "uos-arm64-20",
       "openEuler",
       'R'},
      {"UOS edition d arm64",
       {kUOS, "", "aarch64", "apt", "d\n1050"},
       "UOS",
       "20",
       "",
       "",
       "UOS-arm64-20",
       "openEuler",
       'D'},
      {"UOS edition e",
       {kUOS, "", "x86_64", "apt", "e\n1050"},
       "UOS",
       "20",
       "",
       "",
       "UOS-x86_64-20",
       "openEuler",
       'D'},
      {"ubuntu 18.04",
       {"NAME=\"Ubuntu\"\nVERSION=\"18.04.6 LTS (Bionic Beaver)\"\nID=ubuntu\nID_LIKE=debian\n"
        "PRETTY_NAME=\"Ubuntu 18.04.6 LTS\"\nVERSION_ID=\"18.04\"\nVERSION_CODENAME=bionic",
        "lsb-release\nDISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=18.04", "x86_64", "apt"},
       "ubuntu",
       "18.04",
       "Bionic Beaver",
       "18.04.6",
       "ubuntu-x86_64-18",
       "CentOS",
       'D'},
      {"ubuntu 20.04 arm64",
       {"NAME=\"Ubuntu\"\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\nID=ubuntu\nID_LIKE=debian\n"
        "PRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\nVERSION_ID=\"20.04\"",
        "lsb-release\nDISTRIB_ID=Ubuntu", "aarch64", "apt"},
       "ubuntu",
       "20.04",
       "Focal Fossa",
       "20.04.6",
       "ubuntu-arm64-20",
       "openEuler",
       'D'},
      {"ubuntu 22.04",
       {"PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
        "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_CODENAME=jammy\nID=ubuntu\n"
        "ID_LIKE=debian",
        "", "x86_64", "apt"},
       "ubuntu",
       "22.04",
       "Jammy Jellyfish",
       "",
       "ubuntu-x86_64-22",
       "CentOS",
       'D'},
      {"rhel 7.9",
       {"NAME=\"Red Hat Enterprise Linux Server\"\nVERSION=\"7.9 (Maipo)\"\nID=\"rhel\"\n"
        "ID_LIKE=\"fedora\"\nVERSION_ID=\"7.9\"\n"
        "PRETTY_NAME=\"Red Hat Enterprise Linux Server 7.9 (Maipo)\"",
        "redhat-release\nRed Hat Enterprise Linux Server release 7.9 (Maipo)"},
       "rhel",
       "7.9",
       "Maipo",
       "7.9",
       "rhel-x86_64-7",
       "CentOS",
       'R'},
      // An empty release file: the release comes from the pretty name.
      {"rhel 8.8, empty release file",
       {"NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.8 (Ootpa)\"\nID=\"rhel\"\n"
        "ID_LIKE=\"fedora\"\nVERSION_ID=\"8.8\"\n"
        "PRETTY_NAME=\"Red Hat Enterprise Linux 8.8 (Ootpa)\"",
        "redhat-release"},
       "rhel",
       "8.8",
       "Ootpa",
       "8.8",
       "rhel-x86_64-8",
       "openEuler",
       'R'},
      {"rhel 9.2 arm64",
       {"NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"9.2 (Plow)\"\nID=\"rhel\"\n"
        "ID_LIKE=\"fedora\"\nVERSION_ID=\"9.2\"\nPRETTY_NAME=\"Red Hat Enterprise Linux 9.2 "
        "(Plow)\"",
        "redhat-release\nRed Hat Enterprise Linux release 9.2 (Plow)", "aarch64"},
       "rhel",
       "9.2",
       "Plow",
       "9.2",
       "rhel-arm64-9",
       "openEuler",
       'R'},
      {"euleros 2.0 arm64",
       {"NAME=\"EulerOS\"\nVERSION=\"2.0 (SP8)\"\nID=\"euleros\"\nVERSION_ID=\"2.0\"\n"
        "PRETTY_NAME=\"EulerOS 2.0 (SP8)\"",
        "euleros-release\nEulerOS release 2.0 (SP8)", "aarch64"},
       "euleros",
       "2.0",
       "SP8",
       "",
       "euleros-arm64-2",
       "openEuler",
       'R'},
      {"euleros 2.0",
       {"NAME=\"EulerOS\"\nVERSION=\"2.0 (SP5)\"\nID=\"euleros\"\nVERSION_ID=\"2.0\"\n"
        "PRETTY_NAME=\"EulerOS 2.0 (SP5)\"",
        "euleros-release\nEulerOS release 2.0 (SP5)"},
       "euleros",
       "2.0",
       "SP5",
       "",
       "euleros-x86_64-2",
       "CentOS",
       'R'},
      {"sles 12 SP5",
       {"NAME=\"SLES\"\nVERSION=\"12-SP5\"\nVERSION_ID=\"12.5\"\n"
        "PRETTY_NAME=\"SUSE Linux Enterprise Server 12 SP5\"\nID=\"sles\"\n"
        "ANSI_COLOR=\"0;32\"",
        "SuSE-release\nSUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 5\n"
        "# This file is deprecated and will be removed in a future service pack or release.",
        "x86_64", "zypper"},
       "sles",
       "12.5",
       "",
       "12.5",
       "sles-x86_64-12",
       "CentOS",
       'S'},
      {"sles 15 SP4, no release file",
       {"NAME=\"SLES\"\nVERSION=\"15-SP4\"\nVERSION_ID=\"15.4\"\n"
        "PRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP4\"\nID=\"sles\"\n"
        "ID_LIKE=\"suse\"",
        "", "x86_64", "zypper"},
       "sles",
       "15.4",
       "",
       "",
       "sles-x86_64-15",
       "CentOS",
       'S'},
      {"oracle linux 7.9",
       {"NAME=\"Oracle Linux Server\"\nVERSION=\"7.9\"\nID=\"ol\"\nID_LIKE=\"fedora\"\n"
        "VARIANT=\"Server\"\nVERSION_ID=\"7.9\"\nPRETTY_NAME=\"Oracle Linux Server 7.9\"",
        "oracle-release\nOracle Linux Server release 7.9"},
       "ol",
       "7.9",
       "",
       "",
       "ol-x86_64-7",
       "CentOS",
       'R'},
      {"oracle linux 8.8",
       {"NAME=\"Oracle Linux Server\"\nVERSION=\"8.8\"\nID=\"ol\"\nID_LIKE=\"fedora\"\n"
        "VERSION_ID=\"8.8\"\nPRETTY_NAME=\"Oracle Linux Server 8.8\"",
        "oracle-release\nOracle Linux Server release 8.8"},
       "ol",
       "8.8",
       "",
       "",
       "ol-x86_64-8",
       "openEuler",
       'R'},
      {"rocky 8.8",
       {"NAME=\"Rocky Linux\"\nVERSION=\"8.8 (Green Obsidian)\"\nID=\"rocky\"\n"
        "ID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"8.8\"\n"
        "PRETTY_NAME=\"Rocky Linux 8.8 (Green Obsidian)\"",
        "rocky-release\nRocky Linux release 8.8 (Green Obsidian)"},
       "rocky",
       "8.8",
       "Green Obsidian",
       "",
       "rocky-x86_64-8",
       "openEuler",
       'R'},
      // The version V7Update6 uses the major version V7.
      {"neokylin V7Update6",
       {"NAME=\"NeoKylin Linux Advanced Server\"\nVERSION=\"V7Update6\"\nID=\"neokylin\"\n"
        "ID_LIKE=\"fedora\"\nVERSION_ID=\"V7Update6\"\n"
        "PRETTY_NAME=\"NeoKylin Linux Advanced Server V7Update6\"",
        "neokylin-release\nNeoKylin Linux Advanced Server release V7Update6 (Chromium)"},
       "neokylin",
       "V7Update6",
       "",
       "",
       "neokylin-x86_64-V7",
       "CentOS",
       'R'},
      {"fusionos 22 arm64",
       {"NAME=\"FusionOS\"\nVERSION=\"22 (LTS)\"\nID=\"fusionos\"\nVERSION_ID=\"22\"\n"
        "PRETTY_NAME=\"FusionOS 22 (LTS)\"",
        "fusionos-release\nFusionOS release 22 (LTS)", "aarch64"},
       "fusionos",
       "22",
       "LTS",
       "",
       "fusionos-arm64-22",
       "openEuler",
       'R'},
      {"fusionos 22",
       {"NAME=\"FusionOS\"\nVERSION=\"22 (LTS)\"\nID=\"fusionos\"\nVERSION_ID=\"22\"\n"
        "PRETTY_NAME=\"FusionOS 22 (LTS)\"",
        "fusionos-release\nFusionOS release 22 (LTS)"},
       "fusionos",
       "22",
       "LTS",
       "",
       "fusionos-x86_64-22",
       "openEuler",
       'R'},
      {"debian 10 arm64",
       {"PRETTY_NAME=\"Debian GNU/Linux 10 (buster)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"10\"\nVERSION=\"10 (buster)\"\nVERSION_CODENAME=buster\nID=debian",
        "debian_version\n10.13", "aarch64", "apt"},
       "debian",
       "10",
       "buster",
       "10.13",
       "debian-arm64-10",
       "openEuler",
       'D'},
      {"debian 11",
       {"PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"11\"\nVERSION=\"11 (bullseye)\"\nVERSION_CODENAME=bullseye\nID=debian",
        "debian_version\n11.7", "x86_64", "apt"},
       "debian",
       "11",
       "bullseye",
       "11.7",
       "debian-x86_64-11",
       "CentOS",
       'D'},
  };
}

TEST_F(DistroTest, EveryFamilyOfTheBuiltInProfiles) {
  for (const FamilyRow& row : FamilyRows()) {
    SCOPED_TRACE(row.name);
    auto fake = Fake(NewHost(), row.host);
    Result<Distro> r = GetDistro(Context::Background(), *fake);
    ASSERT_TRUE(halyx::testing::IsOk(r));
    const Distro& d = *r;
    EXPECT_EQ(d.Vendor, row.vendor);
    EXPECT_EQ(d.Version, row.version);
    EXPECT_EQ(d.CodeName, row.code_name);
    EXPECT_EQ(d.Release, row.release);
    EXPECT_EQ(d.CPUBit, 64);
    EXPECT_EQ(d.Arch, row.host.uname == "aarch64" ? "arm64" : "x86_64");
    EXPECT_EQ(d.PackageManger, row.host.pkg);
    EXPECT_EQ(d.CPUModel, "common");
    EXPECT_FALSE(d.PrettyName.empty());

    std::optional<OSProfile> p = d.GetOSProfile();
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(util::EqualFold(p->Key(), row.profile)) << p->Key();

    Result<AvailableVendor> av = d.GetAvailableVendor();
    ASSERT_TRUE(halyx::testing::IsOk(av));
    EXPECT_EQ(av->OS, row.av_os);
    EXPECT_EQ(av->Arch, d.Arch);
    EXPECT_EQ(av->CPU, "common");

    EXPECT_EQ(d.IsRHELSeries(), row.family == 'R');
    EXPECT_EQ(d.IsDebianSeries(), row.family == 'D');
    EXPECT_EQ(d.IsSuseSeries(), row.family == 'S');
    const char* conf = row.family == 'R'   ? "/etc/sysconfig/network-scripts"
                       : row.family == 'D' ? "/etc/network"
                                           : "/etc/sysconfig/network";
    EXPECT_EQ(d.GetNetWorkConfDir(), conf);

    // Only uos hosts are asked for their edition.
    bool asked = false;
    for (const auto& c : fake->Commands())
      asked = asked || c.find("os-version") != std::string::npos;
    EXPECT_EQ(asked, util::EqualFold(row.vendor, "uos"));
  }
}

// ---- cache -------------------------------------------------------------------------------

TEST_F(DistroTest, SecondDetectionOfAHostRunsNoCommandAndCallersOwnTheirCopies) {
  const std::string host = NewHost();
  auto fake = Fake(host, {kCentOS7, "centos-release\nCentOS Linux release 7.6.1810 (Core)"});
  Result<Distro> first = GetDistro(Context::Background(), *fake);
  ASSERT_TRUE(halyx::testing::IsOk(first));
  const size_t ran = fake->Commands().size();
  EXPECT_GT(ran, 0u);
  first->CPUModel = "Phytium";  // a caller's own change

  // Another executor of the same host: answered from the cache.
  auto other = std::make_shared<FakeExecutor>(host);
  other->Strict(true);
  Result<Distro> second = GetDistro(Context::Background(), *other);
  ASSERT_TRUE(halyx::testing::IsOk(second));
  EXPECT_TRUE(other->Commands().empty());
  EXPECT_EQ(fake->Commands().size(), ran);
  EXPECT_EQ(second->Release, "7.6.1810");
  EXPECT_EQ(second->CPUModel, "common");
}

TEST_F(DistroTest, FailedDetectionCachesNothing) {
  const std::string host = NewHost();
  Host h{kCentOS7, "", "i686"};
  auto bad = Fake(host, h);
  Result<Distro> r = GetDistro(Context::Background(), *bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errx::Is(r.error(), errx::ErrUnknownCPUArch));
  EXPECT_NE(r.error().Message().find("unknown cpu arch: i686"), std::string::npos);

  h.uname = "x86_64";
  auto good = Fake(host, h);
  r = GetDistro(Context::Background(), *good);
  ASSERT_TRUE(halyx::testing::IsOk(r));
  EXPECT_FALSE(good->Commands().empty());
}

TEST_F(DistroTest, EndedContextStopsDetectionAndCachesNothing) {
  const std::string host = NewHost();
  auto slow = Fake(host, {kCentOS7, ""});
  slow->OnDelay(kUname, std::chrono::seconds(30));
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Result<Distro> r = GetDistro(ctx, *slow);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errx::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();

  auto fast = Fake(host, {kCentOS7, ""});
  ASSERT_TRUE(halyx::testing::IsOk(GetDistro(Context::Background(), *fast)));
  EXPECT_FALSE(fast->Commands().empty());
}

TEST_F(DistroTest, ConcurrentDetectionsOfManyHosts) {
  std::vector<std::shared_ptr<FakeExecutor>> fakes;
  for (int i = 0; i < 16; ++i) fakes.push_back(Fake(NewHost(), {kCentOS7, ""}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int round = 0; round < 2; ++round) {
    for (auto& f : fakes) {
      threads.emplace_back([&, f] {
        if (GetDistro(Context::Background(), *f).ok()) ++ok;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

// ---- errors ------------------------------------------------------------------------------

TEST_F(DistroTest, FailingCommands) {
  const Error boom = Error::New("boom");
  const struct {
    const char* name;
    const char* pattern;  // the command that fails
    const char* want;     // the whole message
  } cases[] = {
      {"os-release", kOSRelease, "boom"},
      {"cpu bits", kBits, "retrieve cpu bit: boom"},
      {"cpu arch", kUname, "retrieve cpu arch: boom"},
      {"package manager", kPkg, "boom"},
      {"lscpu probe", kHasLscpu, "boom"},
      {"cpu model", kLscpu, "retrieve cpu model: boom"},
      {"release file", kReleaseFile, "retrieve custom release file: boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = std::make_shared<FakeExecutor>(NewHost());
    f->OnError(tc.pattern, boom);
    Host h{kCentOS7, "centos-release\nCentOS Linux release 7.6.1810 (Core)"};
    f->On(kReleaseFile, h.release_file)
        .On(kOSRelease, h.os_release)
        .On(kBits, "64")
        .On(kUname, "x86_64")
        .On(kPkg, "yum")
        .On(kHasLscpu, "/usr/bin/lscpu")
        .On(kLscpu, "Intel");
    Result<Distro> r = GetDistro(Context::Background(), *f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST_F(DistroTest, OddAnswers) {
  const struct {
    const char* name;
    const char* pattern;
    const char* output;
    const char* want_error;  // nullptr: detection succeeds
  } cases[] = {
      {"cpu bits not a number", kBits, "sixty-four", "convert cpu bit to int: "},
      {"cpu bits empty", kBits, "", "convert cpu bit to int: "},
      {"cpu bits with junk", kBits, "64 bits", "convert cpu bit to int: "},
      {"arch empty", kUname, "", "unknown cpu arch: "},
      {"arch i686", kUname, "i686", "unknown cpu arch: i686"},
      {"os-release garbage", kOSRelease, "=\n==\nID\nID_LIKE=\nVERSION=((\n\x01\xff", nullptr},
      {"release file of one line", kReleaseFile, "centos-release", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = std::make_shared<FakeExecutor>(NewHost());
    f->On(tc.pattern, tc.output);
    Host h{kCentOS7, "centos-release\nCentOS Linux release 7.6.1810 (Core)"};
    f->On(kReleaseFile, h.release_file)
        .On(kOSRelease, h.os_release)
        .On(kBits, "64")
        .On(kUname, "x86_64")
        .On(kPkg, "yum")
        .On(kHasLscpu, "/usr/bin/lscpu")
        .On(kLscpu, "Intel");
    Result<Distro> r = GetDistro(Context::Background(), *f);
    if (tc.want_error == nullptr) {
      EXPECT_TRUE(halyx::testing::IsOk(r));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(tc.want_error), std::string::npos) << r.error().Message();
  }
}

// The edition probe never fails detection.
TEST_F(DistroTest, UOSEditionProblemsAreWarnings) {
  const struct {
    const char* name;
    bool fail;
    const char* output;
    const char* vendor;
    const char* minor;
  } cases[] = {
      {"probe fails", true, "", "uos", ""},
      {"no edition file", false, "", "uos", ""},
      {"one line", false, "d", "uos", ""},
      {"three lines", false, "d\n1050\nx", "uos", ""},
      {"unknown edition", false, "z\n1050", "uos", "1050"},
      {"edition d", false, "d\n1050", "UOS", "1050"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = std::make_shared<FakeExecutor>(NewHost());
    if (tc.fail) f->OnError(kOSVersion, Error::New("no sed"));
    Host h{kUOS, "", "x86_64", "yum", tc.output};
    f->On(kReleaseFile, "")
        .On(kOSRelease, h.os_release)
        .On(kOSVersion, h.os_version)
        .On(kBits, "64")
        .On(kUname, "x86_64")
        .On(kPkg, "yum")
        .On(kHasLscpu, "")
        .On(kCpuinfo, "Hygon C86 7285");
    Result<Distro> r = GetDistro(Context::Background(), *f);
    ASSERT_TRUE(halyx::testing::IsOk(r));
    EXPECT_EQ(r->Vendor, tc.vendor);
    EXPECT_EQ(r->MinorVersion, tc.minor);
  }
}

// ---- parsers and flavour -----------------------------------------------------------------

TEST_F(DistroTest, VendorFromTheReleaseFileName) {
  const struct {
    const char* file;
    const char* vendor;
  } cases[] = {{"redhat-release\nRed Hat Enterprise Linux Server release 7.9 (Maipo)", "redhat"},
               {"gentoo_release\nGentoo", "gentoo"},
               {"lsb-release\nDISTRIB_ID=x", "lsb"},
               {"weird\nx", "weird"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    auto f = Fake(NewHost(), {"NAME=\"Something\"\nVERSION_ID=\"7.9\"", tc.file});
    Result<Distro> r = GetDistro(Context::Background(), *f);
    ASSERT_TRUE(halyx::testing::IsOk(r));
    EXPECT_EQ(r->Vendor, tc.vendor);
    EXPECT_EQ(r->Release, "");
    EXPECT_FALSE(r->GetOSProfile().has_value());
    EXPECT_EQ(r->GetOSName(), "");
  }
}

TEST_F(DistroTest, CPUFlavour) {
  const struct {
    const char* model;
    const char* flavour;
  } cases[] = {
      {"FT-2000+/64", "Phytium"},
      {"Phytium,D2000/8", "Phytium"},
      {"Kunpeng-920", "common"},
      {"ARM, FT-2500", "Phytium"},
      {"Cortex-A72\n  FT-1500A", "Phytium"},
      {"Intel(R) Xeon(R) CPU FT-1", "common"},
      {"", "common"},
  };
  for (const auto& tc : cases) EXPECT_EQ(UniformCPU(tc.model), tc.flavour) << tc.model;

  // Without lscpu the model comes from /proc/cpuinfo.
  auto f = std::make_shared<FakeExecutor>(NewHost());
  f->On(kReleaseFile, "")
      .On(kOSRelease, kCentOS7)
      .On(kBits, "64")
      .On(kUname, "aarch64")
      .On(kPkg, "yum")
      .On(kHasLscpu, "")
      .On(kCpuinfo, "FT-2000+/64")
      .Strict(true);
  Result<Distro> r = GetDistro(Context::Background(), *f);
  ASSERT_TRUE(halyx::testing::IsOk(r));
  EXPECT_EQ(r->CPUModel, "Phytium");
  for (const auto& c : f->Commands()) EXPECT_FALSE(c.starts_with("lscpu")) << c;
}

TEST_F(DistroTest, OsReleaseFields) {
  Distro d;
  ParseOsRelease(
      "ID=first\nID=\"debian\"\nID_LIKE=\"rhel  fedora\"\nVERSION=\"12 (bookworm) (x)\"\n"
      "VERSION_ID=12\nPRETTY_NAME=\"\"\"Debian=GNU\"\nIDX=no\n ID=indented",
      d);
  EXPECT_EQ(d.Vendor, "debian");  // a later line wins; only lines that begin with the key
  EXPECT_EQ(d.IDLikes, (std::vector<std::string>{"rhel", "fedora"}));
  EXPECT_EQ(d.CodeName, "bookworm");
  EXPECT_EQ(d.Version, "12");
  EXPECT_EQ(d.PrettyName, "Debian");  // up to the next "=", quotes stripped

  Distro none;
  none.CodeName = "kept";
  ParseOsRelease("VERSION=\"7\"", none);
  EXPECT_EQ(none.CodeName, "kept");
}

TEST_F(DistroTest, CustomReleaseByVendor) {
  const struct {
    const char* vendor;
    const char* pretty;
    const char* content;
    const char* release;
  } cases[] = {
      {"rhel", "", "Red Hat Enterprise Linux release 8.8 (Ootpa)", "8.8"},
      {"rhel", "Red Hat Enterprise Linux 9.1 (Plow)", "  ", "9.1"},
      {"centos", "", "CentOS release 6.10 (Final)", "6.10"},
      {"centos", "", "CentOS Stream release 9", ""},
      {"CentOS", "", "CentOS Linux release 7.6.1810 (Core)", ""},  // the vendor as written
      {"debian", "", "  12.5\n", "12.5"},
      {"ubuntu", "Ubuntu 22.04.3 LTS", "whatever", "22.04.3"},
      {"openEuler", "", "openEuler release 22.03 (LTS-SP2)", "22.03"},
      {"suse", "", "VERSION = 15\nno equals PATCHLEVEL\nPATCHLEVEL = 3", "15.3"},
      {"opensuse", "", "nothing here", "."},
      {"kylin", "", "Kylin Linux Advanced Server release V10 (Sword)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.vendor) + ": " + tc.content);
    Distro d;
    d.Vendor = tc.vendor;
    d.PrettyName = tc.pretty;
    ParseCustomRelease(tc.content, d);
    EXPECT_EQ(d.Release, tc.release);
  }
}

// ---- look-ups ----------------------------------------------------------------------------

Distro Make(std::string vendor, std::string version, std::string arch = "x86_64",
            std::string cpu = "common") {
  Distro d;
  d.CPUBit = 64;
  d.Vendor = std::move(vendor);
  d.Version = std::move(version);
  d.Arch = std::move(arch);
  d.CPUModel = std::move(cpu);
  return d;
}

TEST_F(DistroTest, InstallPackage) {
  const Distro centos = Make("centos", "7");
  const std::string want = Default().DBPackages.at("CentOS-x86_64-common").at("3.0.3").URL;
  for (const char* v : {"", "3.0.3", "v3.0.3"}) {
    SCOPED_TRACE(v);
    Result<Package> p = centos.GetInstallPkg(v);
    ASSERT_TRUE(halyx::testing::IsOk(p));
    EXPECT_EQ(p->URL, want);
  }
  Result<Package> older = centos.GetInstallPkg("3.0.2");
  ASSERT_TRUE(halyx::testing::IsOk(older));
  EXPECT_NE(older->URL, want);

  // The Phytium flavour selects its own row; the profile's row is left alone.
  const Distro phytium = Make("kylin", "V10", "arm64", "Phytium");
  Result<Package> p = phytium.GetInstallPkg("3.0.3");
  ASSERT_TRUE(halyx::testing::IsOk(p));
  EXPECT_EQ(p->URL, Default().DBPackages.at("kylin-arm64-Phytium").at("3.0.3").URL);
  EXPECT_EQ(Default().OSProfiles.at("kylin-arm64-V10").AV.CPU, "");

  const std::string unsuitable =
      "unable to determine which installation package is suitable for the current os (%s), "
      "please use '-p' to specify by yourself";
  const struct {
    Distro d;
    const char* version;
    const char* shown;
  } bad[] = {
      {Make("centos", "7"), "9.9.9", "centos-x86_64-7 on common"},
      {Make("kylin", "V10", "arm64", "Phytium"), "2.0.0", "kylin-arm64-V10 on Phytium"},
      {Make("debian", "12"), "3.0.3", "debian-x86_64-12 on common"},
      {Make("gentoo", "2"), "", "gentoo-x86_64-2 on common"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.shown);
    Result<Package> r = tc.d.GetInstallPkg(tc.version);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), Sprintf(unsuitable, tc.shown));
  }
  Result<AvailableVendor> arch = Make("centos", "7", "ppc64le").GetAvailableVendor();
  EXPECT_TRUE(errx::Is(arch.error(), errx::ErrUnknownCPUArch));
}

TEST_F(DistroTest, NamesAndFamilies) {
  Distro mint = Make("linuxmint", "21");
  mint.IDLikes = {"Ubuntu", "debian"};
  EXPECT_EQ(mint.GetOSName(), "ubuntu");  // the list's spelling
  EXPECT_TRUE(mint.IsDebianSeries());
  EXPECT_EQ(Make("ASIANUX", "8").GetOSName(), "ASIANUX");  // the vendor as written
  EXPECT_TRUE(Make("ASIANUX", "8").IsRHELSeries());

  Distro uos = Make("uos", "20");
  EXPECT_FALSE(uos.IsRHELSeries());
  EXPECT_FALSE(uos.IsDebianSeries());
  uos.PackageManger = "rpm";
  EXPECT_TRUE(uos.IsRHELSeries());
  uos.PackageManger = "apt";
  EXPECT_TRUE(uos.IsDebianSeries());
  EXPECT_FALSE(uos.IsRHELSeries());

  EXPECT_TRUE(Make("CentOS", "7").Is("centos"));
  EXPECT_EQ(Make("openEuler", "22").LowerName(), "openeuler");
  EXPECT_EQ(Make("openEuler", "22").UpperName(), "OPENEULER");

  using V = std::vector<std::string>;
  EXPECT_EQ(Make("centos", "7").RequiredInstructionSet(), (V{"bmi2", "rdtscp"}));
  EXPECT_EQ(Make("CentOS", "7").RequiredInstructionSet(), (V{"rdtscp"}));
  EXPECT_EQ(Make("centos", "8", "arm64").RequiredInstructionSet(), (V{"bmi2"}));
  EXPECT_EQ(Make("debian", "12", "arm64").RequiredInstructionSet(), V{});

  Distro a = Make("centos", "7"), b = Make("centos", "7.9");
  EXPECT_TRUE(a.SimilarTo(b));
  b.CPUModel = "Phytium";
  EXPECT_FALSE(a.SimilarTo(b));
}

TEST_F(DistroTest, PackageManagerChoice) {
  const struct {
    Distro d;
    const char* detected;
    const char* want;
  } cases[] = {
      {Make("debian", "12"), "apt", "apt"},      // detected wins
      {Make("sles", "12.5"), "", "zypper"},      // from the profile
      {Make("UOS", "20"), "", "dpkg"},           // profile, os_id exactly
      {Make("Rocky", "8.8"), "", "rpm"},         // no exact profile: by family
      {Make("debian", "12"), "", "dpkg"},        // no profile: Debian family
      {Make("opensuse", "15.5"), "", "zypper"},  // SUSE family
      {Make("gentoo", "2"), "", "rpm"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.d.Vendor);
    Distro d = tc.d;
    d.PackageManger = tc.detected;
    EXPECT_EQ(d.GetPkgManagerName(), tc.want);
  }
}

TEST_F(DistroTest, JSONKeysInFieldOrder) {
  Distro d = Make("centos", "7");
  d.IDLikes = {"rhel", "fedora"};
  d.PackageManger = "yum";
  auto j = nlohmann::ordered_json::parse(d.String());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_bit", "arch", "vendor", "id_likes", "pretty_name",
                                            "version", "minor_version", "release", "code_name",
                                            "cpu_model", "package_manger"}));
  EXPECT_EQ(j["cpu_bit"], 64);
  EXPECT_EQ(j["id_likes"], nlohmann::json::array({"rhel", "fedora"}));
  EXPECT_EQ(j["package_manger"], "yum");
}

}  // namespace
}  // namespace halyx::platform

namespace halyx::platform {
namespace {

// A host whose commands run in the local bash over a sample tree: every "/etc/" and
// "/proc/cpuinfo" the commands name is the sample's, and PATH holds only the tools the
// detection uses (and lscpu when the sample has one).
class SampleHost : public FakeExecutor {
 public:
  SampleHost(const std::string& host, const std::string& root) : FakeExecutor(host), root_(root) {}
  executor::ExecResult Exec(const Context&, const std::string& command) override {
    std::string local = command;
    for (const std::string from : {"/etc/", "/proc/cpuinfo"}) {
      for (size_t at = 0; (at = local.find(from, at)) != std::string::npos;
           at += root_.size() + from.size()) {
        local.replace(at, from.size(), root_ + from);
      }
    }
    return halyx::testing::RunLocalBash("PATH=" + root_ + "/bin; " + local, command);
  }

 private:
  std::string root_;
};

TEST_F(DistroTest, DetectionCommandsInARealShell) {
  const std::string uos_version =
      "[Version]\nSystemName=UOS Server\nSystemName[zh_CN]=统信服务器操作系统\nProductType=Server\n"
      "EditionName[zh_CN]=x\nEditionName=%s\nMajorVersion=20\nMinorVersion=%s\n"
      "OsBuild=11038.101.100\n";
  const std::string intel =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6248R CPU @ "
      "3.00GHz\nflags\t\t: fpu vme\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: "
      "Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz\n";
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // path under the sample root → content
    std::string lscpu;                         // lscpu's output; "" for no lscpu
    const char* vendor;
    const char* minor;
    const char* release;
    const char* cpu;
  };
  const std::vector<Row> rows = {
      {"uos edition e, models from cpuinfo",
       {{"etc/os-release", kUOS},
        {"etc/os-version", Sprintf(uos_version, "e", "1050")},
        {"proc/cpuinfo", intel}},
       "",
       "UOS",
       "1050",
       "",
       "common"},
      {"uos edition a",
       {{"etc/os-release", kUOS},
        {"etc/os-version", Sprintf(uos_version, "a", "1002")},
        {"proc/cpuinfo", "processor\t: 0\nmodel name\t: Phytium,FT-2000+/64\n"}},
       "",
       "uos",
       "1002",
       "",
       "Phytium"},
      {"cpuinfo without a model name",
       {{"etc/os-release", kCentOS7},
        {"etc/centos-release", "CentOS Linux release 7.6.1810 (Core)\n"},
        {"proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 100.00\nCPU implementer\t: 0x48\n"}},
       "",
       "centos",
       "",
       "7.6.1810",
       "common"},
      {"lscpu with a BIOS model line too",
       {{"etc/os-release", kCentOS7},
        {"etc/centos-release", "CentOS Linux release 7.9.2009 (Core)"}},
       "Architecture:        aarch64\nModel name:          FT-2000+/64\nBIOS Model name:     "
       "FT-2000+/64\nStepping:            0x1\n",
       "centos",
       "",
       "7.9.2009",
       "Phytium"},
      {"no ID: the vendor from the release file's name",
       {{"etc/os-release", "NAME=\"Some\"\nVERSION_ID=\"7\""},
        {"etc/os-version.bak", "x"},
        {"etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)"}},
       "Model name: Kunpeng-920",
       "redhat",
       "",
       "",
       "common"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halyx::testing::ScopedTempDir root;
    for (const char* d : {"etc", "proc", "bin"}) {
      ASSERT_EQ(mkdir(root.Join(d).c_str(), 0700), 0);
    }
    for (const auto& [path, content] : row.files)
      halyx::testing::WriteFile(root.Join(path), content);
    // Links in /etc are skipped: a system-release link sorts before the real file.
    if (row.files.count("etc/centos-release")) {
      ASSERT_EQ(symlink("centos-release", root.Join("etc/a-release").c_str()), 0);
    }
    for (const char* tool : {"cat", "grep", "sed", "cut", "head", "ls", "getconf", "uname"}) {
      std::string path = std::string("/usr/bin/") + tool;
      if (access(path.c_str(), X_OK) != 0) path = std::string("/bin/") + tool;
      ASSERT_EQ(symlink(path.c_str(), root.Join(std::string("bin/") + tool).c_str()), 0) << tool;
    }
    if (!row.lscpu.empty()) {
      halyx::testing::WriteFile(root.Join("lscpu.out"), row.lscpu);
      halyx::testing::WriteFile(root.Join("bin/lscpu"),
                                "#!/bin/bash\n/bin/cat " + root.Join("lscpu.out") + "\n", 0700);
    }
    SampleHost host(NewHost(), root.path());
    Result<Distro> d = GetDistro(Context::Background(), host);
    ASSERT_TRUE(halyx::testing::IsOk(d));
    EXPECT_EQ(d->Vendor, row.vendor);
    EXPECT_EQ(d->MinorVersion, row.minor);
    EXPECT_EQ(d->Release, row.release);
    EXPECT_EQ(d->CPUModel, row.cpu);
  }
}

}  // namespace
}  // namespace halyx::platform
