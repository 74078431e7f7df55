// Shared queries: a query that throws still answers the callers that wait for it; a change
// of the cluster ends the sharing of the queries begun before it.
#include "api/logic/cluster/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>

#include "api/logic/cluster/cluster.h"
#include "test/testing/testing.h"

namespace halyx::logic {
namespace {

TEST(SharedTest, AThrowingQueryAnswersItsFollowersAndIsForgotten) {
  std::atomic<bool> release{false};
  auto runner = std::async(std::launch::async, [&] {
    return Shared(Context::Background(), "k", [&](const Context&) -> SharedAnswer {
      EXPECT_TRUE(testing::Eventually([&] { return release.load(); }));
      throw std::runtime_error("no thread");
    });
  });
  ASSERT_TRUE(testing::Eventually([] { return SharedWaiters("k") == 1; }));
  auto follower = std::async(std::launch::async, [] {
    return Shared(Context::Background(), "k", [](const Context&) -> SharedAnswer {
      ADD_FAILURE() << "the follower ran a query of its own";
      return nlohmann::ordered_json();
    });
  });
  ASSERT_TRUE(testing::Eventually([] { return SharedWaiters("k") == 2; }));
  release = true;
  EXPECT_THROW(runner.get(), std::runtime_error);
  // Bounded: on the old code the follower waited for good.
  ASSERT_EQ(follower.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the follower still waits for the thrown query";
  SharedAnswer f = follower.get();
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Message().find("internal error"), std::string::npos) << f.error().Message();
  // The next caller runs a query of its own.
  SharedAnswer again = Shared(Context::Background(), "k", [](const Context&) -> SharedAnswer {
    return nlohmann::ordered_json{{"state", "Normal"}};
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["state"], "Normal");
  EXPECT_EQ(SharedWaiters("k"), 0);
}

// A query begun before a change of its cluster (a stop, say) is not joined by a caller that
// comes after the change's answer: that one runs a query of its own and gets the state after
// the change. Each change of the service in turn.
TEST(SharedTest, ACallerAfterAChangeDoesNotJoinAQueryBegunBeforeIt) {
  const struct {
    const char* name;
    NameWork work;
  } rows[] = {
      {"start", NameWork::kStart},     {"stop", NameWork::kStop},
      {"restart", NameWork::kRestart}, {"uninstall", NameWork::kUninstall},
      {"create", NameWork::kCreate},   {"metadata removal", NameWork::kRemoveMetadata},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = std::string("changed-") + row.name;
    std::atomic<bool> release{false};
    auto before = std::async(std::launch::async, [&] {
      return Shared(Context::Background(), key, [&](const Context&) -> SharedAnswer {
        EXPECT_TRUE(testing::Eventually([&] { return release.load(); }));
        return nlohmann::ordered_json{{"state", "before"}};
      });
    });
    ASSERT_TRUE(testing::Eventually([&] { return SharedWaiters(key) == 1; }));
    {
      NameClaim change(key, row.work);  // the change runs, and answers as it ends
      ASSERT_TRUE(change.Refused().ok()) << change.Refused().Message();
    }
    std::atomic<bool> ran{false};
    SharedAnswer after = Shared(Context::Background(), key, [&](const Context&) -> SharedAnswer {
      ran = true;
      return nlohmann::ordered_json{{"state", "after"}};
    });
    EXPECT_TRUE(ran.load()) << "the caller after the change joined the query begun before it";
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)["state"], "after");
    release = true;
    SharedAnswer first = before.get();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)["state"], "before") << "the query's own caller still gets its answer";
    EXPECT_EQ(SharedWaiters(key), 0);
  }
}

// An answer younger than the bound is given again to a caller that arrives after it, unless
// the service changed the cluster since; on a clock of the test's own.
TEST(SharedTest, AYoungAnswerIsGivenAgainUnlessTheClusterChanged) {
  using std::chrono::milliseconds;
  std::atomic<int64_t> now_ms{0};
  auto clock = [&] { return std::chrono::steady_clock::time_point(milliseconds(now_ms.load())); };
  const struct {
    const char* name;
    context::Duration bound;
    int64_t later_ms;                // when the second caller comes
    std::optional<NameWork> change;  // what the service did meanwhile
    bool again;                      // the second caller is given the first answer
  } rows[] = {
      {"younger than the bound", milliseconds(1000), 999, std::nullopt, true},
      {"as old as the bound", milliseconds(1000), 1000, std::nullopt, false},
      {"a start since", milliseconds(1000), 10, NameWork::kStart, false},
      {"a stop since", milliseconds(1000), 10, NameWork::kStop, false},
      {"a restart since", milliseconds(1000), 10, NameWork::kRestart, false},
      {"an uninstall since", milliseconds(1000), 10, NameWork::kUninstall, false},
      {"an install's end since", milliseconds(1000), 10, NameWork::kCreate, false},
      {"no reuse", context::Duration::zero(), 10, std::nullopt, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "kept-" + std::to_string(++n);
    SetAnswerReuse(row.bound, clock);
    now_ms = 5000;
    std::atomic<int> queries{0};
    auto query = [&](const Context&) -> SharedAnswer {
      return nlohmann::ordered_json{{"n", ++queries}};
    };
    SharedAnswer first = Shared(Context::Background(), key, query);
    ASSERT_TRUE(first.ok());
    now_ms += row.later_ms;
    if (row.change) {
      NameClaim change(key, *row.change);
      ASSERT_TRUE(change.Refused().ok()) << change.Refused().Message();
    }
    SharedAnswer second = Shared(Context::Background(), key, query);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(queries.load(), row.again ? 1 : 2);
    EXPECT_EQ((*second)["n"], row.again ? 1 : 2);
  }
  SetAnswerReuse(kDefaultAnswerReuse);
}

// The answer of a query that every caller left is a cancellation: it is not given again.
TEST(SharedTest, ACancelledQueryIsNotKept) {
  SetAnswerReuse(std::chrono::hours(1));
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  auto left = std::async(std::launch::async, [&, ctx = ctx] {
    return Shared(ctx, "left", [&](const Context& q) -> SharedAnswer {
      started = true;
      EXPECT_TRUE(testing::Eventually([&] { return q.Done(); }));
      return q.Err();
    });
  });
  ASSERT_TRUE(testing::Eventually([&] { return started.load(); }));
  cancel();
  EXPECT_FALSE(left.get().ok());
  bool ran = false;
  SharedAnswer again = Shared(Context::Background(), "left", [&](const Context&) -> SharedAnswer {
    ran = true;
    return nlohmann::ordered_json{{"state", "Normal"}};
  });
  EXPECT_TRUE(ran) << "the cancellation was given again";
  ASSERT_TRUE(again.ok());
  SetAnswerReuse(kDefaultAnswerReuse);
}

}  // namespace
}  // namespace halyx::logic
