// Command texts of the builders against the fake executor, and what the values become after
// every shell layer, run through a real bash with su and the tools replaced by stubs.
#include "internal/command/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "internal/command/words.h"
#include "internal/executor/shell.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::command {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

using Run = std::function<executor::ExecResult(executor::Executor&)>;

// Wraps the cm_ctl builder so that a case runs against whichever executor the test hands it. The
// config is copied into the lambda, and the command is built anew on each call.
Run CmCtl(CmCtlCmdConfig cfg) {
  return
      [cfg](executor::Executor& ex) { return NewCmCtlCmd(cfg).Execute(Context::Background(), ex); };
}
// Unlike the other two helpers, this builder can fail, for example on an empty node name. Its
// error then becomes the result with empty output and nothing is executed, so such a case records
// no command.
Run InitDB(GsInitDBCmdCfg cfg) {
  return [cfg](executor::Executor& ex) -> executor::ExecResult {
    auto c = NewGsInitDBCmd(cfg);
    if (!c.ok()) return {"", c.error()};
    return c->Execute(Context::Background(), ex);
  };
}
// The user builder, wrapped the same way. Name and secret checks happen inside Execute, so the
// failing rows still go through Execute, and they record no command because the check fails before
// anything runs.
Run User(UserCmdConfig cfg) {
  return
      [cfg](executor::Executor& ex) { return NewUserCmd(cfg).Execute(Context::Background(), ex); };
}

// A canned reply for the fake executor: a command matching `pattern` yields `output` and `status`.
// The last row uses "^$" to match the empty command. The rows without rules expect every command
// to succeed.
struct Rule {
  std::string pattern, output;
  int status;
};

// The user's deletion: its group goes with it only when no other user has it as primary.
const char kDel[] =
    "{ [ ! -f '/etc/sudoers.d/omm' ] || rm -f '/etc/sudoers.d/omm'; } && { k=$(getent group 'omm' "
    "| cut "
    "-d: -f3,4); if [ -n \"$k\" ] && ! getent passwd | awk -F: -v g=\"${k%%:*}\" -v u='omm' '$4 == "
    "g && $1 != u { f = 1 } END { exit !f }'; then k=; fi; } && { userdel -rf 'omm' || [ $? -eq 6 "
    "]; } && if [ -n \"$k\" ] && ! getent group 'omm' >/dev/null; then m=$(printf '%s' \"${k#*:}\" "
    "| tr , '\\n' | grep -vxF -e 'omm' | paste -sd, -); groupadd -g \"${k%%:*}\" 'omm' && if [ -n "
    "\"$m\" ]; then gpasswd -M \"$m\" 'omm' >/dev/null; fi; fi";
// Same as kDel except that userdel gets -f without -r, so the home directory stays.
const char kDelKeepHome[] =
    "{ [ ! -f '/etc/sudoers.d/omm' ] || rm -f '/etc/sudoers.d/omm'; } && { k=$(getent group 'omm' "
    "| cut "
    "-d: -f3,4); if [ -n \"$k\" ] && ! getent passwd | awk -F: -v g=\"${k%%:*}\" -v u='omm' '$4 == "
    "g && $1 != u { f = 1 } END { exit !f }'; then k=; fi; } && { userdel -f 'omm' || [ $? -eq 6 "
    "]; } && if [ -n \"$k\" ] && ! getent group 'omm' >/dev/null; then m=$(printf '%s' \"${k#*:}\" "
    "| tr , '\\n' | grep -vxF -e 'omm' | paste -sd, -); groupadd -g \"${k%%:*}\" 'omm' && if [ -n "
    "\"$m\" ]; then gpasswd -M \"$m\" 'omm' >/dev/null; fi; fi";
// With KeepGroup the awk test is gone, so k is never cleared. The restore step therefore remakes
// the group, with the gid and the other members read by getent, whenever userdel has taken it.
const char kDelKeepGroup[] =
    "{ [ ! -f '/etc/sudoers.d/omm' ] || rm -f '/etc/sudoers.d/omm'; } && { k=$(getent group 'omm' "
    "| cut "
    "-d: -f3,4); } && { userdel -rf 'omm' || [ $? -eq 6 ]; } && if [ -n \"$k\" ] && ! getent group "
    "'omm' >/dev/null; then m=$(printf '%s' \"${k#*:}\" | tr , '\\n' | grep -vxF -e 'omm' | paste "
    "-sd, -); groupadd -g \"${k%%:*}\" 'omm' && if [ -n \"$m\" ]; then gpasswd -M \"$m\" 'omm' "
    ">/dev/null; fi; fi";

