// Shared queries: a query that throws still answers the callers that wait for it.
#include "api/logic/cluster/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace halyx::logic
