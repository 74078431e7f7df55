// The library and psutil repairs against scripted host answers, and the cluster-manager
// parameter edits run by a real bash on a real file.
#include "internal/task/taskv2/tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"
#include "test/testing/capture_logger.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

// The expected probe for binary /app/bin/vorelin and user omm: only the ldd pipeline runs under
// su, the file test outside it.
const char kProbe[] =
    "test -f '/app/bin/vorelin' && su - 'omm' -c \"ldd '/app/bin/vorelin' | grep 'not found'\" "
    "|| true";

TEST(ToolsTest, FixLdLib) {
  struct Case {
    const char* name;
    std::string missing;  // ldd's "not found" lines
    std::string ldconfig;
    // Every command the task sends, in order.
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
  };
  // The cache search for stem "libcrypto", which StemVersion takes from "libcrypto.so.1.1".
  const std::string ld = "ldconfig -p | grep -v \"not found\" | grep -F -e 'libcrypto' || true";
  // In the second case "libcrypto.so.3" comes first and passes as 3 ≥ 1.1, so it is linked and
  // "1.1.1" is never examined. In the third, 1.0.2 is older than 1.1 and "lib/x.so.9" is relative,
  // so nothing is linked, yet Execute still succeeds.
  const Case cases[] = {
      {"nothing missing", "", "", {kProbe}, {}},
      {"a newer build is linked under the missing name",
       "\tlibcrypto.so.1.1 => not found",
       "\tlibcrypto.so.3 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
       "\tlibcrypto.so.1.1.1 (libc6,x86-64) => /usr/lib64/libcrypto.so.1.1.1",
       {kProbe, ld,
        "[ -e '/app/lib/libcrypto.so.1.1' ] || [ -L '/app/lib/libcrypto.so.1.1' ] || ln -s "
        "'/usr/lib/x86_64-linux-gnu/libcrypto.so.3' '/app/lib/libcrypto.so.1.1'"},
       {"warning try to use /usr/lib/x86_64-linux-gnu/libcrypto.so.3 to compat libcrypto.so.1.1 "
        "which is /app/bin/vorelin required"}},
      {"only older builds and a relative path: a warning, no link",
       "\tlibcrypto.so.1.1 => not found",
       "\tlibcrypto.so.1.0.2 => /usr/lib/libcrypto.so.1.0.2\n\tlibcrypto.so.9 => lib/x.so.9",
       {kProbe, ld},
       {"warning not found available dynamic lib: libcrypto.so.1.1 (vorelin required)"}},
      {"no candidate at all",
       "\tlibcrypto.so.1.1 => not found",
       "",
       {kProbe, ld},
       {"warning not found available dynamic lib: libcrypto.so.1.1 (vorelin required)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<testing::FakeExecutor>();
    ex->On("ldd", c.missing).On("ldconfig", c.ldconfig);
    auto lg = std::make_shared<testing::CaptureLogger>();
    auto task = NewTaskFixLdLib("/app/bin/vorelin", "omm", "/app/lib");
    task->SetExecutor(ex);
    // Every case succeeds, the ones that link nothing included.
    EXPECT_OK(task->Execute(Context::Background(), lg));
    EXPECT_EQ(ex->Commands(), c.commands);
    std::vector<std::string> warnings;
    for (const auto& l : lg->Lines()) {
      // Keeps only lines starting with "warning", so the debug line about the relative path is
      // left out.
      if (l.rfind("warning", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ToolsTest, FixPsutilNeverFails) {
  struct Case {
    const char* name;
    std::string python;
    // Nonzero makes the python search itself fail.
    int python_status;
    std::vector<std::string> commands;
    std::string warning_start;
  };
  const char kFind[] = "command -v python3.6 || command -v python3.7 || echo ''";
  // A found python gets all three commands, version "3.6" giving the "_3.6" sources; no python, or
  // a failed search, stops after the first command with one warning.
  const Case cases[] = {
      {"fixed",
       "/usr/bin/python3.6",
       0,
       {kFind, "'/usr/bin/python3.6' -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'",
        "s=0; { rm -rf '/p/_psutil_linux.so' && cp -r '/p/_psutil_linux.so_3.6' "
        "'/p/_psutil_linux.so'; } || s=1; { rm -rf '/p/_psutil_posix.so' && cp -r "
        "'/p/_psutil_posix.so_3.6' '/p/_psutil_posix.so'; } || s=1; exit $s"},
       ""},
      {"no python 3.6 or 3.7", "", 0, {kFind}, "warning \nNot found python3.6 or 3.7"},
      {"the search fails", "", 1, {kFind}, "warning get python3 path failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = std::make_shared<testing::FakeExecutor>();
    ex->On("command -v", c.python, c.python_status).On("-V", "3.6");
    auto lg = std::make_shared<testing::CaptureLogger>();
    auto task = NewTaskFixPsutil("/p");
    task->SetExecutor(ex);
    EXPECT_OK(task->Execute(Context::Background(), lg));
    EXPECT_EQ(ex->Commands(), c.commands);
    // On success the log must be empty, not just free of warnings.
    if (c.warning_start.empty()) {
      EXPECT_TRUE(lg->Lines().empty());
    } else {
      ASSERT_EQ(lg->Lines().size(), 1u);
      // rfind from position 0 tests that the line starts with the expected text.
      EXPECT_EQ(lg->Lines()[0].rfind(c.warning_start, 0), 0u) << lg->Lines()[0];
    }
  }
}

// Runs what the task sends through a real bash against a real file.
class BashExecutor : public testing::FakeExecutor {
 public:
  // Calls the base Exec first so Commands() still records the command, then runs it for real.
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    FakeExecutor::Exec(ctx, command);
    // The whole command is ShellQuoted into one argument of bash -c; 2>&1 merges standard error
    // into the output read back.
    FILE* p = popen(("bash -c " + executor::ShellQuote(command) + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    // Output is trimmed; a nonzero exit status becomes an error carrying the code, the output and
    // the command.
    executor::ExecResult r{strings::TrimSpace(out), {}};
    if (status != 0) r.err = Error::New(executor::ExitErrorText(WEXITSTATUS(status), out, command));
    return r;
  }
};

TEST(ToolsTest, SetCMConfOnARealFile) {
  struct Case {
    const char* name;
    std::string before;
    std::map<std::string, std::string> set;
    std::string after;
  };
  // In the second case leading blanks before "a" still match the anchor, and "ab" stays because
  // the key needs "=" after optional blanks. The last case sets two names in map order: "v" is
  // replaced, "w" appended after an empty line.
  const Case cases[] = {
      {"absent: appended after an empty line, slashes as they are",
       "log_dir_size = 5\n",
       {{"log_dir", "/data/cm"}},
       "log_dir_size = 5\n\nlog_dir = /data/cm\n"},
      {"present: the whole line replaced", "  a = 1\nab = 1\n", {{"a", "2"}}, "a = 2\nab = 1\n"},
      {"present with a comment: the comment stays",
       "b = 1 # keep me\n",
       {{"b", "2"}},
       "b = 2 # keep me\n"},
      {"a dotted name matches itself only",
       "aXb = 1\na.b = 1\n",
       {{"a.b", "9"}},
       "aXb = 1\na.b = 9\n"},
      {"shell and sed characters arrive literally",
       "v = 0\n",
       {{"v", "x&y/\\z $HOME `id` 'q' \"d\""}, {"w", "$(id)"}},
       "v = x&y/\\z $HOME `id` 'q' \"d\"\n\nw = $(id)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir dir;
    const std::string file = dir.Join("cm_agent.conf");
    // The temporary stream is destroyed at the semicolon, so the file is written and closed before
    // the task runs.
    std::ofstream(file) << c.before;
    auto ex = std::make_shared<BashExecutor>();
    auto task = NewTaskSetCMConf(file, c.set);
    task->SetExecutor(ex);
    EXPECT_OK(task->Execute(Context::Background(), logger::Default()));
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    // The file must match byte for byte, the blank separator line included.
    EXPECT_EQ(got.str(), c.after);
  }
}

TEST(ToolsTest, SetCMConfRefusesBadNames) {
  auto ex = std::make_shared<testing::FakeExecutor>();
  // The ";" fails the name pattern.
  auto task = NewTaskSetCMConf("/f", {{"a;rm", "1"}});
  task->SetExecutor(ex);
  Error err = task->Execute(Context::Background(), logger::Default());
  EXPECT_EQ(err.Message(), "invalid cm parameter name \"a;rm\"");
  // The name is refused before any command is sent.
  EXPECT_TRUE(ex->Commands().empty());
}

}  // namespace
}  // namespace halyx::taskv2