// One table row. `commands` is compared after Shown, so an uploaded script counts only by its
// first line. `err` is the full message, including the "failed to create/delete os user" wrapping
// that UserCmd::Execute adds.
struct Case {
  const char* name;
  Run run;
  std::vector<Rule> rules;
  std::vector<std::string> commands;  // exactly what ran; a script as its first line
  std::string err;                    // "" for success
};

// Holds a blank, $, a backquote, both quote marks and a backslash. "Zq9" is the marker that Texts
// searches for in recorded commands and error messages.
const std::string kPw = "Zq9 $a`b'c\"d\\e";

// A recorded script shows as its header line only; the scripts are checked on their own.
std::vector<std::string> Shown(const std::vector<std::string>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    // The fake records an uploaded script as one string beginning "script[", then the OS user, "]:
    // " and the script. Only the text up to the first line break is kept, so the initdb password
    // row for omm shows as "script[omm]: #!/usr/bin/env bash".
    out.push_back(c.rfind("script[", 0) == 0 ? c.substr(0, c.find('\n')) : c);
  }
  return out;
}

const std::vector<Case>& Cases() {
  // Worked values in the rows: ten minutes give "-t 600"; 90400 ms becomes 90.4 as a double, and
  // %.0f prints 90. A zero node ID and an empty zone add nothing. cm_ctl goes through su with
  // double quotes, while initdb goes through su with single quotes, each inner quote written as
  // '\''. IgnoreErr's two spaces before the redirect stay inside the su quotes.
  static const std::vector<Case> cases = {
      {"cm_ctl: tool and verb alone",
       CmCtl({.Action = "stop", .AppDir = "/opt/app"}),
       {},
       {"'/opt/app/bin/cm_ctl' stop"},
       ""},
      {"cm_ctl: every field, as a user",
       CmCtl({.Action = "start",
              .User = "omm",
              .AppDir = "/opt/app",
              .DataDir = "/data/dn1",
              .Timeout = minutes(10),
              .NodeID = 2,
              .AzName = "AZ1"}),
       {},
       {R"(su - 'omm' -c "'/opt/app/bin/cm_ctl' start -D '/data/dn1' -n 2 -t 600 -z 'AZ1'")"},
       ""},
      {"cm_ctl: zero node and time-out add nothing; 90.4 s gives 90",
       CmCtl({.Action = "stop", .AppDir = "/a", .Timeout = milliseconds(90400)}),
       {},
       {"'/a/bin/cm_ctl' stop -t 90"},
       ""},
      {"cm_ctl: discarded output sits inside the su quotes",
       CmCtl({.Action = "stop", .User = "omm", .AppDir = "/a", .IgnoreErr = true}),
       {},
       {R"(su - 'omm' -c "'/a/bin/cm_ctl' stop  > /dev/null 2>&1 || true")"},
       ""},
      {"cm_ctl: output and error come back unchanged",
       CmCtl({.Action = "stop", .AppDir = "/a"}),
       {{"cm_ctl", "cm down", 1}},
       {"'/a/bin/cm_ctl' stop"},
       "exit status 1.err: cm down"},

      {"initdb: no password, as a user",
       InitDB({.AppDir = "/opt/app",
               .DataDir = "/data",
               .NodeName = "dn_1",
               .XlogDir = "/wal",
               .OSUser = "omm"}),
       {},
       {R"(su - 'omm' -c ''\''/opt/app/bin/gs_initdb'\'' --nodename '\''dn_1'\'' --no-locale --encoding=UTF-8 -D '\''/data'\'' -X '\''/wal'\''')"},
       ""},
      {"initdb: options the builder sets are dropped, a given locale kept",
       InitDB({.AppDir = "/a",
               .NodeName = "dn_1",
               .Opts = {"-D /x", " --locale=C", "-E UTF8", "--pwpasswd=x", "-w"}}),
       {},
       {"'/a/bin/gs_initdb' --nodename 'dn_1' '--locale=C' '-E' 'UTF8' --encoding=UTF-8"},
       ""},
      {"initdb: a password goes through a script, never a command",
       InitDB({.AppDir = "/a",
               .DataDir = "/d",
               .NodeName = "dn_1",
               .OSUser = "omm",
               .DBPassword = kPw}),
       {},
       {"script[omm]: #!/usr/bin/env bash"},
       ""},
      {"initdb: empty node name",
       InitDB({.AppDir = "/a", .DataDir = "/d"}),
       {},
       {},
       "nodename cannot be empty"},
      {"initdb: a password with a line break is refused",
       InitDB({.AppDir = "/a", .NodeName = "dn_1", .DBPassword = "a\nroot:b"}),
       {},
       {},
       "database password holds a line break or NUL character"},

      {"user add: plain",
       User({.Action = "add", .Username = "omm", .Group = "dbgrp"}),
       {},
       {"id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'dbgrp' && useradd -m -s '/bin/bash' -g "
        "'dbgrp' 'omm')"},
       ""},
      {"user add: own group, home, shell, sudoer",
       User({.Action = "add",
             .Username = "omm",
             .Home = "/home/o m",
             .Shell = "/bin/sh",
             .Sudoer = true}),
       {},
       {"id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'omm' && useradd -m -d'/home/o m' -s "
        "'/bin/sh' -g 'omm' 'omm') && echo 'omm ALL=(ALL) NOPASSWD:ALL' > '/etc/sudoers.d/omm'"},
       ""},
      {"user add: a password goes through a script",
       User({.Action = "add", .Username = "omm", .Password = kPw}),
       {},
       {"script[]: #!/usr/bin/env bash"},
       ""},
      {"user add: failure is wrapped, output kept",
       User({.Action = "add", .Username = "omm"}),
       {{"useradd", "useradd: boom", 1}},
       {"id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'omm' && useradd -m -s '/bin/bash' -g "
        "'omm' 'omm')"},
       "failed to create os user 'omm': exit status 1.err: useradd: boom"},
      {"user add: a bad name runs nothing",
       User({.Action = "add", .Username = "om;m"}),
       {},
       {},
       "failed to create os user 'om;m': invalid os user name \"om;m\""},
      {"user add: a bad group runs nothing",
       User({.Action = "add", .Username = "omm", .Group = "g/../x"}),
       {},
       {},
       "failed to create os user 'omm': invalid os group name \"g/../x\""},
      {"user add: a password with a line break is refused unseen",
       User({.Action = "add", .Username = "omm", .Password = "a\nroot:b"}),
       {},
       {},
       "failed to create os user 'omm': password holds a line break or NUL character"},
      {"user del", User({.Action = "del", .Username = "omm"}), {}, {kDel}, ""},
      {"user del keeping a group that was there: no check of other users",
       User({.Action = "del", .Username = "omm", .KeepGroup = true}),
       {},
       {kDelKeepGroup},
       ""},
      {"user del keeping the home: no -r",
       User({.Action = "del", .Username = "omm", .KeepHome = true}),
       {},
       {kDelKeepHome},
       ""},
      {"user del: failure is wrapped",
       User({.Action = "del", .Username = "omm"}),
       {{"userdel", "", 8}},
       {kDel},
       "failed to delete os user 'omm': exit status 8.cmd: " + std::string(kDel)},
      {"user: other action runs an empty command, error unwrapped",
       User({.Action = "mod", .Username = "omm"}),
       {{"^$", "no", 2}},
       {""},
       "exit status 2.err: no"},
  };
  return cases;
}

