// Uninstall on fake hosts as the install's record of what it changed directs it: what the
// record names goes, what was there before stays, and a run that was cut short can be run
// again.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/uninstall/uninstall_fixture_test.h"

namespace halyx::uninstall {
namespace {

using testfix::UninstallTest;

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
  rec.AddProfile("192.0.2.1", "omm",
                 {.EnvMade = false, .Blocks = {{2, std::string(64, 'a')}}, .Sourced = {".bashrc"}});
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
      {"creation cut short, the name made since in another group",
       "{nodes: [omm], users: [omm], uids: {omm: \"\"}}",
       "1001",
       "",
       {"user omm on 192.0.2.1 (uid 1001) is not known to be the one the install created: "
        "kept, only the cluster's environment lines removed"}},
      {"record from before uids", "{nodes: [omm], users: [omm]}", "1005", "userdel -rf 'omm'", {}},
      // Its group was there (another user's primary group, say): it stays.
      {"made by the install into a group that was there",
       "{nodes: [omm], users: [omm], uids: {omm: \"1001\"}, groups_found: {omm: \"4321\"}}",
       "1001",
       "-f3,4); } && { userdel -rf 'omm'",
       {"the group omm on 192.0.2.1 was there before the install: kept"}},
      {"rolled back by the install",
       "{nodes: [omm]}",
       "",
       "",
       {"user omm does not exist on 192.0.2.1: nothing to delete"}},
      {"deleted by an earlier run, its home kept",
       "{nodes: [omm], users: [omm], uids: {omm: \"1001\"}, homes_found: [omm], home_files: "
       "{omm: [.profile]}}",
       "",
       "userdel -f 'omm'",
       {"the home directory of user omm on 192.0.2.1 was there before the install: kept"}},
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
    Fake("192.0.2.1")->On("^id -ng 'omm'$", "dba");
    // As a host answers: a script cannot run as a user it does not have.
    if (row.uid.empty()) {
      Fake("192.0.2.1")->On("^script\\[omm\\]: ", "su: user omm does not exist", 1);
    }
    auto rec = metadata::HostChangesFromYAML("hosts: {192.0.2.1: " + row.record + "}\n");
    ASSERT_OK(rec);
    const v1::DBServer& s = *c.DBServers[0];
    for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.DataDir, s.LogDir}) {
      rec->AddDir("192.0.2.1", d);
    }
    ASSERT_OK(Run(c, true, true, &*rec));
    if (row.uid.empty()) {
      EXPECT_TRUE(Ran("192.0.2.1", "script[omm]: ").empty());
    }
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
    const bool profile = row.userdel.find("userdel -rf 'omm'") == std::string::npos;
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

