#pragma once
// The fixture of the SSH tests: lab hosts, the logins every operation is tried with, and a
// known-hosts file of the test binary's own. Test-only.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::executor {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

using testing::ReadFile;
using testing::WriteFile;

using lab::Login;

// The logins every operation is tried with.
struct LoginCase {
  const char* name;
  Login login;
};
const LoginCase kLogins[] = {
    {lab::LoginName(Login::kRootKey), Login::kRootKey},
    {lab::LoginName(Login::kSudoPassword), Login::kSudoPassword},
    {lab::LoginName(Login::kSudoKey), Login::kSudoKey},
    {lab::LoginName(Login::kSudoKeyPassphrase), Login::kSudoKeyPassphrase}};

class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ::halyx::testing::ScopedTempDir();  // lives for the whole suite
    SetKnownHostsFile(dir_->Join("home/known_hosts"));
    internal::SetSpinnerOutput([](std::string_view) {});  // keep the test log readable
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
  }

  const lab::Lab& L() const { return lab::Current(); }

  v1::SSHOptionPtr Option(const lab::Host& h, Login login) const { return lab::SSHLogin(h, login); }

  ExecutorPtr Make(const lab::Host& h, Login login) const {
    auto ex = New(h.address, Option(h, login));
    EXPECT_TRUE(ex.ok()) << ex.error().Message();
    return ex.ok() ? *ex : nullptr;
  }

  std::string HostSh(const lab::Host& h, const std::string& cmd) const {
    auto r = L().Exec(h, cmd);
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error().Message();
    return r.ok() ? strings::TrimSpace(*r) : "";
  }

  // The processes whose command line matches `pattern` (a grep pattern) once those that are
  // ending have had 30 s to end (an interrupt reaches them through the connection's I/O
  // thread, late on a loaded machine); then every match is killed.
  std::string StillRunning(const lab::Host& h, const std::string& pattern) const {
    const std::string list = "ps -eo pid,args | grep " + ShellQuote(pattern) + " || true";
    std::string left = "x";
    for (auto end = Clock::now() + std::chrono::seconds(30); !left.empty() && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = HostSh(h, list);
    }
    HostSh(h, "pkill -f " + ShellQuote(pattern) + " || true");
    return left;
  }

  // Waits on the host until `test` (a command) succeeds, a minute and more at most; whether
  // it did.
  bool HostWaitsFor(const lab::Host& h, const std::string& test) const {
    return HostSh(h, lab::WaitCmd(test) + " && echo yes || true") == "yes";
  }

  inline static ::halyx::testing::ScopedTempDir* dir_ = nullptr;
};

}  // namespace halyx::executor
