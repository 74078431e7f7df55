// The install's record of its host changes: what a chain's tasks made goes in, what their
// rollback undid comes out, and the record reaches the metadata home at each change.
#include "pkg/install/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::install {
namespace {

class ChangeRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(metadata::InitMetadata());
  }
  void Store(const std::string& name) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = name;
    ASSERT_OK(metadata::SaveConfig(&c));
  }
  metadata::HostChanges Stored(const std::string& name) {
    auto r = metadata::GetHostChanges(name);
    EXPECT_OK(r);
    EXPECT_TRUE(r.ok() && r->has_value()) << name;
    return r.ok() && r->has_value() ? **r : metadata::HostChanges();
  }
  // A chain whose tasks `rec` watches, run on `host` through `ex`.
  static taskv2::ChainPtr Watched(const ChangeRecorderPtr& rec, const std::string& host,
                                  executor::ExecutorPtr ex, const char* name = "setup_db") {
    auto chain = taskv2::NewChain(name, {taskv2::WithWatcher(rec->Watcher(host))});
    chain->SetExecutor(std::move(ex));
    return chain;
  }
  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(ChangeRecorderTest, MadeGoesInUndoneComesOut) {
  const std::string host = "192.0.2.5";
  auto rec = std::make_shared<ChangeRecorder>("c1", metadata::HostChanges(), true, nullptr);
  rec->Save();  // not stored yet: no record beside no configuration
  EXPECT_FALSE(metadata::GetHostChanges("c1")->has_value());
  Store("c1");
  rec->Save();
  EXPECT_TRUE(Stored("c1").Hosts.empty());

  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "user and directory were there" : "both made");
    auto ex = std::make_shared<testing::FakeExecutor>(host);
    ex->On("^if u=", existed ? "uid 1001" : "home missing").On("^id -u 'omm' 2>", "1001");
    if (existed) {
      ex->On("ls -A '/opt/db/app'", "");  // there and not empty: not the install's
    } else {
      ex->On("^test -d '/opt/db'", "ok");
    }
    auto chain = Watched(rec, host, ex);
    chain->AddUser("omm", "omm", "", false);
    chain->Mkdir("omm", "755", {"/opt/db/app"}, true);
    rec->Touch(host, "omm");
    ASSERT_OK(chain->Run(Context::Background()));
    metadata::HostChanges got = Stored("c1");
    EXPECT_TRUE(got.Touched(host, "omm"));
    EXPECT_EQ(got.CreatedUser(host, "omm"), !existed);
    EXPECT_EQ(got.Hosts[host].Uids.count("omm") ? got.Hosts[host].Uids["omm"] : "none",
              existed ? "none" : "1001");
    EXPECT_EQ(got.Owns(host, "/opt/db"), !existed);
    EXPECT_EQ(got.Owns(host, "/opt/db/app"), !existed);

    ASSERT_OK(chain->Rollback());
    got = Stored("c1");
    EXPECT_TRUE(got.Touched(host, "omm"));  // other changes of the set-up are not tracked
    EXPECT_FALSE(got.CreatedUser(host, "omm"));
    EXPECT_FALSE(got.Owns(host, "/opt/db/app"));
  }
}

