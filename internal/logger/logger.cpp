#include "internal/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/logger/format.h"
#include "internal/logger/rotate.h"

namespace halyx::logger {

struct Core {
  mutable std::mutex mu;
  WriterPtr out;
  Level level = Level::kInfo;
  Format format = Format::kText;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
};

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

  errx::Error Write(std::string_view data) override {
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
};

std::mutex clock_mu;
ClockFunc& ClockSlot() {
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
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  hooks_.push_back(std::move(hook));
}

std::vector<HookPtr> Hooks::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hooks_;
}

void SetClock(ClockFunc clock) {
  std::lock_guard<std::mutex> lock(clock_mu);
  ClockSlot() = std::move(clock);
}

std::chrono::system_clock::time_point Now() {
  {
    std::lock_guard<std::mutex> lock(clock_mu);
    if (ClockSlot()) return ClockSlot()();
  }
  return std::chrono::system_clock::now();
}

void FieldLogger::Log(Level level, std::string message) {
  WriterPtr out;
  Format format;
  std::shared_ptr<Hooks> hooks;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (level > core_->level) return;
    out = core_->out;
    format = core_->format;
    hooks = core_->hooks;
  }
  Entry entry{level, Now(), std::move(message), fields_};
  bool color = format == Format::kText && out->IsTerminal();
  if (auto err = out->Write(FormatEntry(entry, format, color)); err) {
    ReportOnStderr("Failed to write to log, " + err.Message());
  }
  for (const auto& hook : hooks->List()) {
    if (auto err = hook->Fire(entry); err) {
      ReportOnStderr("Failed to fire hook: " + err.Message());
    }
  }
}

bool FieldLogger::Enabled(Level level) const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return level <= core_->level;
}

FieldLoggerPtr FieldLogger::WithField(std::string key, errx::Arg value) const {
  Fields fields = fields_;
  fields.insert_or_assign(std::move(key), std::move(value));
  return std::make_shared<FieldLogger>(core_, std::move(fields));
}

FieldLoggerPtr FieldLogger::WithFields(const Fields& more) const {
  Fields fields = fields_;
  for (const auto& [k, v] : more) fields.insert_or_assign(k, v);
  return std::make_shared<FieldLogger>(core_, std::move(fields));
}

Level FieldLogger::GetLevel() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->level;
}

Format FieldLogger::GetFormat() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->format;
}

void FieldLogger::Exit() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void FieldLogger::Raise(std::string message) {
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
  {
    std::lock_guard<std::mutex> lock(core.mu);
    core.level = *parsed;
    core.format = format == "json" ? Format::kJSON : Format::kText;
    core.out = silence ? DiscardWriter() : StdoutWriter();
  }
  if (!log_file.empty()) core.hooks->Add(NewFileHook(log_file));
  if (!internal_log.empty()) core.hooks->Add(NewRotatingHook(internal_log));
  return {};
}

FieldLoggerPtr NewLogger(WriterPtr writer) {
  const Core& def = *DefaultCore();
  auto core = std::make_shared<Core>();
  {
    std::lock_guard<std::mutex> lock(def.mu);
    core->level = def.level;
    core->format = def.format;
    core->hooks = def.hooks;
  }
  core->out = std::move(writer);
  return std::make_shared<FieldLogger>(std::move(core));
}

FieldLoggerPtr GetHostLogger(const std::string& host) { return Default()->WithField("host", host); }

}  // namespace halyx::logger
