#pragma once
// The executor of the service's own machine: refuses every command and transfer with
// "never get here"; `GetHost` is "", `GetUser` the user running the service, `CheckSudo`
// true and `MakeTempDir` "".
//
// Thread safety: stateless; any thread.

#include <string>
#include <vector>

#include "internal/executor/executor.h"

namespace halyx::executor {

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

}  // namespace halyx::executor
