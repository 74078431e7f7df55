// The system checks against scripted host answers.
#include "pkg/check/oschecker/system.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "pkg/check/oschecker/checks_test.h"

namespace halyx::oschecker {
namespace {

using testutil::CheckTest;
using testutil::Host;
using testutil::Show;
using V = std::vector<std::string>;

// Each test builds its own Host, whose fake answers commands that match the regexes given to On,
// with an optional exit status. Show renders each message as level|text|fix.
class SystemTest : public CheckTest {};

TEST_F(SystemTest, OSVersion) {
  struct Row {
    const char* name;
    testutil::OS os;
    std::string line;
  };
  // Each row pairs a scripted distro with the text the check must log and return as Value.
  for (const Row& row : std::vector<Row>{
           {"CentOS", testutil::kCentOS7, "platform: centos_7_64bit"},
           {"SUSE with its service pack", testutil::kSles15, "platform: sles_15_SP3_64bit"},
           {"openEuler", testutil::kOpenEuler22, "platform: openEuler_22.03_64bit"},
       }) {
    SCOPED_TRACE(row.name);
    Host h(row.os);
    CheckResult r = h.Run("Check_OS_Version");
    EXPECT_EQ(Show(r), V{"1|Normal|"});
    EXPECT_TRUE(h.log->Has(row.line)) << h.log->All();
    // Value must equal the logged platform text without its prefix, since that text is compared
    // across hosts.
    EXPECT_EQ("platform: " + r.Value.value_or("(none)"), row.line) << "what the hosts compare";
  }
  // A hand-built SUSE-like distro covers a version with no dot, which must give SP0.
  platform::Distro sles12;
  sles12.Vendor = "sles";
  sles12.IDLikes = {"suse"};
  sles12.Version = "12";
  sles12.CPUBit = 64;
  EXPECT_EQ(PlatformText(sles12), "sles_12_SP0_64bit");
}

// The checks that record one command's answer, report Normal and hand the answer to the
// runner, which compares it across hosts.
TEST_F(SystemTest, FactsInTheLog) {
  struct Row {
    const char* check;
    std::string pattern, output, line, value;
  };
  // Each row gives the anchored command pattern, the scripted answer, the expected log line (empty
  // where the check logs nothing on success) and the expected Value.
  for (const Row& row : std::vector<Row>{
           {"Check_Kernel_Version", "^uname -r$", "6.1.0-18-amd64",
            "kernel version: 6.1.0-18-amd64", "6.1.0-18-amd64"},
           {"Check_Unicode", R"(^source /etc/profile; locale \| grep '\^LANG='$)",
            "LANG=en_US.UTF-8", "locale: LANG=en_US.UTF-8", "LANG=en_US.UTF-8"},
           {"Check_TimeZone", R"(^date -R \| awk -F ' ' '\{print \$NF\}'$)", "+0800\n",
            "timezone: +0800", "+0800"},
           {"Check_Time_Consistency", "^date -R$", "Tue, 15 Dec 2026 08:00:00 +0000", "",
            "Tue, 15 Dec 2026 08:00:00 +0000"},
       }) {
    SCOPED_TRACE(row.check);
    {
      Host h(testutil::kDebian12);
      h.fake->On(row.pattern, row.output);
      CheckResult r = h.Run(row.check);
      EXPECT_EQ(Show(r), V{"1|Normal|"});
      // Value is compared exactly, so the timezone answer with its trailing newline must arrive as
      // +0800.
      EXPECT_EQ(r.Value, row.value);
      if (!row.line.empty()) {
        EXPECT_TRUE(h.log->Has(row.line)) << h.log->All();
      }
    }
    Host h(testutil::kDebian12);
    // Exit status 1 with no output must turn every one of these checks into ExecuteError.
    h.fake->On(row.pattern, "", 1);
    EXPECT_EQ(h.Run(row.check).Level(), MsgLevel::ExecuteError);
  }
  Host h(testutil::kDebian12);
  CheckResult fs = h.Run("Check_FileSystem_Configure");
  EXPECT_TRUE(fs.Messages.empty());
  EXPECT_TRUE(h.fake->Commands().empty());
}

// One codeset has several spellings; the hosts compare the one form.
TEST_F(SystemTest, LocaleKey) {
  struct Row {
    const char* lang;
    const char* key;
  } rows[] = {
      {"LANG=en_US.UTF-8", "LANG=en_US.utf8"},
      {"LANG=en_US.utf8", "LANG=en_US.utf8"},
      {"LANG=en_US.Utf-8", "LANG=en_US.utf8"},
      {"LANG=de_DE.ISO-8859-15@euro", "LANG=de_DE.iso885915@euro"},
      {"LANG=zh_CN.GB18030", "LANG=zh_CN.gb18030"},
      {"LANG=C", "LANG=C"},
      {"LANG=", "LANG="},
  };
  for (const Row& row : rows) EXPECT_EQ(LocaleKey(row.lang), row.key) << row.lang;
  // Normalization must not merge different territories or different codesets.
  EXPECT_NE(LocaleKey("LANG=en_US.UTF-8"), LocaleKey("LANG=en_GB.UTF-8"));
  EXPECT_NE(LocaleKey("LANG=en_US.UTF-8"), LocaleKey("LANG=en_US.ISO-8859-1"));

  Host h(testutil::kDebian12);
  h.fake->On(R"(^source /etc/profile; locale \| grep '\^LANG='$)", "LANG=en_US.UTF-8");
  CheckResult r = h.Run("Check_Unicode");
  EXPECT_EQ(r.Value, "LANG=en_US.UTF-8") << "shown as the host wrote it";
  // ValueKey carries the normalized form used for comparison.
  EXPECT_EQ(r.ValueKey, "LANG=en_US.utf8");
}

TEST_F(SystemTest, Clock) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<int64_t> at;
  };
  // The first five rows denote one instant, written in other zones or without a day name; the rest
  // are shapes the parser must reject.
  for (const Row& row : std::vector<Row>{
           {"UTC", "Tue, 15 Dec 2026 21:46:13 +0000", 1797371173},
           {"east of UTC is earlier", "Wed, 16 Dec 2026 05:46:13 +0800", 1797371173},
           {"west of UTC", "Tue, 15 Dec 2026 16:46:13 -0500", 1797371173},
           {"a one-digit day", "Thu, 1 Jan 1970 00:00:00 +0000", 0},
           {"no day name", "15 Dec 2026 21:46:13 +0000", 1797371173},
           {"a plain date names its zone only", "Tue Dec 15 21:46:13 CST 2026", std::nullopt},
           {"a month of another language", "Di, 15 Dez 2026 21:46:13 +0100", std::nullopt},
           {"a zone without sign", "Tue, 15 Dec 2026 21:46:13 0000", std::nullopt},
           {"a time out of range", "Tue, 15 Dec 2026 25:46:13 +0000", std::nullopt},
           {"short", "Tue, 15 Dec", std::nullopt},
           {"empty", "", std::nullopt},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseRFC2822Date(row.text), row.at);
  }

