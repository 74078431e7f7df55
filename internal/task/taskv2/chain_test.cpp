// The chain's run, its statuses and its newest-first rollback, with recording tasks.
#include "internal/task/taskv2/chain.h"

#include <gtest/gtest.h>

#include "test/testing/capture_logger.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

// What the recording tasks did, in order: "exec A", "rollback B".
struct Journal {
  std::vector<std::string> events;
  std::vector<ExecutorPtr> executors;   // the executor each Execute saw
  std::vector<bool> rollback_ctx_live;  // whether each Rollback's context was live
};

// A task that writes its Execute and Rollback calls into the shared journal and returns the errors
// it was built with. It never looks at the context during Execute, so a cancelled run context
// still lets every task run.
class RecTask : public Attachment {
 public:
  RecTask(std::string name, Journal* j, Error exec_err, Error rollback_err)
      : name_(std::move(name)), j_(j), exec_err_(exec_err), rollback_err_(rollback_err) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override {
    j_->events.push_back("exec " + name_);
    // exec_ is whatever the chain attached before Execute. The test later compares each one with
    // the chain's fake executor.
    j_->executors.push_back(exec_);
    return exec_err_;
  }
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override {
    j_->events.push_back("rollback " + name_);
    // Notes whether the rollback context is live. The run context is cancelled before Run, so a
    // true entry shows Rollback used a different context.
    j_->rollback_ctx_live.push_back(!ctx.Done());
    return rollback_err_;
  }
  std::string String() const override { return "task " + name_; }

 private:
  std::string name_;
  Journal* j_;
  Error exec_err_, rollback_err_;
};

using S = TaskStatus;

// One table row. The length of outcomes sets the number of tasks, and tasks are named A, B, C...
// by position. Expected log lines carry the capture logger's level word in front: "info",
// "warning" or "error".
struct Case {
  const char* name;
  std::string outcomes;  // per task: '.' succeeds, 'x' Execute fails, 'r' Rollback fails
  bool ignore_err;
  bool skip_rollback;
  bool hide_log;
  std::vector<S> statuses;
  int run_err_task;                 // index of the task whose error Run returns, -1 none
  std::vector<std::string> events;  // Run then Rollback
  int rollback_err_task;            // index of the task whose rollback error is returned, -1 none
  std::vector<std::string> log;     // every line logged by Run and Rollback
};

// The fake executor's host, which every "task execute failed" line is expected to contain.
const char* const kHost = "192.0.2.7";

// In the "..r" row, all three tasks stay done after the rollback error, because Rollback never
// touches statuses. Only "rollback C" happens, since C's error stops the walk before B.
const Case kCases[] = {
    {"empty chain", "", false, false, false, {}, -1, {}, -1, {}},
    {"empty chain, skip rollback", "", false, true, false, {}, -1, {}, -1, {"info skip rollback"}},
    {"all succeed: undone newest first",
     "...",
     false,
     false,
     false,
     {S::kDone, S::kDone, S::kDone},
     -1,
     {"exec A", "exec B", "exec C", "rollback C", "rollback B", "rollback A"},
     -1,
     {"info task A", "info task B", "info task C"}},
    {"third of four fails: the first two undone in reverse, the fourth never runs",
     "..x.",
     false,
     false,
     false,
     {S::kDone, S::kDone, S::kFailed, S::kPending},
     2,
     {"exec A", "exec B", "exec C", "rollback B", "rollback A"},
     -1,
     {"info task A", "info task B", "info task C",
      std::string("error task execute failed\nHOST:\n") + kHost +
          "\nTASK:\ntask C\nERROR:\nC failed"}},
    {"middle fails without ignore: only the first undone",
     ".x.",
     false,
     false,
     false,
     {S::kDone, S::kFailed, S::kPending},
     1,
     {"exec A", "exec B", "rollback A"},
     -1,
     {"info task A", "info task B",
      std::string("error task execute failed\nHOST:\n") + kHost +
          "\nTASK:\ntask B\nERROR:\nB failed"}},
    {"middle fails with ignore: run succeeds, the failed one is not undone",
     ".x.",
     true,
     false,
     false,
     {S::kDone, S::kIgnored, S::kDone},
     -1,
     {"exec A", "exec B", "exec C", "rollback C", "rollback A"},
     -1,
     {"info task A", "info task B", "warning ignore error: B failed", "info task C"}},
    {"ignore with hidden log: nothing logged",
     ".x.",
     true,
     false,
     true,
     {S::kDone, S::kIgnored, S::kDone},
     -1,
     {"exec A", "exec B", "exec C", "rollback C", "rollback A"},
     -1,
     {}},
    {"hidden log still reports a failure that ends the run",
     "x",
     false,
     false,
     true,
     {S::kFailed},
     0,
     {"exec A"},
     -1,
     {std::string("error task execute failed\nHOST:\n") + kHost +
      "\nTASK:\ntask A\nERROR:\nA failed"}},
    {"a failed rollback stops the walk: earlier tasks stay",
     "..r",
     false,
     false,
     false,
     {S::kDone, S::kDone, S::kDone},
     -1,
     {"exec A", "exec B", "exec C", "rollback C"},
     2,
     {"info task A", "info task B", "info task C"}},
    {"skip rollback undoes nothing",
     "..x",
     false,
     true,
     false,
     {S::kDone, S::kDone, S::kFailed},
     2,
     {"exec A", "exec B", "exec C"},
     -1,
     {"info task A", "info task B", "info task C",
      std::string("error task execute failed\nHOST:\n") + kHost +
          "\nTASK:\ntask C\nERROR:\nC failed",
      "info skip rollback"}},
};

