// Platform detection through a scripted executor, against the built-in OS profiles: the
// cache, errors and odd answers, the parsers, the look-ups, and the detection commands in a
// real shell. Every OS family is in distro_families_test.cpp.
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
#include "internal/platform/distro_fixture_test.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::platform {
namespace {

using namespace testutil;

// ---- cache -------------------------------------------------------------------------------

TEST_F(DistroTest, SecondDetectionOfAHostRunsNoCommandAndCallersOwnTheirCopies) {
  // A fresh host name, so no earlier detection is cached for it.
  const std::string host = NewHost();
  auto fake = Fake(host, {kCentOS7, "centos-release\nCentOS Linux release 7.6.1810 (Core)"});
  Result<Distro> first = GetDistro(Context::Background(), *fake);
  ASSERT_TRUE(halyx::testing::IsOk(first));
  // The number of commands the first detection ran; it must not grow when the cache answers the
  // later calls.
  const size_t ran = fake->Commands().size();
  EXPECT_GT(ran, 0u);
  // Changing the caller's copy must not reach the cache: the second detection below still reports
  // common.
  first->CPUModel = "Phytium";  // a caller's own change

  // Another executor of the same host: answered from the cache.
  auto other = std::make_shared<FakeExecutor>(host);
  // other has no scripted answers at all, so the second GetDistro can only succeed from the cache,
  // which the empty command list then confirms.
  other->Strict(true);
  Result<Distro> second = GetDistro(Context::Background(), *other);
  ASSERT_TRUE(halyx::testing::IsOk(second));
  EXPECT_TRUE(other->Commands().empty());
  EXPECT_EQ(fake->Commands().size(), ran);
  // The release parsed by the first detection, 7.6.1810, comes back from the cache unchanged.
  EXPECT_EQ(second->Release, "7.6.1810");
  EXPECT_EQ(second->CPUModel, "common");

  // The same machine under another spelling of its address.
  auto mapped = std::make_shared<FakeExecutor>("::ffff:" + host);
  // ::ffff: followed by an IPv4 address is the IPv4-mapped IPv6 form of that address; the cache is
  // expected to treat both spellings as one host.
  mapped->Strict(true);
  ASSERT_TRUE(halyx::testing::IsOk(GetDistro(Context::Background(), *mapped)));
  EXPECT_TRUE(mapped->Commands().empty());
}

// A detection that fails must leave no cache entry, so a retry for the same host runs its commands
// again.
TEST_F(DistroTest, FailedDetectionCachesNothing) {
  const std::string host = NewHost();
  // No release file and a 32-bit x86 machine name, which detection is expected to reject.
  Host h{kCentOS7, "", "i686"};
  auto bad = Fake(host, h);
  Result<Distro> r = GetDistro(Context::Background(), *bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errx::Is(r.error(), errx::ErrUnknownCPUArch));
  EXPECT_NE(r.error().Message().find("unknown cpu arch: i686"), std::string::npos);

  // Same host name, now with a known arch. A non-empty command list proves the earlier failure was
  // not cached.
  h.uname = "x86_64";
  auto good = Fake(host, h);
  r = GetDistro(Context::Background(), *good);
  ASSERT_TRUE(halyx::testing::IsOk(r));
  EXPECT_FALSE(good->Commands().empty());
}

// A context that ends during detection aborts GetDistro with the context's error and caches
// nothing.
TEST_F(DistroTest, EndedContextStopsDetectionAndCachesNothing) {
  const std::string host = NewHost();
  auto slow = Fake(host, {kCentOS7, ""});
  // uname answers only after 30 s, far beyond the 50 ms deadline, so detection must return on the
  // deadline rather than wait.
  slow->OnDelay(kUname, std::chrono::seconds(30));
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  Result<Distro> r = GetDistro(ctx, *slow);
  // Releases the timeout context once the call has returned.
  cancel();
  ASSERT_FALSE(r.ok());
  // Is must find DeadlineExceeded through any wrapping that detection adds; the message is printed
  // on failure.
  EXPECT_TRUE(errx::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();

  // The same host again, on a fresh fake without delays; its commands running proves the timed-out
  // attempt left no entry.
  auto fast = Fake(host, {kCentOS7, ""});
  ASSERT_TRUE(halyx::testing::IsOk(GetDistro(Context::Background(), *fast)));
  EXPECT_FALSE(fast->Commands().empty());
}

// Detects 16 hosts twice each on 32 threads at once, so second-round threads can race first-round
// ones for the same host; all 32 must succeed.
TEST_F(DistroTest, ConcurrentDetectionsOfManyHosts) {
  std::vector<std::shared_ptr<FakeExecutor>> fakes;
  for (int i = 0; i < 16; ++i) fakes.push_back(Fake(NewHost(), {kCentOS7, ""}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int round = 0; round < 2; ++round) {
    for (auto& f : fakes) {
      // f is captured by value, so each thread holds its own shared_ptr; ok is shared by reference
      // and is atomic, so the increments don't race.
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
  // One error is reused for every case; the expected messages show which steps wrap it with a
  // prefix and which return it bare.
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
    // The failing rule is registered ahead of the normal answers below, which also script the same
    // pattern; each case expects the failure to be what detection sees.
    f->OnError(tc.pattern, boom);
    // Host only holds the CentOS 7 answers. A CentOS vendor is not asked for its edition, so no
    // os-version rule is set.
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
    // Compared whole, so any extra wrapping fails the case.
    EXPECT_EQ(r.error().Message(), tc.want);
  }
}

TEST_F(DistroTest, OddAnswers) {
  // Each case replaces one answer with odd output. Unparsable bit counts and unknown arches must
  // fail; malformed release text must not. The bit cases show that empty text and trailing text
  // are rejected as well as words: 64 bits fails although it begins with a number.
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
    // The odd answer is registered first, ahead of the normal answer for the same pattern below.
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
    // Matched as a substring, since the conversion text that follows the prefix is not fixed here.
    EXPECT_NE(r.error().Message().find(tc.want_error), std::string::npos) << r.error().Message();
  }
}

// The edition probe never fails detection.
TEST_F(DistroTest, UOSEditionProblemsAreWarnings) {
  // Going by the cases, the minor version is kept only when the edition text has exactly two
  // lines. The vendor changes to UOS only for a known dpkg edition such as d; the unknown edition
  // z keeps uos but still records 1050.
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
    // A failing probe must still leave detection successful, with the vendor uos and no minor
    // version.
    if (tc.fail) f->OnError(kOSVersion, Error::New("no sed"));
    Host h{kUOS, "", "x86_64", "yum", tc.output};
    // No lscpu on this host, so the model comes from /proc/cpuinfo; the flavour is not checked
    // here.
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
    // No release is expected from these files, and with these vendors no profile or OS name is
    // found.
    EXPECT_EQ(r->Release, "");
    EXPECT_FALSE(r->GetOSProfile().has_value());
    EXPECT_EQ(r->GetOSName(), "");
  }
}

// The table maps FT- models and Phytium-named ones to Phytium, even when the FT- part is on a
// later line; FT- inside an Intel model name and an empty model stay common.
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
  // An empty answer to the lscpu probe means lscpu is missing, so the model is read from
  // /proc/cpuinfo instead.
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
  // Only the probe may mention lscpu; no command may run lscpu itself.
  for (const auto& c : f->Commands()) EXPECT_FALSE(c.starts_with("lscpu")) << c;
}

// Feeds ParseOsRelease hand-made text to pin down its rules on repeated keys, key prefixes and
// quoting.
TEST_F(DistroTest, OsReleaseFields) {
  Distro d;
  ParseOsRelease(
      "ID=first\nID=\"debian\"\nID_LIKE=\"rhel  fedora\"\nVERSION=\"12 (bookworm) (x)\"\n"
      "VERSION_ID=12\nPRETTY_NAME=\"\"\"Debian=GNU\"\nIDX=no\n ID=indented",
      d);
  EXPECT_EQ(d.Vendor, "debian");  // a later line wins; only lines that begin with the key
  // Splitting on whitespace drops the empty field between the two spaces.
  EXPECT_EQ(d.IDLikes, (std::vector<std::string>{"rhel", "fedora"}));
  // Only the first parenthesised part of VERSION is taken.
  EXPECT_EQ(d.CodeName, "bookworm");
  EXPECT_EQ(d.Version, "12");
  EXPECT_EQ(d.PrettyName, "Debian");  // up to the next "=", quotes stripped

  Distro none;
  none.CodeName = "kept";
  // This VERSION has no parentheses, so the parser leaves the CodeName set earlier untouched.
  ParseOsRelease("VERSION=\"7\"", none);
  EXPECT_EQ(none.CodeName, "kept");
}

// Release parsing picks its rule by the vendor as written. For rhel a blank file falls back to the
// version in the pretty name, 9.1. For suse the VERSION and PATCHLEVEL values are joined by a dot,
// 15 and 3 giving 15.3, and a file with neither still gives a lone dot.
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
    // A fresh Distro per case, so only Vendor and PrettyName shape the result.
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
  // URL of the built-in catalogue's 3.0.3 package in the CentOS x86_64 common row, which centos 7
  // is expected to select.
  const std::string want = Default().DBPackages.at("CentOS-x86_64-common").at("3.0.3").URL;
  // An empty version and a leading v are both expected to select 3.0.3.
  for (const char* v : {"", "3.0.3", "v3.0.3"}) {
    SCOPED_TRACE(v);
    Result<Package> p = centos.GetInstallPkg(v);
    ASSERT_TRUE(halyx::testing::IsOk(p));
    EXPECT_EQ(p->URL, want);
  }
  // A different version is expected to select a different package.
  Result<Package> older = centos.GetInstallPkg("3.0.2");
  ASSERT_TRUE(halyx::testing::IsOk(older));
  EXPECT_NE(older->URL, want);

