// Runs the real halyxd binary with HALYX_HOME in a temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/httptest.h"
#include "api/storage/lmdb.h"
#include "cmd/halyxd/daemon_test.h"

namespace halyx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::Fetch;
using api::testing::Reply;

using namespace daemontest;

class HalyxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyxd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
  }
  void TearDown() override { fs::remove_all(root_); }
  static void TearDownTestSuite() {
    if (OutputDir() != "/tmp") fs::remove_all(OutputDir());
  }

  fs::path root_, home_;
};

TEST_F(HalyxdTest, VersionRunsNoStartUp) {
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    // A home that cannot be made: no start-up step may run.
    Daemon d("/proc/halyxd-no-such-home", {flag});
    EXPECT_EQ(d.ExitCode(), 0);
    EXPECT_TRUE(RE2::FullMatch(d.Out(),
                               "HALYXD Version: v0\\.7\\.0 release\n[^\n]+ Version: [^\n]+\n"
                               "Build Date: [^\n]+\nGit Hash: [^\n]+\n"))
        << d.Out();
    EXPECT_EQ(d.Err(), "");
  }
}

TEST_F(HalyxdTest, CommandLineErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
    bool home_made;
  } rows[] = {
      {{"--log-level", "verbose"}, "not a valid log level: \"verbose\"\n", true},
      {{"--no-such-flag"}, "--no-such-flag", false},
      {{"--port", "abc"}, "abc", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    fs::remove_all(home_);
    Daemon d(home_, r.args);
    EXPECT_EQ(d.ExitCode(), 1);
    std::string err = d.Err();
    EXPECT_TRUE(Contains(err, r.err)) << err;
    EXPECT_FALSE(Contains(err, "Usage")) << err;
    EXPECT_FALSE(Contains(d.Out(), "Usage"));
    // The metadata home is set up before the logger, and only after parsing.
    EXPECT_EQ(fs::exists(home_ / "metadata.yml"), r.home_made);
    EXPECT_FALSE(fs::exists(home_ / "halyxd.db"));
  }
}

TEST_F(HalyxdTest, HelpListsVisibleFlagsOnly) {
  Daemon d(home_, {"--help"});
  EXPECT_EQ(d.ExitCode(), 0);
  std::string out = d.Out();
  for (const char* want : {"HTTP server based on HALYX", "--port", "--debug", "--silence",
                           "--log-file", "--log-level", "--log-format", "--version"}) {
    EXPECT_TRUE(Contains(out, want)) << want;
  }
  EXPECT_FALSE(Contains(out, "prof"));
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(HalyxdTest, ServesAndStopsGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Stray words and the hidden flags are accepted; an unknown format is text.
    Daemon d(home_, {"--port", "0", "start", "--prof-cpu", "--prof-mem", "--log-format", "yaml",
                     "--debug"});
    const int port = d.Port();
    ASSERT_NE(port, 0) << d.Err();
    ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
    d.Signal(sig);
    EXPECT_EQ(d.ExitCode(), 0) << d.Err();
    std::string out = d.Out();
    EXPECT_TRUE(Contains(out, "msg=start listening on 0.0.0.0:0 ...")) << out;
    size_t down = out.find("msg=shutting down gracefully, press Ctrl+C again to force");
    size_t exiting = out.find("msg=Server exiting");
    ASSERT_NE(down, std::string::npos) << out;
    ASSERT_NE(exiting, std::string::npos) << out;
    EXPECT_LT(down, exiting);
    EXPECT_TRUE(Contains(out, "msg=finished")) << out;
    // The internal log got the same entries.
    EXPECT_TRUE(Contains(ReadFile(home_ / "log" / "halyx.log"), "msg=Server exiting"));
  }
}

