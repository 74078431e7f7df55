/*
 * Tests LMDBStore through its public methods, each test over a fresh temporary directory that a
 * callback hands to the store, with most checks reopening the store to see what reached the file.
 * The cases cover plain reads and writes, file modes, refused keys and calls after Close, and full
 * stores built from small map sizes that must still read, replace, empty and refill. Other cases
 * cover damage to the data file, judged through CheckLMDBFile and Init, links placed where the
 * files belong, waiting for another holder, and threads. Damage cases rewrite the whole file from
 * a sound copy before each try, and the open-file case forks a child per try so that a fault
 * reaches the parent as a signal. The last tests check the process-wide driver registry.
 */
#include "api/storage/lmdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "api/storage/lmdb_check.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own directory under /tmp, and TearDown removes it with whatever store files
// it holds, so no test sees another's data.
class LMDBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X in place, so the template must be a writable array; dir_
    // is set only after it succeeded.
    char tmpl[] = "/tmp/halyx-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The lambda captures a copy of dir_, so the store keeps its directory whatever later happens to
  // the fixture. EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void; on failure the unopened store is still returned.
  std::unique_ptr<LMDBStore> Open() {
    auto s = std::make_unique<LMDBStore>([d = dir_] { return d; });
    Error err = s->Init(Context::Background());
    EXPECT_TRUE(err.ok()) << err.Message();
    return s;
  }

  std::string dir_;
};

TEST_F(LMDBStoreTest, GetSetAcrossRestart) {
  // The length is given explicitly because the value holds a NUL byte, which a plain C string
  // would stop at; 0xff and a newline check that values are raw bytes.
  const std::string binary("a\0b\xff\n", 5);
  {
    auto s = Open();
    auto missing = s->Get("/never/deploystatus");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, "");
    EXPECT_TRUE(s->Set("/c1/deploystatus", "first").ok());
    EXPECT_TRUE(s->Set("/c1/deploystatus", "second").ok());  // the later value wins
    EXPECT_TRUE(s->Set("/c1/deployform", binary).ok());
    EXPECT_TRUE(s->Set("/c2/deployform", "").ok());
    s->Close();
  }
  // A second store over the same directory reads only what the first wrote to the file before
  // Close.
  auto s = Open();
  EXPECT_EQ(s->Get("/c1/deploystatus").value_or("?"), "second");
  EXPECT_EQ(s->Get("/c1/deployform").value_or("?"), binary);
  EXPECT_EQ(s->Get("/c2/deployform").value_or("?"), "");
}

