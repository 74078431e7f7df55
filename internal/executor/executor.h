#pragma once
// The one interface through which the system runs commands and moves files on a host.
//
// `New(host, option, envs)` gives an SSH executor (`PHSSHExecutor`) for a remote host, or
// the `Local` executor for the service's own machine, which refuses every command and
// transfer with "never get here".
//
// A remote command becomes one shell line (see shell.h): "LANG=en_US.UTF-8", then
// "PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin", then `bash -c "..."`, or
// `/usr/bin/sudo -H bash -c "..."` when the SSH user named in the option is not exactly
// "root" (an empty user connects as root and still uses sudo). The result is the combined
// output, trimmed; a non-zero exit is the error "exit status %d." followed by "err: " and the
// output, or by "cmd: " and the masked command when there was no output. Only the context
// ends a command: when it ends, the remote command is sent "INT" and the context's error is
// returned at once.
//
// Connections come from the process-wide pool (sshconn.h); a failed dial is an
// `ErrSSHConnect` ("SSHConnectError: <cause>"), found with `errx::As<ErrSSHConnect>`.
//
// Thread safety: an SSH executor runs one command at a time (its own lock is held for the
// whole of a command); any number of executors share a pooled connection at once. Transfers
// and downloads of one host and SSH user never use their staging file at the same time.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/config/v1/config.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/errors.h"
#include "internal/executor/shell.h"
#include "internal/executor/sshconn.h"

namespace halyx::executor {

// The output of a command and its error; the output is there with the error too.
struct ExecResult {
  std::string output;
  Error err;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // True when the SSH user may use sudo without a password.
  virtual bool CheckSudo(const Context& ctx) = 0;
  // Fetches `remote` to `local` (a directory gets the remote base name).
  virtual Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                         bool progress) = 0;
  virtual ExecResult Exec(const Context& ctx, const std::string& command) = 0;
  // Uploads `script` to a private temporary directory and runs it with bash, as `user`
  // through "su - %s -c '%s'" when one is given; the directory is removed afterwards
  // whatever the outcome.
  virtual ExecResult ExecScript(const Context& ctx, const std::string& user,
                                const std::string& script) = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetUser() const = 0;
  // A new temporary directory on the host (never world-writable).
  virtual Result<std::string> MakeTempDir(const Context& ctx) = 0;
  virtual Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                         bool progress) = 0;
};

using ExecutorPtr = std::shared_ptr<Executor>;

// The SSH executor.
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

  // The home directory of `user` on the host, asked once and kept.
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
  Result<Slot> Session(const Context& ctx);
  Error Upload(const Context& ctx, const std::string& local, const std::string& remote,
               bool progress);
  Error Fetch(const Context& ctx, const std::string& remote, const std::string& local,
              bool progress);

  ClientConfig cfg_;
  Duration exec_timeout_{};
  bool sudo_ = false;
  std::vector<std::string> envs_;
  std::string home_;
  bool connected_ = false;
  mutable std::mutex mu_;  // one command at a time
  std::mutex home_mu_;
};

// The executor of the service's own machine: refuses all work.
class Local : public Executor {
 public:
  bool CheckSudo(const Context& ctx) override { return true; }
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override;
  ExecResult Exec(const Context& ctx, const std::string& command) override;
  ExecResult ExecScript(const Context& ctx, const std::string& user,
                        const std::string& script) override;
  std::string GetHost() const override { return host_; }
  std::string GetUser() const override;
  Result<std::string> MakeTempDir(const Context& ctx) override { return std::string(); }
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override;

  // They change nothing.
  Local& WithEnv(const std::vector<std::string>&) { return *this; }
  Local& WithHost(const std::string&) { return *this; }
  Local& WithSudo(bool) { return *this; }
  Local& WithTimeout(Duration) { return *this; }

 private:
  bool sudo_ = false;
  std::string host_;
  std::vector<std::string> env_;
  Duration timeout_{};
};

// An executor for `host`: Local for the service's own machine ("127.0.0.1", "localhost" or
// one of its addresses), else an SSH executor for the host named in `option`. The option is
// copied, its defaults filled and its secrets decrypted; the caller's record is unchanged.
Result<ExecutorPtr> New(const std::string& host, const v1::SSHOptionPtr& option,
                        const std::vector<std::string>& envs = {});
// The SSH executor of `option` with its remaining defaults filled (port 22, user "root",
// the time-outs of consts); the option is changed in place.
std::shared_ptr<PHSSHExecutor> NewPHSSHExecutor(const v1::SSHOptionPtr& option);

// Whether `port` has no listener on the host: lsof, then netstat, then ss, the first tool
// present decides. Errors: the command's, or "no available tool for checking port,
// attempt: [lsof netstat ss]".
Result<bool> IsPortFree(Executor& executor, int port);

// A per-host registry of executors, outputs and check results.
class ExecMap {
 public:
  ExecMap();
  std::pair<ExecutorPtr, bool> GetExecutor(const std::string& host) const;
  // A null executor removes the entry.
  void SetExecutor(const std::string& host, ExecutorPtr executor);
  std::string GetOutputs(const std::string& host) const;
  void SetOutputs(const std::string& host, std::string text);
  std::pair<std::vector<std::string>, bool> GetCheckResults(const std::string& host) const;
  // Appends to the list already stored.
  void SetCheckResults(const std::string& host, const std::vector<std::string>& results);

  int Concurrency;  // processors of the service's machine

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ExecutorPtr> executors_;
  std::map<std::string, std::string> outputs_;
  std::map<std::string, std::vector<std::string>> check_results_;
};
std::shared_ptr<ExecMap> NewExecMap();

}  // namespace halyx::executor