TEST_F(HalyxdTest, StoreOutlivesARestart) {
  {
    Daemon d(home_, {"--port", "0"});
    ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.ExitCode(), 0);
  }
  // The closed store is a sound file that the next holder opens at once.
  auto dir = [h = home_.string()] { return h; };
  {
    storage::LMDBStore s(dir);
    ASSERT_TRUE(s.Init(Context::Background()).ok());
    ASSERT_TRUE(s.Set("/c1/deploystatus", R"({"status":"deploying"})").ok());
  }
  {
    Daemon d(home_, {"--port", "0"});
    ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.ExitCode(), 0);
  }
  storage::LMDBStore s(dir);
  ASSERT_TRUE(s.Init(Context::Background()).ok());
  EXPECT_EQ(s.Get("/c1/deploystatus").value_or("?"), R"({"status":"deploying"})");
}

TEST_F(HalyxdTest, SecondServiceWaitsForTheStore) {
  Daemon first(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitPing(first.Port(), first)) << first.Err();
  Daemon second(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitOut(second, "waiting for the store")) << second.Out() << second.Err();
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(second.Running());
  EXPECT_FALSE(Contains(second.Out(), "start listening")) << second.Out();
  EXPECT_EQ(second.Port(0ms), 0) << "listening before it holds the store";

  first.Signal(SIGTERM);
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_TRUE(AwaitPing(second.Port(), second)) << second.Err();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.ExitCode(), 0);
}

TEST_F(HalyxdTest, SignalWhileWaitingForTheStoreGivesUp) {
  Daemon first(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitPing(first.Port(), first)) << first.Err();
  Daemon second(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitOut(second, "waiting for the store")) << second.Out() << second.Err();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.ExitCode(5s), 1);
  EXPECT_TRUE(Contains(second.Err(), "context canceled")) << second.Err();
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.ExitCode(), 0);
}

TEST_F(HalyxdTest, PortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  Daemon d(home_, {"--port", port});
  EXPECT_EQ(d.ExitCode(), 1);
  ::close(fd);
  EXPECT_TRUE(RE2::FullMatch(
      d.Err(), "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d listen: listen tcp :" + port +
                   ": bind: address already in use\n"))
      << d.Err();
  EXPECT_TRUE(Contains(d.Out(), "start listening on 0.0.0.0:" + port + " ...")) << d.Out();
}

// A running profile is the busy request: its unnamed file in the test's TMPDIR shows that it
// holds the profiler, so the signals below come while it runs.
TEST_F(HalyxdTest, BusyRequestPastTheDeadline) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  Daemon d(home_, {"--port", "0"}, {"TMPDIR=" + tmp.string()});
  const int port = d.Port();
  ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
  auto profile = std::async(std::launch::async, [port] {
    return Fetch(port, "GET", "/debug/pprof/profile?seconds=30", {"x-app-name: halyxd-frontend"});
  });
  ASSERT_TRUE(AwaitOpenFileUnder(d, tmp)) << "the profile did not start\n" << d.Out() << d.Err();
  auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 20s);  // the five-second deadline, not the request's thirty
  std::string out = d.Out();
  EXPECT_TRUE(Contains(out, "level=fatal msg=Server forced to shutdown: context deadline exceeded"))
      << out;
  EXPECT_FALSE(Contains(out, "Server exiting"));
  profile.wait();
}

TEST_F(HalyxdTest, SecondSignalEndsALongShutdownAtOnce) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  Daemon d(home_, {"--port", "0"}, {"TMPDIR=" + tmp.string()});
  const int port = d.Port();
  ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
  auto profile = std::async(std::launch::async, [port] {
    return Fetch(port, "GET", "/debug/pprof/profile?seconds=9", {"x-app-name: halyxd-frontend"});
  });
  ASSERT_TRUE(AwaitOpenFileUnder(d, tmp)) << "the profile did not start\n" << d.Out() << d.Err();
  d.Signal(SIGINT);
  // Logged once the signals have their default action again.
  ASSERT_TRUE(AwaitOut(d, "shutting down gracefully", 30s)) << d.Out() << d.Err();
  ASSERT_TRUE(d.Running()) << "the shutdown ended before the second signal\n" << d.Out();
  auto start = std::chrono::steady_clock::now();
  d.Signal(SIGINT);
  // The first signal's five-second deadline, begun before the line above, would end it with
  // status 1 instead.
  auto st = d.Wait(4s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  profile.wait();
}

