#pragma once
// Logging in to lab hosts over SSH: the four logins every lab host accepts, as the SSH
// option a configuration or `executor::New` takes, and the process set-up every SSH test
// needs.
//
// Thread safety: `SSHLogin` and `Connect` may be called from any thread; `SetUpSSH` changes
// process-wide settings: call it before starting threads (a test suite's SetUpTestSuite).

#include <string>

#include "internal/config/v1/config.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"
#include "test/lab/lab.h"

namespace halyx::lab {

// Root by key (no pass phrase), or the sudo user by password, by key, or by a key with a
// pass phrase.
enum class Login { kRootKey, kSudoPassword, kSudoKey, kSudoKeyPassphrase };

// "root by key", "sudo user by password", "sudo user by key",
// "sudo user by key with pass phrase".
const char* LoginName(Login login);

// The user and credentials of `login` on the hosts of `l`, host left empty and port 22: a
// configuration's global login, which every server's own address completes.
v1::SSHOptionPtr SSHLogin(Login login, const Lab& l = Current());
// The same for `host`: its address and port filled in.
v1::SSHOptionPtr SSHLogin(const Host& host, Login login, const Lab& l = Current());
// The executor of `login` to `host` (executor::New; no connection is made yet).
Result<executor::ExecutorPtr> Connect(const Host& host, Login login, const Lab& l = Current());

// Gives the SSH executor a known-hosts file of this process's own, in a private temporary
// directory removed when the process exits (so a test never reads or writes the user's
// file, and the lab's fresh host keys are met for the first time), and sends the console
// spinner nowhere, so the test log stays readable. A second call keeps the same file.
void SetUpSSH();

}  // namespace halyx::lab
