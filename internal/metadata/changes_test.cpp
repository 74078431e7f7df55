// The record of what an install changed on its hosts: its file, and the questions the
// uninstall asks of it.
#include "internal/metadata/changes.h"

#include <gtest/gtest.h>

#include "internal/metadata/metadata.h"
#include "test/testing/testing.h"

namespace halyx::metadata {
namespace {

class HostChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(InitMetadata());
  }
  // Whether `text`, as the record's file, fails to read.
  static bool Refused(const std::string& text) {
    testing::WriteFile(*ClusterPath("c1", kHostChangesFile), text);
    return !GetHostChanges("c1").ok();
  }
  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(HostChangesTest, StoredAndReadBack) {
  // A cluster stored before the record existed has none: not an empty one.
  auto none = GetHostChanges("c1");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  HostChanges empty;
  ASSERT_OK(SaveHostChanges("c1", empty));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Hosts.empty());

  HostChanges r;
  r.AddNode("10.0.0.1", "omm");
  r.AddUser("10.0.0.1", "omm");
  r.AddDir("10.0.0.1", "/opt/./db/");
  r.AddDir("10.0.0.1", "/opt/db");  // the same directory
  r.AddNode("::1", "o2");
  ASSERT_OK(SaveHostChanges("c1", r));
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ(r.Hosts["10.0.0.1"].Dirs, std::vector<std::string>{"/opt/db"});

  // Directories taken over are kept apart; a record written before they were has none.
  r.AddFound("10.0.0.1", "/data/db/");
  ASSERT_OK(SaveHostChanges("c1", r));
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ(r.Hosts["10.0.0.1"].Found, std::vector<std::string>{"/data/db"});
  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n  h1:\n    nodes: [omm]\n    dirs: [/opt/db]\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Owns("h1", "/opt/db/app"));
  EXPECT_TRUE((*read)->Hosts["h1"].Found.empty());

  EXPECT_TRUE(Refused("hosts: [1, 2]\n"));
}

// The core settings a host had: read back exactly, a pipe to a crash handler and an empty
// text included; a host without them has none.
TEST_F(HostChangesTest, CoreSettingsReadBack) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.Hosts["h1"].Core = CoreSetting{"|/usr/lib/crash 'handler' %p \"x\"", "0", "/c/core-%e-%p-%t"};
  r.AddNode("h2", "omm");
  r.Hosts["h2"].Core = CoreSetting{"", "1", "/c/core-%e-%p-%t"};
  r.AddNode("h3", "omm");
  // Found another cluster's settings, which were in force after a third's; and directories
  // an earlier cluster's install made.
  r.AddNode("h4", "omm");
  r.Hosts["h4"].Core =
      CoreSetting{"/b/core-%e-%p-%t", "1",
                  "/c/core-%e-%p-%t", {{"ca", "/a/core-%e-%p-%t"}, {"cb", "/b/core-%e-%p-%t"}},
                  "|/lib/crash %p",   "0"};
  r.AddEarlierDir("h4", "/dbdata/");
  r.AddEarlierDir("h4", "/opt/cores");
  r.AddUser("h4", "omm");
  r.SetGroupFound("h4", "omm", "4321");
  r.AddLimitsLine("h4", "omm\tsoft\tnofile\t1000000  # halyx added");
  r.AddCronLine("h4", "omm", "*/1 * * * * . ~/.env; /a/bin/om_monitor -L '/l' >/dev/null 2>&1 &");
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_FALSE((*read)->Hosts["h3"].Core.has_value());
  // An earlier cluster's directory goes only once empty: it is no directory of this install.
  EXPECT_TRUE((*read)->MadeByAnInstall("h4", "/dbdata"));
  EXPECT_FALSE((*read)->Owns("h4", "/dbdata"));
  EXPECT_FALSE((*read)->MadeByAnInstall("h4", "/dbdata/x"));
  EXPECT_TRUE((*read)->GroupFound("h4", "omm"));

  for (const char* bad :
       {"hosts: {h1: {core: [a, b]}}\n",
        "hosts: {h1: {core: {pattern_before: a, uses_pid_before: '0'}}}\n",
        "hosts: {h1: {core: {pattern_before: [a], uses_pid_before: '0', "
        "pattern: p}}}\n",
        // an earlier cluster without what the host had before the first
        "hosts: {h1: {core: {pattern_before: a, uses_pid_before: '0', "
        "pattern: p, earlier: [{cluster: ca, pattern: x}]}}}\n",
        "hosts: {h1: {core: {pattern_before: a, uses_pid_before: '0', "
        "pattern: p, earlier: [{cluster: ../x, pattern: x}], "
        "first_pattern_before: a, first_uses_pid_before: '0'}}}\n",
        "hosts: {h1: {earlier_dirs: [dbdata]}}\n", "hosts: {h1: {groups_found: {omm: x}}}\n"}) {
    EXPECT_TRUE(Refused(bad)) << bad;
  }
}