// The start-up files the profile task created and the cron.allow line the task added go in,
// and out again with their rollback; a line that was there is not recorded as added, and an
// override keeps what the earlier install recorded.
TEST_F(ChangeRecorderTest, StartUpFilesAndCronAllowLine) {
  const std::string host = "192.0.2.6";
  Store("c1");
  metadata::HostChanges start;
  for (bool found : {false, true}) {
    SCOPED_TRACE(found ? "line and files there" : "line and files made");
    auto rec = std::make_shared<ChangeRecorder>("c1", start, true, nullptr);
    auto ex = std::make_shared<testing::FakeExecutor>(host);
    ex->On("getent", "omm:x:1:1::/home/omm:/bin/bash")
        .On("^script\\[omm\\]: #!/usr/bin/env bash\n.*\nh=", found ? "" : "created .profile")
        .On("cron.allow", found ? "found" : "added");
    auto chain = Watched(rec, host, ex, "setup");
    chain->SetProfile("omm", {"export A=1"}).SetCronAllow("omm");
    rec->Touch(host, "omm");
    ASSERT_OK(chain->Run(Context::Background()));
    metadata::HostChanges got = Stored("c1");
    EXPECT_EQ(got.HomeFiles(host, "omm"), std::vector<std::string>{".profile"});
    EXPECT_TRUE(got.CronAllowAdded(host, "omm"));
    if (!found) {
      // The next run is an override over this record: it finds what this one added, and
      // its rollback leaves that recorded.
      start = got;
      continue;
    }
    ASSERT_OK(chain->Rollback());
    got = Stored("c1");
    EXPECT_EQ(got.HomeFiles(host, "omm"), std::vector<std::string>{".profile"});
    EXPECT_TRUE(got.CronAllowAdded(host, "omm"));
  }
  auto rec = std::make_shared<ChangeRecorder>("c1", metadata::HostChanges(), true, nullptr);
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  ex->On("getent", "omm:x:1:1::/home/omm:/bin/bash")
      .On("^script\\[omm\\]: #!/usr/bin/env bash\n.*\nh=", "created .bashrc")
      .On("cron.allow", "added");
  auto chain = Watched(rec, host, ex, "setup");
  chain->SetProfile("omm", {"export A=1"}).SetCronAllow("omm");
  rec->Touch(host, "omm");
  ASSERT_OK(chain->Run(Context::Background()));
  EXPECT_EQ(Stored("c1").HomeFiles(host, "omm"), std::vector<std::string>{".bashrc"});
  ASSERT_OK(chain->Rollback());
  metadata::HostChanges got = Stored("c1");
  EXPECT_TRUE(got.HomeFiles(host, "omm").empty());
  EXPECT_FALSE(got.CronAllowAdded(host, "omm"));

  // A line found on a host of a fresh record is not the install's.
  auto found = std::make_shared<testing::FakeExecutor>(host);
  found->On("cron.allow", "found");
  rec = std::make_shared<ChangeRecorder>("c1", metadata::HostChanges(), true, nullptr);
  chain = Watched(rec, host, found, "setup");
  chain->SetCronAllow("omm2");
  rec->Touch(host, "omm2");
  ASSERT_OK(chain->Run(Context::Background()));
  EXPECT_FALSE(Stored("c1").CronAllowAdded(host, "omm2"));
}

// A directory found empty and taken over is recorded apart from those made, and comes out
// with the rollback that gave it back.
TEST_F(ChangeRecorderTest, TakenOverIsNotMade) {
  const std::string host = "192.0.2.7";
  Store("c3");
  auto rec = std::make_shared<ChangeRecorder>("c3", metadata::HostChanges(), true, nullptr);
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  ex->On("ls -A '/data/db'", "empty 0:0 755");
  auto chain = Watched(rec, host, ex);
  chain->Mkdir("omm", "700", {"/data/db"}, true);
  ASSERT_OK(chain->Run(Context::Background()));
  metadata::HostChanges got = Stored("c3");
  EXPECT_TRUE(got.TookOver(host, "/data/db/"));
  EXPECT_FALSE(got.Owns(host, "/data/db"));
  ASSERT_OK(chain->Rollback());
  EXPECT_FALSE(Stored("c3").TookOver(host, "/data/db"));
}

