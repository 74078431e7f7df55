/*
 * One test routes one call of each recorded kind through two RecordingExecutors that share a
 * journal but wrap different FakeExecutors. It checks the journal's order, kinds, hosts and lines,
 * its Exec-only and counting views, that the fakes ran the calls, and that Take empties it.
 */
#include "test/testing/recording_executor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::testing {
namespace {

std::vector<std::string> Shown(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  // The kind prints as its enum number, 0 for kExec through 4 for kMakeTempDir.
  for (const Call& c : calls) out.push_back(std::to_string(c.kind) + " " + c.host + " " + c.line);
  return out;
}

TEST(RecordingExecutor, RecordsEveryCallOfEveryHostInOrderAndPassesItOn) {
  auto journal = std::make_shared<CallJournal>();
  auto fa = std::make_shared<FakeExecutor>("192.0.2.1");
  auto fb = std::make_shared<FakeExecutor>("192.0.2.2");
  // This rule on fb makes the "false" command fail, so the recording of a failed call is tested.
  fb->On("^false$", "no", 1);
  RecordingExecutor a(fa, journal), b(fb, journal);
  ScopedTempDir tmp;
  WriteFile(tmp.Join("f"), "x");
  const Context ctx = Context::Background();

  EXPECT_EQ(a.Exec(ctx, "echo 1").output, "");
  EXPECT_TRUE(b.Exec(ctx, "false").err);  // a failed call is recorded as well
  EXPECT_OK(a.ExecScript(ctx, "omm", "id").err);
  EXPECT_OK(b.Transfer(ctx, tmp.Join("f"), "/tmp/f", false));
  EXPECT_OK(a.Download(ctx, "/tmp/g", tmp.Join("g"), false));
  EXPECT_OK(b.MakeTempDir(ctx));

  const std::vector<std::string> want = {
      "0 192.0.2.1 echo 1",
      "0 192.0.2.2 false",
      "1 192.0.2.1 script[omm]: id",
      "2 192.0.2.2 transfer " + tmp.Join("f") + " /tmp/f",
      "3 192.0.2.1 download /tmp/g " + tmp.Join("g"),
      "4 192.0.2.2 mktemp",
  };
  EXPECT_EQ(Shown(journal->Calls()), want);
  EXPECT_EQ(journal->Commands(), (std::vector<std::string>{"192.0.2.1 echo 1", "192.0.2.2 false"}));
  // Two Exec calls and one ExecScript make 3.
  EXPECT_EQ(journal->Count({Call::kExec, Call::kScript}), 3u);
  EXPECT_EQ(journal->Count({Call::kTransfer, Call::kDownload, Call::kMakeTempDir}), 3u);
  // The targets ran the calls.
  EXPECT_EQ(fa->Commands().size(), 3u);
  // Each target saw its three calls: fa the Exec, ExecScript and Download, fb the other three.
  EXPECT_EQ(fb->Commands().size(), 3u);

  EXPECT_EQ(Shown(journal->Take()), want);
  EXPECT_TRUE(journal->Calls().empty());
}

}  // namespace
}  // namespace halyx::testing
