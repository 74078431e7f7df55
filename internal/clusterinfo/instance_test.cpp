// Command texts and parsers of the instance operations, against a fake executor.
#include "internal/clusterinfo/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "internal/clusterinfo/fixtures_test.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/executor/shell.h"
#include "internal/platform/distro.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::clusterinfo {
namespace {

using testutil::Fakes;
using testutil::MakeInstance;
using testutil::Server;

// The words a POSIX shell makes of `text` (run by the local bash).
std::vector<std::string> ShellWords(const std::string& text) {
  // set -- lets bash split text into positional parameters exactly as a command line would. Each
  // word is printed followed by a NUL byte, which no argument can contain, so the boundaries are
  // unambiguous.
  std::string script = "set -- " + text + "; for w in \"$@\"; do printf '%s\\0' \"$w\"; done";
  std::string cmd = "bash -c " + executor::ShellQuote(script);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::vector<std::string> words;
  size_t start = 0;
  // Cut at every NUL. Since each word is followed by one, nothing is left over after the loop, and
  // an empty word yields an empty string.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      words.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// The output of `script` run by the local bash.
std::string RunBash(const std::string& script) {
  // The exit status is ignored.
  FILE* p = popen(("bash -c " + executor::ShellQuote(script)).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The command that `su - omm -c "..."` hands to the user's shell.
std::string SuInner(const std::string& cmd) {
  // The text after the prefix must be exactly one shell word. Any other count fails the test, and
  // the first word, or "", is returned.
  const std::string prefix = "su - omm -c ";
  EXPECT_TRUE(cmd.starts_with(prefix)) << cmd;
  std::vector<std::string> w = ShellWords(cmd.substr(prefix.size()));
  EXPECT_EQ(w.size(), 1u) << cmd;
  return w.empty() ? "" : w[0];
}

// server_ is the same record the instance holds, so a test that edits its DataDir, User or
// HostName changes what inst_ sends and sees what inst_ stores. fake_ is the fake executor of its
// host.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server("192.0.2.10", 1, "primary");
    inst_ = MakeInstance(fakes_, server_);
    ASSERT_NE(inst_, nullptr);
    fake_ = fakes_.Of("192.0.2.10");
  }

  Fakes fakes_;
  v1::DBServerPtr server_;
  InstancePtr inst_;
  std::shared_ptr<testing::FakeExecutor> fake_;
};

// Each case makes one call and expects exactly one command text. Start with no extras still puts a
// blank before the closing quote, Stop turns smart into immediate, Build without a mode uses auto
// and adds -M only with a role, and Status maps the result to 0 or 3.
TEST_F(InstanceTest, ToolCommandTexts) {
  const std::string ctl = "su - omm -c \"/opt/halyx/app/bin/gs_ctl -D /opt/halyx/data ";
  struct Case {
    const char* name;
    std::function<void(Instance&)> call;
    std::string command;
  } cases[] = {
      {"start with a time-out",
       [](Instance& i) { (void)i.Start(Context::Background(), "standby", {"-t 600"}); },
       ctl + "start -M standby -t 600\""},
      {"start without extras keeps the blank",
       [](Instance& i) { (void)i.Start(Context::Background(), "primary"); },
       ctl + "start -M primary \""},
      {"start with two extras",
       [](Instance& i) {
         (void)i.Start(Context::Background(), "primary", {"-o", "'--securitymode'"});
       },
       ctl + "start -M primary -o '--securitymode'\""},
      {"stop fast", [](Instance& i) { (void)i.Stop(Context::Background(), "fast"); },
       ctl + "stop -m fast\""},
      {"stop smart becomes immediate",
       [](Instance& i) { (void)i.Stop(Context::Background(), "smart"); },
       ctl + "stop -m immediate\""},
      {"build defaults to auto", [](Instance& i) { (void)i.Build(Context::Background(), "", ""); },
       ctl + "build -b auto\""},
      {"build with mode and role",
       [](Instance& i) { (void)i.Build(Context::Background(), "full", "standby"); },
       ctl + "build -b full -M standby\""},
      {"status", [](Instance& i) { (void)i.Status(Context::Background()); },
       ctl + "status >/dev/null 2>&1 && echo 0 || echo 3\""},
      {"gsql", [](Instance& i) { (void)i.Gsql(Context::Background(), "SELECT 1"); },
       "su - omm -c \"/opt/halyx/app/bin/gsql -U omm -d postgres -p 26000 -h /opt/halyx/tmp -t -A "
       "-c "
       "'SELECT 1'\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the one-command check sees only this call.
    fake_->ClearCommands();
    c.call(*inst_);
    ASSERT_EQ(fake_->Commands().size(), 1u);
    EXPECT_EQ(fake_->Commands()[0], c.command);
  }
}

// A data directory with a quote, $HOME and backquotes, and SQL with both quote kinds and dollar
// quoting, pass through the su layer. Splitting them as the user's shell would must give back each
// value as a single unchanged word.
TEST_F(InstanceTest, AwkwardValuesStayOneWordThroughEveryShell) {
  server_->DataDir = "/data/it's $HOME `id`";
  const std::string sql = "SELECT 'a' || \"b\" || $x$c$x$ FROM t";
  (void)inst_->Gsql(Context::Background(), sql);
  (void)inst_->Stop(Context::Background(), "fast");
  auto cmds = fake_->Commands();
  ASSERT_EQ(cmds.size(), 2u);

  // What the database user's shell receives, split into words as it will split them. The
  // executor's own bash -c layer is tested with the executor.
  std::vector<std::string> gsql = ShellWords(SuInner(cmds[0]));
  ASSERT_FALSE(gsql.empty());
  EXPECT_EQ(gsql.back(), sql);
  std::vector<std::string> stop = ShellWords(SuInner(cmds[1]));
  std::vector<std::string> want = {
      "/opt/halyx/app/bin/gs_ctl", "-D", server_->DataDir, "stop", "-m", "fast"};
  EXPECT_EQ(stop, want);
}

// A role in the wrong letter case is rejected with a coded message. A user name containing a shell
// separator or a blank makes Stop, Gsql and ExecScript fail, and none of these calls reach the
// host.
TEST_F(InstanceTest, BadUserOrModeRunsNothing) {
  auto r = inst_->Start(Context::Background(), "Primary");
  EXPECT_TRUE(errx::Is(r.err, errx::ErrInvalidDBRole));
  EXPECT_EQ(r.err.Message(), "[HALYX-4007] invalid database role: 'Primary'");

  server_->User = "omm; reboot";
  EXPECT_FALSE(inst_->Stop(Context::Background(), "fast").err.ok());
  EXPECT_FALSE(inst_->Gsql(Context::Background(), "SELECT 1").ok());
  EXPECT_FALSE(inst_->ExecScript(Context::Background(), "a b", "true").err.ok());
  EXPECT_TRUE(fake_->Commands().empty());
}

// The answer is the last line, so login messages before it are ignored. An empty answer, 03, or
// text after the answer gives the fixed cannot-determine error. A nonzero exit fails too, but its
// message is not checked.
TEST_F(InstanceTest, StatusAnswers) {
  struct Case {
    const char* output;
    int exit;
    const char* want;  // "" for an error
  } cases[] = {
      {"0", 0, "running"},
      {"3", 0, "stopped"},
      {"3\n", 0, "stopped"},
      // What a login prints comes before the answer, which is the last line.
      {"su: warning: cannot change directory to /home/omm: No such file or directory\n0", 0,
       "running"},
      {"Authorized users only.\r\n\nLast login: Wed Dec 16 08:00:00 2026\n3\n\n", 0, "stopped"},
      {"", 0, ""},
      {"03", 0, ""},
      {"0\nsu: warning: something after the answer", 0, ""},
      {"su: user omm does not exist", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // A fresh fake per case, so earlier answers can't match.
    Fakes fakes;
    auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
    fakes.Of("192.0.2.10")->On("status", c.output, c.exit);
    auto st = inst->Status(Context::Background());
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(st.ok());
      if (c.exit == 0) {
        EXPECT_EQ(st.error().Message(), "cannot determine status of database");
      }
    } else {
      ASSERT_OK(st);
      EXPECT_EQ(*st, c.want);
    }
  }
}

// Roles map case-insensitively: Normal means primary, a blank becomes an underscore, and an empty
// role stays empty.
TEST(ConvertRoleTest, Words) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Normal", "primary"},
               {"NORMAL", "primary"},
               {"Primary", "primary"},
               {"Standby", "standby"},
               {"Cascade Standby", "cascade_standby"},
               {"cascade_standby", "cascade_standby"},
               {"Pending", "pending"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(ConvertRole(c.in), c.want) << c.in;
}

// Only the role, state, detail and upstream are read. Keys without a colon are skipped, a value
// ends at the next colon, and lowercase cascade counts as cascade_standby. Only a cascade standby
// takes its upstream from the channel: the address to the right of <--, without the port after its
// last colon, without brackets, and with blanks and trailing notes ignored.
TEST(ParseQueryOutputTest, Lines) {
  struct Case {
    const char* name;
    const char* output;
    DBState want;
  } cases[] = {
      {"single instance",
       " HA state:\n\tlocal_role                     : Normal\n\tstatic_connections             : "
       "0\n"
       "\tdb_state                       : Normal\n\tdetail_information             : Normal\n",
       {false, "primary", "Normal", "Normal", ""}},
      {"cascade standby with its channel",
       "local_role : Cascade Standby\ndb_state : Normal\ndetail_information : Normal\n"
       "channel : 10.0.0.3:26001<--10.0.0.2:26000\n",
       {false, "cascade_standby", "Normal", "Normal", "10.0.0.2"}},
      {"a standby's channel names no upstream",
       "local_role : Standby\ndb_state : Need repair\ndetail_information : Disconnected\n"
       "channel : 10.0.0.3:26001<--10.0.0.2:26000\n",
       {false, "standby", "Need repair", "Disconnected", ""}},
      {"keys without a colon and an arrow at the end",
       "local_role\ndb_state\ndetail_information\nlocal_role: cascade\nx<--",
       {false, "cascade_standby", "", "", ""}},
      {"a value runs to the next colon",
       "db_state : Building: 50%\n",
       {false, "", "Building", "", ""}},
      {"an IPv6 channel: the port follows the last colon",
       "local_role : Cascade Standby\nchannel : fd00::13:26001<--fd00::12:26001\n",
       {false, "cascade_standby", "", "", "fd00::12"}},
      {"an IPv6 channel in brackets",
       "local_role : Cascade Standby\nchannel : [fd00::13]:26001<--[fd00::12]:26001\n",
       {false, "cascade_standby", "", "", "fd00::12"}},
      {"blanks around the arrow",
       "local_role : Cascade Standby\nchannel : 10.0.0.3:26001 <-- 10.0.0.2:26000 (async)\n",
       {false, "cascade_standby", "", "", "10.0.0.2"}},
      {"nothing", "", {false, "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a default state, so fields the output lacks stay empty.
    DBState st;
    ParseQueryOutput(c.output, st);
    EXPECT_EQ(st.Role, c.want.Role);
    EXPECT_EQ(st.State, c.want.State);
    EXPECT_EQ(st.Detail, c.want.Detail);
    EXPECT_EQ(st.Upstream, c.want.Upstream);
  }
}

// The server is configured as a standby of 192.0.2.1. A stopped instance keeps that role and
// upstream with state Stopped, and a running one takes them from the query. A failed query is an
// error while status still says running. A query that reports no running server, or a status that
// turns to stopped afterwards, gives Stopped, and a lost SSH connection gives SSH Disconnect.
TEST_F(InstanceTest, DBStateOfEveryKindOfHost) {
  server_->Role = "standby";
  server_->UpstreamHost = "192.0.2.1";
  struct Case {
    const char* name;
    std::function<void(testing::FakeExecutor&)> script;
    bool ok;
    DBState want;
    std::optional<int> running;  // the status says stopped after this many answers
  } cases[] = {
      {"stopped keeps the configured role",
       [](testing::FakeExecutor& f) { f.On("status", "3"); },
       true,
       {false, "standby", "Stopped", "", "192.0.2.1"}},
      {"running cascade standby",
       [](testing::FakeExecutor& f) {
         f.On("status", "0")
             .On("query",
                 "local_role : Cascade Standby\ndb_state : Normal\n"
                 "channel : 10.0.0.3:26001<--10.0.0.2:26000");
       },
       true,
       {true, "cascade_standby", "Normal", "", "10.0.0.2"}},
      {"running without any key",
       [](testing::FakeExecutor& f) { f.On("status", "0").On("query", "garbage"); },
       true,
       {true, "", "", "", ""}},
      {"query fails",
       [](testing::FakeExecutor& f) { f.On("status", "0").On("query", "boom", 1); },
       false,
       {}},
      {"status fails",
       [](testing::FakeExecutor& f) { f.On("status", "no such user", 1); },
       false,
       {}},
      // A stop of the cluster that runs while the instance is read.
      {"stopped between its status and its query",
       [](testing::FakeExecutor& f) {
         f.On("status", "0").On("query", "gs_ctl: no server running", 1);
       },
       true,
       {false, "standby", "Stopped", "", "192.0.2.1"}},
      {"query fails, then the status says stopped",
       [](testing::FakeExecutor& f) { f.On("status", "0").On("query", "could not connect", 1); },
       true,
       {false, "standby", "Stopped", "", "192.0.2.1"},
       1},
      {"host gone between its status and its query",
       [](testing::FakeExecutor& f) {
         f.On("status", "0").OnError("query", executor::MakeSSHConnectError(Errorf("reset")));
       },
       true,
       {false, "standby", "SSH Disconnect", "", "192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto inst = MakeInstance(fakes, server_);
    // These cases need a status answer that changes over time. The instance is rebuilt through
    // NewInstance with a factory that wraps the host's fake in StopsWhileRead.
    if (c.running) {
      auto made =
          NewInstance(testutil::Global(), server_, false,
                      [&](const std::string& host, const v1::SSHOptionPtr&) {
                        return Result<executor::ExecutorPtr>(
                            std::make_shared<testutil::StopsWhileRead>(fakes.Of(host), *c.running));
                      });
      ASSERT_OK(made);
      inst = *made;
    }
    // The answers are registered on the shared fake after the instance exists, and both kinds of
    // instance read from it.
    c.script(*fakes.Of("192.0.2.10"));
    auto st = inst->DBState(Context::Background());
    if (!c.ok) {
      EXPECT_FALSE(st.ok());
      continue;
    }
    ASSERT_OK(st);
    EXPECT_EQ(st->IsRunning, c.want.IsRunning);
    EXPECT_EQ(st->Role, c.want.Role);
    EXPECT_EQ(st->State, c.want.State);
    EXPECT_EQ(st->Upstream, c.want.Upstream);
  }
}

// An SSH connection error on the status call is no failure. The result is not running, keeps the
// configured role, and carries the error, prefixed with host and user, as its detail.
TEST_F(InstanceTest, UnreachableHostIsSSHDisconnect) {
  server_->Role = "standby";
  fake_->OnError("status", executor::MakeSSHConnectError(Errorf("dial tcp: connection refused")));
  auto st = inst_->DBState(Context::Background());
  ASSERT_OK(st);
  EXPECT_FALSE(st->IsRunning);
  EXPECT_EQ(st->State, "SSH Disconnect");
  EXPECT_EQ(st->Role, "standby");
  EXPECT_EQ(st->Detail, "[192.0.2.10][omm]: SSHConnectError: dial tcp: connection refused");
}

// A failing command's error starts with the host in brackets, then the user, then the exit status.
TEST_F(InstanceTest, CommandErrorsNameHostAndUser) {
  fake_->On("false", "", 2);
  auto r = inst_->Execute(Context::Background(), "false");
  EXPECT_TRUE(r.err.Message().starts_with("[192.0.2.10][omm]: exit status 2.")) << r.err.Message();
}

// version.cfg must have exactly three lines, the first a vendor and version joined by a dash, and
// an answer of 1 means no file. Leading blanks, CRLF endings and trailing empty lines are
// tolerated. After one success the value is cached, so the second call sends no command.
TEST_F(InstanceTest, VersionCfg) {
  struct Case {
    const char* output;
    const char* error;  // "" for success
  } cases[] = {
      {"1", "not found version.cfg on instance 192.0.2.10"},
      {"Vorelin-3.0.3\n92258", "bad version.cfg content: Vorelin-3.0.3\n92258"},
      {"Vorelin-3.0.3\n92258\nabc\nextra",
       "bad version.cfg content: Vorelin-3.0.3\n92258\nabc\nextra"},
      {"Vorelin3.0.3\n92258\nabc", "bad db version format in version.cfg: Vorelin3.0.3"},
      {"  Vorelin-3.0.3\r\n92258\r\n0a1b2c3d\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Fakes fakes;
    auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
    auto& f = *fakes.Of("192.0.2.10");
    f.On("version.cfg", c.output);
    auto v = inst->GetDBVersionCfg(Context::Background());
    if (*c.error) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.error);
      continue;
    }
    ASSERT_OK(v);
    EXPECT_EQ(v->Vendor, "Vorelin");
    EXPECT_EQ(v->Version, "3.0.3");
    EXPECT_EQ(v->Number, "92258");
    EXPECT_EQ(v->CommitID, "0a1b2c3d");
    EXPECT_EQ(f.Commands().front(),
              "[ -f /opt/halyx/app/version.cfg ] && cat /opt/halyx/app/version.cfg || echo '1'");
    ASSERT_OK(inst->GetDBVersionCfg(Context::Background()));
    EXPECT_EQ(f.Commands().size(), 1u) << "the version is asked once";
  }
}

TEST(FindNICTest, IfconfigForms) {
  const std::string modern =
      "br-0a1b2c: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.0.11  netmask 255.255.255.0  broadcast 10.0.0.255\n"
      "        ether 02:42:ac:11:00:02  txqueuelen 0  (Ethernet)\n"
      "\n"
      "eth0.100: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.0.1  netmask 255.255.255.0  broadcast 10.0.0.255\n"
      "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n"
      "\n"
      "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
      "        inet 127.0.0.1  netmask 255.0.0.0\n";
  const std::string old =
      "eth1      Link encap:Ethernet  HWaddr 00:0C:29:3E:5B:7A\n"
      "          inet addr:192.168.1.5  Bcast:192.168.1.255  Mask:255.255.255.0\n"
      "          inet6 addr: fe80::20c:29ff:fe3e:5b7a/64 Scope:Link\n"
      "eth1:1    Link encap:Ethernet  HWaddr 00:0C:29:3E:5B:7A\n"
      "          inet addr:192.168.1.6  Bcast:192.168.1.255  Mask:255.255.255.0\n";
  // Labelled secondary addresses as net-tools 2 prints them.
  const std::string labelled =
      "eth1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.1.5  netmask 255.255.255.0  broadcast 10.0.1.255\n"
      "\n"
      "eth1:1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
      "        inet 10.0.1.6  netmask 255.255.255.0  broadcast 10.0.1.255\n"
      "\n"
      "lo:1: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
      "        inet 10.0.9.9  netmask 255.255.255.255\n";
  struct Case {
    const std::string* output;
    const char* ip;
    const char* want;
  } cases[] = {
      {&modern, "10.0.0.1", "eth0.100"},    // not the card of 10.0.0.11, whose address holds it
      {&modern, "10.0.0.11", "br-0a1b2c"},  // the whole name, dash included
      {&modern, "10.0.0.111", ""},
      {&modern, "10.0.0.1.", ""},
      {&modern, "10a0b0c1", ""},  // no pattern: dots are dots
      {&old, "192.168.1.5", "eth1"},
      {&old, "192.168.1.6", "eth1"},  // the device, not its label
      {&labelled, "10.0.1.5", "eth1"},
      {&labelled, "10.0.1.6", "eth1"},
      {&labelled, "10.0.9.9", "lo"},
      {&old, "255.255.255.0", ""},
      {&modern, "fe80::1", "eth0.100"},
      {&old, "fe80::20c:29ff:fe3e:5b7a", "eth1"},
      // An IPv6 address by value: configured in full, printed compressed, and back.
      {&modern, "fe80:0:0:0:0:0:0:1", "eth0.100"},
      {&modern, "FE80::0001", "eth0.100"},
      {&old, "fe80:0000:0000:0000:020c:29ff:fe3e:5b7a", "eth1"},
      {&modern, "fe80::11", ""},
      {&old, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindNICInIfconfig(*c.output, c.ip), c.want) << c.ip;
  EXPECT_EQ(FindNICInIfconfig("", "10.0.0.1"), "");
  EXPECT_EQ(FindNICInIfconfig("        inet 10.0.0.1\n", "10.0.0.1"), "") << "no card line";
}

// With no ifconfig on the host the command prints nothing, and the result is the coded NIC
// detection error.
TEST_F(InstanceTest, NICNotFoundIsCodedError) {
  fake_->On("ifconfig", "");  // no ifconfig on the host
  auto nic = inst_->GetNIC(Context::Background());
  ASSERT_FALSE(nic.ok());
  EXPECT_TRUE(errx::Is(nic.error(), errx::ErrDetectNIC));
  EXPECT_EQ(fake_->Commands().front(),
            "command -v ifconfig >/dev/null 2>&1 && ifconfig 2>/dev/null || echo -n ''");
}

// Memory must be a bare decimal number: a unit, letters, an empty answer or a value beyond int64_t
// fails. A success is cached, so the second call sends nothing.
TEST_F(InstanceTest, MemoryHostnameAndDisks) {
  struct Case {
    const char* output;
    int64_t want;  // 0: an error
  } mem[] = {{"16303216", 16303216},
             {"", 0},
             {"16303216 kB", 0},
             {"abc", 0},
             {"99999999999999999999999", 0}};
  for (const Case& c : mem) {
    SCOPED_TRACE(c.output);
    Fakes fakes;
    auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
    fakes.Of("192.0.2.10")->On("meminfo", c.output);
    auto kb = inst->GetKBMemory(Context::Background());
    if (c.want == 0) {
      EXPECT_FALSE(kb.ok());
    } else {
      ASSERT_OK(kb);
      EXPECT_EQ(*kb, c.want);
      ASSERT_OK(inst->GetKBMemory(Context::Background()));
      EXPECT_EQ(fakes.Of("192.0.2.10")->Commands().size(), 1u);
    }
  }

  server_->HostName = "";
  // The host name is the last line of the answer, so text printed before it is skipped. The name
  // is stored back on the server record.
  fake_->On("^hostname$", "motd noise\nnode-7\n");
  auto name = inst_->GetHostname(Context::Background());
  ASSERT_OK(name);
  EXPECT_EQ(*name, "node-7");
  EXPECT_EQ(server_->HostName, "node-7");

  // Blank lines of the device list are dropped.
  fake_->On("fdisk", "sda\nnvme0n1\n\n");
  auto disks = inst_->GetBlockDevices(Context::Background());
  ASSERT_OK(disks);
  EXPECT_EQ(*disks, (std::vector<std::string>{"sda", "nvme0n1"}));
}

// An empty answer fails and leaves the record empty, so a later call asks the host again.
TEST(HostnameTest, EmptyAnswerIsAnError) {
  Fakes fakes;
  auto s = Server("192.0.2.10", 1, "primary");
  s->HostName = "";
  auto inst = MakeInstance(fakes, s);
  fakes.Of("192.0.2.10")->On("hostname", "");
  EXPECT_FALSE(inst->GetHostname(Context::Background()).ok());
  EXPECT_EQ(s->HostName, "");
}

// Rows split on newlines and fields on |, keeping empty fields; no output gives no rows.
TEST(GsqlRowsTest, Split) {
  EXPECT_TRUE(ParseGsqlRows("").empty());
  auto rows = ParseGsqlRows("1|Primary|a\n2||");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "Primary", "a"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "", ""}));
}

// Fifteen lines. The 30 spaces in the first are the blank after unset plus the 29 between the
// thirty names. The cluster name c1 comes from the fixture's global settings.
TEST_F(InstanceTest, Profiles) {
  server_->DataDir = "/data";
  server_->DBPort = 26000;
  std::vector<std::string> lines = inst_->GetDBProfiles();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0].substr(0, 17), "unset PGPASSWORD ");
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ' '), 30);
  EXPECT_EQ(lines[1], "export PGDATA=/data");
  EXPECT_EQ(lines[2], "export PGHOST=/opt/halyx/tmp");
  EXPECT_EQ(lines[3], "export PGUSER=omm");
  EXPECT_EQ(lines[4], "export PGPORT=26000");
  EXPECT_EQ(lines[9], "export GS_CLUSTER_NAME=c1");
  EXPECT_EQ(lines[10], "export PATH=$GPHOME/halyx_tool/bin:$GAUSSHOME/bin:$GPHOME/script:$PATH");
  EXPECT_EQ(lines[14], "umask 077");
}

