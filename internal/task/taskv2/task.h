#pragma once
// One change on one host that knows how to undo itself, and the chain that runs a list of
// them in order and undoes the completed ones newest first.
//
// A task is made without an executor; the chain hands it the chain's executor just before
// it runs (`SetExecutor`). `Rollback` is only called after `Execute` succeeded.
//
// Thread safety: a task is run, and later rolled back, by one thread.

#include <memory>
#include <string>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"
#include "internal/logger/logger.h"

namespace halyx::taskv2 {

using executor::ExecutorPtr;
using logger::LoggerPtr;

class Task {
 public:
  virtual ~Task() = default;
  // Makes the change on the host through the task's executor.
  virtual Error Execute(const Context& ctx, const LoggerPtr& lg) = 0;
  // Undoes the change made by a successful Execute.
  virtual Error Rollback(const Context& ctx, const LoggerPtr& lg) = 0;
  virtual void SetExecutor(ExecutorPtr exec) = 0;
  // One line describing the task, for log lines.
  virtual std::string String() const = 0;
};
using TaskPtr = std::unique_ptr<Task>;

// The executor of a task: every task kind derives from it and so takes SetExecutor from it.
class Attachment : public Task {
 public:
  void SetExecutor(ExecutorPtr exec) override { exec_ = std::move(exec); }
  const ExecutorPtr& exec() const { return exec_; }

 protected:
  // Runs `command` through the executor; a task without one fails instead of crashing.
  executor::ExecResult Run(const Context& ctx, const std::string& command) const;
  executor::ExecResult RunScript(const Context& ctx, const std::string& user,
                                 const std::string& script) const;

  ExecutorPtr exec_;
};

// The error of a task that was run before it was given an executor.
Error NoExecutorError(const std::string& task);

}  // namespace halyx::taskv2
