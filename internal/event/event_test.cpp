/*
 * Tests that publishing reaches a topic's handlers in subscription order and stops reaching one
 * after Unsubscribe. Also tests that an empty handler or an unknown topic throws std::logic_error.
 */
#include "internal/event/event.h"

#include "gtest/gtest.h"

namespace halyx::event {
namespace {

TEST(EventTest, PublishReachesHandlersInOrder) {
  Bus bus;
  std::vector<std::string> seen;
  auto first = NewHandler([&](const Event& e) { seen.push_back("1:" + e.kind + ":" + e.task); });
  auto second = NewHandler([&](const Event& e) {
    seen.push_back("2:" + e.kind + ":" + e.task + ":" + e.err.Message() + e.progress);
  });
  bus.Subscribe(kTaskBegin, first);
  bus.Subscribe(kTaskBegin, second);
  bus.Subscribe(kTaskFinish, second);
  bus.Subscribe(kTaskProgress, second);

  bus.PublishTaskBegin("install");
  bus.PublishTaskFinish("install", Error::New("failed"));
  bus.PublishTaskProgess("install", "50%");
  bus.Unsubscribe(kTaskBegin, first);
  bus.PublishTaskBegin("again");
  // Only the begin topic has the first handler, and only until it is unsubscribed. The second
  // handler appends the error message and progress, which are empty for a begin event.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1:task_begin:install",
                      "2:task_begin:install:",
                      "2:task_finish:install:failed",
                      "2:task_progress:install:50%",
                      "2:task_begin:again:",
                  }));
}

TEST(EventTest, RefusalsAreProgrammingErrors) {
  Bus bus;
  EXPECT_THROW(bus.Subscribe(kTaskBegin, nullptr), std::logic_error);
  EXPECT_THROW(bus.Subscribe(kTaskBegin, NewHandler(nullptr)), std::logic_error);
  // kTaskFinish was never subscribed on this bus, so the topic does not exist.
  EXPECT_THROW(bus.Unsubscribe(kTaskFinish, NewHandler([](const Event&) {})), std::logic_error);
}

}  // namespace
}  // namespace halyx::event