// The host's core settings, as the first set-up found them, and the pattern it set; a
// second chain on the host keeps that record, and they come out with the rollback.
TEST_F(ChangeRecorderTest, CoreSettingsOfTheFirstSetUp) {
  const std::string host = "192.0.2.9";
  Store("c4");
  auto rec = std::make_shared<ChangeRecorder>("c4", metadata::HostChanges(), true, nullptr);
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  ex->On("cat /proc", "|/lib/crash %p\n0");
  std::vector<taskv2::ChainPtr> chains;
  for (const char* dir : {"/c1", "/c2"}) {
    chains.push_back(Watched(rec, host, ex));
    chains.back()->SetCoreDir(dir);
    ASSERT_OK(chains.back()->Run(Context::Background()));
  }
  const auto want = metadata::CoreSetting{"|/lib/crash %p", "0", "/c1/core-%e-%p-%t"};
  EXPECT_EQ(Stored("c4").Hosts[host].Core, std::optional(want));
  ASSERT_OK(chains[1]->Rollback());
  EXPECT_EQ(Stored("c4").Hosts[host].Core, std::optional(want));
  ASSERT_OK(chains[0]->Rollback());
  EXPECT_FALSE(Stored("c4").Hosts[host].Core.has_value());
}

// Two nodes of one run on a host set one pattern; the one watched first may be the one that
// found the other's pattern: the record then takes what the other found, the host's own.
TEST_F(ChangeRecorderTest, CoreSettingsOfTheNodeThatFoundTheHosts) {
  const std::string host = "192.0.2.10";
  Store("c7");
  auto rec = std::make_shared<ChangeRecorder>("c7", metadata::HostChanges(), true, nullptr);
  std::vector<taskv2::ChainPtr> chains;
  for (const char* found : {"/c/core-%e-%p-%t\n1", "|/lib/crash %p\n0"}) {
    auto ex = std::make_shared<testing::FakeExecutor>(host);
    ex->On("cat /proc", found);
    chains.push_back(Watched(rec, host, ex));
    chains.back()->SetCoreDir("/c");
    ASSERT_OK(chains.back()->Run(Context::Background()));
  }
  EXPECT_EQ(Stored("c7").Hosts[host].Core,
            std::optional(metadata::CoreSetting{"|/lib/crash %p", "0", "/c/core-%e-%p-%t"}));
}

// The record holds the user before useradd runs, with the home it found and no uid yet: a
// service killed while the user is being made leaves it recorded, and its uninstall deletes
// it only while the host has no other user of the name.
TEST_F(ChangeRecorderTest, UserRecordedBeforeItIsMade) {
  struct Peek : testing::ForwardingExecutor {
    using ForwardingExecutor::ForwardingExecutor;
    executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
      if (command.find("useradd") != std::string::npos) {
        auto r = metadata::GetHostChanges("c2");
        seen = r.ok() && r->has_value() && (*r)->CreatedUser("192.0.2.6", "omm") &&
               (*r)->HomeFound("192.0.2.6", "omm") &&
               !(*r)->CreatedUserNow("192.0.2.6", "omm", "1001");
      }
      return ForwardingExecutor::Exec(ctx, command);
    }
    bool seen = false;
  };
  Store("c2");
  auto fake = std::make_shared<testing::FakeExecutor>("192.0.2.6");
  fake->On("^if u=", "home found").On("useradd", "useradd: cannot lock /etc/passwd", 1);
  auto peek = std::make_shared<Peek>(fake);
  auto rec = std::make_shared<ChangeRecorder>("c2", metadata::HostChanges(), true, nullptr);
  auto chain = Watched(rec, "192.0.2.6", peek);
  chain->AddUser("omm", "omm", "", false);
  EXPECT_TRUE(chain->Run(Context::Background()));
  EXPECT_TRUE(peek->seen);
}

