/*
 * Tests the shell-text helpers against exact strings, runs the process-tree end command against
 * real processes, and checks the port probe, the executor registry, the local executor,
 * connection-error unwrapping and pool keys through fakes. Spawned and Sh give the end-command
 * test something real to act on: Spawned starts a process as a session leader and reaps it on a
 * thread, and Sh runs a shell line and reports its status. Probed builds a strict fake host whose
 * answers are keyed by each probe tool's text.
 */
#include "internal/executor/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor/executor.h"
#include "internal/executor/local.h"
#include "internal/executor/sshconn.h"
#include "test/testing/fake_executor.h"

namespace halyx::executor {
namespace {

// A single quote passes through unchanged, since inside double quotes it has no special meaning.
TEST(SafeCmdString, EscapesForDoubleQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"echo hi", "echo hi"}, {"echo \"$HOME\"", "echo \\\"\\$HOME\\\""},
      {"a\\b", "a\\\\b"},     {"`id`", "\\`id\\`"},
      {"\\$", "\\\\\\$"},  // the backslash is doubled, then the dollar escaped
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeCmdString(c.in), c.want);
  }
}

// Inside single quotes, dollar, backquote, double quote and backslash stay literal, so only '
// needs the close, escape and reopen form; an empty value still yields one word, ''.
TEST(ShellQuote, OneWordForAnyValue) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("$x `y` \"z\" \\"), "'$x `y` \"z\" \\'");
}

// SuDouble escapes the dollar and quotes, so the outer shell hands $D on literally and the user's
// login shell expands it.
TEST(Su, BothForms) {
  EXPECT_EQ(SuDouble("omm", "gs_ctl start -D \"$D\""),
            "su - omm -c \"gs_ctl start -D \\\"\\$D\\\"\"");
  EXPECT_EQ(SuSingle("omm", "echo 'a'"), "su - omm -c 'echo '\\''a'\\'''");
}

TEST(CommandLine, EnvPathAndWrapper) {
  const std::vector<std::string> env = {"LANG=en_US.UTF-8"};
  EXPECT_EQ(CommandLine("echo \"$A\"", false, env),
            "LANG=en_US.UTF-8 PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin bash -c \"echo "
            "\\\"\\$A\\\"\"");
  EXPECT_EQ(CommandLine("id", true, env),
            "LANG=en_US.UTF-8 PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin /usr/bin/sudo -H bash -c "
            "\"id\"");
  // The last entry comes first.
  EXPECT_EQ(CommandLine("id", false, {"A=1", "LANG=en_US.UTF-8"}),
            "LANG=en_US.UTF-8 A=1 PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin bash -c \"id\"");
}

