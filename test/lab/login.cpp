/*
 * Turns each of the four lab logins into a display name and into an SSH option holding the lab's
 * user and credentials. That option can be completed with a host's address and port, and then
 * turned into an executor. SetUpSSH prepares the process once for SSH tests: it sets a private
 * known-hosts file that lives until exit and silences the console spinner.
 */
#include "test/lab/login.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/ssh_executor.h"
#include "test/testing/testing.h"

namespace halyx::lab {

const char* LoginName(Login login) {
  switch (login) {
    case Login::kRootKey:
      return "root by key";
    case Login::kSudoPassword:
      return "sudo user by password";
    case Login::kSudoKey:
      return "sudo user by key";
    case Login::kSudoKeyPassphrase:
      return "sudo user by key with pass phrase";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "unknown login";
}

v1::SSHOptionPtr SSHLogin(Login login, const Lab& l) {
  auto o = v1::NewSSHOption();
  switch (login) {
    case Login::kRootKey:
      o->User = "root";
      o->KeyFile = l.root_key;
      break;
    case Login::kSudoPassword:
      o->User = l.sudo_user;
      o->Password = l.sudo_password;
      break;
    case Login::kSudoKey:
      o->User = l.sudo_user;
      o->KeyFile = l.sudo_key;
      break;
    case Login::kSudoKeyPassphrase:
      o->User = l.sudo_user;
      o->KeyFile = l.sudo_key_pp;
      o->Passphrase = l.sudo_key_passphrase;
      break;
  }
  return o;
}

v1::SSHOptionPtr SSHLogin(const Host& host, Login login, const Lab& l) {
  // Starts from the login-only option, so both overloads give identical credentials.
  auto o = SSHLogin(login, l);
  o->Host = host.address;
  o->Port = host.port;
  return o;
}

Result<executor::ExecutorPtr> Connect(const Host& host, Login login, const Lab& l) {
  return executor::New(host.address, SSHLogin(host, login, l));
}

void SetUpSSH() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Removed only by the process that made it: a forked child that exits must leave it.
    static const pid_t owner = getpid();
    static testing::ScopedTempDir* dir = new testing::ScopedTempDir();
    executor::SetKnownHostsFile(dir->Join("known_hosts"));
    // The directory is deleted by an exit handler, and only in the process that created it.
    std::atexit([] {
      if (getpid() == owner) delete dir;
    });
  });
  // This sits outside call_once, so every call sets the silent spinner output again.
  internal::SetSpinnerOutput([](std::string_view) {});
}

}  // namespace halyx::lab