// The second request comes once the first holds the profiler (its file is open) and well
// before the first's five seconds are over.
TEST_F(HalyxdTest, CPUProfileAnswersAProfile) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  Daemon d(home_, {"--port", "0"}, {"TMPDIR=" + tmp.string()});
  const int port = d.Port();
  ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
  auto first = std::async(std::launch::async, [port] {
    return Fetch(port, "GET", "/debug/pprof/profile?seconds=5", {"x-app-name: halyxd-frontend"});
  });
  ASSERT_TRUE(AwaitOpenFileUnder(d, tmp)) << "the profile did not start\n" << d.Out() << d.Err();
  auto busy = Fetch(port, "GET", "/debug/pprof/profile?seconds=1", {"x-app-name: halyxd-frontend"});
  EXPECT_EQ(busy.status, 500) << busy.body;
  EXPECT_TRUE(Contains(busy.body, "already in use")) << busy.body;
  auto prof = first.get();
  EXPECT_EQ(prof.status, 200);
  EXPECT_EQ(prof.Header("Content-Type"), "application/octet-stream");
  EXPECT_GT(prof.body.size(), 0u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(), 0);
}

// A profile is bounded, ends when its client goes (so the next one may start at once), and
// its file never has a name that a kill could leave behind.
TEST_F(HalyxdTest, CPUProfileIsBoundedAndEndsWithItsClient) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  Daemon d(home_, {"--port", "0"}, {"TMPDIR=" + tmp.string()});
  const int port = d.Port();
  ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
  const std::vector<std::string> app = {"x-app-name: halyxd-frontend"};

  auto too_long = Fetch(port, "GET", "/debug/pprof/profile?seconds=100000", app);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_TRUE(Contains(too_long.body, "300 seconds")) << too_long.body;

  // This client gives up after 700 ms of a one-minute profile.
  auto left = Fetch(port, "GET", "/debug/pprof/profile?seconds=60", app, "", 700);
  EXPECT_NE(left.error, "");
  auto start = std::chrono::steady_clock::now();
  Reply next;
  do {
    next = Fetch(port, "GET", "/debug/pprof/profile?seconds=1", app);
  } while (next.status == 500 && std::chrono::steady_clock::now() - start < 40s);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);  // not the minute asked for

  // While a profile runs, its file has no name in the temporary directory.
  auto running = std::async(std::launch::async, [&] {
    return Fetch(port, "GET", "/debug/pprof/profile?seconds=5", app);
  });
  EXPECT_TRUE(AwaitOpenFileUnder(d, tmp)) << "the profile did not start\n" << d.Out() << d.Err();
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(running.get().status, 200);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(), 0) << d.Err();
}

// A body is refused on its header without the white-list header. Heads that declare the
// largest bodies and send nothing more hold none of the bodies' budget: every other
// request is served beside them.
TEST_F(HalyxdTest, IdleBodiesHoldNothing) {
  Daemon d(home_, {"--port", "0"});
  const int port = d.Port();
  ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
  auto head = [](bool app) {
    return std::string("POST /api/encrypt HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n") +
           (app ? "x-app-name: halyxd-frontend\r\n" : "") + "\r\n";
  };
  std::vector<std::unique_ptr<api::testing::RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<api::testing::RawConn>(port, 5));
    ASSERT_TRUE(held.back()->Send(head(true)));
  }
  {
    api::testing::RawConn conn(port, 5);
    ASSERT_TRUE(conn.Send(head(false)));
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
  }
  const std::vector<std::string> app = {"x-app-name: halyxd-frontend"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = Fetch(port, "POST", "/api/encrypt", app, R"({"text":"Secret_1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Contains(r.body, R"("code":1)")) << r.body;
  }
  held.clear();
  EXPECT_TRUE(AwaitPing(port, d));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(), 0) << d.Err();
}

