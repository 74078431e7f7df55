// Every command that edits a file on a host, run as it is sent (the builders' texts, through
// bash) on real files, one row a command:
//   (a) a file that cannot be rewritten (its directory, or the file alone, a read-only bind
//       mount in a mount namespace of its own): the command exits non-zero, names the file,
//       and leaves the file byte for byte as it was, with no new file beside it;
//   (b) the file a link into another directory, to a target of another owner with mode 0640:
//       the link stays the link, the target holds the edit and keeps its owner and mode;
//   (c) run twice: the second run changes nothing (the file is not even rewritten).
// The crontab edits the same way, on a crontab spool of their own (a tmpfs in the namespace).
// Needs root (mount namespaces); skipped without it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/command/edit.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/system.h"
#include "internal/task/taskv2/tools.h"
#include "internal/util/strings/strings.h"
#include "test/testing/fake_executor.h"
#include "test/testing/testing.h"

namespace halyx::taskv2 {
namespace {

namespace fs = std::filesystem;
using executor::ShellQuote;

struct Row {
  const char* name;
  // The files of the row's directory before the edit, relative to it; the first is the one
  // the edit changes.
  std::vector<std::pair<std::string, std::string>> files;
  // The command text for the row's directory (an absolute path without a trailing "/").
  std::function<std::string(const std::string& dir)> cmd;
  std::string want;  // the first file's text after the edit
};

const std::string kMark = "  # halyx added";
const std::string kNofile = "omm\tsoft\tnofile\t1000000" + kMark;
const std::string kNproc = "omm\thard\tnproc\tunlimited" + kMark;
// A directory no search-path file of this machine names.
const char kLibDir[] = "/opt/halyx-edits-test/lib";

std::string Q(const std::string& dir, const std::string& name) {
  return ShellQuote(dir + "/" + name);
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"limits: the lines it lacks are appended (a last line given its break)",
       {{"limits.conf", "* soft core 0\n" + kNofile}},
       [](const std::string& d) {
         return UlimitsAddCmd({kNofile, kNproc}, d + "/limits.conf");
       },
       "* soft core 0\n" + kNofile + "\n" + kNproc + "\n"},
      {"limits: the rollback's removal of its lines",
       {{"limits.conf", "* soft core 0\n" + kNofile + "\n" + kNproc + "\n# end\n"}},
       [](const std::string& d) {
         return UlimitsRemoveCmd({kNofile, kNproc}, true, d + "/limits.conf");
       },
       "* soft core 0\n# end\n"},
      {"limits: the uninstall's removal of the user's marked lines",
       {{"limits.conf",
         "omm soft nofile 5\n" + kNofile + "\nomm2\tsoft\tnofile\t1" + kMark + "\n"}},
       [](const std::string& d) { return RemoveUserLimitsCmd("omm", d + "/limits.conf"); },
       "omm soft nofile 5\nomm2\tsoft\tnofile\t1" + kMark + "\n"},
      {"cron.allow: the line added",
       {{"cron.allow", "dba"}},
       [](const std::string& d) {
         return CronAllowAddCmd("omm", d + "/cron.allow", d + "/cron.allow.halyx-made");
       },
       "dba\nomm\n"},
      {"cron.allow: the line removed, the file the DBA's",
       {{"cron.allow", "dba\nomm\nomm2\n"}},
       [](const std::string& d) {
         return CronAllowRemoveCmd("omm", d + "/cron.allow", d + "/cron.allow.halyx-made");
       },
       "dba\nomm2\n"},
      {"profile: the set-up's lines (the environment file, the source lines)",
       {{".bashrc", "alias ll='ls -l'"}, {".profile", "PATH=/x\n"}},
       [](const std::string& d) {
         return SetProfileScript("root", d, {"export HALYX_EDITS_T=1", "export B=$HALYX_EDITS_T"});
       },
       "alias ll='ls -l'\n" + ProfileSourceLine("") + "\n"},
      {"profile: the rollback of the set-up",
       {{".bashrc", "alias ll='ls -l'\n[SOURCE]\n"},
        {".halyx_vorelin_env", "export OLD=1\nexport A=1\n"}},
       [](const std::string& d) {
         return UnsetProfileScript(d, {"export A=1"}, true, true, {}, {".bashrc"}, {".bashrc"});
       },
       "alias ll='ls -l'"},
      {"profile: the uninstall's removal of the marked lines",
       {{".bashrc", "alias ll='ls -l'\n[SOURCE]\nexport X=1\n"},
        {".profile", "[SOURCE]\n"},
        {".halyx_vorelin_env", "export A=1\n"}},
       [](const std::string& d) { return RemoveProfileCmd(d, {}); },
       "alias ll='ls -l'\nexport X=1\n"},
      {"profile: the uninstall's removal of its block, amid another install's lines",
       {{".halyx_vorelin_env", "export OLD=1\nexport A=1\nexport B=$A\nexport NEW=1\n"},
        {".bashrc", "[SOURCE]\n"}},
       [](const std::string& d) {
         metadata::ProfileAdded added{.EnvMade = true, .Sourced = {".bashrc"}};
         added.Blocks.push_back(*ProfileBlock({"export A=1", "export B=$A"}));
         return RemoveAddedProfileScript(d, added);
       },
       "export OLD=1\nexport NEW=1\n"},
      {"profile: the uninstall's removal of the file it made, then of its source line",
       {{".bashrc", "alias ll='ls -l'\n[SOURCE]\n"}, {".halyx_vorelin_env", "export A=1\n"}},
       [](const std::string& d) {
         metadata::ProfileAdded added{
             .EnvMade = true, .Sourced = {".bashrc"}, .Newline = {".bashrc"}};
         added.Blocks.push_back(*ProfileBlock({"export A=1"}));
         return RemoveAddedProfileScript(d, added);
       },
       "alias ll='ls -l'"},
      {"ssh config: the cluster's block put in, an earlier one taken out",
       {{"config",
         "Host a\n" + SSHConfigBegin("c1") + "\nHost old\n" + SSHConfigEnd("c1") + "\nHost z\n"}},
       [](const std::string& d) {
         return SetSSHConfigBlockCmd(Q(d, "config"), "c1", {"Host *", "    User omm"});
       },
       "Host a\nHost z\n" + SSHConfigBegin("c1") + "\nHost *\n    User omm\n" + SSHConfigEnd("c1") +
           "\n"},
      {"ssh config: the cluster's block taken out",
       {{"config",
         "Host a\n" + SSHConfigBegin("c1") + "\nHost old\n" + SSHConfigEnd("c1") + "\nHost z\n"}},
       [](const std::string& d) { return RemoveSSHConfigBlockCmd(Q(d, "config"), "c1"); },
       "Host a\nHost z\n"},
      {"authorized keys: the cluster's keys put in place of its earlier ones",
       {{"authorized_keys", "ssh-ed25519 DBA dba\nssh-ed25519 OLD" + SSHKeyTag("c1")}},
       [](const std::string& d) {
         return SetSSHKeysCmd(Q(d, "authorized_keys"), "c1", {"ssh-ed25519 NEW"});
       },
       "ssh-ed25519 DBA dba\nssh-ed25519 NEW" + SSHKeyTag("c1") + "\n"},
      {"authorized keys: the cluster's keys taken out",
       {{"authorized_keys", "ssh-ed25519 DBA dba\nssh-ed25519 OLD" + SSHKeyTag("c1") + "\n"}},
       [](const std::string& d) { return RemoveSSHKeysCmd(Q(d, "authorized_keys"), "c1"); },
       "ssh-ed25519 DBA dba\n"},
      // An install writes and takes out only its own cluster's lines: a marked line of an
      // install from before the lines named their cluster, another cluster's line and a line
      // of the same address under another name stay where they are, through the install and
      // through its uninstall.
      {"hosts: the cluster's lines added, an untagged one of its host and another's kept",
       {{"hosts", "127.0.0.1 localhost\n10.0.0.1  h1" + kMark + "\n10.0.0.9  x" + HostsTag("c2") +
                      "\n10.0.0.2  h2" + HostsTag("c2") + "\n10.0.0.2  db2\n"}},
       [](const std::string& d) {
         return SetHostsLinesCmd("c1", {{"10.0.0.1", "h1"}, {"10.0.0.2", "h2"}}, d + "/hosts");
       },
       "127.0.0.1 localhost\n10.0.0.1  h1" + kMark + "\n10.0.0.9  x" + HostsTag("c2") +
           "\n10.0.0.2  h2" + HostsTag("c2") + "\n10.0.0.2  db2\n10.0.0.1  h1" + HostsTag("c1") +
           "\n10.0.0.2  h2" + HostsTag("c1") + "\n"},
      {"hosts: the cluster's earlier lines replaced, wherever they stood",
       {{"hosts", "10.0.0.7  old" + HostsTag("c1") + "\n127.0.0.1 localhost\n10.0.0.1  h1" +
                      HostsTag("c1") + "\n10.0.0.1  h1" + HostsTag("c10") + "\n"}},
       [](const std::string& d) {
         return SetHostsLinesCmd("c1", {{"10.0.0.1", "h1"}}, d + "/hosts");
       },
       "127.0.0.1 localhost\n10.0.0.1  h1" + HostsTag("c10") + "\n10.0.0.1  h1" + HostsTag("c1") +
           "\n"},
      {"hosts: the uninstall's removal of the cluster's lines, the others kept",
       {{"hosts", "127.0.0.1 localhost\n10.0.0.1  h1" + kMark + "\n10.0.0.1  h1" + HostsTag("c1") +
                      "\n10.0.0.9  x" + HostsTag("c2") + "\n10.0.0.2  db2\n10.0.0.2  h2" +
                      HostsTag("c1") + "\n"}},
       [](const std::string& d) { return RemoveHostsLinesCmd("c1", d + "/hosts"); },
       "127.0.0.1 localhost\n10.0.0.1  h1" + kMark + "\n10.0.0.9  x" + HostsTag("c2") +
           "\n10.0.0.2  db2\n"},
      {"library search path: the directory appended",
       {{"libc.conf", "/usr/local/lib\n"}},
       [](const std::string& d) { return CLibAddCmd(kLibDir, d + "/libc.conf"); },
       std::string("/usr/local/lib\n") + kLibDir + "\n"},
      {"cm configuration: an absent parameter appended",
       {{"cm_agent.conf", "log_dir_size = 5\n"}},
       [](const std::string& d) { return SetCMConfCmd(d + "/cm_agent.conf", "log_dir", "/cm"); },
       "log_dir_size = 5\n\nlog_dir = /cm\n"},
      {"cm configuration: a parameter replaced",
       {{"cm_agent.conf", "a = 1\nab = 1\n"}},
       [](const std::string& d) { return SetCMConfCmd(d + "/cm_agent.conf", "a", "2"); },
       "a = 2\nab = 1\n"},
      {"cm configuration: a parameter replaced, its comment kept",
       {{"cm_agent.conf", "b = 1 # keep me\n"}},
       [](const std::string& d) { return SetCMConfCmd(d + "/cm_agent.conf", "b", "2"); },
       "b = 2 # keep me\n"},
  };
  return rows;
}

