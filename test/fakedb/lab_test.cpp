// The doubles on lab hosts, unpacked from a mkpkg package: a server started over SSH keeps
// running after the session closes (with and without a terminal), and a primary and a
// standby on two hosts replicate and report it consistently.

#include "test/lab/lab.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fakedb/common.h"
#include "test/fakedb/testkit.h"
#include "test/testing/testing.h"

namespace fakedb {
namespace {

using halyx::lab::Current;
using halyx::lab::Host;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kApp = "/opt/fdb/app";
constexpr const char* kData = "/opt/fdb/data";
constexpr int kPort = 26000, kHA = 26001;

class FakedbLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& lab = Current();
    if (lab.hosts.size() < 3) return;
    // The package lies in the build tree, which the hosts see through their overlay root.
    pkg_dir_ = std::string(std::getenv("HALYX_BINARY_DIR")) + "/test/fakedb/lab_pkg." +
               std::to_string(getpid());
    auto r = testkit::Exec({testkit::Mkpkg(), "--out", pkg_dir_, "--layout", "dir"});
    ASSERT_EQ(r.status, 0) << r.out;
    pkg_ = strings::TrimSpace(r.out);
    for (size_t i = 0; i < 2; ++i) {
      const Host& h = lab.Direct(i);
      const Host& peer = lab.Direct(1 - i);
      std::string ri = testkit::ReplConnInfo(h.address, kHA, peer.address, kHA, false);
      std::string script =
          "set -e; useradd -m -s /bin/bash omm; mkdir -p /opt/fdb/tool " + std::string(kApp) +
          " /opt/fdb/tmp /opt/fdb/log; tar -xzf " + pkg_ +
          " -C /opt/fdb/tool --strip-components=1; cd /opt/fdb/tool; "
          "tar -xzf Vorelin-3.0.3-Debian12-64bit.tar.gz -C " +
          kApp + " --strip-components=1; tar -xzf Vorelin-3.0.3-Debian12-64bit-cm.tar.gz -C " +
          kApp +
          " --strip-components=1; chown -R omm:omm /opt/fdb; "
          "su - omm -c '" +
          kApp + "/bin/gs_initdb --nodename dn_" + std::to_string(i + 1) + " -D " + kData +
          " -w Gauss@123' >/dev/null; "
          "su - omm -c \"" +
          kApp + "/bin/gs_guc set -D " + kData + " -c port=" + std::to_string(kPort) +
          " -c \\\"unix_socket_directory='/opt/fdb/tmp'\\\" -c "
          "\\\"listen_addresses='*'\\\" -c \\\"replconninfo1=" +
          ri + "\\\"\" >/dev/null";
      auto out = lab.Exec(h, script);
      ASSERT_TRUE(out.ok()) << out.error().Message();
    }
  }
  static void TearDownTestSuite() {
    if (!pkg_dir_.empty()) std::filesystem::remove_all(pkg_dir_);
  }

  void SetUp() override {
    if (Current().hosts.size() < 3) GTEST_SKIP() << "no lab";
  }