// Runs `argv` in a session of its own (as sshd runs a command's shell) and reaps it.
class Spawned {
 public:
  // POSIX_SPAWN_SETSID makes the child a session and group leader, so its pid is also its group
  // id, which kill(-pid_) below and the end command's kill -- -$r rely on; a failed spawn leaves
  // pid_ at 0 and starts no reaper, so the destructor does nothing.
  explicit Spawned(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    // The reaper waits for the child so that the ended shell does not linger as a zombie; it
    // captures the pid by value.
    if (pid_ > 0) reaper_ = std::thread([p = pid_] { waitpid(p, nullptr, 0); });
  }
  ~Spawned() {
    if (reaper_.joinable()) {
      // Signals the whole group in case the test stopped early; once the leader is gone the
      // reaper's waitpid returns, so the join does not hang.
      kill(-pid_, SIGKILL);
      reaper_.join();
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::thread reaper_;
};

// popen runs the line through sh; a popen failure returns empty output and leaves *status
// untouched.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  // A process killed by a signal reports 128 plus the signal number, as shells do: SIGKILL gives
  // 137.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  return out;
}

// What a command started lives on in sessions of its own (as su's and sudo's commands do),
// ignoring interrupts, orphaned once its shell dies: all of it ends, the ones that ignore the
// interrupt by the kill after the grace, and nothing else is touched.
TEST(EndProcessTreeCommand, EndsDescendantsAndTheirSessions) {
  // The pid appended to each sleep time makes every sleep's argument line unique to this run: with
  // pid 4242, "sleep 6314242", so the anchored pgrep pattern matches only these processes.
  const std::string tag = std::to_string(getpid());
  Spawned bystander({"sleep", "631" + tag});
  // Three things are started: a setsid bash that ignores SIGINT with sleep 632 under it, the
  // pipeline sleep 633 | cat in the shell's own session, and a setsid bash running sleep 634.
  Spawned cmd({"/bin/bash", "-c",
               "setsid bash -c 'trap \"\" INT; sleep 632" + tag + " & wait' & sleep 633" + tag +
                   " | cat & setsid bash -c 'sleep 634" + tag + "' & wait"});
  ASSERT_GT(cmd.pid(), 0);
  auto running = [&](const std::string& what) {
    return Sh("pgrep -f '^sleep " + what + tag + "$' || true") != "";
  };
  // Started by other processes: waited for up to 30 s.
  for (int i = 0; i < 1500 && !(running("632") && running("633") && running("634")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running("632") && running("633") && running("634"));
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  // ShellQuote makes the whole script one argument of bash -c, so sh in popen does not interpret
  // it; the script exits 0 both when nothing is left and after its tenth round.
  const std::string out = Sh("bash -c " + ShellQuote(EndProcessTreeCommand(cmd.pid())), &status);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status, 0) << out;
  EXPECT_LT(took, 30.0) << "it ends on its own, after about 5 s";
  // SIGKILL is sent only from the seventh round, after six 0.5 s sleeps, about 3 s, and the
  // SIGINT-ignoring sleep 632 can end no earlier.
  EXPECT_GT(took, 2.5) << "what ignores the interrupt is killed after the grace";
  for (const char* s : {"632", "633", "634"}) EXPECT_FALSE(running(s)) << "sleep " << s;
  EXPECT_TRUE(running("631")) << "a process outside the tree was touched";
  // kill with signal 0 returns 0 only while the bystander still exists.
  EXPECT_EQ(kill(bystander.pid(), 0), 0);
}

TEST(ExitErrorText, OutputOrMaskedCommand) {
  EXPECT_EQ(ExitErrorText(2, "x\n", "exit 2"), "exit status 2.err: x\n");
  EXPECT_EQ(ExitErrorText(2, "", "false"), "exit status 2.cmd: false");
  // Only the secret's absence and the kept prefix are checked, not the form of the mask.
  const std::string masked = ExitErrorText(1, "", "gsql -c x PASSWORD=secret123 -d db");
  EXPECT_EQ(masked.find("secret123"), std::string::npos) << masked;
  EXPECT_EQ(masked.rfind("exit status 1.cmd: ", 0), 0u) << masked;
}

// The probes' tools, in the order IsPortFree tries them.
const char* const kProbeTools[] = {"lsof", "netstat", "ss"};

// A host whose i-th probe answers outputs[i]; any other command fails.
std::shared_ptr<testing::FakeExecutor> Probed(const std::vector<std::string>& outputs) {
  auto fake = std::make_shared<testing::FakeExecutor>("h");
  fake->Strict(true);
  for (size_t i = 0; i < outputs.size(); ++i) {
    fake->On(std::string("command -v ") + kProbeTools[i] + " ", outputs[i]);
  }
  return fake;
}

// An answer of -1 moves on to the next tool, 0 means free and any positive count means busy; the
// number of commands run shows where probing stopped, e.g. {"-1", "0"} is lsof absent, then
// netstat free, after 2 commands.
TEST(IsPortFree, ProbeOrderAndVerdict) {
  struct Case {
    std::string name;
    std::vector<std::string> outputs;
    bool free;
    size_t probes;
  } cases[] = {
      {"lsof free", {"0"}, true, 1},
      {"lsof busy", {"1"}, false, 1},
      {"lsof busy 3", {"3"}, false, 1},
      {"netstat decides", {"-1", "0"}, true, 2},
      {"ss decides", {"-1", "-1", "2"}, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Probed(c.outputs);
    auto r = IsPortFree(*fake, 2600);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.free);
    EXPECT_EQ(fake->Commands().size(), c.probes);
  }
}

TEST(IsPortFree, NoToolAndErrors) {
  // When all three tools are absent, the error lists them in the order tried.
  auto r = IsPortFree(*Probed({"-1", "-1", "-1"}), 22);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no available tool for checking port, attempt: [lsof netstat ss]");

  // A probe that fails is returned unchanged, not reported as a busy or free port.
  testing::FakeExecutor failing;
  failing.OnError("command -v lsof ", Error::New("exit status 1.cmd: x"));
  auto f = IsPortFree(failing, 22);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "exit status 1.cmd: x");