// The row's text with the source line of its directory in place of "[SOURCE]".
std::string Text(const std::string& text, const std::string& dir) {
  std::string out = text;
  const std::string source = ProfileSourceLine(dir);
  for (size_t at; (at = out.find("[SOURCE]")) != std::string::npos;) {
    out.replace(at, 8, source);
  }
  return out;
}

// The row's expected text; a source line of the (empty) home "" is the directory's.
std::string Want(const Row& row, const std::string& dir) {
  std::string out = Text(row.want, dir);
  const std::string blank = ProfileSourceLine("");
  if (size_t at = out.find(blank); at != std::string::npos) {
    out.replace(at, blank.size(), ProfileSourceLine(dir));
  }
  return out;
}

struct Stat {
  bool link = false;
  std::string target;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t ino = 0;
  timespec mtime{};
};

Stat StatOf(const std::string& path) {
  Stat s;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    s.link = true;
    s.target = fs::read_symlink(path).string();
  }
  if (stat(path.c_str(), &st) == 0) {
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode & 07777;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
  }
  return s;
}

// The names in `dir`, and the text of each regular file (through links).
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    out[name] = fs::is_regular_file(e.path()) ? testing::ReadFile(e.path().string()) : "";
  }
  return out;
}

// Lays out `row`'s files in `dir`.
void Lay(const Row& row, const std::string& dir) {
  fs::create_directories(dir);
  for (const auto& [name, text] : row.files) testing::WriteFile(dir + "/" + name, Text(text, dir));
}

