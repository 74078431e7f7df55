// The rollback of a node's set-up, failed at each of its remote steps in turn: on a fake host
// with state (testing::FakeHost), a chain of the set-up's task kinds that change the host as
// the node's set-up has them (the user, the tool, application, log and data directories, the
// data directory made empty by root in advance and taken over, the cron.allow line, the
// kernel's core settings), with the install's record, intents and record checks. Each call the
// set-up sends fails once, before it changes anything or after (its answer lost); the rollback then
// leaves the host as it was before the install, and the record with nothing of it. The rows are the
// calls of a set-up that never fails.

#include <gtest/gtest.h>

#include "internal/metadata/metadata.h"
#include "pkg/install/record.h"
#include "test/testing/fake_host.h"
#include "test/testing/testing.h"

namespace halyx::install {
namespace {

constexpr char kHost[] = "192.0.2.40";

testing::FakeHostState Before() {
  testing::FakeHostState st;
  st.Dir("/home");
  st.Dir("/opt");
  st.Dir("/data1");  // made empty by root in advance
  st.File("/etc/hosts", {"127.0.0.1 localhost"});
  return st;
}

class RollbackTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testing::ScopedTempDir>();
    env_ = std::make_unique<testing::ScopedEnv>("HALYX_HOME", home_->path());
    ASSERT_OK(metadata::InitMetadata());
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "rt";
    ASSERT_OK(metadata::SaveConfig(&c));
  }
  // The set-up's chain on `host`, recorded by `rec`.
  static taskv2::ChainPtr SetUpChain(const std::shared_ptr<testing::FakeHost>& host,
                                     const ChangeRecorderPtr& rec) {
    auto chain = taskv2::NewChain("setup_db", {taskv2::WithWatcher(rec->Watcher(kHost)),
                                               taskv2::WithRecordCheck(rec->RecordCheck()),
                                               taskv2::WithIntent(rec->Intender(kHost))});
    chain->SetExecutor(host);
    chain->AddUser("omm", "omm", "", false);
    chain->Mkdir("omm", "755", {"/opt/fk/tool", "/opt/fk/tool/halyx_tool/bin"}, true);
    chain->Mkdir("omm", "755", {"/opt/fk/app"}, true);
    chain->Mkdir("omm", "700", {"/opt/fk/log", "/opt/fk/log/pg_log"});
    chain->Mkdir("omm", "700", {"/data1"}, true);
    chain->SetCronAllow("omm");
    chain->SetCoreDir("/opt/fk/cores");
    return chain;
  }
  std::unique_ptr<testing::ScopedTempDir> home_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(RollbackTableTest, EveryStepFailedInTurnIsRolledBack) {
  std::vector<std::string> steps;
  {
    auto host = std::make_shared<testing::FakeHost>(kHost, Before());
    auto rec = std::make_shared<ChangeRecorder>("rt", metadata::HostChanges(), true, nullptr);
    ASSERT_OK(rec->TryTouch(kHost, "omm"));
    auto chain = SetUpChain(host, rec);
    ASSERT_OK(chain->Run(Context::Background()));
    EXPECT_EQ(host->Unread(), std::vector<std::string>{});
    const auto made = host->State();
    EXPECT_EQ(made.fs.at("/data1").uid, made.users.at("omm").uid) << made.Dump();
    EXPECT_TRUE(rec->Record().TookOver(kHost, "/data1"));
    steps = host->Calls();  // the set-up's, without its rollback's
    ASSERT_OK(chain->Rollback());
    EXPECT_EQ(host->State().Dump(), Before().Dump());
  }
  ASSERT_GT(steps.size(), 10u);
  size_t rows = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    for (const auto mode : {testing::FakeHost::kFailBefore, testing::FakeHost::kLostAfter}) {
      SCOPED_TRACE(
          Sprintf("call %d (%s) %s", static_cast<int>(i), steps[i].substr(0, 100),
                  mode == testing::FakeHost::kFailBefore ? "fails" : "is lost after it ran"));
      rows++;
      auto host = std::make_shared<testing::FakeHost>(kHost, Before());
      auto rec = std::make_shared<ChangeRecorder>("rt", metadata::HostChanges(), true, nullptr);
      ASSERT_OK(rec->TryTouch(kHost, "omm"));
      host->FailCall(i, mode);
      auto chain = SetUpChain(host, rec);
      EXPECT_TRUE(chain->Run(Context::Background()));
      EXPECT_OK(chain->Rollback());
      EXPECT_EQ(host->State().Dump(), Before().Dump());
      EXPECT_EQ(host->Unread(), std::vector<std::string>{});
      // What the record still names is on the host no more: a later uninstall finds it gone.
      const metadata::HostChanges left = rec->Record().Settled();
      const auto& h = left.Hosts.at(kHost);
      for (const auto& d : h.Dirs) EXPECT_FALSE(host->State().fs.contains(d)) << d;
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(rows, steps.size() * 2);
}

}  // namespace
}  // namespace halyx::install
