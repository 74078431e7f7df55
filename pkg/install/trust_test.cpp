// The SSH-trust step against fake hosts: what it asks of the hosts for the keys it read.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>

#include "internal/metadata/changes.h"
#include "pkg/install/fake_hosts_test.h"
#include "test/testing/capture_logger.h"
#include "test/testing/forwarding_executor.h"

namespace halyx::install::faketest {
namespace {

using TrustTest = FakeHostsTest;

// Without a public key read from any host there is no trust to build: no host's
// authorized_keys is touched (its earlier keys of the cluster would only be taken out) and
// the trust is not reported built.
TEST_F(TrustTest, NoPublicKeyReadNoTrust) {
  struct Case {
    const char* name;
    std::optional<std::string> pub;  // what each host's .pub file holds; none: not fetched
    bool ok;
  } cases[] = {
      {"every key file missing", std::nullopt, false},
      {"every key file refused", "ssh-ed25519 $(reboot) x\n", false},
      {"keys read", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB+x omm@fk\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    for (const std::string& host : Hosts(cfg)) {
      Fake(host)->On("getent", "omm:x:1001:1001::/home/omm:/bin/bash");
      if (c.pub) Fake(host)->On("^download .*halyx_ed25519\\.pub ", *c.pub);
    }
    auto lg = std::make_shared<testing::CaptureLogger>();
    auto in = NewInstaller(&cfg, std::make_shared<Option>(), lg, Factory());
    ASSERT_OK(in);
    (*in)->BuildSSHTrust(Context::Background());
    EXPECT_EQ((*in)->SSHTrustOK(), c.ok);
    EXPECT_EQ(lg->Has("no public key read, no ssh trust"), !c.ok);
    for (const std::string& host : Hosts(cfg)) {
      int keys_scripts = 0;
      for (const std::string& cmd : Fake(host)->Commands()) {
        keys_scripts += cmd.starts_with("script[omm]:") &&
                        cmd.find("halyx_edit ~/.ssh/authorized_keys") != std::string::npos;
      }
      EXPECT_EQ(keys_scripts, c.ok ? 1 : 0) << host;
    }
  }
}

// The files the trust step makes in the user's home, by the script that makes them, as the
// look before it finds them missing.
struct HomeScript {
  const char* name;
  std::string look;  // a pattern of the look's text, and its answer
  std::string look_answer;
  std::string make;  // a pattern of the script's text, and its answer
  std::string make_answer;
  std::vector<std::string> files;
};

const std::vector<HomeScript>& HomeScripts() {
  static const std::vector<HomeScript> rows = {
      {"key pair and client configuration",
       "echo 'missing \\.ssh/config'",
       "missing .ssh\nmissing .ssh/halyx_ed25519\nmissing .ssh/halyx_ed25519.pub\nmissing "
       ".ssh/config",
       "echo 'made \\.ssh/config'",
       "made .ssh\nmade .ssh/halyx_ed25519\nmade .ssh/halyx_ed25519.pub\nmade .ssh/config",
       {".ssh", ".ssh/halyx_ed25519", ".ssh/halyx_ed25519.pub", ".ssh/config"}},
      {"authorized keys",
       "echo 'missing \\.ssh/authorized_keys'",
       "missing .ssh/authorized_keys",
       "echo 'made \\.ssh/authorized_keys'",
       "made .ssh/authorized_keys",
       {".ssh/authorized_keys"}},
  };
  return rows;
}

// Reads the stored record of `cluster` as each script that makes home files begins: what a
// kill of the service while the script changes the host would leave.
struct Peek : testing::ForwardingExecutor {
  Peek(executor::ExecutorPtr target, std::string cluster)
      : ForwardingExecutor(std::move(target)), cluster(std::move(cluster)) {}
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override {
    for (const HomeScript& row : HomeScripts()) {
      if (RE2::PartialMatch(script, row.make)) {
        auto r = metadata::GetHostChanges(cluster);
        std::lock_guard<std::mutex> g(mu);
        seen[row.name] = r.ok() && r->has_value() ? **r : metadata::HostChanges();
      }
    }
    return ForwardingExecutor::ExecScript(ctx, user, script);
  }
  const std::string cluster;
  std::mutex mu;
  std::map<std::string, metadata::HostChanges> seen;  // by row
};

class TrustHomeFilesTest : public FakeHostsTest {
 protected:
  // One install's trust step over `cfg`'s hosts, each host's fake answering the looks and
  // scripts of HomeScripts(), and `lose` (a pattern of a script's text) losing its answer.
  void Run(v1::Config& cfg, const std::string& lose = "") {
    for (const std::string& host : Hosts(cfg)) {
      auto f = Fake(host);
      f->On("getent", "omm:x:1001:1001::/home/omm:/bin/bash")
          .On("^download .*halyx_ed25519\\.pub ",
              "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB+x omm@fk\n");
      if (!lose.empty()) f->OnError(lose, Error::New("connection lost"));
      for (const HomeScript& row : HomeScripts()) {
        f->On(row.look, row.look_answer).On(row.make, row.make_answer);
      }
      peeks_[host] = std::make_shared<Peek>(f, cfg.Global->ClusterName);
    }
    clusterinfo::ExecutorFactory factory = [this](const std::string& host, const v1::SSHOptionPtr&)
        -> errx::Result<executor::ExecutorPtr> { return executor::ExecutorPtr(peeks_.at(host)); };
    auto in = NewInstaller(&cfg, std::make_shared<Option>(), nullptr, factory);
    ASSERT_OK(in);
    // Stored, as an install stores it once its installer is made: the record is written.
    ASSERT_OK(metadata::SaveConfig(&cfg));
    (*in)->BuildSSHTrust(Context::Background());
    ok_ = (*in)->SSHTrustOK();
  }
  static metadata::HostChanges Stored(const std::string& cluster) {
    auto r = metadata::GetHostChanges(cluster);
    EXPECT_OK(r);
    return r.ok() && r->has_value() ? **r : metadata::HostChanges();
  }
  std::map<std::string, std::shared_ptr<Peek>> peeks_;
  bool ok_ = false;
};

// A file the step finds missing is in the record before the script that makes it runs, as an
// intent the uninstall takes as made: a kill of the service between the change and its
// record leaves it recorded. Once the script answered, it is recorded as made, the intent
// gone.
TEST_F(TrustHomeFilesTest, RecordedBeforeTheyAreMade) {
  v1::Config cfg = Config({"primary", "standby"});
  Run(cfg);
  EXPECT_TRUE(ok_);
  const metadata::HostChanges after = Stored(cfg.Global->ClusterName);
  for (const std::string& host : Hosts(cfg)) {
    std::vector<std::string> all;
    for (const HomeScript& row : HomeScripts()) {
      SCOPED_TRACE(host + ": " + row.name);
      all.insert(all.end(), row.files.begin(), row.files.end());
      std::lock_guard<std::mutex> g(peeks_.at(host)->mu);
      auto seen = peeks_.at(host)->seen.find(row.name);
      ASSERT_NE(seen, peeks_.at(host)->seen.end()) << "the script never ran";
      const auto settled = seen->second.Settled().HomeFiles(host, "omm");
      for (const std::string& f : row.files) {
        EXPECT_NE(std::find(settled.begin(), settled.end(), f), settled.end()) << f;
      }
    }
    SCOPED_TRACE(host);
    EXPECT_EQ(after.HomeFiles(host, "omm"), all);
    ASSERT_TRUE(after.Hosts.count(host));
    EXPECT_TRUE(after.Hosts.at(host).HomeFilesIntended.empty());
  }
}

// The answer of a script is lost after it ran (the connection broke): what the look found
// missing counts as made, so that the uninstall removes it where the host has it.
TEST_F(TrustHomeFilesTest, ALostAnswerCountsWhatTheLookFoundMissing) {
  for (const HomeScript& lost : HomeScripts()) {
    SCOPED_TRACE(lost.name);
    fakes_.clear();
    peeks_.clear();
    v1::Config cfg = Config({"primary"});
    cfg.Global->ClusterName = std::string("fkl") + std::to_string(&lost - HomeScripts().data());
    Run(cfg, lost.make);
    EXPECT_FALSE(ok_);
    const std::string host = Hosts(cfg).front();
    const metadata::HostChanges after = Stored(cfg.Global->ClusterName);
    const auto made = after.HomeFiles(host, "omm");
    for (const std::string& f : lost.files) {
      EXPECT_NE(std::find(made.begin(), made.end(), f), made.end()) << f;
    }
    ASSERT_TRUE(after.Hosts.count(host));
    EXPECT_TRUE(after.Hosts.at(host).HomeFilesIntended.empty());
  }
}

}  // namespace
}  // namespace halyx::install::faketest
