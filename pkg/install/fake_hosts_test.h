// A fixture for install tests against fake executors: one fake per host address, a
// metadata home of the test's own, and configurations of database servers on those hosts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/console.h"
#include "internal/encrypt/encrypt.h"
#include "internal/metadata/metadata.h"
#include "pkg/install/installer.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::install::faketest {

class FakeHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetSpinnerOutput([](std::string_view) {});
    internal::DisableProgressBar();
    ASSERT_OK(metadata::InitMetadata());
  }

  // A fresh documentation address per call: platform details are kept per host address for
  // the life of the process, so every test gets hosts no other test has used.
  static std::string NewHost() {
    static std::atomic<int> next{10};
    int n = next++;
    return "198.51." + std::to_string(100 + n / 250) + "." + std::to_string(n % 250 + 1);
  }

  std::shared_ptr<testing::FakeExecutor> Fake(const std::string& host) {
    auto& f = fakes_[host];
    if (!f) {
      f = std::make_shared<testing::FakeExecutor>(host, "root");
      // The user task's look: no such user, nor its home.
      f->On("^if u=\\$\\(id -u ", "home missing");
    }
    return f;
  }
  clusterinfo::ExecutorFactory Factory() {
    return [this](const std::string& host,
                  const v1::SSHOptionPtr&) -> errx::Result<executor::ExecutorPtr> {
      return executor::ExecutorPtr(Fake(host));
    };
  }

  static std::string Enc(const std::string& plain) {
    auto e = encrypt::Encrypt(plain);
    EXPECT_OK(e);
    return e.ok() ? *e : "";
  }

  // A tidied configuration with one database server per role, each on a new host; with
  // `cm`, a CM server beside each.
  v1::Config Config(const std::vector<std::string>& roles, bool cm = false) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "fk" + std::to_string(roles.size());
    c.Global->User = "omm";
    c.Global->UserPassword = Enc("Omm@pass123");
    c.Global->DBPassword = Enc("Gauss@123");
    c.Global->DBPort = 26000;
    c.Global->BaseDir = "/opt/fk";
    c.Global->SSHOption = v1::NewSSHOption();
    c.Global->SSHOption->Password = Enc("Root@pass1");
    c.Global->EnableCM = cm;
    for (const std::string& role : roles) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = NewHost();
      s->HostName = "fk" + std::to_string(c.DBServers.size() + 1);
      s->Role = role;
      s->HAPort = 26001;
      c.DBServers.push_back(s);
    }
    EXPECT_OK(c.Tidy());
    return c;
  }

  // What an install answered: its error and the result rows of its steps.
  struct Outcome {
    Error err;
    std::vector<Result> rows;
  };
  // Installs `cfg` with `opt` on the fake hosts.
  Outcome RunInstall(v1::Config& cfg, const Option& opt, logger::LoggerPtr lg = nullptr) {
    auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), std::move(lg), Factory());
    EXPECT_OK(in);
    if (!in.ok()) return {in.error(), {}};
    Outcome o;
    o.err = (*in)->Install(Context::Background());
    o.rows = (*in)->Results();
    return o;
  }

  std::vector<std::string> Hosts(const v1::Config& c) const {
    std::vector<std::string> out;
    for (const auto& s : c.DBServers) out.push_back(s->Host);
    return out;
  }

  testing::ScopedTempDir dir_;
  testing::ScopedEnv home_{"HALYX_HOME", dir_.path()};
  testing::ScopedEnv data_{"HALYX_DATA_DIR", std::nullopt};
  std::map<std::string, std::shared_ptr<testing::FakeExecutor>> fakes_;
};

}  // namespace halyx::install::faketest
