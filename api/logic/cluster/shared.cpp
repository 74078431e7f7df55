#include "api/logic/cluster/shared.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace halyx::logic {
namespace {

struct Flight {
  explicit Flight(std::string k,
                  std::pair<Context, CancelFunc> c = context::WithCancel(Context::Background()))
      : key(std::move(k)), ctx(std::move(c.first)), cancel(std::move(c.second)) {}
  const std::string key;
  std::mutex mu;
  std::condition_variable cv;
  int waiters = 0;
  std::optional<SharedAnswer> answer;
  // Taken out of the table by a change of its key (EndSharing); under the table's lock.
  bool ended = false;
  const Context ctx;
  const CancelFunc cancel;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Flight>>& Flights() {
  static auto* m = new std::map<std::string, std::shared_ptr<Flight>>();
  return *m;
}

// Takes `f` out of the table unless a newer query of its key took its place.
void Forget(const std::shared_ptr<Flight>& f) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = Flights().find(f->key);
  if (it != Flights().end() && it->second == f) Flights().erase(it);
}

// Gives `f`'s callers `answer`; later callers start afresh.
void Answer(const std::shared_ptr<Flight>& f, SharedAnswer answer) {
  Forget(f);
  {
    std::lock_guard<std::mutex> g(f->mu);
    f->answer = std::move(answer);
  }
  f->cv.notify_all();
}

// A caller of `f`, counted (by Shared, under the table's lock) while it waits; it leaves
// once, when its own context ends or when it is done. The last one to leave early ends the
// query, which nobody waits for any more; callers that come later start a query of their
// own. Leaving and joining both hold the table's lock, so no caller joins a query that its
// last caller is ending.
class Waiter {
 public:
  Waiter(const Context& ctx, std::shared_ptr<Flight> f)
      : ctx_(ctx), f_(std::move(f)), left_(std::make_shared<std::atomic<bool>>(false)) {
    id_ = ctx_.OnDone([f = f_, left = left_] { Leave(f, *left); });
  }
  ~Waiter() {
    ctx_.RemoveOnDone(id_);
    Leave(f_, *left_);
  }

 private:
  static void Leave(const std::shared_ptr<Flight>& f, std::atomic<bool>& left) {
    if (left.exchange(true)) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> table(g_mu);
      std::lock_guard<std::mutex> g(f->mu);
      last = --f->waiters == 0 && !f->answer;
      f->cv.notify_all();
      auto it = Flights().find(f->key);
      if (last && it != Flights().end() && it->second == f) Flights().erase(it);
    }
    if (last) f->cancel();
  }
  Context ctx_;
  std::shared_ptr<Flight> f_;
  std::shared_ptr<std::atomic<bool>> left_;
  uint64_t id_ = 0;
};

}  // namespace

void EndSharing(const std::string& key) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = Flights().find(key);
  if (it == Flights().end()) return;
  it->second->ended = true;
  Flights().erase(it);
}

SharedAnswer Shared(const Context& ctx, const std::string& key, const SharedQuery& query) {
  std::shared_ptr<Flight> f;
  bool runs = false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto& slot = Flights()[key];
    if (!slot) {
      slot = std::make_shared<Flight>(key);
      runs = true;
    }
    f = slot;
    std::lock_guard<std::mutex> fg(f->mu);
    ++f->waiters;
  }
  Waiter w(ctx, f);
  if (runs) {
    SharedAnswer a = [&]() -> SharedAnswer {
      try {
        return query(f->ctx);
      } catch (...) {
        // The others must not wait for an answer that never comes; this caller's exception
        // goes on to whoever answers for it.
        Answer(f, Error::New("query the cluster state: an internal error ended the query"));
        throw;
      }
    }();
    Answer(f, a);
    return a;
  }
  std::unique_lock<std::mutex> lk(f->mu);
  f->cv.wait(lk, [&] { return f->answer.has_value() || ctx.Done(); });
  // A caller whose context ended has left (the query may already have ended for want of
  // callers), even when the answer came before it woke.
  if (ctx.Done()) {
    Error e = ctx.Err();
    return e ? e : context::Canceled();
  }
  return *f->answer;
}

int SharedWaiters(const std::string& key) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = Flights().find(key);
    if (it == Flights().end()) return 0;
    f = it->second;
  }
  std::lock_guard<std::mutex> g(f->mu);
  return f->waiters;
}

}  // namespace halyx::logic
