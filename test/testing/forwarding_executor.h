#pragma once
// An executor that hands every call to another one. Subclass it and override one call to
// inject a fault into an otherwise real (or fake) executor.
//
// Thread safety: as the target's.

#include <string>
#include <utility>

#include "internal/executor/executor.h"

namespace halyx::testing {

class ForwardingExecutor : public executor::Executor {
 public:
  explicit ForwardingExecutor(executor::ExecutorPtr target) : target_(std::move(target)) {}

  bool CheckSudo(const Context& ctx) override { return target_->CheckSudo(ctx); }
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override {
    return target_->Download(ctx, remote, local, progress);
  }
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    return target_->Exec(ctx, command);
  }
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override {
    return target_->ExecScript(ctx, user, script);
  }
  std::string GetHost() const override { return target_->GetHost(); }
  std::string GetUser() const override { return target_->GetUser(); }
  Result<std::string> MakeTempDir(const Context& ctx) override { return target_->MakeTempDir(ctx); }
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override {
    return target_->Transfer(ctx, local, remote, progress);
  }

  const executor::ExecutorPtr& target() const { return target_; }

 private:
  executor::ExecutorPtr target_;
};

}  // namespace halyx::testing
