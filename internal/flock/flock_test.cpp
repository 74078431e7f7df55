/*
 * Tests Flock and IsProcessAlive against real files in a scratch directory and real child
 * processes. `EndedPid` forks a child that exits at once and reaps it, giving a pid with no
 * process behind it.
 */
#include "internal/flock/flock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace halyx::flock {
namespace {

namespace fs = std::filesystem;

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test process's pid and cleared first, so leftovers of an
    // earlier run do not count in Files.
    dir_ = fs::temp_directory_path() / ("halyx-flock-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "halyx.pid").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& content) const { std::ofstream(path_) << content; }
  // Only the lock file itself is left: the temporary files are always removed.
  size_t Files() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  static int EndedPid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status;
    ::waitpid(child, &status, 0);
    return child;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(FlockTest, LockFreePathTwice) {
  Flock f(path_);
  ASSERT_TRUE(f.Lock().ok());
  EXPECT_EQ(Read(), std::to_string(::getpid()) + "\n");
  // The second Lock finds its own pid in the file, removes it and links a fresh one, so the
  // content is unchanged.
  EXPECT_TRUE(f.Lock().ok());  // held by this process: taken again
  EXPECT_EQ(Read(), std::to_string(::getpid()) + "\n");
  // One entry left shows that no temporary file survives a successful Lock.
  EXPECT_EQ(Files(), 1u);
  EXPECT_TRUE(f.Unlock().ok());
  EXPECT_FALSE(fs::exists(path_));
}

// Each case writes existing content and locks: only a live other process, the test's parent, keeps
// the file; invalid or ended owners are replaced.
TEST_F(FlockTest, ExistingContent) {
  struct Case {
    std::string name;
    std::string content;
    bool taken;
  } cases[] = {
      {"live other process", std::to_string(::getppid()) + "\n", false},
      {"not a number", "abc", true},
      {"empty", "", true},
      {"negative", "-5\n", true},
      {"ended process", std::to_string(EndedPid()) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    Flock f(path_);
    Error err = f.Lock();
    if (c.taken) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(Read(), std::to_string(::getpid()) + "\n");
    } else {
      EXPECT_EQ(err.Message(), "locked by other process");
      EXPECT_EQ(Read(), c.content);
    }
    EXPECT_EQ(Files(), 1u);
    // Removing the lock file gives every case a directory with nothing in it.
    fs::remove(path_);
  }
}

TEST_F(FlockTest, UnlockOfAFileNotOursAnymore) {
  Flock f(path_);
  ASSERT_TRUE(f.Lock().ok());
  // The file vanishes while held; the second half instead keeps the file but overwrites the pid
  // inside it.
  fs::remove(path_);
  EXPECT_EQ(f.Unlock().Message(), "lockfile owned by me has been removed unexpectedly");

  ASSERT_TRUE(f.Lock().ok());
  Write(std::to_string(::getppid()) + "\n");  // someone else took it over
  EXPECT_EQ(f.Unlock().Message(), "lockfile owned by me has been removed unexpectedly");
  EXPECT_TRUE(fs::exists(path_));  // not ours: left alone
}

TEST_F(FlockTest, ProcessAlive) {
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-1));
  EXPECT_FALSE(IsProcessAlive(EndedPid()));
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Waits for the child's end but leaves it unreaped (a fixed sleep loses on a loaded machine).
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so kill still finds it while /proc
  // reports it as a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(IsProcessAlive(zombie));  // ended, not yet reaped
  int status;
  ::waitpid(zombie, &status, 0);
}

}  // namespace
}  // namespace halyx::flock