// An encrypted user password is replaced by its plain text on the server record, and a server
// without one takes the global user password. A value with the encryption prefix that cannot be
// decrypted fails NewInstance. The SSH debug dump shows the host but none of the password,
// passphrase or proxy password.
TEST(NewInstanceTest, PasswordsAndDebugDump) {
  auto enc = encrypt::Encrypt("Own@pass1");
  ASSERT_OK(enc);
  Fakes fakes;
  auto own = Server("192.0.2.10", 1, "primary");
  own->UserPassword = *enc;
  auto inherits = Server("192.0.2.11", 2, "standby");
  ASSERT_NE(MakeInstance(fakes, own), nullptr);
  ASSERT_NE(MakeInstance(fakes, inherits), nullptr);
  EXPECT_EQ(own->UserPassword, "Own@pass1");
  EXPECT_EQ(inherits->UserPassword, "Us@pass123");

  auto bad = Server("192.0.2.12", 3, "standby");
  bad->UserPassword = std::string(encrypt::kPrefix) + "!!!";
  EXPECT_FALSE(NewInstance(testutil::Global(), bad, false, fakes.Factory()).ok());

  auto opt = v1::NewSSHOption();
  opt->Host = "192.0.2.10";
  opt->Password = "S3cret pw";
  opt->Passphrase = "PhraseXYZ";
  opt->Proxy = v1::NewSSHOption();
  opt->Proxy->Password = "JumpSecret";
  std::string dump = SSHOptionDebugString(opt);
  EXPECT_NE(dump.find("Host:192.0.2.10"), std::string::npos) << dump;
  for (const char* secret : {"S3cret", "PhraseXYZ", "JumpSecret"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  }
}

// With the check on, root passes, and another user passes only with sudo, otherwise failing with
// ErrNoSudo. In every case the only command sent is pwd.
TEST(NewInstanceTest, SSHCheck) {
  struct Case {
    const char* user;
    bool sudo;
    bool ok;
  } cases[] = {{"root", false, true}, {"halyx", true, true}, {"halyx", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.sudo ? " with sudo" : " without sudo"));
    auto fake = std::make_shared<testing::FakeExecutor>("192.0.2.10", c.user);
    fake->Sudo(c.sudo);
    ExecutorFactory factory = [&](const std::string&,
                                  const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
      return executor::ExecutorPtr(fake);
    };
    auto inst = NewInstance(testutil::Global(), Server("192.0.2.10", 1, "primary"), true, factory);
    EXPECT_EQ(inst.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errx::Is(inst.error(), errx::ErrNoSudo));
    }
    EXPECT_EQ(fake->Commands(), std::vector<std::string>{"pwd"});
  }
}

