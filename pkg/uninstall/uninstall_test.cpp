// Uninstall on fake hosts: the pre-checks that refuse, the removal commands of each logic
// node, and when the metadata goes.

#include "pkg/uninstall/uninstall.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/errx/errx.h"
#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::uninstall {
namespace {

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(metadata::InitMetadata());
  }

  // Servers on hosts; `users` gives each its OS user (default "omm").
  v1::Config Cluster(std::vector<std::string> hosts, std::vector<std::string> users = {}) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "c1";
    c.Global->BaseDir = "/opt/vorelin";
    c.Global->DBPassword = "Db@pass123";
    for (size_t i = 0; i < hosts.size(); i++) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = hosts[i];
      s->HostName = "n" + std::to_string(i);
      s->Role = i == 0 ? "primary" : "standby";
      if (i < users.size()) {
        s->User = users[i];
        s->DBPort = 26000 + 100 * static_cast<int64_t>(i);
        s->BaseDir = "/opt/" + users[i];
      }
      c.DBServers.push_back(s);
    }
    return c;
  }
  std::shared_ptr<testing::FakeExecutor> Fake(const std::string& host) {
    auto& f = fakes_[host];
    if (!f) f = std::make_shared<testing::FakeExecutor>(host, "root");
    return f;
  }
  clusterinfo::ExecutorFactory Factory() {
    return
        [this](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(Fake(host));
        };
  }
  // Stores `c` and uninstalls it.
  Error Run(v1::Config c, bool remove_data, bool remove_user) {
    EXPECT_OK(metadata::SaveConfig(&c));
    Option opt{"c1", remove_data, remove_user, &c, true};
    return Uninstall(opt, Factory());
  }
  // The host resolves each directory of the server to itself, owned by `owner`. Added before
  // the other rules of the host: the first matching rule answers.
  void Owns(const std::string& host, const v1::DBServer& s, const std::string& owner) {
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      Fake(host)->On("^if \\[ -e '" + RE2::QuoteMeta(d) + "' \\]", d + "\n" + owner);
    }
  }
  bool Stored() {
    auto e = metadata::Exist("c1");
    return e.ok() && *e;
  }
  std::vector<std::string> Ran(const std::string& host, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& c : Fake(host)->Commands()) {
      if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::map<std::string, std::shared_ptr<testing::FakeExecutor>> fakes_;
};

TEST_F(UninstallTest, PrechecksRefuseAndChangeNothing) {
  struct Row {
    std::string name;
    std::function<void(testing::FakeExecutor&)> host2;
    bool remove_user;
    std::string want;  // part of the error
  };
  const std::vector<Row> rows = {
      {"kept user missing", [](testing::FakeExecutor& f) { f.On("&& id -ng ", "1"); }, false,
       "[192.0.2.2/omm]: [HALYX-50302] user omm not exist"},
      {"app dir of another user",
       [](testing::FakeExecutor& f) { f.On("&& id -ng ", "omm").On("stat -c", "postgres"); }, false,
       "[HALYX-50304] the file/dir path '/opt/vorelin/app' not belongs to omm"},
      {"server still running",
       [](testing::FakeExecutor& f) {
         f.On("^ps -f -U", "4242 vorelin /opt/vorelin/app/bin/vorelin");
       },
       true, "db process still alive (pid[4242]), please stop it first"},
      {"another installation's server",
       [](testing::FakeExecutor& f) { f.On("^ps -f -U", "77 gaussdb /srv/other/bin/gaussdb"); },
       true, "other db instance still alive (pid[77]), please stop it first"},
      {"unreachable host",
       [](testing::FakeExecutor& f) { f.OnError(".", Error::New("SSHConnectError: no route")); },
       true, "no route"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
    row.host2(*Fake("192.0.2.2"));
    v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
    ASSERT_OK(c.Tidy());
    Error err = Run(c, true, row.remove_user);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(row.want), std::string::npos) << err.Message();
    EXPECT_TRUE(Stored());
    for (const char* host : {"192.0.2.1", "192.0.2.2"}) {
      EXPECT_TRUE(Ran(host, "rm -rf").empty()) << host;
      EXPECT_TRUE(Ran(host, "sed -i").empty()) << host;
    }
  }
}

