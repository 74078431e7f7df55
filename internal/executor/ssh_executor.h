#pragma once
// The SSH executor (`PHSSHExecutor`): runs the commands and copies of one host over the
// process-wide pool of SSH connections.
//
// A remote command becomes one shell line (shell.h's CommandLine): the environment entries,
// "PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin", then `bash -c "..."`, or
// `/usr/bin/sudo -H bash -c "..."` when sudo is set. Cancelling the context ends the remote
// command with every process it started, also what su or sudo run in sessions of their own
// (shell.h's EndProcessTreeCommand from a second session: SIGINT, SIGKILL after 3 s), and
// returns the context's error once they are gone, or after 6 s.
//
// Connections: one pooled connection per host, port, user and credentials carries the
// sessions of every executor with that login (sshd's MaxSessions, 10, per connection; the
// pool opens another when all are taken). A failed dial is an `ErrSSHConnect` and leaves
// nothing pooled; a pooled connection that broke is dropped and the next operation dials
// again. A connection unused for HALYX_SSH_IDLE_TIMEOUT (a Go duration, default 1m) closes,
// so one authenticated with a password the host has since changed does not outlive it.
//
// Host keys are checked against the service's own known-hosts file (`SetKnownHostsFile`): a
// key met for the first time is recorded (file 0600 in a 0700 directory; a link in place of
// the file is refused), a changed one refused, for the target and the jump host alike.
//
// Transfers of a user other than root pass through a staging file in that user's home;
// transfers (and downloads) of one host and SSH user take turns on it, whatever their
// credentials.
//
// Thread safety: an executor runs one command at a time (its lock is held for the whole of a
// command); SFTP copies run beside the commands of the same executor; any number of
// executors share a pooled connection at once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/v1/config.h"
#include "internal/context/context.h"
#include "internal/context/duration.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"

namespace halyx::executor {

// What is needed to open one SSH connection.
struct ClientConfig {
  std::string user;
  std::string host;
  uint16_t port = 22;
  std::string password;
  std::string key_file;
  std::string passphrase;
  Duration conn_timeout{};  // bounds TCP connect, handshake and authentication together
  std::shared_ptr<const ClientConfig> jump;  // one jump host; its own jump is never used
};

// The known-hosts file of the service. The default is "known_hosts" in the metadata home
// (HALYX_HOME, else ".halyx" in the user's home directory).
void SetKnownHostsFile(std::string path);
std::string KnownHostsFile();

class PHSSHExecutor : public Executor, public std::enable_shared_from_this<PHSSHExecutor> {
 public:
  explicit PHSSHExecutor(ClientConfig cfg);

  bool CheckSudo(const Context& ctx) override;
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override;
  ExecResult Exec(const Context& ctx, const std::string& command) override;
  ExecResult ExecScript(const Context& ctx, const std::string& user,
                        const std::string& script) override;
  std::string GetHost() const override { return cfg_.host; }
  std::string GetUser() const override { return cfg_.user; }
  Result<std::string> MakeTempDir(const Context& ctx) override;
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override;

  // The home directory of `user` on the host, asked once per user and kept.
  Result<std::string> GetUserHome(const Context& ctx, const std::string& user);

  // Set the sudo wrapper; append environment entries put in front of every command line.
  PHSSHExecutor& WithSudo(bool sudo);
  PHSSHExecutor& WithEnv(const std::vector<std::string>& entries);
  bool Sudo() const;
  // The command time-out of the option: kept, limits nothing.
  Duration ExecTimeout() const { return exec_timeout_; }
  void SetExecTimeout(Duration d) { exec_timeout_ = d; }
  const ClientConfig& Config() const { return cfg_; }
  // The shell line that `command` becomes on this executor.
  std::string Line(const std::string& command, bool sudo) const;

 private:
  ExecResult ExecLocked(const Context& ctx, const std::string& command, bool sudo);
  // `mode` (when set) replaces the local file's mode for the copy.
  Error Upload(const Context& ctx, const std::string& local, const std::string& remote,
               bool progress, std::optional<uint32_t> mode = std::nullopt);
  Error Fetch(const Context& ctx, const std::string& remote, const std::string& local,
              bool progress);

  ClientConfig cfg_;
  Duration exec_timeout_{};
  bool sudo_ = false;
  std::vector<std::string> envs_;
  bool connected_ = false;
  mutable std::mutex mu_;  // one command at a time
  std::mutex home_mu_;
  std::map<std::string, std::string> homes_;  // by user
};

// The SSH executor of `option` with its remaining defaults filled (port 22, user "root",
// the time-outs of consts); the option is changed in place.
std::shared_ptr<PHSSHExecutor> NewPHSSHExecutor(const v1::SSHOptionPtr& option);

}  // namespace halyx::executor
