// The pre-checks against fake hosts: the commands sent, how the answers are read, and that
// a failed check stops the install before anything is changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/install/fake_hosts_test.h"
#include "test/testing/capture_logger.h"

namespace halyx::install::faketest {
namespace {

using namespace std::chrono_literals;

class PreCheckTest : public FakeHostsTest {
 protected:
  // Installs `cfg` with every check but the host checks; the package does not exist, so
  // an install whose pre-checks pass stops right after them.
  Outcome Install(v1::Config& cfg, Option opt, logger::LoggerPtr lg = nullptr) {
    opt.AssumeYes = true;
    opt.SkipPrintResult = true;
    opt.SkipCheckOS = true;
    opt.PersistMetaOnError = true;
    opt.PkgPath = dir_.Join("no-such-package.tar.gz");
    return RunInstall(cfg, opt, std::move(lg));
  }

  static bool PassedPreChecks(const Error& e) {
    return e && e.Message().find("no-such-package.tar.gz") != std::string::npos;
  }

  // What a Debian x86_64 host answers to the platform detection, with `model` as CPU.
  static void AnswerPlatform(testing::FakeExecutor& f, const std::string& model,
                             const std::string& arch = "x86_64") {
    f.On("cat /etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n")
        .On("^getconf LONG_BIT$", "64")
        .On("^uname -m$", arch)
        .On("^for item in yum apt", "apt")
        .On("^command -v lscpu", "/usr/bin/lscpu")
        .On("^lscpu \\| grep", " " + model + "\n");
  }

  // The ports a host was asked about, in order.
  static std::vector<std::string> Probed(const testing::FakeExecutor& f) {
    std::vector<std::string> out;
    for (const std::string& c : f.Commands()) {
      size_t at = c.find("lsof -nP -i :");
      if (at == std::string::npos) continue;
      at += 13;
      out.push_back(c.substr(at, c.find(' ', at) - at));
    }
    return out;
  }
};

TEST_F(PreCheckTest, UserCheckReadsTheAnswer) {
  const std::string cmd = "id -u 'omm' > /dev/null 2>&1 && echo -n yes || echo -n no";
  struct Case {
    const char* name;
    bool skip_create;
    std::string answer;
    int status;
    std::string err;  // part of the pipeline error; "" when the check passes
  } cases[] = {
      {"a new user that does not exist", false, "no", 0, ""},
      {"a new user that exists", false, "yes", 0, "user omm already exist"},
      {"a kept user that exists", true, "yes", 0, ""},
      {"a kept user that does not exist", true, "no", 0, "user omm not exist"},
      {"an answer that is neither", false, "Welcome!\nno", 0, "unexpected answer"},
      {"an empty answer", true, "", 0, "unexpected answer"},
      {"a failed command", false, "id: broken", 1, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    // The first host is always as expected; the second gives the case's answer.
    Fake(hosts[0])->On("^id -u ", c.skip_create ? "yes" : "no");
    Fake(hosts[1])->On("^id -u ", c.answer, c.status);
    for (const auto& h : hosts) Fake(h)->On("lsof -nP -i :", "0");
    Option opt;
    opt.SkipCheckDistro = true;
    opt.SkipCreateUser = c.skip_create;
    Outcome o = Install(cfg, opt);
    for (const auto& h : hosts) {
      auto cmds = Fake(h)->Commands();
      EXPECT_EQ(std::count(cmds.begin(), cmds.end(), cmd), 1) << h;
    }
    ASSERT_EQ(o.rows.size(), 2u);
    const Result& r = o.rows[0].Host == hosts[1] ? o.rows[0] : o.rows[1];
    EXPECT_EQ(r.Host, hosts[1]);
    EXPECT_EQ(r.User, "omm");
    EXPECT_EQ(r.Port, "26000");
    if (c.err.empty()) {
      EXPECT_TRUE(PassedPreChecks(o.err)) << o.err.Message();
      EXPECT_EQ(r.Status, kPrecheckSuccess);
      EXPECT_FALSE(r.Error);
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Message().find(c.err), std::string::npos) << o.err.Message();
      EXPECT_EQ(r.Status, kPrecheckFailed);
      ASSERT_TRUE(r.Error);
      EXPECT_NE(r.Error.Message().find(c.err), std::string::npos) << r.Error.Message();
      // The port check never ran.
      EXPECT_TRUE(Probed(*Fake(hosts[1])).empty());
    }
  }
}

// The installer of the service writes a host's long error into the metadata home's log
// directory, not the service's working directory, and its log names the file's path.
TEST_F(PreCheckTest, ALongHostErrorGoesToTheLogDirectory) {
  v1::Config cfg = Config({"primary"});
  const std::string host = Hosts(cfg)[0];
  Fake(host)->On("^id -u ", "id: broken\nline two\nline three\nline four", 1);
  auto lg = std::make_shared<testing::CaptureLogger>();
  Option opt;
  opt.AssumeYes = true;
  opt.SkipCheckOS = true;
  opt.SkipCheckDistro = true;
  auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), lg, Factory());
  ASSERT_OK(in);
  ASSERT_TRUE((*in)->Install(Context::Background()));  // prints the table, writes the file
  const std::string file = dir_.Join("log") + "/halyx-install-" + host + ".err.log";
  EXPECT_TRUE(lg->Has("store to file " + file)) << lg->All();
  EXPECT_NE(testing::ReadFile(file).find("line four"), std::string::npos) << file;
}

