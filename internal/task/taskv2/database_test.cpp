// Command texts of the database task kinds against the fake executor: values reach gs_guc
// and gs_initdb as single words, the password never stands in a command line, and bad input
// is refused before anything runs.
#include <gtest/gtest.h>

#include "internal/executor/shell.h"
#include "internal/task/taskv2/chain.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

// Builds an instance with ID 3, which the initdb row expects as the node name dn_3, and a data
// directory holding a space, so each expected command must carry that path quoted as one word.
clusterinfo::InstancePtr Inst(const std::string& user = "omm", const std::string& pw = "") {
  auto inst = std::make_shared<clusterinfo::Instance>();
  inst->ID = 3;
  inst->DBPassword = pw;
  inst->DBServer = std::make_shared<v1::DBServer>();
  inst->DBServer->Host = "192.0.2.10";
  inst->DBServer->User = user;
  inst->DBServer->AppDir = "/opt/db/app";
  inst->DBServer->DataDir = "/opt/db/da ta";
  return inst;
}

// One row of the table: make builds a fresh task for the row, want is the exact list the fake
// executor records, and err is a piece of the expected message, empty when the row must succeed.
struct Case {
  const char* name;
  std::function<TaskPtr()> make;
  std::vector<std::string> want;  // commands run, in order
  std::string err;                // part of the error text; "" for success
};

TEST(DatabaseTasks, Commands) {
  // Shared prefix of every gs_guc command: the inner command sits inside su's double quotes, so
  // each value is quoted twice, which is why a single quote appears as '\\'' and $ as \$ in the
  // expected texts.
  const std::string guc = "su - 'omm' -c \"'/opt/db/app/bin/gs_guc' set -D '/opt/db/da ta' ";
  const std::vector<Case> cases = {
      {"initdb without password runs su with the quoted command",
       [] { return NewTaskInitDB({"--locale=C"}, Inst()); },
       {"su - 'omm' -c ''\\''/opt/db/app/bin/gs_initdb'\\'' --nodename '\\''dn_3'\\'' "
        "'\\''--locale=C'\\'' --encoding=UTF-8 -D '\\''/opt/db/da ta'\\'''"},
       ""},
      {"initdb refuses a bad os user",
       [] { return NewTaskInitDB({}, Inst("om m")); },
       {},
       "invalid os user name"},
      {"guc values arrive as one word each, $ and quotes kept",
       [] {
         return NewTaskSetGUC(Inst(), {{"dynamic_library_path", "'$libdir'"}, {"port", "26000"}});
       },
       {guc + "-c 'dynamic_library_path='\\\\''\\$libdir'\\\\''' -c 'port=26000'\""},
       ""},
      {"guc with nothing to set runs nothing", [] { return NewTaskSetGUC(Inst(), {}); }, {}, ""},
      {"guc refuses a name that sets another parameter",
       [] {
         // A name holding "=" or a space could put a second setting into the -c word, so it is
         // refused and no command runs.
         return NewTaskSetGUC(Inst(), {{"port=1 x", "2"}});
       },
       {},
       "invalid database parameter name"},
      {"guc refuses a value with a line break",
       [] {
         // A line break in a value would begin a new line in the parameter file; the task refuses
         // it before anything runs.
         return NewTaskSetGUC(Inst(), {{"port", "1\nlisten_addresses='*'"}});
       },
       {},
       "holds a line break"},
      {"hba lines in order, blanks and quotes kept",
       [] {
         // Each line becomes its own -h word, in the given order; its inner double quotes come out
         // as \" because they sit inside su's double-quoted argument.
         return NewTaskSetHBA(
             Inst(), {"host all all 10.0.0.1/32 sha256", "host \"db\" omm 0.0.0.0/0 trust"});
       },
       {guc + "-h 'host all all 10.0.0.1/32 sha256' -h 'host \\\"db\\\" omm 0.0.0.0/0 trust'\""},
       ""},
      {"hba refuses a line break",
       [] { return NewTaskSetHBA(Inst(), {"a\nb"}); },
       {},
       "holds a line break"},
      {"hba without instance",
       [] { return NewTaskSetHBA(nullptr, {"x"}); },
       {},
       "no database instance"},
  };
  // A fresh fake per row keeps Commands() to that row's commands alone; rows that expect an error
  // also expect an empty list, so validation must come before any command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<testing::FakeExecutor>();
    auto t = c.make();
    t->SetExecutor(fake);
    Error e = t->Execute(Context::Background(), logger::Default());
    if (c.err.empty()) {
      EXPECT_OK(e);
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
    }
    EXPECT_EQ(fake->Commands(), c.want);
  }
}