  // `command` as root over SSH (a session that ends with the command); `tty` asks for a
  // terminal, whose close hangs up the session's processes.
  testkit::Run Ssh(const Host& h, const std::string& command, bool tty = false) {
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "BatchMode=yes",
                                     "-i",
                                     Current().root_key};
    if (tty) argv.push_back("-tt");
    argv.push_back("root@" + h.address);
    argv.push_back(command);
    return testkit::Exec(argv);
  }
  testkit::Run AsOmm(const Host& h, const std::string& tool_args, bool tty = false) {
    return Ssh(h, "su - omm -c '" + std::string(kApp) + "/bin/" + tool_args + "'", tty);
  }
  std::string Processes(const Host& h) {
    auto out = Current().Exec(h, "ps -o comm=,args= -u omm | tr -s ' ' || true");
    return out.ok() ? *out : "";
  }
  // The process list of omm once it holds every one of `parts`, or after a minute.
  std::string ProcessesWith(const Host& h, const std::vector<std::string>& parts) {
    std::string ps;
    (void)halyx::testing::Eventually(
        [&] {
          ps = Processes(h);
          return std::all_of(parts.begin(), parts.end(),
                             [&](const std::string& p) { return ps.find(p) != std::string::npos; });
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return ps;
  }
  // Waits until the host has no SSH session left (its sshd processes other than the
  // listener), a minute at most: a process tied to a session that ended is gone by then.
  void SessionsGone(const Host& h) {
    auto out = Current().Exec(h, halyx::lab::WaitCmd("! pgrep -f '^sshd: [^/]' >/dev/null") +
                                     "; pgrep -af '^sshd: [^/]' || true");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "") << "sessions still open on " << h.name;
  }
  // gs_ctl query on the host until the instance of `data` is Normal, or after a minute.
  testkit::QueryState QueryUntilNormal(const Host& h, const std::string& data) {
    testkit::QueryState q;
    (void)halyx::testing::Eventually(
        [&] {
          q = testkit::ParseQuery(AsOmm(h, "gs_ctl -D " + data + " query").out);
          return q.state == "Normal";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    return q;
  }

  static std::string pkg_dir_, pkg_;
};

std::string FakedbLabTest::pkg_dir_, FakedbLabTest::pkg_;

TEST_F(FakedbLabTest, ServerOutlivesTheSessionThatStartedIt) {
  const Host& h = Current().Direct(0);
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "with a terminal" : "without a terminal");
    auto r = AsOmm(h, std::string("gs_ctl -D ") + kData + " start -M primary -t 60", tty);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("server started"));
    SessionsGone(h);
    EXPECT_THAT(Processes(h),
                HasSubstr(std::string("vorelin ") + kApp + "/bin/vorelin -D " + kData));
    EXPECT_TRUE(testkit::PortOpen(h.address, kPort));
    r = AsOmm(h, std::string("gs_ctl -D ") + kData + " status");
    EXPECT_EQ(r.status, 0) << r.out;

    r = AsOmm(h, std::string("gs_ctl -D ") + kData + " stop -m immediate");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(Processes(h), Not(HasSubstr("vorelin")));
    EXPECT_FALSE(testkit::PortOpen(h.address, kPort));
  }
  // om_monitor as the install starts it: in the background of a session that then ends.
  auto r = Ssh(h, std::string("su - omm -c 'nohup ") + kApp +
                      "/bin/om_monitor -L /opt/fdb/log/cm/om_monitor >/dev/null 2>&1 &'");
  ASSERT_EQ(r.status, 0) << r.out;
  SessionsGone(h);
  // The supervisor starts what it supervises in its own time.
  const std::string ps = ProcessesWith(h, {"om_monitor", std::string(kApp) + "/bin/cm_agent -L",
                                           std::string(kApp) + "/bin/cm_server -L"});
  EXPECT_THAT(ps, HasSubstr("om_monitor"));
  // What it supervises runs too, from the same directory, outliving the session.
  EXPECT_THAT(ps, HasSubstr(std::string(kApp) + "/bin/cm_agent -L /opt/fdb/log/cm/cm_agent"));
  EXPECT_THAT(ps, HasSubstr(std::string(kApp) + "/bin/cm_server -L /opt/fdb/log/cm/cm_server"));
  (void)Current().Exec(h,
                       "pkill -u omm om_monitor; pkill -u omm cm_agent; pkill -u omm cm_server; "
                       "true");
}

