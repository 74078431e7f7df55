#include "internal/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "internal/logger/format.h"
#include "internal/logger/rotate.h"

namespace halyx::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-05-06T07:08:09.123 UTC.
system_clock::time_point FixedTime() {
  return system_clock::from_time_t(1714979289) + milliseconds(123);
}

class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    SetClock(FixedTime);
    dir_ = fs::temp_directory_path() /
           ("halyx-logger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    SetClock(nullptr);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LoggerTest, ParseLevel) {
  struct Case {
    std::string text;
    bool ok;
    Level level;
  } cases[] = {
      {"WARNING", true, Level::kWarning}, {"warn", true, Level::kWarning},
      {"Info", true, Level::kInfo},       {"debug", true, Level::kDebug},
      {"trace", true, Level::kTrace},     {"PANIC", true, Level::kPanic},
      {"fatal", true, Level::kFatal},     {"error", true, Level::kError},
      {"verbose", false, Level::kInfo},   {"", false, Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseLevel(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.level);
    }
  }
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "not a valid log level: \"verbose\"");
}

TEST_F(LoggerTest, EntryLayouts) {
  Entry e{Level::kWarning, FixedTime(), "disk almost full", {}};
  e.fields["host"] = "10.0.0.5";
  e.fields["free"] = 3;
  e.fields["error"] = Error::New("no space left");

  EXPECT_EQ(FormatEntry(e, Format::kText, false),
            "time=2024-05-06T07:08:09.123 level=warning msg=disk almost full error=no space "
            "left free=3 host=10.0.0.5\n");
  EXPECT_EQ(FormatEntry(e, Format::kJSON, false),
            "{\"error\":\"no space left\",\"free\":3,\"host\":\"10.0.0.5\",\"level\":\"warning\","
            "\"msg\":\"disk almost full\",\"time\":\"2024-05-06T07:08:09.123\"}\n");
  EXPECT_EQ(FormatEntry(e, Format::kText, true),
            "\x1b[33mWARN\x1b[0m[2024-05-06T07:08:09.123] disk almost full"
            "                             \x1b[33merror\x1b[0m=no space left"
            " \x1b[33mfree\x1b[0m=3 \x1b[33mhost\x1b[0m=10.0.0.5\n");

  // One trailing line break of the message is dropped in text; a field named like a fixed
  // key moves aside in JSON.
  Entry f{Level::kInfo, FixedTime(), "done\n", {{"msg", "x"}}};
  EXPECT_EQ(FormatEntry(f, Format::kText, false),
            "time=2024-05-06T07:08:09.123 level=info msg=done msg=x\n");
  EXPECT_EQ(FormatEntry(f, Format::kJSON, false),
            "{\"fields.msg\":\"x\",\"level\":\"info\",\"msg\":\"done\\n\","
            "\"time\":\"2024-05-06T07:08:09.123\"}\n");
}

TEST_F(LoggerTest, TimeStamp) {
  EXPECT_EQ(FormatTime(system_clock::from_time_t(0) + milliseconds(5)), "1970-01-01T00:00:00.005");
  EXPECT_EQ(FormatTime(system_clock::from_time_t(1714979289) + std::chrono::microseconds(999999)),
            "2024-05-06T07:08:09.999");
}

TEST_F(LoggerTest, SprintAndWrap) {
  EXPECT_EQ(Sprint({"a", 1, 2}), "a1 2");
  EXPECT_EQ(Sprint({1, "b", Error::New("e1"), Error::New("e2")}), "1be1 e2");

  auto buf = std::make_shared<Buffer>();
  auto base = NewLogger(buf);
  auto lg = WrapHostUser(base, "10.0.0.5", "omm");
  lg->Info("start");
  lg->Infof("%d files", 3);
  lg->Warn("a", 1, 2);
  EXPECT_EQ(buf->String(),
            "time=2024-05-06T07:08:09.123 level=info msg=[10.0.0.5][omm] start\n"
            "time=2024-05-06T07:08:09.123 level=info msg=[10.0.0.5][omm] 3 files\n"
            "time=2024-05-06T07:08:09.123 level=warning msg=[10.0.0.5][omm] a1 2\n");
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  auto buf = std::make_shared<Buffer>();
  auto lg = NewLogger(buf);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) lg->Infof("thread %d entry %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(buf->String());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.rfind("time=2024-05-06T07:08:09.123 level=info msg=thread ", 0), 0u) << line;
  }
  EXPECT_EQ(n, 8 * 200);
}

