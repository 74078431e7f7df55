// A full host check of three real lab hosts over SSH: every item graded on every host, the fix
// script written and valid shell, and a second run giving the same report.
//
// The lab hosts run Debian 12, for which an operator adds an OS profile. They share the
// machine's CPU, whose flags differ between machines, so the test sets the flags each host
// shows: the first lacks the instructions the database asks for, the others have them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/initialize/load_platform.h"
#include "internal/util/util.h"
#include "pkg/check/oschecker/oschecker.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::oschecker {
namespace {

using halyx::testing::IsOk;

class OSCheckerLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    consts::NoColor = true;
    lab::SetUpSSH();
    dir_ = new halyx::testing::ScopedTempDir();
    std::ofstream(dir_->Join("debian12.yaml"))
        << "seq_id: 9912020\nos_id: debian\nmajor_version: \"12\"\narch: x86_64\n"
           "pretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: CentOS\n"
           "  arch: x86_64\n";
    ASSERT_TRUE(IsOk(initialize::LoadPlatformFrom(dir_->path())));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (lab::Current().DirectCount() < 3) GTEST_SKIP() << "no lab hosts";
    const lab::Lab& L = lab::Current();
    ASSERT_TRUE(IsOk(L.SetCpuFlags(L.Direct(0), kInstructions, {})));
    for (size_t i : {1, 2}) ASSERT_TRUE(IsOk(L.SetCpuFlags(L.Direct(i), {}, kInstructions)));
  }
  void TearDown() override {
    const lab::Lab& L = lab::Current();
    for (size_t i = 0; i < L.DirectCount(); i++) EXPECT_TRUE(IsOk(L.RestoreCpuFlags(L.Direct(i))));
  }
  // The instructions the database may ask of the CPU: the profile's vendor ("CentOS" on
  // x86_64) asks rdtscp.
  inline static const std::vector<std::string> kInstructions = {"bmi2", "rdtscp"};

  static std::shared_ptr<v1::Config> Cluster() {
    const lab::Lab& L = lab::Current();
    auto c = std::make_shared<v1::Config>();
    c->Global = std::make_shared<v1::Global>();
    c->Global->ClusterName = "labcheck";
    c->Global->User = "omm";
    c->Global->DBPort = 26000;
    c->Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey);
    const char* roles[] = {"primary", "standby", "standby"};
    for (size_t i = 0; i < 3; i++) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = L.Direct(i).address;
      s->Role = roles[i];
      c->DBServers.push_back(s);
    }
    return c;
  }

  struct Outcome {
    Error err;
    std::vector<std::array<std::string, 3>> rows;
    std::string report;
    std::string script;  // the fix script's path, "" when none
  };

  static Outcome RunOnce(const std::string& workdir) {
    CmdOption opt;
    opt.ItemNumbers.assign(consts::AllCheckItems.begin(), consts::AllCheckItems.end());
    opt.Config = Cluster();
    opt.Detail = true;
    opt.GenerateWarningFix = true;
    opt.SkipPrintResults = true;
    Outcome out;
    auto c = NewOSChecker(opt, nullptr);
    EXPECT_TRUE(IsOk(c));
    if (!c.ok()) return out;
    // The fix script goes to the working directory.
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(workdir.c_str()), 0);
    out.err = (*c)->Run(Context::Background());
    EXPECT_EQ(chdir(old), 0);
    out.rows = (*c)->GetResults();
    std::ostringstream report;
    (*c)->PrintResults(report, true, true);
    out.report = report.str();
    if (!(*c)->FixScriptPath().empty()) out.script = workdir + "/" + (*c)->FixScriptPath();
    return out;
  }

  // The rows of one item's check of `cluster`, none when the check could not run.
  static std::vector<std::array<std::string, 3>> RunItem(int item,
                                                         std::shared_ptr<v1::Config> cluster) {
    CmdOption opt;
    opt.ItemNumbers = {CheckItemNumber{item}};
    opt.Config = std::move(cluster);
    opt.SkipPrintResults = true;
    opt.SkipGenerateFix = true;
    auto c = NewOSChecker(opt, nullptr);
    EXPECT_TRUE(IsOk(c));
    if (!c.ok()) return {};
    EXPECT_TRUE(IsOk((*c)->Run(Context::Background())));
    return (*c)->GetResults();
  }

  static halyx::testing::ScopedTempDir* dir_;
};
halyx::testing::ScopedTempDir* OSCheckerLabTest::dir_ = nullptr;

