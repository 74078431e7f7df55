/*
 * Builds both log-file hooks on one class: FileWriterHook passes each already-formatted line to an
 * AsyncWriter, which owns a LogFile and reports write failures on standard error. NewFileHook uses
 * the default file options; NewRotatingHook copies RotateOptions into LogFileOptions and sets
 * no_follow.
 */
#include "internal/logger/rotate.h"

#include <unistd.h>

#include <memory>

#include "internal/logger/filewriter.h"

namespace halyx::logger {

namespace {

void ReportWriteFailure(const errx::Error& err) {
  // Built and written with a single write call; the result is discarded through (void)!, since
  // there is nowhere left to report a failed report.
  std::string line = "Failed to write to log, " + err.Message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Queues each entry's file text for a writer thread that owns the file.
class FileWriterHook : public Hook {
 public:
  FileWriterHook(std::string path, LogFileOptions options)
      : writer_(std::make_unique<LogFile>(std::move(path), options), ReportWriteFailure) {}

  // Never returns an error: the entry is ignored and its line is queued, so write failures surface
  // only through ReportWriteFailure.
  errx::Error Fire(const Entry&, std::string_view line) override {
    writer_.Append(line);
    return {};
  }
  void Flush() override { writer_.Flush(); }

 private:
  AsyncWriter writer_;
};

}  // namespace

HookPtr NewFileHook(std::string path) {
  return std::make_shared<FileWriterHook>(std::move(path), LogFileOptions{});
}

HookPtr NewRotatingHook(std::string path, RotateOptions options) {
  LogFileOptions file;
  file.no_follow = true;
  file.max_size = options.max_size;
  file.max_backups = options.max_backups;
  file.max_age = options.max_age;
  return std::make_shared<FileWriterHook>(std::move(path), file);
}

}  // namespace halyx::logger