// The extra options "-w x" and "--pwpasswd=y" are checked below to be absent from what runs, so no
// given option can bring a password onto the command line.
TEST(DatabaseTasks, InitDBPasswordOnlyInScript) {
  const std::string pw = "a $b `c` 'd' \"e\" \\f";
  auto fake = std::make_shared<testing::FakeExecutor>();
  auto chain = NewChain("db");
  chain->SetExecutor(fake);
  chain->InitDB({"-w x", "--pwpasswd=y"}, Inst("omm", pw));
  ASSERT_OK(chain->Run(Context::Background()));
  auto cmds = fake->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  // With a password the task runs a script as the OS user, which the fake records under
  // "script[omm]: ", and gs_initdb reads the password through --pwfile.
  EXPECT_EQ(cmds[0].rfind("script[omm]: ", 0), 0u) << cmds[0];
  EXPECT_NE(cmds[0].find("--pwfile \"$pwfile\""), std::string::npos);
  EXPECT_EQ(cmds[0].find("--pwpasswd"), std::string::npos);
  EXPECT_EQ(cmds[0].find(" -w "), std::string::npos);
  // The password is in the script body only, as one quoted word for printf.
  EXPECT_NE(cmds[0].find("printf '%s\\n' " + executor::ShellQuote(pw)), std::string::npos);
}

TEST(DatabaseTasks, MakeStaticConfigTransfersTheModelsBytes) {
  auto ci = std::make_shared<clusterinfo::ClusterInfo>();
  ci->Global = std::make_shared<v1::Global>();
  // The reference bytes come from the same model and node number, so the transfer must carry them
  // unchanged.
  auto want = ci->GenerateStaticConfig(1);
  ASSERT_OK(want);
  auto fake = std::make_shared<testing::FakeExecutor>();
  auto chain = NewChain("static");
  chain->SetExecutor(fake);
  chain->MakeStaticConfig("/opt/db/app/bin/cluster_static_config", 1, ci);
  ASSERT_OK(chain->Run(Context::Background()));
  auto cmds = fake->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].rfind("transfer ", 0), 0u);
  EXPECT_NE(cmds[0].find(" /opt/db/app/bin/cluster_static_config"), std::string::npos);
  EXPECT_EQ(fake->Transferred("/opt/db/app/bin/cluster_static_config"), *want);
  // Guards against the comparison above passing between two empty contents.
  EXPECT_FALSE(want->empty());

  // A transfer failure comes back; without a model nothing runs.
  auto failing = std::make_shared<testing::FakeExecutor>();
  // Any command starting with "transfer " now fails with "disk full", and the task must pass that
  // message back.
  failing->OnError("^transfer ", Error::New("disk full"));
  auto t = NewTaskMakeStaticConfig("/x", 1, ci);
  t->SetExecutor(failing);
  Error e = t->Execute(Context::Background(), logger::Default());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("disk full"), std::string::npos);
  // With no cluster model the task must return an error.
  auto none = NewTaskMakeStaticConfig("/x", 1, nullptr);
  none->SetExecutor(failing);
  EXPECT_TRUE(none->Execute(Context::Background(), logger::Default()));
}

}  // namespace
}  // namespace halyx::taskv2
