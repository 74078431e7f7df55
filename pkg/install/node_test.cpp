// The per-node database set-up against fake hosts: what gs_guc receives, read back through
// the same two shell layers a host applies (the su argument, then the user's shell).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/executor/shell.h"
#include "pkg/install/fake_hosts_test.h"
#include "test/fakedb/testkit.h"
#include "test/testing/capture_logger.h"

namespace halyx::install::faketest {
namespace {

constexpr const char* kMemCmd = "MemTotal";

class NodeSetupTest : public FakeHostsTest {
 protected:
  // An application directory whose gs_guc prints each argument it gets on a line of its own,
  // NUL-separated, so the command texts can be run here as a host would run them.
  void SetUp() override {
    FakeHostsTest::SetUp();
    std::filesystem::create_directories(dir_.Join("app/bin"));
    testing::WriteFile(dir_.Join("app/bin/gs_guc"), "#!/bin/sh\nprintf '%s\\0' \"$@\"\n", 0755);
  }

  struct Setup {
    Error err;
    std::vector<std::string> guc_commands;  // the gs_guc command texts sent, in order
  };

  // Runs the "setup_db" chain of the node of `host` against fake hosts that report `kb`
  // of memory.
  Setup Run(v1::Config& cfg, const std::string& host, int64_t kb, Option opt = {},
            logger::LoggerPtr lg = nullptr) {
    cfg.Global->AppDir = dir_.Join("app");
    for (auto& s : cfg.DBServers) s->AppDir = cfg.Global->AppDir;
    for (const auto& s : cfg.DBServers) Fake(s->Host)->On(kMemCmd, std::to_string(kb));
    auto cinfo = clusterinfo::NewClusterInfo(&cfg, Factory());
    EXPECT_OK(cinfo);
    if (!cinfo.ok()) return {cinfo.error(), {}};
    clusterinfo::LogicNodePtr ln;
    for (const auto& n : (*cinfo)->LogicNodes()) {
      if (n->Host == host) ln = n;
    }
    EXPECT_TRUE(ln);
    if (!ln) return {Error::New("no node"), {}};
    LogicNodeInstaller node(std::make_shared<Option>(opt), *cinfo, ln, lg);
    node.SetVersionCfg({"Vorelin", "3.0.3", "", ""});
    node.SetPkgPath("/tmp/halyx-fake-1/pkg.tar.gz");
    node.SetKernelPkgName("Vorelin-3.0.3-Debian12-64bit.tar.gz");
    ResultQueue q(4);
    Setup out;
    out.err = node.SetupDB(Context::Background(), q);
    for (const std::string& c : Fake(host)->Commands()) {
      if (c.find("/bin/gs_guc' set ") != std::string::npos) out.guc_commands.push_back(c);
    }
    return out;
  }

  // The arguments gs_guc gets from `command` when the host's shells read it.
  std::vector<std::string> Args(const std::string& command) {
    auto r =
        fakedb::testkit::Exec({"/bin/bash", "-c", "su() { /bin/bash -c \"$4\"; }; " + command});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul; (nul = r.out.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(r.out.substr(start, nul - start));
    }
    return args;
  }