bool Root() { return geteuid() == 0; }

// `cmd` in a mount namespace of its own where `ro` is a read-only bind mount of itself.
executor::ExecResult RunReadOnly(const std::string& ro, const std::string& cmd) {
  return testing::RunLocalBash(
      "unshare -m bash -c " + ShellQuote("mount --bind -o ro " + ShellQuote(ro) + " " +
                                         ShellQuote(ro) + " && exec bash -c " + ShellQuote(cmd)),
      "edit on a read-only mount");
}

TEST(EditsTest, AFileThatCannotBeRewrittenStaysAsItWasAndTheCommandFails) {
  if (!Root()) GTEST_SKIP() << "needs root for mount namespaces";
  for (const Row& row : Rows()) {
    for (const bool whole_dir : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (whole_dir ? " / its directory" : " / the file"));
      testing::ScopedTempDir tmp;
      const std::string dir = tmp.Join("d");
      Lay(row, dir);
      const std::string file = dir + "/" + row.files.front().first;
      const auto before = Contents(dir);
      auto r = RunReadOnly(whole_dir ? dir : file, row.cmd(dir));
      ASSERT_TRUE(r.err) << r.output;
      // Named: the file, or (a read-only directory) the first file of it that the command
      // could not change.
      EXPECT_NE(r.output.find(whole_dir ? dir + "/" : file), std::string::npos) << r.output;
      if (whole_dir) {
        EXPECT_EQ(Contents(dir), before);
      } else {
        EXPECT_EQ(testing::ReadFile(file), before.at(row.files.front().first));
        // No new file is left beside it.
        for (const auto& [name, text] : Contents(dir)) {
          EXPECT_EQ(name.find(".halyx-"), std::string::npos) << name;
        }
      }
    }
  }
}