// The limits lines the set-up added are recorded (those it found are not), and come out with
// its rollback.
TEST_F(ChangeRecorderTest, LimitsLinesAdded) {
  const std::string host = "192.0.2.11";
  Store("c6");
  auto rec = std::make_shared<ChangeRecorder>("c6", metadata::HostChanges(), true, nullptr);
  rec->Touch(host, "omm");
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  const std::string nofile = "omm\tsoft\tnofile\t1000000  # halyx added";
  ex->On("^f=", "found 0").On("flock -w 60 9.*; f=", "added 0");
  auto chain = Watched(rec, host, ex);
  chain->SetUlimits(
      {std::make_shared<taskv2::UlimitForm>(taskv2::UlimitForm{"omm", "hard", "nofile", "1000000"}),
       std::make_shared<taskv2::UlimitForm>(
           taskv2::UlimitForm{"omm", "soft", "nofile", "1000000"})});
  ASSERT_OK(chain->Run(Context::Background()));
  EXPECT_EQ(Stored("c6").LimitsAddedOf(host, "omm"),
            std::optional(std::vector<std::string>{nofile}));
  ASSERT_OK(chain->Rollback());
  EXPECT_EQ(Stored("c6").LimitsAddedOf(host, "omm"), std::optional(std::vector<std::string>{}));
}

// The crontab line the set-up added is recorded under its user, and comes out with the
// rollback.
TEST_F(ChangeRecorderTest, CronLineAdded) {
  const std::string host = "192.0.2.12";
  Store("c8");
  auto rec = std::make_shared<ChangeRecorder>("c8", metadata::HostChanges(), true, nullptr);
  rec->Touch(host, "omm");
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  auto chain = Watched(rec, host, ex, "setup_cm");
  chain->SetCron("om_monitor", "*/1 * * * * /a/bin/om_monitor", "cmu");
  ASSERT_OK(chain->Run(Context::Background()));
  EXPECT_EQ(Stored("c8").CronAddedOf(host, "cmu"),
            std::optional(std::vector<std::string>{"*/1 * * * * /a/bin/om_monitor"}));
  ASSERT_OK(chain->Rollback());
  EXPECT_EQ(Stored("c8").CronAddedOf(host, "cmu"), std::optional(std::vector<std::string>{}));
}

// A group of the user's name found before useradd is recorded with its gid, and goes from the
// record with the user's rollback.
TEST_F(ChangeRecorderTest, GroupFoundBeforeTheUser) {
  const std::string host = "192.0.2.8";
  Store("c5");
  auto rec = std::make_shared<ChangeRecorder>("c5", metadata::HostChanges(), true, nullptr);
  auto ex = std::make_shared<testing::FakeExecutor>(host);
  ex->On("^if u=", "home missing\ngroup 4321").On("^id -u 'omm' 2>", "1001");
  auto chain = Watched(rec, host, ex);
  chain->AddUser("omm", "omm", "", false);
  ASSERT_OK(chain->Run(Context::Background()));
  metadata::HostChanges got = Stored("c5");
  EXPECT_TRUE(got.GroupFound(host, "omm"));
  EXPECT_EQ(got.Hosts[host].GroupsFound, (std::map<std::string, std::string>{{"omm", "4321"}}));
  ASSERT_OK(chain->Rollback());
  EXPECT_FALSE(Stored("c5").GroupFound(host, "omm"));
  // The rollback kept the group: its deletion does not look for other users of it.
  bool kept = false;
  for (const auto& c : ex->Commands()) {
    kept = kept || c.find("cut -d: -f3,4); } && { userdel -rf 'omm'") != std::string::npos;
  }
  EXPECT_TRUE(kept);
}

