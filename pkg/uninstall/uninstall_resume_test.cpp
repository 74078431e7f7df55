// An uninstall that failed (or whose service was killed) at a step after the user was
// deleted, or on another host, is finished by the next run, whatever that run is asked; and a
// user whose creation was recorded before its uid was read back is the install's. The hosts
// are fakes with state: each case ends as an uninstall that never failed.

#include <gtest/gtest.h>

#include "internal/errx/errx.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/strings/strings.h"
#include "pkg/uninstall/uninstall_resume_fixture_test.h"

namespace halyx::uninstall {
namespace {

using resumefix::kH1;
using resumefix::kH2;
using resumefix::ResumeTest;

size_t CallAt(const std::vector<std::string>& calls, const std::string& part) {
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].find(part) != std::string::npos) return i;
  }
  ADD_FAILURE() << "no call with " << part;
  return calls.size();
}

// The first host's /etc/hosts clean-up, after userdel, fails (a read-only bind mount), or
// the service is killed while the host runs userdel: the user is gone, the taken-over data
// directory is left empty and still of its uid. Once that is mended, every next run
// finishes, with or without delete_user and delete_data.
TEST_F(ResumeTest, AFailureAfterTheUserIsGoneIsFinished) {
  const auto want = CleanEnd(true, true);
  const size_t userdel = CallAt(hosts_[kH1]->Calls(), "userdel");
  struct Fault {
    const char* name;
    std::function<void(testing::FakeHost&)> set, mend;
  } faults[] = {
      {"read-only /etc/hosts", [](testing::FakeHost& f) { f.ReadOnly("/etc/hosts"); },
       [](testing::FakeHost& f) { f.Writable("/etc/hosts"); }},
      {"killed during userdel",
       [&](testing::FakeHost& f) { f.FailCall(userdel, testing::FakeHost::kLostAfter); },
       [](testing::FakeHost&) {}},
  };
  for (const Fault& fault : faults) {
    for (bool data : {true, false}) {
      for (bool user : {true, false}) {
        SCOPED_TRACE(std::string(fault.name) + (data ? ", delete_data" : "") +
                     (user ? ", delete_user" : ""));
        Installed();
        fault.set(*hosts_[kH1]);
        ASSERT_TRUE(Run(true, true));
        ASSERT_TRUE(Stored());
        const auto left = hosts_[kH1]->State();
        EXPECT_FALSE(left.users.contains("omm")) << left.Dump();
        EXPECT_EQ(left.fs.at(Server(0).DataDir).uid, "1001") << left.Dump();
        fault.mend(*hosts_[kH1]);
        Error err = Run(data, user);
        EXPECT_OK(err);
        ExpectFinishedAs(want);
      }
    }
  }
}

// A two-host uninstall fails on the second host; the first gave its taken-over application
// directory back to root. Run again with delete_data added, the first host's given-back
// directory passes the pre-check, and both hosts are finished.
TEST_F(ResumeTest, AGivenBackDirectoryIsTheInstallsOnTheNextRun) {
  app_taken_over_ = true;
  const auto want = CleanEnd(true, true);
  Installed();
  hosts_[kH2]->ReadOnly("/etc/security/limits.conf");
  ASSERT_TRUE(Run(false, true));
  ASSERT_TRUE(Stored());
  EXPECT_EQ(hosts_[kH1]->State().fs.at(Server(0).AppDir).uid, "0");
  hosts_[kH2]->Writable("/etc/security/limits.conf");
  Error err = Run(true, true);
  EXPECT_OK(err);
  ExpectFinishedAs(want);
}

// The user the install made on the first host goes; a group of its name that was there before
// the install stays, with its gid, while one the install made goes with it.
TEST_F(ResumeTest, AGroupFoundBeforeTheInstallStaysWhenItsUserGoes) {
  for (const bool found : {false, true}) {
    SCOPED_TRACE(found ? "the group was there before" : "the install made the group");
    Installed();
    const std::string gid = hosts_[kH1]->State().groups.at("omm");
    if (found) {
      record_.SetGroupFound(kH1, "omm", gid);
      ASSERT_OK(metadata::SaveHostChanges("c1", record_));
    }
    EXPECT_OK(Run(false, true));
    const auto st = hosts_[kH1]->State();
    EXPECT_FALSE(st.users.contains("omm"));
    auto group = st.groups.find("omm");
    if (found) {
      ASSERT_NE(group, st.groups.end());
      EXPECT_EQ(group->second, gid);
    } else {
      EXPECT_EQ(group, st.groups.end());
    }
    EXPECT_EQ(Unread(), std::vector<std::string>{});
  }
}

