// The package and tool check: the five dialects' parsers, the software mode and the tools
// precheck against scripted package managers.
#include "pkg/check/oschecker/packages.h"

#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "internal/errx/errx.h"
#include "pkg/check/oschecker/checks_test.h"
#include "pkg/check/oschecker/oschecker.h"

namespace halyx::oschecker {
namespace {

using testutil::CheckTest;
using testutil::Host;
using testutil::Show;
using V = std::vector<std::string>;

// Shares the CheckTest fixture; each case below builds its own scripted Host.
class PackagesTest : public CheckTest {};

// Each row feeds lines straight to one parser, with no host or command involved.
TEST_F(PackagesTest, Parsers) {
  struct Row {
    const char* name;
    PkgParser parse;
    std::string pkg;
    V lines;
    std::string version;
    bool found;
  };
  // The negative rows pin each dialect's matching rule: rpm wants the exact name, apt the exact
  // name before the slash, and zypper a Yes on its Installed line; a line without a second
  // space-separated field never matches.
  for (const Row& row : std::vector<Row>{
           {"rpm exact name",
            parseRpmOutput,
            "bison",
            {"bison-devel 3.1", "bison 3.0.4"},
            "3.0.4",
            true},
           {"rpm prefix only", parseRpmOutput, "bison", {"bison-devel 3.1"}, "", false},
           {"yum arch suffix and release",
            parseYumOutput,
            "flex",
            {"flex.x86_64 2.5.37-6.el7"},
            "2.5.37",
            true},
           {"yum epoch", parseYumOutput, "patch", {"patch.x86_64 1:2.7.6-11"}, "2.7.6", true},
           {"dpkg arch suffix",
            parseDpkgOutput,
            "libncurses5",
            {"libncurses5:amd64 6.1-1ubuntu1.18.04"},
            "6.1",
            true},
           {"apt suite after the slash",
            parseAptOutput,
            "libaio1",
            {"libaio1/focal,now 0.3.112-5"},
            "0.3.112",
            true},
           {"apt other package",
            parseAptOutput,
            "libaio1",
            {"libaio1t64/now 0.3.113-5"},
            "",
            false},
           {"zypper installed",
            parseZypperOutput,
            "patch",
            {"Version        : 2.7.6-1.1", "Installed      : Yes"},
            "2.7.6",
            true},
           {"zypper not installed",
            parseZypperOutput,
            "patch",
            {"Version        : 2.7.6-1.1", "Installed      : No"},
            "",
            false},
           {"one field lines and nothing printed", parseYumOutput, "flex", {"flex", ""}, "", false},
       }) {
    SCOPED_TRACE(row.name);
    auto [v, found] = row.parse(row.pkg, row.lines);
    EXPECT_EQ(v, row.version);
    EXPECT_EQ(found, row.found);
  }
  // Pins the table at five dialects, so a new entry has to be counted here too.
  ASSERT_EQ(pkgManagers().size(), 5u);
  // The doubled percent signs of the rpm query come out single.
  EXPECT_EQ(Sprintf(pkgManagers().at("rpm").CmdFmt, "bison"),
            "rpm -qa --queryformat \"%{NAME} %{VERSION}\\n\" | grep bison || echo ''");
}

// Answers the yum query of every default software.
void Yum(Host& h, std::map<std::string, std::string> over = {}) {
  // One line per default package in yum's two-column form, every version new enough to pass. On
  // CentOS the keys are the queried names, which are the names themselves.
  std::map<std::string, std::string> lines = {
      {"flex", "flex.x86_64 2.5.37-6.el7"},
      {"bison", "bison.x86_64 3.0.4-2.el7"},
      {"ncurses-devel", "ncurses-devel.x86_64 5.9-14.20130511.el7_4"},
      {"glibc-devel", "glibc-devel.x86_64 2.17-326.el7_9"},
      {"patch", "patch.x86_64 2.7.1-12.el7_7"},
      {"libaio", "libaio.x86_64 0.3.109-13.el7"},
      {"numactl", "numactl.x86_64 2.0.12-5.el7"}};
  // Overrides replace a line or add one; an empty line makes that package read as absent.
  for (auto& [k, v] : over) lines[k] = v;
  for (auto& [pkg, line] : lines) {
    // Each pattern is quoted and anchored at both ends, so it answers only the exact query
    // checkSoftware builds, and any change to CmdFmt makes these cases fail instead of matching
    // loosely.
    h.fake->On("^" +
                   RE2::QuoteMeta("yum list installed | grep ^" + pkg +
                                  " | awk '{print $1,$2}' || echo ''") +
                   "$",
               line);
  }
}

TEST_F(PackagesTest, Softwares) {
  {
    SCOPED_TRACE("all present");
    Host h(testutil::kCentOS7);
    Yum(h);
    CheckResult r = h.Run("Check_Dependent_Package");
    // One OK message per default package, and the default list holds seven.
    EXPECT_EQ(r.Messages.size(), 7u);
    EXPECT_EQ(r.Level(), MsgLevel::OK);
  }
  {
    SCOPED_TRACE("older, missing and unreadable versions");
    Host h(testutil::kCentOS7);
    // Three faults at once: bison older than required, numactl with no output, and patch with text
    // that CompareVersion rejects.
    Yum(h, {{"bison", "bison.x86_64 2.6-1"}, {"numactl", ""}, {"patch", "patch.x86_64 x.y"}});
    CheckResult r = h.Run("Check_Dependent_Package");
    V bad;
    // Show renders a message as level|text|fix; OK messages render as "1||" and are dropped so
    // that only findings remain.
    for (const std::string& m : Show(r)) {
      if (m != "1||") bad.push_back(m);
    }
    // The order follows the software list, not the override map. The unreadable version gives
    // ExecuteError with no fix, and the list goes on after it.
    EXPECT_EQ(bad, (V{"2|package 'bison' version=2.6, expect 2.7 or newer|yum install -y bison",
                      "4|package 'patch': Malformed version: x.y|",
                      "3|not found package: numactl|yum install -y numactl"}));
    // Only Abnormal findings are logged, so numactl, missing at level 3, shows up in the log.
    EXPECT_TRUE(h.log->Has("not found package: numactl")) << h.log->All();
  }
  {
    SCOPED_TRACE("Debian names through apt");
    Host h(testutil::kDebian12);
    auto apt = [](const std::string& p) {
      return "^" +
             RE2::QuoteMeta("apt list --installed 2>/dev/null | grep ^" + p +
                            " | awk '{print $1,$2}' || echo ''") +
             "$";
    };
    // The apt patterns use the Debian names glibc, libncurses5 and libaio1; a query that kept the
    // default names would match no pattern.
    for (const char* p : {"flex", "bison", "glibc", "patch", "numactl"}) {
      h.fake->On(apt(p), std::string(p) + "/stable,now 9.9-1");
    }
    h.fake->On(apt("libncurses5"), "libncurses5/stable,now 6.4-4");
    h.fake->On(apt("libaio1"), "");
    CheckResult r = h.Run("Check_Dependent_Package");
    // numactl, last in the list, still comes back OK after libaio1 is missing, because a missing
    // package does not stop the loop.
    EXPECT_EQ(Show(r.Messages.back()), "1||");
    // The message names libaio1 because the Debian rename replaces Name itself, not only the
    // queried name.
    EXPECT_EQ(Show(r.Messages.at(5)), "3|not found package: libaio1|apt install -y libaio1");
    // The shared default list keeps its own names.
    EXPECT_EQ(platform::Default().DefaultRequires.Softwares.at(5).Name, "libaio");
  }
  {
    SCOPED_TRACE("Debian names through dpkg");
    // Same Debian host but with dpkg as its manager, which also selects the Debian names.
    testutil::OS dpkg = testutil::kDebian12;
    dpkg.pkg = "dpkg";
    Host h(dpkg);
    auto query = [](const std::string& p) {
      return "^" + RE2::QuoteMeta("dpkg -l | grep " + p + " | awk '{print $2,$3}' || echo ''") +
             "$";
    };
    for (const char* p : {"flex", "bison", "glibc", "patch", "numactl"}) {
      h.fake->On(query(p), std::string(p) + ":amd64 9.9-1");
    }
    h.fake->On(query("libncurses5"), "libncurses5:amd64 6.1-1ubuntu1.18.04");
    h.fake->On(query("libaio1"), "libaio1t64:amd64 0.3.113-5");  // a prefix counts for dpkg
    CheckResult r = h.Run("Check_Dependent_Package");
    EXPECT_EQ(r.Messages.size(), 7u);
    EXPECT_EQ(r.Level(), MsgLevel::OK) << ::testing::PrintToString(Show(r));
    // Exactly one query per package.
    EXPECT_EQ(h.fake->Commands().size(), 7u);
  }
  {
    SCOPED_TRACE("zypper");
    Host h(testutil::kSles15);
    auto query = [](const std::string& p) {
      return "^" +
             RE2::QuoteMeta("zypper info " + p + " | grep -E 'Version|Installed'  || echo ''") +
             "$";
    };
    // zypper hosts keep the default names, and libaio is queried as libaio1 through its PkgName.
    for (const char* p : {"flex", "bison", "ncurses-devel", "glibc-devel", "patch", "numactl"}) {
      h.fake->On(query(p), "Version        : 9.9-1.1\nInstalled      : Yes");
    }
    h.fake->On(query("libaio1"), "Version        : 0.3.109-1.1\nInstalled      : No");
    CheckResult r = h.Run("Check_Dependent_Package");
    ASSERT_EQ(r.Messages.size(), 7u);
    // Name appears in the message and PkgName in the fix, using zypper's install form without -y.
    EXPECT_EQ(Show(r.Messages.at(5)), "3|not found package: libaio|zypper install libaio1");
  }
  {
    SCOPED_TRACE("a failing query");
    Host h(testutil::kCentOS7);
    // Exit status 1 on every yum query makes exec fail, so the first package aborts the run into a
    // single error result.
    h.fake->On("^yum list installed", "", 1);
    CheckResult r = h.Run("Check_Dependent_Package");
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].Level, MsgLevel::ExecuteError);
  }
}

