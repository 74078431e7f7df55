/*
 * Wraps a byte stream in a reader that advances a shared Bar, and redraws all registered bars from
 * one background thread. A tracker starts a pool when its first bar arrives and stops it when its
 * count returns to zero. Each successful read adds its byte count, and Close finishes the bar and
 * removes it. Bar counters are atomics shared by the reading and drawing threads.
 */
#include "internal/progressbar/progressbar.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "fmt/format.h"
#include "internal/console.h"
#include "internal/context/duration.h"
#include "internal/logger/logger.h"

namespace halyx::progressbar {

namespace {

constexpr size_t kMaxName = 27;

// Loops because write may take fewer bytes than asked; an error or a zero-byte write drops the
// rest of the frame.
void WriteStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Eta(std::chrono::seconds s) { return "ETA " + context::FormatDuration(s); }

class TerminalPool : public Pool {
 public:
  ~TerminalPool() override { (void)Stop(); }

  // running_ is set only after the thread exists, so if creating it throws, the pool stays stopped
  // and returns the exception's message.
  Error Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return {};
    stop_ = false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return Error::New(e.what());
    }
    running_ = true;
    return {};
  }

  Error Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_) return {};
      stop_ = true;
    }
    // Unlocked before notify and join: Run needs mu_ to wake and leave, so joining while holding
    // it would never return.
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    return {};
  }

  void Add(BarPtr bar) override {
    std::lock_guard<std::mutex> lock(mu_);
    bars_.push_back(std::move(bar));
  }

 private:
  // Each frame moves the cursor up over the previous frame's lines, then clears and rewrites one
  // line per bar. Bars are never taken out of bars_, so finished ones stay drawn.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    size_t drawn = 0;
    for (;;) {
      std::string frame;
      if (drawn > 0) frame += fmt::format("\x1b[{}A", drawn);  // back to the first bar
      for (const auto& b : bars_) frame += "\r\x1b[K" + b->String() + "\n";
      drawn = bars_.size();
      WriteStdout(frame);
      // Checked after writing, so the state at Stop is drawn once more.
      if (stop_) break;
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  bool stop_ = false;
  std::vector<BarPtr> bars_;
};

class ProxyReader : public Reader {
 public:
  ProxyReader(ReaderPtr inner, BarPtr bar, PoolProgressTracker& tracker)
      : inner_(std::move(inner)), bar_(std::move(bar)), tracker_(tracker) {}
  ~ProxyReader() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto got = inner_->Read(buf, n);
    if (got.ok()) bar_->Add(static_cast<int64_t>(*got));
    return got;
  }

  // closed_ makes repeat calls no-ops, so the tracker's count drops once per reader. Errors are
  // only logged, and the wrapped stream stays open.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    bar_->Finish();
    if (Error err = tracker_.RemoveProgressBar(bar_); err) {
      logger::Debugf("failed to stop progress bar pool: %s", err);
    }
    return {};
  }

 private:
  ReaderPtr inner_;
  BarPtr bar_;
  PoolProgressTracker& tracker_;
  bool closed_ = false;
};

}  // namespace

std::string Prefix(std::string_view name) {
  std::string shown(name.substr(0, kMaxName));
  if (name.size() > kMaxName) shown += "...";
  return "> " + shown + ": ";
}

// 1536 is divided once to 1.5 and shown as "1.50 KiB"; PiB is the largest unit, and values under
// 1024 print whole with "B".
std::string FormatBytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(kUnits)) {
    n /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{:.0f} B", n);
  return fmt::format("{:.2f} {}", n, kUnits[u]);
}

Bar::Bar(std::string prefix, int64_t total, Clock clock)
    : prefix_(std::move(prefix)),
      total_(total),
      clock_(std::move(clock)),
      start_(clock_ ? clock_() : std::chrono::steady_clock::now()) {}