TEST_F(UninstallTest, RemovalOfEachNode) {
  v1::Config c = Cluster({"192.0.2.1"});
  ASSERT_OK(c.Tidy());
  Owns("192.0.2.1", *c.DBServers[0], "omm");
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  ASSERT_OK(Run(c, false, false));
  EXPECT_FALSE(Stored());

  auto rm = Ran("192.0.2.1", "rm -rf --one-file-system");
  ASSERT_FALSE(rm.empty());
  const std::string& cmd = rm.front();
  EXPECT_NE(cmd.find("'" + c.DBServers[0]->AppDir + "'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("'" + c.DBServers[0]->ToolDir + "'"), std::string::npos) << cmd;
  // Without RemoveData the data and log stay; a /tmp temporary directory is never removed.
  EXPECT_EQ(cmd.find(c.DBServers[0]->DataDir), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find(c.DBServers[0]->LogDir), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("'" + c.DBServers[0]->TmpDir + "'"), std::string::npos) << cmd;
  // The kept user loses its environment file, not its account.
  EXPECT_TRUE(Ran("192.0.2.1", "userdel").empty());
  // Whole-line and marked-line matches in the shared files.
  EXPECT_EQ(Ran("192.0.2.1", "sed -i '/^omm$/d' '/etc/cron.allow'").size(), 1u);
  EXPECT_EQ(
      Ran("192.0.2.1", "sed -i '/^omm\t.*# halyx added$/d' '/etc/security/limits.conf'").size(),
      1u);
  EXPECT_EQ(Ran("192.0.2.1", "rm -rf '/opt/vorelin'; fi").size(), 1u);
}

TEST_F(UninstallTest, SystemTmpKeepsAllButTheUsersFiles) {
  v1::Config c = Cluster({"192.0.2.1"});
  c.DBServers[0]->BaseDir = "/";  // its temporary directory is then /tmp
  c.Global->BaseDir = "/";
  ASSERT_OK(c.Tidy());
  Owns("192.0.2.1", *c.DBServers[0], "omm");
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  ASSERT_OK(Run(c, true, false));
  EXPECT_EQ(Ran("192.0.2.1", "find '/tmp' -user 'omm'").size(), 1u);
  for (const auto& cmd : Ran("192.0.2.1", "rm -rf")) {
    EXPECT_EQ(cmd.find("'/tmp'"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("'/'"), std::string::npos) << cmd;
  }
  EXPECT_FALSE(Ran("192.0.2.1", "rm -rf --one-file-system -- '/app'").empty());
}

// A base directory that is a link to "/" makes the temporary directory /tmp, and a log
// directory that another user's tree stands at: the host shows it, so neither is removed,
// the others are, and the uninstall reports the node and keeps the cluster listed.
TEST_F(UninstallTest, DirectoriesGoOnlyAsTheHostShowsThem) {
  v1::Config c = Cluster({"192.0.2.1"});
  ASSERT_OK(c.Tidy());
  const v1::DBServer& s = *c.DBServers[0];
  Fake("192.0.2.1")
      ->On("^if \\[ -e '" + RE2::QuoteMeta(s.TmpDir) + "' \\]", "/tmp\nroot")
      .On("^if \\[ -e '" + RE2::QuoteMeta(s.LogDir) + "' \\]", "/srv/pg/log\npostgres");
  Owns("192.0.2.1", s, "omm");
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  Error err = Run(c, true, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("192.0.2.1/omm"), std::string::npos) << err.Message();
  EXPECT_TRUE(Stored());
  auto rm = Ran("192.0.2.1", "rm -rf --one-file-system");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_NE(rm[0].find("-- '" + s.AppDir + "'"), std::string::npos) << rm[0];
  EXPECT_NE(rm[0].find("-- '" + s.DataDir + "'"), std::string::npos) << rm[0];
  for (const char* kept : {"'/tmp'", "'/srv/pg/log'"}) {
    EXPECT_EQ(rm[0].find(kept), std::string::npos) << rm[0];
  }
}

TEST_F(UninstallTest, DataAndUsersWhenAsked) {
  // Two logic nodes on one host; the connection user's own node keeps its user.
  v1::Config c = Cluster({"192.0.2.1", "192.0.2.1"}, {"omm", "root"});
  ASSERT_OK(c.Tidy());
  Owns("192.0.2.1", *c.DBServers[0], "omm");
  Owns("192.0.2.1", *c.DBServers[1], "root");
  Fake("192.0.2.1")->On("stat -c '%U' '/opt/omm", "omm").On("stat -c '%U' '/opt/root", "root");
  ASSERT_OK(Run(c, true, true));
  auto rm = Ran("192.0.2.1", "rm -rf --one-file-system -- '/opt/omm/");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_NE(rm[0].find("'" + c.DBServers[0]->DataDir + "'"), std::string::npos) << rm[0];
  EXPECT_NE(rm[0].find("'" + c.DBServers[0]->LogDir + "'"), std::string::npos) << rm[0];
  EXPECT_EQ(Ran("192.0.2.1", "userdel").size(), 1u);
  EXPECT_NE(Ran("192.0.2.1", "userdel")[0].find("omm"), std::string::npos);
  // Only the deleted user's processes are killed.
  EXPECT_FALSE(Ran("192.0.2.1", "awk -v u='omm'").empty());
  EXPECT_TRUE(Ran("192.0.2.1", "awk -v u='root'").empty());
}

TEST_F(UninstallTest, FailedRemovalKeepsTheMetadata) {
  v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
  ASSERT_OK(c.Tidy());
  Owns("192.0.2.1", *c.DBServers[0], "omm");
  Owns("192.0.2.2", *c.DBServers[1], "omm");
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  Fake("192.0.2.2")
      ->On("&& id -ng ", "omm")
      .On("stat -c", "omm")
      .On("rm -rf --one-file-system", "Permission denied", 1);
  Error err = Run(c, false, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("192.0.2.2/omm"), std::string::npos) << err.Message();
  EXPECT_TRUE(Stored());
  // The other tasks of the failing node still ran, and the other host was removed.
  EXPECT_EQ(Ran("192.0.2.2", "/etc/security/limits.conf").size(), 1u);
  EXPECT_FALSE(Ran("192.0.2.1", "rm -rf --one-file-system").empty());
}

TEST(RefuseRemovalTest, SystemAndOddPaths) {
  for (const char* bad : {"/",
                          "//",
                          "/tmp",
                          "/tmp/",
                          "/var/tmp",
                          "/var/tmp/",
                          "/home",
                          "/root",
                          "relative/dir",
                          "",
                          "/opt/../tmp",
                          "/usr",
                          "/usr/local",
                          "/usr/lib/",
                          "/etc",
                          "/etc/ssh",
                          "/etc/a/b",
                          "/var",
                          "/var/log",
                          "/var/lib",
                          "/opt",
                          "/boot",
                          "/bin",
                          "/sbin",
                          "/lib",
                          "/lib64",
                          "/libx32",
                          "/dev",
                          "/proc",
                          "/run",
                          "/srv",
                          "/sys",
                          "/mnt",
                          "/media",
                          "/home/omm",
                          "/home/omm/",
                          "/opt/db/../../usr/local"}) {
    EXPECT_TRUE(RefuseRemoval(bad)) << bad;
  }
  for (const char* ok :
       {"/opt/vorelin/app", "/tmp/halyx", "/home/omm/data", "/opt/db", "/usr/local/db",
        "/var/lib/db", "/var/log/db", "/srv/db", "/data", "/mnt/disk1/db"}) {
    EXPECT_FALSE(RefuseRemoval(ok)) << ok;
  }
}

}  // namespace
}  // namespace halyx::uninstall