TEST_F(LoggerTest, RotationKeepsThreeBackups) {
  fs::path log = dir_ / "log" / "halyx.log";
  auto hook = NewRotatingHook(log.string(), RotateOptions{200, 3, std::chrono::hours(28 * 24)});
  Entry e{Level::kInfo, FixedTime(), std::string(40, 'x'), {}};  // 83 bytes per line
  for (int i = 0; i < 20; ++i) {
    e.message = std::string(39, 'x') + static_cast<char>('a' + i);
    ASSERT_TRUE(hook->Fire(e).ok());
  }
  EXPECT_TRUE(fs::exists(dir_ / "log" / "halyx.1.log"));
  EXPECT_TRUE(fs::exists(dir_ / "log" / "halyx.3.log"));
  EXPECT_FALSE(fs::exists(dir_ / "log" / "halyx.4.log"));
  // No file beyond the limit; the newest entry is in the current file.
  for (const auto& f : fs::directory_iterator(dir_ / "log")) {
    EXPECT_LE(fs::file_size(f), 200u) << f.path();
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
  }
  std::string current = Read(log);
  EXPECT_NE(current.find(std::string(39, 'x') + 't'), std::string::npos);
  EXPECT_EQ(current.find(std::string(39, 'x') + 'r'), std::string::npos);
  EXPECT_NE(Read(dir_ / "log" / "halyx.1.log").find(std::string(39, 'x') + 'r'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LoggerTest, RotationRemovesOldBackups) {
  fs::create_directories(dir_);
  fs::path log = dir_ / "halyx.log";
  // A backup written 29 days before the clock and one written 27 days before.
  for (auto [name, days] : {std::pair{"halyx.1.log", 27}, std::pair{"halyx.2.log", 29}}) {
    std::ofstream(dir_ / name) << "old\n";
    auto t = system_clock::to_time_t(FixedTime() - std::chrono::hours(24 * days));
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  auto hook = NewRotatingHook(log.string());
  ASSERT_TRUE(hook->Fire(Entry{Level::kInfo, FixedTime(), "hello", {}}).ok());
  EXPECT_TRUE(fs::exists(dir_ / "halyx.1.log"));
  EXPECT_FALSE(fs::exists(dir_ / "halyx.2.log"));
  EXPECT_EQ(Read(log), "time=2024-05-06T07:08:09.123 level=info msg=hello\n");
}

TEST_F(LoggerTest, FileHookAppends) {
  fs::path file = dir_ / "a" / "b" / "extra.log";
  auto hook = NewFileHook(file.string());
  ASSERT_TRUE(hook->Fire(Entry{Level::kInfo, FixedTime(), "one", {}}).ok());
  ASSERT_TRUE(hook->Fire(Entry{Level::kError, FixedTime(), "two", {{"k", "v w"}}}).ok());
  EXPECT_EQ(Read(file),
            "time=2024-05-06T07:08:09.123 level=info msg=one\n"
            "time=2024-05-06T07:08:09.123 level=error msg=two k=v w\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file that cannot be made is an error of the hook, not a crash.
  std::ofstream(dir_ / "plain") << "x";
  auto bad = NewFileHook((dir_ / "plain" / "x.log").string());
  EXPECT_FALSE(bad->Fire(Entry{Level::kInfo, FixedTime(), "one", {}}).ok());
}

// The process logger, configured once (as at start-up); stdout is captured meanwhile.
TEST_F(LoggerTest, InitLoggerSilenceAndFiles) {
  fs::create_directories(dir_);
  // Before InitLogger, the process logger is at info level on standard error.
  EXPECT_EQ(Default()->GetLevel(), Level::kInfo);

  std::string extra = (dir_ / "extra" / "halyxd.log").string();
  std::string internal = (dir_ / "home" / "log" / "halyx.log").string();

  auto bad = InitLogger(extra, "verbose", "text", true, internal);
  EXPECT_EQ(bad.Message(), "not a valid log level: \"verbose\"");
  EXPECT_EQ(Default()->GetLevel(), Level::kInfo);

  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  std::string captured = (dir_ / "stdout").string();
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);

  ASSERT_TRUE(InitLogger(extra, "INFO", "JSON", true, internal).ok());
  EXPECT_EQ(Default()->GetFormat(), Format::kText);  // only "json" in lower case is JSON
  Infof("listening on %d", 32300);
  Debug("not shown");
  GetHostLogger("10.0.0.7")->Warn("slow");

  auto buf = std::make_shared<Buffer>();
  auto mem = NewLogger(buf);
  mem->Info("install started");
  mem->Debug("hidden");

  fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  EXPECT_EQ(Read(captured), "");
  const std::string want =
      "time=2024-05-06T07:08:09.123 level=info msg=listening on 32300\n"
      "time=2024-05-06T07:08:09.123 level=warning msg=slow host=10.0.0.7\n"
      "time=2024-05-06T07:08:09.123 level=info msg=install started\n";
  EXPECT_EQ(Read(extra), want);
  EXPECT_EQ(Read(internal), want);
  EXPECT_EQ(buf->String(), "time=2024-05-06T07:08:09.123 level=info msg=install started\n");
}

}  // namespace
}  // namespace halyx::logger