// Each row gets a fresh FakeExecutor, so recorded commands never mix between rows. The row's rules
// are installed, the builder runs, and then the message, the recorded commands and the output are
// compared.
TEST(CommandTest, Texts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::FakeExecutor ex;
    for (const auto& r : c.rules) ex.On(r.pattern, r.output, r.status);
    auto res = c.run(ex);
    // A success compares as the empty string, so a row whose err is "" demands no error at all.
    EXPECT_EQ(res.err ? res.err.Message() : "", c.err);
    EXPECT_EQ(Shown(ex.Commands()), c.commands);
    // Output is checked only for rules that fail with some output. The builders must hand the
    // failed command's output back unchanged, including through UserCmd's error wrapping.
    for (const auto& rule : c.rules) {
      if (rule.status != 0 && !rule.output.empty()) {
        EXPECT_EQ(res.output, rule.output);
      }
    }
    // A password may stand in an uploaded script, nowhere else, errors included.
    for (const auto& cmd : ex.Commands()) {
      // Every recorded command that is not an uploaded script must be free of the marker. Scripts
      // are exempt because they are where the password is meant to stand.
      if (cmd.rfind("script[", 0) != 0) {
        EXPECT_EQ(cmd.find("Zq9"), std::string::npos) << cmd;
      }
    }
    // The line-break refusals must name the fault without quoting the secret, whose second line in
    // those rows is "root:b".
    EXPECT_EQ(res.err.Message().find("Zq9"), std::string::npos);
    EXPECT_EQ(res.err.Message().find("root:b"), std::string::npos);
  }
}