// Each case gets its own logger, executor, chain and journal, so no events, log lines or statuses
// carry over between rows.
TEST(ChainTest, RunAndRollback) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lg = std::make_shared<testing::CaptureLogger>();
    auto exec = std::make_shared<testing::FakeExecutor>(kHost);
    auto chain = NewChain("setup_db", {WithLogger(lg), WithIgnoreError(c.ignore_err),
                                       WithSkipRollback(c.skip_rollback)});
    // There is no option helper for HideLog, so the test sets it on Opt directly after NewChain.
    chain->Opt->HideLog = c.hide_log;
    chain->SetExecutor(exec);
    Journal j;
    std::vector<Error> exec_errs, rb_errs;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      // Errors are kept per task so that the returned error can be matched by identity with
      // SameAs, not only by its text.
      exec_errs.push_back(c.outcomes[i] == 'x' ? Error::New(name + " failed") : Error());
      rb_errs.push_back(c.outcomes[i] == 'r' ? Error::New(name + " undo failed") : Error());
      // The journal lives until the end of this iteration, past both Run and Rollback, so the raw
      // pointer each task holds stays valid.
      chain->SetNext(std::make_unique<RecTask>(name, &j, exec_errs[i], rb_errs[i]));
    }
    ASSERT_EQ(chain->Len(), c.outcomes.size());

    // The run's context is already cancelled: the tasks here ignore it, and the rollback
    // must still get a live one.
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    cancel();
    Error run_err = chain->Run(ctx);
    if (c.run_err_task < 0) {
      EXPECT_OK(run_err);
    } else {
      // Run must return the failing task's own error object, not a wrapped copy.
      EXPECT_TRUE(run_err.SameAs(exec_errs[c.run_err_task])) << run_err.Message();
    }
    EXPECT_EQ(chain->Statuses(), c.statuses);

    Error rb_err = chain->Rollback();
    if (c.rollback_err_task < 0) {
      EXPECT_OK(rb_err);
    } else {
      EXPECT_TRUE(rb_err.SameAs(rb_errs[c.rollback_err_task])) << rb_err.Message();
    }
    // Comparing against the same expected list as after Run shows the rollback left every status
    // alone.
    EXPECT_EQ(chain->Statuses(), c.statuses) << "rollback changed a status";
    EXPECT_EQ(j.events, c.events);
    EXPECT_EQ(lg->Lines(), c.log);
    for (const auto& e : j.executors) EXPECT_EQ(e, exec) << "task ran without the chain's executor";
    for (bool live : j.rollback_ctx_live) EXPECT_TRUE(live) << "rollback got the run's context";
  }
}

// A chain made without options gets the default logger, every switch off and no executor.
TEST(ChainTest, Defaults) {
  auto chain = NewChain("drop node");
  EXPECT_EQ(chain->Name, "drop node");
  EXPECT_EQ(chain->Opt->lg, logger::LoggerPtr(logger::Default()));
  EXPECT_FALSE(chain->Opt->SkipRollback);
  EXPECT_FALSE(chain->Opt->HideLog);
  EXPECT_FALSE(chain->Opt->IgnoreErr);
  EXPECT_EQ(chain->Exec, nullptr);
  // Options apply in order: the last one given wins.
  auto twice = NewChain("x", {WithIgnoreError(true), WithIgnoreError(false)});
  EXPECT_FALSE(twice->Opt->IgnoreErr);
}

}  // namespace
}  // namespace halyx::taskv2