  // The offset is the host's clock against the service's, so a host a day ahead says so.
  const std::time_t now = std::time(nullptr) + 86400;
  char ahead[64];
  // Under the default C locale, %a and %b give English names, and +0000 keeps the text in UTC, so
  // the host is exactly one day ahead.
  std::strftime(ahead, sizeof ahead, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&now));
  Host h(testutil::kDebian12);
  h.fake->On("^date -R$", ahead);
  CheckResult r = h.Run("Check_Time_Consistency");
  ASSERT_TRUE(r.ClockOffset.has_value()) << Show(r)[0];
  // Two seconds of slack cover whole-second readings and the midpoint rounding.
  EXPECT_NEAR(static_cast<double>(*r.ClockOffset), 86400.0, 2.0);

  Host odd(testutil::kDebian12);
  odd.fake->On("^date -R$", "Tue Dec 15 21:46:13 CST 2026");
  // %q quoting shows the raw date text in the error.
  EXPECT_EQ(Show(odd.Run("Check_Time_Consistency")),
            V{"4|unrecognized date: \"Tue Dec 15 21:46:13 CST 2026\"|"});
}

TEST_F(SystemTest, Memory) {
  struct Row {
    const char* name;
    std::string meminfo;
    V want;
    std::optional<std::string> more = std::nullopt;  // MemFree, Buffers, Cached; none: not asked
  };
  for (
      const Row& row : std::vector<Row>{
          {"enough",
           "MemTotal:       16314532 kB\nSwapTotal:       2097148 kB\nMemAvailable:   12000000 kB",
           {}},
          {"small, with more swap",
           "MemTotal:        1900000 kB\nSwapTotal:       4000000 kB\nMemAvailable:    1000000 kB",
           {"2|swap memory (4000000 KB) is lager than total memory (1900000 KB)|",
            "2|total memory (1900000 KB) is less than 2 GB|# please expand the memory capacity"}},
          {"little available",
           "MemTotal:       16314532 kB\nSwapTotal:             0 kB\nMemAvailable:    1000000 kB",
           {"2|available memory (1000000 KB) is less than 2 GB|# please stop some unnecessary "
            "programs to free up more available memory"}},
          {"a line of two fields",
           "MemTotal:       16314532\nSwapTotal: 0 kB",
           {"4|unrecognized memory data: MemTotal:       16314532|"}},
          {"not a number",
           "MemTotal: 1e9 kB",
           {"4|atoi parse 1e9: strconv.Atoi: parsing \"1e9\": invalid syntax|"}},
          {"too large to be bytes",
           "MemTotal: 99999999999999999 kB",
           {"4|unrecognized memory data: MemTotal: 99999999999999999 kB|"}},
          // A kernel without MemAvailable: free, buffers and page cache instead.
          {"no MemAvailable, 64 GB mostly cached",
           "MemTotal:       65807864 kB\nSwapTotal:             0 kB",
           {},
           "MemFree:          812344 kB\nBuffers:          402112 kB\nCached:         52011220 kB"},
          {"no MemAvailable, little of anything",
           "MemTotal:       65807864 kB\nSwapTotal:             0 kB",
           {"2|available memory (1500000 KB) is less than 2 GB|# please stop some unnecessary "
            "programs to free up more available memory"},
           "MemFree:          500000 kB\nBuffers:          500000 kB\nCached:           500000 kB"},
          {"no MemAvailable, an odd answer",
           "MemTotal:       65807864 kB",
           {"4|unrecognized memory data: MemFree: lots|"},
           "MemFree: lots"},
          {"a zero MemAvailable is an answer",
           "MemTotal:       65807864 kB\nMemAvailable:          0 kB",
           {"2|available memory (0 KB) is less than 2 GB|# please stop some unnecessary "
            "programs to free up more available memory"}},
      }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // Every row scripts the first command; only rows with more script the MemFree, Buffers and
    // Cached fallback.
    h.fake->On(R"(^cat /proc/meminfo \| grep -E 'MemTotal\|SwapTotal\|MemAvailable'$)",
               row.meminfo);
    if (row.more) {
      h.fake->On(R"(^cat /proc/meminfo \| grep -E '\^\(MemFree\|Buffers\|Cached\):'$)", *row.more);
    }
    EXPECT_EQ(Show(h.Run("Check_Swap_Memory_Configure")), row.want);
    // The fallback must run exactly when a parsed answer lacks MemAvailable, even if its own
    // answer fails to parse, and never for an explicit zero.
    EXPECT_EQ(h.fake->Commands().size(), row.more ? 2u : 1u);
  }
}