// An override starts from the stored record, and its user task checks it: a user recorded
// as created that the host now has with another uid is made by someone else, and drops out of
// the record; one whose creation was cut short before its uid was read (none was there when
// the install looked) is the one it made, and its uid is recorded now.
TEST_F(ChangeRecorderTest, OverrideChecksTheRecordedUid) {
  const std::string host = "192.0.2.7";
  Store("c3");
  struct Row {
    const char* name;
    std::optional<std::string> recorded;  // the uid in the stored record; none: an old record
    bool kept;
  } rows[] = {
      {"same uid", "1001", true},
      {"another uid", "1005", false},
      {"creation cut short", "", true},
      {"record from before uids", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    metadata::HostChanges start;
    start.AddNode(host, "omm");
    start.AddUser(host, "omm");
    if (row.recorded) start.SetUid(host, "omm", *row.recorded);
    auto rec = std::make_shared<ChangeRecorder>("c3", start, true, nullptr);
    auto ex = std::make_shared<testing::FakeExecutor>(host);
    ex->On("^if u=", "uid 1001");
    auto chain = Watched(rec, host, ex);
    chain->AddUser("omm", "omm", "", false);
    ASSERT_OK(chain->Run(Context::Background()));
    EXPECT_EQ(rec->Record().CreatedUser(host, "omm"), row.kept);
    if (row.recorded && row.recorded->empty()) {
      EXPECT_EQ(Stored("c3").RecordedUid(host, "omm"), "1001");
    }
    if (!row.kept) {
      EXPECT_FALSE(Stored("c3").CreatedUser(host, "omm"));
    }
  }
}

// An override set up again on a node an unfinished uninstall had removed: the node's removal
// is due again, so that the next uninstall does not skip it.
TEST_F(ChangeRecorderTest, SetUpAgainAfterARemovalIsDueAgain) {
  Store("c4");
  metadata::HostChanges start;
  start.AddNode("192.0.2.8", "omm");
  start.MarkRemoved("192.0.2.8", "omm", true, true);
  start.AddNode("192.0.2.9", "omm");
  start.MarkRemoved("192.0.2.9", "omm", true, true);
  auto rec = std::make_shared<ChangeRecorder>("c4", start, true, nullptr);
  rec->Touch("192.0.2.8", "omm");
  EXPECT_FALSE(Stored("c4").RemovalDone("192.0.2.8", "omm", false, false));
  EXPECT_TRUE(Stored("c4").Touched("192.0.2.8", "omm"));
  EXPECT_TRUE(Stored("c4").RemovalDone("192.0.2.9", "omm", true, true));
}

// The trust step's scripts run in a login shell, whose start-up files may print a "made"
// line of their own: a name the reader of the record refuses is not written, so the record
// still reads back for the uninstall.
TEST_F(ChangeRecorderTest, HomeFilesOnlyOfTheHome) {
  Store("c5");
  auto rec = std::make_shared<ChangeRecorder>("c5", metadata::HostChanges(), true, nullptr);
  rec->AddHomeFiles("192.0.2.10", "omm", {".ssh", "backup link", "../etc/passwd", ".ssh/config"});
  EXPECT_EQ(Stored("c5").HomeFiles("192.0.2.10", "omm"),
            (std::vector<std::string>{".ssh", ".ssh/config"}));
}

// An override of a cluster stored before there were records writes none.
TEST_F(ChangeRecorderTest, OffWritesNothing) {
  Store("old");
  auto rec = std::make_shared<ChangeRecorder>("old", metadata::HostChanges(), false, nullptr);
  rec->Touch("192.0.2.5", "omm");
  rec->Save();
  EXPECT_FALSE(metadata::GetHostChanges("old")->has_value());
}

// A record that cannot be written (a full disk; here its file's place is a directory) fails
// the step whose change it should hold: the directory made is undone by the rollback, and a
// user is never created unrecorded; the set-up's first record fails it before any change.
TEST_F(ChangeRecorderTest, AFailedWriteOfTheRecordFailsTheStep) {
  const std::string host = "192.0.2.11";
  Store("c6");
  std::filesystem::create_directories(*metadata::ClusterPath("c6", metadata::kHostChangesFile) +
                                      "/blocked");
  auto rec = std::make_shared<ChangeRecorder>("c6", metadata::HostChanges(), true, nullptr);
  EXPECT_TRUE(rec->TryTouch(host, "omm"));

  auto ex = std::make_shared<testing::FakeExecutor>(host);
  ex->On("^test -d '/opt/db'", "ok");
  auto chain = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(host)),
                                             taskv2::WithRecordCheck(rec->RecordCheck())});
  chain->SetExecutor(ex);
  chain->Mkdir("omm", "755", {"/opt/db/app"});
  Error err = chain->Run(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("record what make dir(s): /opt/db/app changed: record what the "
                               "install changed on the hosts"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(chain->Statuses(), std::vector<taskv2::TaskStatus>{taskv2::TaskStatus::kDone});
  ASSERT_OK(chain->Rollback());
  bool removed = false;
  for (const auto& c : ex->Commands()) {
    removed = removed || c.find("rmdir '/opt/db'") != std::string::npos;
  }
  EXPECT_TRUE(removed) << "the unrecorded directory stays";

  auto users = std::make_shared<testing::FakeExecutor>(host);
  users->On("^if u=", "home missing");
  auto add = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(host)),
                                           taskv2::WithRecordCheck(rec->RecordCheck())});
  add->SetExecutor(users);
  add->AddUser("omm", "omm", "", false);
  err = add->Run(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("record the creation of os user omm"), std::string::npos)
      << err.Message();
  ASSERT_EQ(users->Commands().size(), 1u);  // the look only
  EXPECT_TRUE(users->Commands()[0].starts_with("if u=$(id -u 'omm' ")) << users->Commands()[0];
}