// Two clusters of one OS user on a host share its environment file (the other one forgotten
// by a removal of its metadata, still installed): the uninstall takes out only the lines its
// own install added; the file and its source line stay while the other's lines are in it.
TEST_F(ResumeTest, TheEnvironmentLinesOfAnotherClusterOfTheUserStay) {
  const std::string env = "/home/omm/.halyx_vorelin_env";
  const std::vector<std::string> other = {"export GAUSSHOME=/opt/other/app", "umask 022"};
  for (const bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "the other cluster installed first" : "the other installed since");
    Installed();
    auto st = hosts_[kH2]->State();
    auto& lines = st.fs.at(env).lines;
    if (other_first) {
      // This install found the file and the source line, and appended its block.
      metadata::ProfileAdded& mine = record_.Hosts[kH2].Profiles->at("omm");
      mine.EnvMade = false;
      mine.Sourced.clear();
      lines.insert(lines.begin(), other.begin(), other.end());
    } else {
      lines.insert(lines.end(), other.begin(), other.end());
    }
    hosts_[kH2]->SetState(st);
    ASSERT_OK(metadata::SaveHostChanges("c1", record_));
    EXPECT_OK(Run(false, false));
    const auto end = hosts_[kH2]->State();
    ASSERT_TRUE(end.fs.contains(env)) << end.Dump();
    EXPECT_EQ(end.fs.at(env).lines, other);
    const auto& bashrc = end.fs.at("/home/omm/.bashrc").lines;
    EXPECT_EQ(bashrc, (std::vector<std::string>{"alias ll='ls -l'",
                                                taskv2::ProfileSourceLine("/home/omm")}));
    bool noted = false;
    for (const auto& n : notes_)
      noted = noted || n.find("holds lines of another install") != n.npos;
    EXPECT_EQ(noted, !other_first) << strings::Join(notes_, "\n");
    // The host with no other cluster: what the install added is gone.
    const auto first = hosts_[kH1]->State();
    EXPECT_FALSE(first.fs.contains(env)) << first.Dump();
    EXPECT_EQ(first.fs.at("/home/omm/.bashrc").lines, std::vector<std::string>{"alias ll='ls -l'"});
    EXPECT_EQ(Unread(), std::vector<std::string>{});
  }
}

// The key pair this install made in the home of a user that stays is used by another
// cluster of the user, one that found it there (forgotten by a removal of its metadata, still
// installed): its block of the client configuration names the pair, which stays, noted.
TEST_F(ResumeTest, AKeyPairAnotherClusterUsesStays) {
  const std::string ssh = "/home/omm/.ssh";
  const std::vector<std::string> made = {".ssh", ".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub",
                                         ".ssh/config"};
  const std::vector<std::string> other = {taskv2::SSHConfigBegin("c2"), "Host *",
                                          taskv2::SSHConfigEnd("c2")};
  for (const bool used : {false, true}) {
    SCOPED_TRACE(used ? "another cluster's block names the pair" : "no other cluster");
    Installed();
    auto st = hosts_[kH2]->State();
    st.Dir(ssh, "1500", "1500", "700");
    st.File(ssh + "/halyx_ed25519", {"private"}, "1500", "1500");
    st.File(ssh + "/halyx_ed25519.pub", {"public"}, "1500", "1500");
    std::vector<std::string> config = {taskv2::SSHConfigBegin("c1"), "Host n0",
                                       taskv2::SSHConfigEnd("c1")};
    if (used) config.insert(config.end(), other.begin(), other.end());
    st.File(ssh + "/config", config, "1500", "1500");
    hosts_[kH2]->SetState(st);
    for (const auto& f : made) record_.AddHomeFile(kH2, "omm", f);
    ASSERT_OK(metadata::SaveHostChanges("c1", record_));
    EXPECT_OK(Run(false, false));
    const auto end = hosts_[kH2]->State();
    for (const char* f : {"/halyx_ed25519", "/halyx_ed25519.pub"}) {
      EXPECT_EQ(end.fs.contains(ssh + f), used) << f << "\n" << end.Dump();
    }
    if (used) {
      ASSERT_TRUE(end.fs.contains(ssh + "/config")) << end.Dump();
      EXPECT_EQ(end.fs.at(ssh + "/config").lines, other);
    } else {
      EXPECT_FALSE(end.fs.contains(ssh)) << end.Dump();
    }
    bool noted = false;
    for (const auto& n : notes_) noted = noted || n.find("another cluster's SSH") != n.npos;
    EXPECT_EQ(noted, used) << strings::Join(notes_, "\n");
    EXPECT_EQ(Unread(), std::vector<std::string>{});
  }
}

// The service was killed on the first host between userdel and the making again of the group
// of the user's name that was there before the install: the next run, whatever it is asked,
// makes it again with its gid (not where another group has that gid since), and finishes.
TEST_F(ResumeTest, AKeptGroupLostByAKillIsMadeAgain) {
  for (const bool gid_taken : {false, true}) {
    for (const bool user : {true, false}) {
      SCOPED_TRACE(std::string(gid_taken ? "its gid taken since" : "its gid free") +
                   (user ? ", delete_user" : ""));
      Installed();
      auto st = hosts_[kH1]->State();
      const std::string gid = st.groups.at("omm");
      st.users.erase("omm");
      st.groups.erase("omm");
      if (gid_taken) st.groups["dba"] = gid;
      hosts_[kH1]->SetState(st);
      record_.SetGroupFound(kH1, "omm", gid);
      record_.MarkRemoving(kH1, "omm", true, true);
      ASSERT_OK(metadata::SaveHostChanges("c1", record_));
      EXPECT_OK(Run(true, user));
      EXPECT_FALSE(Stored());
      const auto end = hosts_[kH1]->State();
      if (gid_taken) {
        EXPECT_FALSE(end.groups.contains("omm")) << end.Dump();
      } else {
        ASSERT_TRUE(end.groups.contains("omm")) << end.Dump();
        EXPECT_EQ(end.groups.at("omm"), gid);
      }
      bool noted = false;
      for (const auto& n : notes_) {
        noted = noted || n.find(gid_taken ? "not made again" : "made again") != n.npos;
      }
      EXPECT_TRUE(noted) << strings::Join(notes_, "\n");
      EXPECT_EQ(Unread(), std::vector<std::string>{});
    }
  }
}