// The heaps of glibc's arenas besides the main one in process `pid`: each is a mapping
// aligned to, and reserving, 64 MiB (its unused part kept inaccessible).
int ArenaHeaps(pid_t pid) {
  constexpr uint64_t kHeap = 64ull << 20;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> ranges;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream f(line);
    std::string range, perms;
    f >> range >> perms;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    ranges.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16), perms);
  }
  int heaps = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto [from, to, perms] = ranges[i];
    if (from % kHeap != 0 || perms.rfind("rw", 0) != 0) continue;
    if (to - from == kHeap) {
      ++heaps;
    } else if (i + 1 < ranges.size() && std::get<0>(ranges[i + 1]) == to &&
               std::get<1>(ranges[i + 1]) - from == kHeap && std::get<2>(ranges[i + 1]) == "---p") {
      ++heaps;
    }
  }
  return heaps;
}

// Connections served at once each hold a thread that has allocated: the service keeps no
// arena besides the main one however many there are, unless the operator's MALLOC_ARENA_MAX
// says other.
TEST_F(HalyxdTest, ThreadsShareTheAllocatorsArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's: no arenas to count";
#endif
  const struct {
    const char* name;
    std::vector<std::string> env;
    int most, least;
  } rows[] = {
      {"the service's cap", {}, 0, 0},
      {"the operator's setting", {"MALLOC_ARENA_MAX=16"}, 64, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemon d(home_, {"--port", "0"}, row.env);
    const int port = d.Port();
    ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
    std::vector<std::unique_ptr<api::testing::RawConn>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<api::testing::RawConn>(port, 5));
      ASSERT_TRUE(held.back()->Send(
          "GET /api/ping HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
      std::string answer = held.back()->ReadAnswer();
      ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    }
    const int heaps = ArenaHeaps(d.Pid());
    EXPECT_LE(heaps, row.most);
    EXPECT_GE(heaps, row.least) << "no arenas to see: the count cannot tell";
    held.clear();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.ExitCode(), 0) << d.Err();
  }
}

// A damaged store ends the start with its error and status 1, never a signal; an empty one
// starts, and the log says so.
TEST_F(HalyxdTest, DamagedOrEmptyStoreAtStart) {
  struct Row {
    const char* name;
    uintmax_t size;
    int exit_code;
    std::string says;
  } rows[] = {
      {"cut to two pages", 8192, 1, "the store is damaged: it ends at 8192 bytes"},
      {"cut to nothing", 0, 0, "was empty: starting with an empty store"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(home_);
    {
      Daemon d(home_, {"--port", "0"});
      ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
      d.Signal(SIGTERM);
      ASSERT_EQ(d.ExitCode(), 0);
    }
    ASSERT_GT(fs::file_size(home_ / "halyxd.db"), r.size);
    fs::resize_file(home_ / "halyxd.db", r.size);
    Daemon d(home_, {"--port", "0"});
    if (r.exit_code == 0) {
      ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
      d.Signal(SIGTERM);
    }
    EXPECT_EQ(d.ExitCode(), r.exit_code) << d.Err();
    EXPECT_TRUE(Contains(d.Err() + d.Out(), r.says)) << d.Err() << d.Out();
  }
}

TEST_F(HalyxdTest, LogOutputs) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool extra_file;
    bool on_stdout;
  } rows[] = {
      {"file from the environment", {}, {"HALYX_LOG_PATH=@"}, true, true},
      {"empty flag turns it off", {"--log-file="}, {"HALYX_LOG_PATH=@"}, false, true},
      {"empty flag before another",
       {"--log-file=", "--silence"},
       {"HALYX_LOG_PATH=@"},
       false,
       false},
      {"flag", {"--log-file", "@", "--silence"}, {}, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string extra = (root_ / "extra.log").string();
    fs::remove(extra);
    auto fill = [&](std::string s) {
      size_t at = s.find('@');
      return at == std::string::npos ? s : s.replace(at, 1, extra);
    };
    std::vector<std::string> args = {"--port", "0"};
    for (const auto& a : r.args) args.push_back(fill(a));
    std::vector<std::string> env;
    for (const auto& e : r.env) env.push_back(fill(e));
    Daemon d(home_, args, env);
    ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.ExitCode(), 0);
    EXPECT_EQ(fs::exists(extra), r.extra_file);
    if (r.extra_file) {
      EXPECT_TRUE(Contains(ReadFile(extra), "msg=Server exiting"));
    }
    EXPECT_EQ(Contains(d.Out(), "msg=Server exiting"), r.on_stdout);
  }
}

