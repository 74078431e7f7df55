// Every remote step of a node's uninstall, failed in turn: on two fake hosts with state (a
// taken-over data directory on each, a user the install made on one and a user made in
// advance on the other), each call the uninstall sends to a host fails once, either before it
// changes anything or after (its answer lost, as when the service is killed meanwhile). Then
// the uninstall runs again with the cause gone, asked the same or with delete_data added: it
// answers success, and the hosts end as an uninstall that never failed leaves them. The rows
// are the calls a run that never fails sends, so a new step gets its rows by itself.

#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/uninstall/uninstall_resume_fixture_test.h"

namespace halyx::uninstall {
namespace {

using resumefix::ResumeTest;

TEST_F(ResumeTest, EveryStepFailedInTurnIsFinishedByTheNextRun) {
  struct Options {
    bool data, user;
  };
  size_t rows = 0, failed = 0;
  for (const Options first : {Options{false, true}, Options{false, false}, Options{true, true}}) {
    for (const bool add_data : {false, true}) {
      const Options second{first.data || add_data, first.user};
      if (add_data && first.data) continue;  // the same as asked the same
      const auto want = CleanEnd(second.data, second.user);
      const auto want_first = CleanEnd(first.data, first.user);
      std::map<std::string, std::vector<std::string>> steps;
      for (const auto& [h, f] : hosts_) steps[h] = f->Calls();
      for (const auto& [host, calls] : steps) {
        for (size_t i = 0; i < calls.size(); i++) {
          for (const auto mode : {testing::FakeHost::kFailBefore, testing::FakeHost::kLostAfter}) {
            const std::string row = Sprintf(
                "first run%s%s, then%s: %s call %d (%s) %s", first.data ? " delete_data" : "",
                first.user ? " delete_user" : "", add_data ? " delete_data added" : " the same",
                host, static_cast<int>(i), calls[i].substr(0, 90),
                mode == testing::FakeHost::kFailBefore ? "fails" : "is lost after it ran");
            SCOPED_TRACE(row);
            rows++;
            Installed();
            hosts_[host]->FailCall(i, mode);
            Error err = Run(first.data, first.user);
            failed += err ? 1 : 0;
            if (!err) {
              // A run that answers success did all it was asked.
              EXPECT_FALSE(Stored());
              EXPECT_EQ(Dump(States()), Dump(want_first));
              continue;
            }
            EXPECT_TRUE(Stored());
            Error again = Run(second.data, second.user);
            EXPECT_OK(again);
            ExpectFinishedAs(want);
            if (HasFailure()) return;  // one row's story is enough to read
          }
        }
      }
    }
  }
  EXPECT_GT(rows, 100u);
  // Most rows fail the first run: the injected failure is seen.
  EXPECT_GT(failed * 2, rows) << failed << " of " << rows;
  std::printf("%zu rows, %zu with a failed first run\n", rows, failed);
}

}  // namespace
}  // namespace halyx::uninstall
