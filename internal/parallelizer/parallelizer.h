#pragma once
// Group: a fixed pool of worker threads running jobs that return an error.
//
// Use: NewGroup(options...), Add every job, one Wait, then Close on every way out (the
// destructor closes too). Wait returns at the first failed job, when every job added has
// finished, or when its context ends; by default it cancels nothing, so jobs still queued
// or running go on after Wait (and Close) returned. `WithWaitAll()` makes Wait return only
// after every job has ended. A job that throws is logged and fails with
// "recovered panic: %s". A failed job never holds its worker: the worker takes the next.
//
// Lifetime: the Group owns its workers. Its destructor closes the queue and joins them, so
// it returns only once every job added has ended; no worker outlives the Group, and a job
// may use what the caller declared before the Group. A job must not destroy its own Group.
//
// Thread safety: Add and Close are called from the caller's thread; Wait from one thread.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::parallelizer {

using Job = std::function<Error()>;

struct GroupOptions {
  int PoolSize = 10;       // worker threads (at least one is started)
  int JobQueueSize = 100;  // queued jobs before Add waits (at least one)
};
using GroupOption = std::function<void(GroupOptions&)>;
GroupOption WithPoolSize(int n);
GroupOption WithJobQueueSize(int n);

struct WaitOptions {
  Context ctx = Context::Background();  // its end stops the waiting
  bool all = false;                     // wait for every job to end
};
using WaitOption = std::function<void(WaitOptions&)>;
WaitOption WithContext(Context ctx);
// Wait returns only once every job added has ended: the context's error when the context
// has ended by then, else the first failure, else nothing.
WaitOption WithWaitAll();

class Group {
 public:
  explicit Group(const GroupOptions& options);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Queues a job, waiting while the queue is full. An empty job: "nil function"; after
  // Close: "add job to closed group".
  Error Add(Job job);
  Error Wait(std::initializer_list<WaitOption> options = {});
  template <class... O>
  Error Wait(O&&... options) {
    return Wait({WaitOption(std::forward<O>(options))...});
  }
  // Closes the queue: queued jobs still run, then the workers end.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::vector<std::jthread> workers_;
};

std::unique_ptr<Group> NewGroup(std::initializer_list<GroupOption> options = {});
template <class... O>
std::unique_ptr<Group> NewGroup(O&&... options) {
  return NewGroup({GroupOption(std::forward<O>(options))...});
}

}  // namespace halyx::parallelizer
