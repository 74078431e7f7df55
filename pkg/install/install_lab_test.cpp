// The install pipeline against lab hosts: the main road.
#include "pkg/install/install_lab_test.h"

#include "internal/clusterinfo/state.h"

namespace halyx::install::labtest {
namespace {

TEST_F(InstallLabTest, PrimaryAndStandbyFromALocalPackage) {
  Plan p{"t1", "omm1", "/opt/t1", 27100, {"primary", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.PkgPath = Mkpkg({});
  Outcome oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  ASSERT_EQ(oc.rows.size(), 2u);
  for (const Result& r : oc.rows) {
    EXPECT_EQ(r.Status, kStartSuccess) << r.Host;
    EXPECT_EQ(r.User, "omm1");
    EXPECT_EQ(r.Port, "27100");
    EXPECT_FALSE(r.Error) << r.Error.Message();
  }
  // The installing process has exited: the servers it started live on.
  EXPECT_TRUE(Running(0, "omm1", "vorelin"));
  EXPECT_TRUE(Running(1, "omm1", "vorelin"));

  auto cfg = metadata::GetConfig("t1");
  ASSERT_OK(cfg);
  auto ci = clusterinfo::NewClusterInfo(&*cfg);
  ASSERT_OK(ci);
  auto st = (*ci)->QueryClusterState(Context::Background());
  ASSERT_OK(st);
  EXPECT_EQ(st->ClusterState, "Normal");
  ASSERT_EQ(st->DNStates.size(), 2u);
  EXPECT_EQ(st->DNStates[0].IP, Current().Direct(0).address);
  EXPECT_EQ(st->DNStates[0].Role, "primary");
  EXPECT_EQ(st->DNStates[1].Role, "standby");
  EXPECT_EQ(st->DNStates[1].State, "Normal");

  // The package copies are gone with the install's temporary directories.
  for (size_t i = 0; i < 2; ++i) {
    for (const std::string& c : Current().Changes(Current().Direct(i))) {
      EXPECT_FALSE(c.rfind("tmp/", 0) == 0 && c.find("-all.tar.gz") != std::string::npos)
          << Current().Direct(i).name << ": " << c;
    }
  }
}

}  // namespace
}  // namespace halyx::install::labtest
