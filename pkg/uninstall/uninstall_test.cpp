// Uninstall on fake hosts: the pre-checks that refuse, the removal commands of each logic
// node, and when the metadata goes.

#include "pkg/uninstall/uninstall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <re2/re2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/errx/errx.h"
#include "internal/metadata/changes.h"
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
  // Stores `c` (with the install's record, when given) and uninstalls it.
  Error Run(v1::Config c, bool remove_data, bool remove_user,
            const metadata::HostChanges* record = nullptr) {
    EXPECT_OK(metadata::SaveConfig(&c));
    if (record) {
      EXPECT_OK(metadata::SaveHostChanges("c1", *record));
    }
    Option opt{"c1", remove_data, remove_user, &c, true};
    opt.Notes = &notes_;
    return Uninstall(opt, Factory());
  }
  // The host resolves each directory of the server to itself, owned by `owner`. Added before
  // the other rules of the host: the first matching rule answers.
  void Owns(const std::string& host, const v1::DBServer& s, const std::string& owner) {
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      Fake(host)->On("^if \\[ -e '" + RE2::QuoteMeta(d) + "' \\]", d + "\n" + owner);
    }
  }
  // Each server's host resolves its directories to themselves and shows them, and the
  // user's group, as omm's: the uninstall's owner checks pass.
  void AllOwned(const v1::Config& c) {
    for (const auto& s : c.DBServers) {
      Owns(s->Host, *s, "omm");
      Fake(s->Host)->On("&& id -ng ", "omm").On("stat -c", "omm");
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
  std::vector<std::string> notes_;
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
       [](testing::FakeExecutor& f) {
         f.On("^if \\[ -e '/opt/vorelin/app' \\]", "/opt/vorelin/app\npostgres");
       },
       false, "[HALYX-50304] the file/dir path '/opt/vorelin/app' not belongs to omm"},
      {"server still running",
       [](testing::FakeExecutor& f) {
         f.On("comm=,args=", "4242 vorelin /opt/vorelin/app/bin/vorelin");
       },
       true, "db process still alive (pid[4242]), please stop it first"},
      {"server on the data directory, by the stop's test",
       [](testing::FakeExecutor& f) { f.On("realpath -m -- '/opt/vorelin/data'", "4343"); }, true,
       "db process still alive (pid[4343]), please stop it first"},
      {"host cannot show its processes",
       [](testing::FakeExecutor& f) {
         f.On("realpath -m -- '/opt/vorelin/data'", "ps: command not found", 127);
       },
       true, "check db process: "},
      {"other servers unknown",
       [](testing::FakeExecutor& f) { f.On("comm=,args=", "ps: command not found", 127); }, true,
       "check db process: "},
      {"another installation's server",
       [](testing::FakeExecutor& f) { f.On("comm=,args=", "77 gaussdb /srv/other/bin/gaussdb"); },
       true, "other db instance still alive (pid[77]), please stop it first"},
      {"unreachable host",
       [](testing::FakeExecutor& f) { f.OnError(".", Error::New("SSHConnectError: no route")); },
       true, "no route"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
    ASSERT_OK(c.Tidy());
    row.host2(*Fake("192.0.2.2"));  // ahead of the answers of a host that passes
    AllOwned(c);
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
  AllOwned(c);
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
  // Of /etc/hosts only the lines that name this cluster before the marker; a file without
  // them is not rewritten.
  EXPECT_EQ(Ran("192.0.2.1",
                "if [ -f /etc/hosts ] && grep -q -e '  # cluster=c1  # halyx added$' /etc/hosts; "
                "then sed -i -e '/  # cluster=c1  # halyx added$/d' /etc/hosts; fi")
                .size(),
            1u);
}

TEST_F(UninstallTest, SystemTmpKeepsAllButTheUsersFiles) {
  v1::Config c = Cluster({"192.0.2.1"});
  c.DBServers[0]->BaseDir = "/";  // its temporary directory is then /tmp
  c.Global->BaseDir = "/";
  ASSERT_OK(c.Tidy());
  AllOwned(c);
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

// A removal of the user's directories that fails keeps the user, so that nothing of the
// cluster is left to a uid with no name and the uninstall, run again once the fault is
// mended, finishes. A directory that is not the user's is not one that was to go: without a
// record of the install it is left and named, and fails nothing; one the record names stays
// refused.
TEST_F(UninstallTest, UserGoesOnlyAfterItsDirectories) {
  struct Row {
    const char* name;
    bool recorded;          // the install kept a record that names every directory
    std::string rm_answer;  // exit status 1 with this text, "" when the removal succeeds
    std::string tmp_owner;  // the owner the host shows of the temporary directory
    std::string err;        // part of the error, "" when the uninstall succeeds
    bool user_deleted;
    std::string note;  // part of a note, "" for none
  };
  const std::vector<Row> rows = {
      {"all removed", false, "", "omm", "", true, ""},
      {"a removal fails", false, "rm: cannot remove: Read-only file system", "omm", "user omm kept",
       false, ""},
      {"a removal fails, recorded", true, "rm: cannot remove: Read-only file system", "omm",
       "user omm kept", false, ""},
      {"root's temporary directory, no record", false, "", "root", "", true,
       "/opt/vorelin/tmp on 192.0.2.1 belongs to root, not omm: left"},
      {"root's temporary directory, recorded", true, "", "root", "user omm kept", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    notes_.clear();
    (void)metadata::Remove("c1");  // a failed row keeps its cluster and record
    v1::Config c = Cluster({"192.0.2.1"});
    ASSERT_OK(c.Tidy());
    const v1::DBServer& s = *c.DBServers[0];
    auto f = Fake("192.0.2.1");
    f->On("^if \\[ -e '" + RE2::QuoteMeta(s.TmpDir) + "' \\]", s.TmpDir + "\n" + row.tmp_owner);
    if (!row.rm_answer.empty()) f->On("rm -rf --one-file-system", row.rm_answer, 1);
    Owns("192.0.2.1", s, "omm");
    f->On("stat -c", "omm");
    metadata::HostChanges rec;
    rec.AddNode("192.0.2.1", "omm");
    rec.AddUser("192.0.2.1", "omm");
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      rec.AddDir("192.0.2.1", d);
    }
    Error err = Run(c, true, true, row.recorded ? &rec : nullptr);
    if (row.err.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(row.err), std::string::npos) << err.Message();
    }
    EXPECT_EQ(Stored(), !row.err.empty());
    EXPECT_EQ(Ran("192.0.2.1", "userdel").size(), row.user_deleted ? 1u : 0u);
    // Its processes are killed as before, whether or not the user then goes.
    EXPECT_FALSE(Ran("192.0.2.1", "pkill -u 'omm'").empty());
    std::string notes;
    for (const auto& n : notes_) notes += n + "\n";
    if (row.note.empty()) {
      EXPECT_EQ(notes.find("left"), std::string::npos) << notes;
    } else {
      EXPECT_NE(notes.find(row.note), std::string::npos) << notes;
    }
    if (row.tmp_owner != "omm") {
      for (const auto& cmd : Ran("192.0.2.1", "rm -rf --one-file-system")) {
        EXPECT_EQ(cmd.find("-- '" + s.TmpDir + "'"), std::string::npos) << cmd;
      }
    }
  }
}

// The pre-check judges each directory where the removal will find it: a data directory
// moved to another disk, with a link left at its configured path that root owns, is the
// user's; the link's own owner decides nothing.
TEST_F(UninstallTest, PrecheckFollowsLinks) {
  struct Row {
    const char* name;
    std::string resolved;  // what the host resolves the data directory to, and its owner
    std::string err;       // part of the error, "" when the uninstall succeeds
  };
  const std::vector<Row> rows = {
      {"a link to the user's directory", "/mnt/d1/data\nomm", ""},
      {"a link to another user's directory", "/mnt/d1/data\npostgres",
       "[HALYX-50304] the file/dir path '/opt/vorelin/data' not belongs to omm"},
      {"a dangling link", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config c = Cluster({"192.0.2.1"});
    ASSERT_OK(c.Tidy());
    const v1::DBServer& s = *c.DBServers[0];
    Fake("192.0.2.1")
        ->On("^if \\[ -e '" + RE2::QuoteMeta(s.DataDir) + "' \\]", row.resolved)
        .On("stat -c '%U' '" + RE2::QuoteMeta(s.DataDir) + "'", "root");  // the link's owner
    AllOwned(c);
    Error err = Run(c, true, true);
    if (row.err.empty()) {
      EXPECT_OK(err);
      EXPECT_FALSE(Stored());
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(row.err), std::string::npos) << err.Message();
      EXPECT_TRUE(Stored());
      EXPECT_TRUE(Ran("192.0.2.1", "rm -rf").empty());
    }
  }
}

// What an install cut short left staged on the hosts goes with the uninstall, as recorded;
// a record that does not name a staging directory removes nothing and keeps the cluster.
TEST_F(UninstallTest, StagingDirectoriesLeftByAnInstallAreRemoved) {
  struct Row {
    const char* name;
    std::string second;  // what the record holds for the second host
    bool removed;
  } rows[] = {
      {"both staged", "/tmp/tmp.Second0001", true},
      {"a system directory", "/etc", false},
      {"not made by mktemp", "/var/tmp/packages", false},
      {"climbs out", "/tmp/tmp.x/../../usr", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fakes_.clear();
    v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
    ASSERT_OK(c.Tidy());
    AllOwned(c);
    ASSERT_OK(metadata::SaveConfig(&c));
    ASSERT_OK(metadata::AddStagingDir("c1", "192.0.2.1", "/tmp/tmp.First00001"));
    ASSERT_OK(metadata::AddStagingDir("c1", "192.0.2.2", r.second));
    Error err = Uninstall(Option{"c1", false, false, &c, true}, Factory());
    EXPECT_EQ(Ran("192.0.2.1", "rm -rf '/tmp/tmp.First00001'").size(), 1u);
    EXPECT_EQ(Ran("192.0.2.2", "rm -rf '" + r.second + "'").size(), r.removed ? 1u : 0u);
    EXPECT_EQ(err.ok(), r.removed) << err.Message();
    EXPECT_EQ(Stored(), !r.removed);
    if (!r.removed) {
      EXPECT_NE(err.Message().find("192.0.2.2: " + r.second), std::string::npos) << err.Message();
      auto left = metadata::StagingDirs("c1");
      ASSERT_OK(left);
      EXPECT_EQ(*left, (std::map<std::string, std::string>{{"192.0.2.2", r.second}}));
      ASSERT_OK(metadata::Remove("c1"));
    }
  }
}

// Makes a directory immutable, so that not even root changes its entries, until it goes.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(UninstallTest, MetadataThatCannotBeRemovedIsAFailure) {
  v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
  ASSERT_OK(c.Tidy());
  AllOwned(c);
  ASSERT_OK(metadata::SaveConfig(&c));
  Immutable frozen(metadata::DefaultMetadata().DataDir);
  if (!frozen.set()) GTEST_SKIP() << "the file system here keeps no immutable flag";
  Error err = Uninstall(Option{"c1", false, false, &c, true}, Factory());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("removed from its hosts, but its metadata remains ("),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("; remove it with DELETE /api/clusters/c1/metadata"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(Stored());
  for (const char* h : {"192.0.2.1", "192.0.2.2"}) EXPECT_FALSE(Ran(h, "rm -rf ").empty()) << h;
}

// The install recorded that omm was there before it, that it made the application
// directory and, inside a log directory that was there, its own sub-directories.
TEST_F(UninstallTest, RecordLimitsWhatGoes) {
  v1::Config c = Cluster({"192.0.2.1"});
  ASSERT_OK(c.Tidy());
  const v1::DBServer& s = *c.DBServers[0];
  Owns("192.0.2.1", s, "omm");
  Fake("192.0.2.1")
      ->On("^if \\[ -e '" + RE2::QuoteMeta(s.LogDir + "/pg_log") + "' \\]",
           s.LogDir + "/pg_log\nomm")
      .On("&& id -ng ", "omm")
      .On("stat -c", "omm")
      .On("^id -u 'omm' 2>/dev/null \\|\\| true$", "1001");
  metadata::HostChanges rec;
  rec.AddNode("192.0.2.1", "omm");
  rec.AddDir("192.0.2.1", s.AppDir);
  rec.AddDir("192.0.2.1", s.LogDir + "/pg_log");
  ASSERT_OK(Run(c, true, true, &rec));
  EXPECT_FALSE(Stored());

  // The user stays, losing only the cluster's environment lines, and the answer says so.
  EXPECT_TRUE(Ran("192.0.2.1", "userdel").empty());
  EXPECT_TRUE(Ran("192.0.2.1", "pkill").empty());
  EXPECT_TRUE(Ran("192.0.2.1", "awk -v u='omm'").empty());
  EXPECT_FALSE(Ran("192.0.2.1", ".halyx_vorelin_env").empty());
  // So does every configured directory the record names nothing of.
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        "user omm on 192.0.2.1 existed before the install: kept, only the "
                        "cluster's environment lines removed",
                        s.ToolDir + " on 192.0.2.1 was not made by the install: left as it is",
                        s.TmpDir + " on 192.0.2.1 was not made by the install: left as it is",
                        s.DataDir + " on 192.0.2.1 was not made by the install: left as it is",
                    }));
  // Only the recorded directories go; the base directory the install found stays.
  auto rm = Ran("192.0.2.1", "rm -rf --one-file-system");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_NE(rm[0].find("rm -rf --one-file-system -- '" + s.AppDir + "' &&"), std::string::npos)
      << rm[0];
  EXPECT_NE(rm[0].find("rm -rf --one-file-system -- '" + s.LogDir + "/pg_log' &&"),
            std::string::npos)
      << rm[0];
  size_t removals = 0;
  for (size_t at = 0; (at = rm[0].find("rm -rf --one-file-system", at)) != std::string::npos;
       ++at) {
    ++removals;
  }
  EXPECT_EQ(removals, 2u) << rm[0];
  EXPECT_TRUE(Ran("192.0.2.1", "rm -rf '/opt/vorelin'; fi").empty());
}

