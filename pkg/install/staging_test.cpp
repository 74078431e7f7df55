// Package distribution against fake hosts: each host's staging directory is recorded in the
// cluster's metadata before the package is sent, and leaves the record only when it has
// been removed from the host.
#include <gtest/gtest.h>

#include "pkg/install/fake_hosts_test.h"

namespace halyx::install::faketest {
namespace {

using StagingTest = FakeHostsTest;

TEST_F(StagingTest, StagingDirectoriesAreRecordedUntilRemoved) {
  struct Row {
    const char* name;
    bool transfer_fails;  // the install is cut short at the upload
    bool rm_fails;        // and cannot clear what it staged
    bool recorded_after;
  } rows[] = {
      {"sent and cleared", false, false, false},
      {"cut short and cleared", true, false, false},
      {"cut short, left on the host", true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    const std::string cluster = cfg.Global->ClusterName;
    std::map<std::string, std::string> staged;
    for (size_t i = 0; i < hosts.size(); ++i) {
      staged[hosts[i]] = "/tmp/tmp.Stage" + std::to_string(i);
      Fake(hosts[i])->On("^mktemp$", staged[hosts[i]]);
      if (r.rm_fails) Fake(hosts[i])->On("^rm -rf ", "Read-only file system", 1);
    }
    // Only the second host's upload fails; the first one's completes.
    if (r.transfer_fails) Fake(hosts[1])->OnError("^transfer ", Error::New("connection lost"));
    const std::string pkg = dir_.Join("pkg.tar.gz");
    testing::WriteFile(pkg, "package", 0600);
    Option opt;
    opt.AssumeYes = true;
    opt.PkgPath = pkg;
    auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), nullptr, Factory());
    ASSERT_OK(in);
    ASSERT_OK((*in)->Cinfo->SaveConfig());

    (*in)->DistributePackage(Context::Background());
    EXPECT_EQ(static_cast<bool>((*in)->err()), r.transfer_fails);
    auto recorded = metadata::StagingDirs(cluster);
    ASSERT_OK(recorded);
    EXPECT_EQ(*recorded, staged) << "recorded before the upload";

    (*in)->ClearTempDir();
    recorded = metadata::StagingDirs(cluster);
    ASSERT_OK(recorded);
    const std::map<std::string, std::string> none;
    EXPECT_EQ(*recorded, r.recorded_after ? staged : none);
    ASSERT_OK(metadata::Remove(cluster));
  }
}

}  // namespace
}  // namespace halyx::install::faketest
