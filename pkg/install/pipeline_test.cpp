// Result merging and the result table; package validation against mkpkg's variants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logger/logger.h"
#include "pkg/install/installer.h"
#include "test/fakedb/testkit.h"
#include "test/testing/capture_logger.h"
#include "test/testing/testing.h"

namespace halyx::install {
namespace {

// Rows merge by host and user in order of first appearance: the h1/omm row keeps the later status
// (kRollbackSuccess), the first error ("first") and the first non-empty port ("26000"), while
// h1/other stays a third row of its own.
TEST(ResultListTest, LaterStatusFirstErrorFirstPort) {
  ResultList l;
  l.SaveResult({"h1", "omm", "26000", kSetupDBFailed, Error::New("first")});
  l.SaveResult({"h2", "omm", "26000", kSetupDBSuccess, {}});
  l.SaveResult({"h1", "omm", "", kRollbackSuccess, Error::New("second")});
  l.SaveResult({"h1", "other", "27000", kSetupDBSuccess, {}});
  auto rows = l.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Status, kRollbackSuccess);
  EXPECT_EQ(rows[0].Error.Message(), "first");
  EXPECT_EQ(rows[0].Port, "26000");
  EXPECT_EQ(rows[2].User, "other");
}

// Once any row holds a start status, every row takes the last one saved (h3's kStartFailed, not
// h1's kStartSuccess) and keeps its own error; a list with no start status keeps its statuses.
TEST(ResultListTest, CMClusterTakesTheLastStartStatus) {
  ResultList l;
  l.SaveResult({"h1", "omm", "1", kStartSuccess, {}});
  l.SaveResult({"h2", "omm", "1", kSetupCMSuccess, Error::New("e")});
  l.SaveResult({"h3", "omm", "1", kStartFailed, {}});
  l.SaveResult({"h4", "omm", "1", kSetupCMSuccess, {}});
  l.UnifyStatusOfCMCluster();
  for (const Result& r : l.Rows()) EXPECT_EQ(r.Status, kStartFailed) << r.Host;
  EXPECT_EQ(l.Rows()[1].Error.Message(), "e");

  ResultList none;
  none.SaveResult({"h1", "omm", "1", kSetupCMSuccess, {}});
  none.UnifyStatusOfCMCluster();
  EXPECT_EQ(none.Rows()[0].Status, kSetupCMSuccess);
}

TEST(ResultQueueTest, WaitMergedSeesEverySentResult) {
  // One goroutine-style receiver drains the queue while the test thread sends, so the merge runs
  // beside the senders.
  ResultQueue q(1);
  ResultList l;
  std::thread recv([&] {
    // Recv yields an empty value only once the queue is closed, which ends this loop after Close.
    while (auto r = q.Recv()) {
      l.SaveResult(*r);
      // Each Merged call counts one saved result; WaitMerged waits for that count, so skipping it
      // would hang the wait below.
      q.Merged();
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_OK(q.Send({"h" + std::to_string(i), "u", "", "s", {}}));
  // After WaitMerged returns, all 20 sent results must already be in the list, without closing the
  // queue first.
  q.WaitMerged();
  EXPECT_EQ(l.Rows().size(), 20u);
  q.Close();
  recv.join();
  // Send on a closed queue returns an error rather than blocking.
  EXPECT_TRUE(q.Send({"h", "u", "", "s", {}}));
}

TEST(PrintResultsTest, LongErrorsGoToAFileWithoutPasswords) {
  testing::ScopedTempDir dir;
  auto lg = logger::Default();
  std::vector<Result> rows = {
      {"10.0.0.1", "omm", "26000", kSetupDBFailed,
       Error::New("a\nb\nc\ninitdb -w Secret@pw1 failed\nsee Secret@pw1")},
      {"10.0.0.2", "omm", "26000", kSetupDBFailed, Error::New("short\nerror")},
      {"10.0.0.3", "omm", "26000", kStartSuccess, {}},
  };
  std::ostringstream out;
  testing::CaptureLogger captured;
  // The captured logger takes the warning about the long error, and the temporary directory
  // receives the file.
  PrintResultsTo(out, "c1", rows, {"Secret@pw1"}, captured, dir.path());
  std::string table = out.str();
  // Both name the file by its whole path: a reader cannot know which directory it is in.
  const std::string path = dir.Join("halyx-install-10.0.0.1.err.log");
  EXPECT_NE(table.find("see file [" + path + "] for detail"), std::string::npos) << table;
  EXPECT_TRUE(captured.Has("warning host 10.0.0.1 error message too long, store to file " + path))
      << captured.All();
  EXPECT_NE(table.find("cluste_name"), std::string::npos);
  EXPECT_NE(table.find("success"), std::string::npos);
  std::string file = testing::ReadFile(dir.Join("halyx-install-10.0.0.1.err.log"));
  // The password passed in the secrets list must appear nowhere in the stored file, though the
  // rest of its text ("failed") does.
  EXPECT_EQ(file.find("Secret@pw1"), std::string::npos) << file;
  // A host's output is for the service's user alone.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(file.find("failed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("halyx-install-10.0.0.2.err.log")));

  // A link planted where the file or a guessable temporary of it goes is never written
  // through.
  const std::string victim = dir.Join("victim");
  { std::ofstream(victim) << "keep"; }
  // A symlink to the victim is planted first at the temporary name, then at the final name; in
  // both cases the victim keeps "keep" and a regular file with the error text is written in its
  // place.
  for (const char* planted :
       {"halyx-install-10.0.0.1.err.log.tmp", "halyx-install-10.0.0.1.err.log"}) {
    SCOPED_TRACE(planted);
    // The earlier run's file is removed so that the link can be planted under the final name too.
    std::filesystem::remove(dir.Join("halyx-install-10.0.0.1.err.log"));
    std::filesystem::create_symlink(victim, dir.Join(planted));
    std::ostringstream again;
    PrintResultsTo(again, "c1", rows, {"Secret@pw1"}, *lg, dir.path());
    EXPECT_EQ(testing::ReadFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.Join("halyx-install-10.0.0.1.err.log")));
    EXPECT_NE(testing::ReadFile(dir.Join("halyx-install-10.0.0.1.err.log")).find("failed"),
              std::string::npos);
    std::filesystem::remove(dir.Join(planted));
  }

  std::ostringstream empty;
  // No rows produce no table at all, not even a header.
  PrintResultsTo(empty, "c1", {}, {}, *lg, dir.path());
  EXPECT_EQ(empty.str(), "");
}

// Each case builds a package with mkpkg and runs ValidatePkg on it; successful cases must report
// vendor Vorelin 3.0.3 with both -om and -cm tarballs, and broken ones an error containing the
// listed text.
TEST(ValidatePkgTest, MkpkgVariants) {
  testing::ScopedTempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the error text; "" for success
    int depth;
  } cases[] = {
      {{}, "", 0},
      {{"--layout", "dir"}, "", 1},
      {{"--kernel-format", "gz"}, "", 0},
      {{"--broken", "no-kernel"}, "not found kernel package", 0},
      {{"--broken", "bad-sha256"}, "sha256 invalid, maybe this is a bad package", 0},
      {{"--broken", "bad-version-cfg"}, "bad version.cfg content", 0},
      {{"--broken", "truncated"}, "bad package file, please remove it and reinstall", 0},
  };
  for (const Case& c : cases) {
    std::string tag;
    for (const auto& a : c.args) tag += a + " ";
    SCOPED_TRACE(tag);
    // Each case writes to its own output directory, named by its arguments, so the packages never
    // overwrite one another.
    std::vector<std::string> argv = {fakedb::testkit::Mkpkg(), "--out", dir.Join(tag)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = fakedb::testkit::Exec(argv);
    ASSERT_EQ(r.status, 0) << r.out;
    // The first line of mkpkg's output is taken as the path of the package it built.
    std::string pkg = r.out.substr(0, r.out.find('\n'));
    auto info = ValidatePkg(pkg, *logger::Default());
    if (c.error.empty()) {
      ASSERT_OK(info);
      EXPECT_EQ(info->depth, c.depth);
      EXPECT_EQ(info->versionCfg.Vendor, "Vorelin");
      EXPECT_EQ(info->versionCfg.Version, "3.0.3");
      EXPECT_NE(info->omPkgName.find("-om.tar.gz"), std::string::npos);
      EXPECT_NE(info->cmPkgName.find("-cm.tar.gz"), std::string::npos);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_NE(info.error().Message().find(c.error), std::string::npos) << info.error().Message();
    }
  }
}

// For Vorelin 3.0.3, two instances are too few and three suffice; for 3.1.0, two suffice and one
// is too few; for 2.1.0, even five are not enough.
TEST(CMSupportTest, VersionsAndInstanceCounts) {
  struct Case {
    std::string vendor, version;
    size_t n;
    bool on;
  } cases[] = {
      {"Zyndar", "1.0.0", 1, true},  {"Vorelin", "2.1.0", 5, false}, {"Vorelin", "3.0.3", 2, false},
      {"Vorelin", "3.0.3", 3, true}, {"Vorelin", "3.1.0", 2, true},  {"Vorelin", "3.1.0", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor + " " + c.version + " " + std::to_string(c.n));
    dbversion::VersionCfg v;
    v.Vendor = c.vendor;
    v.Version = c.version;
    auto w = CMSupportedWarning(v, c.n);
    ASSERT_OK(w);
    // CM counts as supported exactly when no warning comes back.
    EXPECT_EQ(!w->has_value(), c.on);
  }
}

}  // namespace
}  // namespace halyx::install
