#include "api/storage/lmdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/context/context.h"

namespace halyx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LMDBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyx-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<LMDBStore> Open() {
    auto s = std::make_unique<LMDBStore>([d = dir_] { return d; });
    Error err = s->Init(Context::Background());
    EXPECT_TRUE(err.ok()) << err.Message();
    return s;
  }

  std::string dir_;
};

TEST_F(LMDBStoreTest, GetSetAcrossRestart) {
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LMDBStoreTest, RefusesWhatTheStoreCannotHold) {
  auto s = Open();
  EXPECT_FALSE(s->Set("", "v").ok());
  EXPECT_FALSE(s->Set(std::string(600, 'k'), "v").ok());
  EXPECT_EQ(s->Get("").value_or("?"), "");
  s->Close();
  EXPECT_FALSE(s->Set("/k", "v").ok());
  EXPECT_FALSE(s->Get("/k").ok());
}

TEST_F(LMDBStoreTest, CloseIsIdempotent) {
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
    std::ofstream f(fs::path(dir_) / "halyxd.db");
    f << std::string(8192, 'x');
  }
  LMDBStore s([d = dir_] { return d; });
  Error err = s.Init(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("halyxd.db"), std::string::npos) << err.Message();
}

TEST_F(LMDBStoreTest, UnreachableDirectoryIsAnError) {
  LMDBStore s([d = dir_] { return d + "/missing/deeper"; });
  Error err = s.Init(Context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
}

TEST_F(LMDBStoreTest, SecondHolderWaitsForTheFirst) {
  auto first = Open();
  ASSERT_TRUE(first->Set("/k", "from first").ok());

  LMDBStore second([d = dir_] { return d; });
  std::atomic<bool> opened{false};
  std::thread t([&] {
    EXPECT_TRUE(second.Init(Context::Background()).ok());
    opened = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(opened.load()) << "the second store opened while the first held the file";
  first->Close();
  t.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(second.Get("/k").value_or("?"), "from first");
}

TEST_F(LMDBStoreTest, WaitEndsWithTheContext) {
  auto first = Open();
  LMDBStore second([d = dir_] { return d; });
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
  auto driver = Driver(kFileDriverName);
  ASSERT_NE(driver, nullptr);
  EXPECT_NE(dynamic_cast<LMDBStore*>(driver.get()), nullptr);
}

TEST_F(LMDBStoreTest, NoHomeNoStore) {
  LMDBStore s([] { return std::string(); });
  EXPECT_FALSE(s.Init(Context::Background()).ok());
}

TEST(Registry, DuplicateNameIsAProgrammingError) {
  auto driver = std::make_shared<LMDBStore>([] { return std::string("/nonexistent"); });
  Register("registry-test", driver);
  EXPECT_EQ(Driver("registry-test"), driver);
  EXPECT_EQ(Driver("no-such-driver"), nullptr);
  try {
    Register("registry-test", driver);
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "driver registry-test is already registered");
  }
}

}  // namespace
}  // namespace halyx::storage
