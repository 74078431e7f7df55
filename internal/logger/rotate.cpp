#include "internal/logger/rotate.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/logger/format.h"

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
  if (auto err = MakeDirs(dir.parent_path()); err) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir " + dir.string(), errno);
  }
  return {};
}

errx::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class FileHook : public Hook {
 public:
  explicit FileHook(std::string path) : path_(std::move(path)) {}
  ~FileHook() override {
    if (fd_ >= 0) ::close(fd_);
  }

  errx::Error Fire(const Entry& entry) override {
    std::string line = FormatEntry(entry, Format::kText, false);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
      if (auto err = MakeDirs(fs::path(path_).parent_path()); err) return err;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) return SysError("failed to open file " + path_, errno);
    }
    return WriteAll(fd_, line);
  }

 private:
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

class RotatingHook : public Hook {
 public:
  RotatingHook(std::string path, RotateOptions options)
      : path_(std::move(path)), options_(options) {}

  errx::Error Fire(const Entry& entry) override {
    std::string line = FormatEntry(entry, Format::kText, false);
    line.pop_back();  // the sink's pattern adds the line break
    std::lock_guard<std::mutex> lock(mu_);
    try {
      if (!sink_) Open();
      spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                   spdlog::string_view_t(line.data(), line.size()));
      sink_->log(msg);
      sink_->flush();
    } catch (const std::exception& e) {
      return errx::Error::New(e.what());
    }
    return {};
  }

 private:
  void Open() {
    if (auto err = MakeDirs(fs::path(path_).parent_path()); err) {
      throw std::runtime_error(err.Message());
    }
    spdlog::file_event_handlers handlers;
    // Created 0600 before the sink opens it; fopen would use the process umask.
    handlers.before_open = [](const spdlog::filename_t& name) {
      int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    };
    handlers.after_open = [this](const spdlog::filename_t&, std::FILE* f) {
      ::fchmod(::fileno(f), 0600);
      Prune();
    };
    sink_ = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
        path_, static_cast<size_t>(options_.max_size), options_.max_backups, false, handlers);
    sink_->set_pattern("%v");
  }

  // Removes backups last written more than max_age ago; the sink itself keeps at most
  // max_backups.
  void Prune() {
    auto now = Now();
    for (size_t i = 1; i <= options_.max_backups; ++i) {
      std::string name = spdlog::sinks::rotating_file_sink_st::calc_filename(path_, i);
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) continue;
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      if (now - mtime > options_.max_age) ::unlink(name.c_str());
    }
  }

  std::string path_;
  RotateOptions options_;
  std::mutex mu_;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_st> sink_;
};

}  // namespace

HookPtr NewFileHook(std::string path) { return std::make_shared<FileHook>(std::move(path)); }

HookPtr NewRotatingHook(std::string path, RotateOptions options) {
  return std::make_shared<RotatingHook>(std::move(path), options);
}

}  // namespace halyx::logger
