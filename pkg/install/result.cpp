// The result queue, the merged result list and the result table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/errx/gofmt.h"
#include "internal/tui/tui.h"
#include "internal/util/mask.h"
#include "pkg/install/installer.h"

namespace halyx::install {

Error ResultQueue::Send(Result r) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
  if (closed_) return Error::New("send on closed result queue");
  q_.push_back(std::move(r));
  ++sent_;
  cv_.notify_all();
  return {};
}

void ResultQueue::Merged() {
  std::lock_guard lock(mu_);
  ++merged_;
  cv_.notify_all();
}

void ResultQueue::WaitMerged() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return merged_ >= sent_; });
}

std::optional<Result> ResultQueue::Recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  Result r = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return r;
}

void ResultQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ResultList::SaveResult(const Result& r) {
  std::lock_guard lock(mu_);
  for (Result& row : rows_) {
    if (row.Host == r.Host && row.User == r.User) {
      row.Status = r.Status;
      if (!row.Error) row.Error = r.Error;
      return;
    }
  }
  rows_.push_back(r);
}

std::vector<Result> ResultList::Rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void ResultList::BatchSetResultStatus(const installStatus& status) {
  std::lock_guard lock(mu_);
  for (Result& row : rows_) row.Status = status;
}

void ResultList::UnifyStatusOfCMCluster() {
  std::lock_guard lock(mu_);
  const installStatus* last = nullptr;
  for (const Result& row : rows_) {
    if (row.Status == kStartSuccess || row.Status == kStartFailed) last = &row.Status;
  }
  if (last == nullptr) return;
  installStatus status = *last;
  for (Result& row : rows_) row.Status = status;
}

namespace {

// Replaces the file at `path` with `content`, mode 0600: a host's output may hold what no other
// user of the machine should read. The temporary is a new file of a
// name nobody could guess (mkstemp: O_CREAT | O_EXCL), so a link planted in the directory
// is never written through; the rename replaces a link at `path` itself, not its target.
Error writeErrLog(const std::string& path, const std::string& content) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write %s: %s", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s: %s", path, std::strerror(e));
  }
  return {};
}

std::string maskAll(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 6)) {
      text.replace(at, s.size(), "******");
    }
  }
  return util::MaskSensitiveString(text);
}

}  // namespace

void PrintResultsTo(std::ostream& out, const std::string& cluster, const std::vector<Result>& rows,
                    const std::vector<std::string>& secrets, logger::Logger& lg,
                    const std::string& dir) {
  if (rows.empty()) return;
  std::vector<std::vector<std::string>> table;
  for (const Result& r : rows) {
    std::string msg = "success";
    if (r.Error) {
      // A host's answer may echo what the tool was given; no password reaches the file or
      // the table.
      msg = maskAll(r.Error.Message(), secrets);
      size_t lines = 1;
      for (char c : msg) lines += c == '\n';
      if (lines > 3) {
        std::string name = Sprintf("halyx-install-%s.err.log", r.Host);
        std::string path = dir.empty() ? name : dir + "/" + name;
        if (Error e = writeErrLog(path, msg)) {
          lg.Errorf("failed to write file, %s", e.Message());
          for (char& c : msg) {
            if (c == '\n') c = ' ';
          }
        } else {
          // The whole path: the service's working directory is no place a reader looks in.
          lg.Warnf("host %[1]s error message too long, store to file %s", r.Host, path);
          msg = Sprintf("see file [%s] for detail", path);
        }
      }
    }
    table.push_back({cluster, r.Host, r.User, r.Port, r.Status, msg});
  }
  out << "\n";
  tui::PrintTableTo(out, {"cluste_name", "host", "user", "port", "status", "message"}, table);
}

}  // namespace halyx::install