TEST_F(SystemTest, TransparentHugePages) {
  struct Row {
    const char* name;
    std::string enabled;
    V want;
  };
  // The always row expects this exact text as the fix.
  const std::string fix = THPFixScript();
  for (const Row& row : std::vector<Row>{
           {"madvise", "always [madvise] never", {"1|Normal|"}},
           {"never", "always madvise [never]", {"1|Normal|"}},
           {"always",
            "[always] madvise never",
            {"3|transparent_hugepage status is 'always', expect 'never'|" + fix}},
           {"no bracket",
            "always madvise never",
            {"4|invalid enabled value of transparent_hugepage: always madvise never|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // The pattern matches the whole test-then-cat command with both paths, so any change to that
    // command must be mirrored here.
    h.fake->On(R"(^\[ -f /sys/kernel/mm/redhat_transparent_hugepage/enabled \] && cat )"
               R"(/sys/kernel/mm/redhat_transparent_hugepage/enabled \|\| cat )"
               R"(/sys/kernel/mm/transparent_hugepage/enabled$)",
               row.enabled);
    EXPECT_EQ(Show(h.Run("Check_THP_Status")), row.want);
  }
  // The fix lands inside the fix script: it must be valid shell.
  EXPECT_EQ(fix.front(), '\n');
  EXPECT_NE(fix.find("Description=Disable Transparent Huge Pages (THP)"), std::string::npos);
  EXPECT_NE(fix.find("WantedBy=basic.target"), std::string::npos);
  halyx::testing::ScopedTempDir dir;
  // Wrapping the fix in an if block checks that it parses inside a larger script; bash -n checks
  // syntax only and runs nothing.
  std::ofstream(dir.Join("fix.sh")) << "if true; then\n" << fix << "\nfi\n";
  EXPECT_EQ(std::system(("bash -n " + dir.Join("fix.sh")).c_str()), 0);
}

TEST_F(SystemTest, CPUInstructionSet) {
  // The arm variants change only the architecture, for which the distro requires no flags.
  testutil::OS centosArm = testutil::kCentOS7;
  centosArm.arch = "aarch64";
  testutil::OS ubuntuArm = testutil::kUbuntu20;
  ubuntuArm.arch = "aarch64";
  // The leading space mimics awk's output; the list has rdtscp but not bmi2.
  const std::string flags = " fpu vme de pse tsc msr pae mce cx8 apic sep mtrr rdtscp lm";
  struct Row {
    const char* name;
    testutil::OS os;
    std::optional<std::string> flags;  // none: no command is expected
    V want;
  };
  for (const Row& row : std::vector<Row>{
           {"CentOS x86_64 without bmi2",
            testutil::kCentOS7,
            flags,
            {"3|[HALYX-508001] not found cpu instruction set: [bmi2]|"}},
           {"CentOS x86_64 without either",
            testutil::kCentOS7,
            std::string(" fpu vme"),
            {"3|[HALYX-508001] not found cpu instruction set: [bmi2 rdtscp]|"}},
           // Its /proc/cpuinfo has "Features" and no "flags": nothing x86 is asked of it.
           {"CentOS arm64 needs none", centosArm, std::nullopt, {"1|Normal|"}},
           {"Ubuntu x86_64 needs only rdtscp", testutil::kUbuntu20, flags, {"1|Normal|"}},
           {"Ubuntu x86_64 without it",
            testutil::kUbuntu20,
            std::string(" fpu rdtscpx"),
            {"3|[HALYX-508001] not found cpu instruction set: [rdtscp]|"}},
           {"Ubuntu arm64 needs none", ubuntuArm, std::nullopt, {"1|Normal|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(row.os);
    if (row.flags) {
      h.fake->On(
          R"(^grep -E '\^flags\.\*' /proc/cpuinfo  \| head -1 \| awk -F':' '\{print \$2\}'$)",
          *row.flags);
    }
    EXPECT_EQ(Show(h.Run("Check_CPU_Instruction_Set")), row.want);
    // Without scripted flags, the check must end before running any command.
    if (!row.flags) {
      EXPECT_TRUE(h.fake->Commands().empty());
    }
  }
}

TEST_F(SystemTest, Port) {
  struct Row {
    const char* name;
    std::string lsof;
    int status;
    V want;
  };
  for (const Row& row : std::vector<Row>{
           {"free", "0", 0, {"1||"}},
           {"in use", "1", 0, {"3|[HALYX-4013] port 26000 already in use|"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // Matches the lsof branch of the probe for this host's port 26000; answer 0 reads as free and
    // 1 as in use.
    h.fake->On("^if command -v lsof .*lsof -nP -i :26000 ", row.lsof, row.status);
    EXPECT_EQ(Show(h.Run("Check_Port")), row.want);
  }
  {
    SCOPED_TRACE("no probe tool");
    Host h(testutil::kCentOS7);
    // Answering -1 for every tool leaves no usable probe, which must yield an error naming the
    // tools tried.
    h.fake->On("^if command -v (lsof|netstat|ss) ", "-1");
    CheckResult r = h.Run("Check_Port");
    EXPECT_EQ(Show(r), V{"4|no available tool for checking port, attempt: [lsof netstat ss]|"});
    EXPECT_TRUE(h.log->Has("failed to check port, error: ")) << h.log->All();
  }
  {
    SCOPED_TRACE("a probe that hangs ends with the check's context");
    Host h(testutil::kCentOS7);
    // The first lsof answer is delayed 30 seconds. Cancelling after 50 ms must end the check in
    // under 5 seconds with ExecuteError, so the ctx must reach the probe.
    h.fake->OnDelay("^if command -v lsof ", std::chrono::seconds(30))
        .On("^if command -v lsof ", "0");
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    // The checker comes from its factory so that Check can be called directly with the cancellable
    // context.
    CheckResult r = checkerFactories().at("Check_Port")(h.inst, h.log)->Check(ctx, {});
    auto took = std::chrono::steady_clock::now() - t0;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(r.Level(), MsgLevel::ExecuteError);
  }
  {
    SCOPED_TRACE("a port out of range runs nothing");
    // 70000 is out of range for the host's port, so no command may run.
    Host h(testutil::kCentOS7, 70000);
    EXPECT_EQ(h.Run("Check_Port").Level(), MsgLevel::ExecuteError);
    EXPECT_TRUE(h.fake->Commands().empty());
  }
}

TEST_F(SystemTest, Selinux) {
  const std::string running =
      "3|selinux mode is Enforcing|setenforce 0; sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' "
      "/etc/selinux/config";
  const std::string conf =
      "3|selinux mode in /etc/selinux/config is 'enforcing'|sed -i "
      "'s/SELINUX=enforcing/SELINUX=disabled/g' /etc/selinux/config";
  struct Row {
    const char* name;
    std::string getenforce, config;
    V want;
  };
  // A getenforce answer starts with the path from command -v and ends with the mode, matching how
  // the check reads from the last line.
  for (const Row& row : std::vector<Row>{
           {"enforcing", "/usr/sbin/getenforce\nEnforcing", "SELINUX=enforcing", {running}},
           {"permissive but configured enforcing",
            "/usr/sbin/getenforce\nPermissive",
            "SELINUX=enforcing",
            {conf}},
           {"disabled", "/usr/sbin/getenforce\nDisabled", "SELINUX=disabled", {"1||"}},
           {"no tool and no file", "", "", {"1||"}},
       }) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    // Both commands are scripted for every row; the file's answer matters only when the running
    // mode is not Enforcing.
    h.fake->On("^if command -v getenforce; then getenforce; fi$", row.getenforce)
        .On("^if test -f /etc/selinux/config; then grep -Eo", row.config);
    EXPECT_EQ(Show(h.Run("Check_Selinux")), row.want);
  }
  Host h(testutil::kCentOS7);
  // A failing first command must stop the check with ExecuteError and the shared log prefix.
  h.fake->On("^if command -v getenforce", "", 1);
  EXPECT_EQ(h.Run("Check_Selinux").Level(), MsgLevel::ExecuteError);
  EXPECT_TRUE(h.log->Has("failed to check selinux, error: ")) << h.log->All();
}

}  // namespace
}  // namespace halyx::oschecker
