/*
 * Appends log text to a file with size-based rotation, fed in batches from a background thread.
 * LogFile opens lazily on the first Write, creating parent directories, and tracks the file size
 * and whether the last byte ended a line. When text would pass max_size it writes the whole lines
 * that fit, rotates to numbered backups and reopens. AsyncWriter queues appended text under one
 * mutex, and its thread writes each swapped-out batch through LogFile outside the lock, passing
 * failures to report_. Flush waits for everything appended before it, and destruction writes what
 * is queued before joining.
 */
#include "internal/logger/filewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/logger/logger.h"

namespace halyx::logger {

namespace {

namespace fs = std::filesystem;

errx::Error SysError(const std::string& what, int err) {
  return errx::Error::New(what + ": " + std::strerror(err));
}

// Creates the missing directories of `dir` with mode 0700.
errx::Error MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Recurses toward the root first so parents exist before children. An existing path of any kind
  // ends the recursion.
  if (auto err = MakeDirs(dir.parent_path()); err) return err;
  // EEXIST covers another process creating the directory between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir " + dir.string(), errno);
  }
  return {};
}

}  // namespace

LogFile::LogFile(std::string path, LogFileOptions options)
    : path_(std::move(path)), options_(options) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Puts the number before the extension: logs/app.log with n 3 gives logs/app.3.log, and logs/app
// gives logs/app.3.
std::string LogFile::BackupName(const std::string& path, size_t n) {
  fs::path p(path);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  if (stem.empty()) stem = ext, ext.clear();
  return (p.parent_path() / (stem + "." + std::to_string(n) + ext)).string();
}

errx::Error LogFile::Open() {
  if (auto err = MakeDirs(fs::path(path_).parent_path()); err) return err;
  // Read access only to look at the file's last byte.
  int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
  if (options_.no_follow) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0) {
    if (options_.no_follow && errno == ELOOP) {
      return errx::Error::New("failed to open file " + path_ + ": it is a link");
    }
    if (options_.no_follow && errno == ENXIO) {  // a FIFO nobody reads
      return errx::Error::New("failed to open file " + path_ + ": not a regular file");
    }
    return SysError("failed to open file " + path_, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("stat " + path_, e);
  }
  if (options_.no_follow) {
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return errx::Error::New("failed to open file " + path_ + ": not a regular file");
    }
    ::fchmod(fd, 0600);
    ::fcntl(fd, F_SETFL, O_APPEND);
  }
  fd_ = fd;
  // A non-regular file, possible without no_follow, counts as size 0, so the last-byte check below
  // is skipped.
  size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // A file left ending inside a line (a crash, a full disk) gets a line break first.
  mid_line_ = false;
  if (size_ > 0) {
    char last = '\n';
    if (::pread(fd_, &last, 1, static_cast<off_t>(size_ - 1)) == 1) mid_line_ = last != '\n';
  }
  // Pruning runs only when rotation is enabled, on every open including the one after a rotation.
  if (options_.max_size > 0) Prune();
  return {};
}

void LogFile::Prune() {
  auto now = Now();
  // Backup number max_backups+1 is removed whenever present, and lower numbers only when older
  // than max_age. lstat reads a link's own time, not its target's.
  for (size_t i = 1; i <= options_.max_backups + 1; ++i) {
    std::string name = BackupName(path_, i);
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (i > options_.max_backups || now - mtime > options_.max_age) ::unlink(name.c_str());
  }
}

errx::Error LogFile::Rotate() {
  ::close(fd_);
  fd_ = -1;
  // rename() replaces a planted link itself, never what it points to.
  for (size_t i = options_.max_backups; i >= 1; --i) {
    std::string from = i == 1 ? path_ : BackupName(path_, i - 1);
    if (::rename(from.c_str(), BackupName(path_, i).c_str()) != 0 && errno != ENOENT) {
      return SysError("rotate " + from, errno);
    }
  }
  // Without backups the full file is deleted, and Open starts a new one.
  if (options_.max_backups == 0) ::unlink(path_.c_str());
  return Open();
}

errx::Error LogFile::WriteRaw(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write " + path_, errno);
    }
    if (n == 0) return errx::Error::New("write " + path_ + ": nothing written");
    size_ += static_cast<uint64_t>(n);
    // Follows the last byte actually written, so mid_line_ stays right after a partial write.
    mid_line_ = data[static_cast<size_t>(n) - 1] != '\n';
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errx::Error LogFile::Write(std::string_view lines) {
  if (fd_ < 0) {
    if (auto err = Open(); err) return err;
  }
  while (!lines.empty()) {
    // The whole lines that still fit into the current file (at least one line when the
    // file is empty, so a line longer than the limit is written whole).
    size_t take = lines.size();
    // Example with max_size 100 and size_ 90, given "aaaa\n" plus a nine-byte line: the first line
    // fits at 95 and the second would reach 104, so five bytes go out. The next pass takes
    // nothing, rotates and writes the nine bytes to the new file.
    if (options_.max_size > 0 && size_ + lines.size() > options_.max_size) {
      take = 0;
      while (take < lines.size()) {
        size_t end = lines.find('\n', take);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        // On an empty file the first line is always taken, however long.
        if (size_ + end > options_.max_size && (take > 0 || size_ > 0)) break;
        take = end;
      }
      if (take == 0) {
        if (auto err = Rotate(); err) return err;
        continue;
      }
    }
    if (mid_line_) {
      if (auto err = WriteRaw("\n"); err) return err;
    }
    if (auto err = WriteRaw(lines.substr(0, take)); err) return err;
    lines.remove_prefix(take);
  }
  return {};
}

AsyncWriter::AsyncWriter(std::unique_ptr<LogFile> file, ReportFunc report, Options options)
    : file_(std::move(file)), report_(std::move(report)), options_(options) {
  thread_ = std::thread([this] { Run(); });
}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void AsyncWriter::Append(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  // max_queued counts queued bytes. A full queue wakes the writer and blocks until the writer
  // swaps the batch out or shutdown starts.
  if (queue_.size() >= options_.max_queued) {
    wake_.notify_one();
    written_.wait(lock, [&] { return queue_.size() < options_.max_queued || stop_; });
  }
  queue_.append(line);
  ++appended_;
  if (queue_.size() >= options_.wake_at) wake_.notify_one();
}

void AsyncWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits only for text appended before this call. done_ reaches this count once the batch holding
  // that text has been written, whether or not the write succeeded.
  uint64_t target = appended_;
  if (done_ >= target) return;
  flush_now_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void AsyncWriter::Run() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Wakes at least once per interval, so a queue below wake_at is still written.
    wake_.wait_for(lock, options_.interval,
                   [&] { return stop_ || flush_now_ || queue_.size() >= options_.wake_at; });
    flush_now_ = false;
    if (queue_.empty()) {
      // Returns only once the queue is empty, so stopping first writes whatever was appended
      // before it.
      if (stop_) return;
      continue;
    }
    batch.swap(queue_);
    // The append count covered by this batch, published as done_ after the write so Flush can tell
    // it is on disk.
    uint64_t seq = appended_;
    written_.notify_all();  // room in the queue again
    lock.unlock();
    errx::Error err = file_->Write(batch);
    if (err && report_) report_(err);
    batch.clear();
    // Keeps the buffer's memory for reuse unless a large batch grew it past four times wake_at.
    if (batch.capacity() > 4 * options_.wake_at) batch.shrink_to_fit();
    lock.lock();
    done_ = seq;
    written_.notify_all();
  }
}

}  // namespace halyx::logger