// String() is what callers show. For initdb it refers to the password only as "$pwfile". For the
// user add it ends in the name of the shell function that Script defines, never the password
// itself.
TEST(CommandTest, StringsHoldNoPassword) {
  auto init = NewGsInitDBCmd({.AppDir = "/a", .NodeName = "dn_1", .DBPassword = kPw});
  ASSERT_OK(init);
  EXPECT_EQ(init->String(),
            "'/a/bin/gs_initdb' --nodename 'dn_1' --no-locale --encoding=UTF-8 --pwfile "
            "\"$pwfile\"");
  auto user = NewUserCmd({.Action = "add", .Username = "omm", .Password = kPw});
  EXPECT_EQ(user.String(),
            "id -u 'omm' > /dev/null 2>&1 || (groupadd -f 'omm' && useradd -m -s '/bin/bash' -g "
            "'omm' 'omm' && halyx_set_password)");
  // NewUserCmd fills an empty Group with the user name and stores that changed config.
  EXPECT_EQ(user.config.Group, "omm");
}

// SplitWords follows shell quoting without expanding anything. Quotes are removed and adjacent
// pieces join into one word, and a backslash keeps the next character. $ and backquotes stay
// literal, an unclosed quote runs to the end, and '' yields one empty word rather than none.
TEST(CommandTest, SplitWords) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  -E   UTF8 ", {"-E", "UTF8"}},
      {"--locale=\"en US\"", {"--locale=en US"}},
      {"'a b'\"c\\\"d\"e\\ f", {"a bc\"de f"}},
      {"$HOME `x`", {"$HOME", "`x`"}},
      {"'open", {"open"}},
      {"''", {""}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SplitWords(in), want);
  }
}

// ---------------------------------------------------------------------------------------
// Through real shells: the executor's bash -c "...", su (a function running bash -c on its
// command, as a login shell does) and the tool itself (a stub printing what it got).

class ShellLayers : public ::testing::Test {
 protected:
  // The app directory's name holds a blank, $x and single quotes, so each tool path must survive
  // every shell layer as one word.
  void SetUp() override {
    dir_ = std::make_unique<testing::ScopedTempDir>();
    app_ = dir_->Join("app $x 'q'");
    ASSERT_EQ(system(("mkdir -p " + executor::ShellQuote(app_ + "/bin")).c_str()), 0);
    // Each argument in brackets; for --pwfile also the file's mode and content.
    const std::string stub =
        "#!/bin/bash\n"
        "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
        "while [ $# -gt 0 ]; do if [ \"$1\" = --pwfile ]; then "
        "printf ' mode=%s pw=<%s>' \"$(stat -c %a \"$2\")\" \"$(cat \"$2\")\"; "
        "echo \"$2\" > \"$(dirname \"$0\")/pwfile-path\"; fi; shift; done\n";
    // cm_ctl and gs_initdb share the stub. Besides printing its bracketed arguments, the stub
    // writes the --pwfile path to pwfile-path beside itself, and the password test reads that file
    // after the run.
    for (const char* tool : {"cm_ctl", "gs_initdb"}) {
      const std::string p = app_ + "/bin/" + tool;
      std::ofstream(p) << stub;
      chmod(p.c_str(), 0755);
    }
  }

