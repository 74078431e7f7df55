// Two clusters with the cluster manager on the same two lab hosts, under one shared parent
// directory, with users and directories of their own. One of them is ended every way: its
// install failing at each of its stages, and its uninstall with and without the user and the
// data. After each, the other still runs, and its files, user, cron line, /etc/hosts lines
// and library path line are as they were.

#include "pkg/install/install_two_clusters_lab_test.h"

#include <chrono>

namespace halyx::install::labtest {
namespace {

// Makes one host's database tool fail while it lives (a fail file of the tool doubles).
struct HostFail : HostFile {
  HostFail(size_t host, const std::string& tool, const std::string& text)
      : HostFile(host, "/etc/fakedb/.fakedb_fail_" + tool, text, "644") {}
};

const Plan kKept{"t29k", "omm29k", "/opt/t29/k", 27900, {"primary", "standby"}};
const Plan kEnded{"t29e", "omm29e", "/opt/t29/e", 27920, {"primary", "standby"}};

class TwoClustersLabTest : public TwoClustersFixture {
 protected:
  static void SetUpTestSuite() {
    InstallLabTest::SetUpTestSuite();
    UseDebianProfile(9912020);
  }

  // What the kept cluster has on host `i` that another cluster's end must leave alone.
  static std::string KeptState(size_t i) {
    const std::string u = kKept.user;
    auto out = Current().Exec(
        Current().Direct(i),
        "id " + u + "; crontab -u " + u + " -l; grep -F 'cluster=" + kKept.name +
            "' /etc/hosts; cat /etc/ld.so.conf.d/libc.conf; grep -c '^" + u +
            "\t.*# halyx added$' /etc/security/limits.conf; grep -x " + u +
            " /etc/cron.allow; cd " + kKept.base +
            " && find app tool -printf '%p %u %m %s\\n' | sort | sha256sum; ls cm/cm_agent "
            "cm/cm_server; test -f data/PG_VERSION && echo data; cd ~" +
            u +
            " && sha256sum .halyx_vorelin_env .ssh/authorized_keys .ssh/halyx_ed25519; for p "
            "in vorelin om_monitor cm_agent cm_server; do pgrep -u " +
            u + " -x $p >/dev/null && echo $p running; done; true");
    EXPECT_OK(out);
    return out.ok() ? *out : "";
  }
  static std::vector<std::string> KeptStates() { return {KeptState(0), KeptState(1)}; }

  static void Clean(const Plan& p = kEnded) { CleanPlan(p); }
};

TEST_F(TwoClustersLabTest, EndingOneLeavesTheOther) {
  // A version whose cluster manager runs on two instances.
  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  Outcome kept = Run(kKept, Opts(pkg), CMPort(27980));
  ASSERT_FALSE(kept.crashed);
  ASSERT_EQ(kept.error, "");
  const std::vector<std::string> want = KeptStates();
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_NE(want[i].find("vorelin running"), std::string::npos) << want[i];
    ASSERT_NE(want[i].find("om_monitor running"), std::string::npos) << want[i];
    ASSERT_NE(want[i].find("cluster=t29k"), std::string::npos) << want[i];
  }
  auto expect_kept = [&](const std::string& how) {
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(KeptState(i), want[i]) << how << " on " << Current().Direct(i).name;
    }
  };