// Counts commands that run at the same time.
class OverlapExecutor : public testing::ForwardingExecutor {
 public:
  using ForwardingExecutor::ForwardingExecutor;
  // Counts calls in progress and lifts max_ to the highest count seen. The 2 ms sleep gives
  // overlapping calls time to meet.
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    int now = ++running_;
    int seen = max_.load();
    // compare_exchange_weak reloads seen on failure, so the loop ends once the stored maximum is
    // at least now or the swap succeeds, even when threads race.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto r = ForwardingExecutor::Exec(ctx, command);
    --running_;
    return r;
  }
  std::atomic<int> running_{0};
  std::atomic<int> max_{0};
};

// Forty commands from eight threads go through one instance. A peak of 1 means each Execute waited
// for the previous one to finish.
TEST(InstanceLockTest, CommandsOfOneInstanceNeverInterleave) {
  auto overlap = std::make_shared<OverlapExecutor>(std::make_shared<testing::FakeExecutor>());
  ExecutorFactory factory = [&](const std::string&,
                                const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
    return executor::ExecutorPtr(overlap);
  };
  auto inst = NewInstance(testutil::Global(), Server("192.0.2.10", 1, "primary"), false, factory);
  ASSERT_OK(inst);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) (void)(*inst)->Execute(Context::Background(), "true");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap->max_.load(), 1);
}

