// The doubles as the service calls them, run locally in temporary data directories: the
// command forms and outputs of gs_initdb, gs_guc, gs_ctl and gsql, the server as a real
// detached process, and fail files.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fakedb/common.h"
#include "test/fakedb/fixture.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/testkit.h"

namespace fakedb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::Exec;
using testkit::ParseQuery;
using testkit::Read;
using testkit::Write;

// Each case runs in a fresh directory that "@D" stands for. A failing case must leave no
// fakedb.state in it. A passing case must have the listed state entries, no trace of the password,
// and a data directory of mode 0700.
TEST_F(ToolsTest, InitdbOptionsAndPassword) {
  std::string pwfile = tmp_ / "pw";
  // The first line, with its quotes, dollar sign and space, is the password, and the second line
  // must be ignored: the "pwfile" case expects the hash of the first line alone, without its
  // newline.
  Write(pwfile, "pa$s w`o'rd\"\nsecond line ignored\n", 0600);
  std::string open_pwfile = tmp_ / "pw_open";
  // Mode 0644 gives group and world read access, which is what the "password file readable by
  // others" case expects to be refused.
  Write(open_pwfile, "Gauss@123\n", 0644);
  std::string full = tmp_ / "full";
  // Holding one file, this directory already exists and is not empty; the case passes it directly
  // rather than through "@D".
  std::filesystem::create_directories(full);
  Write(full + "/x", "");

  struct Case {
    std::string name;
    std::vector<std::string> args;  // "@D" is the case's own data directory
    int status;
    // HasSubstr with an empty string matches any output, so a case with "" checks only the status.
    std::string output;                                      // part of the output
    // Only the listed keys are compared: a case with no --encoding expects SQL_ASCII, --no-locale
    // expects C, and both "UTF-8" spellings are recorded as UTF8.
    std::vector<std::pair<std::string, std::string>> state;  // expected fakedb.state entries
  };
  const std::vector<Case> cases = {
      {"pwfile",
       {"--nodename", "dn_1", "--no-locale", "--encoding=UTF-8", "-D", "@D", "--pwfile=" + pwfile},
       0,
       "Success",
       {{"nodename", "dn_1"},
        {"encoding", "UTF8"},
        {"locale", "C"},
        {"password_sha256", Sha256Hex("pa$s w`o'rd\"")}}},
      {"pwpasswd keeps every character",
       {"--nodename", "dn_2", "-D", "@D", "--pwpasswd", "a$b`c'd\"e\\f g"},
       0,
       "Success",
       {{"password_sha256", Sha256Hex("a$b`c'd\"e\\f g")}, {"encoding", "SQL_ASCII"}}},
      {"documented encoding form and a locale",
       {"--nodename=dn_3", "-D", "@D", "-w", "Gauss@123", "-E=UTF-8", "--locale=en_US.UTF-8"},
       0,
       "",
       {{"encoding", "UTF8"}, {"locale", "en_US.UTF-8"}}},
      {"no node name", {"-D", "@D", "-w", "Gauss@123"}, 1, "--nodename", {}},
      {"no password", {"--nodename", "dn_1", "-D", "@D"}, 1, "no password given", {}},
      {"password file readable by others",
       {"--nodename", "dn_1", "-D", "@D", "--pwfile", open_pwfile},
       1,
       "has group or world access",
       {}},
      {"missing password file",
       {"--nodename", "dn_1", "-D", "@D", "--pwfile", tmp_ / "nope"},
       1,
       "could not open file",
       {}},
      {"data directory not empty",
       {"--nodename", "dn_1", "-D", full, "-w", "Gauss@123"},
       1,
       "exists but is not empty",
       {}},
      {"unknown option",
       {"--nodename", "dn_1", "-D", "@D", "-w", "x", "--bogus"},
       1,
       "invalid option",
       {}},
      {"locale and no-locale",
       {"--nodename", "dn_1", "-D", "@D", "-w", "x", "--locale=C", "--no-locale"},
       1,
       "cannot be given together",
       {}},
      {"bad encoding",
       {"--nodename", "dn_1", "-D", "@D", "-w", "x", "--encoding=KLINGON"},
       1,
       "not a valid server encoding",
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a directory that does not exist yet (init0, init1, ...), so no
    // case sees what an earlier one wrote.
    std::string dir = tmp_ / ("init" + std::to_string(n++));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "@D" ? dir : a);
    auto r = Tool("gs_initdb", args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.output));
    if (c.status != 0) {
      if (dir != full) {
        EXPECT_FALSE(Exists(dir + "/fakedb.state"));
      }
      continue;
    }
    KV st = ReadKV(dir + "/fakedb.state");
    for (const auto& [k, v] : c.state) EXPECT_EQ(st[k], v) << k;
    // Only the pwpasswd case's password contains "a$b"; for the other cases the check passes
    // trivially.
    EXPECT_THAT(st["initdb_options"], Not(HasSubstr("a$b"))) << "the password is never recorded";
    struct stat sb;
    ASSERT_EQ(stat(dir.c_str(), &sb), 0);
    // The 0700 mode also matters later: gs_ctl start refuses a data directory with group or world
    // access (see StartRefusals).
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  }
}

