/*
 * Implements the process logger: each FieldLogger shares a Core holding the output writer, level,
 * format, hook list and optional mask, and carries its own bound fields. An entry goes from Log
 * through the level check to WriteEntry, which masks it, formats it at most twice and hands it to
 * the output and then to every hook, reporting failures on standard error instead of returning
 * them. InitLogger changes the default Core in place, so loggers already made from it see the
 * change.
 */
#include "internal/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/logger/format.h"
#include "internal/logger/rotate.h"
#include "internal/util/strings/strings.h"

namespace halyx::logger {

// Read on every entry without a lock; InitLogger changes it once, before the threads.
struct Core {
  // InitLogger swaps this while entries may be written; WriteEntry loads it once per entry, which
  // keeps that writer alive for the write.
  std::atomic<std::shared_ptr<Writer>> out;
  std::atomic<Level> level = Level::kInfo;
  std::atomic<Format> format = Format::kText;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  MaskFunc mask;  // set before the core is shared, never changed
};

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

  errx::Error Write(std::string_view data) override {
    // The lock keeps one entry's partial writes together, so entries written through this writer
    // never interleave; the loop retries short writes and EINTR.
    std::lock_guard<std::mutex> lock(mu_);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errx::Error::New(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  bool IsTerminal() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;
  std::mutex mu_;
};

class Discard : public Writer {
 public:
  errx::Error Write(std::string_view) override { return {}; }
  bool Discards() const override { return true; }
};

std::mutex clock_mu;
// Lets Now skip the mutex entirely while no test clock is set.
std::atomic<bool> clock_set{false};
ClockFunc& ClockSlot() {
  // Allocated once and never destroyed, so Now stays usable from atexit handlers.
  static ClockFunc* clock = new ClockFunc();
  return *clock;
}

void ReportOnStderr(const std::string& text) {
  std::string line = text + "\n";
  (void)StderrWriter()->Write(line);
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  // Matching is done on the lowered text, but the error quotes the text as passed.
  const std::string lower = strings::ToLower(text);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return errx::Errorf("not a valid log level: %q", std::string(text));
}

std::string Sprint(const errx::Args& values) {
  std::string out;
  bool prev_text = false;
  for (size_t i = 0; i < values.size(); ++i) {
    bool text = std::holds_alternative<std::string>(values[i].value());
    // A blank goes only between two non-texts: {1, 2} gives "1 2", {"a", 1} gives "a1", and {1,
    // "b"} gives "1b".
    if (i > 0 && !text && !prev_text) out += ' ';
    out += errx::Sprintf("%v", errx::Args{values[i]});
    prev_text = text;
  }
  return out;
}

LoggerPtr Wrap(LoggerPtr lg, WrapLogger::WrapFunc wrap) {
  return std::make_shared<WrapLogger>(std::move(lg), std::move(wrap));
}

LoggerPtr WrapHostUser(LoggerPtr lg, std::string host, std::string user) {
  return Wrap(std::move(lg),
              [host = std::move(host), user = std::move(user)](const std::string& text) {
                return errx::Sprintf("[%s][%s] %s", host, user, text);
              });
}

WriterPtr StdoutWriter() {
  // One FdWriter per stream for the whole process, so every logger writing to that stream shares
  // one mutex.
  static WriterPtr* w = new WriterPtr(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}
WriterPtr StderrWriter() {
  static WriterPtr* w = new WriterPtr(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}
WriterPtr DiscardWriter() { return std::make_shared<Discard>(); }

errx::Error Buffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(data);
  return {};
}

std::string Buffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void Hooks::Add(HookPtr hook) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copy-on-write: a new list replaces the old one, and a reader holding a Snapshot keeps
  // iterating its own unchanged list.
  auto next = std::make_shared<List>(*hooks_);
  next->push_back(std::move(hook));
  hooks_ = std::move(next);
}

std::shared_ptr<const Hooks::List> Hooks::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hooks_;
}

void SetClock(ClockFunc clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  clock_set = static_cast<bool>(clock);
  ClockSlot() = std::move(clock);
}

std::chrono::system_clock::time_point Now() {
  if (clock_set.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(clock_mu);
    // If SetClock cleared the clock between the flag check and the lock, the slot is empty and the
    // system clock is used.
    if (ClockSlot()) return ClockSlot()();
  }
  return std::chrono::system_clock::now();
}

namespace {

void MaskEntry(const MaskFunc& mask, Entry& entry) {
  entry.message = mask(std::move(entry.message));
  for (auto& [key, field] : entry.fields) {
    // Texts, failed errors and text lists are masked; a failed error is replaced by its masked
    // message as a plain text, so its type changes. Integers, ok errors and other values pass
    // unchanged.
    const auto& v = field.value.value();
    if (const auto* text = std::get_if<std::string>(&v)) {
      field.value = errx::Arg(mask(*text));
    } else if (const auto* err = std::get_if<errx::Error>(&v)) {
      if (*err) field.value = errx::Arg(mask(err->Message()));
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
      std::vector<std::string> masked;
      masked.reserve(list->size());
      for (const auto& item : *list) masked.push_back(mask(item));
      field.value = errx::Arg(std::move(masked));
    }
  }
}

// Writes one entry: formatted once in the file text when any hook wants it, once more
// for the output only when that needs another layout, and not at all for an output
// that discards it.
void WriteEntry(const Core& core, Entry& entry) {
  // The entry is masked in place before any formatting, so the output and the hooks alike see only
  // masked text.
  if (core.mask) MaskEntry(core.mask, entry);
  WriterPtr out = core.out.load();
  Format format = core.format.load(std::memory_order_relaxed);
  auto hooks = core.hooks->Snapshot();
  std::string file_line;
  // Hooks always get the plain text layout, formatted once and shared by all of them.
  if (!hooks->empty()) file_line = FormatEntry(entry, Format::kText, false);
  if (!out->Discards()) {
    bool color = format == Format::kText && out->IsTerminal();
    errx::Error err;
    // A plain text output without colour reuses the hooks' line instead of formatting the entry
    // again.
    if (format == Format::kText && !color && !hooks->empty()) {
      err = out->Write(file_line);
    } else {
      err = out->Write(FormatEntry(entry, format, color));
    }
    if (err) ReportOnStderr("Failed to write to log, " + err.Message());
  }
  for (const auto& hook : *hooks) {
    if (auto err = hook->Fire(entry, file_line); err) {
      ReportOnStderr("Failed to fire hook: " + err.Message());
    }
  }
}

}  // namespace

void FieldLogger::Log(Level level, std::string message) {
  if (!Enabled(level)) return;
  Entry entry{level, Now(), std::move(message), fields_};
  WriteEntry(*core_, entry);
}

void FieldLogger::LogWith(Level level, std::string message, Fields extra) {
  if (!Enabled(level)) return;
  // try_emplace keeps the value already in extra, so on a shared name the per-call field wins.
  for (const auto& [k, v] : fields_) extra.try_emplace(k, v);  // bound fields give way
  Entry entry{level, Now(), std::move(message), std::move(extra)};
  WriteEntry(*core_, entry);
}

bool FieldLogger::Enabled(Level level) const {
  // Lower numbers are more severe: at info (4), warning (3) passes and debug (5) does not; panic
  // (0) always passes.
  return level <= core_->level.load(std::memory_order_relaxed);
}

FieldLoggerPtr FieldLogger::WithField(std::string key, errx::Arg value) const {
  Fields fields = fields_;
  // The new logger shares this core, so level, output and hooks stay common; only the fields are
  // copied.
  fields.insert_or_assign(std::move(key), std::move(value));
  return std::make_shared<FieldLogger>(core_, std::move(fields));
}

FieldLoggerPtr FieldLogger::WithFields(const Fields& more) const {
  Fields fields = fields_;
  for (const auto& [k, v] : more) fields.insert_or_assign(k, v);
  return std::make_shared<FieldLogger>(core_, std::move(fields));
}

Level FieldLogger::GetLevel() const { return core_->level.load(); }

Format FieldLogger::GetFormat() const { return core_->format.load(); }

void FieldLogger::Exit() {
  // _Exit skips atexit handlers and static destructors, so queued file lines and stdio buffers are
  // written out first.
  Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

void FieldLogger::Raise(std::string message) {
  // Panic is level 0 and so is always written before the throw.
  Log(Level::kPanic, message);
  throw PanicError(message);
}

namespace {
std::shared_ptr<Core> MakeDefaultCore() {
  auto core = std::make_shared<Core>();
  core->out = StderrWriter();
  return core;
}
std::shared_ptr<Core>& DefaultCore() {
  static auto* core = new std::shared_ptr<Core>(MakeDefaultCore());
  return *core;
}
}  // namespace

const FieldLoggerPtr& Default() {
  static auto* lg = new FieldLoggerPtr(std::make_shared<FieldLogger>(DefaultCore()));
  return *lg;
}

errx::Error InitLogger(const std::string& log_file, std::string_view level, std::string_view format,
                       bool silence, const std::string& internal_log) {
  auto parsed = ParseLevel(level);
  if (!parsed.ok()) return parsed.error();
  Core& core = *DefaultCore();
  core.level = *parsed;
  core.format = format == "json" ? Format::kJSON : Format::kText;
  core.out = silence ? DiscardWriter() : StdoutWriter();
  if (!log_file.empty()) core.hooks->Add(NewFileHook(log_file));
  if (!internal_log.empty()) core.hooks->Add(NewRotatingHook(internal_log));
  static std::once_flag at_exit;
  // The exit Flush is registered only once, however often InitLogger runs.
  std::call_once(at_exit, [] { std::atexit([] { Flush(); }); });
  return {};
}

FieldLoggerPtr NewLogger(WriterPtr writer, MaskFunc mask) {
  const Core& def = *DefaultCore();
  auto core = std::make_shared<Core>();
  // Level and format are copied now, so later InitLogger changes do not reach this logger; the
  // hooks object is shared, so hooks added later do.
  core->level = def.level.load();
  core->format = def.format.load();
  core->hooks = def.hooks;
  core->out = std::move(writer);
  core->mask = std::move(mask);
  return std::make_shared<FieldLogger>(std::move(core));
}

FieldLoggerPtr GetHostLogger(const std::string& host) { return Default()->WithField("host", host); }

void Flush() {
  // Loggers made by NewLogger share these hooks, so their queued lines are written too.
  for (const auto& hook : *DefaultCore()->hooks->Snapshot()) hook->Flush();
}

}  // namespace halyx::logger