  // An answer that is no count is an error, not a busy port.
  for (const char* odd : {"", "Welcome\n0", "lsof: bad"}) {
    SCOPED_TRACE(odd);
    auto r2 = IsPortFree(*Probed({odd}), 22);
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.error().Message().find("unexpected answer"), std::string::npos);
  }
}

TEST(IsPortFree, ProbesMatchThePortExactly) {
  auto fake = Probed({"0"});
  ASSERT_TRUE(IsPortFree(*fake, 2600).ok());
  const std::string cmd = fake->Commands().at(0);
  EXPECT_EQ(cmd.rfind("if command -v lsof >/dev/null 2>&1; then ", 0), 0u) << cmd;
  EXPECT_NE(cmd.find(":2600"), std::string::npos);
}

// Setting a null executor makes the host unknown again, and SetCheckResults appends: "a" then "b"
// gives {"a", "b"}.
TEST(ExecMap, Registry) {
  auto m = NewExecMap();
  EXPECT_GT(m->Concurrency, 0);
  EXPECT_FALSE(m->GetExecutor("h").second);
  auto ex = std::make_shared<testing::FakeExecutor>();
  m->SetExecutor("h", ex);
  EXPECT_EQ(m->GetExecutor("h").first, ex);
  m->SetExecutor("h", nullptr);
  EXPECT_FALSE(m->GetExecutor("h").second);
  EXPECT_EQ(m->GetOutputs("h"), "");
  m->SetOutputs("h", "out");
  EXPECT_EQ(m->GetOutputs("h"), "out");
  m->SetCheckResults("h", {"a"});
  m->SetCheckResults("h", {"b"});
  auto [list, found] = m->GetCheckResults("h");
  EXPECT_TRUE(found);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

// Remote operations fail with one fixed text, while CheckSudo succeeds and MakeTempDir succeeds
// with an empty path.
TEST(Local, RefusesEverything) {
  Local l;
  auto ctx = Context::Background();
  EXPECT_EQ(l.Exec(ctx, "id").err.Message(), "never get here");
  EXPECT_EQ(l.ExecScript(ctx, "", "id").err.Message(), "never get here");
  EXPECT_EQ(l.Transfer(ctx, "/a", "/b", false).Message(), "never get here");
  EXPECT_EQ(l.Download(ctx, "/a", "/b", false).Message(), "never get here");
  EXPECT_EQ(l.GetHost(), "");
  EXPECT_TRUE(l.CheckSudo(ctx));
  auto d = l.MakeTempDir(ctx);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "");
  EXPECT_FALSE(l.GetUser().empty());
}

// errx::As finds the connect error through two layers of Wrap, and its err field keeps the message
// without the "SSHConnectError: " prefix.
TEST(ErrSSHConnect, FoundAfterWraps) {
  Error e = MakeSSHConnectError(Error::New("dial tcp 10.0.0.1:22: refused"));
  EXPECT_EQ(e.Message(), "SSHConnectError: dial tcp 10.0.0.1:22: refused");
  Error wrapped = errx::Wrap(errx::Wrap(e, "check host"), "install");
  const ErrSSHConnect* found = errx::As<ErrSSHConnect>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->err.Message(), "dial tcp 10.0.0.1:22: refused");
}

// Keys differ by password and by jump host yet never contain the password; an equal copy gives an
// equal key, and the port shows as 22 though none was set.
TEST(PoolKey, CredentialsAndJumpTellLoginsApart) {
  ClientConfig a;
  a.host = "10.0.0.1";
  a.user = "root";
  a.password = "p1";
  ClientConfig b = a;
  b.password = "p2";
  ClientConfig c = a;
  c.jump = std::make_shared<ClientConfig>(a);
  EXPECT_EQ(PoolKey(a).rfind("10.0.0.1:22-root", 0), 0u);
  EXPECT_NE(PoolKey(a), PoolKey(b));
  EXPECT_NE(PoolKey(a), PoolKey(c));
  EXPECT_EQ(PoolKey(a), PoolKey(ClientConfig(a)));
  EXPECT_EQ(PoolKey(a).find("p1"), std::string::npos);  // no secret in the key
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
}

}  // namespace
}  // namespace halyx::executor