TEST_F(LMDBStoreTest, FilesArePrivate) {
  auto s = Open();
  for (const char* name : {"halyxd.db", "halyxd.db-lock"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(dir_) / name).c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LMDBStoreTest, RefusesWhatTheStoreCannotHold) {
  auto s = Open();
  EXPECT_FALSE(s->Set("", "v").ok());
  // 600 bytes exceeds LMDB's default key limit of 511 bytes, so this key is refused rather than
  // stored.
  EXPECT_FALSE(s->Set(std::string(600, 'k'), "v").ok());
  // Unlike Set, Get of the empty key is no error and gives "" as for any absent key.
  EXPECT_EQ(s->Get("").value_or("?"), "");
  s->Close();
  // After Close both reads and writes fail instead of reaching a closed environment.
  EXPECT_FALSE(s->Set("/k", "v").ok());
  EXPECT_FALSE(s->Get("/k").ok());
}

// A full store says so on every write it refuses, and what it holds stays readable, also
// after a restart.
TEST_F(LMDBStoreTest, FullStoreSaysSoAndStaysReadable) {
  // A 1 MiB map cannot hold 64 records of 64 KiB (4 MiB), so the loop must meet a refusal; the
  // loop condition stops it at the first one.
  const size_t map = size_t{1} << 20;
  const std::string record(64 * 1024, 'r');
  std::vector<std::string> written;
  Error full;
  {
    LMDBStore s([d = dir_] { return d; }, map);
    ASSERT_TRUE(s.Init(Context::Background()).ok());
    for (int i = 0; i < 64 && full.ok(); ++i) {
      const std::string key = "/c" + std::to_string(i) + "/deployform";
      full = s.Set(key, record);
      if (full.ok()) written.push_back(key);
    }
    ASSERT_FALSE(full.ok()) << "a store of 1 MiB took 64 records of 64 KiB";
    EXPECT_NE(full.Message().find("the store is full"), std::string::npos) << full.Message();
    EXPECT_TRUE(errx::Is(full, ErrFull())) << full.Message();
    ASSERT_FALSE(written.empty());
    // A write after the first refusal is refused with the same message, so the store stays in a
    // state that reports fullness.
    Error again = s.Set("/late/deployform", record);
    EXPECT_NE(again.Message().find("the store is full"), std::string::npos) << again.Message();
    for (const auto& key : written) EXPECT_EQ(s.Get(key).value_or(""), record) << key;
    s.Close();
  }
  LMDBStore reopened([d = dir_] { return d; }, map);
  ASSERT_TRUE(reopened.Init(Context::Background()).ok());
  for (const auto& key : written) EXPECT_EQ(reopened.Get(key).value_or(""), record) << key;
  // The refused key left nothing behind, not even after a restart.
  EXPECT_EQ(reopened.Get("/late/deployform").value_or("?"), "");
}

// A store filled to its last page, by large records or by small ones, can always be emptied
// (LMDB copies pages even to remove a record), and takes records again at once, as many as
// before give or take LMDB's own book-keeping; what was removed stays removed after a restart.
TEST_F(LMDBStoreTest, FullStoreEmptiesAndFillsAgain) {
  // A 256 KiB map, filled once with large records and once with small ones.
  const size_t map = size_t{256} << 10;
  for (size_t size : {size_t{16 * 1024}, size_t{1000}}) {
    SCOPED_TRACE(size);
    // Removing both files gives each record size an empty store.
    fs::remove_all(fs::path(dir_) / "halyxd.db");
    fs::remove_all(fs::path(dir_) / "halyxd.db-lock");
    const std::string record(size, 'r');
    // Fills with records of the current size until the first refusal, which must be ErrFull, then
    // with one-byte records until one of those is refused; it returns every key that went in.
    auto fill = [&](LMDBStore& s, const std::string& prefix) {
      std::vector<std::string> written;
      for (int i = 0;; ++i) {
        const std::string key = "/" + prefix + std::to_string(i) + "/deployform";
        Error err = s.Set(key, record);
        if (err) {
          EXPECT_TRUE(errx::Is(err, ErrFull())) << err.Message();
          break;
        }
        written.push_back(key);
      }
      // Filled to the last page: even the smallest record finds no room.
      for (int i = 0; s.Set("/tiny" + std::to_string(i) + "/deployform", "t").ok(); ++i) {
        written.push_back("/tiny" + std::to_string(i) + "/deployform");
      }
      return written;
    };
    std::vector<std::string> first;
    {
      LMDBStore s([d = dir_] { return d; }, map);
      ASSERT_TRUE(s.Init(Context::Background()).ok());
      first = fill(s, "c");
      ASSERT_GT(first.size(), 4u);
      auto keys = s.Keys();
      ASSERT_TRUE(keys.ok()) << keys.error().Message();
      EXPECT_EQ(keys->size(), first.size());
      for (const auto& key : first) {
        Error err = s.Delete(key);
        ASSERT_TRUE(err.ok()) << key << ": " << err.Message();
      }
      // Deleting an absent key is no error, even right after the store was emptied.
      EXPECT_TRUE(s.Delete("/never/deployform").ok());
      EXPECT_TRUE(s.Keys().value_or(std::vector<std::string>{"?"}).empty());
      const size_t again = fill(s, "n").size();
      // The second fill must reach three quarters of the first: with 12 records first, at least 9
      // now.
      EXPECT_GE(again * 4, first.size() * 3) << "first " << first.size() << ", again " << again;
      s.Close();
    }
    LMDBStore reopened([d = dir_] { return d; }, map);
    ASSERT_TRUE(reopened.Init(Context::Background()).ok());
    for (const auto& key : first) {
      // Keys starting with "/c" were deleted and stay gone; the others are /tiny keys, which the
      // second fill wrote again under the same names with "t".
      EXPECT_EQ(reopened.Get(key).value_or("?"), key.rfind("/c", 0) == 0 ? "" : "t") << key;
    }
  }
}

// A running install's status is a record already stored: replacing it finds room in a store
// that new records have filled, as often as it is written, and removals still find theirs.
TEST_F(LMDBStoreTest, FullStoreStillReplacesAStoredRecord) {
  LMDBStore s([d = dir_] { return d; }, size_t{256} << 10);
  ASSERT_TRUE(s.Init(Context::Background()).ok());
  // The status goes in before the store fills, so later writes to it replace an existing record.
  ASSERT_TRUE(s.Set("/run/deploystatus", "deploying").ok());
  std::vector<std::string> keys = {"/run/deploystatus"};
  for (int i = 0;; ++i) {
    const std::string key = "/c" + std::to_string(i) + "/deployform";
    // Even i stores 16 KiB, odd i stores 1000 bytes, so the store fills with both large and small
    // records.
    if (Error err = s.Set(key, std::string(i % 2 ? 1000 : 16 * 1024, 'r')); err) {
      ASSERT_TRUE(errx::Is(err, ErrFull())) << err.Message();
      break;
    }
    keys.push_back(key);
  }
  for (int i = 0; s.Set("/tiny" + std::to_string(i) + "/deployform", "t").ok(); ++i) {
    keys.push_back("/tiny" + std::to_string(i) + "/deployform");
  }
  // Each round writes a status of over 8 KiB, far larger than "deploying", into a store that
  // already refuses new records.
  for (int round = 0; round < 40; ++round) {
    const std::string status = "success " + std::to_string(round) + std::string(8 * 1024, 'l');
    Error err = s.Replace("/run/deploystatus", status);
    ASSERT_TRUE(err.ok()) << "round " << round << ": " << err.Message();
    ASSERT_EQ(s.Get("/run/deploystatus").value_or(""), status);
  }
  // Replace of a key never stored is refused as a full store refuses a new record.
  EXPECT_TRUE(errx::Is(s.Replace("/absent/deploystatus", "deploying"), ErrFull()));
  // New records fill at most the pages the replacements freed, and then find none.
  for (int i = 0;; ++i) {
    const std::string key = "/new" + std::to_string(i) + "/deploystatus";
    if (Error err = s.Set(key, std::string(1000, 'n')); err) {
      ASSERT_TRUE(errx::Is(err, ErrFull())) << err.Message();
      break;
    }
    // A hundred new records means the replacements left room free beyond what they freed.
    ASSERT_LT(i, 100) << "new records keep finding room";
    keys.push_back(key);
  }
  // Every key, including the replaced status and the late records, still deletes.
  for (const auto& key : keys) {
    Error err = s.Delete(key);
    ASSERT_TRUE(err.ok()) << key << ": " << err.Message();
  }
}

TEST_F(LMDBStoreTest, KeysAndDeleteOfOneStore) {
  auto s = Open();
  ASSERT_TRUE(s->Set("/b/deploystatus", "1").ok());
  ASSERT_TRUE(s->Set("/a/deployform", "2").ok());
  ASSERT_TRUE(s->Set("/a/deploystatus", "3").ok());
  // Keys come in byte order: "/a/deployform" before "/a/deploystatus" because 'f' < 's', and both
  // before "/b".
  EXPECT_EQ(s->Keys().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"/a/deployform", "/a/deploystatus", "/b/deploystatus"}));
  ASSERT_TRUE(s->Delete("/a/deployform").ok());
  // Deleting the empty key is no error, as for any absent key.
  EXPECT_TRUE(s->Delete("").ok());
  EXPECT_EQ(s->Get("/a/deployform").value_or("?"), "");
  EXPECT_EQ(s->Get("/a/deploystatus").value_or("?"), "3");
  s->Close();
  EXPECT_FALSE(s->Delete("/a/deploystatus").ok());
  EXPECT_FALSE(s->Keys().ok());
}

