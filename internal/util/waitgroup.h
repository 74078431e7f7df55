#pragma once
// Threads for parallel work: `WaitGroup` and `ParallelRun`.
//
// `WaitGroup::Wrap` starts a function on a thread of its own and counts it until it
// returns; `Wait` blocks until the count is zero and joins the threads that were counted.
// The WaitGroup owns its threads: its destructor waits for every function and joins, so no
// thread outlives it and a function may use what was declared before the WaitGroup. An
// exception that escapes a function is logged as "recovered panic: %s" and the thread ends
// normally.
//
// `ParallelRun` runs every named job at once, each on its own thread, and returns once all
// have returned. Each failed job (or, when `ctx` has ended by then, every job) gives a line
// "[name]: error" (a coded error that names its host, `WithHost`, is its line as it is, so
// that its code stays first); the lines, in name order, are joined with "\n" into one error
// (with a single failure, that failure stays its cause). The jobs are not stopped for it: a job
// that should end with the context watches it itself (the remote calls it makes do). A job
// that throws fails with "recovered panic: %s".
//
// Thread safety: a WaitGroup may be used from any thread, but not destroyed by one of its
// own functions; ParallelRun from any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::util {

class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Wrap(std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::jthread> threads_;  // started and not yet joined
};

using NamedJobs = std::map<std::string, std::function<Error()>>;

Error ParallelRun(const Context& ctx, const NamedJobs& jobs);

}  // namespace halyx::util