TEST_F(PackagesTest, ToolsPrecheck) {
  CheckOption pre;
  pre.precheck = true;
  {
    SCOPED_TRACE("CentOS without lsof; ufw is not looked at");
    Host h(testutil::kCentOS7);
    // The lsof pattern is registered before the catch-all, which answers every other tool with a
    // path.
    h.fake->On("^command -v python3.6 \\|\\| command -v python3.7", "/usr/bin/python3.6")
        .On("^command -v lsof ", "")
        .On("^command -v [a-z0-9]+ \\|\\| echo -n ''$", "/usr/bin/x");
    CheckResult r = h.Run("Check_Dependent_Package", pre);
    // Only lsof is reported, because python is found and ufw is skipped on CentOS.
    EXPECT_EQ(Show(r), V{"3|not found tool: lsof|yum install -y lsof"});
    // lsof is required at level Abnormal, so its install command is the fix at that level.
    EXPECT_EQ(r.getFixCmd(MsgLevel::Abnormal), "yum install -y lsof");
    for (const std::string& c : h.fake->Commands()) EXPECT_EQ(c.find("ufw"), std::string::npos);
  }
  {
    SCOPED_TRACE("Debian: python by family, a tool by its package");
    Host h(testutil::kDebian12);
    h.fake->On("^command -v python3.6", "")
        .On("^command -v ifconfig ", "")
        .On("^command -v ufw ", "")
        .On("^command -v [a-z0-9]+ \\|\\| echo -n ''$", "/usr/bin/x");
    // Findings come in tool-list order: python at Warning with the Debian package name, ufw
    // checked because the host is Debian, and ifconfig missing with its PkgName net-tools in the
    // fix.
    EXPECT_EQ(Show(h.Run("Check_Dependent_Package", pre)),
              (V{"2|not found python3.6 or python3.7|apt install -y python3.6",
                 "3|not found tool: ufw|apt install -y ufw",
                 "3|not found tool: ifconfig|apt install -y net-tools"}));
  }
  {
    SCOPED_TRACE("SUSE python");
    Host h(testutil::kSles15);
    // On SUSE the python package is python36-base; python is first in the tool list, so its
    // finding comes first.
    h.fake->On("^command -v python3.6", "").On("^command -v [a-z0-9]+ \\|\\| echo -n ''$", "/x");
    CheckResult r = h.Run("Check_Dependent_Package", pre);
    ASSERT_FALSE(r.Messages.empty());
    EXPECT_EQ(Show(r.Messages[0]),
              "2|not found python3.6 or python3.7|zypper install python36-base");
  }
  {
    SCOPED_TRACE("a failing probe carries no fix");
    Host h(testutil::kCentOS7);
    // Exit status 255 on every probe fails the first exec, so the run becomes an error result with
    // no Abnormal fix.
    h.fake->On("^command -v", "", 255);
    CheckResult r = h.Run("Check_Dependent_Package", pre);
    EXPECT_EQ(r.Level(), MsgLevel::ExecuteError);
    EXPECT_EQ(r.getFixCmd(MsgLevel::Abnormal), "");
  }
}

