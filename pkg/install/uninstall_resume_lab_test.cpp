// An uninstall that fails on one host, run again once the fault is mended, on two lab hosts:
// the second run takes the host the first one finished as done and removes the rest, and
// both hosts end as they were before the install.
#include "internal/metadata/changes.h"
#include "pkg/install/removal_lab_test.h"

namespace halyx::install::labtest {
namespace {

class UninstallResumeLabTest : public RemovalLabTest {
 protected:
  static void SetUpTestSuite() {
    RemovalLabTest::SetUpTestSuite();
    UseDebianProfile(9912040);
  }
  // Owner, group and mode of a host's directory, and what it holds.
  static std::string DirState(size_t host, const std::string& dir) {
    auto out =
        Current().Exec(Current().Direct(host), "stat -c '%u:%g %a' " + dir + " && ls -A " + dir);
    EXPECT_OK(out);
    return out.ok() ? *out : "";
  }
  // Makes `dir` on the first two hosts, empty and root's (755), then installs `p` with its
  // data there; what the hosts held before the install comes back in `before`.
  static void InstallIntoAnEmptyDir(const Plan& p, const std::string& dir,
                                    std::vector<Scan>& before) {
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_OK(
          Current().Exec(Current().Direct(i), "! test -e " + dir + " && mkdir -m 755 " + dir));
    }
    before = {ScanHost(0), ScanHost(1)};
    ASSERT_EQ(InstallPlain(p, [&](v1::Config& c) { c.Global->DataDir = dir; }), "");
  }
};

// The data directory /data2, made empty by root (755) on both hosts in advance, is taken over
// by the install. A read-only bind mount over it on the second host makes the first uninstall
// fail there: that host keeps its user and data, the first gives /data2 back and loses the
// user. Once the mount is gone, the uninstall run again finishes.
TEST_F(UninstallResumeLabTest, AFailedHostMendedThenASecondRunFinishes) {
  Plan p{"t40", "tbu", "/opt/t40", 28600, {"primary", "standby"}};
  std::vector<Scan> before;
  ASSERT_NO_FATAL_FAILURE(InstallIntoAnEmptyDir(p, "/data2", before));
  auto record = metadata::GetHostChanges("t40");
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE((*record)->TookOver(Current().Direct(i).address, "/data2")) << i;
  }
  ASSERT_EQ(Stop("t40"), "");

  const Host& h1 = Current().Direct(1);
  ASSERT_OK(
      Current().Exec(h1, "mount --bind /data2 /data2 && mount -o remount,ro,bind /data2 /data2"));
  std::string notes;
  const std::string failed = UninstallAll("t40", &notes);
  (void)Current().Exec(h1, "umount /data2");
  EXPECT_NE(failed.find("user tbu kept"), std::string::npos) << failed;
  EXPECT_FALSE(UserExists(0, "tbu"));
  EXPECT_EQ(DirState(0, "/data2"), "0:0 755\n");
  EXPECT_TRUE(UserExists(1, "tbu"));
  EXPECT_NE(DirState(1, "/data2"), "0:0 755\n");
  auto listed = metadata::Exist("t40");
  ASSERT_OK(listed);
  ASSERT_TRUE(*listed);

  EXPECT_EQ(UninstallAll("t40", &notes), "");
  EXPECT_NE(notes.find("user tbu on " + Current().Direct(0).address +
                       ": already removed by an earlier run of the uninstall"),
            std::string::npos)
      << notes;
  listed = metadata::Exist("t40");
  ASSERT_OK(listed);
  EXPECT_FALSE(*listed);
  const std::set<std::string>& kept = kAccountBackups;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "tbu"));
    EXPECT_EQ(DirState(i, "/data2"), "0:0 755\n");
    ExpectRolledBack(before[i], i, kept);
  }
  for (size_t i = 0; i < 2; ++i) (void)Current().Exec(Current().Direct(i), "rmdir /data2");
}

// The data directory /n14data, made empty by root (755) in advance,
// is taken over by the install. The cluster is stopped; /etc/hosts is made a read-only bind
// mount on the first host, so the uninstall (delete_data, delete_user) fails in its
// /etc/hosts clean-up, after userdel: the user is gone, /n14data is left empty and still of
// its uid. Once the mount is gone, the next uninstall answers success, and both hosts end as
// an uninstall that never failed leaves them.
TEST_F(UninstallResumeLabTest, AFailureAfterTheUserIsGoneIsFinished) {
  Plan p{"t41", "n14u", "/opt/t41", 28700, {"primary", "standby"}};
  std::vector<Scan> before;
  ASSERT_NO_FATAL_FAILURE(InstallIntoAnEmptyDir(p, "/n14data", before));
  ASSERT_EQ(Stop("t41"), "");

  const Host& h0 = Current().Direct(0);
  ASSERT_OK(Current().Exec(
      h0, "mount --bind /etc/hosts /etc/hosts && mount -o remount,ro,bind /etc/hosts /etc/hosts"));
  std::string notes;
  const std::string failed = UninstallAll("t41", &notes);
  (void)Current().Exec(h0, "umount /etc/hosts");
  EXPECT_NE(failed.find("clearing /etc/hosts"), std::string::npos) << failed;
  EXPECT_FALSE(UserExists(0, "n14u"));
  EXPECT_NE(DirState(0, "/n14data"), "0:0 755\n");
  auto listed = metadata::Exist("t41");
  ASSERT_OK(listed);
  ASSERT_TRUE(*listed);

  EXPECT_EQ(UninstallAll("t41", &notes), "") << notes;
  listed = metadata::Exist("t41");
  ASSERT_OK(listed);
  EXPECT_FALSE(*listed);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "n14u"));
    EXPECT_EQ(DirState(i, "/n14data"), "0:0 755\n");
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
  for (size_t i = 0; i < 2; ++i) (void)Current().Exec(Current().Direct(i), "rmdir /n14data");
}

}  // namespace
}  // namespace halyx::install::labtest
