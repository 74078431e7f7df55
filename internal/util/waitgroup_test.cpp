#include "internal/util/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"

namespace halyx::util {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForEveryFunction) {
  std::atomic<int> done{0};
  WaitGroup wg;
  for (int i = 0; i < 16; ++i) {
    wg.Wrap([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
      ++done;
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 16);
  // A function that throws still counts as returned.
  wg.Wrap([] { throw std::runtime_error("boom"); });
  wg.Wait();
  WaitGroup empty;
  empty.Wait();
}

TEST(ParallelRun, JoinsFailuresByName) {
  auto fail = [](const char* msg) { return [msg] { return Error::New(msg); }; };
  auto ok = [] { return Error(); };
  struct {
    const char* label;
    NamedJobs jobs;
    std::string want;
  } rows[] = {
      {"none", {}, ""},
      {"all fine", {{"a", ok}, {"b", ok}}, ""},
      {"one fails", {{"a", fail("x")}, {"b", ok}}, "[a]: x"},
      {"two fail", {{"b", fail("y")}, {"a", fail("x")}}, "[a]: x\n[b]: y"},
      {"throws",
       {{"p", []() -> Error { throw std::runtime_error("boom"); }}},
       "[p]: recovered panic: boom"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(ParallelRun(Context::Background(), r.jobs).Message(), r.want);
  }
  // A single failure keeps its coded cause.
  Error err =
      ParallelRun(Context::Background(),
                  {{"10.0.0.5/omm", [] { return Error(errx::ErrUserNotExist.WithArgs("omm")); }}});
  EXPECT_TRUE(errx::Is(err, errx::ErrUserNotExist)) << err.Message();
}

TEST(ParallelRun, RunsAtOnce) {
  // Four jobs that each wait for all four to have started: only parallel runs finish.
  std::atomic<int> started{0};
  NamedJobs jobs;
  for (const char* n : {"a", "b", "c", "d"}) {
    jobs[n] = [&started] {
      ++started;
      auto until = std::chrono::steady_clock::now() + 5s;
      while (started.load() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      return started.load() == 4 ? Error() : Error::New("ran alone");
    };
  }
  EXPECT_TRUE(ParallelRun(Context::Background(), jobs).ok());
}

TEST(ParallelRun, ContextEndsFirst) {
  auto slow = std::make_shared<std::atomic<bool>>(false);
  auto job = [slow] {
    while (!slow->load()) std::this_thread::sleep_for(5ms);
    return Error::New("late");
  };
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(ParallelRun(ctx, {{"a", job}, {"b", job}}).Message(),
              "[a]: context canceled\n[b]: context canceled");
  }
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
    auto start = std::chrono::steady_clock::now();
    Error err = ParallelRun(ctx, {{"a", job}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(err.Message(), "[a]: context deadline exceeded");
    EXPECT_TRUE(errx::Is(err, context::DeadlineExceeded()));
  }
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    EXPECT_EQ(ParallelRun(ctx, {{"a", job}}).Message(), "[a]: context canceled");
    t.join();
  }
  slow->store(true);  // let the abandoned jobs end
}

// Jobs that finish at once do not hide a context that had already ended.
TEST(ParallelRun, EndedContextAlwaysFails) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  const NamedJobs jobs = {{"a", [] { return Error(); }}, {"b", [] { return Error(); }}};
  for (int i = 0; i < 300; ++i) {
    Error err = ParallelRun(ctx, jobs);
    ASSERT_EQ(err.Message(), "[a]: context canceled\n[b]: context canceled") << "run " << i;
  }
}

}  // namespace
}  // namespace halyx::util
