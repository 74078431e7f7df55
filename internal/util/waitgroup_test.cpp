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

TEST(WaitGroup, EndWaitsForFunctionsStillRunning) {
  // The functions use this frame; the WaitGroup, declared after what they use, ends first.
  std::atomic<int> done{0};
  {
    WaitGroup wg;
    for (int i = 0; i < 4; ++i) {
      wg.Wrap([&done, &wg, i] {
        std::this_thread::sleep_for(20ms);
        // One starts another while the end is already waiting.
        if (i == 0) {
          wg.Wrap([&done] {
            std::this_thread::sleep_for(20ms);
            ++done;
          });
        }
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 5);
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
      // A coded error that names its host keeps its own form, the code first.
      {"hosted",
       {{"10.0.0.5/omm",
         [] { return Error(errx::ErrUserNotExist.WithArgs("omm").WithHost("10.0.0.5")); }},
        {"10.0.0.6/omm", fail("z")}},
       "[HALYX-50302] [HOST:10.0.0.5] user omm not exist\n[10.0.0.6/omm]: z"},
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
  // Jobs that watch the context, as remote calls do, and take a while to wind down: every
  // one has returned when ParallelRun does, and each is reported as ended by the context.
  std::atomic<int> returned{0};
  auto watching = [&returned](Context ctx) {
    return [&returned, ctx] {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      ++returned;
      return Error::New("late");
    };
  };
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    cancel();
    EXPECT_EQ(ParallelRun(ctx, {{"a", watching(ctx)}, {"b", watching(ctx)}}).Message(),
              "[a]: context canceled\n[b]: context canceled");
    EXPECT_EQ(returned.load(), 2);
  }
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
    auto start = std::chrono::steady_clock::now();
    Error err = ParallelRun(ctx, {{"a", watching(ctx)}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(err.Message(), "[a]: context deadline exceeded");
    EXPECT_TRUE(errx::Is(err, context::DeadlineExceeded()));
    EXPECT_EQ(returned.load(), 3);
  }
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::jthread t([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    EXPECT_EQ(ParallelRun(ctx, {{"a", watching(ctx)}}).Message(), "[a]: context canceled");
    EXPECT_EQ(returned.load(), 4);
  }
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
