#pragma once
// Threads for parallel work: `WaitGroup` and `ParallelRun`.
//
// `WaitGroup::Wrap` starts a function on a thread of its own and counts it until it
// returns; `Wait` blocks until the count is zero. The threads are detached: a WaitGroup may
// be dropped while its functions still run (they keep what they need alive). An exception
// that escapes a function is logged as "recovered panic: %s" and the thread ends normally.
//
// `ParallelRun` runs every named job at once, each on its own thread, and waits until all
// have returned or `ctx` ends, whichever is first. Each failed job (or, when the context
// ended first, every job) gives a line "[name]: error"; the lines, in name order, are joined
// with "\n" into one error (with a single failure, that failure stays its cause). When the
// context ended first the jobs keep running and their results are dropped. A job that
// throws fails with "recovered panic: %s".
//
// Thread safety: a WaitGroup may be used from any thread; ParallelRun from any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::util {

class WaitGroup {
 public:
  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Wrap(std::function<void()> fn);
  void Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_;
};

using NamedJobs = std::map<std::string, std::function<Error()>>;

Error ParallelRun(const Context& ctx, const NamedJobs& jobs);

}  // namespace halyx::util