TEST_F(ToolsTest, InitdbWalDirectoryIsLinked) {
  std::string dir = tmp_ / "d", wal = tmp_ / "wal";
  // -X puts the WAL in a separate directory; the data directory gets a pg_xlog symbolic link to
  // it, and the state records the same path.
  auto r = Tool("gs_initdb", {"--nodename", "dn_1", "-D", dir, "-X", wal, "-w", "Gauss@123"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(std::filesystem::read_symlink(dir + "/pg_xlog").string(), wal);
  EXPECT_EQ(ReadKV(dir + "/fakedb.state")["xlogdir"], wal);
}

TEST_F(ToolsTest, GucSetsParametersAndAccessLines) {
  std::string dir = InitDB("d", testkit::FreePort());
  // The forms the install runs: values with quotes and a dollar sign, a commented default
  // that becomes active, a repeated setting that is replaced, access lines.
  auto r = Tool("gs_guc", {"set", "-D", dir, "-c", "dynamic_library_path='$libdir'", "-c",
                           "max_wal_senders=16", "-c", "max_connections=500", "-h",
                           "host    all    omm    10.0.0.1/32    trust", "-h",
                           "host    all    all    10.0.0.1/32    sha256"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Success to perform gs_guc!"));
  KV conf = ReadConf(dir + "/postgresql.conf");
  EXPECT_EQ(conf["dynamic_library_path"], "'$libdir'");
  EXPECT_EQ(conf["max_wal_senders"], "16");
  EXPECT_EQ(conf["max_connections"], "500");
  std::string text = Read(dir + "/postgresql.conf");
  // The commented default line became the active setting instead of a second line being added.
  EXPECT_THAT(text, Not(HasSubstr("#max_wal_senders")))
      << "the commented default became the setting";
  // The value set here must replace the existing max_connections line, not sit beside it.
  EXPECT_THAT(text, Not(HasSubstr("max_connections = 200")));

  // The same key (type, database, user, address) replaces its line.
  r = Tool("gs_guc", {"set", "-D", dir, "-h", "host all omm 10.0.0.1/32 sha256"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string hba = Read(dir + "/pg_hba.conf");
  EXPECT_THAT(hba, HasSubstr("host all omm 10.0.0.1/32 sha256"));
  EXPECT_THAT(hba, Not(HasSubstr("omm    10.0.0.1/32    trust")));
  EXPECT_THAT(hba, HasSubstr("host    all    all    10.0.0.1/32    sha256"));

  r = Tool("gs_guc", {"check", "-D", dir, "-c", "max_wal_senders"});
  EXPECT_EQ(r.status, 0);
  // check prints the parameter as name=value, here the 16 set above.
  EXPECT_THAT(r.out, HasSubstr("gs_guc check: max_wal_senders=16:"));

  // Refusals change nothing, also of the parameters before the bad one.
  std::string before_conf = Read(dir + "/postgresql.conf"), before_hba = Read(dir + "/pg_hba.conf");
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"-c", "work_mem=64MB", "-c", "bad name=1"}, "The name of parameter"},
           {{"-c", "work_mem=64MB", "-c", "noequals"}, "is incorrect"},
           {{"-c", "work_mem="}, "The value of parameter"},
           {{"-h", "host all omm 10.0.0.1/32 plaintext"}, "invalid authentication method"},
           {{"-h", "hots all omm 10.0.0.1/32 trust"}, "invalid connection type"},
       }) {
    SCOPED_TRACE(b.message);
    std::vector<std::string> args = {"set", "-D", dir};
    args.insert(args.end(), b.args.begin(), b.args.end());
    r = Tool("gs_guc", args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(b.message));
    EXPECT_EQ(Read(dir + "/postgresql.conf"), before_conf);
    EXPECT_EQ(Read(dir + "/pg_hba.conf"), before_hba);
  }
}

TEST_F(ToolsTest, GucEncryptWritesPrivateCipherFiles) {
  std::string out = tmp_ / "certs";
  std::filesystem::create_directories(out);
  // Each mode writes a <mode>.key.cipher and a <mode>.key.rand file into the -D directory; both
  // must be non-empty and mode 0600.
  for (const char* mode : {"server", "client"}) {
    SCOPED_TRACE(mode);
    auto r = Tool("gs_guc", {"encrypt", "-M", mode, "-K", "Gauss@123", "-D", out});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* ext : {".key.cipher", ".key.rand"}) {
      struct stat sb;
      ASSERT_EQ(stat((out + "/" + mode + ext).c_str(), &sb), 0) << ext;
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
      EXPECT_GT(sb.st_size, 0);
    }
    EXPECT_THAT(Read(out + "/" + mode + ".key.cipher"), Not(HasSubstr("Gauss@123")));
  }
  // Missing -K and a mode other than server or client must each fail.
  EXPECT_NE(Tool("gs_guc", {"encrypt", "-M", "server", "-D", out}).status, 0) << "no key";
  EXPECT_NE(Tool("gs_guc", {"encrypt", "-M", "both", "-K", "k", "-D", out}).status, 0);
}

// The server is a real process: detached from the caller (own session, no terminal, stdio
// not the caller's pipe), named as the server executable, listening on its port, ended by
// gs_ctl stop.
TEST_F(ToolsTest, ServerIsADetachedProcessThatStopEnds) {
  int port = testkit::FreePort();
  std::string dir = InitDB("d", port);
  // Options after -o go to the server; --securitymode shows up as securitymode=on in
  // fakedb.running.
  auto r = Start(dir, "primary", {"-o", "--securitymode"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server started"));

  auto pid = RunningPid(dir);
  ASSERT_TRUE(pid);
  std::string proc = "/proc/" + std::to_string(*pid);
  // Without a product in version.cfg the server runs as vorelin; compare
  // ServerExecutableFollowsTheProduct.
  EXPECT_EQ(strings::TrimSpace(Read(proc + "/comm")), "vorelin");
  EXPECT_THAT(Read(proc + "/cmdline"), HasSubstr(bin_ + "/vorelin"));
  EXPECT_NE(getsid(*pid), getsid(0));
  // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so fields are
  // counted from two characters past the last ')'. Index 0 is then the state, and index 4 is
  // tty_nr, which is 0 for a process with no controlling terminal.
  std::vector<std::string> stat =
      strings::Fields(Read(proc + "/stat").substr(Read(proc + "/stat").rfind(')') + 2));
  ASSERT_GT(stat.size(), 5u);
  EXPECT_EQ(stat[4], "0") << "no controlling terminal";
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0").string(), "/dev/null");
  EXPECT_THAT(std::filesystem::read_symlink(proc + "/fd/1").string(), HasSubstr("/pg_log/"));
  EXPECT_TRUE(testkit::PortOpen("127.0.0.1", port));
  EXPECT_EQ(ReadKV(dir + "/fakedb.running")["securitymode"], "on");

  // The service's own status probe.
  std::string probe = bin_ + "/gs_ctl -D " + dir + " status >/dev/null 2>&1 && echo 0 || echo 3";
  EXPECT_EQ(strings::TrimSpace(testkit::Sh(probe).out), "0");
  // A second start on a running data directory must fail with status 1 and leave the first server
  // alone.
  r = Start(dir, "primary");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("another server might be running"));

  r = Tool("gs_ctl", {"-D", dir, "stop", "-m", "immediate"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server stopped"));
  // After a successful stop the process, the listening port and postmaster.pid are all gone, and
  // status reports 3.
  EXPECT_FALSE(Alive(*pid));
  EXPECT_FALSE(testkit::PortOpen("127.0.0.1", port));
  EXPECT_FALSE(Exists(dir + "/postmaster.pid"));
  EXPECT_EQ(strings::TrimSpace(testkit::Sh(probe).out), "3");
  r = Tool("gs_ctl", {"-D", dir, "status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.out, HasSubstr("no server running"));
  // Stopping a server that is already stopped is an error (status 1), not a silent success.
  r = Tool("gs_ctl", {"-D", dir, "stop", "-m", "fast"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Is server running?"));
}

// A server killed outright (pkill of the user's processes, a host reset) leaves its pid
// file and socket behind; neither stops the next start.
TEST_F(ToolsTest, KilledServerLeavesNoObstacle) {
  int port = testkit::FreePort();
  std::string dir = InitDB("d", port);
  ASSERT_EQ(Start(dir, "primary").status, 0);
  auto pid = RunningPid(dir);
  ASSERT_TRUE(pid);
  // SIGKILL gives the server no chance to clean up, so its pid file and socket stay behind, as the
  // next asserts check.
  kill(*pid, SIGKILL);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Alive(*pid); }))
      << "server " << *pid << " still runs 30 s after SIGKILL";
  ASSERT_TRUE(Exists(dir + "/postmaster.pid"));
  // The Unix socket lies in tmp_, named after the port, which is also the -h directory gsql uses.
  ASSERT_TRUE(Exists(tmp_ / (".s.PGSQL." + std::to_string(port))));
  // A stale pid file whose process is dead still counts as not running.
  EXPECT_EQ(Tool("gs_ctl", {"-D", dir, "status"}).status, 3);
  auto r = Start(dir, "primary");
  ASSERT_EQ(r.status, 0) << r.out;
  // value_or(*pid) turns a missing pid into the old one, so "no server after restart" also fails
  // this check.
  EXPECT_NE(RunningPid(dir).value_or(*pid), *pid);
  EXPECT_EQ(ParseQuery(Tool("gs_ctl", {"-D", dir, "query"}).out).state, "Normal");
}

TEST_F(ToolsTest, ForcedStateIsReported) {
  std::string dir = InitDB("d", testkit::FreePort());
  ASSERT_EQ(Start(dir, "primary").status, 0);
  struct Case {
    std::string file, state, detail;
  };
  // The file holds either one word, used as both state and detail, or "state|detail"; a trailing
  // newline is allowed. The role still comes from the start mode.
  for (const Case& c : std::vector<Case>{{"Coredump\n", "Coredump", "Coredump"},
                                         {"Starting|Catchup", "Starting", "Catchup"}}) {
    SCOPED_TRACE(c.file);
    Write(dir + "/.fakedb_force_state", c.file);
    testkit::QueryState q = ParseQuery(Tool("gs_ctl", {"-D", dir, "query"}).out);
    EXPECT_EQ(q.role, "primary");
    EXPECT_EQ(q.state, c.state);
    EXPECT_EQ(q.detail, c.detail);
  }
  unlink((dir + "/.fakedb_force_state").c_str());
  EXPECT_EQ(ParseQuery(Tool("gs_ctl", {"-D", dir, "query"}).out).state, "Normal");
}

TEST_F(ToolsTest, StartRefusals) {
  int port = testkit::FreePort();
  std::string dir = InitDB("d", port);
  std::string open_dir = InitDB("open", testkit::FreePort());
  // Widening the mode to 0755 makes the group-or-world-access check at start fail.
  chmod(open_dir.c_str(), 0755);
  std::string busy = InitDB("busy", testkit::FreePort());
  // busy is set to the port of dir, which is started before the loop and holds that port, so
  // starting busy cannot bind.
  ASSERT_EQ(Tool("gs_guc", {"set", "-D", busy, "-c", "port=" + std::to_string(port)}).status, 0);
  struct Case {
    std::string name, dir;
    std::vector<std::string> args;
    std::string message;
  };
  ASSERT_EQ(Start(dir, "primary").status, 0);
  // The cases on dir hit a server that is already running, so they must be refused on their
  // arguments (mode is case-sensitive, the timeout must be numeric) before any running-server
  // check.
  for (const Case& c : std::vector<Case>{
           {"mode in capitals", dir, {"-M", "Primary"}, "invalid server mode"},
           {"timeout not a number", dir, {"-M", "primary", "-t", "ten"}, "invalid timeout"},
           {"not initialised", tmp_ / "none", {"-M", "primary"}, "does not exist"},
           {"open data directory", open_dir, {"-M", "primary"}, "has group or world access"},
           {"port taken", busy, {"-M", "primary"}, "could not bind"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-D", c.dir, "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool("gs_ctl", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    // dir's own server keeps running through these cases, so the no-server check applies only to
    // the other directories.
    if (c.dir != dir) {
      EXPECT_FALSE(RunningPid(c.dir));
    }
  }
  // An unknown shutdown mode is rejected without touching the running server.
  auto r = Tool("gs_ctl", {"-D", dir, "stop", "-m", "smartest"});
  EXPECT_THAT(r.out, HasSubstr("unrecognized shutdown mode"));
  EXPECT_TRUE(RunningPid(dir));
}

TEST_F(ToolsTest, ServerExecutableFollowsTheProduct) {
  // The first line of version.cfg names the product; gs_initdb records it in the state, and the
  // server then runs as gaussdb instead of vorelin.
  Write(tmp_ / "app/version.cfg", "openGauss-3.1.0\n92.298\nabc123\n");
  std::string dir = InitDB("d", testkit::FreePort());
  EXPECT_EQ(ReadKV(dir + "/fakedb.state")["product"], "openGauss");
  ASSERT_EQ(Start(dir, "primary").status, 0);
  auto pid = RunningPid(dir);
  ASSERT_TRUE(pid);
  EXPECT_EQ(strings::TrimSpace(Read("/proc/" + std::to_string(*pid) + "/comm")), "gaussdb");
}

TEST_F(ToolsTest, GsqlAnswersTheServiceStatements) {
  int port = testkit::FreePort();
  std::string dir = InitDB("d", port);
  ASSERT_EQ(Start(dir, "primary").status, 0);
  // -h names the socket directory, -t -A give bare unaligned rows, and -c comes last so that the
  // lambda can append the statement after it.
  std::vector<std::string> base = {"-U", "omm",       "-d", "postgres", "-p", std::to_string(port),
                                   "-h", tmp_.path(), "-t", "-A",       "-c"};
  auto gsql = [&](const std::string& sql) {
    std::vector<std::string> args = base;
    args.push_back(sql);
    return Tool("gsql", args);
  };
  std::string user = CurrentUser();
  struct Case {
    std::string sql;
    int status;
    std::string out;
  };
  // Successful queries print bare values. The wal sender and receiver views are empty on a lone
  // primary. Unknown columns, unknown roles and unsupported statements exit 1 with the server's
  // error text.
  for (const Case& c : std::vector<Case>{
           {"SELECT 1", 0, "1\n"},
           {"select pg_is_in_recovery();", 0, "f\n"},
           {"SHOW port", 0, std::to_string(port) + "\n"},
           {"SELECT sender_pid,channel FROM pg_stat_get_wal_senders()", 0, ""},
           {"SELECT receiver_pid FROM pg_stat_get_wal_receiver()", 0, ""},
           {"SELECT no_such_column FROM pg_stat_get_wal_senders()", 1,
            "ERROR:  column \"no_such_column\" does not exist\n"},
           {"ALTER ROLE nobody_here PASSWORD 'x'", 1,
            "ERROR:  role \"nobody_here\" does not exist\n"},
           {"DROP TABLE t", 1, "ERROR:  syntax error at or near \"DROP\"\n"},
           {"ALTER ROLE " + user + " PASSWORD 'New''Pass$1'", 0, "ALTER ROLE\n"},
       }) {
    SCOPED_TRACE(c.sql);
    auto r = gsql(c.sql);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // The doubled quote in 'New''Pass$1' is SQL for a single quote, so the stored hash is of
  // New'Pass$1.
  EXPECT_EQ(ReadKV(dir + "/fakedb.state")["password_sha256"], Sha256Hex("New'Pass$1"));

  // SQL on standard input keeps a password off the command line.
  std::vector<std::string> args(base.begin(), base.end() - 1);
  auto r = Tool("gsql", args, "ALTER ROLE " + user + " PASSWORD 'via;stdin';\nSELECT 1;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // Both statements run in order and each prints its own result line; the semicolon inside the
  // quoted password does not split the statement.
  EXPECT_EQ(r.out, "ALTER ROLE\n1\n");
  EXPECT_EQ(ReadKV(dir + "/fakedb.state")["password_sha256"], Sha256Hex("via;stdin"));

  // -h with an address goes over TCP.
  r = Tool("gsql", {"-p", std::to_string(port), "-h", "127.0.0.1", "-t", "-A", "-c", "SELECT 1"});
  EXPECT_EQ(r.out, "1\n");

  ASSERT_EQ(Tool("gs_ctl", {"-D", dir, "stop", "-m", "fast"}).status, 0);
  r = gsql("SELECT 1");
  // Being unable to connect exits 2, unlike SQL errors, which exit 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("could not connect to server"));
}

TEST_F(ToolsTest, FailFilesGiveTheirErrors) {
  int port = testkit::FreePort();
  std::string dir = InitDB("d", port);
  struct Case {
    std::string name;
    std::string where;  // "data", "bin" or "host"
    std::string file;
    std::string content;
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out;
    bool once;
  };
  // Fail files are named after the tool and, for some tools, the subcommand or the statement's
  // first word. A .once suffix removes the file after use. Leading "#fakedb" lines set the exit
  // code (1 by default) or send the text to stdout, and the rest is printed with a newline.
  for (const Case& c : std::vector<Case>{
           {"gs_ctl start",
            "data",
            ".fakedb_fail_gs_ctl_start",
            "#fakedb exit 7\nFATAL:  could not create semaphores: No space left on device",
            "gs_ctl",
            {"-D", dir, "start", "-M", "primary"},
            7,
            "FATAL:  could not create semaphores: No space left on device\n",
            false},
           {"default exit code",
            "data",
            ".fakedb_fail_gs_ctl_status",
            "broken",
            "gs_ctl",
            {"-D", dir, "status"},
            1,
            "broken\n",
            false},
           {"once",
            "data",
            ".fakedb_fail_gs_guc_set.once",
            "#fakedb exit 3\nonce only",
            "gs_guc",
            {"set", "-D", dir, "-c", "work_mem=1MB"},
            3,
            "once only\n",
            true},
           {"gsql from the bin directory",
            "bin",
            ".fakedb_fail_gsql_alter",
            "ERROR:  permission denied",
            "gsql",
            {"-p", std::to_string(port), "-h", tmp_.path(), "-c", "ALTER ROLE x PASSWORD 'y'"},
            1,
            "ERROR:  permission denied\n",
            false},
           {"host-wide directory",
            "host",
            ".fakedb_fail_gs_initdb",
            "gs_initdb: could not create directory",
            "gs_initdb",
            {"-D", tmp_.path() + "/fresh", "--nodename", "dn_1", "-w", "Gauss@123"},
            1,
            "gs_initdb: could not create directory\n",
            false},
           {"on stdout",
            "bin",
            ".fakedb_fail_cm_ctl_query",
            "#fakedb stdout\n#fakedb exit 0\ncm_ctl: can't connect to cm_server.",
            "cm_ctl",
            {"query", "-v", "-C", "-i"},
            0,
            "cm_ctl: can't connect to cm_server.\n",
            false},
       }) {
    SCOPED_TRACE(c.name);
    std::string host = tmp_.path() + "/host-fail";
    std::filesystem::create_directories(host);
    ::setenv("FAKEDB_HOST_FAIL_DIR", host.c_str(), 1);
    std::string path = (c.where == "data" ? dir : c.where == "bin" ? bin_ : host) + "/" + c.file;
    Write(path, c.content);
    auto r = Tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A .once file must be consumed by the run, and every other fail file must stay.
    EXPECT_EQ(Exists(path), !c.once);
    unlink(path.c_str());
    ::unsetenv("FAKEDB_HOST_FAIL_DIR");
  }
  // The host-wide fail on gs_initdb stops it before it creates anything in the new directory.
  EXPECT_FALSE(Exists(tmp_.path() + "/fresh/PG_VERSION"));
  // "#fakedb sleep" holds the tool back first (for time-outs and cancellation).
  Write(dir + "/.fakedb_fail_gs_ctl_query", "#fakedb sleep 0.4\nslow");
  uint64_t t0 = NowMs();
  auto slow = Tool("gs_ctl", {"-D", dir, "query"});
  // "#fakedb sleep 0.4" must hold the tool back for at least 400 ms before it prints its text.
  EXPECT_GE(NowMs() - t0, 400u);
  EXPECT_EQ(slow.out, "slow\n");
  unlink((dir + "/.fakedb_fail_gs_ctl_query").c_str());

  // Once the file is gone the tool works again, and nothing started while it was there.
  EXPECT_FALSE(RunningPid(dir));
  EXPECT_EQ(Tool("gs_guc", {"set", "-D", dir, "-c", "work_mem=1MB"}).status, 0);

  // A fail file named after the server executable makes the server die at start; gs_ctl
  // reports it with the server's log.
  Write(dir + "/.fakedb_fail_vorelin", "could not map anonymous shared memory");
  auto r = Start(dir, "primary");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("could not start server"));
  EXPECT_THAT(r.out, HasSubstr("could not map anonymous shared memory"));
  EXPECT_FALSE(RunningPid(dir));
}

TEST_F(ToolsTest, ToolsRefuseRoot) {
  // The refusal can only be seen when the test runs as root; otherwise the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Clearing FAKEDB_ALLOW_ROOT makes the tools apply the root check.
  unsetenv("FAKEDB_ALLOW_ROOT");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"gs_ctl", {"-D", tmp_ / "d", "status"}},
           {"gs_initdb", {"--nodename", "dn_1", "-D", tmp_ / "d", "-w", "Gauss@123"}}}) {
    SCOPED_TRACE(tool);
    auto r = Tool(tool, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("cannot be run as root"));
  }
  // Set back to 1 after the loop so that later tests running as root can use the tools; EXPECT
  // failures do not end the test, so this line is always reached.
  setenv("FAKEDB_ALLOW_ROOT", "1", 1);
}

}  // namespace
}  // namespace fakedb
