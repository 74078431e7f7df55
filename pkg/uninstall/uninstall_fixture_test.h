#pragma once
// Test-only: the fixture of the uninstall tests on fake hosts: a stored cluster, a fake
// executor per host, and what each host was sent.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "pkg/uninstall/uninstall.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::uninstall::testfix {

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

}  // namespace halyx::uninstall::testfix