// The service was killed right after useradd on the first host: the record names the user
// with no uid. The user the host has (not there when the install looked) is the install's,
// its group agreeing: the uninstall deletes it, as it would with the uid read back.
TEST_F(ResumeTest, AUserRecordedBeforeItsUidWasReadIsTheInstalls) {
  const auto want = CleanEnd(true, true);
  uid_unread_ = true;
  Installed();
  Error err = Run(true, true);
  EXPECT_OK(err);
  ExpectFinishedAs(want);
  for (const auto& n : notes_) EXPECT_EQ(n.find("not known to be"), std::string::npos) << n;
}

// A failed run names each failed step with its host and its error, and says that the next
// run finishes; its notes are handed out as a finished run's are.
TEST_F(ResumeTest, AFailedRunNamesEachFailedStep) {
  Installed();
  for (const char* h : {resumefix::kH1, resumefix::kH2}) hosts_[h]->ReadOnly("/etc/hosts");
  Error err = Run(true, true);
  ASSERT_TRUE(err);
  for (const char* h : {resumefix::kH1, resumefix::kH2}) {
    EXPECT_NE(err.Message().find(std::string("[") + h +
                                 "/omm]: 1 removal task(s) failed (clearing /etc/hosts: exit "
                                 "status 1.err: halyx: /etc/hosts not edited: no new file can "
                                 "be made beside /etc/hosts)"),
              std::string::npos)
        << err.Message();
  }
  EXPECT_NE(err.Message().find("mend the cause and run the uninstall again to finish what is left"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "user omm on 192.0.2.2 existed before the install: kept, only the "
                        "cluster's environment lines removed"});
}

// A directory of another owner refuses the uninstall with the coded error as it stands, then
// who owns it and the ways out; so does a record that cannot be read.
TEST_F(ResumeTest, RefusalsNameTheirWayOut) {
  Installed();
  auto st = hosts_[kH1]->State();
  st.AddUser("postgres", "2000", "/home/postgres");
  st.fs[Server(0).AppDir].uid = "2000";
  st.fs[Server(0).AppDir].gid = "2000";
  hosts_[kH1]->SetState(st);
  Error err = Run(true, true);
  EXPECT_EQ(err.Message(),
            "[192.0.2.1/omm]: [HALYX-50304] [HOST:192.0.2.1] the file/dir path '/opt/vorelin/app' "
            "not belongs to "
            "omm: /opt/vorelin/app belongs to postgres (2000:2000, mode 700); if it is the "
            "cluster's, give it back to omm (chown -R 'omm' '/opt/vorelin/app') and run the "
            "uninstall again; or forget the cluster with DELETE /api/clusters/c1/metadata, which "
            "leaves its hosts as they are (users, directories and lines the install made stay)");
  EXPECT_TRUE(errx::Is(err, errx::ErrPathOwner));

  Installed();
  testing::WriteFile(*metadata::ClusterPath("c1", metadata::kHostChangesFile), "hosts: [1, 2]\n");
  err = Run(true, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mend that file and run the uninstall again, or forget the cluster "
                               "with DELETE /api/clusters/c1/metadata, which leaves its hosts as "
                               "they are (users, directories and lines the install made stay)"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(hosts_[kH1]->Calls().empty());
}

// The service was killed between a change and its record: the record holds the change
// only as an intent (a directory the install found missing and was making, a cron.allow line
// it was adding). The uninstall takes each as made, as the host shows it: the directory goes,
// the line goes, as for an install that heard its outcome.
TEST_F(ResumeTest, AnIntentLeftByAKillIsTakenAsMade) {
  const auto want = CleanEnd(true, true);
  Installed();
  const std::string app = Server(0).AppDir;
  record_.DropDir(resumefix::kH1, app);
  record_.IntendDir(resumefix::kH1, app);
  record_.DropCronAllow(resumefix::kH2, "omm");
  record_.IntendCronAllow(resumefix::kH2, "omm");
  ASSERT_OK(metadata::SaveHostChanges("c1", record_));
  Error err = Run(true, true);
  EXPECT_OK(err);
  ExpectFinishedAs(want);
  for (const auto& n : notes_) EXPECT_EQ(n.find("cron.allow"), std::string::npos) << n;
}

}  // namespace
}  // namespace halyx::uninstall
