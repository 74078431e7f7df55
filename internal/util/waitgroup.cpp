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

WaitGroup::~WaitGroup() {
  // A function may Wrap more while the last Wait joins: wait until none is left.
  for (;;) {
    Wait();
    std::lock_guard<std::mutex> lock(mu_);
    if (threads_.empty()) return;
  }
}

void WaitGroup::Wrap(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      logger::Errorf("recovered panic: %s", Describe(std::current_exception()));
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  });
}

void WaitGroup::Wait() {
  std::vector<std::jthread> counted;
  {
    std::unique_lock<std::mutex> lock(mu_);
    counted.swap(threads_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  // Their functions have returned; each thread is past its last use of this WaitGroup.
  for (std::jthread& t : counted) t.join();
}

Error ParallelRun(const Context& ctx, const NamedJobs& jobs) {
  std::mutex mu;
  std::map<std::string, Error> results;
  {
    WaitGroup wg;
    for (const auto& [name, job] : jobs) {
      wg.Wrap([&, name = name, job = job] {
        Error err;
        try {
          err = job();
        } catch (...) {
          err = Errorf("recovered panic: %s", Describe(std::current_exception()));
        }
        std::lock_guard<std::mutex> lock(mu);
        results[name] = std::move(err);
      });
    }
    wg.Wait();
  }
  // A context that has ended wins over the jobs' own results: the caller asked to stop, and
  // must not be told that all went well.
  if (Error ended = ctx.Err(); ended) {
    for (const auto& [name, job] : jobs) results[name] = ended;
  }

  std::string text;
  Error only;
  int failed = 0;
  for (const auto& [name, err] : results) {
    if (err.ok()) continue;
    if (failed++ > 0) text += "\n";
    const errx::Errx* coded = err.Coded();
    if (coded != nullptr && !coded->Host.empty()) {
      text += err.Message();
    } else {
      text += Sprintf("[%s]: %s", name, err.Message());
    }
    only = err;
  }
  if (failed == 0) return {};
  if (failed == 1) return errx::WrapRaw(only, text);
  return Error::New(text);
}

}  // namespace halyx::util