  // The Phytium flavour selects its own row; the profile's row is left alone.
  const Distro phytium = Make("kylin", "V10", "arm64", "Phytium");
  // The Phytium CPU model picks the kylin-arm64-Phytium row, while the profile's own AV.CPU stays
  // empty. The flavour is taken from the Distro and does not change the shared profile.
  Result<Package> p = phytium.GetInstallPkg("3.0.3");
  ASSERT_TRUE(halyx::testing::IsOk(p));
  EXPECT_EQ(p->URL, Default().DBPackages.at("kylin-arm64-Phytium").at("3.0.3").URL);
  EXPECT_EQ(Default().OSProfiles.at("kylin-arm64-V10").AV.CPU, "");

  // The %s receives the vendor-arch-major key, then on and the CPU model, as the shown column of
  // the table spells out.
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
  // The causes of failure are a version missing from the catalogue (9.9.9, 2.0.0) or no profile at
  // all, as for debian 12 and gentoo 2.
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.shown);
    Result<Package> r = tc.d.GetInstallPkg(tc.version);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), Sprintf(unsuitable, tc.shown));
  }
  // An arch outside the known ones fails the vendor look-up with ErrUnknownCPUArch.
  Result<AvailableVendor> arch = Make("centos", "7", "ppc64le").GetAvailableVendor();
  EXPECT_TRUE(errx::Is(arch.error(), errx::ErrUnknownCPUArch));
}

