/*
 * Implements Context as a chain of reference-counted State nodes, each pointing at its parent.
 * WithCancel, WithTimeout and WithDeadline create cancellable nodes, and each such node registers
 * an OnDone callback on its nearest cancellable ancestor so that cancellation flows down.
 * WithValue nodes only copy the parent's deadline and sit in the chain. Err walks up the chain
 * checking cancellable nodes for an error, then compares the node's own deadline with the clock.
 */
#include "internal/context/context.h"

#include <atomic>
#include <map>

namespace halyx::context {

struct State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min over the chain
  std::string key;
  std::any value;
  bool has_value = false;
  bool cancellable = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;  // set once, by cancellation
  std::map<uint64_t, std::function<void()>> callbacks;
  // The id of this node's callback in hooked's callback map, which the cancel function removes; it
  // stays 0 when there is no cancellable ancestor.
  uint64_t parent_hook = 0;
  std::shared_ptr<State> hooked;  // the cancellable ancestor we registered with
};

namespace {
// Starts at 1 so that id 0 can mean no callback was registered.
std::atomic<uint64_t> next_id{1};

// The nearest cancellable state at or above `s`.
std::shared_ptr<State> CancellableOf(std::shared_ptr<State> s) {
  while (s && !s->cancellable) s = s->parent;
  return s;
}

void Cancel(const std::shared_ptr<State>& s, const Error& reason) {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    // A second cancellation is ignored, so err keeps the first reason and the callbacks run only
    // once.
    if (s->err) return;
    s->err = reason;
    run.swap(s->callbacks);
  }
  s->cv.notify_all();
  // Callbacks run after the lock is released, so one that calls back into this node, such as
  // OnDone or RemoveOnDone, does not deadlock on the non-recursive mutex.
  for (auto& [id, fn] : run) fn();
}

Error ErrOf(const State* s) {
  // Explicit cancellation anywhere up the chain wins over a deadline.
  for (const State* p = s; p != nullptr; p = p->parent.get()) {
    if (p->cancellable) {
      std::lock_guard<std::mutex> lk(p->mu);
      if (p->err) return p->err;
    }
  }
  // The node's deadline already holds the minimum over its ancestors, so one comparison covers the
  // whole chain.
  if (s->deadline && Clock::now() >= *s->deadline) return DeadlineExceeded();
  return {};
}
}  // namespace

struct Derive {
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<State>& Of(const Context& c) { return c.s_; }
};

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const { return s_ ? ErrOf(s_.get()) : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

const std::any* Context::Value(const std::string& key) const {
  for (const State* p = s_.get(); p != nullptr; p = p->parent.get()) {
    if (p->has_value && p->key == key) return &p->value;
  }
  return nullptr;
}

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  if (s_ && s_->deadline && *s_->deadline < until) until = *s_->deadline;
  auto c = CancellableOf(s_);
  if (c) {
    std::unique_lock<std::mutex> lk(c->mu);
    c->cv.wait_until(lk, until, [&] { return static_cast<bool>(c->err); });
  } else {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    // With no cancellable node, nothing can end the wait early, so this only sleeps until the
    // deadline or until d elapses.
    cv.wait_until(lk, until, [] { return false; });
  }
  return Done();
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  auto c = CancellableOf(s_);
  if (!c) return 0;
  uint64_t id = next_id++;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    if (!c->err) {
      c->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended, so fn runs on the calling thread and 0 is returned, which
  // RemoveOnDone ignores.
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  auto c = CancellableOf(s_);
  if (!c || id == 0) return;
  std::lock_guard<std::mutex> lk(c->mu);
  c->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto p = Derive::Of(parent);
  auto s = std::make_shared<State>();
  s->parent = p;
  s->cancellable = true;
  s->deadline = deadline;
  // Keeps the earlier deadline: a parent due in 1 min and a child asking for 1 h gives the child 1
  // min.
  if (p && p->deadline && *p->deadline < deadline) s->deadline = p->deadline;
  // Parent cancellation reaches the child through a callback on the nearest cancellable
  // ancestor; the child holds only a weak link back so a forgotten child does not leak.
  if (auto anc = CancellableOf(p)) {
    std::weak_ptr<State> weak = s;
    uint64_t id = Derive::Make(anc).OnDone([weak, anc_w = std::weak_ptr<State>(anc)] {
      auto child = weak.lock();
      auto a = anc_w.lock();
      if (child && a) Cancel(child, a->err);
    });
    s->parent_hook = id;
    s->hooked = anc;
  }
  CancelFunc cancel = [weak = std::weak_ptr<State>(s)] {
    if (auto st = weak.lock()) {
      Cancel(st, Canceled());
      // Removing the hook keeps the ancestor's callback map from growing with cancelled children.
      if (st->hooked) Derive::Make(st->hooked).RemoveOnDone(st->parent_hook);
    }
  };
  return {Derive::Make(s), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithDeadline(parent, Clock::time_point::max());
  auto& s = Derive::Of(ctx);
  auto p = Derive::Of(parent);
  // WithDeadline with max already yields the parent's deadline or max; this replaces max with
  // empty so that Deadline reports none.
  s->deadline = p ? p->deadline : std::nullopt;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto p = Derive::Of(parent);
  auto s = std::make_shared<State>();
  s->parent = p;
  s->deadline = p ? p->deadline : std::nullopt;
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Derive::Make(s);
}

}  // namespace halyx::context