// Loads a profile whose names are shell text or look like options, and checks that each is refused
// before any command is built.
TEST_F(PackagesTest, ProfileNamesNeverReachACommand) {
  halyx::testing::ScopedTempDir home;
  // In the softwares, "x$(id)" fails on its name, flex fails on its pkg_name "-v", and numactl is
  // valid. In the tools, "lsof;reboot" fails on its name and ifconfig fails on its package "net
  // tools".
  std::ofstream(home.Join("debian12.yaml"))
      << "seq_id: 9912011\nos_id: debian\nmajor_version: \"12\"\narch: x86_64\n"
         "pretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
         "  arch: x86_64\nrequired_softwares:\n  - name: \"x$(id)\"\n    level: 3\n"
         "  - name: flex\n    level: 2\n    pkg_name: \"-v\"\n  - name: numactl\n    level: 3\n"
         "required_tools:\n  - name: \"lsof;reboot\"\n    level: 3\n  - name: ifconfig\n"
         "    level: 3\n    pkg_name: \"net tools\"\n";
  ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom(home.path())));
  Host h(testutil::kDebian12);
  // Only the numactl query is answered, since numactl is the one name that passes.
  h.fake->On("grep \\^numactl ", "numactl/stable,now 2.0.16-1");
  EXPECT_EQ(Show(h.Run("Check_Dependent_Package")),
            (V{"4|invalid package name \"x$(id)\"|", "4|invalid package name \"-v\"|", "1||"}));
  CheckOption pre;
  pre.precheck = true;
  EXPECT_EQ(Show(h.Run("Check_Dependent_Package", pre)),
            (V{"4|invalid tool name \"lsof;reboot\"|", "4|invalid tool name \"net tools\"|"}));
  // Across both runs, the numactl query is the only command issued.
  EXPECT_EQ(h.fake->Commands().size(), 1u);
  ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom("")));
}