// With several hosts a refusal must say which one: the error names the host in the coded
// error's own form (the code first, then the host), the log names it before the text, and a
// user that is there already is told how to install for it.
TEST_F(PreCheckTest, RefusalsNameTheHost) {
  struct Case {
    const char* name;
    bool skip_create;
    std::string user_answer;
    std::string busy_port;   // "" when every port is free
    std::string code, text;  // the error: code, "[HOST:<h>] ", text
  } cases[] = {
      {"a new user that exists", false, "yes", "", "[HALYX-50301]",
       "user omm already exist (control.skip_create_user installs for an existing user)"},
      {"a kept user that does not exist", true, "no", "", "[HALYX-50302]", "user omm not exist"},
      {"a busy port", false, "no", "26001", "[HALYX-4013]", "port 26001 already in use (ha_port)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    Fake(hosts[0])->On("^id -u ", c.skip_create ? "yes" : "no").On("lsof -nP -i :", "0");
    Fake(hosts[1])->On("^id -u ", c.user_answer);
    if (!c.busy_port.empty()) Fake(hosts[1])->On("lsof -nP -i :" + c.busy_port + " ", "1");
    Fake(hosts[1])->On("lsof -nP -i :", "0");
    Option opt;
    opt.SkipCheckDistro = true;
    opt.SkipCreateUser = c.skip_create;
    auto lg = std::make_shared<testing::CaptureLogger>();
    Outcome o = Install(cfg, opt, lg);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Message(), c.code + " [HOST:" + hosts[1] + "] " + c.text);
    // The host is the coded error's own, not a text around it.
    const errx::Errx* coded = nullptr;
    for (Error e = o.err; e && !coded; e = e.Cause()) coded = e.Coded();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Host, hosts[1]);
    // The text without its code, logged with the host in front.
    const std::string& bare = c.text;
    bool logged = false;
    for (const std::string& line : lg->Lines()) {
      logged |= line.rfind("error [" + hosts[1] + "][omm] ", 0) == 0 &&
                line.find(bare.substr(0, bare.find(" ("))) != std::string::npos;
    }
    EXPECT_TRUE(logged) << lg->All();
  }
}

// A package the install cannot have from a repository row tells that control.pkg names a
// local one: when no row fits the host's platform, and when its download fails.
TEST_F(PreCheckTest, PackageThatCannotBeHadPointsToControlPkg) {
  // A port on loopback that refuses connections while this socket is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p.tar.gz";
  struct Case {
    const char* name;
    std::string pkg;
    std::string context;
  } cases[] = {
      {"no package given, no row for the platform", "", "no installation package is known for "},
      {"a download that fails", url, "no installation package could be downloaded ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary"});
    auto f = Fake(Hosts(cfg)[0]);
    AnswerPlatform(*f, "Intel Xeon");
    f->On("^id -u ", "no").On("lsof -nP -i :", "0");
    Option opt;
    opt.AssumeYes = true;
    opt.SkipPrintResult = true;
    opt.SkipCheckOS = true;
    opt.PkgPath = c.pkg;
    auto in = NewInstaller(&cfg, std::make_shared<Option>(opt), nullptr, Factory());
    ASSERT_OK(in);
    Error err = (*in)->Install(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.context, 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find("control.pkg names a local installation package on the "
                                 "service's machine instead): "),
              std::string::npos)
        << err.Message();
  }
  ::close(fd);
}

