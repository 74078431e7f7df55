/*
 * Tests Group through its public calls: order with one worker, Wait returning at the first failure
 * while other jobs go on, Wait outcomes, empty and throwing jobs, context ends, the destructor
 * draining the queue, WithWaitAll, and a full queue blocking Add. Jobs block on a Gate to keep
 * workers busy until the test opens it. State used by jobs is held through shared_ptr copies, so
 * it lives as long as any job that uses it.
 */
#include "internal/parallelizer/parallelizer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/logger/logger.h"
#include "test/testing/testing.h"

namespace halyx::parallelizer {
namespace {

using namespace std::chrono_literals;
using halyx::testing::Eventually;

// A gate jobs wait on until the test opens it.
struct Gate {
  // A shared_future lets any number of jobs wait on one promise. Open may be called only once,
  // because a second set_value throws.
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Pass() const { f.wait(); }
};

TEST(GroupTest, OneWorkerRunsJobsInOrder) {
  // A single worker popping from the deque's front runs the jobs in exactly the order Add queued
  // them.
  auto g = NewGroup(WithPoolSize(1));
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g->Add([&, i] {
                   std::lock_guard<std::mutex> lock(mu);
                   order.push_back(i);
                   return Error();
                 }).ok());
  }
  EXPECT_TRUE(g->Wait().ok());
  g->Close();
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

TEST(GroupTest, FirstFailureReturnsWhileOthersRunToTheirEnd) {
  auto g = NewGroup(WithPoolSize(3));
  // Jobs hold their own copies, so the gate and counter stay alive however long the jobs run.
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(g->Add([gate, done, i]() -> Error {
                   // Job 1 fails at once, while the others block on the closed gate, so Wait
                   // returns with that failure before any job succeeds.
                   if (i == 1) return Error::New("job 2 failed");
                   gate->Pass();
                   ++*done;
                   return {};
                 }).ok());
  }
  EXPECT_EQ(g->Wait().Message(), "job 2 failed");
  g->Close();
  EXPECT_EQ(done->load(), 0);  // nothing was cancelled, the others are still waiting
  gate->Open();
  // Jobs queued before Close still run: all four succeeding jobs finish once the gate opens.
  EXPECT_TRUE(Eventually([&] { return done->load() == 4; }));
}

TEST(GroupTest, OutcomesOfWait) {
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // nullptr: the job succeeds
    std::vector<std::string> allowed;   // "" means success
  } cases[] = {
      {"no jobs", {}, {""}},
      {"all succeed", {nullptr, nullptr, nullptr}, {""}},
      {"two fail", {"x", nullptr, "y"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = NewGroup(WithPoolSize(2));
    for (const char* f : c.failures) {
      ASSERT_TRUE(g->Add([f] { return f ? Error::New(f) : Error(); }).ok());
    }
    Error err = g->Wait();
    g->Close();
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), err.Message()), c.allowed.end())
        << err.Message();
  }
}

TEST(GroupTest, NilAndThrowingJobs) {
  auto g = NewGroup();
  // An empty std::function is rejected before the queue is touched.
  EXPECT_EQ(g->Add(nullptr).Message(), "nil function");
  ASSERT_TRUE(g->Add([]() -> Error { throw std::runtime_error("boom"); }).ok());
  EXPECT_EQ(g->Wait().Message(), "recovered panic: boom");
  // The worker survived: the pool still runs jobs.
  auto g2 = NewGroup(WithPoolSize(1));
  // A thrown value that is not a std::exception takes the "unknown exception" path.
  ASSERT_TRUE(g2->Add([]() -> Error { throw 42; }).ok());
  ASSERT_TRUE(g2->Add([] { return Error::New("after"); }).ok());
  Error err = g2->Wait();
  // The single worker runs the throwing job first, so its error is the first failure and the later
  // "after" error is dropped.
  EXPECT_EQ(err.Message(), "recovered panic: unknown exception");
  g->Close();
  g2->Close();
  // Once the group is closed, Add rejects new jobs instead of blocking.
  EXPECT_EQ(g2->Add([] { return Error(); }).Message(), "add job to closed group");
}

