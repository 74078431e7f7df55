// The pooled connections under the SSH executor, against real sshd hosts of the lab.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/executor/ssh_fixture_test.h"
#include "internal/executor/sshconn.h"
#include "test/testing/testing.h"

namespace halyx::executor {
namespace {

using std::chrono::milliseconds;
using testing::ReadFile;
using testing::WriteFile;

TEST_F(SSHTest, ConcurrentCommandsShareThePooledConnection) {
  const auto& h = L().Direct(1);
  auto warm = Make(h, Login::kRootKey);
  ASSERT_FALSE(warm->Exec(Context::Background(), "true").err);
  constexpr int kN = 16;
  std::vector<ExecutorPtr> exs;
  for (int i = 0; i < kN; ++i) exs.push_back(Make(h, Login::kRootKey));
  // Each command marks its arrival and waits until all have arrived: they pass only if all
  // run at the same time, however slow the machine is.
  const std::string dir = "/tmp/halyx-barrier-" + std::to_string(::getpid());
  const std::string wait = fmt::format(
      "mkdir -p {0} && touch {0}/$N && n=0; "
      "while [ \"$(ls {0} | wc -l)\" -lt {1} ]; do "
      "n=$((n+1)); [ $n -gt 600 ] && exit 7; sleep 0.05; done; echo $N",
      dir, kN);
  std::vector<std::string> outs(kN);
  std::vector<Error> errs(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      auto r = exs[i]->Exec(Context::Background(), "N=" + std::to_string(i) + "; " + wait);
      outs[i] = r.output;
      errs[i] = r.err;
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(warm->Exec(Context::Background(), "rm -rf " + dir).err);
  for (int i = 0; i < kN; ++i) {
    EXPECT_FALSE(errs[i]) << "command " << i << " never saw all " << kN
                          << " running: " << errs[i].Message();
    EXPECT_EQ(outs[i], std::to_string(i));
  }
  ClientConfig cfg = dynamic_cast<PHSSHExecutor&>(*warm).Config();
  EXPECT_LE(Pool::Count(cfg), 2);  // sshd's 10 sessions per connection: at most one more
}

// Commands cancelled while their sessions are still being opened give them up without
// touching the connection's other sessions: a session not yet confirmed has no number on
// the server, so nothing may be sent for it.
TEST_F(SSHTest, CancelDuringTheSessionOpenLeavesOtherSessionsAlone) {
  const auto& h = L().Direct(0);
  // The sudo user's commands are interrupted by signal; a root login's cancel takes a second
  // session of its own, which is no part of what is tested here.
  auto o = Option(h, Login::kSudoKey);
  o->Password = "own connection: cancel during open";  // a pool entry of this test's own
  auto made = New(h.address, o);
  ASSERT_TRUE(made.ok());
  auto ex = *made;
  ASSERT_FALSE(ex->Exec(Context::Background(), "true").err);
  ExecResult held;
  std::thread holder([&] { held = ex->Exec(Context::Background(), "sleep 8; echo held"); });
  // The cancels come while the held command runs.
  EXPECT_TRUE(HostWaitsFor(h, "pgrep -fx 'sleep 8' >/dev/null")) << "the held command never ran";
  for (int i = 0; i < 180; ++i) {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::thread canceller([c = cancel, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(10 * (i % 60)));
      c();
    });
    auto r = ex->Exec(ctx, "true");
    canceller.join();
    EXPECT_TRUE(!r.err || errx::Is(r.err, context::Canceled())) << r.err.Message();
  }
  holder.join();
  EXPECT_FALSE(held.err) << held.err.Message();
  EXPECT_EQ(held.output, "held");
  auto after = ex->Exec(Context::Background(), "echo ok");
  EXPECT_FALSE(after.err) << after.err.Message();
  EXPECT_EQ(after.output, "ok");
}

// sshd counts a session until its command has ended, also after the client has given the
// command up: a command that ignores the interrupt keeps its session on the host. A session
// refused for that is asked for again on another connection.
TEST_F(SSHTest, SessionsTheHostStillCountsAreTakenElsewhere) {
  const auto& h = L().Direct(0);
  auto o = Option(h, Login::kSudoKey);
  o->Password = "own connection: refused sessions";  // a pool entry of this test's own
  constexpr int kN = kSessionsPerConn;
  std::vector<ExecutorPtr> exs;
  for (int i = 0; i < kN; ++i) {
    auto made = New(h.address, o);
    ASSERT_TRUE(made.ok());
    exs.push_back(*made);
  }
  const std::string tag = std::to_string(::getpid());
  const std::string pidfile = "/tmp/halyx-abandoned-" + tag;
  ::halyx::testing::ScopedTempDir tmp;
  const std::string local = tmp.path() + "/f";
  WriteFile(local, "copied beside held sessions\n", 0600);
  // The copy below then needs no command first (the user's home is known).
  ASSERT_FALSE(exs[kN - 1]->Transfer(Context::Background(), local, "/tmp/warm-" + tag, false));
  {
    // Cancelled once the command has started its sleep and waits for it.
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::thread canceller([&, c = cancel] {
      (void)HostWaitsFor(h, "test -s " + pidfile);
      c();
    });
    auto r = exs[0]->Exec(ctx, "trap '' INT; sleep 90 & echo $! > " + pidfile + "; wait");
    canceller.join();
    EXPECT_TRUE(errx::Is(r.err, context::Canceled())) << r.err.Message();
  }
  ASSERT_NE(HostSh(h, "cat " + pidfile), "");
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the client's give-up
  const std::string dir = "/tmp/halyx-refused-" + tag;
  const std::string wait = fmt::format(
      "mkdir -p {0} && touch {0}/$N && n=0; "
      "while [ \"$(ls {0} | wc -l)\" -lt {1} ]; do "
      "n=$((n+1)); [ $n -gt 2400 ] && exit 7; sleep 0.05; done; echo $N",
      dir, kN);
  std::vector<ExecResult> rs(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      rs[i] = exs[i]->Exec(Context::Background(), "N=" + std::to_string(i) + "; " + wait);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kN; ++i) {
    EXPECT_FALSE(rs[i].err) << "command " << i << ": " << rs[i].err.Message();
    EXPECT_EQ(rs[i].output, std::to_string(i));
  }
  // A copy refused the same way: nine commands fill the first connection again (once it
  // takes sessions again), the copy is refused there and goes elsewhere.
  std::this_thread::sleep_for(kRefusalPause + milliseconds(500));
  const std::string gate = "/tmp/halyx-gate-" + tag;
  ts.clear();
  for (int i = 0; i < kN - 1; ++i) {
    ts.emplace_back([&, i] {
      rs[i] = exs[i]->Exec(Context::Background(),
                           fmt::format("touch {0}.{1}; n=0; while [ ! -e {0} ]; do n=$((n+1)); "
                                       "[ $n -gt 2400 ] && exit 7; sleep 0.05; done",
                                       gate, i));
    });
  }
  EXPECT_TRUE(HostWaitsFor(h, "[ \"$(ls " + gate + ".* 2>/dev/null | wc -l)\" = 9 ]"))
      << "the nine commands never ran at once";
  Error copied = exs[kN - 1]->Transfer(Context::Background(), local, "/tmp/copied-" + tag, false);
  HostSh(h, "touch " + gate);
  for (auto& t : ts) t.join();
  EXPECT_FALSE(copied) << copied.Message();
  EXPECT_EQ(HostSh(h, "cat /tmp/copied-" + tag), "copied beside held sessions");
  for (int i = 0; i < kN - 1; ++i) EXPECT_FALSE(rs[i].err) << rs[i].err.Message();
  HostSh(h, "kill $(cat " + pidfile + "); rm -rf " + pidfile + " " + dir + " " + gate +
                "* /tmp/*-" + tag);
}

TEST_F(SSHTest, RestartedSSHDIsDialledAgain) {
  const auto& h = L().Direct(1);
  auto ex = Make(h, Login::kRootKey);
  ClientConfig cfg = dynamic_cast<PHSSHExecutor&>(*ex).Config();
  struct Case {
    const char* name;
    bool kill_sessions;  // also end the sshd processes that serve open connections
  } cases[] = {{"listener restarted", false}, {"every sshd killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = ex->Exec(Context::Background(), "true");
    ASSERT_FALSE(before.err) << before.err.Message();
    ASSERT_FALSE(L().RestartSSHD(h)) << "restart";
    if (c.kill_sessions) {
      HostSh(h, "pkill -f '^sshd: .*(@|\\[priv\\])' || true");
      // The old connection is gone, once its sshd processes have ended on the signal.
      EXPECT_TRUE(HostWaitsFor(h, "! pgrep -f '^sshd: .*@' >/dev/null"))
          << HostSh(h, "pgrep -fa '^sshd: ' || true");
    }
    auto r = ex->Exec(Context::Background(), "echo again");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, "again");
    EXPECT_GE(Pool::Count(cfg), 1);
  }
}

TEST_F(SSHTest, JumpHost) {
  const auto& hidden = L().Hidden();
  const lab::Host* via = L().Find(hidden.via);
  ASSERT_NE(via, nullptr);
  for (Login login : {Login::kRootKey, Login::kSudoPassword}) {
    auto o = Option(hidden, login);
    o->Proxy = Option(*via, Login::kRootKey);
    auto ex = New(hidden.address, o);
    ASSERT_TRUE(ex.ok());
    auto r = (*ex)->Exec(Context::Background(), "hostname");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.output, HostSh(hidden, "hostname"));
    // The SFTP session rides the bridge too.
    ::halyx::testing::ScopedTempDir tmp;
    const std::string local = tmp.path();
    WriteFile(local + "/f", "through the jump host\n", 0600);
    ASSERT_FALSE((*ex)->Transfer(Context::Background(), local + "/f", "/tmp/jumped", false));
    EXPECT_EQ(HostSh(hidden, "cat /tmp/jumped"), "through the jump host");
  }
  const std::string known = ReadFile(KnownHostsFile());
  EXPECT_NE(known.find(hidden.address), std::string::npos);
  EXPECT_NE(known.find(via->address), std::string::npos);
  // The hidden host is not reachable without the jump host.
  auto direct = Option(hidden, Login::kRootKey);
  direct->ConnTimeout = std::chrono::seconds(1);
  auto ex = New(hidden.address, direct);
  ASSERT_TRUE(ex.ok());
  EXPECT_TRUE((*ex)->Exec(Context::Background(), "true").err);
}

TEST_F(SSHTest, HostKeyRecordedThenAChangedKeyRefused) {
  const auto& h = L().Direct(L().DirectCount() - 1);
  ::halyx::testing::ScopedTempDir tmp;
  const std::string own = tmp.Join("sub/known_hosts");
  const std::string before = KnownHostsFile();
  SetKnownHostsFile(own);
  auto o = Option(h, Login::kRootKey);
  o->Password = "distinct-login";  // a pool key of its own, so this test dials
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok());
  ASSERT_FALSE((*ex)->Exec(Context::Background(), "true").err);
  const std::string recorded = ReadFile(own);
  EXPECT_NE(recorded.find(h.address), std::string::npos) << recorded;
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((own.substr(0, own.rfind('/'))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(L().ChangeHostKey(h));
  auto o2 = Option(h, Login::kRootKey);
  o2->Password = "another-login";
  auto ex2 = New(h.address, o2);
  ASSERT_TRUE(ex2.ok());
  auto r = (*ex2)->Exec(Context::Background(), "true");
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr);
  EXPECT_NE(r.err.Message().find("key mismatch"), std::string::npos) << r.err.Message();
  EXPECT_EQ(ReadFile(own), recorded) << "a changed key must not be recorded";
  SetKnownHostsFile(before);
}

TEST_F(SSHTest, SilentPeerFailsWithinTheConnectTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto o = v1::NewSSHOption();
  o->Host = "127.0.0.1";
  o->Port = ntohs(addr.sin_port);
  o->Password = "x";
  o->ConnTimeout = std::chrono::seconds(1);
  auto ex = NewPHSSHExecutor(o);  // New would give the Local executor for loopback
  auto start = Clock::now();
  auto r = ex->Exec(Context::Background(), "true");
  double took = Seconds(start);
  close(fd);
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
  EXPECT_LT(took, 30.0);  // its own second, not the one-minute default
  EXPECT_GT(took, 0.9);
}

// Lets a dark host's packets pass again when it goes, whatever the test did.
struct Lightens {
  const lab::Lab& lab;
  const lab::Host& h;
  ~Lightens() { EXPECT_FALSE(lab.Lighten(h)); }
};

// A host that stops answering while a command runs on a pooled connection: the command fails
// within the bound, with an ErrSSHConnect that names the host, and the connection leaves the
// pool; once the host answers again the next command dials and runs.
TEST_F(SSHTest, DarkHostIsNamedWithinTheBound) {
  const auto& h = L().Direct(1);
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(lab::LoginName(login));
    auto o = Option(h, login);
    o->Password = "own connection: dark host";  // a pool entry of this test's own
    auto made = New(h.address, o);
    ASSERT_TRUE(made.ok());
    auto ex = *made;
    ASSERT_FALSE(ex->Exec(Context::Background(), "true").err);
    const ClientConfig cfg = dynamic_cast<PHSSHExecutor&>(*ex).Config();
    // Bounded by the test, not by TCP (which gives up after a quarter of an hour).
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(150));
    Clock::time_point dark;
    std::thread darkener([&] {
      EXPECT_TRUE(HostWaitsFor(h, "pgrep -fx 'sleep 601' >/dev/null")) << "never ran";
      dark = Clock::now();
      EXPECT_FALSE(L().Darken(h));
    });
    auto r = ex->Exec(ctx, "sleep 601");
    const double named = std::chrono::duration<double>(Clock::now() - dark).count();
    darkener.join();
    Lightens lighten{L(), h};
    ASSERT_TRUE(r.err) << "the command ended while its host was dark";
    EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
    EXPECT_NE(r.err.Message().find(h.address), std::string::npos) << r.err.Message();
    EXPECT_LT(named, 90.0) << r.err.Message();
    EXPECT_EQ(Pool::Count(cfg), 0) << "the dark connection is still pooled";
    cancel();
    EXPECT_FALSE(L().Lighten(h));
    auto again = ex->Exec(Context::Background(), "echo back");
    EXPECT_FALSE(again.err) << again.err.Message();
    EXPECT_EQ(again.output, "back");
    HostSh(h, "pkill -fx 'sleep 601' || true");
  }
}

