/*
 * Keeps the per-host registry: three maps keyed by host, all behind one shared mutex, so reads
 * take a shared lock and writes an exclusive one. Getters hand back copies of what they find.
 */
#include <thread>

#include "internal/executor/executor.h"

namespace halyx::executor {

// hardware_concurrency returns 0 when the count cannot be found, so Concurrency may start at 0.
ExecMap::ExecMap() : Concurrency(static_cast<int>(std::thread::hardware_concurrency())) {}

std::shared_ptr<ExecMap> NewExecMap() { return std::make_shared<ExecMap>(); }

std::pair<ExecutorPtr, bool> ExecMap::GetExecutor(const std::string& host) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = executors_.find(host);
  if (it == executors_.end()) return {nullptr, false};
  return {it->second, true};
}

void ExecMap::SetExecutor(const std::string& host, ExecutorPtr executor) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // A stored null would make GetExecutor report true with no executor, so null erases instead.
  if (!executor) {
    executors_.erase(host);
    return;
  }
  executors_[host] = std::move(executor);
}

std::string ExecMap::GetOutputs(const std::string& host) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = outputs_.find(host);
  return it == outputs_.end() ? std::string() : it->second;
}

void ExecMap::SetOutputs(const std::string& host, std::string text) {
  std::unique_lock<std::shared_mutex> g(mu_);
  outputs_[host] = std::move(text);
}

std::pair<std::vector<std::string>, bool> ExecMap::GetCheckResults(const std::string& host) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = check_results_.find(host);
  if (it == check_results_.end()) return {{}, false};
  return {it->second, true};
}

void ExecMap::SetCheckResults(const std::string& host, const std::vector<std::string>& results) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // operator[] makes an empty list on first use; an empty `results` still creates the entry, so
  // GetCheckResults then reports true.
  auto& list = check_results_[host];
  list.insert(list.end(), results.begin(), results.end());
}

}  // namespace halyx::executor