TEST_F(LMDBStoreTest, CloseIsIdempotent) {
  // A store whose Init never ran can be closed, twice, without effect.
  LMDBStore never([d = dir_] { return d; });
  never.Close();
  never.Close();
  auto s = Open();
  s->Close();
  s->Close();
  // Closed means released: the next holder gets it at once.
  auto again = Open();
  EXPECT_TRUE(again->Set("/k", "v").ok());
}

TEST_F(LMDBStoreTest, DamagedFileIsAnError) {
  {
    // 8192 bytes of 'x' carry no valid LMDB header, so Init refuses the file and names it.
    std::ofstream f(fs::path(dir_) / "halyxd.db");
    f << std::string(8192, 'x');
  }
  LMDBStore s([d = dir_] { return d; });
  Error err = s.Init(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("halyxd.db"), std::string::npos) << err.Message();
}

// A store with every shape the service writes: many records, values past a page (overflow
// runs) and values rewritten again and again (a free list), so that the file check is
// shown to pass what LMDB itself wrote.
std::map<std::string, std::string> FillStore(LMDBStore& s, int keys = 60) {
  std::map<std::string, std::string> want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < keys; ++i) {
      std::string key = "/c" + std::to_string(i) + "/deploystatus";
      std::string value(static_cast<size_t>(i % 7 == 0 ? 9000 + 100 * round : 40 + i),
                        'a' + i % 26);
      EXPECT_TRUE(s.Set(key, value).ok());
      want[key] = value;
    }
  }
  return want;
}

