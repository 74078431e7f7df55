// The SSH-trust step against fake hosts: what it asks of the hosts for the keys it read.
#include <gtest/gtest.h>

#include "pkg/install/fake_hosts_test.h"
#include "test/testing/capture_logger.h"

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
        keys_scripts +=
            cmd.starts_with("script[omm]:") && cmd.find("authorized_keys") != std::string::npos;
      }
      EXPECT_EQ(keys_scripts, c.ok ? 1 : 0) << host;
    }
  }
}

}  // namespace
}  // namespace halyx::install::faketest
