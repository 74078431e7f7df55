// An uninstall whose edit of a shared host file cannot happen, on a lab host: the file stays
// whole, the uninstall fails naming the host, the step and the file, and once the fault is
// mended a second run finishes the edit.
#include <fstream>

#include "pkg/install/removal_lab_test.h"

namespace halyx::install::labtest {
namespace {

class UninstallEditsLabTest : public RemovalLabTest {
 protected:
  static void SetUpTestSuite() {
    RemovalLabTest::SetUpTestSuite();
    UseDebianProfile(9912041);
  }
  // Uninstalls cluster `name` with delete_data, keeping the user, in a child.
  static std::string UninstallKeepingTheUser(const std::string& name) {
    return InChild([&]() -> Error {
      auto cfg = metadata::GetConfig(name);
      if (!cfg) return cfg.error();
      uninstall::Option u{name, true, false, &*cfg, true};
      return uninstall::Uninstall(u);
    });
  }
};

// /etc/security a read-only bind mount: the removal of the user's limits lines fails (its
// old command answered success and left them), the file keeps them all, the cluster stays
// listed; without the mount the second run takes them out.
TEST_F(UninstallEditsLabTest, AReadOnlyLimitsFileFailsTheNodeAndASecondRunFinishes) {
  Plan p{"t47", "t47u", "/opt/t47", 28700, {"primary"}};
  const std::string limits = "cat /etc/security/limits.conf";
  const std::string before = Sh(limits);
  ASSERT_EQ(InstallPlain(p), "");
  ASSERT_EQ(Stop("t47"), "");
  const std::string installed = Sh(limits);
  ASSERT_NE(installed.find("t47u\t"), std::string::npos) << installed;

  Sh("mount --bind /etc/security /etc/security && mount -o remount,ro,bind /etc/security "
     "/etc/security");
  const std::string failed = UninstallKeepingTheUser("t47");
  Sh("umount /etc/security");
  EXPECT_NE(failed.find("[" + Current().Direct(0).address + "/t47u]"), std::string::npos) << failed;
  EXPECT_NE(failed.find("clearing /etc/security/limits.conf: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("halyx: /etc/security/limits.conf not edited"), std::string::npos)
      << failed;
  EXPECT_EQ(Sh(limits), installed);
  EXPECT_EQ(Sh("ls -A /etc/security | grep -c halyx; true"), "0\n");
  auto listed = metadata::Exist("t47");
  ASSERT_OK(listed);
  EXPECT_TRUE(*listed);

  EXPECT_EQ(UninstallKeepingTheUser("t47"), "");
  EXPECT_EQ(Sh(limits), before);
  listed = metadata::Exist("t47");
  ASSERT_OK(listed);
  EXPECT_FALSE(*listed);
  Sh("userdel -rf t47u 2>/dev/null; rm -rf /opt/t47; true");
}

}  // namespace
}  // namespace halyx::install::labtest
