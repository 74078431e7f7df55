/*
 * Stands in for a remote executor. Every command, script, temp-dir, transfer and download request
 * becomes a text line, which is recorded and matched against regex rules. Delay rules are checked
 * first and make the call wait; answer rules come after and give output, an exit status or an
 * error. For each kind, the first matching rule in the order added wins.
 */
#include "test/testing/fake_executor.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"

namespace halyx::testing {

FakeExecutor::FakeExecutor(std::string host, std::string user)
    : host_(std::move(host)), user_(std::move(user)) {}

FakeExecutor::~FakeExecutor() = default;

// Compiles the pattern once per rule. An invalid pattern fails the current test, and the rule is
// not added.
void FakeExecutor::Add(std::vector<Rule>& rules, std::string pattern, Rule rule) {
  rule.re = std::make_shared<re2::RE2>(pattern);
  if (!rule.re->ok()) {
    ADD_FAILURE() << "fake executor: bad pattern " << pattern << ": " << rule.re->error();
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  rules.push_back(std::move(rule));
}

FakeExecutor& FakeExecutor::On(std::string pattern, std::string output, int exit_status) {
  Rule r;
  r.output = std::move(output);
  r.status = exit_status;
  Add(answers_, std::move(pattern), std::move(r));
  return *this;
}

FakeExecutor& FakeExecutor::OnError(std::string pattern, Error err) {
  Rule r;
  r.err = std::move(err);
  Add(answers_, std::move(pattern), std::move(r));
  return *this;
}

FakeExecutor& FakeExecutor::OnDelay(std::string pattern, Duration d) {
  Rule r;
  r.delay = d;
  Add(delays_, std::move(pattern), std::move(r));
  return *this;
}

FakeExecutor& FakeExecutor::OnDelayUntil(std::string pattern, std::function<bool()> ready,
                                         Duration limit) {
  Rule r;
  r.delay = limit;
  r.ready = std::move(ready);
  Add(delays_, std::move(pattern), std::move(r));
  return *this;
}

FakeExecutor& FakeExecutor::Strict(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  strict_ = on;
  return *this;
}

FakeExecutor& FakeExecutor::Sudo(bool ok) {
  std::lock_guard<std::mutex> g(mu_);
  sudo_ = ok;
  return *this;
}

std::vector<std::string> FakeExecutor::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void FakeExecutor::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}

std::optional<std::string> FakeExecutor::Transferred(const std::string& remote) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = transferred_.find(remote);
  if (it == transferred_.end()) return std::nullopt;
  return it->second;
}

// Records the line and applies the first matching delay rule. It then returns the context's error
// if there is one, or else the first matching answer rule; with no match, the result is unmatched,
// with empty output and no error.
FakeExecutor::Answer FakeExecutor::Run(const Context& ctx, const std::string& line) {
  Duration delay{};
  std::function<bool()> ready;
  {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(line);
    for (const Rule& r : delays_) {
      if (RE2::PartialMatch(line, *r.re)) {
        delay = r.delay;
        ready = r.ready;
        break;
      }
    }
  }
  Answer a;
  if (ready) {
    const auto until = std::chrono::steady_clock::now() + delay;
    // Polls every millisecond until ready() is true, the limit passes or WaitFor returns true,
    // calling ready() without holding the lock.
    while (!ready() && std::chrono::steady_clock::now() < until &&
           !ctx.WaitFor(std::chrono::milliseconds(1))) {
    }
  } else if (delay > Duration::zero()) {
    ctx.WaitFor(delay);
  }
  // A context error is marked matched, so strict mode never replaces it with a no-rule error.
  if (Error err = ctx.Err()) {
    a.matched = true;
    a.result.err = err;
    return a;
  }
  std::lock_guard<std::mutex> g(mu_);
  for (const Rule& r : answers_) {
    if (!RE2::PartialMatch(line, *r.re)) continue;
    a.matched = true;
    a.result.output = r.output;
    // An explicit error takes precedence over the status. A non-zero status, such as 2 for "ls x",
    // becomes an error built by ExitErrorText(2, output, "ls x"), and the rule's output is kept.
    if (r.err) {
      a.result.err = r.err;
    } else if (r.status != 0) {
      a.result.err = Error::New(executor::ExitErrorText(r.status, r.output, line));
    }
    return a;
  }
  return a;
}