// A record read from a file may have been written by anyone who could write there: each
// directory it names (they reach removals and changes of owner) and each core setting (they
// are written back to the kernel) is refused when no install writes it so; what an install
// writes, odd spellings and a crash handler included, still reads.
TEST_F(HostChangesTest, OddDirectoriesAndCoreSettingsAreRefused) {
  ASSERT_OK(SaveHostChanges("c1", HostChanges()));  // the cluster's directory
  const std::string core = "core: {pattern_before: a, uses_pid_before: '0', pattern: /c/p";
  const std::string earlier =
      core + ", earlier: [{cluster: ca, pattern: /a/p}], first_pattern_before: ";
  struct Row {
    std::string name, host;  // the host's entry, in flow style
  } rows[] = {
      {"a relative directory made", "dirs: [opt/db]"},
      {"the root made", "dirs: [/]"},
      {"the root, spelled otherwise", "dirs: [/./..//]"},
      {"a directory of a character no install makes", "dirs: ['/opt/db;reboot']"},
      {"a line break in a directory", "dirs: [\"/opt/db\\n/etc\"]"},
      {"a NUL in a directory", "dirs: [\"/opt/db\\0/x\"]"},
      {"a relative directory taken over", "found: [data]"},
      {"a directory given back with a substitution", "given_back: ['/d/$(id)']"},
      {"an intended directory at the root", "dirs_intended: [/]"},
      {"a relative directory with its owner before", "found_before: {d: '0:0 755'}"},
      {"an intended take-over of the root", "found_intended: {/: '0:0 755'}"},
      {"an earlier install's directory at the root", "earlier_dirs: [/]"},
      {"an earlier install's directory with a quote", "earlier_dirs: [\"/o'x\"]"},
      {"a pattern of two lines",
       "core: {pattern_before: \"a\\nb\", uses_pid_before: '0', "
       "pattern: /c/p}"},
      {"the install's pattern of two lines",
       "core: {pattern_before: a, uses_pid_before: '0', pattern: \"/c/p\\n|/x\"}"},
      {"a pid flag that is no number",
       "core: {pattern_before: a, uses_pid_before: '1; x', "
       "pattern: /c/p}"},
      {"an empty pid flag", "core: {pattern_before: a, uses_pid_before: '', pattern: /c/p}"},
      {"an earlier cluster's pattern of two lines",
       core + ", earlier: [{cluster: ca, pattern: \"/a\\n/b\"}], first_pattern_before: a, "
              "first_uses_pid_before: '0'}"},
      {"a first pattern of two lines", earlier + "\"a\\nb\", first_uses_pid_before: '0'}"},
      {"a first pid flag that is no number", earlier + "a, first_uses_pid_before: x}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(Refused("hosts: {h1: {nodes: [omm], " + row.host + "}}\n")) << row.host;
  }

  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts: {h1: {nodes: [omm], dirs: [/opt/./db/, /x//y], found: [/data/], "
                     "earlier_dirs: [/opt], found_before: {/data/: '0:0 755'}, core: "
                     "{pattern_before: '|/lib/crash %p', uses_pid_before: '-1', "
                     "pattern: /c/core-%e-%p-%t}}}\n");
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Hosts["h1"].Dirs, (std::vector<std::string>{"/opt/db", "/x/y"}));
  EXPECT_EQ((*read)->FoundBefore("h1", "/data"), "0:0 755");
}

// The uids of created users and the homes found before them: read back as written, with an
// unfinished creation ("") kept apart from a record that has no uids at all.
TEST_F(HostChangesTest, UidsAndFoundHomesReadBack) {
  HostChanges r;
  r.AddUser("h1", "omm");
  r.SetUid("h1", "omm", "1001");
  r.AddUser("h1", "omm2");
  r.SetUid("h1", "omm2", "");
  r.AddHomeFound("h1", "omm2");
  r.AddFound("h1", "/data/db/", "0:0 755");
  r.AddFound("h1", "/data/x", "0:0; rm -rf /");  // not an owner and mode: not kept
  r.AddUser("h2", "old");
  r.AddUser("h2", "null");  // a name YAML would read as no value, unquoted
  r.SetUid("h2", "null", "1003");
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_TRUE((*read)->HomeFound("h1", "omm2"));
  EXPECT_FALSE((*read)->HomeFound("h1", "omm"));
  EXPECT_EQ((*read)->FoundBefore("h1", "/data/./db"), "0:0 755");
  EXPECT_EQ((*read)->FoundBefore("h1", "/data/x"), "");
  for (const char* bad : {"0:0", "0 755", "a:0 755", "0:0 759", "0:0 755 x", "0:0  755"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Refused(std::string("hosts:\n  h1:\n    found_before: {/d: '") + bad + "'}\n"));
  }

  // A record written before these fields existed reads as it always did.
  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n    h1:\n        nodes: [omm]\n        users: [omm]\n"
                     "        dirs:\n            - /opt/db\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Hosts["h1"].Uids.empty());
  EXPECT_TRUE((*read)->Hosts["h1"].HomesFound.empty());
  EXPECT_TRUE((*read)->CreatedUserNow("h1", "omm", "4242"));

  for (const char* bad : {"hosts: {h1: {users: [omm], uids: {omm: abc}}}\n",
                          "hosts: {h1: {users: [omm], uids: [omm]}}\n",
                          "hosts: {h1: {users: [omm], uids: {omm: [1]}}}\n"}) {
    EXPECT_TRUE(Refused(bad)) << bad;
  }
  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts: {h1: {users: [omm], uids: {omm: ~}}}\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  EXPECT_EQ((*read)->Hosts["h1"].Uids, (std::map<std::string, std::string>{{"omm", ""}}));
}

// The files made in homes and the cron.allow lines added: read back as written; a host
// recorded before cron.allow lines were kept lets the uninstall remove the line, as it did.
TEST_F(HostChangesTest, HomeFilesAndCronAllowLines) {
  HostChanges r;
  r.AddNode("h1", "omm");  // a host this install enters: it keeps its cron.allow lines
  r.AddHomeFile("h1", "omm", ".profile");
  r.AddHomeFile("h1", "omm", ".ssh/halyx_ed25519");
  r.AddHomeFile("h1", "omm", ".profile");
  r.AddCronAllow("h1", "omm");
  r.AddNode("h2", "omm");  // none added: an empty list, not none
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ((*read)->HomeFiles("h1", "omm"),
            (std::vector<std::string>{".profile", ".ssh/halyx_ed25519"}));
  EXPECT_TRUE((*read)->HomeFiles("h2", "omm").empty());
  EXPECT_TRUE((*read)->CronAllowAdded("h1", "omm"));
  EXPECT_FALSE((*read)->CronAllowAdded("h1", "omm2"));
  EXPECT_FALSE((*read)->CronAllowAdded("h2", "omm"));
  EXPECT_TRUE((*read)->CronAllowAdded("h3", "omm"));  // a host the record does not name

  r.DropHomeFile("h1", "omm", ".profile");
  r.DropHomeFile("h1", "omm", ".ssh/halyx_ed25519");
  r.DropCronAllow("h1", "omm");
  EXPECT_TRUE(r.Hosts["h1"].HomeFiles.empty());
  EXPECT_FALSE(r.CronAllowAdded("h1", "omm"));

  // Written before: the host's record says nothing of cron.allow, and adds nothing to it.
  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n    h1:\n        nodes: [omm]\n        users: []\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->CronAllowAdded("h1", "omm"));
  (*read)->AddNode("h1", "omm2");
  (*read)->AddCronAllow("h1", "omm2");
  EXPECT_FALSE((*read)->Hosts["h1"].CronAllowAdded.has_value());

  // A name that would leave the home, or odd types, are refused, made or intended.
  for (const char* bad :
       {"hosts: {h1: {home_files: {omm: [../../etc/passwd]}}}\n",
        "hosts: {h1: {home_files: {omm: [/etc/passwd]}}}\n",
        "hosts: {h1: {home_files: {omm: .profile}}}\n", "hosts: {h1: {cron_allow: omm}}\n",
        "hosts: {h1: {home_files_intended: {omm: [../x]}}}\n",
        "hosts: {h1: {home_files_intended: [.ssh]}}\n"}) {
    EXPECT_TRUE(Refused(bad)) << bad;
  }
}

// Files of a home about to be made: read back as written, settled as made beside the made
// ones, dropped once the outcome is known; a record from before they were kept has none.
TEST_F(HostChangesTest, HomeFilesIntended) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.AddHomeFile("h1", "omm", ".ssh");
  r.IntendHomeFile("h1", "omm", ".ssh");  // made by an earlier step, intended again
  r.IntendHomeFile("h1", "omm", ".ssh/config");
  r.IntendHomeFile("h1", "omm2", ".ssh/authorized_keys");
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ((*read)->HomeFiles("h1", "omm"), std::vector<std::string>{".ssh"});
  const HostChanges settled = (*read)->Settled();
  EXPECT_EQ(settled.HomeFiles("h1", "omm"), (std::vector<std::string>{".ssh", ".ssh/config"}));
  EXPECT_EQ(settled.HomeFiles("h1", "omm2"), std::vector<std::string>{".ssh/authorized_keys"});
  EXPECT_TRUE(settled.Hosts.at("h1").HomeFilesIntended.empty());

  r.DropHomeFileIntent("h1", "omm", ".ssh");
  r.DropHomeFileIntent("h1", "omm", ".ssh/config");
  r.DropHomeFileIntent("h1", "omm2", ".ssh/authorized_keys");
  r.DropHomeFileIntent("h2", "omm", ".ssh");  // a host it never had
  EXPECT_TRUE(r.Hosts.at("h1").HomeFilesIntended.empty());
  EXPECT_EQ(r.Settled().HomeFiles("h1", "omm"), std::vector<std::string>{".ssh"});

  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n    h1:\n        nodes: [omm]\n        home_files: {omm: [.ssh]}\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE((*read)->Hosts.at("h1").HomeFilesIntended.empty());
  EXPECT_EQ((*read)->Settled().HomeFiles("h1", "omm"), std::vector<std::string>{".ssh"});
}