// Reads the whole file as bytes, for the sound copy each damage starts from.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST_F(LMDBStoreTest, SoundStoreOfEveryShapePassesTheCheck) {
  std::map<std::string, std::string> want;
  {
    auto s = Open();
    want = FillStore(*s);
  }
  // The file is checked after the store's scope has ended, with a read-only descriptor.
  int fd = ::open((fs::path(dir_) / "halyxd.db").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto info = CheckLMDBFile(fd);
  ::close(fd);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // The page size read from the header matches the system's, which LMDB uses by default.
  EXPECT_EQ(info->page_size, static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_GT(info->last_page, 20u);  // overflow runs and a free list really are there
  auto s = Open();
  for (const auto& [k, v] : want) EXPECT_EQ(s->Get(k).value_or("?"), v) << k;
}

// Damage anywhere in the file is either refused at Init as damage, or lies where only the
// bytes of values are (the store keeps no checksums) or where nothing reads it: every
// record then still reads back, at its length. It never faults the process.
TEST_F(LMDBStoreTest, DamagedStoreIsRefusedNeverAFault) {
  const fs::path file = fs::path(dir_) / "halyxd.db";
  std::map<std::string, std::string> want;
  {
    auto s = Open();
    want = FillStore(*s);
  }
  const std::string sound = ReadBytes(file);
  // Whole pages only: integer division drops any partial tail.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = sound.size() / page;
  ASSERT_GT(pages, 20u);

  // A fixed seed makes every run write the same garbage into the same pages.
  std::mt19937 rng(20261215);
  auto garbage = [&](size_t n) {
    std::string g(n, '\0');
    for (auto& ch : g) ch = static_cast<char>(rng());
    return g;
  };
  struct Damage {
    std::string name;
    std::string bytes;
  };
  std::vector<Damage> damages = {
      {"cut to 8192 bytes", sound.substr(0, 8192)},
      {"cut inside the first header", sound.substr(0, 100)},
      {"cut one page short", sound.substr(0, sound.size() - page)},
  };
  for (size_t p = 0; p < pages; ++p) {
    // The whole page, or all but its header (its number, type and free-space record).
    for (size_t keep : {size_t{0}, size_t{16}}) {
      std::string bytes = sound;
      // Overwrites bytes from p * page + keep to the end of page p, leaving every other page as it
      // was.
      bytes.replace(p * page + keep, page - keep, garbage(page - keep));
      damages.push_back({"page " + std::to_string(p) + " keeping " + std::to_string(keep), bytes});
    }
  }
  int refused = 0;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // Each case rewrites the whole file from its own bytes, so damage from earlier cases never
    // adds up.
    WriteBytes(file, d.bytes);
    LMDBStore s([dir = dir_] { return dir; });
    Error err = s.Init(Context::Background());
    if (err) {
      ++refused;
      EXPECT_NE(err.Message().find("halyxd.db"), std::string::npos) << err.Message();
      continue;
    }
    // A file that Init took must give every record without error and at its full length; only its
    // bytes may differ.
    for (const auto& [k, v] : want) {
      auto got = s.Get(k);
      ASSERT_TRUE(got.ok()) << k << ": " << got.error().Message();
      EXPECT_EQ(got->size(), v.size()) << k;
    }
  }
  // Every cut and every page that the trees use was refused.
  EXPECT_GE(refused, 3);
  EXPECT_NE(refused, static_cast<int>(damages.size()));  // free pages are harmless
}

TEST_F(LMDBStoreTest, FileCutShortWhileOpenIsAnError) {
  // Each size, down to an empty file, is cut under a store that is still open.
  for (off_t size : {off_t{8192}, off_t{100}, off_t{0}}) {
    SCOPED_TRACE(size);
    // A fresh data file for each size, filled with 8 keys by the store that stays open during the
    // cut.
    fs::remove_all(fs::path(dir_) / "halyxd.db");
    auto s = Open();
    FillStore(*s, 8);
    ASSERT_EQ(::truncate((fs::path(dir_) / "halyxd.db").c_str(), size), 0);
    for (bool write : {false, true}) {
      SCOPED_TRACE(write);
      Error err = write ? s->Set("/c1/deploystatus", "x") : s->Get("/c1/deploystatus").error();
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find("the store is damaged"), std::string::npos) << err.Message();
    }
  }
}

