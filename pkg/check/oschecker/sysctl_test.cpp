// The kernel-parameter check against scripted /proc/sys values, the core-file pattern and
// RemoveIPC.
#include <re2/re2.h>

#include <map>
#include <optional>

#include "pkg/check/oschecker/checks_test.h"

namespace halyx::oschecker {
namespace {

using testutil::CheckTest;
using testutil::Host;
using testutil::Show;

// Values that pass every rule with 16314532 kB of memory.
std::map<std::string, std::string> Passing() {
  // Each value is at or inside its rule at 16314532 kB of memory, the amount that Script answers
  // for the MemTotal query.
  return {
      {"net.ipv4.tcp_max_tw_buckets", "10000"},
      {"net.ipv4.tcp_tw_reuse", "1"},
      {"net.ipv4.tcp_tw_recycle", "1"},
      {"net.ipv4.tcp_keepalive_time", "30"},
      {"net.ipv4.tcp_keepalive_intvl", "30"},
      {"net.ipv4.tcp_keepalive_probes", "9"},
      {"net.ipv4.tcp_retries1", "5"},
      {"net.ipv4.tcp_retries2", "12"},
      {"net.ipv4.tcp_rmem", "8192\t250000\t16777216"},
      {"net.ipv4.tcp_wmem", "8192 250000 16777216"},
      {"net.ipv4.tcp_max_syn_backlog", "65535"},
      {"net.ipv4.tcp_syncookies", "1"},
      {"net.ipv4.tcp_fin_timeout", "60"},
      {"net.ipv4.tcp_sack", "1"},
      {"net.ipv4.tcp_timestamps", "1"},
      {"net.ipv4.tcp_syn_retries", "5"},
      {"net.ipv4.tcp_synack_retries", "5"},
      {"net.core.netdev_max_backlog", "65535"},
      {"net.core.somaxconn", "65535"},
      {"net.core.wmem_max", "1048576"},
      {"net.core.rmem_max", "1048576"},
      {"net.core.wmem_default", "262144"},
      {"net.core.rmem_default", "262144"},
      {"vm.min_free_kbytes", "815726"},
      {"vm.overcommit_memory", "0"},
      {"vm.extfrag_threshold", "500"},
      {"vm.overcommit_ratio", "90"},
      {"kernel.sem", "250 6400000 1000 25600"},
      {"kernel.shmall", "1073741824"},
      {"kernel.shmmax", "4398046511104"},
  };
}

// Builds the same two-line fix text the check produces for /etc/sysctl.conf, including the two
// spaces before ">>".
std::string Fix(const std::string& name, const std::string& value) {
  return "sed -i '/" + name + "/d' /etc/sysctl.conf\necho " + name + " = " + value +
         "  >> /etc/sysctl.conf";
}

const std::string kCoreAbnormal =
    "3|[HALYX-508003] bad sysctl config 'kernel.core_pattern', because can not combine with "
    "'abrt-hook-ccpp'|" +
    Fix("kernel.core_pattern", "/var/log/coredump/%e.%p.%u.%t.core");
const std::string kIPCAbnormal =
    "3|[HALYX-508004] the value of RemoveIPC must be 'no'|\nsed -i '/RemoveIPC/d' "
    "/etc/systemd/logind.conf\necho RemoveIPC=no  >> /etc/systemd/logind.conf";

struct Row {
  const char* name;
  // The map overrides Passing for this row only; none is scripted as the "not found" answer the
  // check gets for an absent file.
  std::map<std::string, std::optional<std::string>> values;  // none: the file is missing
  std::vector<std::string> findings;                         // the messages not OK, in order
  // 31 is the message count of an all-pass run; skipping a parameter makes it 30, and
  // overcommit_memory=2 adds the ratio rule for 32.
  size_t count = 31;                                         // all messages
  std::string conf_core = "";                                // grep of /etc/sysctl.conf
  std::string proc_core = "core";
  // The default has a commented "yes" followed by an active "no", so the active line decides and
  // the row passes.
  std::string logind = "#RemoveIPC yes\nRemoveIPC no";
  std::string log = "";  // a log line the row expects
};

class SysctlTest : public CheckTest {
 protected:
  // The row's values are merged over Passing, then each /proc/sys read is scripted by quoting the
  // exact shell test prefix the check sends, so a name cannot match another parameter's read.
  void Script(Host& h, const Row& row) {
    auto values = Passing();
    for (const auto& [name, v] : row.values) values[name] = v.value_or("not found");
    for (const auto& [name, v] : values) {
      std::string path = "/proc/sys/" + name;
      std::replace(path.begin(), path.end(), '.', '/');
      h.fake->On("^" + RE2::QuoteMeta("[ -f " + path + " ] && cat " + path + " ||"), v);
    }
    // The last pattern quotes the full logind command and anchors both ends, so only that exact
    // pipeline gets row.logind.
    h.fake->On("grep 'MemTotal'", "16314532")
        .On("^grep kernel.core_pattern /etc/sysctl.conf", row.conf_core)
        .On("^cat /proc/sys/kernel/core_pattern$", row.proc_core)
        .On("^" +
                RE2::QuoteMeta(
                    "test -f /etc/systemd/logind.conf && grep RemoveIPC "
                    "/etc/systemd/logind.conf | awk -F'=' '{print $1,d$2}' || echo -n ''") +
                "$",
            row.logind);
  }
};

TEST_F(SysctlTest, GradesEveryRule) {
  // Rows cover the tab-separated tuple kept in the shown value, hard versus soft levels, the
  // one-percent "ae" tolerance, the tcp_tw_recycle default, a dependency that brings in a rule, an
  // unparsable value at level 4 that grades only its own rule, and the core-pattern and RemoveIPC
  // edges.
  const std::vector<Row> rows = {
      {"all pass: one OK message per compared rule and the two sub-checks", {}, {}},
      {"tabs in a tuple stay in the shown value",
       {{"net.ipv4.tcp_rmem", "4096\t131072\t6291456"}},
       {"2|net.ipv4.tcp_rmem=4096\t131072\t6291456, expect 8192 250000 16777216|" +
        Fix("net.ipv4.tcp_rmem", "8192 250000 16777216")}},
      {"a hard tuple field below its value",
       {{"kernel.sem", "32000 1024000000 500 32000"}},
       {"3|kernel.sem=32000 1024000000 500 32000, expect 250 6400000 1000 25600|" +
        Fix("kernel.sem", "250 6400000 1000 25600")}},
      {"between hard and soft",
       {{"kernel.shmall", "3000000"}},
       {"2|kernel.shmall=3000000, expect 1073741824|" + Fix("kernel.shmall", "1073741824")}},
      {"below hard still shows the soft value",
       {{"kernel.shmall", "1000000"}},
       {"3|kernel.shmall=1000000, expect 1073741824|" + Fix("kernel.shmall", "1073741824")}},
      {"ae within one percent", {{"net.ipv4.tcp_retries2", "11"}}, {}},
      {"ae outside",
       {{"net.ipv4.tcp_retries2", "13"}},
       {"2|net.ipv4.tcp_retries2=13, expect 12|" + Fix("net.ipv4.tcp_retries2", "12")}},
      {"tcp_tw_recycle missing counts as 1", {{"net.ipv4.tcp_tw_recycle", std::nullopt}}, {}},
      {"a missing parameter is skipped",
       {{"net.ipv4.tcp_sack", std::nullopt}},
       {},
       30,
       "",
       "core",
       "#RemoveIPC yes\nRemoveIPC no",
       "not found net.ipv4.tcp_sack, skip"},
      {"overcommit 2 brings in its ratio",
       {{"vm.overcommit_memory", "2"}, {"vm.overcommit_ratio", "50"}},
       {"2|vm.overcommit_memory=2, expect 0|" + Fix("vm.overcommit_memory", "0"),
        "2|vm.overcommit_ratio=50, expect 90|" + Fix("vm.overcommit_ratio", "90")},
       32},
      {"the memory formula",
       {{"vm.min_free_kbytes", "815725"}},
       {"2|vm.min_free_kbytes=815725, expect 815726|" + Fix("vm.min_free_kbytes", "815726")}},
      {"a value that is no number grades its rule only",
       {{"net.core.somaxconn", "65535x"}},
       {"4|net.core.somaxconn: parse \"65535x\" as an unsigned number failed|"}},
      {"core pattern piped to abrt in /proc",
       {},
       {kCoreAbnormal},
       31,
       "",
       "|/usr/libexec/abrt-hook-ccpp %s %c %p %u %g %t e"},
      {"core pattern piped to abrt in sysctl.conf",
       {},
       {kCoreAbnormal},
       31,
       "kernel.core_pattern = |/usr/libexec/abrt-hook-ccpp %s"},
      {"abrt without a pipe is fine", {}, {}, 31, "", "/var/abrt-hook-ccpp/core"},
      {"RemoveIPC commented yes only", {}, {kIPCAbnormal}, 31, "", "core", "#RemoveIPC yes"},
      {"RemoveIPC active yes after commented no",
       {},
       {kIPCAbnormal},
       31,
       "",
       "core",
       "#RemoveIPC no\nRemoveIPC yes"},
      {"an odd RemoveIPC line is ignored",
       {},
       {},
       31,
       "",
       "core",
       "RemoveIPC\n#RemoveIPC no",
       "invalid RemoveIPC config line: RemoveIPC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Host h(testutil::kCentOS7);
    Script(h, row);
    CheckResult r = h.Run("Check_SysCtl_Parameter");
    std::vector<std::string> findings;
    // OK messages from this check have empty text and no fix, so dropping "1||" leaves only the
    // findings.
    for (const std::string& m : Show(r)) {
      if (m != "1||") findings.push_back(m);
    }
    EXPECT_EQ(findings, row.findings);
    // On a count mismatch the whole log is printed to help locate the extra or missing message.
    EXPECT_EQ(r.Messages.size(), row.count) << h.log->All();
    if (!row.log.empty()) {
      EXPECT_TRUE(h.log->Has(row.log)) << h.log->All();
    }
  }
}

// An all-pass run has level OK and neither Warning text nor a fix command to show.
TEST_F(SysctlTest, AllPassShowsAnEmptyHostTextAndNoFix) {
  Host h(testutil::kDebian12);
  Script(h, Row{"", {}, {}});
  CheckResult r = h.Run("Check_SysCtl_Parameter");
  EXPECT_EQ(r.Level(), MsgLevel::OK);
  EXPECT_EQ(r.getMessage(MsgLevel::Warning), "");
  EXPECT_EQ(r.getFixCmd(MsgLevel::Warning), "");
}

// The failing command answers "boom" with a nonzero status, and the whole check is expected to
// collapse into one ExecuteError that carries that text and to log the failure.
TEST_F(SysctlTest, FailuresEndTheCheck) {
  struct Case {
    const char* name;
    std::string pattern;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"a parameter read", "/proc/sys/net/ipv4/tcp_sack", 1},
           {"the sysctl.conf grep", "^grep kernel.core_pattern", 2},
           {"the logind read", "^test -f /etc/systemd/logind.conf", 1},
       }) {
    SCOPED_TRACE(c.name);
    Host h(testutil::kOpenEuler22);
    // The failing pattern is registered before Script adds the working answers.
    h.fake->On(c.pattern, "boom", c.status);
    Script(h, Row{"", {}, {}});
    CheckResult r = h.Run("Check_SysCtl_Parameter");
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].Level, MsgLevel::ExecuteError);
    EXPECT_NE(r.Messages[0].Msg.find("boom"), std::string::npos) << r.Messages[0].Msg;
    EXPECT_TRUE(h.log->Has("failed to check sysctl configs, error: ")) << h.log->All();
  }
}

