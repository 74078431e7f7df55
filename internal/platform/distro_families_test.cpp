// Platform detection of every OS family of the built-in profiles, through a scripted
// executor.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/distro.h"
#include "internal/platform/distro_fixture_test.h"
#include "internal/util/util.h"
#include "test/testing/testing.h"

namespace halyx::platform {
namespace {

using namespace testutil;

// ---- every OS family of the built-in profiles ---------------------------------------------

struct FamilyRow {
  // Label passed to SCOPED_TRACE, so a failed expectation names the row it came from.
  const char* name;
  // Scripted answers for Fake. Its uname also fixes the expected Arch, and its pkg is the expected
  // PackageManger, so rows don't repeat them. Fields left out of a row's braces keep the Host
  // defaults: x86_64, yum and no edition text.
  Host host;
  // Detected record.
  const char* vendor;
  // Expected Version, compared exactly; for neokylin it is the whole V7Update6 even though the
  // profile key uses V7.
  const char* version;
  // Expected CodeName, taken from the parenthesised part of VERSION, e.g. Bionic Beaver rather
  // than VERSION_CODENAME's bionic; empty where VERSION has no parentheses, as for sles, oracle
  // linux, neokylin and uos.
  const char* code_name;
  // Expected Release; an empty string means no release is expected, as for kylin, euleros, rocky
  // and every uos row.
  const char* release;
  // Look-ups.
  const char* profile;  // key of GetOSProfile's profile, compared ignoring case
  // Expected row in AvailableVendor.OS; rows of one vendor can differ here, e.g. centos 7 on
  // x86_64 maps to CentOS while centos 8 on arm64 maps to openEuler.
  const char* av_os;    // repository row of GetAvailableVendor
  // Any character other than 'R' or 'D' makes the test expect the SUSE network directory.
  char family;          // 'R' Red Hat, 'D' Debian, 'S' SUSE
};

// Builds a fresh vector on each call. The uos rows carry their edition text as the edition, a line
// break and the minor version. Going by the rows, edition a with minor 1002 expects the CentOS
// repository row and with 1050 the openEuler one. Editions d and e come back with the vendor
// spelled UOS and in the Debian family.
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

// Runs every row through detection and then through each look-up on the result, so one row covers
// parsing, profile matching, the vendor row and the family checks together.
TEST_F(DistroTest, EveryFamilyOfTheBuiltInProfiles) {
  for (const FamilyRow& row : FamilyRows()) {
    SCOPED_TRACE(row.name);
    // A new host name per row keeps the process-wide cache from answering with an earlier row's
    // record.
    auto fake = Fake(NewHost(), row.host);
    Result<Distro> r = GetDistro(Context::Background(), *fake);
    // ASSERT inside the loop returns from the whole test, so rows after a failed detection go
    // unchecked.
    ASSERT_TRUE(halyx::testing::IsOk(r));
    const Distro& d = *r;
    EXPECT_EQ(d.Vendor, row.vendor);
    EXPECT_EQ(d.Version, row.version);
    EXPECT_EQ(d.CodeName, row.code_name);
    EXPECT_EQ(d.Release, row.release);
    // Fake answers the bit-width probe with 64 for every host, so no row varies this.
    EXPECT_EQ(d.CPUBit, 64);
    // Detection is expected to report aarch64 as arm64; every other row's machine name is x86_64
    // and is expected unchanged.
    EXPECT_EQ(d.Arch, row.host.uname == "aarch64" ? "arm64" : "x86_64");
    EXPECT_EQ(d.PackageManger, row.host.pkg);
    // Every row keeps the default lscpu model, an Intel Xeon, whose flavour is expected to be
    // common; CPUFlavour covers the other flavours.
    EXPECT_EQ(d.CPUModel, "common");
    EXPECT_FALSE(d.PrettyName.empty());

    // Going by the rows, the profile key joins vendor, arch and major version with hyphens: rhel
    // 7.9 on x86_64 gives rhel-x86_64-7, and euleros 2.0 on arm64 gives euleros-arm64-2.
    std::optional<OSProfile> p = d.GetOSProfile();
    ASSERT_TRUE(p.has_value());
    // Compared ignoring case because the vendor's spelling can differ from the key's. Streaming
    // Key() shows the actual key on failure.
    EXPECT_TRUE(util::EqualFold(p->Key(), row.profile)) << p->Key();

    // GetAvailableVendor must succeed for every built-in profile. Its Arch and CPU are expected to
    // follow the detected Distro rather than anything in the row.
    Result<AvailableVendor> av = d.GetAvailableVendor();
    ASSERT_TRUE(halyx::testing::IsOk(av));
    EXPECT_EQ(av->OS, row.av_os);
    EXPECT_EQ(av->Arch, d.Arch);
    EXPECT_EQ(av->CPU, "common");

    // Exactly one of the three family checks is expected to be true for each row, chosen by the
    // family letter.
    EXPECT_EQ(d.IsRHELSeries(), row.family == 'R');
    EXPECT_EQ(d.IsDebianSeries(), row.family == 'D');
    EXPECT_EQ(d.IsSuseSeries(), row.family == 'S');
    const char* conf = row.family == 'R'   ? "/etc/sysconfig/network-scripts"
                       : row.family == 'D' ? "/etc/network"
                                           : "/etc/sysconfig/network";
    EXPECT_EQ(d.GetNetWorkConfDir(), conf);

    // Only uos hosts are asked for their edition.
    bool asked = false;
    // Scans every command the fake recorded for the edition probe's pattern, kOSVersion.
    for (const auto& c : fake->Commands())
      asked = asked || c.find("os-version") != std::string::npos;
    // EqualFold covers both spellings, since rows with edition d or e come back with the vendor
    // UOS.
    EXPECT_EQ(asked, util::EqualFold(row.vendor, "uos"));
  }
}

}  // namespace
}  // namespace halyx::platform