TEST_F(DistroTest, NamesAndFamilies) {
  // IDLikes let a derivative vendor resolve to a known name and family.
  Distro mint = Make("linuxmint", "21");
  mint.IDLikes = {"Ubuntu", "debian"};
  EXPECT_EQ(mint.GetOSName(), "ubuntu");  // the list's spelling
  EXPECT_TRUE(mint.IsDebianSeries());
  EXPECT_EQ(Make("ASIANUX", "8").GetOSName(), "ASIANUX");  // the vendor as written
  EXPECT_TRUE(Make("ASIANUX", "8").IsRHELSeries());

  // uos's family follows its package manager: none set gives neither family, rpm gives Red Hat and
  // apt gives Debian.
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
  // The expected instruction sets depend on the vendor as written and on the arch. centos on
  // x86_64 needs bmi2 and rdtscp, CentOS only rdtscp, and both arm spellings need none.
  EXPECT_EQ(Make("centos", "7").RequiredInstructionSet(), (V{"bmi2", "rdtscp"}));
  EXPECT_EQ(Make("CentOS", "7").RequiredInstructionSet(), (V{"rdtscp"}));
  EXPECT_EQ(Make("centos", "8", "arm64").RequiredInstructionSet(), V{}) << "bmi2 is x86";
  EXPECT_EQ(Make("centos", "8", "aarch64").RequiredInstructionSet(), V{});
  EXPECT_EQ(Make("debian", "12", "arm64").RequiredInstructionSet(), V{});

  // Versions 7 and 7.9 count as similar, but a different CPU model does not.
  Distro a = Make("centos", "7"), b = Make("centos", "7.9");
  EXPECT_TRUE(a.SimilarTo(b));
  b.CPUModel = "Phytium";
  EXPECT_FALSE(a.SimilarTo(b));
}