TEST_F(SysctlTest, PlatformEdges) {
  // Copies the SLES 15 host and overrides its release files so that the parsed release is "15.1".
  testutil::OS sles151 = testutil::kSles15;
  sles151.os_release =
      "NAME=\"SLES\"\nVERSION=\"15-SP1\"\nVERSION_ID=\"15.1\"\nID=\"sles\"\nID_LIKE=\"suse\"";
  sles151.release_file =
      "SuSE-release\nSUSE Linux Enterprise Server 15 (x86_64)\nVERSION = 15\nPATCHLEVEL = 1";
  testutil::OS rhel72{
      "NAME=\"Red Hat Enterprise Linux Server\"\nVERSION=\"7.2 (Maipo)\"\nID=\"rhel\"\n"
      "VERSION_ID=\"7.2\"\nPRETTY_NAME=\"Red Hat Enterprise Linux Server 7.2 (Maipo)\"",
      "redhat-release\nRed Hat Enterprise Linux Server release 7.2 (Maipo)", "yum"};
  {
    SCOPED_TRACE("SUSE with a release ending in .1 skips vm.extfrag_threshold");
    Host h(sles151);
    // Guards the premise: the skip depends on the release text ending in ".1".
    ASSERT_EQ(h.distro.Release, "15.1");
    Script(h, Row{"", {{"vm.extfrag_threshold", "1"}}, {}});
    CheckResult r = h.Run("Check_SysCtl_Parameter");
    // One message fewer than an all-pass run, and no command mentions extfrag, so the failing
    // value "1" is never read.
    EXPECT_EQ(r.Messages.size(), 30u);
    EXPECT_EQ(r.Level(), MsgLevel::OK);
    for (const std::string& c : h.fake->Commands()) EXPECT_EQ(c.find("extfrag"), std::string::npos);
  }
  {
    SCOPED_TRACE("the same value elsewhere is graded");
    Host h(testutil::kSles15);
    Script(h, Row{"", {{"vm.extfrag_threshold", "1"}}, {}});
    CheckResult r = h.Run("Check_SysCtl_Parameter");
    // On plain SLES 15 the same value is graded, and the Warning fix ends with "\nsysctl -p" after
    // the sysctl.conf edit.
    EXPECT_EQ(r.getFixCmd(MsgLevel::Warning), Fix("vm.extfrag_threshold", "500") + "\nsysctl -p");
  }
  {
    SCOPED_TRACE("RHEL 7.2 without any RemoveIPC line");
    Host h(rhel72);
    Row row{"", {}, {}};
    row.logind = "";
    Script(h, row);
    CheckResult r = h.Run("Check_SysCtl_Parameter");
    // With no RemoveIPC line on RHEL 7.2, the RemoveIPC finding is the last message.
    EXPECT_EQ(Show(r.Messages.back()), kIPCAbnormal);
  }
  {
    SCOPED_TRACE("elsewhere no line means the default");
    Host h(testutil::kCentOS7);
    Row row{"", {}, {}};
    row.logind = "";
    Script(h, row);
    // With the same empty answer on CentOS 7 (not 7.2), no finding is expected and the overall
    // level stays OK.
    EXPECT_EQ(h.Run("Check_SysCtl_Parameter").Level(), MsgLevel::OK);
  }
}

}  // namespace
}  // namespace halyx::oschecker
