#include "api/logic/cluster/shared.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/consts/consts.h"

namespace halyx::logic {
namespace {

using Clock = std::chrono::steady_clock;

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
  Clock::time_point began;  // the age of its answer counts from here
  const Context ctx;
  const CancelFunc cancel;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Flight>>& Flights() {
  static auto* m = new std::map<std::string, std::shared_ptr<Flight>>();
  return *m;
}

// An answer given again while young; under the table's lock.
struct Kept {
  SharedAnswer answer;
  Clock::time_point began;
};
std::map<std::string, Kept>& KeptAnswers() {
  static auto* m = new std::map<std::string, Kept>();
  return *m;
}

// How long an answer is given again, and the clock it is measured by; under the table's lock.
struct Reuse {
  context::Duration bound = consts::EnvDuration("HALYX_STATE_REUSE_TIME", kDefaultAnswerReuse);
  std::function<Clock::time_point()> now;
  Clock::time_point Now() const { return now ? now() : Clock::now(); }
};
Reuse& R() {
  static auto* r = new Reuse();
  return *r;
}

// The kept answer of `key` while it is younger than the bound; the older ones go.
std::optional<SharedAnswer> YoungAnswer(const std::string& key) {
  const Clock::time_point now = R().Now();
  std::erase_if(KeptAnswers(), [&](const auto& kv) { return now - kv.second.began >= R().bound; });
  auto it = KeptAnswers().find(key);
  if (it == KeptAnswers().end()) return std::nullopt;
  return it->second.answer;
}

// Gives `f`'s callers `answer`; later callers start afresh, or are given it again while it is
// young when `keep` says so and nothing ended the query (a change of its key, or every
// caller gone: its answer is then the cancellation).
void Answer(const std::shared_ptr<Flight>& f, SharedAnswer answer, bool keep) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = Flights().find(f->key);
    if (it != Flights().end() && it->second == f) Flights().erase(it);
    if (keep && !f->ended && !f->ctx.Done() && R().bound > context::Duration::zero()) {
      KeptAnswers().insert_or_assign(f->key, Kept{answer, f->began});
    }
  }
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
  KeptAnswers().erase(key);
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
    if (auto young = YoungAnswer(key)) return *young;
    auto& slot = Flights()[key];
    if (!slot) {
      slot = std::make_shared<Flight>(key);
      slot->began = R().Now();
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
        Answer(f, Error::New("query the cluster state: an internal error ended the query"), false);
        throw;
      }
    }();
    Answer(f, a, true);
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

void SetAnswerReuse(context::Duration bound,
                    std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> g(g_mu);
  R().bound = bound;
  R().now = std::move(now);
  KeptAnswers().clear();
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