  // The install of the other cluster fails at each of its stages.
  struct Failure {
    const char* stage;
    std::function<std::unique_ptr<HostFile>()> inject;
    std::string pkg;
    int port;  // the ended cluster's database port
    const char* error;
  };
  const std::string broken = Mkpkg({"--broken", "no-kernel"});
  const std::vector<Failure> failures = {
      {"pre-check: a port of the kept cluster", nullptr, pkg, kKept.port, "already in use"},
      {"package", nullptr, broken, kEnded.port, "not found kernel package"},
      {"database set-up",
       [] { return std::make_unique<HostFail>(1, "gs_initdb", "gs_initdb: no space left"); }, pkg,
       kEnded.port, "setup db failed"},
      {"CM set-up",
       [] {
         return std::make_unique<HostWrapper>(1, "crontab",
                                              "#!/bin/sh\necho 'crontab: refused' >&2\nexit 1");
       },
       pkg, kEnded.port, "setup cm failed"},
      {"launch", [] { return std::make_unique<HostFail>(0, "cm_ctl_start", "cm_ctl: refused"); },
       pkg, kEnded.port, "exit status"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.stage);
    Plan p = kEnded;
    p.port = f.port;
    Outcome oc;
    {
      auto injected = f.inject ? f.inject() : nullptr;
      oc = Run(p, Opts(f.pkg), CMPort(27990));
    }
    ASSERT_FALSE(oc.crashed);
    EXPECT_NE(oc.error.find(f.error), std::string::npos) << oc.error;
    expect_kept(std::string("after a failed install at ") + f.stage);
    // A failed launch rolls nothing back: the cluster is stopped and uninstalled whole.
    if (std::string(f.stage) == "launch") {
      EXPECT_EQ(StopAndUninstall(kEnded.name, true, true), "");
      expect_kept("after the uninstall of the cluster whose launch failed");
    }
    Clean();
  }

  // Installed, stopped and uninstalled, each way.
  for (const auto& [data, user] : std::vector<std::pair<bool, bool>>{
           {false, false}, {true, false}, {false, true}, {true, true}}) {
    const std::string how =
        std::string("uninstall") + (data ? " with data" : "") + (user ? " with the user" : "");
    SCOPED_TRACE(how);
    Outcome oc = Run(kEnded, Opts(pkg), CMPort(27990));
    ASSERT_FALSE(oc.crashed);
    ASSERT_EQ(oc.error, "");
    expect_kept("after the other install");
    EXPECT_EQ(StopAndUninstall(kEnded.name, data, user), "");
    expect_kept("after the " + how);
    Clean();
  }
}

// A core-file directory that root made in advance for every cluster of the hosts: each
// install uses it as it is (the second cluster's user can still enter it), and neither
// uninstall removes it. So is the first cluster's CM directory, which root also made.
TEST_F(TwoClustersLabTest, SharedCoreDirectoryMadeInAdvanceStaysAsItWas) {
  const Plan a{"t35a", "omm35a", "/opt/t35/a", 28350, {"primary", "standby"}};
  const Plan b{"t35b", "omm35b", "/opt/t35/b", 28370, {"primary", "standby"}};
  const std::string core = "/opt/t35/core";
  auto state = [&](size_t i) {
    auto out = Current().Exec(Current().Direct(i), "stat -c '%U:%G %a' " + core);
    return out.ok() ? strings::TrimSpace(*out) : out.error().Message();
  };
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_OK(Current().Exec(Current().Direct(i),
                             "install -d -m 755 /opt/t35 " + core + " /opt/t35/a /opt/t35/a/cm"));
    ASSERT_EQ(state(i), "root:root 755");
  }
  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  for (const Plan* p : {&a, &b}) {
    Outcome oc = Run(*p, Opts(pkg), [&](v1::Config& c) {
      CMPort(p->port + 40)(c);
      c.Global->CoreFileDir = core;
    });
    ASSERT_FALSE(oc.crashed);
    EXPECT_EQ(oc.error, "") << p->name;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(state(i), "root:root 755") << "install " << p->name;
  }
  for (const Plan* p : {&b, &a}) {
    EXPECT_EQ(StopAndUninstall(p->name, true, true), "") << p->name;
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(state(i), "root:root 755") << "uninstall " << p->name;
  }
  for (size_t i = 0; i < 2; ++i) {
    auto cm = Current().Exec(Current().Direct(i),
                             "stat -c '%U:%G %a' /opt/t35/a/cm && ls -A /opt/t35/a/cm | wc -l");
    ASSERT_OK(cm);
    EXPECT_EQ(*cm, "root:root 755\n0\n") << Current().Direct(i).name;
  }
  Clean(a);
  Clean(b);
  for (size_t i = 0; i < 2; ++i) (void)Current().Exec(Current().Direct(i), "rm -rf /opt/t35");
}