// A page overwritten under the open store: every later call either works or fails as damage,
// none faults the process, a write that meets damage is refused, and damage that the store
// found is refused again by the next start. Each damage is tried in a child that opens the
// store itself, so a fault shows as a signal.
TEST_F(LMDBStoreTest, PageDamagedWhileOpenNeverFaults) {
  const fs::path file = fs::path(dir_) / "halyxd.db";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  {
    auto s = Open();
    FillStore(*s);
  }
  const std::string sound = ReadBytes(file);
  const size_t pages = sound.size() / page;
  std::mt19937 rng(20261216);
  // Exit status bits of a child.
  enum { kSetup = 1, kOtherError = 2, kWriteRefused = 4, kDamageSeen = 8 };
  int faults = 0, writes_refused = 0, seen = 0;
  for (size_t p = 0; p < pages; ++p) {
    for (size_t keep : {size_t{0}, size_t{16}}) {
      SCOPED_TRACE("page " + std::to_string(p) + " keeping " + std::to_string(keep));
      std::string garbage(page - keep, '\0');
      for (auto& ch : garbage) ch = static_cast<char>(rng());
      WriteBytes(file, sound);
      // Flushes stdio buffers before fork so that output still pending is not written twice, once
      // by each process.
      std::fflush(nullptr);
      pid_t child = ::fork();
      if (child == 0) {
        LMDBStore s([d = dir_] { return d; });
        // _exit ends the child without running exit handlers or static destructors, so only the
        // status bits reach the parent.
        if (s.Init(Context::Background())) ::_exit(kSetup);
        // The damage goes through a separate descriptor while the child's store has the file open
        // and mapped.
        int fd = ::open(file.c_str(), O_WRONLY);
        if (fd < 0 ||
            ::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(p * page + keep)) !=
                static_cast<ssize_t>(garbage.size())) {
          ::_exit(kSetup);
        }
        ::close(fd);
        int code = 0;
        // Sets kDamageSeen for errors that say the store is damaged, kOtherError for any other
        // error, and nothing for success.
        auto note = [&](const Error& err) {
          if (!err) return;
          code |= err.Message().find("the store is damaged") == std::string::npos ? kOtherError
                                                                                  : kDamageSeen;
        };
        for (int i = 0; i < 60; ++i) {
          auto got = s.Get("/c" + std::to_string(i) + "/deploystatus");
          note(got.ok() ? Error() : got.error());
        }
        // Writes the keys 0, 3, …, 69; those past 59 are new records.
        for (int i = 0; i < 70; i += 3) {
          Error err = s.Set("/c" + std::to_string(i) + "/deployform", std::string(300, 'v'));
          note(err);
          if (err) code |= kWriteRefused;
        }
        ::_exit(code);
      }
      ASSERT_GT(child, 0);
      int st = 0;
      ASSERT_EQ(::waitpid(child, &st, 0), child);
      // A signal means the child faulted reading or writing the damaged store.
      if (WIFSIGNALED(st)) {
        ++faults;
        ADD_FAILURE() << "faulted with signal " << WTERMSIG(st);
        continue;
      }
      ASSERT_TRUE(WIFEXITED(st));
      const int code = WEXITSTATUS(st);
      ASSERT_EQ(code & kSetup, 0);
      EXPECT_EQ(code & kOtherError, 0) << "an error that does not say the store is damaged";
      if (code & kWriteRefused) ++writes_refused;
      // The damage stays on disk after the child exits, so a fresh start in the parent must refuse
      // the file as damaged.
      if (code & kDamageSeen) {
        ++seen;
        LMDBStore again([d = dir_] { return d; });
        Error err = again.Init(Context::Background());
        EXPECT_NE(err.Message().find("the store is damaged"), std::string::npos)
            << "the next start took the damaged file: " << err.Message();
      }
    }
  }
  EXPECT_EQ(faults, 0);
  EXPECT_GT(writes_refused, 0);
  EXPECT_GT(seen, 0);
}

