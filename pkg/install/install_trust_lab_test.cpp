// The SSH-trust step against lab hosts: the marked host-name lines it writes into each
// host's /etc/hosts. The step runs alone here, over users the test makes, so that a round
// takes seconds and can be repeated.
#include "internal/logger/logger.h"
#include "internal/metadata/changes.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/strings/strings.h"
#include "pkg/install/install_lab_test.h"

namespace halyx::install::labtest {
namespace {

constexpr const char* kMarker = "  # halyx added";

bool Marked(const std::string& line) { return strings::HasSuffix(line, kMarker); }

// Two logic nodes on the first lab host (users a and b) and one on the second (user a).
class TrustLabTest : public InstallLabTest {
 protected:
  static constexpr const char* kUserA = "omm21a";
  static constexpr const char* kUserB = "omm21b";

  void SetUp() override {
    InstallLabTest::SetUp();
    if (IsSkipped()) return;
    for (size_t i = 0; i < 2; ++i) {
      const Host& h = Current().Direct(i);
      auto name = Current().Exec(h, "hostname");
      ASSERT_OK(name);
      names_.push_back(strings::TrimSpace(*name));
      auto hosts = Current().Exec(h, "cat /etc/hosts");
      ASSERT_OK(hosts);
      hosts_.push_back(*hosts);
      for (const char* u : {kUserA, kUserB}) {
        ASSERT_OK(Current().Exec(h, std::string("useradd -m -s /bin/bash ") + u));
      }
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < hosts_.size(); ++i) {
      const Host& h = Current().Direct(i);
      (void)Current().Exec(h, "umount /etc/hosts 2>/dev/null; rm -f /root/hosts.t21; userdel -r " +
                                  std::string(kUserA) + "; userdel -r " + kUserB);
      std::string restore = "cat > /etc/hosts <<'HALYX_EOF'\n" + hosts_[i] + "HALYX_EOF\n";
      (void)Current().Exec(h, restore);
    }
  }

  // A fresh installer of the cluster (its step state starts empty each round).
  InstallerPtr NewCluster(v1::Config& cfg) {
    Plan p{"t21", kUserA, "/opt/t21", 27210, {"primary", "standby"}};
    cfg = Config(p);
    auto b = std::make_shared<v1::DBServer>();
    b->Host = Current().Direct(0).address;
    b->User = kUserB;
    b->DBPort = 27220;
    b->HAPort = 27221;
    b->BaseDir = "/opt/t21b";
    b->Role = "standby";
    cfg.DBServers.push_back(b);
    auto opt = std::make_shared<Option>();
    opt->AssumeYes = true;
    auto in = NewInstaller(&cfg, opt, logger::NewLogger(logger::DiscardWriter()));
    EXPECT_OK(in);
    return in.ok() ? std::move(*in) : nullptr;
  }

  // The marked lines every host should carry: one per database instance, in instance order.
  std::vector<std::string> Block(const clusterinfo::ClusterInfo& ci) const {
    std::vector<std::string> out;
    for (const auto& inst : ci.Instances) {
      const std::string& host = inst->DBServer->Host;
      size_t i = host == Current().Direct(0).address ? 0 : 1;
      out.push_back(host + "  " + names_[i] + "  # cluster=t21" + kMarker);
    }
    return out;
  }

  // The lines of `host`'s /etc/hosts split into the unmarked and the marked ones; `blocks`
  // counts the runs of consecutive marked lines.
  struct HostsFile {
    std::vector<std::string> plain, marked;
    int blocks = 0;
  };
  static HostsFile Read(size_t host) {
    HostsFile f;
    auto text = Current().Exec(Current().Direct(host), "cat /etc/hosts");
    EXPECT_OK(text);
    bool in_block = false;
    for (const std::string& line : strings::SplitLines(text.ok() ? *text : "")) {
      bool m = Marked(line);
      (m ? f.marked : f.plain).push_back(line);
      if (m && !in_block) ++f.blocks;
      in_block = m;
    }
    return f;
  }

  std::vector<std::string> names_;  // the hosts' names, by lab host
  std::vector<std::string> hosts_;  // their /etc/hosts before the test
};

// The two nodes of the first host rewrite its /etc/hosts at the same moment, round after
// round: each round leaves one block with every line of the cluster, on both hosts, and the
// lines that were there before untouched. sed on that host lingers after its edit, as on a
// loaded host, so that the two rewrites overlap whenever nothing keeps them apart.
TEST_F(TrustLabTest, NodesOfOneHostLeaveOneBlock) {
  constexpr int kRounds = 4;
  HostWrapper slow_sed(0, "sed", "#!/bin/sh\n/usr/bin/sed \"$@\"\ns=$?\nsleep 1\nexit $s");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    v1::Config cfg;
    auto in = NewCluster(cfg);
    ASSERT_TRUE(in);
    in->BuildSSHTrust(Context::Background());
    EXPECT_TRUE(in->SSHTrustOK());
    std::vector<std::string> want = Block(*in->Cinfo);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(Current().Direct(i).name);
      HostsFile f = Read(i);
      EXPECT_EQ(f.plain, strings::SplitLines(hosts_[i]));
      EXPECT_EQ(f.blocks, 1);
      EXPECT_EQ(f.marked, want);
    }
    if (HasFailure()) break;
  }
}

