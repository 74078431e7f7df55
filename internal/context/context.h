#pragma once
// Context: cancellation, deadline and request-scoped values, passed to every remote call
// and download, as Go's context package does.
//
// A Context is a cheap handle; copies share one state. A child ends when its parent ends,
// when its own cancel function is called, or at its deadline. `Err()` is empty while the
// context is live, then `Canceled()` or `DeadlineExceeded()` (compare with errx::Is).
// `OnDone` runs a callback once when the context is cancelled (explicitly or through a
// parent); deadlines are observed by `Err`, `Done` and `WaitFor`, so long waits should use
// `WaitFor` or poll `Done` rather than rely on the callback for deadlines.
//
// Thread safety: every method may be called from any thread at once.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::context {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct State;

class Context {
 public:
  // A context that is never cancelled and has no deadline or values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while live, else the reason.
  Error Err() const;
  // Waits up to `d` for the context to end; true when it ended.
  bool WaitFor(Duration d) const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by this context or an ancestor, if any.
  const std::any* Value(const std::string& key) const;

  // Runs `fn` once when this context is cancelled (at once when it already is). The
  // returned id removes the callback (`RemoveOnDone`) when it has not run yet.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  friend struct Derive;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called (or its parent ends).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends after `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// A child carrying one value.
Context WithValue(const Context& parent, std::string key, std::any value);

// The two reasons a context ends: "context canceled", "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace halyx::context

namespace halyx {
using context::CancelFunc;
using context::Context;
}  // namespace halyx