// Keepalives are answered while a command is silent: a command quiet for several times the
// keepalive times runs to its end. With short times, a dark jump host is named just as fast
// and so is a dark host behind a jump host that answers.
TEST_F(SSHTest, KeepalivesKeepASilentCommandAndNameADarkJumpHost) {
  struct Restore {
    Keepalive saved = Pool::KeepaliveTimes();
    ~Restore() { Pool::SetKeepalive(saved); }
  } restore;
  Pool::SetKeepalive({milliseconds(500), milliseconds(1500)});
  const auto& h = L().Direct(1);
  auto o = Option(h, Login::kRootKey);
  o->Password = "own connection: short keepalives";
  auto made = New(h.address, o);
  ASSERT_TRUE(made.ok());
  auto r = (*made)->Exec(Context::Background(), "sleep 8; echo still here");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.output, "still here");

  const auto& hidden = L().Hidden();
  const lab::Host* via = L().Find(hidden.via);
  ASSERT_NE(via, nullptr);
  struct Case {
    const char* name;
    const lab::Host& dark;
  } cases[] = {{"the jump host goes dark", *via}, {"the host behind it goes dark", hidden}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto jo = Option(hidden, Login::kRootKey);
    jo->Password = std::string("own connection: ") + c.name;
    jo->Proxy = Option(*via, Login::kRootKey);
    jo->Proxy->Password = jo->Password;
    auto jex = New(hidden.address, jo);
    ASSERT_TRUE(jex.ok());
    ASSERT_FALSE((*jex)->Exec(Context::Background(), "true").err);
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(150));
    std::thread darkener([&] {
      EXPECT_TRUE(HostWaitsFor(hidden, "pgrep -fx 'sleep 602' >/dev/null")) << "never ran";
      EXPECT_FALSE(L().Darken(c.dark));
    });
    auto jr = (*jex)->Exec(ctx, "sleep 602");
    darkener.join();
    Lightens lighten{L(), c.dark};
    ASSERT_TRUE(jr.err);
    EXPECT_NE(errx::As<ErrSSHConnect>(jr.err), nullptr) << jr.err.Message();
    EXPECT_NE(jr.err.Message().find(c.dark.address), std::string::npos) << jr.err.Message();
    EXPECT_FALSE(ctx.Done()) << "named only by the test's own deadline";
    cancel();
    EXPECT_FALSE(L().Lighten(c.dark));
    EXPECT_FALSE((*jex)->Exec(Context::Background(), "true").err);
    HostSh(hidden, "pkill -fx 'sleep 602' || true");
  }
}