// The first cluster's set-up makes a parent on the way (/opt/t35l/shared); the second
// cluster's directories reach it through a link (/opt/t35link) while the first waits in
// its extraction. The first then fails: its rollback removes its own directories and leaves
// the parent with the second cluster in it.
TEST_F(TwoClustersLabTest, RollbackLeavesAnotherClusterUnderItsParentThroughALink) {
  const Plan a{"t35l", "omm35l", "/opt/t35l/shared/a", 28430, {"primary", "standby"}};
  const Plan b{"t35m", "omm35m", "/opt/t35link/b", 28450, {"primary", "standby"}};
  auto on_both = [](const std::string& cmd) {
    for (size_t i = 0; i < 2; ++i) EXPECT_OK(Current().Exec(Current().Direct(i), cmd)) << cmd;
  };
  on_both(
      "mkdir -p /opt/t35l && ln -sfn /opt/t35l/shared /opt/t35link && rm -f /run/t35go "
      "/run/t35waiting");
  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  std::vector<std::unique_ptr<HostWrapper>> tars;
  for (size_t i = 0; i < 2; ++i) {
    tars.push_back(std::make_unique<HostWrapper>(
        i, "tar",
        "#!/bin/sh\n/usr/bin/tar \"$@\"\ns=$?\ncase \"$*\" in *'-C " + a.base +
            "/tool'*)\n  touch /run/t35waiting\n  n=0\n  while [ ! -e /run/t35go ] && [ $n -lt "
            "1600 ]; do sleep 0.25; n=$((n+1)); done\n  exit 1;;\nesac\nexit $s"));
  }
  const std::string a_out = dir_->Join("t35l.error");
  const pid_t first = ::fork();
  if (first == 0) {
    ::alarm(900);
    Outcome oc = Run(a, Opts(pkg), CMPort(28470));
    std::ofstream(a_out) << (oc.crashed ? std::string("crashed") : oc.error);
    ::_exit(0);
  }
  auto waiting = [] {
    for (size_t i = 0; i < 2; ++i) {
      auto r = Current().Exec(Current().Direct(i), "test -e /run/t35waiting && echo y || true");
      if (!r.ok() || strings::TrimSpace(*r) != "y") return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  bool ready = false;
  while (!(ready = waiting()) && std::chrono::steady_clock::now() < deadline) ::sleep(1);
  Outcome second;
  if (ready) second = Run(b, Opts(pkg), CMPort(28490));
  on_both("touch /run/t35go");
  int status = 0;
  ::waitpid(first, &status, 0);
  tars.clear();
  EXPECT_TRUE(ready) << "the first install never reached its extraction";
  EXPECT_FALSE(second.crashed);
  EXPECT_EQ(second.error, "");
  EXPECT_NE(testing::ReadFile(a_out).find("setup db failed"), std::string::npos)
      << testing::ReadFile(a_out);
  for (size_t i = 0; i < 2; ++i) {
    auto left = Current().Exec(Current().Direct(i),
                               "cd /opt/t35l/shared && ls -A && test -f b/data/PG_VERSION && echo "
                               "data; pgrep -u " +
                                   b.user + " -x vorelin >/dev/null && echo running; true");
    ASSERT_OK(left);
    EXPECT_EQ(*left, "b\ndata\nrunning\n") << Current().Direct(i).name;
  }
  EXPECT_EQ(StopAndUninstall(b.name, true, true), "");
  Clean(a);
  Clean(b);
  on_both("rm -rf /opt/t35l /opt/t35link /run/t35go /run/t35waiting");
}

}  // namespace
}  // namespace halyx::install::labtest
