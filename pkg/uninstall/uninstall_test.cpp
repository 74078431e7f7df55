// Uninstall on fake hosts: the pre-checks that refuse, the removal commands of each logic
// node, and when the metadata goes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <re2/re2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pkg/uninstall/uninstall_fixture_test.h"

namespace halyx::uninstall {
namespace {

using testfix::UninstallTest;

TEST_F(UninstallTest, PrechecksRefuseAndChangeNothing) {
  struct Row {
    std::string name;
    std::function<void(testing::FakeExecutor&)> host2;
    bool remove_user;
    std::string want;  // part of the error
  };
  const std::vector<Row> rows = {
      {"kept user missing", [](testing::FakeExecutor& f) { f.On("&& id -ng ", "1"); }, false,
       "[HALYX-50302] [HOST:192.0.2.2] user omm not exist"},
      {"app dir of another user",
       [](testing::FakeExecutor& f) {
         f.On("^if \\[ -e '/opt/vorelin/app' \\]", "/opt/vorelin/app\npostgres");
       },
       false,
       "[HALYX-50304] [HOST:192.0.2.2] the file/dir path '/opt/vorelin/app' not belongs to omm"},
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
      EXPECT_TRUE(Ran(host, "halyx_edit ").empty()) << host;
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
  EXPECT_EQ(Ran("192.0.2.1", "halyx_edit '/etc/cron.allow' halyx_lines -d '^omm$'").size(), 1u);
  EXPECT_EQ(Ran("192.0.2.1",
                "halyx_edit '/etc/security/limits.conf' halyx_lines -d '^omm\t.*# halyx added$'")
                .size(),
            1u);
  EXPECT_EQ(Ran("192.0.2.1", "rm -rf '/opt/vorelin'; fi").size(), 1u);
  // Of /etc/hosts only the lines that name this cluster before the marker (a file without
  // them is not rewritten: command/edit.h).
  EXPECT_EQ(
      Ran("192.0.2.1", "halyx_edit '/etc/hosts' halyx_lines -d '  # cluster=c1  # halyx added$'")
          .size(),
      1u);
}

// A host with only a cluster manager had a stand-in database instance set up by the install
// (its application, tool and data directories, as the global section names them): they go
// with the cluster manager's directory.
TEST_F(UninstallTest, RemovalOfANodeWithOnlyAClusterManager) {
  v1::Config c = Cluster({"192.0.2.1"});
  c.Global->EnableCM = true;
  for (const char* h : {"192.0.2.1", "192.0.2.2"}) {
    auto cm = std::make_shared<v1::CMServer>();
    cm->Host = h;
    cm->HostName = std::string(h) == "192.0.2.1" ? "n0" : "n1";
    c.CMServers.push_back(cm);
  }
  ASSERT_OK(c.Tidy());
  const v1::DBServer& s = *c.DBServers[0];
  ASSERT_TRUE(c.Global->CMOption);
  const std::string cm = c.Global->CMOption->Dir;
  for (const char* h : {"192.0.2.1", "192.0.2.2"}) {
    Owns(h, s, "omm");
    Fake(h)->On("^if \\[ -e '" + RE2::QuoteMeta(cm) + "' \\]", cm + "\nomm");
    Fake(h)->On("&& id -ng ", "omm").On("stat -c", "omm");
  }
  ASSERT_OK(Run(c, true, false));
  std::string removed;
  for (const auto& cmd : Ran("192.0.2.2", "rm -rf --one-file-system")) removed += cmd + "\n";
  for (const std::string& d : {s.AppDir, s.ToolDir, s.DataDir, s.LogDir, cm}) {
    EXPECT_NE(removed.find("'" + d + "'"), std::string::npos) << d << " in\n" << removed;
  }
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
       "[HALYX-50304] [HOST:192.0.2.1] the file/dir path '/opt/vorelin/data' not belongs to omm"},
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