// Another cluster on the same hosts keeps its lines when this one is installed, and so does
// a line an install wrote before lines carried their cluster, also one of this cluster's own
// hosts: both were there before this install, and stay after its uninstall's removal.
TEST_F(TrustLabTest, OtherClustersKeepTheirLines) {
  const std::string other = std::string("10.250.0.98  peer  # cluster=t21other") + kMarker;
  const std::string legacy_other = std::string("10.250.0.97  old") + kMarker;
  const std::string legacy_own = Current().Direct(1).address + "  " + names_[1] + kMarker;
  ASSERT_OK(Current().Exec(Current().Direct(0), "printf '%s\\n' '" + other + "' '" + legacy_other +
                                                    "' '" + legacy_own + "' >> /etc/hosts"));
  v1::Config cfg;
  auto in = NewCluster(cfg);
  ASSERT_TRUE(in);
  in->BuildSSHTrust(Context::Background());
  EXPECT_TRUE(in->SSHTrustOK());
  const std::vector<std::string> before = {other, legacy_other, legacy_own};
  std::vector<std::string> want = before;
  for (const auto& l : Block(*in->Cinfo)) want.push_back(l);
  EXPECT_EQ(Read(0).marked, want);
  // The uninstall's removal, as it sends it.
  ASSERT_OK(Current().Exec(Current().Direct(0), taskv2::RemoveHostsLinesCmd("t21")));
  HostsFile after = Read(0);
  EXPECT_EQ(after.marked, before);
  EXPECT_EQ(after.plain, strings::SplitLines(hosts_[0]));
}

// /etc/hosts is a file mounted onto its place, as in many containers: its new text cannot be
// renamed over it, while appending would still work. The node reports the failure, naming
// the file, and adds no block, however often it is run; the block of an earlier install
// stays as it was.
TEST_F(TrustLabTest, FailedRemovalAppendsNothing) {
  const std::string earlier = std::string("10.250.0.99  old") + kMarker;
  ASSERT_OK(Current().Exec(Current().Direct(0),
                           "cp /etc/hosts /root/hosts.t21 && echo '" + earlier +
                               "' >> /root/hosts.t21 && mount --bind /root/hosts.t21 /etc/hosts"));
  HostsFile before = Read(0);
  ASSERT_EQ(before.marked, std::vector<std::string>{earlier});
  testing::ScopedTempDir tmp;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    v1::Config cfg;
    auto in = NewCluster(cfg);
    ASSERT_TRUE(in);
    const LogicNodeInstallerPtr* node = nullptr;
    for (const auto& n : in->LogicNodes()) {
      if (n->Node->Host == Current().Direct(0).address && n->Node->DBInst &&
          n->Node->DBInst->DBServer->User == kUserA) {
        node = &n;
      }
    }
    ASSERT_NE(node, nullptr);
    Error e = (*node)->GenSSHKeyFile(Context::Background(), tmp.path());
    EXPECT_TRUE(e && e.Message().find("halyx: /etc/hosts not edited") != std::string::npos)
        << e.Message();
    HostsFile after = Read(0);
    EXPECT_EQ(after.plain, before.plain);
    EXPECT_EQ(after.marked, before.marked);
  }
}

// The key generation fails on the first host, after the step made ".ssh" there: the answer
// is a failure, and what the look found missing in the real homes counts as made in the
// record, as when an answer is lost after the change. On the second host the step made all.
TEST_F(TrustLabTest, TheRecordHoldsWhatTheLookFoundMissing) {
  HostWrapper keygen(0, "ssh-keygen", "#!/bin/sh\necho 'ssh-keygen: refused' >&2\nexit 1");
  v1::Config cfg;
  auto in = NewCluster(cfg);
  ASSERT_TRUE(in);
  ASSERT_OK(metadata::SaveConfig(&cfg));
  in->BuildSSHTrust(Context::Background());
  EXPECT_FALSE(in->SSHTrustOK());
  auto rec = metadata::GetHostChanges("t21");
  EXPECT_OK(metadata::Remove("t21"));
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  const std::vector<std::string> all = {".ssh", ".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub",
                                        ".ssh/config"};
  for (const auto& [host, user] :
       std::vector<std::pair<size_t, const char*>>{{0, kUserA}, {0, kUserB}, {1, kUserA}}) {
    SCOPED_TRACE(Current().Direct(host).name + " " + user);
    EXPECT_EQ((*rec)->HomeFiles(Current().Direct(host).address, user), all);
  }
  auto made = Current().Exec(Current().Direct(0),
                             std::string("cd ~") + kUserA + " && ls -d .ssh && ls .ssh | wc -l");
  ASSERT_OK(made);
  EXPECT_EQ(*made, ".ssh\n0\n");
}

}  // namespace
}  // namespace halyx::install::labtest