// A create refused before it changed a host (a pre-check, a user that exists, a host check)
// is forgotten without a command on any host; nodes the install never set up are left alone.
TEST_F(UninstallTest, RecordOfAnInstallThatChangedNoHost) {
  v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
  ASSERT_OK(c.Tidy());
  metadata::HostChanges none;
  ASSERT_OK(Run(c, true, true, &none));
  EXPECT_FALSE(Stored());
  for (const char* host : {"192.0.2.1", "192.0.2.2"}) {
    EXPECT_TRUE(Fake(host)->Commands().empty()) << host;
  }

  fakes_.clear();
  Owns("192.0.2.2", *c.DBServers[1], "omm");
  metadata::HostChanges one;
  one.AddNode("192.0.2.2", "omm");
  one.AddUser("192.0.2.2", "omm");
  const v1::DBServer& s2 = *c.DBServers[1];
  for (const std::string& d : {s2.AppDir, s2.ToolDir, s2.TmpDir, s2.DataDir, s2.LogDir}) {
    one.AddDir("192.0.2.2", d);
  }
  ASSERT_OK(Run(c, true, true, &one));
  EXPECT_TRUE(Fake("192.0.2.1")->Commands().empty());
  EXPECT_EQ(Ran("192.0.2.2", "userdel").size(), 1u);
  EXPECT_TRUE(notes_.empty());
}