// What an install added to a user's environment: read back as written, merged over an
// earlier install's entry (only what is new is answered, for the rollback to take back), none
// for a host recorded before it was kept, and refused where a name or digest is odd.
TEST_F(HostChangesTest, ProfileLinesReadBack) {
  const std::string sum(64, 'c'), other(64, 'd');
  HostChanges r;
  r.AddNode("h1", "omm");
  r.AddNode("h2", "omm");
  const ProfileAdded first{.EnvMade = true, .Blocks = {{17, sum}}, .Sourced = {".bashrc"}};
  EXPECT_EQ(r.AddProfile("h1", "omm", first), first);
  const ProfileAdded second{.EnvMade = false,
                            .Blocks = {{17, sum}, {2, other}},
                            .Sourced = {".bashrc", ".profile"},
                            .Newline = {".profile"}};
  const ProfileAdded fresh{
      .Blocks = {{2, other}}, .Sourced = {".profile"}, .Newline = {".profile"}};
  EXPECT_EQ(r.AddProfile("h1", "omm", second), fresh);
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  EXPECT_EQ((*read)->ProfileAddedOf("h1", "omm"),
            std::optional(ProfileAdded{.EnvMade = true,
                                       .Blocks = {{17, sum}, {2, other}},
                                       .Sourced = {".bashrc", ".profile"},
                                       .Newline = {".profile"}}));
  EXPECT_EQ((*read)->ProfileAddedOf("h2", "omm"), std::optional(ProfileAdded()));
  EXPECT_EQ((*read)->ProfileAddedOf("h3", "omm"), std::nullopt);
  r.DropProfile("h1", "omm", fresh);
  EXPECT_EQ(r.ProfileAddedOf("h1", "omm"), std::optional(first));
  r.DropProfile("h1", "omm", first);
  EXPECT_TRUE(r.Hosts["h1"].Profiles->empty());

  testing::WriteFile(*ClusterPath("c1", kHostChangesFile),
                     "hosts:\n    h1:\n        nodes: [omm]\n        users: []\n");
  read = GetHostChanges("c1");
  ASSERT_OK(read);
  EXPECT_EQ((*read)->ProfileAddedOf("h1", "omm"), std::nullopt);
  EXPECT_EQ((*read)->AddProfile("h1", "omm", first), ProfileAdded());

  for (const std::string& bad : std::vector<std::string>{
           "hosts: {h1: {profile: {omm: {sourced: [../.ssh/config]}}}}\n",
           "hosts: {h1: {profile: {omm: {newline: [.bashrc, /etc/passwd]}}}}\n",
           "hosts: {h1: {profile: {omm: {blocks: [{lines: 2, sha256: \"x';rm\"}]}}}}\n",
           "hosts: {h1: {profile: {omm: {blocks: [{lines: 0, sha256: \"" + sum + "\"}]}}}}\n",
           "hosts: {h1: {profile: {omm: {env_made: maybe}}}}\n",
           "hosts: {h1: {profile: [omm]}}\n"}) {
    EXPECT_TRUE(Refused(bad)) << bad;
  }
}

