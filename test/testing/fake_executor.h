#pragma once
// A scripted executor for tests of command texts and parsers.
//
// Every call is recorded, in order, as one line: an Exec as its command text; an ExecScript
// as "script[<user>]: <script text>"; "transfer <local> <remote>"; "download <remote>
// <local>"; "mktemp" for MakeTempDir. Rules are matched against that line.
//
// Answers: the first `On`/`OnError` rule, in the order added, whose RE2 pattern matches part
// of the line answers it. `On` with a non-zero exit status gives the real executor's error
// text (executor::ExitErrorText), the output kept beside it. An unmatched Exec or ExecScript
// answers "" and succeeds, or with Strict(true) fails with "fake: no rule for: <line>".
// Transfers, downloads and MakeTempDir succeed when unmatched, strict or not; MakeTempDir
// then answers "/tmp/halyx-fake-N" (N counts from 1). A matched download writes the rule's
// output to the local file (the remote base name inside a local directory), so the caller
// reads what the "host" holds. A transfer keeps what the local file held (`Transferred`).
//
// Delays: before answering, the first `OnDelay` rule matching the line waits its time; a
// context that ends meanwhile (or had ended before the call) makes the call return the
// context's error. The call is recorded either way. `OnDelayUntil` ends its wait as soon as
// `ready` answers true (asked every millisecond, outside the fake's lock), at the latest
// after `limit`: for a test that orders one host's answer after another host's work.
//
// Thread safety: every method may be called from any thread at once.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/executor/executor.h"

namespace re2 {
class RE2;
}

namespace halyx::testing {

class FakeExecutor : public executor::Executor {
 public:
  explicit FakeExecutor(std::string host = "192.0.2.10", std::string user = "root");
  ~FakeExecutor() override;

  FakeExecutor& On(std::string pattern, std::string output, int exit_status = 0);
  FakeExecutor& OnError(std::string pattern, Error err);
  FakeExecutor& OnDelay(std::string pattern, Duration d);
  FakeExecutor& OnDelayUntil(std::string pattern, std::function<bool()> ready, Duration limit);
  FakeExecutor& Strict(bool on);
  FakeExecutor& Sudo(bool ok);

  std::vector<std::string> Commands() const;
  void ClearCommands();
  // What the last transfer to `remote` read from its local file.
  std::optional<std::string> Transferred(const std::string& remote) const;

  bool CheckSudo(const Context& ctx) override;
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress) override;
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override;
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script) override;
  std::string GetHost() const override { return host_; }
  std::string GetUser() const override { return user_; }
  Result<std::string> MakeTempDir(const Context& ctx) override;
  Error Transfer(const Context& ctx, const std::string& local, const std::string& remote,
                 bool progress) override;

 private:
  struct Rule {
    std::shared_ptr<re2::RE2> re;
    std::string output;
    int status = 0;
    Error err;
    Duration delay{};
    std::function<bool()> ready;  // ends the delay early
  };
  struct Answer {
    bool matched = false;
    executor::ExecResult result;
  };

  // Records `line`, waits out a delay, then finds its answer.
  Answer Run(const Context& ctx, const std::string& line);
  void Add(std::vector<Rule>& rules, std::string pattern, Rule rule);

  const std::string host_;
  const std::string user_;
  mutable std::mutex mu_;
  std::vector<Rule> answers_;
  std::vector<Rule> delays_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> transferred_;
  bool strict_ = false;
  bool sudo_ = true;
  int temp_dirs_ = 0;
};

// Runs `command` with this machine's /bin/bash, standard error joined to the output, and
// answers as a host would: the output trimmed, and on a non-zero exit the real executor's
// error text naming `shown_as`. For tests that need a real shell to read a command text.
executor::ExecResult RunLocalBash(const std::string& command, const std::string& shown_as);

}  // namespace halyx::testing