// Roles are matched case-insensitively, and a later primary replaces an earlier one (ID 4 over ID
// 1). Standbys and cascades keep list order, pending is in no group, and a list without a primary
// gives nullptr.
TEST(SeperateInstanceByRoleTest, LastPrimaryAndListOrder) {
  Fakes fakes;
  std::vector<InstancePtr> list = {
      MakeInstance(fakes, Server("192.0.2.1", 1, "Primary")),
      MakeInstance(fakes, Server("192.0.2.2", 2, "standby")),
      MakeInstance(fakes, Server("192.0.2.3", 3, "cascade_standby")),
      MakeInstance(fakes, Server("192.0.2.4", 4, "primary")),
      MakeInstance(fakes, Server("192.0.2.5", 5, "STANDBY")),
      MakeInstance(fakes, Server("192.0.2.6", 6, "pending")),
  };
  InstancesByRole r = SeperateInstanceByRole(list);
  ASSERT_NE(r.primary, nullptr);
  EXPECT_EQ(r.primary->ID, 4);
  ASSERT_EQ(r.standbys.size(), 2u);
  EXPECT_EQ(r.standbys[0]->ID, 2);
  EXPECT_EQ(r.standbys[1]->ID, 5);
  ASSERT_EQ(r.cascades.size(), 1u);
  EXPECT_EQ(r.cascades[0]->ID, 3);
  EXPECT_EQ(SeperateInstanceByRole({list[1]}).primary, nullptr);
}