// A profile's level grades a missing package; one out of range still grades it, so the count
// and the install gate see it.
TEST_F(PackagesTest, ProfileLevelsOutOfRange) {
  struct Row {
    const char* level;
    MsgLevel want;
  };
  // Each level passes through level(): below OK gives Warning, above ExecuteError gives Abnormal,
  // and 2 to 4 stand as given.
  for (const Row& row : std::vector<Row>{{"0", MsgLevel::Warning},
                                         {"-3", MsgLevel::Warning},
                                         {"2", MsgLevel::Warning},
                                         {"3", MsgLevel::Abnormal},
                                         {"4", MsgLevel::ExecuteError},
                                         {"5", MsgLevel::Abnormal},
                                         {"99", MsgLevel::Abnormal}}) {
    SCOPED_TRACE(row.level);
    halyx::testing::ScopedTempDir home;
    // The profile's single software and single tool share the row's level, so each run grades
    // exactly one finding.
    std::ofstream(home.Join("centos7.yaml"))
        << "seq_id: 9907011\nos_id: centos\nmajor_version: \"7\"\narch: x86_64\n"
           "pretty_name: CentOS 7\npkg_manager: yum\navailable_vendor:\n  os: CentOS\n"
           "  arch: x86_64\nrequired_softwares:\n  - name: numactl\n    level: "
        << row.level << "\nrequired_tools:\n  - name: lsof\n    level: " << row.level << "\n";
    ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom(home.path())));
    Host h(testutil::kCentOS7);
    // Empty answers make both numactl and lsof read as missing.
    h.fake->On("^yum list installed \\| grep \\^numactl ", "").On("^command -v lsof ", "");
    CheckResult r = h.Run("Check_Dependent_Package");
    ASSERT_EQ(r.Messages.size(), 1u);
    EXPECT_EQ(r.Messages[0].Level, row.want);
    // Whatever level the profile gave, the overall level of the result has a printable name.
    EXPECT_FALSE(consts::String(r.Level()).empty());
    CheckOption pre;
    pre.precheck = true;
    CheckResult tools = h.Run("Check_Dependent_Package", pre);
    ASSERT_EQ(tools.Messages.size(), 1u);
    EXPECT_EQ(tools.Messages[0].Level, row.want);
  }
  ASSERT_TRUE(halyx::testing::IsOk(initialize::LoadPlatformFrom("")));
}

}  // namespace
}  // namespace halyx::oschecker