// A detected manager is kept; otherwise the profile's value, then a family default, is expected.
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
    // Copies the row so the table can stay const.
    Distro d = tc.d;
    d.PackageManger = tc.detected;
    EXPECT_EQ(d.GetPkgManagerName(), tc.want);
  }
}

// ordered_json keeps keys in document order, so this checks the order in which String() writes
// them, including the package_manger spelling.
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
  // Rewrites paths so the command reads the sample tree instead of the machine's own files, then
  // runs it in local bash.
  executor::ExecResult Exec(const Context&, const std::string& command) override {
    std::string local = command;
    for (const std::string from : {"/etc/", "/proc/cpuinfo"}) {
      // After each replacement the search resumes past the inserted root and the matched text, so
      // the rewritten path is not prefixed again. With root /tmp/s, cat /etc/os-release becomes
      // cat /tmp/s/etc/os-release.
      for (size_t at = 0; (at = local.find(from, at)) != std::string::npos;
           at += root_.size() + from.size()) {
        local.replace(at, from.size(), root_ + from);
      }
    }
    // PATH lists only the sample's bin, so a command needing any other tool fails as it would on a
    // host without that tool.
    return halyx::testing::RunLocalBash("PATH=" + root_ + "/bin; " + local, command);
  }

 private:
  std::string root_;
};

TEST_F(DistroTest, DetectionCommandsInARealShell) {
  // The two %s take the edition name and the minor version.
  const std::string uos_version =
      "[Version]\nSystemName=UOS Server\nSystemName[zh_CN]=统信服务器操作系统\nProductType=Server\n"
      "EditionName[zh_CN]=x\nEditionName=%s\nMajorVersion=20\nMinorVersion=%s\n"
      "OsBuild=11038.101.100\n";
  // Two processors with the same model name, so the model-name line is repeated; the expected
  // flavour is common.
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
  // Each row builds its own temporary root, so files from one row never reach the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halyx::testing::ScopedTempDir root;
    for (const char* d : {"etc", "proc", "bin"}) {
      // etc, proc and bin must exist before the files and tool links are placed in them.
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
      // Each tool is linked from /usr/bin, or from /bin when it is not executable there, so PATH
      // can stay limited to the sample's bin.
      if (access(path.c_str(), X_OK) != 0) path = std::string("/bin/") + tool;
      ASSERT_EQ(symlink(path.c_str(), root.Join(std::string("bin/") + tool).c_str()), 0) << tool;
    }
    if (!row.lscpu.empty()) {
      halyx::testing::WriteFile(root.Join("lscpu.out"), row.lscpu);
      // A stub lscpu that prints the row's text; it calls cat by absolute path.
      halyx::testing::WriteFile(root.Join("bin/lscpu"),
                                "#!/bin/bash\n/bin/cat " + root.Join("lscpu.out") + "\n", 0700);
    }
    // A new host name, so the cache cannot answer from an earlier row.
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
