/*
 * Checks Prefix, Bar::String, the tracker's pool lifecycle and the proxy reader. It uses an
 * in-memory reader and a fake pool that only counts calls in a PoolLog the test inspects.
 */
#include "internal/progressbar/progressbar.h"

#include <cstring>

#include "gtest/gtest.h"

namespace halyx::progressbar {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Returns 0 once all data is read, which is the end-of-stream signal the proxy passes through.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct PoolLog {
  int made = 0, started = 0, stopped = 0, bars = 0;
  bool fail_start = false, fail_stop = false;
};

// Never draws; fail_start and fail_stop make Start or Stop return an error without counting.
class FakePool : public Pool {
 public:
  explicit FakePool(PoolLog* log) : log_(log) { ++log_->made; }
  Error Start() override {
    if (log_->fail_start) return Error::New("no terminal");
    ++log_->started;
    return {};
  }
  Error Stop() override {
    if (log_->fail_stop) return Error::New("stuck");
    ++log_->stopped;
    return {};
  }
  void Add(BarPtr) override { ++log_->bars; }

 private:
  PoolLog* log_;
};

PoolFactory Fake(PoolLog* log) {
  return [log] { return std::make_unique<FakePool>(log); };
}

TEST(ProgressBarTest, PrefixCutsLongNames) {
  EXPECT_EQ(Prefix("a.tar.gz"), "> a.tar.gz: ");
  EXPECT_EQ(Prefix(std::string(27, 'n')), "> " + std::string(27, 'n') + ": ");
  // Thirty characters: the first 27 are kept and "..." is added.
  EXPECT_EQ(Prefix("abcdefghijklmnopqrstuvwxyz0123"), "> abcdefghijklmnopqrstuvwxyz0...: ");
}

TEST(ProgressBarTest, BarLine) {
  auto now = steady_clock::now();
  // The clock is a fixed time moved by hand, so the speed is exactly 1 MiB per second.
  Bar bar(Prefix("pkg.tar.gz"), 10 * 1024 * 1024, [&] { return now; });
  bar.Add(1024 * 1024);
  now += seconds(1);
  std::string line = bar.String();
  // The fixed parts take 61 columns, leaving 17 for the bar interior, of which 10% fills one '='.
  EXPECT_EQ(line.size(), 79u) << line;
  EXPECT_EQ(line.rfind("> pkg.tar.gz: 1.00 MiB / 10.00 MiB [=>----", 0), 0u) << line;
  EXPECT_NE(line.find("-] 10.00% 1.00 MiB/s ETA 9s"), std::string::npos) << line;
  bar.Finish();
  EXPECT_NE(bar.String().find("ETA 0s"), std::string::npos);
  EXPECT_EQ(FormatBytes(512), "512 B");
  EXPECT_EQ(FormatBytes(1536), "1.50 KiB");
}

TEST(ProgressBarTest, TrackerStartsAndStopsPools) {
  PoolLog log;
  ProgressBarTracker tracker(Fake(&log));
  auto a = std::make_shared<Bar>("a", 1);
  auto b = std::make_shared<Bar>("b", 1);
  ASSERT_TRUE(tracker.AddProgressBar(a).ok());
  ASSERT_TRUE(tracker.AddProgressBar(b).ok());
  EXPECT_EQ(log.made, 1);
  EXPECT_EQ(log.started, 1);
  ASSERT_TRUE(tracker.RemoveProgressBar(a).ok());
  EXPECT_TRUE(tracker.HasPool());
  ASSERT_TRUE(tracker.RemoveProgressBar(b).ok());
  EXPECT_FALSE(tracker.HasPool());
  EXPECT_EQ(log.stopped, 1);
  // The earlier stop reset the pool, so adding again makes and starts a second one.
  ASSERT_TRUE(tracker.AddProgressBar(a).ok());  // a new pool
  EXPECT_EQ(log.made, 2);
  EXPECT_EQ(log.started, 2);

  // Stop now returns an error, which RemoveProgressBar passes up.
  log.fail_stop = true;  // a failed stop keeps the pool
  EXPECT_EQ(tracker.RemoveProgressBar(a).Message(), "stuck");
  EXPECT_TRUE(tracker.HasPool());
}

TEST(ProgressBarTest, ProxyReaderAdvancesAndLeavesStreamOpen) {
  PoolLog log;
  ProgressBarTracker tracker(Fake(&log));
  auto inner = std::make_shared<StringReader>(std::string(1000, 'x'));
  // 1000 bytes are read in 300-byte chunks: 300, 300, 300, 100, then 0.
  auto proxy = NewProxyReaderWith(tracker, "file", inner, 1000);
  ASSERT_TRUE(proxy.ok());
  ASSERT_NE(proxy->get(), inner.get());
  char buf[300];
  size_t total = 0;
  for (;;) {
    auto n = (*proxy)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 1000u);
  // The bar stays registered until Close, even after end of stream.
  EXPECT_EQ(tracker.Bars(), 1);
  EXPECT_TRUE((*proxy)->Close().ok());
  EXPECT_TRUE((*proxy)->Close().ok());  // closing twice removes the bar once
  EXPECT_EQ(tracker.Bars(), 0);
  // Closing the proxy never closes the wrapped stream.
  EXPECT_FALSE(inner->closed);
  EXPECT_EQ(log.stopped, 1);
}

// Start fails, so the tracker keeps no pool and the caller gets its own stream back with no error.
TEST(ProgressBarTest, PoolThatCannotStartGivesTheStreamBack) {
  PoolLog log;
  log.fail_start = true;
  ProgressBarTracker tracker(Fake(&log));
  auto inner = std::make_shared<StringReader>("abc");
  auto got = NewProxyReaderWith(tracker, "file", inner, 3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), inner.get());
  EXPECT_FALSE(tracker.HasPool());
}

}  // namespace
}  // namespace halyx::progressbar