// The line of cron.allow and the limits lines go only where the record says the install
// added them (or says nothing, written before it kept them: then every marked limits line of
// the user goes, as it always did); the files the install made in a home that stays go with
// the cluster's SSH lines, as the user, and the answer says which.
TEST_F(UninstallTest, CronAllowLimitsAndHomeFilesAsRecorded) {
  const std::string nofile = "omm\tsoft\tnofile\t1000000  # halyx added";
  struct Row {
    std::string name;
    std::string record;  // the host's entry of the record
    bool cron_removed;
    std::string limits;  // the line filter of the limits command; "" for no limits command
    std::vector<std::string> notes;
    std::string rm = "";  // a file of the home the home script removes, when it is there
  } rows[] = {
      {"lines added by the install",
       "{nodes: [omm], cron_allow: [omm], limits: [\"omm\\tsoft\\tnofile\\t1000000  # halyx "
       "added\", \"omm2\\tsoft\\tnofile\\t1000000  # halyx added\"]}",
       true,
       "-d '^" + nofile + "$'",
       {}},
      // Another cluster of the same OS user added them, and may still be installed.
      {"lines there before",
       "{nodes: [omm], cron_allow: [], limits: []}",
       false,
       "",
       {"the line of user omm in /etc/cron.allow on 192.0.2.1 was there before the install: "
        "kept"}},
      {"record from before the lines were kept",
       "{nodes: [omm]}",
       true,
       "-d '^omm\t.*# halyx added$'",
       {}},
      {"start-up file made in a home that stays",
       "{nodes: [omm], cron_allow: [omm], home_files: {omm: [.profile, .ssh]}}",
       true,
       "-d '^omm\t.*# halyx added$'",
       {"files the install made in the home of user omm on 192.0.2.1 removed: .profile"},
       ".profile"},
      // The service was killed while the trust step made it, before its record.
      {"ssh file intended in a home that stays",
       "{nodes: [omm], cron_allow: [omm], home_files_intended: {omm: [.ssh/config]}}",
       true,
       "-d '^omm\t.*# halyx added$'",
       {},
       ".ssh/config"},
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
    EXPECT_EQ(Ran("192.0.2.1", "halyx_edit '/etc/cron.allow' halyx_lines -d '^omm$'").size(),
              row.cron_removed ? 1u : 0u);
    const auto limits = Ran("192.0.2.1", "/etc/security/limits.conf");
    if (row.limits.empty()) {
      EXPECT_TRUE(limits.empty()) << limits[0];
    } else {
      ASSERT_EQ(limits.size(), 1u);
      EXPECT_NE(limits[0].find("halyx_lines " + row.limits), std::string::npos) << limits[0];
      EXPECT_EQ(limits[0].find("omm2"), std::string::npos) << limits[0];
    }
    auto home = Ran("192.0.2.1", "script[omm]: ");
    ASSERT_EQ(home.size(), 1u);
    EXPECT_NE(home[0].find("# cluster=c1 begin  # halyx added"), std::string::npos) << home[0];
    EXPECT_NE(home[0].find("  # cluster=c1  # halyx added"), std::string::npos) << home[0];
    EXPECT_EQ(notes_, row.notes);
    if (!row.rm.empty()) {
      EXPECT_NE(home[0].find("rm -f '/home/omm/" + row.rm + "'"), std::string::npos) << home[0];
    }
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

// The supervisor's crontab line goes as the record names it (another cluster of the same
// OS user has a line of its own, from another application directory); a record that does not
// say removes every supervisor line of the user, as it always did.
TEST_F(UninstallTest, CronLinesAsRecorded) {
  const std::string line = "*/1 * * * * . ~/.halyx_vorelin_env; /opt/c1/bin/om_monitor -L /x &";
  struct Row {
    const char* name;
    std::string record;             // the host's entry of the record
    std::vector<std::string> want;  // parts of the crontab commands, in order
  } rows[] = {
      {"the line the install added",
       "{nodes: [omm], cron: {omm: [\"" + line + "\"]}}",
       {"L='\\''" + line + "'\\'' awk"}},
      {"none added", "{nodes: [omm], cron: {}}", {}},
      {"record from before the lines were kept", "{nodes: [omm]}", {"awk '\\''index("}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config c = Cluster({"192.0.2.1"});
    c.Global->EnableCM = true;
    ASSERT_OK(c.Tidy());
    AllOwned(c);
    auto rec = metadata::HostChangesFromYAML("hosts: {192.0.2.1: " + row.record + "}\n");
    ASSERT_OK(rec);
    ASSERT_OK(Run(c, false, false, &*rec));
    const auto cron = Ran("192.0.2.1", "crontab -l");
    ASSERT_EQ(cron.size(), row.want.size());
    for (size_t i = 0; i < cron.size(); i++) {
      EXPECT_NE(cron[i].find(row.want[i]), std::string::npos) << cron[i];
    }
  }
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

  // A task after the emptying fails: the directory stays the user's until a run that
  // finishes the node, which then gives it back.
  fakes_.clear();
  ASSERT_OK(metadata::SaveConfig(&c));
  testing::WriteFile(*metadata::ClusterPath("c1", metadata::kHostChangesFile), record);
  AllOwned(c);
  // (That the real command fails on a file that cannot be rewritten, the edits test shows:
  // internal/task/taskv2/edits_test.cpp.)
  Fake("192.0.2.1")
      ->On("halyx_edit '/etc/security/limits.conf'",
           "halyx: /etc/security/limits.conf not edited: no new file can be made beside "
           "/etc/security/limits.conf",
           1);
  Error failed = Uninstall(opt, Factory());
  ASSERT_TRUE(failed);
  // The answer names the node (host and user), the step and the file.
  EXPECT_NE(failed.Message().find("192.0.2.1/"), std::string::npos) << failed.Message();
  EXPECT_NE(failed.Message().find("clearing /etc/security/limits.conf: exit status 1.err: halyx: "
                                  "/etc/security/limits.conf not edited"),
            std::string::npos)
      << failed.Message();
  EXPECT_TRUE(Stored());
  const bool given_back = !Ran("192.0.2.1", "chown '0:0' '" + s.DataDir + "'").empty();
  fakes_.clear();
  // The host shows the directory as the first run left it.
  if (given_back) {
    Fake("192.0.2.1")
        ->On("^if \\[ -e '" + RE2::QuoteMeta(s.DataDir) + "' \\]", s.DataDir + "\nroot");
  }
  AllOwned(c);
  ASSERT_OK(Uninstall(opt, Factory()));
  EXPECT_EQ(
      Ran("192.0.2.1", "chown '0:0' '" + s.DataDir + "' && chmod '755' '" + s.DataDir + "'").size(),
      1u);
  EXPECT_FALSE(Stored());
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
      "if [ \"$(cat /proc/sys/kernel/core_pattern)\" = '/opt/cores2/core-%e-%p-%t' ] && [ \"$(cat "
      "/proc/sys/kernel/core_uses_pid)\" = 1 ]; then echo '|/lib/crash %p' > "
      "/proc/sys/kernel/core_pattern && echo '0' > /proc/sys/kernel/core_uses_pid; else echo "
      "changed; fi";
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
      // c2's data directory lies in /dbdata/x too.
      {"another cluster's core directory: core settings and directory stay",
       true,
       true,
       "",
       {rmdir("/opt/c1")},
       {"the core directory /opt/cores2 and the kernel's core pattern on 192.0.2.1 are kept: "
        "cluster c2 uses it too",
        "/dbdata/x on 192.0.2.1, made by an install, is kept: the directories of cluster c2 lie "
        "in it",
        "/dbdata on 192.0.2.1, made by an install, is kept: the directories of cluster c2 lie in "
        "it"}},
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

  // The core pattern cannot be put back after every node finished: the next run, with no
  // node left to remove, still puts it back and removes the core directory.
  fakes_.clear();
  (void)metadata::Remove("c2");
  v1::Config c = cluster("c1");
  AllOwned(c);
  Fake(h)->On("> /proc/sys/kernel/core_pattern", "bash: core_pattern: Read-only file system", 1);
  ASSERT_TRUE(Run(c, true, true, &rec));
  ASSERT_TRUE(Stored());
  fakes_.clear();
  AllOwned(c);
  ASSERT_OK(Run(c, true, true));
  EXPECT_EQ(Ran(h, restore).size(), 1u);
  EXPECT_EQ(Ran(h, rmdir("/opt/cores2")).size(), 1u);
  EXPECT_TRUE(Ran(h, "userdel").empty());
  EXPECT_FALSE(Stored());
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
// Asked for more, the finished node is removed again. A node it did not finish is finished
// as the first run asked as well.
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
    // The unfinished host is removed as the first run asked too: its user goes with it.
    EXPECT_EQ(Ran("192.0.2.2", "userdel").size(), row.user1 || row.user2 ? 1u : 0u);
    const std::string skipped =
        "user omm on 192.0.2.1: already removed by an earlier run of the uninstall";
    EXPECT_EQ(std::count(notes_.begin(), notes_.end(), skipped), row.again ? 0 : 1);
  }
}

}  // namespace
}  // namespace halyx::uninstall
