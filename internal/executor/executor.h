#pragma once
// The one interface through which the system runs commands and moves files on a host, its
// result types, and what is built on the interface alone (the port probe, the per-host
// registry). The implementations live behind their own headers: the SSH executor in
// ssh_executor.h, the service's own machine in local.h, and `New`, which picks one, in new.h.
//
// Every implementation follows one contract. `Exec` gives the combined output, trimmed; a
// non-zero exit is the error "exit status %d." followed by "err: " and the output, or by
// "cmd: " and the masked command when there was no output (shell.h's ExitErrorText). Only the
// context ends a command: when it ends, the remote command is interrupted and the context's
// error returned at once. A host that cannot be reached fails with an `ErrSSHConnect`
// (errors.h), found with `errx::As<ErrSSHConnect>`.
//
// Thread safety: every method may be called from any thread; an implementation says how it
// orders concurrent calls.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/context/duration.h"
#include "internal/errx/error.h"
#include "internal/event/event.h"
#include "internal/executor/errors.h"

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

// Whether `port` has no listener on the host: lsof, then netstat, then ss, the first tool
// present decides. Errors: the command's, or "no available tool for checking port,
// attempt: [lsof netstat ss]". The probes run under `ctx`; the form without one under a
// context that never ends.
Result<bool> IsPortFree(const Context& ctx, Executor& executor, int port);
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

  event::Bus Bus;   // task progress of the hosts' work
  int Concurrency;  // processors of the service's machine

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ExecutorPtr> executors_;
  std::map<std::string, std::string> outputs_;
  std::map<std::string, std::vector<std::string>> check_results_;
};
std::shared_ptr<ExecMap> NewExecMap();

}  // namespace halyx::executor