// A store that cannot say whether the cluster is stored (here its directory is a loop of
// links) cannot take the record either: the step fails as for a failed write, before any
// change, and does not go on unrecorded.
TEST_F(ChangeRecorderTest, AStoreThatCannotBeReadFailsTheStep) {
  const std::string dir = *metadata::ClusterPath("c9");
  std::filesystem::create_symlink(dir, dir);
  auto rec = std::make_shared<ChangeRecorder>("c9", metadata::HostChanges(), true, nullptr);
  Error err = rec->TryTouch("192.0.2.13", "omm");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("record what the install changed on the hosts"), std::string::npos)
      << err.Message();
  EXPECT_EQ(rec->RecordCheck()().Message(), err.Message());
}

// A change whose answer is lost (the connection dropped after the command went) and whose
// undo then fails too may be on the host: each step that makes one stays recorded, so that
// the uninstall takes out what the host shows; none drops its record with the lost answer.
TEST_F(ChangeRecorderTest, ALostAnswerWhoseUndoFailsStaysRecorded) {
  const std::string host = "192.0.2.14";
  const std::string nofile = "omm\tsoft\tnofile\t1000000  # halyx added";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> looks;  // what the looks find
    std::function<void(taskv2::Chain&)> add;
    std::function<bool(const metadata::HostChanges&)> recorded;
  } rows[] = {
      {"a directory",
       {{"^\\{ \\[ -e '/opt' \\]", "there"},
        {"^test -d '/opt' ", ""},
        {"^\\{ \\[ -e '/opt/db' \\]", "missing"}},
       [](taskv2::Chain& c) { c.Mkdir("omm", "755", {"/opt/db"}); },
       [&](const metadata::HostChanges& r) { return r.Settled().Owns(host, "/opt/db"); }},
      {"the core settings",
       {{"^ cat /proc/sys/kernel/core_pattern", "core\n0"}},
       [](taskv2::Chain& c) { c.SetCoreDir("/cores"); },
       [&](const metadata::HostChanges& r) { return r.Hosts.at(host).Core.has_value(); }},
      {"a line of cron.allow",
       {{"^grep -qsxF -e 'omm' '/etc/cron.allow' && echo found", "missing"}},
       [](taskv2::Chain& c) { c.SetCronAllow("omm"); },
       [&](const metadata::HostChanges& r) { return r.Settled().CronAllowAdded(host, "omm"); }},
      {"an os user",
       {{"^if u=", "home missing"}},
       [](taskv2::Chain& c) { c.AddUser("omm", "omm", "", false); },
       [&](const metadata::HostChanges& r) { return r.CreatedUser(host, "omm"); }},
      {"a crontab line",
       {},
       [](taskv2::Chain& c) { c.SetCron("om_monitor", "*/1 * * * * /a/bin/om_monitor", "omm"); },
       [&](const metadata::HostChanges& r) {
         return r.CronAddedOf(host, "omm") ==
                std::optional(std::vector<std::string>{"*/1 * * * * /a/bin/om_monitor"});
       }},
      {"a limits line",
       {{"^f=", ""}},
       [](taskv2::Chain& c) {
         c.SetUlimits({std::make_shared<taskv2::UlimitForm>(
             taskv2::UlimitForm{"omm", "soft", "nofile", "1000000"})});
       },
       [&](const metadata::HostChanges& r) {
         return r.LimitsAddedOf(host, "omm") == std::optional(std::vector<std::string>{nofile});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cluster = "lost" + std::to_string(&row - rows);
    Store(cluster);
    auto ex = std::make_shared<testing::FakeExecutor>(host);
    for (const auto& [look, found] : row.looks) ex->On(look, found);
    ex->OnError(".", Error::New("ssh: connection lost"));  // every change and every undo
    auto rec = std::make_shared<ChangeRecorder>(cluster, metadata::HostChanges(), true, nullptr);
    ASSERT_OK(rec->TryTouch(host, "omm"));
    auto chain = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(host)),
                                               taskv2::WithRecordCheck(rec->RecordCheck()),
                                               taskv2::WithIntent(rec->Intender(host))});
    chain->SetExecutor(ex);
    row.add(*chain);
    ASSERT_TRUE(chain->Run(Context::Background()));
    EXPECT_TRUE(row.recorded(Stored(cluster))) << metadata::ToYAML(Stored(cluster));
  }
}