// Whether a created user is still the install's, by the uid the host gives it now.
TEST_F(HostChangesTest, CreatedUserNowComparesTheUid) {
  HostChanges r;
  r.AddUser("h1", "omm");
  r.SetUid("h1", "omm", "1001");
  r.AddUser("h1", "cut");  // recorded before useradd; the uid was never read
  r.SetUid("h1", "cut", "");
  r.AddUser("h1", "old");  // recorded before uids were kept
  struct Row {
    const char* user;
    const char* uid;  // on the host now, "" for none
    bool created;
  } rows[] = {
      {"omm", "1001", true}, {"omm", "1002", false}, {"omm", "", true},     {"cut", "1001", false},
      {"cut", "", true},     {"old", "1002", true},  {"other", "1", false}, {"other", "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(r.CreatedUserNow("h1", row.user, row.uid), row.created)
        << row.user << " uid " << row.uid;
    EXPECT_FALSE(r.CreatedUserNow("h2", row.user, row.uid)) << row.user;
  }
  r.AddHomeFound("h1", "omm");
  r.DropUser("h1", "omm");
  EXPECT_TRUE(r.Hosts["h1"].Uids.count("omm") == 0);
  EXPECT_FALSE(r.HomeFound("h1", "omm"));
}

// The nodes an uninstall finished, with what it was asked: read back as written, judged against
// what a later run asks, and refused when an entry is not one.
TEST_F(HostChangesTest, FinishedRemovalsReadBack) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.MarkRemoved("h1", "omm", true, false);
  r.MarkRemoved("h1", "null", false, false);  // a name YAML would read as no value, unquoted
  r.MarkRemoved("h2", "omm", true, true);
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);
  struct Row {
    const char* host;
    const char* user;
    bool data, user_too;  // what a later run asks
    bool done;
  } rows[] = {
      {"h1", "omm", false, false, true},    {"h1", "omm", true, false, true},
      {"h1", "omm", false, true, false},    {"h1", "null", false, false, true},
      {"h1", "null", true, false, false},   {"h2", "omm", true, true, true},
      {"h2", "other", false, false, false}, {"h3", "omm", false, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ((*read)->RemovalDone(row.host, row.user, row.data, row.user_too), row.done)
        << row.host << " " << row.user << " data " << row.data << " user " << row.user_too;
  }
  r.ClearRemoved("h1", "omm");
  EXPECT_FALSE(r.RemovalDone("h1", "omm", false, false));
  EXPECT_TRUE(r.Touched("h1", "omm"));

  for (const char* bad : {"hosts: {h1: {removed: [omm]}}\n", "hosts: {h1: {removed: {omm: all}}}\n",
                          "hosts: {h1: {removed: {omm: [data]}}}\n"}) {
    EXPECT_TRUE(Refused(bad)) << bad;
  }
}