// A second service started on the home of a running one waits for the store, and removes
// nothing meanwhile: the files it would take for a killed service's leftovers may be the
// running one's writes in flight.
TEST_F(HalyxdTest, SecondServiceLeavesTheRunningOnesFilesAlone) {
  const fs::path data = home_ / "data";
  Daemon first(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitPing(first.Port(), first)) << first.Err();
  fs::create_directories(data / "c1");
  std::ofstream(data / "c1" / "topology.yml")
      << "global:\n    cluster_name: c1\n    user: omm\ndb_servers:\n    - host: 192.0.2.1\n";
  const fs::path in_flight = data / "c1" / ".topology.yml.tmp-Ab12Cd";
  std::ofstream(in_flight) << "global: {}\n";
  fs::create_directories(data / "c2" / "backup");  // a first save between its two steps
  Daemon second(home_, {"--port", "0"});
  ASSERT_TRUE(AwaitOut(second, "another process holds it")) << second.Out() << second.Err();
  EXPECT_TRUE(fs::exists(in_flight));
  EXPECT_TRUE(fs::exists(data / "c2" / "backup"));
  second.Signal(SIGKILL);
  ASSERT_TRUE(second.Wait().has_value());
}

// Temporary files are their maker's while it runs and orphans once it has ended, also when it
// ends after the service started: a predecessor on the same home releases the store a moment
// before it ends (and its parent may reap it later still). They go without another start.
TEST_F(HalyxdTest, TempFilesGoOnceTheirMakerEnded) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  const std::vector<std::string> env = {"TMPDIR=" + tmp.string()};
  auto make_temps = [&](pid_t maker) {
    const std::string pid = std::to_string(maker);
    std::vector<fs::path> made = {tmp / ("halyx_tmp_" + pid + "0123456789"),
                                  tmp / ("halyx-write-" + pid + "-Ab12Cd")};
    fs::create_directories(made[0]);
    std::ofstream(made[0] / "script.sh") << "echo\n";
    std::ofstream(made[1]) << "part";
    return made;
  };
  auto any_left = [](const std::vector<fs::path>& made) {
    return std::any_of(made.begin(), made.end(), [](const fs::path& p) { return fs::exists(p); });
  };
  auto await_gone = [&](const std::vector<fs::path>& made) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (any_left(made) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return !any_left(made);
  };

  // A graceful hand-over: the second service waits for the store while the first ends, which
  // is reaped at once, or only after the look (an ended process its parent has not reaped).
  for (bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped at once" : "reaped later");
    Daemon first(home_, {"--port", "0"}, env);
    ASSERT_TRUE(AwaitPing(first.Port(), first)) << first.Err();
    const std::vector<fs::path> made = make_temps(first.Pid());
    Daemon second(home_, {"--port", "0"}, env);
    ASSERT_TRUE(AwaitOut(second, "another process holds it")) << second.Out() << second.Err();
    EXPECT_TRUE(fs::exists(made[0]) && fs::exists(made[1])) << "removed while the first runs";
    first.Signal(SIGTERM);
    if (reaped) {
      EXPECT_EQ(first.ExitCode(), 0) << first.Err();
    }
    ASSERT_TRUE(AwaitPing(second.Port(), second)) << second.Err();
    EXPECT_TRUE(await_gone(made)) << second.Out();
    EXPECT_EQ(first.ExitCode(), 0) << first.Err();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.ExitCode(), 0) << second.Err();
  }

  // Another process that runs on past the start: its files stay while it runs, and go once
  // it ended (not reaped until the test ends).
  const pid_t other = ::fork();
  if (other == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(other, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  const std::vector<fs::path> made = make_temps(other);
  Daemon d(home_, {"--port", "0"}, env);
  ASSERT_TRUE(AwaitPing(d.Port(), d)) << d.Err();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fs::exists(made[0]) && fs::exists(made[1]));
  ::kill(other, SIGKILL);
  EXPECT_TRUE(await_gone(made)) << d.Out();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.ExitCode(), 0) << d.Err();
}