double MedianMs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A sparse local file of `size` bytes (zeros; takes no space).
void SparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST_F(SSHTest, UploadDoesNotStallCommandsOnTheSameConnection) {
  const auto& h = L().Direct(0);
  auto ex = Make(h, Login::kRootKey);
  ASSERT_TRUE(ex);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big"), 200 << 20);
  auto time_true = [&] {
    auto t0 = Clock::now();
    auto r = ex->Exec(Context::Background(), "true");
    EXPECT_FALSE(r.err) << r.err.Message();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // The yardstick is the slower of the idle runs before and after the upload: a machine that
  // grew busier meanwhile slows every command, not only those beside the upload.
  std::vector<double> idle, idle_after, busy;
  for (int i = 0; i < 5; ++i) time_true();
  for (int i = 0; i < 30; ++i) idle.push_back(time_true());

  std::atomic<bool> done{false};
  Error up;
  std::thread uploader([&] {
    up = ex->Transfer(Context::Background(), tmp.Join("big"), "/tmp/big-upload", false);
    done = true;
  });
  while (!done) busy.push_back(time_true());
  uploader.join();
  for (int i = 0; i < 30; ++i) idle_after.push_back(time_true());
  ASSERT_FALSE(up) << up.Message();
  EXPECT_EQ(HostSh(h, "stat -c %s /tmp/big-upload"), std::to_string(200 << 20));
  HostSh(h, "rm -f /tmp/big-upload");
  ASSERT_GE(busy.size(), 5u) << "the upload ended before commands could be timed beside it";
  const double a = std::max(MedianMs(idle), MedianMs(idle_after)), b = MedianMs(busy);
  EXPECT_LE(b, 3 * a + 50) << "median of `true`: idle " << a << " ms, during the upload " << b
                           << " ms (" << busy.size() << " commands)";
}

TEST_F(SSHTest, CombinedOutputKeepsTheArrivalOrder) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big"), 100 << 20);
  const std::string cmd =
      "for i in 1 2 3 4 5 6; do echo out$i; sleep 0.2; echo err$i >&2; sleep 0.2; done";
  const std::string want = "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\nout6\nerr6";
  for (Login login : {Login::kRootKey, Login::kSudoKey}) {
    SCOPED_TRACE(login == Login::kRootKey ? "root" : "sudo user");
    auto ex = Make(h, login);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Exec(Context::Background(), cmd).output, want);
    // Also while a copy keeps the connection busy.
    std::thread uploader([&] {
      (void)ex->Transfer(Context::Background(), tmp.Join("big"), "/tmp/order-big", false);
    });
    auto r = ex->Exec(Context::Background(), cmd);
    uploader.join();
    EXPECT_EQ(r.output, want);
    HostSh(h, "rm -f /tmp/order-big");
  }
}