// A host that fails at once does not cut off the others: the slower host's answer still
// reaches the result table, for the user check and for the port check.
TEST_F(PreCheckTest, SlowerHostsStillReport) {
  for (bool port : {false, true}) {
    SCOPED_TRACE(port ? "port check" : "user check");
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    if (port) {
      Fake(hosts[0])->On("^id -u ", "no").On("lsof -nP -i :", "1");
      Fake(hosts[1])->On("^id -u ", "no").On("lsof -nP -i :", "0").OnDelay("lsof -nP -i :", 1500ms);
    } else {
      Fake(hosts[0])->On("^id -u ", "yes");
      Fake(hosts[1])->On("^id -u ", "no").OnDelay("^id -u ", 1500ms);
    }
    Option opt;
    opt.SkipCheckDistro = true;
    Outcome o = Install(cfg, opt);
    ASSERT_TRUE(o.err);
    EXPECT_FALSE(PassedPreChecks(o.err)) << o.err.Message();
    ASSERT_EQ(o.rows.size(), 2u);
    for (const Result& r : o.rows) {
      SCOPED_TRACE(r.Host);
      EXPECT_EQ(r.Status, r.Host == hosts[1] ? kPrecheckSuccess : kPrecheckFailed);
    }
  }
}

TEST_F(PreCheckTest, PortCheckStopsAtTheFirstBusyPort) {
  struct Case {
    const char* name;
    std::string busy;   // the lsof probe that finds a listener
    std::string fails;  // the lsof probe that fails
    std::vector<std::string> probed;
    std::string err;
  } cases[] = {
      {"all free", "", "", {"26000", "26001"}, ""},
      {"database port busy", "26000", "", {"26000"}, "port 26000 already in use (db_port)"},
      {"replication port busy",
       "26001",
       "",
       {"26000", "26001"},
       "port 26001 already in use (ha_port)"},
      {"a probe that fails", "", "26000", {"26000"}, "exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary"});
    auto f = Fake(Hosts(cfg)[0]);
    f->On("^id -u ", "no");
    if (!c.busy.empty()) f->On("lsof -nP -i :" + c.busy + " ", "1");
    if (!c.fails.empty()) f->On("lsof -nP -i :" + c.fails + " ", "lsof: boom", 2);
    f->On("lsof -nP -i :", "0");
    Option opt;
    opt.SkipCheckDistro = true;
    Outcome o = Install(cfg, opt);
    EXPECT_EQ(Probed(*f), c.probed);
    ASSERT_EQ(o.rows.size(), 1u);
    if (c.err.empty()) {
      EXPECT_TRUE(PassedPreChecks(o.err)) << o.err.Message();
      EXPECT_EQ(o.rows[0].Status, kPrecheckSuccess);
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Message().find(c.err), std::string::npos) << o.err.Message();
      EXPECT_EQ(o.rows[0].Status, kPrecheckFailed);
    }
  }
}

TEST_F(PreCheckTest, PortCheckWithCMProbesTheCMPortLast) {
  v1::Config cfg = Config({"primary", "standby", "standby"}, true);
  ASSERT_EQ(cfg.CMServers.size(), 3u);
  const std::string cm_port = std::to_string(cfg.CMServers[0]->Port);
  for (const auto& h : Hosts(cfg)) Fake(h)->On("^id -u ", "no").On("lsof -nP -i :", "0");
  Option opt;
  opt.SkipCheckDistro = true;
  Outcome o = Install(cfg, opt);
  EXPECT_TRUE(PassedPreChecks(o.err)) << o.err.Message();
  for (const auto& h : Hosts(cfg)) {
    EXPECT_EQ(Probed(*Fake(h)), (std::vector<std::string>{"26000", "26001", cm_port})) << h;
  }
  // A busy CM port is named by its field.
  fakes_.clear();
  const std::string host = Hosts(cfg)[1];
  for (const auto& h : Hosts(cfg)) Fake(h)->On("^id -u ", "no");
  Fake(host)->On("lsof -nP -i :" + cm_port + " ", "1");
  for (const auto& h : Hosts(cfg)) Fake(h)->On("lsof -nP -i :", "0");
  o = Install(cfg, opt);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Message(), "[HALYX-4013] [HOST:" + host + "] port " + cm_port +
                                 " already in use (cm_server_port)");
}

TEST_F(PreCheckTest, PortProbeFallsBackToOtherTools) {
  v1::Config cfg = Config({"primary"});
  auto f = Fake(Hosts(cfg)[0]);
  f->On("^id -u ", "no")
      .On("command -v lsof ", "-1")
      .On("command -v netstat .*grep -E ':26000\\$'", "1")
      .On("command -v netstat ", "0");
  Option opt;
  opt.SkipCheckDistro = true;
  Outcome o = Install(cfg, opt);
  ASSERT_TRUE(o.err);
  EXPECT_NE(o.err.Message().find("port 26000 already in use"), std::string::npos)
      << o.err.Message();
}

