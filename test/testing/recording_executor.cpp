/*
 * CallJournal keeps calls in a vector guarded by one mutex, so executors on several threads may
 * share it. RecordingExecutor adds one Call per overridden method to its shared journal. It then
 * hands the call to ForwardingExecutor, which passes it to the target.
 */
#include "test/testing/recording_executor.h"

#include <algorithm>
#include <utility>

namespace halyx::testing {

void CallJournal::Add(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<Call> CallJournal::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Copies under the lock through Calls(), then filters the copy unlocked, keeping only Exec calls.
std::vector<std::string> CallJournal::Commands() const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) {
    if (c.kind == Call::kExec) out.push_back(c.host + " " + c.line);
  }
  return out;
}

// Each call counts once, even when its kind is listed twice.
size_t CallJournal::Count(std::initializer_list<Call::Kind> kinds) const {
  std::lock_guard lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return std::find(kinds.begin(), kinds.end(), c.kind) != kinds.end();
  });
}

// Read and reset under one lock, so no call added between them is lost.
std::vector<Call> CallJournal::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

void CallJournal::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void RecordingExecutor::Record(Call::Kind kind, std::string line) {
  // The host comes from GetHost(), which the base takes from the target.
  journal_->Add({kind, GetHost(), std::move(line)});
}

Error RecordingExecutor::Download(const Context& ctx, const std::string& remote,
                                  const std::string& local, bool progress) {
  Record(Call::kDownload, "download " + remote + " " + local);
  return ForwardingExecutor::Download(ctx, remote, local, progress);
}

executor::ExecResult RecordingExecutor::Exec(const Context& ctx, const std::string& command) {
  // The Exec line is the command alone; Commands() adds the host in front when asked.
  Record(Call::kExec, command);
  return ForwardingExecutor::Exec(ctx, command);
}

executor::ExecResult RecordingExecutor::ExecScript(const Context& ctx, const std::string& user,
                                                   const std::string& script) {
  Record(Call::kScript, "script[" + user + "]: " + script);
  return ForwardingExecutor::ExecScript(ctx, user, script);
}

Result<std::string> RecordingExecutor::MakeTempDir(const Context& ctx) {
  Record(Call::kMakeTempDir, "mktemp");
  return ForwardingExecutor::MakeTempDir(ctx);
}

Error RecordingExecutor::Transfer(const Context& ctx, const std::string& local,
                                  const std::string& remote, bool progress) {
  Record(Call::kTransfer, "transfer " + local + " " + remote);
  return ForwardingExecutor::Transfer(ctx, local, remote, progress);
}

}  // namespace halyx::testing