// The record names a user, or a host, that the stored configuration has no node for (its
// configuration was replaced after the install): the uninstall refuses, naming each, and
// runs nothing on any host; the cluster stays stored.
TEST_F(UninstallTest, RecordBeyondTheConfigurationIsRefused) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> recorded;  // host, user created
    std::string unreached;
  } rows[] = {
      {"another user", {{"192.0.2.1", "tvu"}}, "user tvu on 192.0.2.1"},
      {"another host and a user of both",
       {{"192.0.2.1", "omm"}, {"192.0.2.9", "omm"}, {"192.0.2.1", "tvu"}},
       "user tvu on 192.0.2.1, user omm on 192.0.2.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config c = Cluster({"192.0.2.1"});
    ASSERT_OK(c.Tidy());
    AllOwned(c);
    metadata::HostChanges rec;
    for (const auto& [host, user] : row.recorded) {
      rec.AddNode(host, user);
      rec.AddUser(host, user);
    }
    Error err = Run(c, true, true, &rec);
    EXPECT_EQ(err.Message(),
              "uninstall refused, nothing removed: the record of what the install changed "
              "names " +
                  row.unreached + ", which the stored configuration does not reach");
    EXPECT_TRUE(Stored());
    EXPECT_TRUE(Fake("192.0.2.1")->Commands().empty());
  }
}