// A link planted where a store file belongs is refused: the file it names is neither
// created, written nor changed in mode.
TEST_F(LMDBStoreTest, LinksInPlaceOfTheFilesAreRefused) {
  struct Row {
    const char* name;
    const char* link;
    bool target_exists;
  } rows[] = {
      {"data file to an empty file", "halyxd.db", true},
      {"data file to a missing file", "halyxd.db", false},
      {"lock file to an empty file", "halyxd.db-lock", true},
      {"lock file to a missing file", "halyxd.db-lock", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path victim = fs::path(dir_) / "victim";
    fs::remove(fs::path(dir_) / "halyxd.db");
    fs::remove(fs::path(dir_) / "halyxd.db-lock");
    fs::remove(victim);
    if (r.target_exists) {
      // An empty target with mode 0644 makes any write or chmod through the link show up.
      WriteBytes(victim, "");
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    }
    // The link takes the name the store would open, pointing at the victim.
    fs::create_symlink(victim, fs::path(dir_) / r.link);
    LMDBStore s([d = dir_] { return d; });
    Error err = s.Init(Context::Background());
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("symbolic link"), std::string::npos) << err.Message();
    // A missing target must not be created through the link.
    ASSERT_EQ(fs::exists(victim), r.target_exists);
    if (r.target_exists) {
      EXPECT_EQ(fs::file_size(victim), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST_F(LMDBStoreTest, UnreachableDirectoryIsAnError) {
  // Two missing levels below the temporary directory; Init does not create them, and its error
  // carries the system's text for ENOENT.
  LMDBStore s([d = dir_] { return d + "/missing/deeper"; });
  Error err = s.Init(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
}

TEST_F(LMDBStoreTest, SecondHolderWaitsForTheFirst) {
  auto first = Open();
  ASSERT_TRUE(first->Set("/k", "from first").ok());

  LMDBStore second([d = dir_] { return d; });
  // Atomic because the thread writes it while the main thread reads it.
  std::atomic<bool> opened{false};
  std::thread t([&] {
    EXPECT_TRUE(second.Init(Context::Background()).ok());
    opened = true;
  });
  // After 300 ms the second Init must still be waiting for the first holder.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(opened.load()) << "the second store opened while the first held the file";
  first->Close();
  t.join();
  EXPECT_TRUE(opened.load());
  // Once the first is closed, the second opens and reads what the first wrote.
  EXPECT_EQ(second.Get("/k").value_or("?"), "from first");
}

TEST_F(LMDBStoreTest, WaitEndsWithTheContext) {
  auto first = Open();
  LMDBStore second([d = dir_] { return d; });
  // The 200 ms deadline ends the wait: Init returns the context's error well within 5 s, and the
  // store stays unopened.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  Error err = second.Init(ctx);
  EXPECT_TRUE(errx::Is(err, context::DeadlineExceeded())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(second.Get("/k").ok());
}

TEST_F(LMDBStoreTest, ConcurrentReadersAndWriters) {
  auto s = Open();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each of 16 threads writes only its own key, so a Get right after its Set must return that
  // thread's latest value.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string key = "/c" + std::to_string(t) + "/deploystatus";
        std::string value = std::to_string(i);
        if (!s->Set(key, value).ok()) ++failures;
        if (s->Get(key).value_or("?") != value) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Registry, FileDriverIsRegistered) {
  // The file driver must be in the registry under kFileDriverName and be an LMDBStore.
  auto driver = Driver(kFileDriverName);
  ASSERT_NE(driver, nullptr);
  EXPECT_NE(dynamic_cast<LMDBStore*>(driver.get()), nullptr);
}

TEST_F(LMDBStoreTest, NoHomeNoStore) {
  // An empty directory from the callback gives no store.
  LMDBStore s([] { return std::string(); });
  EXPECT_FALSE(s.Init(Context::Background()).ok());
}

TEST(Registry, DuplicateNameIsAProgrammingError) {
  // The store is registered without Init, so its directory is never opened.
  auto driver = std::make_shared<LMDBStore>([] { return std::string("/nonexistent"); });
  Register("registry-test", driver);
  EXPECT_EQ(Driver("registry-test"), driver);
  EXPECT_EQ(Driver("no-such-driver"), nullptr);
  try {
    // The second registration under the same name throws; the first entry stays in the registry.
    Register("registry-test", driver);
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "driver registry-test is already registered");
  }
}

}  // namespace
}  // namespace halyx::storage