TEST_F(HostChangesTest, Questions) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.AddUser("h1", "omm");
  r.AddDir("h1", "/opt/db");
  r.AddDir("h1", "/data/db/pg_log");
  struct Row {
    std::string dir;
    bool owned;
  };
  for (const Row& row : std::vector<Row>{{"/opt/db", true},
                                         {"/opt/db/app", true},
                                         {"/opt/./db//app/", true},
                                         {"/opt/dbx", false},
                                         {"/opt", false},
                                         {"/data/db", false},
                                         {"", false}}) {
    EXPECT_EQ(r.Owns("h1", row.dir), row.owned) << row.dir;
    EXPECT_FALSE(r.Owns("h2", row.dir)) << row.dir;
  }
  EXPECT_EQ(r.Inside("h1", "/data/db/"), std::vector<std::string>{"/data/db/pg_log"});
  EXPECT_TRUE(r.Inside("h1", "/opt/db").empty());
  EXPECT_TRUE(r.Touched("h1", "omm"));
  EXPECT_FALSE(r.Touched("h1", "omm2"));
  EXPECT_FALSE(r.Touched("h2", "omm"));
  r.AddFound("h1", "/data/db/app");
  EXPECT_TRUE(r.TookOver("h1", "/data/./db/app/"));
  EXPECT_FALSE(r.TookOver("h1", "/data/db"));
  EXPECT_FALSE(r.Owns("h1", "/data/db/app/x"));
  EXPECT_EQ(r.TakenOverWithin("h1", "/data/db"), std::vector<std::string>{"/data/db/app"});
  EXPECT_EQ(r.TakenOverWithin("h1", "/data/db/app"), std::vector<std::string>{"/data/db/app"});
  EXPECT_TRUE(r.TakenOverWithin("h1", "/data/db/app/x").empty());
  r.DropFound("h1", "/data/db/app/");
  EXPECT_FALSE(r.TookOver("h1", "/data/db/app"));
  EXPECT_TRUE(r.CreatedUser("h1", "omm"));
  r.DropUser("h1", "omm");
  EXPECT_FALSE(r.CreatedUser("h1", "omm"));
  r.DropDir("h1", "/opt/db/");
  EXPECT_FALSE(r.Owns("h1", "/opt/db/app"));
}