TEST(EditsTest, ALinkStaysALinkAndItsTargetKeepsItsOwnerAndMode) {
  if (!Root()) GTEST_SKIP() << "needs root to give a file another owner";
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    testing::ScopedTempDir tmp;
    const std::string dir = tmp.Join("d"), other = tmp.Join("dotfiles");
    Lay(row, dir);
    fs::create_directories(other);
    const std::string name = row.files.front().first;
    const std::string link = dir + "/" + name, target = other + "/" + name + ".real";
    fs::rename(link, target);
    fs::create_symlink("../dotfiles/" + name + ".real", link);
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    auto r = testing::RunLocalBash(row.cmd(dir), "edit through a link");
    ASSERT_OK(r.err) << r.output;
    const Stat s = StatOf(link);
    EXPECT_TRUE(s.link);
    EXPECT_EQ(s.target, "../dotfiles/" + name + ".real");
    EXPECT_EQ(testing::ReadFile(target), Want(row, dir));
    EXPECT_EQ(s.uid, 65534u);
    EXPECT_EQ(s.gid, 65534u);
    EXPECT_EQ(s.mode, 0640u);
    for (const auto& [n, text] : Contents(other)) {
      EXPECT_EQ(n.find(".halyx-"), std::string::npos) << n;
    }
  }
}