// Example: 1 MiB of 10 MiB after 1 s gives 1 MiB/s, 10.00% and ETA 9s, the remaining 9 MiB over
// the speed, rounded. Without a positive total or speed it is "ETA ?".
std::string Bar::String(int width) const {
  const int64_t done = done_;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(now - start_).count();
  const double speed = secs > 0 ? static_cast<double>(done) / secs : 0;
  const double ratio =
      total_ > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total_)) : 0;

  std::string eta;
  if (finished_ || (total_ > 0 && done >= total_)) {
    eta = Eta(std::chrono::seconds(0));
  } else if (speed > 0 && total_ > done) {
    eta = Eta(std::chrono::seconds(
        static_cast<int64_t>(static_cast<double>(total_ - done) / speed + 0.5)));
  } else {
    eta = "ETA ?";
  }
  std::string counters = FormatBytes(static_cast<double>(done)) + " / " +
                         FormatBytes(static_cast<double>(std::max<int64_t>(total_, 0)));
  std::string percent = fmt::format("{:.2f}%", ratio * 100);
  std::string rate = FormatBytes(speed) + "/s";

  const int fixed = static_cast<int>(prefix_.size() + counters.size() + percent.size() +
                                     rate.size() + eta.size()) +
                    5;  // four separating blanks and the bar's own edges
  // The parts, four blanks and two brackets take fixed + 1 columns, so inner fills the line to
  // exactly width. In that example fixed is 61, inner 17 and fill 1. Too small a width leaves
  // "[]".
  int inner = std::max(width - fixed - 1, 0);
  int fill = static_cast<int>(ratio * inner);
  std::string bar = "[";
  if (inner > 0) {
    bar += std::string(static_cast<size_t>(fill), '=');
    if (fill < inner) {
      bar += '>';
      bar += std::string(static_cast<size_t>(inner - fill - 1), '-');
    }
  }
  bar += "]";
  return prefix_ + counters + " " + bar + " " + percent + " " + rate + " " + eta;
}

std::unique_ptr<Pool> NewTerminalPool() { return std::make_unique<TerminalPool>(); }

ProgressBarTracker::ProgressBarTracker(PoolFactory factory) : factory_(std::move(factory)) {}

// If Start fails, the new pool is dropped and the count is unchanged, so the next bar tries a
// fresh pool.
Error ProgressBarTracker::AddProgressBar(BarPtr bar) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!pool_) {
    auto pool = factory_();
    if (Error err = pool->Start(); err) return err;
    pool_ = std::move(pool);
  }
  pool_->Add(std::move(bar));
  ++pbs_;
  return {};
}

// Only the count matters, not the bar; a failed Stop keeps both the pool and the decremented
// count.
Error ProgressBarTracker::RemoveProgressBar(BarPtr) {
  std::lock_guard<std::mutex> lock(lock_);
  --pbs_;
  if (pbs_ <= 0 && pool_) {
    if (Error err = pool_->Stop(); err) return err;
    pool_.reset();
  }
  return {};
}

bool ProgressBarTracker::HasPool() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pool_ != nullptr;
}

int ProgressBarTracker::Bars() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pbs_;
}

PoolProgressTracker& Tracker() {
  static auto* t = new ProgressBarTracker();
  return *t;
}

Result<ReaderPtr> NewProxyReader(std::string_view name, ReaderPtr stream, int64_t total) {
  return NewProxyReaderWith(Tracker(), name, std::move(stream), total);
}

// Always succeeds: with bars off, or when the tracker fails, the given stream itself is returned.
Result<ReaderPtr> NewProxyReaderWith(PoolProgressTracker& tracker, std::string_view name,
                                     ReaderPtr stream, int64_t total) {
  if (!internal::IsEnableProgressBar()) return stream;
  auto bar = std::make_shared<Bar>(Prefix(name), total);
  if (Error err = tracker.AddProgressBar(bar); err) {
    logger::Debugf("failed to start progress bar pool: %s", err);
    return stream;
  }
  return ReaderPtr(std::make_shared<ProxyReader>(std::move(stream), std::move(bar), tracker));
}

}  // namespace halyx::progressbar
