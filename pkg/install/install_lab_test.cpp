// The install pipeline against lab hosts: the main road.
#include "pkg/install/install_lab_test.h"

#include <chrono>

#include "internal/clusterinfo/state.h"

namespace halyx::install::labtest {
namespace {

// A create whose host does not answer: its connection check waits at most the connect
// time-out, and the refusal names the host, its database port and its SSH address. Nothing
// is stored. First in this file: its check runs in a child process, which must be forked
// before this process has connection threads (the test below queries from this process).
TEST_F(InstallLabTest, AHostThatDoesNotAnswerIsNamedAfterTheConnectTimeout) {
  const Host& dark = Current().Direct(1);
  ASSERT_OK(Current().Darken(dark));
  struct Lighten {
    const Host& h;
    ~Lighten() { EXPECT_OK(Current().Lighten(h)); }
  } lighten{dark};
  Plan p{"t9", "omm9", "/opt/t9", 27900, {"primary", "standby"}};
  const auto start = std::chrono::steady_clock::now();
  const std::string err = InChild([&] {
    v1::Config cfg = Config(p);
    cfg.Global->SSHOption->ConnTimeout = std::chrono::seconds(5);
    auto o = std::make_shared<Option>();
    o->SkipCheckOS = true;
    o->AssumeYes = true;
    auto in = NewInstaller(&cfg, o, nullptr);
    return in.ok() ? Error() : in.error();
  });
  const std::string ssh = dark.address + ":" + std::to_string(dark.port);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(err.find("db_server[" + dark.address + ":27900] (ssh " + ssh +
                     "): SSHConnectError: dial tcp " + ssh + ": i/o timeout after 5s"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("db_server[" + Current().Direct(0).address), std::string::npos) << err;
  EXPECT_GE(took, 4.5) << "the check did not wait for the host";
  EXPECT_LT(took, 30.0) << "the check waited past the connect time-out";
  auto exist = metadata::Exist("t9");
  ASSERT_OK(exist);
  EXPECT_FALSE(*exist);
}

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