TEST_F(FakedbLabTest, PrimaryAndStandbyOnTwoHosts) {
  const Host& h1 = Current().Direct(0);
  const Host& h2 = Current().Direct(1);
  ASSERT_EQ(AsOmm(h1, std::string("gs_ctl -D ") + kData + " start -M primary -t 60").status, 0);
  ASSERT_EQ(AsOmm(h2, std::string("gs_ctl -D ") + kData + " start -M standby -t 60").status, 0);
  EXPECT_EQ(testkit::ParseQuery(AsOmm(h2, std::string("gs_ctl -D ") + kData + " query").out).detail,
            "System id not matched");
  auto r = AsOmm(h2, std::string("gs_ctl -D ") + kData + " build -b auto -M standby -t 60");
  ASSERT_EQ(r.status, 0) << r.out;

  testkit::QueryState q = QueryUntilNormal(h2, kData);
  EXPECT_EQ(q.role, "standby");
  EXPECT_EQ(q.state, "Normal");
  q = testkit::ParseQuery(AsOmm(h1, std::string("gs_ctl -D ") + kData + " query").out);
  EXPECT_EQ(q.role, "primary");
  EXPECT_EQ(q.state, "Normal");

  // The service's own gsql form, through su's double quotes.
  std::string gsql =
      "su - omm -c \"" + std::string(kApp) + "/bin/gsql -U omm -d postgres -p " +
      std::to_string(kPort) +
      " -h /opt/fdb/tmp -t -A -c \\\"SELECT channel FROM pg_stat_get_wal_senders()\\\"\"";
  r = Ssh(h1, gsql);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string ha = std::to_string(kHA);
  EXPECT_EQ(strings::TrimSpace(r.out), h1.address + ":" + ha + "-->" + h2.address + ":" + ha);

  for (const Host* h : {&h2, &h1}) {
    ASSERT_EQ(AsOmm(*h, std::string("gs_ctl -D ") + kData + " stop -m immediate").status, 0);
  }
}

// cm_ctl on the primary's host starts the standby on the other host over the database
// user's SSH trust, as the cluster manager does, and builds it.
TEST_F(FakedbLabTest, CmCtlActsOnEveryHost) {
  const auto& lab = Current();
  const Host& h1 = lab.Direct(0);
  const Host& h2 = lab.Direct(1);
  const std::string data = "/opt/fdb/cmdata";
  const int port = 26100, ha = 26101;
  std::string file = pkg_dir_ + "/cluster_static_config";
  testkit::Write(file,
                 testkit::StaticFile({{1, h1.address, data, port, 0, 15300},
                                      {2, h2.address, data, port, 1, 15300}}),
                 0644);
  for (size_t i = 0; i < 2; ++i) {
    const Host& h = lab.Direct(i);
    std::string ri = testkit::ReplConnInfo(h.address, ha, lab.Direct(1 - i).address, ha, false);
    auto out = lab.Exec(
        h, "set -e; usermod -p '*' omm; install -o omm -g omm -m 0600 " + file + " " + kApp +
               "/bin/cluster_static_config; su - omm -c '" + kApp +
               "/bin/gs_initdb --nodename dn_" + std::to_string(i + 1) + " -D " + data +
               " -w Gauss@123' >/dev/null; su - omm -c \"" + kApp + "/bin/gs_guc set -D " + data +
               " -c port=" + std::to_string(port) +
               " -c \\\"unix_socket_directory='/opt/fdb/tmp'\\\" -c \\\"listen_addresses='*'\\\"" +
               " -c \\\"replconninfo1=" + ri + "\\\"\" >/dev/null");
    ASSERT_TRUE(out.ok()) << out.error().Message();
  }
  // The trust the install builds between the hosts, for omm from h1 to h2.
  auto key = lab.Exec(h1,
                      "su - omm -c 'mkdir -p -m 700 ~/.ssh && ssh-keygen -q -t ed25519 -N \"\" "
                      "-f ~/.ssh/id_ed25519 && cat ~/.ssh/id_ed25519.pub'");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto out =
      lab.Exec(h2, "su - omm -c 'mkdir -p -m 700 ~/.ssh && echo \"" + strings::TrimSpace(*key) +
                       "\" >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys'");
  ASSERT_TRUE(out.ok()) << out.error().Message();

  auto r = AsOmm(h1, "cm_ctl start -t 30");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("start cluster successfully"));
  testkit::QueryState q = QueryUntilNormal(h2, data);
  EXPECT_EQ(q.role, "standby");
  EXPECT_EQ(q.state, "Normal");

  r = AsOmm(h1, "cm_ctl query -v -C -i");
  EXPECT_THAT(r.out, HasSubstr("1  host1 " + h1.address + " 1 Primary"));
  EXPECT_THAT(r.out, HasSubstr("2  host2 " + h2.address + " 2 Standby"));

  r = AsOmm(h1, "cm_ctl stop");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(Processes(h1), Not(HasSubstr(data)));
  EXPECT_THAT(Processes(h2), Not(HasSubstr(data)));
}

}  // namespace
}  // namespace fakedb