// Answers of platform detection for a CentOS 7 host.
void CentOS(testing::FakeExecutor& f) {
  // The os-release, word size and machine answers used to detect the distribution of these tests'
  // hosts.
  f.On("os-release", "ID=\"centos\"\nVERSION_ID=\"7\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"")
      .On("getconf LONG_BIT", "64")
      .On("uname -m", "x86_64");
}

// Two instances share a host. An unknown CPU model name fails with its message. A known one
// changes the flavour only in the distribution copy of the instance that set it, so the other
// still sees the detected common flavour, and an empty name sets common again.
TEST(PlatformTest, CPUModelStaysWithTheInstance) {
  Fakes fakes;
  CentOS(*fakes.Of("192.0.2.31"));
  auto a = MakeInstance(fakes, Server("192.0.2.31", 1, "primary"));
  auto s2 = Server("192.0.2.31", 2, "standby");
  s2->User = "omm2";
  auto b = MakeInstance(fakes, s2);

  EXPECT_EQ(a->SetCPUModel("Pentium-x64").Message(), "unknow cpu model name: Pentium-x64");
  ASSERT_OK(a->SetCPUModel("Phythium-ARM64"));
  auto da = a->GetDistro(Context::Background());
  ASSERT_OK(da);
  EXPECT_EQ(da->CPUModel, "Phytium");
  EXPECT_EQ(da->Vendor, "centos");
  auto db = b->GetDistro(Context::Background());
  ASSERT_OK(db);
  EXPECT_EQ(db->CPUModel, "common") << "another instance of the host sees the detected flavour";
  ASSERT_OK(a->SetCPUModel(""));
  EXPECT_EQ(a->GetDistro(Context::Background())->CPUModel, "common");
}

// A listed path is returned as is, and an empty answer gives the not-found message with card and
// directory. A failing find is an error, and card names with a blank or a glob character are
// refused.
TEST(PlatformTest, NetworkConfFile) {
  struct Case {
    const char* card;
    const char* output;
    int exit;
    const char* want;  // "" for an error
  } cases[] = {
      {"eth0", "/etc/sysconfig/network-scripts/ifcfg-eth0\n", 0,
       "/etc/sysconfig/network-scripts/ifcfg-eth0"},
      {"eth0", "", 0, ""},
      {"eth0", "find: '/etc/sysconfig/network-scripts/x': Permission denied", 1, ""},
      {"eth0 -delete", "", 0, ""},
      {"*", "", 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    Fakes fakes;
    std::string host = "192.0.2." + std::to_string(40 + n++);
    CentOS(*fakes.Of(host));
    fakes.Of(host)->On("ifcfg-", c.output, c.exit);
    auto inst = MakeInstance(fakes, Server(host, 1, "primary"));
    auto file = inst->GetNetWorkConfFile(Context::Background(), c.card);
    if (!*c.want) {
      EXPECT_FALSE(file.ok());
      // The message is checked only for the plain not-found case; refused names and a failing find
      // are only checked to fail.
      if (c.exit == 0 && std::string(c.card) == "eth0") {
        EXPECT_EQ(file.error().Message(),
                  "not found network conf file for eth0 in dir /etc/sysconfig/network-scripts");
      }
      continue;
    }
    ASSERT_OK(file);
    EXPECT_EQ(*file, c.want);
    // Both look-ups with quoted patterns, exact name first.
    EXPECT_EQ(fakes.Of(host)->Commands().back(),
              "[ -d /etc/sysconfig/network-scripts ] || exit 0; f=$(find "
              "/etc/sysconfig/network-scripts -iname 'ifcfg-eth0' -print) || exit; [ -n \"$f\" ] "
              "|| f=$(find /etc/sysconfig/network-scripts -iname 'ifcfg-*eth0' -print) || exit; "
              "echo \"$f\"");
  }
}

// The look-up command run by bash over sample directories, from a working directory whose own
// files would match the pattern if the shell expanded it.
TEST(PlatformTest, NetworkConfFileInARealShell) {
  Fakes fakes;
  CentOS(*fakes.Of("192.0.2.60"));
  auto inst = MakeInstance(fakes, Server("192.0.2.60", 1, "primary"));
  (void)inst->GetNetWorkConfFile(Context::Background(), "eth0");
  const std::string command = fakes.Of("192.0.2.60")->Commands().back();
  const std::string dir = "/etc/sysconfig/network-scripts";
  ASSERT_NE(command.find(dir), std::string::npos) << command;

  // The exact name wins over a connection-named file, which is the fallback, and letter case is
  // ignored. Another card's file, a .bak copy and an empty directory give an empty line, and
  // ifcfg-Xeth0 in the working directory is never printed.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the directory; none at all: no directory
    std::string want;                // the file's name, "" for none
  } cases[] = {
      {"the exact name", {"ifcfg-eth0", "ifcfg-System_eth0"}, "ifcfg-eth0"},
      {"named after a connection", {"ifcfg-System_eth0", "ifcfg-eth1"}, "ifcfg-System_eth0"},
      {"letter case", {"IFCFG-ETH0"}, "IFCFG-ETH0"},
      {"another card only", {"ifcfg-eth1", "ifcfg-eth0.bak"}, ""},
      {"an empty directory", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir root, cwd;
    testing::WriteFile(cwd.Join("ifcfg-Xeth0"), "");
    std::string local = command;
    // Every occurrence of the directory is replaced, since the command names it in the test and in
    // both find calls.
    for (size_t at; (at = local.find(dir)) != std::string::npos;) {
      local.replace(at, dir.size(), root.path());
    }
    for (const std::string& f : c.files) testing::WriteFile(root.Join(f), "");
    std::string out = RunBash("cd " + cwd.path() + " && " + local);
    // echo prints a newline even when nothing was found.
    EXPECT_EQ(out, c.want.empty() ? "\n" : root.Join(c.want) + "\n");
  }
}

}  // namespace
}  // namespace halyx::clusterinfo