// A user the install created, as the record has it, meets delete_user: the host's uid is
// compared with the one recorded, and a home directory that was there before the user stays.
TEST_F(UninstallTest, RecordedUserCheckedBeforeItGoes) {
  struct Row {
    std::string name;
    std::string record;   // the host's entry of the record, as an install writes it
    std::string uid;      // the host's answer to id -u
    std::string userdel;  // "" for none
    std::vector<std::string> notes;
  } rows[] = {
      {"made by the install",
       "{nodes: [omm], users: [omm], uids: {omm: \"1001\"}}",
       "1001",
       "userdel -rf 'omm'",
       {}},
      {"its home was there before",
       "{nodes: [omm], users: [omm], uids: {omm: \"1001\"}, homes_found: [omm]}",
       "1001",
       "userdel -f 'omm'",
       {"the home directory of user omm on 192.0.2.1 was there before the install: kept"}},
      {"made again by someone else",
       "{nodes: [omm], users: [omm], uids: {omm: \"1001\"}}",
       "1005",
       "",
       {"user omm on 192.0.2.1 (uid 1005) is not known to be the one the install created: "
        "kept, only the cluster's environment lines removed"}},
      {"creation cut short, the name made since",
       "{nodes: [omm], users: [omm], uids: {omm: \"\"}}",
       "1001",
       "",
       {"user omm on 192.0.2.1 (uid 1001) is not known to be the one the install created: "
        "kept, only the cluster's environment lines removed"}},
      {"record from before uids", "{nodes: [omm], users: [omm]}", "1005", "userdel -rf 'omm'", {}},
      {"rolled back by the install",
       "{nodes: [omm]}",
       "",
       "",
       {"user omm does not exist on 192.0.2.1: nothing to delete"}},
      {"there before the install",
       "{nodes: [omm]}",
       "1001",
       "",
       {"user omm on 192.0.2.1 existed before the install: kept, only the cluster's "
        "environment lines removed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    notes_.clear();
    v1::Config c = Cluster({"192.0.2.1"});
    ASSERT_OK(c.Tidy());
    AllOwned(c);
    Fake("192.0.2.1")->On("^id -u 'omm' 2>/dev/null \\|\\| true$", row.uid);
    auto rec = metadata::HostChangesFromYAML("hosts: {192.0.2.1: " + row.record + "}\n");
    ASSERT_OK(rec);
    const v1::DBServer& s = *c.DBServers[0];
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      rec->AddDir("192.0.2.1", d);
    }
    ASSERT_OK(Run(c, true, true, &*rec));
    auto userdel = Ran("192.0.2.1", "userdel");
    if (row.userdel.empty()) {
      EXPECT_TRUE(userdel.empty()) << userdel[0];
      EXPECT_TRUE(Ran("192.0.2.1", "pkill").empty());
    } else {
      ASSERT_EQ(userdel.size(), 1u);
      EXPECT_NE(userdel[0].find(row.userdel), std::string::npos) << userdel[0];
    }
    // Wherever the user or its home stays, the cluster's environment lines go, before any
    // userdel (which would leave no user to find the home of).
    const bool profile = row.userdel != "userdel -rf 'omm'";
    EXPECT_EQ(Ran("192.0.2.1", ".halyx_vorelin_env").size(), profile ? 1u : 0u);
    if (profile && !userdel.empty()) {
      const auto cmds = Fake("192.0.2.1")->Commands();
      auto at = [&](const std::string& part) {
        return std::find_if(
                   cmds.begin(), cmds.end(),
                   [&](const std::string& c) { return c.find(part) != std::string::npos; }) -
               cmds.begin();
      };
      EXPECT_LT(at(".halyx_vorelin_env"), at("userdel"));
    }
    EXPECT_EQ(notes_, row.notes);
  }
}

// The line of cron.allow goes only where the record says the install added it (or says
// nothing, written before it kept them); the files the install made in a home that stays go
// with the cluster's SSH lines, as the user, and the answer says which.
TEST_F(UninstallTest, CronAllowLineAndHomeFilesAsRecorded) {
  struct Row {
    std::string name;
    std::string record;  // the host's entry of the record
    bool cron_removed;
    std::vector<std::string> notes;
  } rows[] = {
      {"line added by the install", "{nodes: [omm], cron_allow: [omm]}", true, {}},
      {"line there before",
       "{nodes: [omm], cron_allow: []}",
       false,
       {"the line of user omm in /etc/cron.allow on 192.0.2.1 was there before the install: "
        "kept"}},
      {"record from before the lines were kept", "{nodes: [omm]}", true, {}},
      {"start-up file made in a home that stays",
       "{nodes: [omm], cron_allow: [omm], home_files: {omm: [.profile, .ssh]}}",
       true,
       {"files the install made in the home of user omm on 192.0.2.1 removed: .profile"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    notes_.clear();
    v1::Config c = Cluster({"192.0.2.1"});
    ASSERT_OK(c.Tidy());
    AllOwned(c);
    Fake("192.0.2.1")
        ->On("^grep -qsxF -e 'omm' '/etc/cron.allow'", "kept")
        .On("getent passwd", "omm:x:1001:1001::/home/omm:/bin/bash")
        .On("(?s)^script\\[omm\\]: .*rmdir", "removed .profile");
    auto rec = metadata::HostChangesFromYAML("hosts: {192.0.2.1: " + row.record + "}\n");
    ASSERT_OK(rec);
    // The install made the cluster's directories, so none of them is noted as left.
    const v1::DBServer& s = *c.DBServers[0];
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      rec->AddDir("192.0.2.1", d);
    }
    ASSERT_OK(Run(c, true, false, &*rec));
    EXPECT_EQ(Ran("192.0.2.1", "sed -i '/^omm$/d' '/etc/cron.allow'").size(),
              row.cron_removed ? 1u : 0u);
    auto home = Ran("192.0.2.1", "script[omm]: ");
    ASSERT_EQ(home.size(), 1u);
    EXPECT_NE(home[0].find("# cluster=c1 begin  # halyx added"), std::string::npos) << home[0];
    EXPECT_NE(home[0].find("  # cluster=c1  # halyx added"), std::string::npos) << home[0];
    EXPECT_EQ(notes_, row.notes);
  }
}

// The cluster manager's processes go with the cluster whether or not its user does, after
// the cron line that would start them again.
TEST_F(UninstallTest, CMProcessesStopped) {
  v1::Config c = Cluster({"192.0.2.1"});
  c.Global->EnableCM = true;
  ASSERT_OK(c.Tidy());
  Owns("192.0.2.1", *c.DBServers[0], "omm");
  if (c.Global->CMOption) {
    const std::string cm = c.Global->CMOption->Dir;
    Fake("192.0.2.1")->On("^if \\[ -e '" + RE2::QuoteMeta(cm) + "' \\]", cm + "\nomm");
  }
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  ASSERT_OK(Run(c, false, false));
  const auto cmds = Fake("192.0.2.1")->Commands();
  auto at = [&](const std::string& part) {
    for (size_t i = 0; i < cmds.size(); i++) {
      if (cmds[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int cron = at("crontab -l");
  const int kill = at("xargs -r kill -KILL");
  ASSERT_GE(cron, 0);
  ASSERT_GT(kill, cron);
  EXPECT_NE(cmds[kill].find("-v bin='" + c.DBServers[0]->AppDir + "/bin'"), std::string::npos)
      << cmds[kill];
  EXPECT_NE(cmds[kill].find("ps -u 'omm'"), std::string::npos) << cmds[kill];
}

// Base directories: the server's own goes when empty; the global one only where some
// directory of the node lies in it.
TEST_F(UninstallTest, BaseDirsOfTheNode) {
  v1::Config c = Cluster({"192.0.2.1"}, {"omm"});  // base /opt/omm, global /opt/vorelin
  ASSERT_OK(c.Tidy());
  AllOwned(c);
  ASSERT_OK(Run(c, true, false));
  EXPECT_EQ(Ran("192.0.2.1", "then rm -rf '/opt/omm'; fi").size(), 1u);
  EXPECT_TRUE(Ran("192.0.2.1", "'/opt/vorelin'").empty());

  // The server's base inside the global one: both, the deeper first.
  fakes_.clear();
  v1::Config d = Cluster({"192.0.2.1"}, {"omm"});
  d.DBServers[0]->BaseDir = "/opt/vorelin/omm";
  ASSERT_OK(d.Tidy());
  Owns("192.0.2.1", *d.DBServers[0], "omm");
  Fake("192.0.2.1")->On("&& id -ng ", "omm").On("stat -c", "omm");
  ASSERT_OK(Run(d, true, false));
  auto bases = Ran("192.0.2.1", "|wc -w) ]; then rm -rf ");
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_NE(bases[0].find("rm -rf '/opt/vorelin/omm'"), std::string::npos) << bases[0];
  EXPECT_NE(bases[1].find("rm -rf '/opt/vorelin'"), std::string::npos) << bases[1];
}

// Directories the install found empty and took over (a mount point, a directory an
// administrator made in advance) stay: only what the cluster put in them goes, checked on the
// host as a removal is. The record's other directories go whole, as before.
TEST_F(UninstallTest, TakenOverDirectoriesAreEmptiedNotRemoved) {
  v1::Config c = Cluster({"192.0.2.1"});
  ASSERT_OK(c.Tidy());
  const v1::DBServer& s = *c.DBServers[0];
  AllOwned(c);
  ASSERT_OK(metadata::SaveConfig(&c));
  const std::string record =
      "hosts:\n  192.0.2.1:\n    nodes: [omm]\n    users: [omm]\n    dirs: [" + s.ToolDir +
      "]\n    found: [" + s.AppDir + ", " + s.DataDir + "]\n    found_before: {'" + s.DataDir +
      "': '0:0 755'}\n";
  testing::WriteFile(*metadata::ClusterPath("c1", metadata::kHostChangesFile), record);
  Option opt{"c1", true, true, &c, true};
  opt.Notes = &notes_;
  ASSERT_OK(Uninstall(opt, Factory()));
  EXPECT_FALSE(Stored());

  auto rm = Ran("192.0.2.1", "rm -rf --one-file-system");
  ASSERT_EQ(rm.size(), 2u);
  EXPECT_NE(rm[0].find("then rm -rf --one-file-system -- '" + s.ToolDir + "' &&"),
            std::string::npos)
      << rm[0];
  for (const std::string& kept : {s.AppDir, s.DataDir}) {
    const std::string whole = "rm -rf --one-file-system -- '" + kept + "'";
    EXPECT_EQ(rm[0].find(whole), std::string::npos) << rm[0];
    EXPECT_NE(rm[1].find("then find '" + kept +
                         "' -mindepth 1 -maxdepth 1 -exec rm -rf --one-file-system -- {} +;"),
              std::string::npos)
        << rm[1];
    EXPECT_EQ(rm[1].find(whole), std::string::npos) << rm[1];
  }
  // The log directory the record does not name stays whole, and the answer names it.
  for (const auto& cmd : rm) EXPECT_EQ(cmd.find(s.LogDir), std::string::npos) << cmd;
  EXPECT_EQ(notes_, (std::vector<std::string>{
                        s.TmpDir + " on 192.0.2.1 was not made by the install: left as it is",
                        s.LogDir + " on 192.0.2.1 was not made by the install: left as it is"}));
  // The data directory gets back the owner and mode the take-over read; the application
  // directory, recorded without them, keeps its owner.
  EXPECT_EQ(
      Ran("192.0.2.1", "chown '0:0' '" + s.DataDir + "' && chmod '755' '" + s.DataDir + "'").size(),
      1u);
  EXPECT_TRUE(Ran("192.0.2.1", "chown '0:0' '" + s.AppDir + "'").empty());

  // While the emptying fails, the directory stays the user's, for the next run to empty.
  fakes_.clear();
  ASSERT_OK(metadata::SaveConfig(&c));
  testing::WriteFile(*metadata::ClusterPath("c1", metadata::kHostChangesFile), record);
  AllOwned(c);
  Fake("192.0.2.1")->On("rm -rf --one-file-system", "rm: cannot remove: Read-only file system", 1);
  ASSERT_TRUE(Uninstall(opt, Factory()));
  EXPECT_TRUE(Ran("192.0.2.1", "chown '0:0'").empty());
  EXPECT_TRUE(Stored());
}

// Directories the install made on the way to the removed ones (/dbdata for /dbdata/tc1) and a
// core directory it made go once every node is done, each only when empty; the kernel's core
// settings go back while they are the install's. Another stored cluster with the same core
// directory on the host keeps both, as does a directory still holding entries; the answer
// says so.
TEST_F(UninstallTest, MadeOnTheWayAndCoreDirectoryGoOnceEmpty) {
  const std::string h = "192.0.2.1";
  auto cluster = [](const std::string& name) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = name;
    c.Global->BaseDir = "/opt/" + name;
    c.Global->DataDir = "/dbdata/x/" + name;
    c.Global->CoreFileDir = "/opt/cores2/";
    c.Global->DBPassword = "Db@pass123";
    auto s = std::make_shared<v1::DBServer>();
    s->Host = "192.0.2.1";
    s->HostName = "n0";
    s->Role = "primary";
    c.DBServers.push_back(s);
    EXPECT_OK(c.Tidy());
    return c;
  };
  metadata::HostChanges rec;
  rec.AddNode(h, "omm");
  rec.AddUser(h, "omm");
  rec.AddDir(h, "/opt/c1");
  rec.AddDir(h, "/dbdata");
  rec.AddDir(h, "/opt/cores2");
  rec.Hosts[h].Core = metadata::CoreSetting{"|/lib/crash %p", "0", "/opt/cores2/core-%e-%p-%t"};
  const std::string restore =
      "if [ \"$(cat /proc/sys/kernel/core_pattern)\" = '/opt/cores2/core-%e-%p-%t' ]; then echo "
      "'|/lib/crash %p' > /proc/sys/kernel/core_pattern && echo '0' > "
      "/proc/sys/kernel/core_uses_pid; fi";
  auto rmdir = [](const std::string& d) {
    return "if [ -d '" + d + "' ] && [ ! -L '" + d + "' ]; then rmdir '" + d +
           "' 2>/dev/null || echo left; fi";
  };
  struct Row {
    const char* name;
    bool remove_data;
    bool other_cluster;             // c2 has the same core directory on the host
    std::string left;               // a directory that answers "left"
    std::vector<std::string> want;  // the commands after the nodes' removals, in order
    std::vector<std::string> notes;
  };
  const std::vector<Row> rows = {
      {"all empty: everything made goes, deepest first",
       true,
       false,
       "",
       {restore, rmdir("/opt/cores2"), rmdir("/dbdata/x"), rmdir("/opt/c1"), rmdir("/dbdata")},
       {}},
      {"data kept: the core settings and directory go, and the base",
       false,
       false,
       "",
       {restore, rmdir("/opt/cores2"), rmdir("/opt/c1")},
       {}},
      {"a directory with entries stays, named",
       true,
       false,
       "/dbdata",
       {restore, rmdir("/opt/cores2"), rmdir("/dbdata/x"), rmdir("/opt/c1"), rmdir("/dbdata")},
       {"/dbdata on 192.0.2.1, made by the install, is not empty: left as it is"}},
      {"another cluster's core directory: core settings and directory stay",
       true,
       true,
       "",
       {rmdir("/dbdata/x"), rmdir("/opt/c1"), rmdir("/dbdata")},
       {"the core directory /opt/cores2 and the kernel's core pattern on 192.0.2.1 are kept: "
        "cluster c2 uses it too"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    notes_.clear();
    (void)metadata::Remove("c2");
    if (row.other_cluster) {
      v1::Config other = cluster("c2");
      ASSERT_OK(metadata::SaveConfig(&other));
    }
    v1::Config c = cluster("c1");
    AllOwned(c);
    if (!row.left.empty()) {
      Fake(h)->On("then rmdir '" + RE2::QuoteMeta(row.left) + "' ", "left");
    }
    ASSERT_OK(Run(c, row.remove_data, true, &rec));
    std::vector<std::string> after;
    bool removed = false;
    for (const std::string& cmd : Fake(h)->Commands()) {
      if (cmd.find("userdel") != std::string::npos) removed = true;
      if (removed && (cmd.find("core_pattern") != std::string::npos ||
                      cmd.find("then rmdir") != std::string::npos)) {
        after.push_back(cmd);
      }
    }
    EXPECT_EQ(after, row.want);
    EXPECT_EQ(notes_, row.notes);
  }
}

// A process of the user that outlives SIGKILL keeps the user, as a directory that could not
// be removed does: its taken-over directory, emptied, stays the user's, so that a second run
// passes its pre-check; the answer says why.
TEST_F(UninstallTest, UserStaysWhileItsProcessesRun) {
  v1::Config c = Cluster({"192.0.2.1"});
  ASSERT_OK(c.Tidy());
  const v1::DBServer& s = *c.DBServers[0];
  Fake("192.0.2.1")
      ->On("pkill -KILL -u 'omm'", "still running: 4242 ", 1)
      .On("^id -u 'omm' 2>/dev/null \\|\\| true$", "1001");
  AllOwned(c);
  metadata::HostChanges rec;
  rec.AddNode("192.0.2.1", "omm");
  rec.AddUser("192.0.2.1", "omm");
  rec.SetUid("192.0.2.1", "omm", "1001");
  for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.LogDir}) rec.AddDir("192.0.2.1", d);
  rec.AddFound("192.0.2.1", s.DataDir, "0:0 755");
  Error err = Run(c, true, true, &rec);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("user omm kept while some of its processes run"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(Stored());
  EXPECT_TRUE(Ran("192.0.2.1", "userdel").empty());
  EXPECT_FALSE(Ran("192.0.2.1", "rm -rf --one-file-system").empty());
  EXPECT_TRUE(Ran("192.0.2.1", "chown '0:0'").empty());
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "user omm on 192.0.2.1 kept: some of its processes are still running"});
}

// An uninstall that failed on one host notes in the record each node it finished. Run again,
// it leaves those hosts alone when it is asked for no more than the first run did: they gave
// back their taken-over directories and lost their users, which the pre-checks would refuse.
// Asked for more, the finished node is removed again.
TEST_F(UninstallTest, RunAgainSkipsTheNodesAnEarlierRunFinished) {
  struct Row {
    const char* name;
    bool data1, user1;  // what the first, failing run was asked
    bool data2, user2;  // and the second
    bool again;         // the first host is removed again
  } rows[] = {
      {"asked the same", true, true, true, true, false},
      {"asked for less", true, true, false, false, false},
      {"asked for the data too", false, true, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    notes_.clear();
    (void)metadata::Remove("c1");
    v1::Config c = Cluster({"192.0.2.1", "192.0.2.2"});
    ASSERT_OK(c.Tidy());
    metadata::HostChanges rec;
    for (const auto& s : c.DBServers) {
      rec.AddNode(s->Host, "omm");
      rec.AddUser(s->Host, "omm");
      rec.SetUid(s->Host, "omm", "1001");
      for (const std::string& d : {s->AppDir, s->ToolDir, s->TmpDir, s->DataDir, s->LogDir}) {
        rec.AddDir(s->Host, d);
      }
    }
    Fake("192.0.2.2")
        ->On("rm -rf --one-file-system", "rm: cannot remove: Read-only file system", 1);
    for (const char* host : {"192.0.2.1", "192.0.2.2"}) {
      Fake(host)->On("^id -u 'omm' 2>/dev/null \\|\\| true$", "1001");
    }
    AllOwned(c);
    ASSERT_TRUE(Run(c, row.data1, row.user1, &rec));
    ASSERT_TRUE(Stored());
    auto noted = metadata::GetHostChanges("c1");
    ASSERT_OK(noted);
    ASSERT_TRUE(noted->has_value());
    EXPECT_TRUE((*noted)->RemovalDone("192.0.2.1", "omm", row.data1, row.user1));
    EXPECT_FALSE((*noted)->RemovalDone("192.0.2.2", "omm", false, false));

    // The failure mended; the finished host now answers as a removed one does.
    fakes_.clear();
    notes_.clear();
    const v1::DBServer& s1 = *c.DBServers[0];
    if (!row.again) {
      Fake("192.0.2.1")
          ->On("&& id -ng ", "1")
          .On("^if \\[ -e '" + RE2::QuoteMeta(s1.DataDir) + "' \\]", s1.DataDir + "\nroot")
          .On("^id -u 'omm' 2>/dev/null \\|\\| true$", "");
    }
    Fake("192.0.2.2")->On("^id -u 'omm' 2>/dev/null \\|\\| true$", "1001");
    AllOwned(c);
    ASSERT_OK(Run(c, row.data2, row.user2));
    EXPECT_FALSE(Stored());
    EXPECT_EQ(Fake("192.0.2.1")->Commands().empty(), !row.again);
    EXPECT_FALSE(Ran("192.0.2.2", "rm -rf --one-file-system").empty());
    EXPECT_EQ(Ran("192.0.2.2", "userdel").size(), row.user2 ? 1u : 0u);
    const std::string skipped =
        "user omm on 192.0.2.1: already removed by an earlier run of the uninstall";
    EXPECT_EQ(std::count(notes_.begin(), notes_.end(), skipped), row.again ? 0 : 1);
  }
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
