#include "internal/util/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace halyx::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir();
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    auto r = ReadContent(path);
    return r.ok() ? *r : "<" + r.error().Message() + ">";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Entries of `dir` other than the listed names.
  std::vector<std::string> Others(const std::string& dir,
                                  const std::vector<std::string>& known) const {
    std::vector<std::string> out;
    auto names = ListDir(dir);
    if (!names.ok()) return {"<" + names.error().Message() + ">"};
    for (const auto& n : *names) {
      if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FileTest, TempDirIsPrivateAndNew) {
  EXPECT_EQ(fs::path(dir_).filename().string().rfind("halyx_tmp_", 0), 0u) << dir_;
  EXPECT_EQ(Mode(dir_), 0700u);
  auto other = TempDir();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, dir_);
  fs::remove_all(*other);
}

// What a killed process made in the temporary directory is removed at a later start; what
// a running one made, what is not named by these helpers and what another user owns stay.
TEST_F(FileTest, OrphanedTempsOfDeadProcessesOnly) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ASSERT_EQ(::setenv("TMPDIR", dir_.c_str(), 1), 0);
  struct Restore {
    const char* old;
    std::string saved;
    ~Restore() { old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old, saved};

  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead);
  const std::string me = std::to_string(::getpid());
  // One that ended and is not reaped yet (a zombie), and one that runs.
  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    for (;;) ::pause();
  }
  struct Reap {
    pid_t zombie, runner;
    ~Reap() {
      ::kill(runner, SIGKILL);
      ::waitpid(runner, nullptr, 0);
      ::waitpid(zombie, nullptr, 0);
    }
  } reap{zombie, runner};
  const std::string zp = std::to_string(zombie);
  const std::string rp = std::to_string(runner);

  auto mine = TempDir();
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(fs::path(*mine).filename().string().rfind("halyx_tmp_" + me, 0), 0u) << *mine;
  EXPECT_EQ(fs::path(*mine).filename().string().size(), 10 + me.size() + 10) << *mine;
  EXPECT_EQ(TempFileTemplate("halyx-write"), dir_ + "/halyx-write-" + me + "-XXXXXX");
  struct Row {
    std::string name;
    bool dir;
    bool orphan;
  } rows[] = {
      {"halyx_tmp_" + d + "0123456789", true, true},
      {"halyx-write-" + d + "-aB3dE9", false, true},
      {"halyx_tmp_" + me + "0123456789", true, false},  // this process runs
      {"halyx-write-" + me + "-aB3dE9", false, false},
      {"halyx_tmp_" + zp + "0123456789", true, true},   // ended, though not reaped
      {"halyx-write-" + rp + "-aB3dE9", false, false},  // runs
      {"halyx_tmp_" + rp + "0123456789", true, false},
      {"halyx_tmp_0123456789", true, false},  // no maker to ask
      {"halyx-write-" + d + "-aB3d", false, false},
      {"halyx-other-" + d + "-aB3dE9", false, false},
      {"halyx_tmp_" + d + "x123456789", true, false},
  };
  for (const Row& r : rows) {
    if (r.dir) {
      fs::create_directory(Path(r.name));
      Write(Path(r.name) + "/key.pub", "x");
    } else {
      Write(Path(r.name), "x");
    }
  }
  // Another user's, even of a dead process.
  const std::string foreign = "halyx_tmp_" + d + "9999999999";
  fs::create_directory(Path(foreign));
  const bool chowned = ::chown(Path(foreign).c_str(), 65534, 65534) == 0;

  EXPECT_EQ(RunningTempMakers({"halyx-write"}), std::vector<pid_t>{runner});
  auto removed = RemoveOrphanedTemps({"halyx-write"});
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  for (const Row& r : rows) EXPECT_EQ(fs::exists(Path(r.name)), !r.orphan) << r.name;
  EXPECT_TRUE(fs::exists(*mine));
  if (chowned) {
    EXPECT_TRUE(fs::exists(Path(foreign)));
  }
  EXPECT_EQ(removed->size(), chowned ? 3u : 4u);
}