// A service killed at several moments of a metadata deletion, and started again on the same
// home: the cluster is listed with every file it had, or it is gone with nothing of it left;
// what killed services left of their own temporary files is gone as well.
TEST_F(HalyxdTest, KilledDuringAMetadataDeletion) {
  const fs::path data = home_ / "data";
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  constexpr int kFiles = 20000;
  auto store_cluster = [&] {
    fs::create_directories(data / "big" / "ca");
    std::ofstream(data / "big" / "topology.yml")
        << "global:\n    cluster_name: big\n    user: omm\ndb_servers:\n    - host: 192.0.2.1\n";
    for (int i = 0; i < kFiles; ++i) std::ofstream(data / "big" / "ca" / std::to_string(i)) << i;
    // What a save and a temporary directory of a killed service leave.
    std::ofstream(data / "big" / ".topology.yml.tmp-Ab12Cd") << "global: {}\n";
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    fs::create_directories(tmp / ("halyx_tmp_" + std::to_string(dead) + "0123456789"));
  };
  auto listed = [](int port) {
    auto r = Fetch(port, "GET", "/api/clusters", {"x-app-name: halyxd-frontend"}, "", 10000);
    return r.body;
  };
  const std::vector<std::string> env = {"TMPDIR=" + tmp.string()};
  int kept = 0, gone = 0;
  // From the request on, across the time the deletion takes; -1: once it has answered, so
  // that one deletion is known to have finished before its kill, however slow the machine.
  for (int delay_ms : {0, 30, 100, 200, 400, 800, 1500, -1}) {
    SCOPED_TRACE(delay_ms);
    store_cluster();
    {
      Daemon d(home_, {"--port", "0"}, env);
      const int port = d.Port();
      ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
      auto deletion = std::async(std::launch::async, [port] {
        return Fetch(port, "DELETE", "/api/clusters/big/metadata", {"x-app-name: halyxd-frontend"},
                     "", 10000);
      });
      if (delay_ms < 0) {
        EXPECT_EQ(deletion.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      d.Signal(SIGKILL);
      ASSERT_TRUE(d.Wait().has_value());
      deletion.wait();
    }
    Daemon d(home_, {"--port", "0"}, env);
    const int port = d.Port();
    ASSERT_TRUE(AwaitPing(port, d)) << d.Err();
    const std::string list = listed(port);
    std::vector<std::string> in_data;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (e.path().parent_path() != data / "big" / "ca") {
        in_data.push_back(fs::relative(e.path(), data).string());
      }
    }
    std::sort(in_data.begin(), in_data.end());
    if (Contains(list, R"("total":1)")) {
      ++kept;
      EXPECT_EQ(in_data, (std::vector<std::string>{"big", "big/ca", "big/topology.yml"}));
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(data / "big" / "ca")) n += e.is_regular_file();
      EXPECT_EQ(n, static_cast<size_t>(kFiles));
    } else {
      ++gone;
      EXPECT_TRUE(Contains(list, R"("total":0)")) << list;
      EXPECT_TRUE(in_data.empty()) << in_data.front();
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.ExitCode(), 0) << d.Err();
    fs::remove_all(data / "big");
  }
  EXPECT_GT(gone, 0) << "no deletion finished before its kill";
}

}  // namespace
}  // namespace halyx
