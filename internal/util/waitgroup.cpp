#include "internal/util/waitgroup.h"

#include <exception>
#include <thread>

#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"

namespace halyx::util {

namespace {

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

WaitGroup::WaitGroup() : s_(std::make_shared<State>()) {}

void WaitGroup::Wrap(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->running;
  }
  std::thread([s = s_, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      logger::Errorf("recovered panic: %s", Describe(std::current_exception()));
    }
    std::lock_guard<std::mutex> lock(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  }).detach();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->running == 0; });
}

Error ParallelRun(const Context& ctx, const NamedJobs& jobs) {
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Error> errors;
    size_t remaining = 0;
  };
  auto res = std::make_shared<Results>();
  res->remaining = jobs.size();

  WaitGroup wg;
  for (const auto& [name, job] : jobs) {
    wg.Wrap([res, name = name, job = job] {
      Error err;
      try {
        err = job();
      } catch (...) {
        err = Errorf("recovered panic: %s", Describe(std::current_exception()));
      }
      std::lock_guard<std::mutex> lock(res->mu);
      res->errors[name] = std::move(err);
      if (--res->remaining == 0) res->cv.notify_all();
    });
  }

  uint64_t watch = ctx.OnDone([res] {
    std::lock_guard<std::mutex> lock(res->mu);
    res->cv.notify_all();
  });
  std::map<std::string, Error> errors;
  {
    std::unique_lock<std::mutex> lock(res->mu);
    auto settled = [&] { return res->remaining == 0 || ctx.Done(); };
    // Deadlines end the context without a callback: wake up for them too.
    while (!settled()) {
      if (auto deadline = ctx.Deadline()) {
        res->cv.wait_until(lock, *deadline);
      } else {
        res->cv.wait(lock);
      }
    }
    // A context that has ended wins over jobs that finished at the same time: the caller
    // asked to stop, and must not be told that all went well.
    if (Error ended = ctx.Err(); !ended.ok()) {
      for (const auto& [name, job] : jobs) errors[name] = ended;
    } else {
      errors = res->errors;
    }
  }
  ctx.RemoveOnDone(watch);

  std::string text;
  Error only;
  int failed = 0;
  for (const auto& [name, err] : errors) {
    if (err.ok()) continue;
    if (failed++ > 0) text += "\n";
    text += Sprintf("[%s]: %s", name, err.Message());
    only = err;
  }
  if (failed == 0) return {};
  if (failed == 1) return errx::WrapRaw(only, text);
  return Error::New(text);
}

}  // namespace halyx::util
