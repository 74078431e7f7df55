#pragma once
// Progress bars for file transfers, drawn together by one pool.
//
// `NewProxyReader(name, stream, total)` wraps a stream so that reading it advances a bar;
// closing the wrapper finishes the bar and takes it out of the pool (it never closes the
// given stream: its owner does). The process-wide tracker starts a pool with the first
// bar and stops it with the last. With progress bars switched off (internal console
// switch) no bar is made and the stream is handed back unchanged.
//
// Thread safety: the tracker and the pool have their own locks; a bar may advance on one
// thread while the pool draws it on another. One reader is read by one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::progressbar {

// A stream of bytes: Read gives 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the use of the stream (nothing by default).
  virtual Error Close() { return {}; }
};
using ReaderPtr = std::shared_ptr<Reader>;

// One bar: a prefix ("> name: "), a total in bytes and the bytes done.
class Bar {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Bar(std::string prefix, int64_t total, Clock clock = nullptr);

  void Add(int64_t n) { done_ += n; }
  void Finish() { finished_ = true; }
  bool Finished() const { return finished_; }
  int64_t Done() const { return done_; }
  const std::string& Prefix() const { return prefix_; }

  // One line of `width` columns (the bar takes what the other parts leave):
  // prefix, "done / total", [===>---], percentage, speed, "ETA %s".
  std::string String(int width = 79) const;

 private:
  std::string prefix_;
  int64_t total_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> done_{0};
  std::atomic<bool> finished_{false};
};
using BarPtr = std::shared_ptr<Bar>;

// "> " + name (cut to 27 bytes followed by "..." when longer) + ": ".
std::string Prefix(std::string_view name);
// 1536 -> "1.50 KiB".
std::string FormatBytes(double n);

// Draws its bars together until stopped.
class Pool {
 public:
  virtual ~Pool() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual void Add(BarPtr bar) = 0;
};
using PoolFactory = std::function<std::unique_ptr<Pool>()>;
// The terminal pool: redraws every bar on standard output every 200 ms.
std::unique_ptr<Pool> NewTerminalPool();

class PoolProgressTracker {
 public:
  virtual ~PoolProgressTracker() = default;
  virtual Error AddProgressBar(BarPtr bar) = 0;
  virtual Error RemoveProgressBar(BarPtr bar) = 0;
};

// The tracker: the first bar added makes and starts a pool, removing the last stops and
// forgets it (a failed stop keeps it).
class ProgressBarTracker : public PoolProgressTracker {
 public:
  explicit ProgressBarTracker(PoolFactory factory = NewTerminalPool);
  Error AddProgressBar(BarPtr bar) override;
  Error RemoveProgressBar(BarPtr bar) override;
  bool HasPool() const;
  int Bars() const;

 private:
  PoolFactory factory_;
  mutable std::mutex lock_;
  std::unique_ptr<Pool> pool_;
  int pbs_ = 0;
};

// The process-wide tracker.
PoolProgressTracker& Tracker();

// See the file comment. The error is always empty.
Result<ReaderPtr> NewProxyReader(std::string_view name, ReaderPtr stream, int64_t total);
// The same with a given tracker.
Result<ReaderPtr> NewProxyReaderWith(PoolProgressTracker& tracker, std::string_view name,
                                     ReaderPtr stream, int64_t total);

}  // namespace halyx::progressbar