// A directory and a cron.allow line the install finds missing are recorded as intents before
// they are made, so that a kill between the change and its record leaves nothing unrecorded;
// once the outcome is heard, the intent gives way to what was made.
TEST_F(ChangeRecorderTest, IntentBeforeTheChange) {
  struct Peek : testing::ForwardingExecutor {
    using ForwardingExecutor::ForwardingExecutor;
    executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
      auto r = metadata::GetHostChanges("c7");
      const metadata::HostChange* h = r.ok() && r->has_value() && (*r)->Hosts.count("192.0.2.12")
                                          ? &(*r)->Hosts.at("192.0.2.12")
                                          : nullptr;
      if (command.starts_with("test -d '/opt/db' ")) {
        dir_intended = h && h->DirsIntended == std::vector<std::string>{"/opt/db"};
      }
      if (command.find("halyx_edit '/etc/cron.allow' halyx_lines -a 'omm'") != std::string::npos) {
        line_intended = h && h->CronAllowIntended == std::vector<std::string>{"omm"};
      }
      if (command.find("> /proc/sys/kernel/core_pattern") != std::string::npos) {
        core_intended = h && h->Core && h->Core->Pattern == "/cores/core-%e-%p-%t" &&
                        h->Core->PatternBefore == "core";
      }
      return ForwardingExecutor::Exec(ctx, command);
    }
    executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                    const std::string& script) override {
      if (script.find("halyx_edit \"$env\"") != std::string::npos) {
        auto r = metadata::GetHostChanges("c7");
        std::optional<metadata::ProfileAdded> p;
        if (r.ok() && r->has_value()) p = (*r)->ProfileAddedOf("192.0.2.12", "omm");
        profile_intended = p && p->EnvMade && p->Blocks.size() == 1 &&
                           p->Sourced == std::vector<std::string>{".profile"};
      }
      return ForwardingExecutor::ExecScript(ctx, user, script);
    }
    bool dir_intended = false, line_intended = false, profile_intended = false,
         core_intended = false;
  };
  const std::string host = "192.0.2.12";
  Store("c7");
  auto fake = std::make_shared<testing::FakeExecutor>(host);
  fake->On("^\\{ \\[ -e '/opt/db' \\]", "missing")
      .On("^\\{ \\[ -e '/opt/db/app' \\]", "missing")
      .On("^test -d '/opt/db'", "ok")
      .On("^grep -qsxF -e 'omm' '/etc/cron.allow' && echo found", "missing")
      .On("halyx_edit '/etc/cron.allow' halyx_lines -a 'omm'", "added")
      .On("getent", "omm:x:1:1::/home/omm:/bin/bash")
      .On("^ cat /proc/sys/kernel/core_pattern", "core\n0")
      .On("^script\\[omm\\]: #!/usr/bin/env bash\n\nh=", "added env\nsourced .profile")
      .On("^script\\[omm\\]: #!/usr/bin/env bash\nhalyx_lines", "added env\nsourced .profile");
  auto peek = std::make_shared<Peek>(fake);
  auto rec = std::make_shared<ChangeRecorder>("c7", metadata::HostChanges(), true, nullptr);
  EXPECT_OK(rec->TryTouch(host, "omm"));
  auto chain = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(host)),
                                             taskv2::WithRecordCheck(rec->RecordCheck()),
                                             taskv2::WithIntent(rec->Intender(host))});
  chain->SetExecutor(peek);
  chain->Mkdir("omm", "755", {"/opt/db/app"});
  chain->SetCronAllow("omm");
  chain->SetProfile("omm", {"export A=1"});
  chain->SetCoreDir("/cores");
  ASSERT_OK(chain->Run(Context::Background()));
  EXPECT_TRUE(peek->dir_intended);
  EXPECT_TRUE(peek->line_intended);
  EXPECT_TRUE(peek->profile_intended);
  EXPECT_TRUE(peek->core_intended);
  const metadata::HostChanges got = Stored("c7");
  EXPECT_TRUE(got.Owns(host, "/opt/db"));
  EXPECT_TRUE(got.Hosts.at(host).DirsIntended.empty());
  EXPECT_TRUE(got.Hosts.at(host).CronAllowIntended.empty());
  EXPECT_TRUE(got.CronAllowAdded(host, "omm"));
  // What the profile step adds is recorded before it is added, as made, and taken out again
  // with its rollback.
  metadata::ProfileAdded want{.EnvMade = true, .Sourced = {".profile"}};
  want.Blocks.push_back(*taskv2::ProfileBlock({"export A=1"}));
  EXPECT_EQ(got.ProfileAddedOf(host, "omm"), std::optional(want));
  ASSERT_OK(chain->Rollback());
  EXPECT_EQ(Stored("c7").ProfileAddedOf(host, "omm"), std::optional(metadata::ProfileAdded()));
  // Core settings the host refused to take leave the record as it was.
  Store("c8");
  auto refuse = std::make_shared<testing::FakeExecutor>(host);
  refuse->On("^ cat /proc/sys/kernel/core_pattern", "core\n0")
      .On("^\\{ ulimit -c", "Permission denied", 1);
  auto rec8 = std::make_shared<ChangeRecorder>("c8", metadata::HostChanges(), true, nullptr);
  EXPECT_OK(rec8->TryTouch(host, "omm"));
  auto core = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec8->Watcher(host)),
                                            taskv2::WithIntent(rec8->Intender(host))});
  core->SetExecutor(refuse);
  core->SetCoreDir("/cores");
  EXPECT_TRUE(core->Run(Context::Background()));
  EXPECT_EQ(Stored("c8").Hosts.at(host).Core, std::nullopt);
  // Settled, an intent left by a kill is taken as made.
  metadata::HostChanges cut = got;
  cut.IntendDir(host, "/srv/x");
  cut.IntendCronAllow(host, "o2");
  EXPECT_FALSE(cut.Owns(host, "/srv/x"));
  EXPECT_TRUE(cut.Settled().Owns(host, "/srv/x"));
  EXPECT_TRUE(cut.Settled().CronAllowAdded(host, "o2"));
}

}  // namespace
}  // namespace halyx::install