TEST_F(FileTest, KindsAndListing) {
  Write(Path("b"), "x");
  Write(Path("a"), "y");
  fs::create_directory(Path("C"));
  EXPECT_TRUE(IsExist(Path("a")));
  EXPECT_TRUE(IsFile(Path("a")));
  EXPECT_FALSE(IsDir(Path("a")));
  EXPECT_TRUE(IsDir(Path("C")));
  EXPECT_FALSE(IsFile(Path("C")));
  EXPECT_FALSE(IsExist(Path("none")));
  EXPECT_FALSE(IsFile(Path("none")));
  EXPECT_EQ(*ListDir(dir_), (std::vector<std::string>{"C", "a", "b"}));

  auto missing = ListDir(Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto read = ReadContent(Path("none"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "open " + Path("none") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(read.error()));
}

TEST_F(FileTest, CreateDir) {
  ASSERT_TRUE(CreateDir(Path("x/y/z")).ok());
  EXPECT_TRUE(IsDir(Path("x/y/z")));
  EXPECT_EQ(Mode(Path("x/y")) & 0750, Mode(Path("x/y")));
  // A file where the directory would go: no error, nothing created.
  Write(Path("f"), "keep");
  EXPECT_TRUE(CreateDir(Path("f")).ok());
  EXPECT_EQ(Read(Path("f")), "keep");
  // A file in the way of a parent is an error.
  EXPECT_FALSE(CreateDir(Path("f/sub")).ok());
}

TEST_F(FileTest, ChecksumsAndIsSub) {
  Write(Path("abc"), "abc");
  EXPECT_EQ(*CalcMD5(Path("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*Digest(Path("abc"), "SHA256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Write(Path("empty"), "");
  EXPECT_EQ(*CalcMD5(Path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(CalcMD5(Path("none")).ok());
  EXPECT_EQ(*TextDigest("abc", "SHA256"), *Digest(Path("abc"), "SHA256"));
  EXPECT_EQ(*TextDigest("", "MD5"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(TextDigest("abc", "NO-SUCH").ok());

  EXPECT_TRUE(IsSub("/opt/app", "/data/opt/app/x"));
  EXPECT_TRUE(IsSub("/opt/app", "/opt/application"));
  EXPECT_FALSE(IsSub("", "/opt"));
  EXPECT_FALSE(IsSub("/opt", ""));
  EXPECT_FALSE(IsSub("/opt/app", "/opt"));
}

TEST(BackupName, Forms) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 6;
  t.tm_hour = 17;
  t.tm_min = 8;
  t.tm_sec = 9;
  struct {
    const char* name;
    const char* want;
  } rows[] = {
      {"topology.yml", "topology-202405061708090700.yml"},
      {"a.tar.gz", "a.tar-202405061708090700.gz"},
      {"hosts", "hosts-202405061708090700"},
      {".profile", "-202405061708090700.profile"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(BackupName(r.name, t), r.want);
  }
}

TEST_F(FileTest, SaveWithBackupFirstSecondAndSameSecond) {
  for (const std::string name : {"topology.yml", "a.tar.gz", "hosts", ".profile"}) {
    SCOPED_TRACE(name);
    std::string sub = Path("d-" + name);
    fs::create_directory(sub);
    fs::create_directory(sub + "/backup");
    std::string target = sub + "/" + name;

    // First save: the file appears, private, and no backup is made.
    ASSERT_TRUE(SaveWithBackup(target, "v1", sub + "/backup").ok());
    EXPECT_EQ(Read(target), "v1");
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_TRUE(ListDir(sub + "/backup")->empty());

    // Second and third save, most likely within one second: each earlier content is
    // kept in its own backup, none overwritten.
    ASSERT_TRUE(SaveWithBackup(target, "v2", sub + "/backup").ok());
    ASSERT_TRUE(SaveWithBackup(target, "v3", sub + "/backup").ok());
    EXPECT_EQ(Read(target), "v3");
    std::vector<std::string> backups = ListDir(sub + "/backup").value_or({});
    ASSERT_EQ(backups.size(), 2u);
    std::vector<std::string> contents;
    for (const auto& b : backups) {
      contents.push_back(Read(sub + "/backup/" + b));
      EXPECT_EQ(Mode(sub + "/backup/" + b), 0600u) << b;
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"v1", "v2"}));

    // The backup's name is the name with the stamp before its last extension.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string expect = BackupName(name, local);
    size_t stamp_at = expect.find("-20");
    ASSERT_NE(stamp_at, std::string::npos);
    EXPECT_EQ(backups[0].substr(0, stamp_at + 1), expect.substr(0, stamp_at + 1)) << backups[0];
    EXPECT_NE(backups[0].find("0700"), std::string::npos) << backups[0];
    // No temporary file is left behind.
    EXPECT_EQ(Others(sub, {name, "backup"}), std::vector<std::string>{});
  }
}

TEST_F(FileTest, SaveWithBackupInOwnDirectory) {
  std::string target = Path("hosts");
  Write(target, "old");
  ASSERT_TRUE(SaveWithBackup(target, "new", "").ok());
  EXPECT_EQ(Read(target), "new");
  auto others = Others(dir_, {"hosts"});
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].rfind("hosts-", 0), 0u);
  EXPECT_EQ(Read(Path(others[0])), "old");
}

TEST_F(FileTest, SaveWithBackupNeverOverwritesABackup) {
  std::string target = Path("topology.yml");
  fs::create_directory(Path("backup"));
  Write(target, "current");
  // Backups already taken in this second and the next one.
  std::vector<std::string> taken;
  std::time_t now = std::time(nullptr);
  for (std::time_t t : {now, now + 1}) {
    std::tm local{};
    localtime_r(&t, &local);
    taken.push_back(BackupName("topology.yml", local));
    Write(Path("backup/" + taken.back()), "earlier");
  }
  ASSERT_TRUE(SaveWithBackup(target, "next", Path("backup")).ok());
  ASSERT_TRUE(SaveWithBackup(target, "last", Path("backup")).ok());
  EXPECT_EQ(Read(target), "last");
  for (const auto& b : taken) EXPECT_EQ(Read(Path("backup/" + b)), "earlier") << b;
  auto added = Others(Path("backup"), taken);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].find("0700_0001.yml"), std::string::npos) << added[0];

  // By name, the backups of one second come in the order they were taken, each after
  // the plain stamp: the listing is taken[0], what followed it, taken[1], what followed.
  std::vector<std::string> names = ListDir(Path("backup")).value_or({});
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], taken[0]);
  std::vector<std::string> saved;
  for (const auto& n : names) {
    if (n != taken[0] && n != taken[1]) saved.push_back(Read(Path("backup/" + n)));
  }
  EXPECT_EQ(saved, (std::vector<std::string>{"current", "next"}));
}

TEST_F(FileTest, SaveWithBackupFailures) {
  // A directory is refused and stays as it was.
  fs::create_directory(Path("dir"));
  Error err = SaveWithBackup(Path("dir"), "x", "");
  EXPECT_EQ(err.Message(), Path("dir") + " is directory");
  EXPECT_TRUE(IsDir(Path("dir")));

  // A missing backup directory fails before the file is changed.
  Write(Path("t.yml"), "old");
  EXPECT_FALSE(SaveWithBackup(Path("t.yml"), "new", Path("no-such-dir")).ok());
  EXPECT_EQ(Read(Path("t.yml")), "old");
  EXPECT_EQ(Others(dir_, {"dir", "t.yml"}), std::vector<std::string>{});

  // A missing parent directory fails and creates nothing.
  EXPECT_FALSE(SaveWithBackup(Path("none/t.yml"), "new", "").ok());
  EXPECT_FALSE(IsExist(Path("none")));
}

TEST_F(FileTest, ConcurrentSavesOfOnePathAreSerialised) {
  std::string target = Path("topology.yml");
  fs::create_directory(Path("backup"));
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(SaveWithBackup(target, "content-" + std::to_string(i), Path("backup")).ok());
    });
  }
  for (auto& t : threads) t.join();
  // Every save but the first backs up a whole earlier content; nothing is lost or mixed.
  std::vector<std::string> backups = ListDir(Path("backup")).value_or({});
  EXPECT_EQ(backups.size(), static_cast<size_t>(kWriters - 1));
  std::vector<std::string> seen = {Read(target)};
  for (const auto& b : backups) seen.push_back(Read(Path("backup/" + b)));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seen[i], "content-" + std::to_string(i));
}

TEST_F(FileTest, WriteFileAtomicKeepsOldOnFailure) {
  Write(Path("f"), "old");
  // Renaming a file over a directory fails: the directory stays, no temporary remains.
  fs::create_directory(Path("d"));
  fs::create_directory(Path("d/inner"));
  EXPECT_FALSE(WriteFileAtomic(Path("d"), "new").ok());
  EXPECT_TRUE(IsDir(Path("d/inner")));
  EXPECT_EQ(Others(dir_, {"f", "d"}), std::vector<std::string>{});
  ASSERT_TRUE(WriteFileAtomic(Path("f"), "new", 0640).ok());
  EXPECT_EQ(Read(Path("f")), "new");
  EXPECT_EQ(Mode(Path("f")), 0640u);
}

}  // namespace
}  // namespace halyx::file