TEST_F(PreCheckTest, DistroCheckComparesEveryHostWithTheFirst) {
  struct Case {
    const char* name;
    std::string second_model, second_arch;
    std::string err;
  } cases[] = {
      {"alike", "Intel Xeon", "x86_64", ""},
      {"another CPU model", "Phytium FT-2000+/64", "x86_64",
       "distro info not similarity in one cluster"},
      {"another architecture", "Intel Xeon", "aarch64", "distro info not similarity"},
      {"an architecture that is not known", "Intel Xeon", "sparc64", "sparc64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary", "standby"});
    const auto hosts = Hosts(cfg);
    AnswerPlatform(*Fake(hosts[0]), "Intel Xeon");
    AnswerPlatform(*Fake(hosts[1]), c.second_model, c.second_arch);
    for (const auto& h : hosts) Fake(h)->On("^id -u ", "no").On("lsof -nP -i :", "0");
    Outcome o = Install(cfg, Option{});
    if (c.err.empty()) {
      EXPECT_TRUE(PassedPreChecks(o.err)) << o.err.Message();
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_NE(o.err.Message().find(c.err), std::string::npos) << o.err.Message();
      // Stopped before the user check: no host was asked about its user.
      for (const auto& h : hosts) {
        for (const std::string& cmd : Fake(h)->Commands()) EXPECT_NE(cmd.rfind("id -u ", 0), 0u);
      }
      EXPECT_TRUE(o.rows.empty());
    }
  }
}

// The install takes the tool, application and data directories over (it changes the owner
// of everything inside): one of them that holds someone else's files stops it before any
// change, naming the field; so does any directory that resolves to a system directory. The
// log and temporary directories are used as they are.
TEST_F(PreCheckTest, DirCheckRefusesOthersTrees) {
  struct Case {
    const char* name;
    std::string field;   // the directory field the host answers for
    std::string answer;  // realpath, owner, full or empty
    std::string err;     // part of the pipeline error; "" when the check passes
  };
  const std::vector<Case> cases = {
      {"missing directories", "", "", ""},
      {"an empty directory of root", "tool_dir", "/opt/fk/tool\nroot\nempty", ""},
      {"the user's own full directory", "data_dir", "/opt/fk/data\nomm\nfull", ""},
      {"root's full directory", "tool_dir", "/opt/fk/tool\nroot\nfull",
       "tool_dir /opt/fk/tool on host "},
      {"another user's full directory", "app_dir", "/opt/fk/app\npostgres\nfull",
       "belongs to postgres, not omm: the install does not take it over"},
      {"root's full data directory", "data_dir", "/opt/fk/data\nroot\nfull",
       "data_dir /opt/fk/data on host "},
      // The install makes directories of its own in these and takes none of them over.
      {"root's full log directory", "log_dir", "/opt/fk/log\nroot\nfull", ""},
      {"another user's full temporary directory", "tmp_dir", "/opt/fk/tmp\npostgres\nfull", ""},
      {"a link to a system directory", "log_dir", "/var/lib/dpkg\nroot\nempty",
       "log_dir /opt/fk/log is /var/lib/dpkg"},
      {"an odd answer", "tmp_dir", "yes", "unexpected answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    v1::Config cfg = Config({"primary"});
    const auto& srv = *cfg.DBServers[0];
    const std::map<std::string, std::string> dirs = {{"app_dir", srv.AppDir},
                                                     {"data_dir", srv.DataDir},
                                                     {"log_dir", srv.LogDir},
                                                     {"tool_dir", srv.ToolDir},
                                                     {"tmp_dir", srv.TmpDir}};
    auto f = Fake(Hosts(cfg)[0]);
    if (!c.field.empty()) f->On("^if \\[ -e '" + dirs.at(c.field) + "' \\]", c.answer);
    f->On("^id -u ", "no").On("lsof -nP -i :", "0");
    Option opt;
    opt.SkipCheckDistro = true;
    Outcome o = Install(cfg, opt);
    if (c.err.empty()) {
      EXPECT_TRUE(PassedPreChecks(o.err)) << o.err.Message();
      continue;
    }
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Message().find(c.err), std::string::npos) << o.err.Message();
    // Nothing was changed: no command after the checks' own reached the host.
    for (const std::string& cmd : f->Commands()) {
      EXPECT_EQ(cmd.find("chown"), std::string::npos) << cmd;
      EXPECT_EQ(cmd.find("mkdir"), std::string::npos) << cmd;
    }
  }
}

}  // namespace
}  // namespace halyx::install::faketest