TEST_F(OSCheckerLabTest, FullRunGradesEveryItemOnEveryHost) {
  const lab::Lab& L = lab::Current();
  halyx::testing::ScopedTempDir work;
  Outcome first = RunOnce(work.path());
  std::cout << first.report;
  ASSERT_TRUE(IsOk(first.err)) << first.report;

  // One row per check of every item, in item order.
  std::vector<std::string> want;
  for (CheckItemNumber item : consts::AllCheckItems) {
    for (const std::string& name : consts::CheckNamesOf(item)) {
      want.push_back(consts::String(item) + "." + name);
    }
  }
  std::vector<std::string> labels;
  std::map<std::string, std::array<std::string, 3>> by_label;
  for (const auto& r : first.rows) {
    labels.push_back(r[0]);
    by_label[r[0]] = r;
  }
  ASSERT_EQ(want.size(), 21u);
  EXPECT_EQ(labels, want) << first.report;

  for (const auto& r : first.rows) {
    SCOPED_TRACE(r[0]);
    // Every host answered every check: no command failed on the way.
    EXPECT_NE(r[1], consts::String(MsgLevel::ExecuteError)) << r[2];
    if (r[1] != consts::String(MsgLevel::OK)) {
      for (size_t i = 0; i < 3; i++) {
        EXPECT_NE(r[2].find("[" + L.Direct(i).address + "] "), std::string::npos) << r[2];
      }
    } else {
      EXPECT_EQ(r[2], "");
    }
  }
  // The first host lacks the instructions, the others have them.
  EXPECT_EQ(by_label["A16.Check_CPU_Instruction_Set"][1], consts::String(MsgLevel::Abnormal));
  EXPECT_EQ(by_label["A16.Check_CPU_Instruction_Set"][2],
            "[" + L.Direct(0).address +
                "] [HALYX-508001] not found cpu instruction set: [rdtscp]\n[" +
                L.Direct(1).address + "] Normal\n[" + L.Direct(2).address + "] Normal");
  // Whether the service's machine is a container is read from it, not assumed.
  if (util::IsInDocker()) {
    EXPECT_EQ(by_label["A13.Check_Firewall_Status"][1], consts::String(MsgLevel::OK));
  }
  // The consistent items agree across the hosts.
  for (const char* label : {"A1.Check_OS_Version", "A2.Check_Kernel_Version", "A3.Check_Unicode",
                            "A4.Check_TimeZone", "A12.Check_Time_Consistency"}) {
    EXPECT_EQ(by_label[label][1], consts::String(MsgLevel::OK)) << label << by_label[label][2];
  }

  // The fix script: written, owner-only, and valid shell.
  ASSERT_FALSE(first.script.empty()) << first.report;
  struct stat st {};
  ASSERT_EQ(stat(first.script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::system(("bash -n " + first.script).c_str()), 0);
  std::ifstream in(first.script);
  std::stringstream text;
  text << in.rdbuf();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NE(text.str().find("# fix suggestions for host: " + L.Direct(i).address),
              std::string::npos);
  }

  // A second run reads the same hosts the same way.
  halyx::testing::ScopedTempDir work2;
  Outcome second = RunOnce(work2.path());
  ASSERT_TRUE(IsOk(second.err));
  EXPECT_EQ(second.report, first.report);
}

// Every host with the instructions: the row is OK. (The full run above has one without.)
TEST_F(OSCheckerLabTest, CpuInstructionsPresentOnEveryHost) {
  const lab::Lab& L = lab::Current();
  ASSERT_TRUE(IsOk(L.SetCpuFlags(L.Direct(0), {}, kInstructions)));
  auto rows = RunItem(16, Cluster());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "A16.Check_CPU_Instruction_Set");
  EXPECT_EQ(rows[0][1], consts::String(MsgLevel::OK)) << rows[0][2];
  EXPECT_EQ(rows[0][2], "");
}

// A host reached on a labelled secondary address: the card is the device under the label,
// whose MTU the check reads.
TEST_F(OSCheckerLabTest, LabelledAliasAddress) {
  const lab::Lab& L = lab::Current();
  const lab::Host& h = L.Direct(0);
  const std::string alias = "10.250.0.231";
  ASSERT_TRUE(IsOk(L.Exec(h, "ip addr add " + alias + "/24 dev eth0 label eth0:7")));
  struct Drop {
    const lab::Lab& L;
    const lab::Host& h;
    std::string alias;
    ~Drop() { (void)L.Exec(h, "ip addr del " + alias + "/24 dev eth0"); }
  } drop{L, h, alias};
  auto ifconfig = L.Exec(h, "ifconfig");
  ASSERT_TRUE(IsOk(ifconfig));
  ASSERT_NE(ifconfig->find("eth0:7: "), std::string::npos) << *ifconfig;

  auto cluster = Cluster();
  cluster->DBServers.resize(1);
  cluster->DBServers[0]->Host = alias;
  auto rows = RunItem(11, cluster);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "A11.Check_Network_Configure");
  EXPECT_EQ(rows[0][1], consts::String(MsgLevel::OK)) << rows[0][2];
}

}  // namespace
}  // namespace halyx::oschecker
