#pragma once
// An executor that records every call to a journal, then hands it to another executor: for
// tests (and benchmarks) that need to know what was sent to which host, and in what order,
// while the commands themselves run on a fake or on a real host.
//
// Each call becomes one `Call`: its kind, the host (the target's GetHost()) and a line as
// FakeExecutor records it: an Exec as its command text; an ExecScript as
// "script[<user>]: <script text>"; "transfer <local> <remote>"; "download <remote> <local>";
// "mktemp" for MakeTempDir. CheckSudo is not recorded. A call is recorded before it runs, so
// a failed one is recorded too.
//
// Thread safety: a CallJournal may be written by any number of executors on any threads at
// once; a RecordingExecutor is as thread-safe as its target.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/testing/forwarding_executor.h"

namespace halyx::testing {

struct Call {
  enum Kind { kExec, kScript, kTransfer, kDownload, kMakeTempDir };
  Kind kind;
  std::string host;
  std::string line;
};

class CallJournal {
 public:
  void Add(Call call);
  // Every call so far, in order.
  std::vector<Call> Calls() const;
  // The Exec calls' commands, each as "<host> <command>", in order.
  std::vector<std::string> Commands() const;
  // How many calls so far are of one of `kinds`.
  size_t Count(std::initializer_list<Call::Kind> kinds) const;
  // Calls(), and forgets them.
  std::vector<Call> Take();
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class RecordingExecutor : public ForwardingExecutor {
 public:
  RecordingExecutor(executor::ExecutorPtr target, std::shared_ptr<CallJournal> journal)
      : ForwardingExecutor(std::move(target)), journal_(std::move(journal)) {}

  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override;
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override;
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override;
  Result<std::string> MakeTempDir(const Context& ctx) override;
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override;

  const std::shared_ptr<CallJournal>& journal() const { return journal_; }

 private:
  void Record(Call::Kind kind, std::string line);

  std::shared_ptr<CallJournal> journal_;
};

}  // namespace halyx::testing