// Paths of the files this process holds open under `dir`.
std::vector<std::string> OpenUnder(const std::string& dir) {
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir, 0) == 0) open.push_back(target.string());
  }
  return open;
}

TEST_F(SSHTest, CancelledCopiesLetGoOfTheirFilesOnlyWhenTheLoopIsDone) {
  const auto& h = L().Direct(0);
  auto ex = Make(h, Login::kRootKey);
  ASSERT_TRUE(ex);
  ASSERT_FALSE(ex->Exec(Context::Background(), "truncate -s 300M /tmp/big-fetch").err);
  ::halyx::testing::ScopedTempDir tmp;
  SparseFile(tmp.Join("big-up"), 300 << 20);
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), milliseconds(60));
    Error e = upload ? ex->Transfer(ctx, tmp.Join("big-up"), "/tmp/big-up", false)
                     : ex->Download(ctx, "/tmp/big-fetch", tmp.Join("got"), false);
    cancel();
    EXPECT_TRUE(errx::Is(e, context::DeadlineExceeded())) << e.Message();
    // A file opened now may get the number the copy's descriptor had: the copy must not
    // touch it.
    const std::string victim = tmp.Join("victim");
    int fd = open(victim.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "mine", 4), 4);
    std::this_thread::sleep_for(milliseconds(500));
    close(fd);
    EXPECT_EQ(ReadFile(victim), "mine");
    std::vector<std::string> left;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      left.clear();
      for (const auto& f : std::filesystem::directory_iterator(tmp.path())) {
        if (f.path().filename().string().find(".halyx-") != std::string::npos) {
          left.push_back(f.path().string());
        }
      }
      if (left.empty() && OpenUnder(tmp.path()).empty()) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << "temporary fetch file left: " << left.front();
    EXPECT_TRUE(OpenUnder(tmp.path()).empty()) << OpenUnder(tmp.path()).front();
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("got")));
  }
  HostSh(h, "rm -f /tmp/big-fetch /tmp/big-up");
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(SSHTest, ConnectionThreadsEndWithTheirConnections) {
  Pool::CloseAll();
  const int before = Threads();
  const auto& hidden = L().Hidden();
  auto o = Option(hidden, Login::kRootKey);
  o->Proxy = Option(*L().Find(hidden.via), Login::kRootKey);
  o->Password = "threads test";
  std::vector<ExecutorPtr> exs = {Make(L().Direct(0), Login::kRootKey),
                                  Make(L().Direct(1), Login::kSudoKey), *New(hidden.address, o)};
  for (auto& ex : exs) ASSERT_FALSE(ex->Exec(Context::Background(), "true").err);
  // Three connections (the jump host's is the first one's: same host and login).
  EXPECT_GE(Threads(), before + 3);
  Pool::CloseAll();
  EXPECT_EQ(Threads(), before) << "connection threads outlived their connections";
  // The executors dial again.
  for (auto& ex : exs) EXPECT_FALSE(ex->Exec(Context::Background(), "true").err);
}

TEST_F(SSHTest, KnownHostsFileIsNeverFollowedThroughALink) {
  const auto& h = L().Direct(0);
  ::halyx::testing::ScopedTempDir tmp;
  const std::string before = KnownHostsFile();
  WriteFile(tmp.Join("victim"), "precious\n", 0600);
  ASSERT_EQ(symlink(tmp.Join("victim").c_str(), tmp.Join("known_hosts").c_str()), 0);
  SetKnownHostsFile(tmp.Join("known_hosts"));
  auto o = Option(h, Login::kRootKey);
  o->Password = "planted link";  // a connection of its own, so this test dials
  auto ex = New(h.address, o);
  ASSERT_TRUE(ex.ok());
  auto r = (*ex)->Exec(Context::Background(), "true");
  SetKnownHostsFile(before);
  ASSERT_TRUE(r.err);
  EXPECT_NE(errx::As<ErrSSHConnect>(r.err), nullptr) << r.err.Message();
  EXPECT_NE(r.err.Message().find("not a regular file"), std::string::npos) << r.err.Message();
  EXPECT_EQ(ReadFile(tmp.Join("victim")), "precious\n");
}

}  // namespace
}  // namespace halyx::executor