TEST(EditsTest, ASecondRunChangesNothing) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    testing::ScopedTempDir tmp;
    const std::string dir = tmp.Join("d");
    Lay(row, dir);
    const std::string file = dir + "/" + row.files.front().first;
    auto first = testing::RunLocalBash(row.cmd(dir), "first run");
    ASSERT_OK(first.err) << first.output;
    EXPECT_EQ(testing::ReadFile(file), Want(row, dir));
    const auto after = Contents(dir);
    const Stat s1 = StatOf(file);
    auto second = testing::RunLocalBash(row.cmd(dir), "second run");
    ASSERT_OK(second.err) << second.output;
    EXPECT_EQ(Contents(dir), after);
    const Stat s2 = StatOf(file);
    EXPECT_EQ(s2.ino, s1.ino) << "rewritten";
    EXPECT_EQ(s2.mtime.tv_sec, s1.mtime.tv_sec);
    EXPECT_EQ(s2.mtime.tv_nsec, s1.mtime.tv_nsec);
  }
}

// The helper itself: a missing file that gets no text is not made; one that gets text is
// made with the runner's umask; a filter that fails changes nothing and names the file.
TEST(EditsTest, TheHelperOnMissingFilesAndFailingFilters) {
  testing::ScopedTempDir tmp;
  const std::string f = tmp.Join("f");
  auto run = [](const std::string& cmd) { return testing::RunLocalBash(cmd, "halyx_edit"); };
  ASSERT_OK(run(command::EditCmd(ShellQuote(f), command::LinesFilter({"x"}, {}))).err);
  EXPECT_FALSE(fs::exists(f));
  ASSERT_OK(
      run(command::EditCmd(ShellQuote(tmp.Join("no/such")), command::LinesFilter({"x"}, {}))).err);
  ASSERT_OK(
      run("umask 027; " + command::EditCmd(ShellQuote(f), command::LinesFilter({}, {"a"}))).err);
  EXPECT_EQ(testing::ReadFile(f), "a\n");
  EXPECT_EQ(StatOf(f).mode, 0640u);
  auto bad = run(command::EditCmd(ShellQuote(f), "false"));
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.output.find("halyx: " + f + " not edited"), std::string::npos) << bad.output;
  EXPECT_EQ(testing::ReadFile(f), "a\n");
  EXPECT_EQ(Contents(tmp.path()).size(), 1u);
  auto dir = run(command::EditCmd(ShellQuote(tmp.path()), command::LinesFilter({}, {"a"})));
  ASSERT_TRUE(dir.err);
  EXPECT_NE(dir.output.find("is not a regular file"), std::string::npos) << dir.output;
  // Lines compared as text, pattern and shell characters as they are.
  testing::WriteFile(f, "a.b\n");
  ASSERT_OK(
      run(command::EditCmd(ShellQuote(f), command::LinesFilter({}, {"a*b", "a.b", "$(x) 'q'"})))
          .err);
  EXPECT_EQ(testing::ReadFile(f), "a.b\na*b\n$(x) 'q'\n");
}

// ---------------------------------------------------------------------------------------
// Crontabs: root's, on a spool of the namespace's own (a tmpfs over the machine's), so the
// machine's crontabs are never touched.

struct CronRow {
  const char* name;
  std::string before;  // root's crontab; "" for none
  std::string cmd;
  std::string want;  // "" for none
};

