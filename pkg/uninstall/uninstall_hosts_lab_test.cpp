// The uninstall against lab hosts, for what only a host shows: the lines it removes from
// /etc/hosts. No install runs; the test writes the lines an install would have written, for
// its own cluster and for others, and uninstalls a cluster whose directories are not there.
#include "internal/errx/gofmt.h"
#include "pkg/install/install_lab_test.h"
#include "pkg/uninstall/uninstall.h"

namespace halyx::install::labtest {
namespace {

constexpr const char* kUser = "omm41";
constexpr const char* kCluster = "t41";

class UninstallHostsLabTest : public InstallLabTest {
 protected:
  void SetUp() override {
    InstallLabTest::SetUp();
    if (IsSkipped()) return;
    for (size_t i = 0; i < 2; ++i) {
      auto hosts = Current().Exec(Current().Direct(i), "cat /etc/hosts");
      ASSERT_OK(hosts);
      hosts_.push_back(*hosts);
      ASSERT_OK(Current().Exec(Current().Direct(i), std::string("useradd -m ") + kUser));
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < hosts_.size(); ++i) {
      (void)Current().Exec(Current().Direct(i), "cat > /etc/hosts <<'HALYX_EOF'\n" + hosts_[i] +
                                                    "HALYX_EOF\nuserdel -r " + kUser);
    }
  }
  std::vector<std::string> hosts_;  // each host's /etc/hosts before the test
};

// Only the cluster's own marked lines go: another cluster's (one whose name begins with this
// one's too), a marked line of an install from before the lines named their cluster, and
// every unmarked line stay as they were.
TEST_F(UninstallHostsLabTest, RemovesOnlyItsOwnClustersLines) {
  const std::string own = Sprintf("  # cluster=%s  # halyx added", kCluster);
  std::vector<std::string> kept;
  for (size_t i = 0; i < 2; ++i) {
    const Host& h = Current().Direct(i);
    std::string lines;
    for (size_t j = 0; j < 2; ++j) {
      lines += Current().Direct(j).address + "  lab41-" + std::to_string(j) + own + "\n";
    }
    const std::string others = h.address + "  other41  # cluster=t41x  # halyx added\n" +
                               h.address + "  older41  # halyx added\n" + h.address + "  mine41\n";
    ASSERT_OK(Current().Exec(h, "cat >> /etc/hosts <<'HALYX_EOF'\n" + lines + others +
                                    "HALYX_EOF\ncat >> /etc/hosts <<'HALYX_EOF'\n" + lines +
                                    "HALYX_EOF"));
    kept.push_back(hosts_[i] + others);
  }
  v1::Config cfg = Config(Plan{kCluster, kUser, "/opt/t41", 27410, {"primary", "standby"}});
  ASSERT_OK(metadata::SaveConfig(&cfg));
  std::string err = InChild([&] {
    uninstall::Option opt;
    opt.ClusterName = kCluster;
    opt.Cfg = &cfg;
    opt.SkipConfirm = true;
    return uninstall::Uninstall(opt);
  });
  EXPECT_EQ(err, "");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    auto now = Current().Exec(Current().Direct(i), "cat /etc/hosts");
    ASSERT_OK(now);
    EXPECT_EQ(*now, kept[i]);
  }
  auto stored = metadata::Exist(kCluster);
  ASSERT_OK(stored);
  EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace halyx::install::labtest
