/*
 * Checks the logger end to end under a clock frozen for each test: level parsing, the text, JSON
 * and coloured layouts, many threads writing at once, the plain and rotating file hooks, the
 * process logger set up by InitLogger, quoting of untrusted field values, recovery after a partial
 * write, refusal of links and FIFOs, the asynchronous writer under load, and flushing at exit.
 * Each test gets its own scratch directory, named by pid and test name, which is removed before
 * and after the test. File hooks are driven through FireNow, which formats a line and then waits
 * for it, so a file can be read right after.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "internal/logger/filewriter.h"
#include "internal/logger/format.h"
#include "internal/logger/rotate.h"

namespace halyx::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-05-06T07:08:09.123 UTC.
system_clock::time_point FixedTime() {
  // Whole seconds plus 123 ms, so every expected line ends its timestamp in .123.
  return system_clock::from_time_t(1714979289) + milliseconds(123);
}

// Shared fixture: it freezes the logger's clock at FixedTime and gives each test the private
// directory dir_.
class LoggerTest : public ::testing::Test {
 protected:
  // TZ is set to UTC once for the suite, so formatted times match the expected text whatever the
  // host's zone is.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void SetUp() override {
    // With the clock pinned, every entry carries the same time, so expected lines can be written
    // out in full.
    SetClock(FixedTime);
    // The pid and test name keep the directories of separate processes and tests apart; remove_all
    // clears anything left by an earlier run that stopped early.
    dir_ = fs::temp_directory_path() /
           ("halyx-logger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Clears the clock override set in SetUp, so later tests start from the logger's own clock.
    SetClock(nullptr);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    // A file that cannot be opened gives no data, so Read returns an empty string for it.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Fires the entry as the logger would, then waits until it is written.
  static errx::Error FireNow(Hook& hook, const Entry& e) {
    // Uses the uncoloured text layout, which is what file hooks receive; Flush is needed because
    // Fire only queues the line for the writer thread.
    errx::Error err = hook.Fire(e, FormatEntry(e, Format::kText, false));
    hook.Flush();
    return err;
  }
  fs::path dir_;
};

// Level names match without regard to case, and "warn" is also accepted; unknown or empty text
// fails, and only successful cases compare the level.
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
    // ASSERT rather than EXPECT, so *got is never read after a failed parse.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.level);
    }
  }
  EXPECT_EQ(ParseLevel("verbose").error().Message(), "not a valid log level: \"verbose\"");
}

// Text puts time, level and msg first and then the fields in key order (error, free, host); JSON
// sorts all keys together, fixed ones included.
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
  // The coloured layout shows the level as four upper-case letters before the bracketed time, pads
  // the message with spaces, and wraps the level name and each key in the same colour sequence.
  EXPECT_EQ(FormatEntry(e, Format::kText, true),
            "\x1b[33mWARN\x1b[0m[2024-05-06T07:08:09.123] disk almost full"
            "                             \x1b[33merror\x1b[0m=no space left"
            " \x1b[33mfree\x1b[0m=3 \x1b[33mhost\x1b[0m=10.0.0.5\n");

  // One trailing line break of the message is dropped in text; a field named like a fixed
  // key moves aside in JSON.
  Entry f{Level::kInfo, FixedTime(), "done\n", {{"msg", "x"}}};
  // The trailing line break is dropped, and the field named msg simply follows the fixed msg in
  // text; JSON keeps the break escaped as \n and renames the field fields.msg.
  EXPECT_EQ(FormatEntry(f, Format::kText, false),
            "time=2024-05-06T07:08:09.123 level=info msg=done msg=x\n");
  EXPECT_EQ(FormatEntry(f, Format::kJSON, false),
            "{\"fields.msg\":\"x\",\"level\":\"info\",\"msg\":\"done\\n\","
            "\"time\":\"2024-05-06T07:08:09.123\"}\n");
}

TEST_F(LoggerTest, TimeStamp) {
  // Milliseconds are padded to three digits (5 ms gives .005) and truncated rather than rounded,
  // so 999999 µs still shows as .999.
  EXPECT_EQ(FormatTime(system_clock::from_time_t(0) + milliseconds(5)), "1970-01-01T00:00:00.005");
  EXPECT_EQ(FormatTime(system_clock::from_time_t(1714979289) + std::chrono::microseconds(999999)),
            "2024-05-06T07:08:09.999");
}

TEST_F(LoggerTest, SprintAndWrap) {
  // Sprint adds a space only between two neighbours that are both non-strings: "a",1,2 gives "a1
  // 2", and 1,"b",e1,e2 gives "1be1 e2".
  EXPECT_EQ(Sprint({"a", 1, 2}), "a1 2");
  EXPECT_EQ(Sprint({1, "b", Error::New("e1"), Error::New("e2")}), "1be1 e2");

  auto buf = std::make_shared<Buffer>();
  auto base = NewLogger(buf);
  // WrapHostUser puts a "[host][user] " prefix in front of every message, whether it comes from
  // the plain, the formatted or the multi-argument form.
  auto lg = WrapHostUser(base, "10.0.0.5", "omm");
  lg->Info("start");
  lg->Infof("%d files", 3);
  lg->Warn("a", 1, 2);
  EXPECT_EQ(buf->String(),
            "time=2024-05-06T07:08:09.123 level=info msg=[10.0.0.5][omm] start\n"
            "time=2024-05-06T07:08:09.123 level=info msg=[10.0.0.5][omm] 3 files\n"
            "time=2024-05-06T07:08:09.123 level=warning msg=[10.0.0.5][omm] a1 2\n");
}

// 8 threads write 200 entries each through one logger; every line must begin with the full prefix,
// and there must be exactly 1600 lines, so no entry is split or joined with another.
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
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
    ASSERT_EQ(line.rfind("time=2024-05-06T07:08:09.123 level=info msg=thread ", 0), 0u) << line;
  }
  EXPECT_EQ(n, 8 * 200);
}

// Each entry is a little over 80 bytes, so two fit under the 200-byte limit and a third would pass
// it; 20 entries therefore give ten files, of which only three backups may stay.
TEST_F(LoggerTest, RotationKeepsThreeBackups) {
  fs::path log = dir_ / "log" / "halyx.log";
  auto hook = NewRotatingHook(log.string(), RotateOptions{200, 3, std::chrono::hours(28 * 24)});
  Entry e{Level::kInfo, FixedTime(), std::string(40, 'x'), {}};  // 83 bytes per line
  for (int i = 0; i < 20; ++i) {
    // The last letter tags each entry ('a' for the first, 't' for the twentieth), so t and s end
    // in the current file and r and q in halyx.1.log.
    e.message = std::string(39, 'x') + static_cast<char>('a' + i);
    ASSERT_TRUE(FireNow(*hook, e).ok());
  }
  EXPECT_TRUE(fs::exists(dir_ / "log" / "halyx.1.log"));
  EXPECT_TRUE(fs::exists(dir_ / "log" / "halyx.3.log"));
  EXPECT_FALSE(fs::exists(dir_ / "log" / "halyx.4.log"));
  // No file beyond the limit; the newest entry is in the current file.
  for (const auto& f : fs::directory_iterator(dir_ / "log")) {
    EXPECT_LE(fs::file_size(f), 200u) << f.path();
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    // The current file and every backup are created 0600, and the directory made for them 0700.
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

// Default options keep backups for 28 days: the 27-day-old backup stays, and the 29-day-old one is
// removed when the hook opens its file.
TEST_F(LoggerTest, RotationRemovesOldBackups) {
  fs::create_directories(dir_);
  fs::path log = dir_ / "halyx.log";
  // A backup written 29 days before the clock and one written 27 days before.
  for (auto [name, days] : {std::pair{"halyx.1.log", 27}, std::pair{"halyx.2.log", 29}}) {
    std::ofstream(dir_ / name) << "old\n";
    // Ages are measured against the logger's clock (FixedTime), not the real clock, so the file
    // times are set relative to it.
    auto t = system_clock::to_time_t(FixedTime() - std::chrono::hours(24 * days));
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // Sets both access and modification times to t; the flag value 0 means a link, if there were
    // one, would be followed.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  auto hook = NewRotatingHook(log.string());
  ASSERT_TRUE(FireNow(*hook, Entry{Level::kInfo, FixedTime(), "hello", {}}).ok());
  EXPECT_TRUE(fs::exists(dir_ / "halyx.1.log"));
  EXPECT_FALSE(fs::exists(dir_ / "halyx.2.log"));
  // The log itself is new, so it holds only this entry.
  EXPECT_EQ(Read(log), "time=2024-05-06T07:08:09.123 level=info msg=hello\n");
}

TEST_F(LoggerTest, FileHookAppends) {
  fs::path file = dir_ / "a" / "b" / "extra.log";
  // The missing directories a/b are created on the first write.
  auto hook = NewFileHook(file.string());
  ASSERT_TRUE(FireNow(*hook, Entry{Level::kInfo, FixedTime(), "one", {}}).ok());
  // The second entry is appended after the first; a plain field value containing a space is
  // printed without quotes.
  ASSERT_TRUE(FireNow(*hook, Entry{Level::kError, FixedTime(), "two", {{"k", "v w"}}}).ok());
  EXPECT_EQ(Read(file),
            "time=2024-05-06T07:08:09.123 level=info msg=one\n"
            "time=2024-05-06T07:08:09.123 level=error msg=two k=v w\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file that cannot be made is an error of the writer, not a crash.
  std::ofstream(dir_ / "plain") << "x";
  // "plain" is a regular file, so a path beneath it cannot be created, and Write reports that as a
  // failed error value.
  LogFile bad((dir_ / "plain" / "x.log").string(), {});
  EXPECT_FALSE(bad.Write("one\n").ok());
}

// The process logger, configured once (as at start-up); stdout is captured meanwhile.
TEST_F(LoggerTest, InitLoggerSilenceAndFiles) {
  // InitLogger writes under dir_, which no hook creates for this test, so it is made first.
  fs::create_directories(dir_);
  // Before InitLogger, the process logger is at info level on standard error.
  EXPECT_EQ(Default()->GetLevel(), Level::kInfo);

  std::string extra = (dir_ / "extra" / "halyxd.log").string();
  std::string internal = (dir_ / "home" / "log" / "halyx.log").string();

  // An invalid level rejects the whole call, and the process logger keeps its earlier level.
  auto bad = InitLogger(extra, "verbose", "text", true, internal);
  EXPECT_EQ(bad.Message(), "not a valid log level: \"verbose\"");
  EXPECT_EQ(Default()->GetLevel(), Level::kInfo);

  fflush(stdout);
  // Standard output is pointed at a file for the rest of the setup, so the test can show that
  // nothing reaches it.
  int saved = ::dup(STDOUT_FILENO);
  std::string captured = (dir_ / "stdout").string();
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);

  // "INFO" is accepted because level names match without regard to case.
  ASSERT_TRUE(InitLogger(extra, "INFO", "JSON", true, internal).ok());
  EXPECT_EQ(Default()->GetFormat(), Format::kText);  // only "json" in lower case is JSON
  Infof("listening on %d", 32300);
  // Debug is below the info level, so this line is dropped.
  Debug("not shown");
  // GetHostLogger attaches the host as a field, unlike the message prefix WrapHostUser adds.
  GetHostLogger("10.0.0.7")->Warn("slow");

  auto buf = std::make_shared<Buffer>();
  // This masking function runs on each output's text; here it replaces every occurrence of the
  // marker word with six asterisks.
  auto mem = NewLogger(buf, [](std::string text) {
    // Each pass searches from the start again; the loop ends because the replacement text never
    // contains the marker.
    for (size_t pos; (pos = text.find("s3cret")) != std::string::npos;) {
      text.replace(pos, 6, "******");
    }
    return text;
  });
  mem->Info("install started");
  mem->Debug("hidden");
  // Masked for every output, fields of derived loggers included.
  mem->WithField("cmd", "echo s3cret")
      ->WithField("err", errx::Error::New("exit status 1. err: s3cret"))
      ->Errorf("tool said %s", "s3cret!");

  // Flush drains the queued hook writes before the files are read; standard output is restored
  // only afterwards.
  Flush();
  fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  EXPECT_EQ(Read(captured), "");
  const std::string want =
      "time=2024-05-06T07:08:09.123 level=info msg=listening on 32300\n"
      "time=2024-05-06T07:08:09.123 level=warning msg=slow host=10.0.0.7\n"
      "time=2024-05-06T07:08:09.123 level=info msg=install started\n"
      "time=2024-05-06T07:08:09.123 level=error msg=tool said ******! cmd=echo ******"
      " err=exit status 1. err: ******\n";
  // Both files get the same lines, including those logged through mem, and in them the marker word
  // is masked in the message and in both fields added by WithField.
  EXPECT_EQ(Read(extra), want);
  EXPECT_EQ(Read(internal), want);
  // buf holds only mem's own lines: the search finds the warning line, then the next "\ntime=",
  // and +1 skips the newline, so the expected text starts at "install started".
  EXPECT_EQ(buf->String(), want.substr(want.find("\ntime=", want.find("level=warning")) + 1));
}

}  // namespace
}  // namespace halyx::logger

namespace halyx::logger {
namespace {

// A value passed through Untrusted stays bare when it has no blank, '=', quote, backslash, control
// byte or invalid UTF-8; otherwise it is quoted with those bytes escaped, so an embedded newline
// cannot start what looks like a new entry.
TEST_F(LoggerTest, UntrustedValuesCannotForgeFields) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"curl/8.5.0", "curl/8.5.0"},
      {"", ""},
      {"http://front/page", "http://front/page"},
      {"Mozilla/5.0 (X11)", "\"Mozilla/5.0 (X11)\""},
      {"x status=200 client=1.2.3.4", "\"x status=200 client=1.2.3.4\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"one\ntime=2024 level=error msg=forged", "\"one\\ntime=2024 level=error msg=forged\""},
      {"tab\there", "\"tab\\there\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Checks the quoting both directly and as it appears in a formatted text line.
    EXPECT_EQ(QuoteUntrusted(c.value), c.want);
    Entry e{
        Level::kInfo, FixedTime(), "finished", {{"a", "1"}, {"user_agent", Untrusted(c.value)}}};
    EXPECT_EQ(
        FormatEntry(e, Format::kText, false),
        "time=2024-05-06T07:08:09.123 level=info msg=finished a=1 user_agent=" + c.want + "\n");
  }
  // Other values stay as they are; JSON needs no quoting of its own.
  Entry e{Level::kInfo, FixedTime(), "m", {{"error", "a b=c"}, {"ua", Untrusted("a \"b")}}};
  // Only values wrapped in Untrusted are quoted: the plain "a b=c" stays bare, and JSON's own
  // string escaping already covers the quote.
  EXPECT_EQ(FormatEntry(e, Format::kText, false),
            "time=2024-05-06T07:08:09.123 level=info msg=m error=a b=c ua=\"a \\\"b\"\n");
  EXPECT_EQ(FormatEntry(e, Format::kJSON, false),
            "{\"error\":\"a b=c\",\"level\":\"info\",\"msg\":\"m\",\"time\":"
            "\"2024-05-06T07:08:09.123\",\"ua\":\"a \\\"b\"}\n");
}

// Counts the lines of `text`; each must be one of `whole` or, when `cut` allows it, a
// prefix of one (an entry cut off by the disk).
void ExpectOnlyWholeOrCutLines(const std::string& text, const std::vector<std::string>& whole,
                               size_t max_cut) {
  // A non-whole line still has to be the start of an expected line, so a cut entry is accepted but
  // two entries glued together are not.
  std::istringstream in(text);
  std::string line;
  size_t cut = 0;
  while (std::getline(in, line)) {
    bool is_whole = std::find(whole.begin(), whole.end(), line) != whole.end();
    bool is_prefix = std::any_of(whole.begin(), whole.end(),
                                 [&](const std::string& w) { return w.rfind(line, 0) == 0; });
    EXPECT_TRUE(is_whole || is_prefix) << "glued or foreign line: " << line;
    // A whole line is also a prefix of itself, so only is_whole decides whether the line counts as
    // cut.
    if (!is_whole) ++cut;
  }
  EXPECT_LE(cut, max_cut) << text;
  // The text must end with a line break, so the next entry written would start a new line.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}

// A file-size limit makes write() stop half-way through an entry, as a full disk does.
TEST_F(LoggerTest, EntryAfterAFullDiskStartsOnANewLine) {
  fs::create_directories(dir_);
  std::string path = (dir_ / "halyx.log").string();
  const std::vector<std::string> lines = {std::string(39, 'a'), std::string(39, 'b'),
                                          std::string(39, 'c'), "after the disk filled",
                                          "after a restart"};
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored just before this, writing past the limit makes write return a short count
  // or an error instead of ending the process; the saved limit is restored right after the write.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  {
    LogFile file(path, LogFileOptions{true, 0, 0, {}});
    struct rlimit small = saved;
    // Each line is 39 characters plus a newline, 40 bytes, so 100 bytes lets two whole lines
    // through and then 20 bytes of the third.
    small.rlim_cur = 100;  // two lines and a half
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    errx::Error err = file.Write(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(fs::file_size(path), 100u);
    // After the cut, the writer must begin with a line break so this entry gets its own line; the
    // test below checks it sits between two newlines.
    ASSERT_TRUE(file.Write(lines[3] + "\n").ok());
  }
  // A file found ending inside a line (cut here by hand) gets a line break too.
  { std::ofstream(path, std::ios::app) << "cut"; }
  // Reopening a file whose last byte is not a newline adds a line break before the first entry.
  LogFile reopened(path, LogFileOptions{true, 0, 0, {}});
  ASSERT_TRUE(reopened.Write(lines[4] + "\n").ok());

  std::string text = Read(path);
  // "cut" counts as whole because it was written by hand; the 20-byte piece of the c line is the
  // expected partial line.
  ExpectOnlyWholeOrCutLines(text, {lines[0], lines[1], lines[2], lines[3], lines[4], "cut"}, 2);
  EXPECT_NE(text.find("\n" + lines[3] + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ncut\n" + lines[4] + "\n"), std::string::npos) << text;
}

// A link planted at the log's path or at a backup name must not redirect writes: the victim file's
// content and mode must stay unchanged.
TEST_F(LoggerTest, InternalLogIsNotOpenedThroughALink) {
  fs::create_directories(dir_ / "log");
  fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    fs::path link;  // the planted link
  } cases[] = {
      {"the log itself", dir_ / "log" / "halyx.log"},
      {"a backup name", dir_ / "log" / "halyx.1.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    { std::ofstream(victim) << "precious\n"; }
    // The victim's mode is checked at the end, to show nothing changed it through the link.
    fs::permissions(victim, fs::perms(0644));
    fs::create_symlink(victim, c.link);

    LogFile file((dir_ / "log" / "halyx.log").string(),
                 LogFileOptions{true, 60, 3, std::chrono::hours(24)});
    // Each write is 50 bytes; the second would take the file past 60 bytes, so in the backup case
    // it triggers a rotation.
    errx::Error first = file.Write(std::string(49, 'x') + "\n");
    // A link at the log path itself makes the first write fail with a message that mentions a
    // link.
    if (c.link.filename() == "halyx.log") {
      EXPECT_NE(first.Message().find("link"), std::string::npos) << first.Message();
    } else {
      // Rotation renames over the planted backup link and leaves its target alone.
      ASSERT_TRUE(first.ok()) << first.Message();
      ASSERT_TRUE(file.Write(std::string(49, 'y') + "\n").ok());
      EXPECT_FALSE(fs::is_symlink(c.link));
      EXPECT_EQ(Read(c.link), std::string(49, 'x') + "\n");
    }
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));
  }
  // A FIFO in its place is refused without hanging.
  fs::remove_all(dir_ / "log");
  fs::create_directories(dir_ / "log");
  // Opening a FIFO for writing waits for a reader, so the writer has to reject it as not a regular
  // file instead of blocking.
  ASSERT_EQ(::mkfifo((dir_ / "log" / "halyx.log").c_str(), 0600), 0);
  LogFile fifo((dir_ / "log" / "halyx.log").string(), LogFileOptions{true, 0, 0, {}});
  EXPECT_NE(fifo.Write("x\n").Message().find("not a regular file"), std::string::npos);
}

// Eight threads append 2000 lines each through a small queue; each thread's numbers must appear in
// order with none missing.
TEST_F(LoggerTest, AsyncWriterLosesNoLineUnderLoad) {
  fs::create_directories(dir_);
  std::string path = (dir_ / "many.log").string();
  // A small queue, so that writers must wait for the writer thread.
  AsyncWriter writer(std::make_unique<LogFile>(path, LogFileOptions{}), nullptr,
                     AsyncWriter::Options{std::chrono::milliseconds(50), 512, 4096});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        writer.Append("thread " + std::to_string(t) + " entry " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Flush waits until every appended line has reached the file.
  writer.Flush();
  std::istringstream in(Read(path));
  std::string line;
  std::vector<int> next(8, 0);
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // A partial line fails to parse both numbers; a lost or repeated line breaks the order check
    // below.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d entry %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 8) << line;
    EXPECT_EQ(i, next[t]) << "lost or reordered: " << line;
    next[t] = i + 1;
  }
  // Every thread's count must reach exactly 2000.
  EXPECT_EQ(next, std::vector<int>(8, 2000));
}

// The queued lines reach the files at exit and before a fatal entry ends the process.
TEST_F(LoggerTest, QueuedEntriesAreWrittenAtExitAndBeforeFatal) {
  // The child starts afresh: the writer threads of earlier tests do not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again with another pid: it takes the parent's directory.
  setenv("HALYX_LOGGER_TEST_DIR", dir_.c_str(), 0);
  // The child inherits the variable set by the parent, so both use the parent's directory and the
  // parent can read what the child wrote.
  fs::path dir = std::getenv("HALYX_LOGGER_TEST_DIR");
  fs::create_directories(dir);
  std::string internal = (dir / "log" / "halyx.log").string();
  // run executes only in the death-test child; exit code 3 marks a failed setup, and _Exit is used
  // for it so no exit handlers run.
  auto run = [&](bool fatal) {
    if (!InitLogger("", "info", "text", true, internal).ok()) std::_Exit(3);
    Infof("entry %d", 1);
    if (fatal) Fatal("the end");
    std::exit(0);
  };
  // A normal std::exit must still write the queued entry to the internal log.
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Read(internal), "time=2024-05-06T07:08:09.123 level=info msg=entry 1\n");
  // Removing the file lets the second run's output be checked on its own.
  fs::remove(internal);
  // Fatal ends the process with code 1, after writing both queued entries.
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Read(internal),
            "time=2024-05-06T07:08:09.123 level=info msg=entry 1\n"
            "time=2024-05-06T07:08:09.123 level=fatal msg=the end\n");
  // Unset so that tests run later in this process do not inherit the directory.
  unsetenv("HALYX_LOGGER_TEST_DIR");
}

}  // namespace
}  // namespace halyx::logger