  // name -> value of every "-c name=value" in `args`.
  static std::map<std::string, std::string> Settings(const std::vector<std::string>& args) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "-c") continue;
      const std::string& kv = args[i + 1];
      out[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    return out;
  }
};

TEST_F(NodeSetupTest, ParametersReachGsGucUnchanged) {
  v1::Config cfg = Config({"primary", "standby"});
  const auto hosts = Hosts(cfg);
  // Values the database expects quoted, with blanks, dollars, quotes, backquotes and
  // backslashes: each must arrive as written.
  const std::map<std::string, std::string> own = {
      {"log_line_prefix", "'%m %u %d %r'"},
      {"search_path", "'a \"b\" $c, public'"},
      {"dynamic_library_path", "'$libdir'"},
      {"application_name", "'it''s `id` \\n'"},
      {"max_connections", "200"},
  };
  cfg.DBServers[0]->DBConf = own;
  Setup s = Run(cfg, hosts[0], 16 * 1024 * 1024);
  ASSERT_OK(s.err);
  ASSERT_EQ(s.guc_commands.size(), 2u);

  auto params = Args(s.guc_commands[0]);
  ASSERT_GE(params.size(), 3u);
  EXPECT_EQ(params[0], "set");
  EXPECT_EQ(params[1], "-D");
  EXPECT_EQ(params[2], cfg.DBServers[0]->DataDir);
  auto set = Settings(params);
  for (const auto& [k, v] : own) EXPECT_EQ(set[k], v) << k;
  EXPECT_EQ(set["port"], "26000");
  EXPECT_EQ(set["local_bind_address"], "'" + hosts[0] + "'");
  EXPECT_EQ(set["shared_buffers"], "3GB");  // the 16 GB tier
  EXPECT_EQ(set["wal_level"], "logical");
  EXPECT_EQ(set["replconninfo1"],
            "'localhost=" + hosts[0] +
                " localport=26001 localheartbeatport=26005 localservice=26004 remotehost=" +
                hosts[1] + " remoteport=26001 remoteheartbeatport=26005 remoteservice=26004'");
  for (int n = 2; n <= 7; ++n) EXPECT_EQ(set["replconninfo" + std::to_string(n)], "''");
  for (const auto& [k, v] : set) EXPECT_FALSE(v.empty()) << k;

  // Two access lines per node, each one argument.
  auto hba = Args(s.guc_commands[1]);
  std::vector<std::string> lines;
  for (size_t i = 0; i + 1 < hba.size(); ++i) {
    if (hba[i] == "-h") lines.push_back(hba[i + 1]);
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (const auto& h : hosts) {
    want.push_back("host    all    omm    " + h + "/32    trust");
    want.push_back("host    all    all    " + h + "/32    sha256");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST_F(NodeSetupTest, MemoryDecidesTheRecommendation) {
  struct Case {
    const char* name;
    int64_t kb;
    bool default_guc;
    std::string shared_buffers, max_connections;  // "" when not set at all
  } cases[] = {
      {"3 GB", 4194303, false, "", ""},
      {"4 GB fits no tier", 4 * 1024 * 1024, false, "", ""},
      {"5 GB", 5242880, false, "1GB", "500"},
      {"65 GB", 65LL * 1024 * 1024, false, "19GB", "3000"},
      {"the profile not asked for", 65LL * 1024 * 1024, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary"});
    Option opt;
    opt.DefaultGuc = c.default_guc;
    Setup s = Run(cfg, Hosts(cfg)[0], c.kb, opt);
    ASSERT_OK(s.err);
    ASSERT_FALSE(s.guc_commands.empty());
    auto set = Settings(Args(s.guc_commands[0]));
    EXPECT_EQ(set.count("shared_buffers") ? set["shared_buffers"] : "", c.shared_buffers);
    EXPECT_EQ(set.count("max_connections") ? set["max_connections"] : "", c.max_connections);
    for (const auto& [k, v] : set) {
      EXPECT_FALSE(v.empty()) << k;
      EXPECT_NE(v, "0GB") << k;
    }
    // A single instance never waits for a standby that does not exist.
    EXPECT_EQ(set["most_available_sync"], "on");
  }
}

TEST_F(NodeSetupTest, PasswordsTravelOnlyInScripts) {
  v1::Config cfg = Config({"primary", "standby"});
  const std::string host = Hosts(cfg)[0];
  Setup s = Run(cfg, host, 16 * 1024 * 1024);
  ASSERT_OK(s.err);
  size_t scripts_with_secrets = 0;
  for (const std::string& c : Fake(host)->Commands()) {
    const bool secret =
        c.find("Gauss@123") != std::string::npos || c.find("Omm@pass123") != std::string::npos;
    if (!secret) continue;
    EXPECT_EQ(c.rfind("script[", 0), 0u) << "a password on a command line: " << c;
    ++scripts_with_secrets;
  }
  // The user's password and the database password (gs_initdb) were both sent.
  EXPECT_GE(scripts_with_secrets, 2u);
}

// gs_initdb of a package built against another OpenSSL: the advice is given, read from the
// tool's own error.
TEST_F(NodeSetupTest, InitdbLinkErrorGivesTheAdvice) {
  auto lines = std::make_shared<testing::CaptureLogger>();
  v1::Config cfg = Config({"primary"});
  const std::string host = Hosts(cfg)[0];
  Fake(host)->On("gs_initdb",
                 "gs_initdb: symbol lookup error: libssl.so: undefined symbol: EVP_KDF_ctrl", 127);
  Setup s = Run(cfg, host, 16 * 1024 * 1024, {}, lines);
  ASSERT_TRUE(s.err);
  EXPECT_NE(s.err.Message().find("undefined symbol: EVP_KDF_ctrl"), std::string::npos)
      << s.err.Message();
  EXPECT_TRUE(lines->Has("Maybe you should use [openEuler] package to deploy.")) << lines->All();
}

// A failed set-up names where and why: the node's host and OS user, the task that failed (as
// the log names it) and the host's own error, whichever step it is; its result row carries
// the host's error.
TEST_F(NodeSetupTest, AFailedStepNamesTheNodeTheTaskAndTheError) {
  struct Row {
    const char* name;
    std::string command;  // the pattern of the command that fails
    std::string task;     // the task's own text
  } rows[] = {
      {"unpacking the package", "tar -x -p -f '/tmp/halyx-fake-1/pkg.tar.gz'",
       "extract pkg.tar.gz to dir /opt/fk/tool"},
      {"giving the data directory to the user", "chown  -R  'omm:omm' '/opt/fk/data'",
       "change /opt/fk/data owner to omm"},
      {"gs_initdb", "(?s)^script\\[omm\\]: .*gs_initdb",
       "the database is initializing, please wait a few minutes"},
      {"the access lines", "gs_guc' set -D '/opt/fk/data' -h ", "config pg_hba.conf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary"});
    const std::string host = Hosts(cfg)[0];
    Fake(host)->On(row.command, "tool: no space left on device", 1);
    Setup s = Run(cfg, host, 16 * 1024 * 1024);
    ASSERT_TRUE(s.err);
    const std::string want = host + "/omm: " + row.task + ": ";
    EXPECT_EQ(s.err.Message().substr(0, want.size()), want) << s.err.Message();
    EXPECT_NE(s.err.Message().find("tool: no space left on device"), std::string::npos)
        << s.err.Message();
  }
}

TEST_F(NodeSetupTest, UnreadableMemoryStopsBeforeAnyChange) {
  v1::Config cfg = Config({"primary"});
  const std::string host = Hosts(cfg)[0];
  Fake(host)->On(kMemCmd, "lots");
  Setup s = Run(cfg, host, 0);
  ASSERT_TRUE(s.err);
  EXPECT_NE(s.err.Message().find("lots"), std::string::npos) << s.err.Message();
  auto cmds = Fake(host)->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_NE(cmds[0].find(kMemCmd), std::string::npos);
}

// The CM set-up's rollback: the cron line that restarts the supervisor goes before the
// supervisor is stopped, or cron could start it again in between, from a directory the
// rollback then removes.
TEST_F(NodeSetupTest, CMRollbackRemovesTheCronLineBeforeTheSupervisorStops) {
  v1::Config cfg = Config({"primary"}, true);
  const std::string host = Hosts(cfg)[0];
  auto cinfo = clusterinfo::NewClusterInfo(&cfg, Factory());
  ASSERT_OK(cinfo);
  auto ln = (*cinfo)->LogicNodes().front();
  LogicNodeInstaller node(std::make_shared<Option>(), *cinfo, ln, nullptr);
  ResultQueue q(4);
  ASSERT_OK(node.SetupCM(Context::Background(), q));
  Fake(host)->ClearCommands();
  ASSERT_OK(node.Rollback(q));
  std::string all;
  for (const std::string& c : Fake(host)->Commands()) all += c + "\n";
  // The crontab edit that drops the line (taskv2::CronRemoveLineCmd), then the kill.
  const size_t cron = all.find("$0 \"\" != l \"\""), kill = all.find("xargs -r kill");
  ASSERT_NE(cron, std::string::npos) << all;
  ASSERT_NE(kill, std::string::npos) << all;
  EXPECT_LT(cron, kill) << all;
}

}  // namespace
}  // namespace halyx::install::faketest

namespace halyx::install::faketest {
namespace {

// A whole install on fake hosts whose set-up fails: its error names the node whose set-up
// failed (host, OS user, task, the host's error), leaves out the node cut short by it, and
// ends with what the rollback did.
class SetupFailureTest : public FakeHostsTest {
 protected:
  Outcome Install(v1::Config& cfg, Option opt) {
    auto made = fakedb::testkit::Exec({fakedb::testkit::Mkpkg(), "--out", dir_.Join("pkg")});
    EXPECT_EQ(made.status, 0) << made.out;
    opt.PkgPath = made.out.substr(0, made.out.find('\n'));
    opt.AssumeYes = true;
    opt.SkipPrintResult = true;
    opt.SkipCheckOS = true;
    opt.SkipCheckDistro = true;
    opt.PersistMetaOnError = true;
    for (const auto& h : Hosts(cfg)) {
      Fake(h)
          ->On("^id -u 'omm' > /dev/null 2>&1 && echo -n yes", "no")
          .On("lsof -nP -i :", "0")
          .On(kMemCmd, std::to_string(16 * 1024 * 1024));
    }
    return RunInstall(cfg, opt);
  }
};

TEST_F(SetupFailureTest, TheErrorNamesEachFailedNodeAndTheRollback) {
  const std::string initdb = "(?s)^script\\[omm\\]: .*gs_initdb";
  const std::string fix = "uninstall the cluster with delete_data and delete_user to remove it";
  struct Row {
    const char* name;
    std::vector<bool> fails;  // by host: its gs_initdb fails
    bool skip_rollback, rollback_fails;
    std::string outcome;  // how the error ends
  } rows[] = {
      {"one host, rolled back",
       {false, true},
       false,
       false,
       "; rolled back: what this install changed on the hosts is undone"},
      {"the rollback fails",
       {false, true},
       false,
       true,
       ": what it could not undo stays on the hosts; " + fix},
      {"no rollback asked for",
       {false, true},
       true,
       false,
       "; not rolled back (skip_rollback): the set-up stays on the hosts; " + fix},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    cfg.Global->ClusterName = "sf" + std::to_string(&row - rows);
    const auto hosts = Hosts(cfg);
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (row.fails[i]) {
        Fake(hosts[i])->On(initdb, "gs_initdb: no space left on device", 1);
      } else if (row.fails[1 - i]) {
        // The other node waits in gs_initdb until it is cut short by the failure.
        Fake(hosts[i])->OnDelay(initdb, std::chrono::seconds(30));
      }
    }
    if (row.rollback_fails) {
      Fake(hosts[1])->On("^rm -f '/opt/fk/app/bin/cluster_manual_start'", "rm: busy", 1);
    }
    Option opt;
    opt.SkipRollback = row.skip_rollback;
    Outcome o = Install(cfg, opt);
    ASSERT_TRUE(o.err);
    const std::string msg = o.err.Message();
    const std::string task = "the database is initializing, please wait a few minutes";
    // Each failed node in host order (the first one's error before the second's name).
    size_t at = 0;
    for (size_t i = 0; i < hosts.size(); ++i) {
      const std::string node = hosts[i] + "/omm: " + task + ": ";
      const size_t found = msg.find(node, at);
      EXPECT_EQ(found != std::string::npos, static_cast<bool>(row.fails[i])) << node << "\n" << msg;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(msg.rfind("setup db failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("gs_initdb: no space left on device"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("context canceled"), std::string::npos) << msg;
    ASSERT_GE(msg.size(), row.outcome.size());
    EXPECT_EQ(msg.substr(msg.size() - row.outcome.size()), row.outcome) << msg;
    if (row.rollback_fails) {
      EXPECT_NE(msg.find("the rollback failed (" + hosts[1] + "/omm: "), std::string::npos) << msg;
    }
  }
}

// A record that can no longer be written when the set-up begins (the disk filled since the
// configuration was saved) fails each node before it changes its host, and the install's
// error says so, node by node, as it says any other failure of the set-up.
TEST_F(SetupFailureTest, TheErrorNamesTheRecordThatCouldNotBeWritten) {
  v1::Config cfg = Config({"primary"});
  cfg.Global->ClusterName = "sfrec";
  const std::string host = Hosts(cfg)[0];
  Option opt;
  opt.BeforeSetup = [] {
    // Its file's place becomes a directory that holds something: no write replaces it.
    const std::string path = *metadata::ClusterPath("sfrec", metadata::kHostChangesFile);
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/blocked");
    return Error();
  };
  Outcome o = Install(cfg, opt);
  ASSERT_TRUE(o.err);
  const std::string msg = o.err.Message();
  EXPECT_EQ(msg.rfind("setup db failed: " + host +
                          "/omm: record what the install changed on "
                          "the hosts: ",
                      0),
            0u)
      << msg;
}

}  // namespace
}  // namespace halyx::install::faketest
