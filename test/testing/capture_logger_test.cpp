/*
 * Checks that the capture logger keeps level, message and order, renders them in every view and
 * clears them. It also checks that no entry is lost when eight threads log at once.
 */
#include "test/testing/capture_logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halyx::testing {
namespace {

TEST(CaptureLogger, KeepsLevelAndMessageInOrder) {
  CaptureLogger lg;
  lg.Infof("port %d", 26000);
  lg.Warn("disk ", "full");
  lg.Debug("detail");
  // Infof, Warn and Debug arrive as info, warning and debug entries, each with its formatted or
  // joined message.
  EXPECT_EQ(lg.Lines(),
            (std::vector<std::string>{"info port 26000", "warning disk full", "debug detail"}));
  EXPECT_EQ(lg.Messages(), (std::vector<std::string>{"port 26000", "disk full", "detail"}));
  EXPECT_EQ(lg.All(), "info port 26000\nwarning disk full\ndebug detail\n");
  EXPECT_TRUE(lg.Has("warning disk"));
  EXPECT_FALSE(lg.Has("error"));
  lg.Clear();
  EXPECT_TRUE(lg.Entries().empty());
}

TEST(CaptureLogger, KeepsEveryEntryOfConcurrentThreads) {
  CaptureLogger lg;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&lg] {
      for (int i = 0; i < 500; ++i) lg.Info("x");
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads of 500 entries each gives 4000.
  EXPECT_EQ(lg.Entries().size(), 8u * 500u);
}

}  // namespace
}  // namespace halyx::testing
