/*
 * Runs jobs on a fixed set of threads that share one State through a shared_ptr. Add pushes into a
 * bounded deque under the mutex. Each Work loop pops a job, runs it with exceptions turned into
 * errors, then lowers the unfinished count and keeps the first error. not_full wakes Add,
 * not_empty wakes workers and changed wakes Wait. Close sets the closed flag and wakes both sides,
 * so workers drain the queue and return, and the destructor joins them.
 */
#include "internal/parallelizer/parallelizer.h"

#include <execinfo.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"

namespace halyx::parallelizer {

// Every field is read and written under mu. It is held through a shared_ptr, so the workers and
// the callback Wait registers on its context keep it alive.
struct Group::State {
  std::mutex mu;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::condition_variable changed;  // a job finished or failed, or a context ended
  std::deque<Job> queue;
  size_t capacity = 1;
  bool closed = false;
  // Counts the jobs Add accepted that have not yet ended, whether queued or running. Add raises it
  // before queuing, so Wait never sees zero while a job is still pending.
  int64_t unfinished = 0;
  // Set once, by the first worker that reports an error; first_failure keeps that error and later
  // errors are dropped.
  bool failed = false;
  Error first_failure;
};

namespace {

// Collects up to 64 frames of the calling thread, one per line. When backtrace_symbols returns
// null, each frame prints as "?".
std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

Error Recovered(const std::string& what) {
  logger::Default()->Errorf("recovered panic: %s\ncall stacks: %s\n", what, CallStack());
  return errx::Errorf("recovered panic: %s", what);
}

// A std::exception yields its what() text and anything else "unknown exception", so a throwing job
// becomes a failed job instead of ending its worker thread.
Error RunGuarded(const Job& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return Recovered(e.what());
  } catch (...) {
    return Recovered("unknown exception");
  }
}

void Work(std::shared_ptr<Group::State> s) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      // Wakes for a new job or for Close. Jobs still queued are taken after Close, so a worker
      // returns only once the queue is empty.
      s->not_empty.wait(lock, [&] { return !s->queue.empty() || s->closed; });
      if (s->queue.empty()) return;  // closed and drained
      job = std::move(s->queue.front());
      s->queue.pop_front();
      // One slot was freed, so one Add blocked on a full queue can proceed.
      s->not_full.notify_one();
    }
    // Runs outside the lock, so other workers and Add are not held up while the job runs.
    Error err = RunGuarded(job);
    job = nullptr;  // release the job's captures before it counts as finished
    {
      std::lock_guard<std::mutex> lock(s->mu);
      --s->unfinished;
      if (err && !s->failed) {
        s->failed = true;
        s->first_failure = err;
      }
    }
    s->changed.notify_all();
  }
}

}  // namespace

GroupOption WithPoolSize(int n) {
  return [n](GroupOptions& o) { o.PoolSize = n; };
}
GroupOption WithJobQueueSize(int n) {
  return [n](GroupOptions& o) { o.JobQueueSize = n; };
}
WaitOption WithContext(Context ctx) {
  return [ctx](WaitOptions& o) { o.ctx = ctx; };
}
WaitOption WithWaitAll() {
  return [](WaitOptions& o) { o.all = true; };
}

Group::Group(const GroupOptions& options) : s_(std::make_shared<State>()) {
  // Both sizes are clamped to at least one: JobQueueSize 0 gives capacity 1, and PoolSize -3 gives
  // one worker.
  s_->capacity = static_cast<size_t>(std::max(options.JobQueueSize, 1));
  int workers = std::max(options.PoolSize, 1);
  workers_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back(Work, s_);
}

Group::~Group() {
  // Close must come first: otherwise idle workers sleep on not_empty forever and join never
  // returns.
  Close();
  for (std::jthread& w : workers_) w.join();
}

Error Group::Add(Job job) {
  if (!job) return Error::New("nil function");
  std::unique_lock<std::mutex> lock(s_->mu);
  // Blocks while the queue holds capacity jobs. Close also releases it, and the closed check below
  // then rejects the job.
  s_->not_full.wait(lock, [&] { return s_->queue.size() < s_->capacity || s_->closed; });
  if (s_->closed) return Error::New("add job to closed group");
  ++s_->unfinished;
  s_->queue.push_back(std::move(job));
  s_->not_empty.notify_one();
  return {};
}

Error Group::Wait(std::initializer_list<WaitOption> options) {
  WaitOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  std::shared_ptr<State> s = s_;
  if (o.all) {
    std::unique_lock<std::mutex> lock(s->mu);
    // The context is not watched here. Its error is checked only after every job has ended, and it
    // takes precedence over a job failure.
    s->changed.wait(lock, [&] { return s->unfinished == 0; });
    if (Error err = o.ctx.Err(); err) return err;
    return s->failed ? s->first_failure : Error();
  }

  // Cancellation wakes the wait; a deadline is waited for with a timed wait.
  uint64_t id = o.ctx.OnDone([s] {
    { std::lock_guard<std::mutex> lock(s->mu); }
    // Taking and dropping mu first means this notification cannot fall between Wait's check of
    // ctx.Err() and its sleep, both done under mu, so the wakeup is not lost.
    s->changed.notify_all();
  });
  auto deadline = o.ctx.Deadline();
  Error result;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      // Checked in this order: a failure wins over an ended context, and an empty group returns
      // nothing even when the context has ended.
      if (s->failed) {
        result = s->first_failure;
        break;
      }
      if (s->unfinished == 0) break;
      if (Error err = o.ctx.Err(); err) {
        result = err;
        break;
      }
      if (deadline) {
        // Wakes at the deadline, so the next pass reads the context's error; spurious wakeups only
        // repeat the checks.
        s->changed.wait_until(lock, *deadline);
      } else {
        s->changed.wait(lock);
      }
    }
  }
  // Done after the lock is released, because the callback itself takes mu.
  o.ctx.RemoveOnDone(id);
  return result;
}

void Group::Close() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Set under mu, so a worker or Add that has checked its predicate but not yet slept cannot
    // miss it.
    s_->closed = true;
  }
  s_->not_empty.notify_all();
  s_->not_full.notify_all();
}

// Options apply in order and empty ones are skipped, so a later option of the same kind overrides
// an earlier one.
std::unique_ptr<Group> NewGroup(std::initializer_list<GroupOption> options) {
  GroupOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return std::make_unique<Group>(o);
}

}  // namespace halyx::parallelizer
