#pragma once
// The two halves of a log file hook: `LogFile`, the file itself (opened on demand,
// size-rotated when asked), and `AsyncWriter`, which takes whole lines from any thread
// and writes them to a LogFile in batches on its own thread.
//
// Full disk and other write failures: the lines of a batch that could not be written are
// dropped and the failure is returned (the writer reports it on standard error). When a
// write stopped inside a line, the next write begins with a line break, so no later entry
// is glued to the cut-off one; the same holds for a file found ending inside a line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errx/error.h"

namespace halyx::logger {

struct LogFileOptions {
  // Refuse a link or any non-regular file at the path (files of the metadata home).
  bool no_follow = false;
  // Rotation: 0 = none. When a line would take the file beyond max_size it is moved
  // aside as NAME.1.EXT (older ones shift to .2, .3, ...), at most max_backups remain,
  // and backups last written more than max_age ago are removed whenever a file is opened.
  uint64_t max_size = 0;
  size_t max_backups = 0;
  std::chrono::hours max_age{0};
};

// Not thread-safe: one owner (the writer thread) at a time.
class LogFile {
 public:
  LogFile(std::string path, LogFileOptions options);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `lines` (whole lines, each ending with "\n"). The file (0600) and its missing
  // directories (0700) are made on the first write.
  errx::Error Write(std::string_view lines);

  // The name of backup `n` of `path`: "dir/halyx.log" -> "dir/halyx.<n>.log".
  static std::string BackupName(const std::string& path, size_t n);

 private:
  errx::Error Open();
  errx::Error Rotate();
  void Prune();
  errx::Error WriteRaw(std::string_view data);

  std::string path_;
  LogFileOptions options_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool mid_line_ = false;  // the file ends inside a line
};

// Queues lines and writes them from its own thread: every `interval`, sooner when
// `wake_at` bytes are queued; `Append` waits only while `max_queued` bytes wait.
class AsyncWriter {
 public:
  struct Options {
    std::chrono::milliseconds interval{100};
    size_t wake_at = 256 * 1024;
    size_t max_queued = 8 * 1024 * 1024;
  };
  using ReportFunc = std::function<void(const errx::Error&)>;

  AsyncWriter(std::unique_ptr<LogFile> file, ReportFunc report, Options options);
  AsyncWriter(std::unique_ptr<LogFile> file, ReportFunc report)
      : AsyncWriter(std::move(file), std::move(report), Options{}) {}
  // Writes what is queued, then stops the thread.
  ~AsyncWriter();

  void Append(std::string_view line);
  // Returns when everything appended before the call has been written (or failed).
  void Flush();

 private:
  void Run();

  std::unique_ptr<LogFile> file_;
  ReportFunc report_;
  Options options_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer thread: work or a flush request
  std::condition_variable written_;  // callers of Flush and of a full Append
  std::string queue_;
  uint64_t appended_ = 0;  // batches: sequence numbers of the queue's contents
  uint64_t done_ = 0;
  bool flush_now_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace halyx::logger