// What an unfinished uninstall notes for the next run: the removals it began with what they
// were asked, the directories it gave back, and a uid confirmed later; all read back.
TEST_F(HostChangesTest, WhatAnUnfinishedUninstallNotes) {
  HostChanges r;
  r.AddNode("h1", "omm");
  r.AddUser("h1", "omm");
  r.SetUid("h1", "omm", "");
  EXPECT_TRUE(r.UidUnconfirmed("h1", "omm"));
  EXPECT_EQ(r.RecordedUid("h1", "omm"), "");
  r.AddFound("h1", "/data/db", "0:0 755");
  r.MarkRemoving("h1", "omm", true, false);
  r.MarkRemoving("h1", "omm", false, true);
  EXPECT_EQ(r.RemovingAsked("h1", "omm"), (std::pair<bool, bool>{true, true}));
  r.MarkGivenBack("h1", "/data/db/");
  EXPECT_TRUE(r.GivenBack("h1", "/data/db"));
  // Intents, read back, and settled as made.
  r.IntendDir("h1", "/opt/x/");
  r.IntendFound("h1", "/data/y", "0:0 755");
  r.IntendCronAllow("h1", "omm");
  const HostChanges settled = r.Settled();
  EXPECT_TRUE(settled.Owns("h1", "/opt/x"));
  EXPECT_TRUE(settled.TookOver("h1", "/data/y"));
  EXPECT_EQ(settled.FoundBefore("h1", "/data/y"), "0:0 755");
  EXPECT_TRUE(settled.Hosts.at("h1").DirsIntended.empty());
  ASSERT_OK(SaveHostChanges("c1", r));
  auto read = GetHostChanges("c1");
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, r);

  r.SetUid("h1", "omm", "1001");
  EXPECT_FALSE(r.UidUnconfirmed("h1", "omm"));
  EXPECT_EQ(r.RecordedUid("h1", "omm"), "1001");
  // A finished removal is no longer one in progress; a new set-up makes the directories the
  // install's again.
  r.MarkRemoved("h1", "omm", true, true);
  EXPECT_EQ(r.RemovingAsked("h1", "omm"), (std::pair<bool, bool>{false, false}));
  r.ClearRemoved("h1", "omm");
  EXPECT_FALSE(r.GivenBack("h1", "/data/db"));
}

}  // namespace
}  // namespace halyx::metadata
