/*
 * Keeps a process-wide map from signal number to an ordered list of triggers, guarded by one
 * shared_mutex. Changes take the lock exclusively, while Triggers copies a list under a shared
 * lock. RunTriggers calls that copy after the lock is released, so a trigger may itself register
 * or remove triggers.
 */
#include "internal/signal/signal.h"

#include <csignal>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace halyx::signal {

namespace {

// Heap objects that are never deleted, so they stay usable during static destruction.
std::shared_mutex& Mu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}
std::map<int, std::vector<Trigger>>& Registry() {
  static auto* r = new std::map<int, std::vector<Trigger>>();
  return *r;
}

}  // namespace

Trigger NewTrigger(std::function<void()> fn) {
  return std::make_shared<const std::function<void()>>(std::move(fn));
}

const std::vector<int>& TermSignals() {
  static const std::vector<int> kSignals = {SIGINT, SIGTERM};
  return kSignals;
}

void RegisterSignalTrigger(int sig, Trigger trigger) {
  std::unique_lock<std::shared_mutex> lock(Mu());
  Registry()[sig].push_back(std::move(trigger));
}

void RemoveSignalTrigger(int sig, const Trigger& trigger) {
  std::unique_lock<std::shared_mutex> lock(Mu());
  auto it = Registry().find(sig);
  if (it == Registry().end()) return;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    // Compares the shared pointers, so only this very object matches, not an equal function.
    if (*e == trigger) {
      list.erase(e);
      return;
    }
  }
}

void RegisterExitTrigger(Trigger trigger) {
  for (int sig : TermSignals()) RegisterSignalTrigger(sig, trigger);
}

void RemoveExitTrigger(const Trigger& trigger) {
  for (int sig : TermSignals()) RemoveSignalTrigger(sig, trigger);
}

std::vector<Trigger> Triggers(int sig) {
  std::shared_lock<std::shared_mutex> lock(Mu());
  auto it = Registry().find(sig);
  return it == Registry().end() ? std::vector<Trigger>{} : it->second;
}

void RunTriggers(int sig) {
  for (const auto& t : Triggers(sig)) {
    // Null pointers and empty functions are skipped.
    if (t && *t) (*t)();
  }
}

}  // namespace halyx::signal
