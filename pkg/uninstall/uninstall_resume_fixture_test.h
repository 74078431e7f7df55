#pragma once
// Test-only: uninstalls on fake hosts with state (testing::FakeHost), for tests that judge
// what a run leaves on the hosts: a cluster of two hosts as an install leaves it, with its
// record, and runs of the uninstall against it.
//
// Host 192.0.2.1: the install created user omm (uid 1001), made the application, tool,
// temporary and log directories and took over the data directory (root's, 755, made empty in
// advance). Host 192.0.2.2: user omm was made in advance (uid 1500, its home with its own
// .bashrc); the install made the same directories and took over the data directory too. On
// both: the install's limits.conf, /etc/hosts and cron.allow lines (cron.allow made by the
// install on the first host, there before with root's line on the second), its environment
// file and the .bashrc line sourcing it. The tool directory lies in /opt/vorelin/more, which
// an earlier cluster's install made (since forgotten) and this one found on its way.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/task/taskv2/system.h"
#include "pkg/uninstall/uninstall.h"
#include "test/testing/fake_host.h"
#include "test/testing/testing.h"

namespace halyx::uninstall::resumefix {

inline constexpr char kH1[] = "192.0.2.1";
inline constexpr char kH2[] = "192.0.2.2";

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(metadata::InitMetadata());
    cfg_.Global = std::make_shared<v1::Global>();
    cfg_.Global->ClusterName = "c1";
    cfg_.Global->BaseDir = "/opt/vorelin";
    cfg_.Global->DBPassword = "Db@pass123";
    cfg_.Global->ToolDir = "/opt/vorelin/more/tool";
    for (const char* h : {kH1, kH2}) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = h;
      s->HostName = h == std::string(kH1) ? "n0" : "n1";
      s->Role = h == std::string(kH1) ? "primary" : "standby";
      cfg_.DBServers.push_back(s);
    }
    ASSERT_OK(cfg_.Tidy());
  }

  const v1::DBServer& Server(size_t i) const { return *cfg_.DBServers[i]; }

  // The hosts as the install left them, and its record.
  void Installed() {
    record_ = metadata::HostChanges();
    hosts_.clear();
    for (size_t i = 0; i < 2; i++) {
      const v1::DBServer& s = Server(i);
      const std::string h = s.Host;
      const bool made = i == 0;
      const std::string uid = made ? "1001" : "1500";
      testing::FakeHostState st;
      st.Dir("/home");
      st.Dir("/etc/security");
      st.AddUser("omm", uid, "/home/omm");
      st.Dir("/home/omm", uid, uid, "700");
      st.File("/home/omm/.bashrc", {"alias ll='ls -l'", taskv2::ProfileSourceLine("/home/omm")},
              uid, uid);
      const std::vector<std::string> env = {"export GAUSSHOME=" + s.AppDir, "umask 077"};
      st.File("/home/omm/.halyx_vorelin_env", env, uid, uid);
      st.Dir("/opt/vorelin");
      for (const std::string& d : {s.AppDir, s.ToolDir, s.TmpDir, s.LogDir}) {
        st.Dir(d, uid, uid, "700");
        st.File(d + "/made", {"x"}, uid, uid);
      }
      st.Dir(s.DataDir, uid, uid, "700");
      st.File(s.DataDir + "/PG_VERSION", {"9.2"}, uid, uid);
      const std::vector<std::string> limits = {"omm\tsoft\tnofile\t1000000  # halyx added",
                                               "omm\thard\tnofile\t1000000  # halyx added"};
      st.File("/etc/security/limits.conf", {"* soft core 0", limits[0], limits[1]});
      st.File("/etc/hosts", {"127.0.0.1 localhost", "192.0.2.1 n0  # cluster=c1  # halyx added",
                             "192.0.2.2 n1  # cluster=c1  # halyx added"});
      if (made) {
        st.File("/etc/cron.allow", {"omm"});
        st.File("/etc/cron.allow.halyx-made", {});
      } else {
        st.File("/etc/cron.allow", {"root", "omm"});
      }
      hosts_[h] = std::make_shared<testing::FakeHost>(h, st);
      record_.AddNode(h, "omm");
      if (made) {
        record_.AddUser(h, "omm");
        record_.SetUid(h, "omm", uid_unread_ ? "" : uid);
      }
      for (const std::string& d : {s.ToolDir, s.TmpDir, s.LogDir}) record_.AddDir(h, d);
      if (app_taken_over_) {
        record_.AddFound(h, s.AppDir, "0:0 755");
      } else {
        record_.AddDir(h, s.AppDir);
      }
      record_.AddFound(h, s.DataDir, "0:0 755");
      record_.AddEarlierDir(h, "/opt/vorelin/more");
      record_.AddCronAllow(h, "omm");
      for (const auto& l : limits) record_.AddLimitsLine(h, l);
      metadata::ProfileAdded profile{.EnvMade = true, .Sourced = {".bashrc"}};
      profile.Blocks.push_back(*taskv2::ProfileBlock(env));
      record_.AddProfile(h, "omm", profile);
    }
    ASSERT_OK(metadata::SaveConfig(&cfg_));
    ASSERT_OK(metadata::SaveHostChanges("c1", record_));
  }

  clusterinfo::ExecutorFactory Factory() {
    return
        [this](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          auto it = hosts_.find(host);
          if (it == hosts_.end()) return Error::New("no fake host " + host);
          return executor::ExecutorPtr(it->second);
        };
  }
  Error Run(bool data, bool user) {
    notes_.clear();
    v1::Config c = cfg_;
    Option opt{"c1", data, user, &c, true};
    opt.Notes = &notes_;
    return Uninstall(opt, Factory());
  }
  bool Stored() {
    auto e = metadata::Exist("c1");
    return e.ok() && *e;
  }
  std::map<std::string, testing::FakeHostState> States() const {
    std::map<std::string, testing::FakeHostState> out;
    for (const auto& [h, f] : hosts_) out[h] = f->State();
    return out;
  }
  static std::string Dump(const std::map<std::string, testing::FakeHostState>& states) {
    std::string out;
    for (const auto& [h, st] : states) out += "== " + h + "\n" + st.Dump();
    return out;
  }
  std::vector<std::string> Unread() const {
    std::vector<std::string> out;
    for (const auto& [h, f] : hosts_) {
      for (const auto& u : f->Unread()) out.push_back(h + ": " + u);
    }
    return out;
  }
  // The last run finished: the cluster is forgotten, the hosts are as `want`, and every
  // command they were sent was read.
  void ExpectFinishedAs(const std::map<std::string, testing::FakeHostState>& want) {
    EXPECT_FALSE(Stored());
    EXPECT_EQ(Dump(States()), Dump(want));
    EXPECT_EQ(Unread(), std::vector<std::string>{});
  }
  // The end state of an uninstall that never failed, from the installed hosts.
  std::map<std::string, testing::FakeHostState> CleanEnd(bool data, bool user) {
    Installed();
    EXPECT_OK(Run(data, user));
    EXPECT_FALSE(Stored());
    EXPECT_EQ(Unread(), std::vector<std::string>{});
    return States();
  }

  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
  v1::Config cfg_;
  bool app_taken_over_ = false;  // the application directory too was made empty in advance
  bool uid_unread_ = false;      // the first host's user recorded before its uid was read
  metadata::HostChanges record_;
  std::map<std::string, std::shared_ptr<testing::FakeHost>> hosts_;
  std::vector<std::string> notes_;
};

}  // namespace halyx::uninstall::resumefix
