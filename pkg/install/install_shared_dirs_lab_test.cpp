// Two clusters on one lab host whose data directories lie under a parent that neither the
// host nor the operator made (/dbdata40), and that share a core directory nobody made in
// advance: the second cluster installs beside the first, and after both uninstalls, in
// either order, the host is as it was, its kernel core settings included.

#include "internal/executor/shell.h"
#include "pkg/install/install_two_clusters_lab_test.h"

namespace halyx::install::labtest {
namespace {

class SharedDirsLabTest : public TwoClustersFixture {
 protected:
  static void SetUpTestSuite() {
    InstallLabTest::SetUpTestSuite();
    UseDebianProfile(9912040);
  }
  static std::string On0(const std::string& cmd) { return strings::TrimSpace(Sh(cmd)); }
};

TEST_F(SharedDirsLabTest, ParentMadeOnTheWayAndCoreDirectoryServeBothClusters) {
  const Plan a{"t40a", "omm40a", "/opt/t40/a", 28500, {"primary"}};
  const Plan b{"t40b", "omm40b", "/opt/t40/b", 28520, {"primary"}};
  const std::string core = "/opt/t40cores";
  const std::string pattern = core + "/core-%e-%p-%t";
  ASSERT_EQ(On0("ls -d /dbdata40 /opt/t40 " + core + " 2>/dev/null; true"), "");
  const std::string settings = "cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid";
  const std::string core_before = On0(settings);
  ASSERT_NE(core_before.find('\n'), std::string::npos) << core_before;
  // The limits file is rewritten in place: copied up now, so that what the uninstall leaves is
  // compared by content.
  On0("printf '' >> /etc/security/limits.conf");
  const std::string limits = "sha256sum /etc/security/limits.conf";
  const std::string limits_before = On0(limits);
  const auto before = Snapshot(1);

  // The first out is the one installed last, then the one installed first.
  for (const bool last_first : {true, false}) {
    SCOPED_TRACE(last_first ? "the last installed first" : "in the order of the installs");
    const Plan& out1 = last_first ? b : a;
    const Plan& out2 = last_first ? a : b;
    Option opt = Opts(Mkpkg({"--version", "3.1.0"}));
    opt.InstallCm = false;
    for (const Plan* p : {&a, &b}) {
      Outcome oc = Run(*p, opt, [&](v1::Config& c) {
        c.Global->DataDir = "/dbdata40/" + p->name;
        c.Global->CoreFileDir = core;
      });
      ASSERT_FALSE(oc.crashed);
      ASSERT_EQ(oc.error, "") << p->name;
      // Made as root makes them: every cluster's user passes the parents and writes its
      // cores, and none of them owns what the other uses.
      EXPECT_EQ(On0("stat -c '%n %U:%G %a' /dbdata40 /opt/t40 " + core),
                "/dbdata40 root:root 755\n/opt/t40 root:root 755\n" + core + " root:root 1777")
          << "install " << p->name;
      EXPECT_EQ(On0("stat -c '%U %a' /dbdata40/" + p->name), p->user + " 700");
      EXPECT_EQ(On0("su - " + p->user + " -c 'touch " + core + "/probe-" + p->user + " && rm " +
                    core + "/probe-" + p->user + "' && echo writable"),
                "writable")
          << p->user;
      EXPECT_TRUE(Running(0, p->user, "vorelin")) << p->name;
    }
    EXPECT_EQ(On0(settings), pattern + "\n1");

    // The first uninstall leaves what the other still uses.
    EXPECT_EQ(StopAndUninstall(out1.name, true, true), "");
    EXPECT_EQ(On0("ls -A /dbdata40; stat -c '%U:%G %a' " + core), out2.name + "\nroot:root 1777");
    EXPECT_EQ(On0(settings), pattern + "\n1");

    // The last one takes the rest, the parent and the core directory the other's install made.
    EXPECT_EQ(StopAndUninstall(out2.name, true, true), "");
    EXPECT_EQ(On0(settings), core_before);
    ExpectSameAs(before);
    EXPECT_EQ(On0(limits), limits_before);

    CleanPlan(a);
    CleanPlan(b);
  }
  On0("rm -rf /dbdata40 /opt/t40 " + core + "; printf '%s\\n' " +
      executor::ShellQuote(core_before.substr(0, core_before.find('\n'))) +
      " > /proc/sys/kernel/core_pattern");
}

}  // namespace
}  // namespace halyx::install::labtest
