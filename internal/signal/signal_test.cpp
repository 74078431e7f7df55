/*
 * Exercises the process-wide registry, so each test removes what it registers and leaves the lists
 * empty for the next.
 */
#include "internal/signal/signal.h"

#include <csignal>

#include "gtest/gtest.h"

namespace halyx::signal {
namespace {

TEST(SignalTest, RegisterAndRemoveByIdentity) {
  std::vector<std::string> calls;
  auto a = NewTrigger([&] { calls.push_back("a"); });
  auto b = NewTrigger([&] { calls.push_back("b"); });
  auto a_twin = NewTrigger([&] { calls.push_back("a"); });  // same body, other identity

  RegisterSignalTrigger(SIGINT, a);
  RegisterSignalTrigger(SIGINT, b);
  RegisterSignalTrigger(SIGINT, a);
  RemoveSignalTrigger(SIGINT, a_twin);  // not listed: nothing changes
  EXPECT_EQ(Triggers(SIGINT).size(), 3u);
  RemoveSignalTrigger(SIGINT, a);  // the first entry only
  auto left = Triggers(SIGINT);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], b);
  EXPECT_EQ(left[1], a);
  // Runs the remaining entries in list order, b then a.
  RunTriggers(SIGINT);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));
  // Takes out the last a; with b removed too, the SIGINT list is empty but its map entry remains.
  RemoveSignalTrigger(SIGINT, a);
  RemoveSignalTrigger(SIGINT, b);
  EXPECT_TRUE(Triggers(SIGINT).empty());

  RemoveSignalTrigger(SIGUSR2, a);  // a signal with no list
  EXPECT_TRUE(Triggers(SIGUSR2).empty());
}

TEST(SignalTest, ExitTriggersCoverIntAndTerm) {
  EXPECT_EQ(TermSignals(), (std::vector<int>{SIGINT, SIGTERM}));
  auto t = NewTrigger([] {});
  // One registration adds the trigger to both SIGINT and SIGTERM.
  RegisterExitTrigger(t);
  EXPECT_EQ(Triggers(SIGINT), std::vector<Trigger>{t});
  EXPECT_EQ(Triggers(SIGTERM), std::vector<Trigger>{t});
  // Removes one entry from each list.
  RemoveExitTrigger(t);
  EXPECT_TRUE(Triggers(SIGINT).empty());
  EXPECT_TRUE(Triggers(SIGTERM).empty());
}

}  // namespace
}  // namespace halyx::signal
