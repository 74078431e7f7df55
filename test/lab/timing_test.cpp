/*
 * Checks the step totals: summing by name, ranking with ties broken by name, the log format with
 * and without repeats, and counting under concurrent timers.
 */
#include "test/lab/timing.h"

#include <gtest/gtest.h>

#include <thread>

namespace halyx::lab {
namespace {

class TimingTest : public ::testing::Test {
 protected:
  // The step store is shared by the whole process, so each test starts and ends with it empty.
  void SetUp() override { ClearSteps(); }
  void TearDown() override { ClearSteps(); }
};

TEST_F(TimingTest, StepsAddUpByNameAndComeLargestFirst) {
  RecordStep("lab exec", 0.5);
  RecordStep("case A.B", 3);
  RecordStep("lab exec", 2);
  RecordStep("lab exec", 1);
  RecordStep("case A.C", 1);
  RecordStep("case A.D", 1);

  auto top = SlowestSteps(3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "lab exec");
  // 0.5 + 2 + 1 over three records gives 3.5, and the longest of them is 2.
  EXPECT_DOUBLE_EQ(top[0].seconds, 3.5);
  EXPECT_EQ(top[0].count, 3);
  EXPECT_DOUBLE_EQ(top[0].longest, 2);
  EXPECT_EQ(top[1].name, "case A.B");
  EXPECT_EQ(top[2].name, "case A.C");  // a tie goes by name; A.D is left out
  EXPECT_EQ(SlowestSteps(10).size(), 4u);
}

TEST_F(TimingTest, FormatShowsCountAndLongestOnlyForRepeatedSteps) {
  RecordStep("lab changes", 1.25);
  RecordStep("lab changes", 0.5);
  RecordStep("case A.B", 12.3);
  std::string text = FormatSteps(SlowestSteps(5));
  EXPECT_EQ(text,
            "   12.30 s  case A.B\n"
            "    1.75 s  lab changes (2 times, longest 1.25 s)\n");
}

TEST_F(TimingTest, TimersOfManyThreadsAllCount) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) StepTimer t("step");
    });
  }
  for (auto& t : threads) t.join();
  auto top = SlowestSteps(1);
  ASSERT_EQ(top.size(), 1u);
  // 8 threads each destroy 100 timers, and each timer records once, giving 800.
  EXPECT_EQ(top[0].count, 800);
}

}  // namespace
}  // namespace halyx::lab