TEST(GroupTest, ContextEndStopsTheWaitNotTheJobs) {
  // Covers both ways a context ends: cancel from another thread after 30ms, or a 50ms timeout that
  // wakes Wait's timed wait.
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto g = NewGroup();
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(g->Add([gate, finished] {
                   gate->Pass();
                   *finished = true;
                   return Error();
                 }).ok());
    auto [ctx, cancel] = deadline ? context::WithTimeout(Context::Background(), 50ms)
                                  : context::WithCancel(Context::Background());
    std::jthread canceller;
    if (!deadline) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(30ms);
        cancel();
      });
    }
    Error err = g->Wait(WithContext(ctx));
    EXPECT_TRUE(errx::Is(err, deadline ? context::DeadlineExceeded() : context::Canceled()))
        << err.Message();
    g->Close();
    // Wait returned while the job was still blocked on the gate.
    EXPECT_FALSE(finished->load());
    // The end of the pool waits for the job it still runs.
    std::jthread opener([gate] {
      std::this_thread::sleep_for(50ms);
      gate->Open();
    });
    // Destroying the group joins the worker, which ends only when the gate opens 50ms later, so
    // the job has finished by the next line.
    g.reset();
    EXPECT_TRUE(finished->load());
    // Called for both kinds of context, so each context is released after use.
    cancel();
  }
}

// ran is declared before the group, so it outlives every job the group runs.
TEST(GroupTest, EndJoinsWorkersAfterQueuedJobs) {
  // Jobs may use the caller's frame: the Group, declared after it, ends first and waits.
  std::atomic<int> ran{0};
  {
    // A queue of 8 holds every job, so no Add waits.
    auto g = NewGroup(WithPoolSize(2), WithJobQueueSize(8));
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(g->Add([&ran] {
                     std::this_thread::sleep_for(10ms);
                     ++ran;
                     return Error::New("each fails");
                   }).ok());
    }
    // Returns at the first failure; leaving the block destroys the group, which waits for all
    // queued jobs to run.
    EXPECT_EQ(g->Wait().Message(), "each fails");
  }
  // Every job ran even though each one failed.
  EXPECT_EQ(ran.load(), 8);
}

TEST(GroupTest, WaitAllReturnsAfterEveryJob) {
  auto g = NewGroup(WithPoolSize(2));
  auto slow_done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(g->Add([] { return Error::New("fast failure"); }).ok());
  ASSERT_TRUE(g->Add([slow_done] {
                 std::this_thread::sleep_for(100ms);
                 *slow_done = true;
                 return Error();
               }).ok());
  // Returns only after the 100ms job has ended, and still reports the fast job's failure.
  EXPECT_EQ(g->Wait(WithWaitAll()).Message(), "fast failure");
  EXPECT_TRUE(slow_done->load());

  // An ended context is reported, but only after the jobs have ended.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The context has ended before Wait is called.
  cancel();
  auto g2 = NewGroup(WithPoolSize(1));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(g2->Add([ran] {
                  std::this_thread::sleep_for(50ms);
                  *ran = true;
                  return Error();
                }).ok());
  // With WithWaitAll, the ended context is reported only after the 50ms job has run.
  EXPECT_TRUE(errx::Is(g2->Wait(WithContext(ctx), WithWaitAll()), context::Canceled()));
  EXPECT_TRUE(ran->load());
}

TEST(GroupTest, FullQueueMakesAddWait) {
  // One worker and one queue slot: one running job and one queued job fill the group.
  auto g = NewGroup(WithPoolSize(1), WithJobQueueSize(1));
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(g->Add([gate, started] {
                 *started = true;
                 gate->Pass();
                 return Error();
               }).ok());
  // Waits until the worker has taken the first job, so the queue is empty before the next Add.
  ASSERT_TRUE(Eventually([&] { return started->load(); }));
  ASSERT_TRUE(g->Add([] { return Error(); }).ok());  // fills the queue
  std::atomic<bool> added{false};
  // This third Add blocks on not_full until the queued job is taken.
  std::thread adder([&] {
    EXPECT_TRUE(g->Add([] { return Error(); }).ok());
    added = true;
  });
  // Gives the adder time to reach its blocking wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(added.load());
  // The running job ends, and the worker takes the queued job, which frees the slot the adder is
  // waiting for.
  gate->Open();
  adder.join();
  EXPECT_TRUE(added.load());
  EXPECT_TRUE(g->Wait().ok());
}

}  // namespace
}  // namespace halyx::parallelizer