  // Runs `script` with bash after the stubs of su and the user tools; combined output.
  std::string Bash(const std::string& script, const std::string& prelude = "") {
    const std::string file = dir_->Join("run.sh");
    // su becomes a function that runs its fourth argument with bash -c, which matches how the
    // builders call su - user -c "...". export -f makes it visible to the nested bash that each
    // layer starts.
    std::ofstream(file) << "su() { bash -c \"$4\"; }\nexport -f su\n" << prelude << "\n" << script;
    // 2>&1 folds stderr into the captured text, so any stray error message breaks an
    // expected-output comparison; the exit status is not checked.
    FILE* p = popen(("bash " + executor::ShellQuote(file) + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads until fread returns 0, so the whole output is kept whatever the chunk sizes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
  }
  // A command as the executor sends it.
  std::string Line(const std::string& cmd) { return executor::CommandLine(cmd, false, {"LANG=C"}); }

  // Recreated for each test in SetUp, so every test has its own app directory and run.sh.
  std::unique_ptr<testing::ScopedTempDir> dir_;
  std::string app_;
};

// The data directory holds a command substitution, backquotes, both quotes and a backslash-n. The
// stub must print it verbatim inside its brackets.
TEST_F(ShellLayers, CmCtlValuesArriveUnchanged) {
  const std::string data = "/d $(touch /tmp/halyx-pwned) `id` \"q\" 'x' \\n";
  // An empty user runs the line directly. "omm" wraps it in su, which adds one more round of shell
  // parsing that the values must survive.
  for (const char* user : {"", "omm"}) {
    SCOPED_TRACE(user);
    auto cmd = NewCmCtlCmd(
        {.Action = "stop", .User = user, .AppDir = app_, .DataDir = data, .AzName = "AZ 1"});
    // Line adds the executor's wrapping with LANG=C. With no time-out or node ID set, only -D and
    // -z follow the verb.
    EXPECT_EQ(Bash(Line(cmd.String())), "[stop][-D][" + data + "][-z][AZ 1]");
  }
}

TEST_F(ShellLayers, InitDBValuesAndPasswordArriveUnchanged) {
  const std::string data = "/d $(x) `y` \"q\" 'z'";
  // Without a password the command line itself goes through su.
  auto plain = NewGsInitDBCmd({.AppDir = app_,
                               .DataDir = data,
                               .NodeName = "dn 1",
                               .OSUser = "omm",
                               .Opts = {"--locale=\"en US\""}});
  ASSERT_OK(plain);
  // Execute on the fake captures the su-wrapped line exactly as it would be sent, and that line is
  // then replayed through real bash.
  testing::FakeExecutor fake;
  ASSERT_OK(plain->Execute(Context::Background(), fake).err);
  ASSERT_EQ(fake.Commands().size(), 1u);
  // A --locale among the options means --no-locale is not added. SplitWords has already removed
  // its double quotes, so the word arrives as --locale=en US.
  EXPECT_EQ(Bash(Line(fake.Commands()[0])),
            "[--nodename][dn 1][--locale=en US][--encoding=UTF-8][-D][" + data + "]");

  // With one, the script writes it to a private file that is gone after the run.
  auto pw =
      NewGsInitDBCmd({.AppDir = app_, .DataDir = data, .NodeName = "dn_1", .DBPassword = kPw});
  ASSERT_OK(pw);
  // The script creates its password file with mktemp in its own directory, so that directory is
  // made 0700 here.
  const std::string script_dir = dir_->Join("scriptdir");
  ASSERT_EQ(mkdir(script_dir.c_str(), 0700), 0);
  std::ofstream(script_dir + "/s.sh") << pw->Script();
  // No OS user is set, so the script runs directly under bash.
  const std::string out = Bash("bash " + executor::ShellQuote(script_dir + "/s.sh"));
  std::ifstream path_file(app_ + "/bin/pwfile-path");
  std::string pwfile;
  std::getline(path_file, pwfile);
  // The file must lie in the script's directory, under the pw. prefix given to mktemp.
  EXPECT_EQ(pwfile.rfind(script_dir + "/pw.", 0), 0u) << pwfile;
  EXPECT_EQ(out, "[--nodename][dn_1][--no-locale][--encoding=UTF-8][-D][" + data + "][--pwfile][" +
                     pwfile + "] mode=600 pw=<" + kPw + ">");
  struct stat st {};
  // The script's EXIT trap removes the file when the script ends, so stat must fail afterwards.
  EXPECT_NE(stat(pwfile.c_str(), &st), 0) << "password file left behind";
}

// Runs the add script twice against shell functions that replace id, groupadd, useradd and
// chpasswd.
TEST_F(ShellLayers, UserAddSetsPasswordOnlyForANewUser) {
  // The user tools as functions: "id" finds the user when the marker file exists.
  const std::string marker = dir_->Join("exists");
  // id succeeds only while the marker file exists, and that decides whether the subshell with
  // groupadd, useradd and the password function runs.
  const std::string prelude = "id() { [ -f " + executor::ShellQuote(marker) +
                              " ]; }\n"
                              "groupadd() { echo \"groupadd $*\"; }\n"
                              "useradd() { echo \"useradd $*\"; }\n"
                              "chpasswd() { echo \"chpasswd<$(cat)>\"; }\n"
                              "export -f id groupadd useradd chpasswd\n";
  auto cmd = NewUserCmd({.Action = "add", .Username = "omm", .Group = "dbgrp", .Password = kPw});
  const std::string script = dir_->Join("user.sh");
  std::ofstream(script) << cmd.Script();
  EXPECT_EQ(Bash("bash " + executor::ShellQuote(script), prelude),
            "groupadd -f dbgrp\nuseradd -m -s /bin/bash -g dbgrp omm\nchpasswd<omm:" + kPw + ">\n");
  // Creating the marker makes id succeed, so || short-circuits and the second run prints nothing:
  // no group, no user and no password change.
  std::ofstream(marker) << "";
  EXPECT_EQ(Bash("bash " + executor::ShellQuote(script), prelude), "")
      << "an existing user was changed";
}

}  // namespace
}  // namespace halyx::command