const std::vector<CronRow>& CronRows() {
  const std::string monitor =
      "*/1 * * * * [ -f ~/.profile ] && . ~/.profile; . ~/.halyx_vorelin_env; setsid nohup "
      "'/opt/a/app'/bin/om_monitor -L '/opt/a/log' </dev/null >/dev/null 2>&1 &";
  static const std::vector<CronRow> rows = {
      {"the supervisor line appended", "0 1 * * * /usr/bin/dba-job\n",
       CronAddLineCmd("root", monitor), "0 1 * * * /usr/bin/dba-job\n" + monitor + "\n"},
      {"the line appended to no crontab", "", CronAddLineCmd("root", monitor), monitor + "\n"},
      {"the line removed as text, the DBA's stay", "0 1 * * * a.b\n" + monitor + "\n",
       CronRemoveLineCmd("root", monitor), "0 1 * * * a.b\n"},
      {"the uninstall's removal of the supervisor line", monitor + "\n0 2 * * * x\n",
       CronRemoveSupervisorCmd("root"), "0 2 * * * x\n"},
      {"the last line removed: no crontab left", monitor + "\n", CronRemoveSupervisorCmd("root"),
       ""},
  };
  return rows;
}

// Runs `steps` (bash) in a mount namespace whose crontab spool is a fresh tmpfs holding
// `before` as root's crontab; "ro" in `steps` is a shell function that makes the spool
// read-only, "show" one that prints root's crontab and its spool file's inode and mtime.
executor::ExecResult InCronSpool(const std::string& before, const std::string& steps) {
  const std::string spool = "/var/spool/cron/crontabs";
  std::string setup = "set -u; mount -t tmpfs -o mode=1730 tmpfs " + spool + " && chgrp crontab " +
                      spool + " || exit 99; ";
  if (!before.empty()) {
    setup += "printf '%s' " + ShellQuote(before) + " | crontab - || exit 98; ";
  }
  setup += "ro() { mount -o remount,ro " + spool + "; }; show() { crontab -l 2>/dev/null; " +
           "stat -c '%i %Y' " + spool + "/root 2>/dev/null; echo end; }; ";
  return testing::RunLocalBash("unshare -m bash -c " + ShellQuote(setup + steps), "crontab");
}

// crontab(1) with the spool and group laid out as Debian has them, which InCronSpool mounts
// over and gives its group.
bool HasCron() {
  return Root() && fs::exists("/usr/bin/crontab") && fs::is_directory("/var/spool/cron/crontabs") &&
         getgrnam("crontab") != nullptr;
}

TEST(EditsTest, ACrontabThatCannotBeRewrittenStaysAndTheCommandFails) {
  if (!HasCron()) GTEST_SKIP() << "needs root and a Debian crontab spool";
  for (const CronRow& row : CronRows()) {
    SCOPED_TRACE(row.name);
    auto r = InCronSpool(row.before, "a=$(show); ro; out=$(" + row.cmd +
                                         " 2>&1); s=$?; b=$(show); echo \"status $s\"; [ \"$a\" "
                                         "= \"$b\" ] && echo same || echo changed; printf '%s\\n' "
                                         "\"$out\"");
    ASSERT_OK(r.err) << r.output;
    EXPECT_EQ(r.output.find("status 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nsame\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("halyx: the crontab of root not edited"), std::string::npos)
        << r.output;
  }
}

TEST(EditsTest, ACrontabEditRunTwiceChangesNothingTheSecondTime) {
  if (!HasCron()) GTEST_SKIP() << "needs root and a Debian crontab spool";
  for (const CronRow& row : CronRows()) {
    SCOPED_TRACE(row.name);
    // crontab(1) installs a new spool file each time: the same inode is the same file.
    auto r = InCronSpool(row.before, row.cmd + " || exit 1; a=$(show); " + row.cmd +
                                         " || exit 2; b=$(show); [ \"$a\" = \"$b\" ] && echo "
                                         "same || echo changed; crontab -l 2>/dev/null; true");
    ASSERT_OK(r.err) << r.output;
    const std::string out = r.output + "\n";
    ASSERT_TRUE(out.starts_with("same\n")) << r.output;
    EXPECT_EQ(out.substr(5), row.want);
  }
}

}  // namespace
}  // namespace halyx::taskv2