bool FakeExecutor::CheckSudo(const Context&) {
  std::lock_guard<std::mutex> g(mu_);
  return sudo_;
}

executor::ExecResult FakeExecutor::Exec(const Context& ctx, const std::string& command) {
  Answer a = Run(ctx, command);
  if (!a.matched) {
    std::lock_guard<std::mutex> g(mu_);
    // Strict mode turns a command with no matching rule into an error; otherwise the command
    // succeeds with empty output.
    if (strict_) a.result.err = Error::New("fake: no rule for: " + command);
  }
  return a.result;
}

executor::ExecResult FakeExecutor::ExecScript(const Context& ctx, const std::string& user,
                                              const std::string& script) {
  // Script rules match this prefixed line, for example "script[root]: echo hi".
  std::string line = "script[" + user + "]: " + script;
  Answer a = Run(ctx, line);
  if (!a.matched) {
    std::lock_guard<std::mutex> g(mu_);
    if (strict_) a.result.err = Error::New("fake: no rule for: " + line);
  }
  return a.result;
}

Result<std::string> FakeExecutor::MakeTempDir(const Context& ctx) {
  // A matching "mktemp" rule supplies the path or the error. Without one, the paths are numbered
  // /tmp/halyx-fake-1, -2 and so on for each executor.
  Answer a = Run(ctx, "mktemp");
  if (a.result.err) return a.result.err;
  if (a.matched) return a.result.output;
  std::lock_guard<std::mutex> g(mu_);
  return "/tmp/halyx-fake-" + std::to_string(++temp_dirs_);
}

Error FakeExecutor::Transfer(const Context& ctx, const std::string& local,
                             const std::string& remote, bool) {
  Answer a = Run(ctx, "transfer " + local + " " + remote);
  if (a.result.err) return a.result.err;
  // A rule error fails the transfer before the local file is read. A later transfer to the same
  // remote path replaces the stored bytes.
  std::ifstream in(local, std::ios::binary);
  if (!in) return Error::New("fake: open " + local + ": no such file");
  std::ostringstream body;
  body << in.rdbuf();
  std::lock_guard<std::mutex> g(mu_);
  transferred_[remote] = body.str();
  return {};
}

Error FakeExecutor::Download(const Context& ctx, const std::string& remote,
                             const std::string& local, bool) {
  Answer a = Run(ctx, "download " + remote + " " + local);
  // Without a matching rule, nothing is written and no error is returned; with one, the rule's
  // output becomes the file's contents.
  if (a.result.err || !a.matched) return a.result.err;
  std::filesystem::path target(local);
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    // A directory target gets the remote file's name, so /etc/app.conf downloaded into /out is
    // written as /out/app.conf.
    target /= std::filesystem::path(remote).filename();
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << a.result.output;
  out.close();
  if (!out) return Error::New("fake: write " + target.string() + " failed");
  return {};
}

executor::ExecResult RunLocalBash(const std::string& command, const std::string& shown_as) {
  executor::ExecResult r;
  FILE* p = popen(("/bin/bash -c " + executor::ShellQuote(command) + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    r.err = Error::New("popen: " + std::string(std::strerror(errno)));
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.output = strings::TrimSpace(r.output);
  // A process that did not exit normally, such as one ended by a signal, is reported with status
  // 255.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.err = Error::New(
        executor::ExitErrorText(WIFEXITED(status) ? WEXITSTATUS(status) : 255, r.output, shown_as));
  }
  return r;
}

}  // namespace halyx::testing