namespace halyx::oschecker {
namespace {

// The precheck through the runner: one host of two lacks a tool of level Abnormal, so the
// run stops with 4010 before any check and the fix script holds that host's install command.
TEST_F(PackagesTest, PrecheckStopsTheRun) {
  // Two database servers on separate hosts; the factory gives each host its own scripted executor.
  auto config = std::make_shared<v1::Config>();
  config->Global = std::make_shared<v1::Global>();
  config->Global->ClusterName = "c1";
  for (const char* h : {"10.78.0.1", "10.78.0.2"}) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = h;
    config->DBServers.push_back(s);
  }
  auto factory = [](const std::string& host,
                    const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    auto f = std::make_shared<testing::FakeExecutor>(host);
    const testutil::OS& os = testutil::kCentOS7;
    // These are enough answers for the host to be identified from the CentOS 7 release files as
    // x86_64 with yum, and for it to pass the python probe.
    f->On("for v in", os.release_file)
        .On(R"(^\[ -f /etc/os-release \])", os.os_release)
        .On("getconf LONG_BIT", "64")
        .On("uname -m", "x86_64")
        .On("for item in", "yum")
        .On("command -v lscpu", "/usr/bin/lscpu")
        .On("^lscpu", "Intel")
        .On("^hostname$", "node-" + host)
        .On("^command -v python3.6", "/usr/bin/python3.6");
    // Only the second host lacks lsof. This is registered before the catch-all that gives every
    // other command -v a path.
    if (host == "10.78.0.2") f->On("^command -v lsof ", "");
    f->On("^command -v ", "/usr/bin/tool");
    return executor::ExecutorPtr(f);
  };
  CmdOption opt;
  // All check items are requested, yet the run ends at the precheck, which the empty results below
  // confirm.
  opt.ItemNumbers.assign(consts::AllCheckItems.begin(), consts::AllCheckItems.end());
  opt.Config = config;
  // Printing and writing the fix file are both skipped; the fix script is read back through
  // DumpFixCmds instead.
  opt.SkipPrintResults = true;
  opt.SkipGenerateFix = true;
  auto c = NewOSChecker(opt, std::make_shared<halyx::testing::CaptureLogger>(), factory);
  ASSERT_TRUE(halyx::testing::IsOk(c));
  Error err = (*c)->Run(Context::Background());
  EXPECT_TRUE(errx::Is(err, errx::ErrCheckOSNotSatisfied)) << err.Message();
  EXPECT_TRUE((*c)->GetResults().empty());
  std::ostringstream script;
  ASSERT_TRUE(halyx::testing::IsOk((*c)->DumpFixCmds(script)));
  // The script holds a section for the failing host only, ending with its install command and exit
  // 0; the passing host is not named at all.
  EXPECT_NE(script.str().find("# fix suggestions for host: 10.78.0.2\n"), std::string::npos);
  EXPECT_NE(script.str().find("\nyum install -y lsof\nexit 0\n"), std::string::npos);
  EXPECT_EQ(script.str().find("10.78.0.1"), std::string::npos);
}

}  // namespace
}  // namespace halyx::oschecker
