#pragma once
// Logging of the whole process.
//
// `Logger` is the small interface handed to per-host and per-task code: Debug/Info/Warn/
// Error join their values as Go's fmt.Sprint does, the `f` forms render a Go format text
// with errx::Sprintf. Implementations only provide `Log(level, message)`.
//
// The process logger (`Default()`, and the package functions `logger::Infof(...)` etc.)
// exists from process start: it writes to standard error in the console format at info
// level and has no log files until `InitLogger` configures it (once, at start-up, before
// the server starts threads). `NewLogger(writer)` makes a logger that writes to its own
// writer (a `Buffer` for a background install) with the process logger's format and
// level copied and its hooks (the log files) shared.
//
// Note for implementers of Logger: inside a class derived from it, `Error` names the
// member template, so spell the error type `errx::Error` there.
//
// The log files are written off the caller's thread: an entry is formatted once and
// queued, and a writer thread per file writes the queue in batches on a short timer
// (sooner when much is queued; a caller waits only when the queue is full, so nothing
// is dropped). `Flush()` writes everything queued so far; it runs by itself at exit and
// before a fatal entry ends the process.
//
// Thread safety: every logger here may be used from any thread at once; each entry is
// written to each output whole, so lines of concurrent threads never interleave.
// `Buffer` serialises its appends and its read.

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errx/error.h"
#include "internal/errx/gofmt.h"

namespace halyx::logger {

// In rising order of detail; an entry passes a logger set to level L when entry <= L.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);
// Case-insensitive "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace";
// anything else: "not a valid log level: %q" with the text as passed.
Result<Level> ParseLevel(std::string_view text);

// Go's fmt.Sprint: the values' default forms, a blank between two neighbours only when
// neither is a text.
std::string Sprint(const errx::Args& values);

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry with a finished message (nothing when the level does not pass).
  virtual void Log(Level level, std::string message) = 0;
  // Whether an entry of this level would be written; lets the helpers skip formatting.
  virtual bool Enabled(Level level) const { return true; }

  template <class... A>
  void Debug(A&&... values) {
    Plain(Level::kDebug, std::forward<A>(values)...);
  }
  template <class... A>
  void Debugf(std::string_view format, A&&... values) {
    Formatted(Level::kDebug, format, std::forward<A>(values)...);
  }
  template <class... A>
  void Error(A&&... values) {
    Plain(Level::kError, std::forward<A>(values)...);
  }
  template <class... A>
  void Errorf(std::string_view format, A&&... values) {
    Formatted(Level::kError, format, std::forward<A>(values)...);
  }
  template <class... A>
  void Info(A&&... values) {
    Plain(Level::kInfo, std::forward<A>(values)...);
  }
  template <class... A>
  void Infof(std::string_view format, A&&... values) {
    Formatted(Level::kInfo, format, std::forward<A>(values)...);
  }
  template <class... A>
  void Warn(A&&... values) {
    Plain(Level::kWarning, std::forward<A>(values)...);
  }
  template <class... A>
  void Warnf(std::string_view format, A&&... values) {
    Formatted(Level::kWarning, format, std::forward<A>(values)...);
  }

 protected:
  template <class... A>
  void Plain(Level level, A&&... values) {
    if (!Enabled(level)) return;
    Log(level, Sprint(errx::Args{errx::Arg(std::forward<A>(values))...}));
  }
  template <class... A>
  void Formatted(Level level, std::string_view format, A&&... values) {
    if (!Enabled(level)) return;
    Log(level, errx::Sprintf(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger that passes every message through `wrap` and hands the result, at the same
// level, to `lg`.
class WrapLogger : public Logger {
 public:
  using WrapFunc = std::function<std::string(const std::string&)>;
  WrapLogger(LoggerPtr lg, WrapFunc wrap) : lg_(std::move(lg)), wrap_(std::move(wrap)) {}

  void Log(Level level, std::string message) override { lg_->Log(level, wrap_(message)); }
  bool Enabled(Level level) const override { return lg_->Enabled(level); }

 private:
  LoggerPtr lg_;
  WrapFunc wrap_;
};

// The WrapLogger of `lg` and `wrap`.
LoggerPtr Wrap(LoggerPtr lg, WrapLogger::WrapFunc wrap);
// Messages become "[%s][%s] %s" with host, user and the message.
LoggerPtr WrapHostUser(LoggerPtr lg, std::string host, std::string user);

// ---------------------------------------------------------------------------------------
// Entries, outputs and hooks of the process logger.

// The value of a named field. A value that a client or a host supplied (a request's
// path or headers) is marked `untrusted`: the text layouts quote it, Go style, when it
// holds a blank, a double quote, "=", a backslash or anything unprintable, so it cannot
// pass for more fields or another line. Other values are written as they are.
struct FieldValue {
  errx::Arg value;
  bool untrusted = false;

  FieldValue() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, FieldValue> &&
           std::constructible_from<errx::Arg, T&&>) FieldValue(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
};

// A field value from outside (see FieldValue).
inline FieldValue Untrusted(std::string text) {
  FieldValue v(std::move(text));
  v.untrusted = true;
  return v;
}

// Named fields of an entry, kept in name order.
using Fields = std::map<std::string, FieldValue>;

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

enum class Format { kText, kJSON };

// Where formatted entries go. `Write` is called once per entry with the whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
  // True when the output is a terminal (the console text is then coloured).
  virtual bool IsTerminal() const { return false; }
  // True when everything written is thrown away: entries are then not formatted for it.
  virtual bool Discards() const { return false; }
};
using WriterPtr = std::shared_ptr<Writer>;

WriterPtr StdoutWriter();
WriterPtr StderrWriter();
WriterPtr DiscardWriter();

// An in-memory output: appends and reads are serialised.
class Buffer : public Writer {
 public:
  Error Write(std::string_view data) override;
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Receives every entry that passed the logger's level (the log files are hooks), with
// the entry already in the file text layout (`line`, ending with "\n"). A failure is
// reported on standard error by the logger; logging goes on.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual Error Fire(const Entry& entry, std::string_view line) = 0;
  // Returns once everything fired so far is written out.
  virtual void Flush() {}
};
using HookPtr = std::shared_ptr<Hook>;

// The hooks of the process logger, shared with every logger made by NewLogger. The list
// is copied on change, so a reader takes one snapshot without holding a lock.
class Hooks {
 public:
  using List = std::vector<HookPtr>;
  void Add(HookPtr hook);
  std::shared_ptr<const List> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const List> hooks_ = std::make_shared<const List>();
};

// The clock of time stamps; tests fix it.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
void SetClock(ClockFunc clock);  // an empty function restores the system clock
std::chrono::system_clock::time_point Now();

struct Core;

// A leveled, field-based logger: the process logger, one made by NewLogger, or either
// with fields bound (`WithField`).
class FieldLogger : public Logger {
 public:
  explicit FieldLogger(std::shared_ptr<Core> core, Fields fields = {})
      : core_(std::move(core)), fields_(std::move(fields)) {}

  void Log(Level level, std::string message) override;
  bool Enabled(Level level) const override;
  // One entry with `extra` fields on top of the bound ones, without making a logger.
  void LogWith(Level level, std::string message, Fields extra);

  // A logger writing to the same outputs with this field added (or replaced).
  std::shared_ptr<FieldLogger> WithField(std::string key, errx::Arg value) const;
  std::shared_ptr<FieldLogger> WithFields(const Fields& fields) const;

  template <class... A>
  void Trace(A&&... values) {
    Plain(Level::kTrace, std::forward<A>(values)...);
  }
  template <class... A>
  void Tracef(std::string_view format, A&&... values) {
    Formatted(Level::kTrace, format, std::forward<A>(values)...);
  }
  // Writes the entry, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatal(A&&... values) {
    Plain(Level::kFatal, std::forward<A>(values)...);
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, A&&... values) {
    Formatted(Level::kFatal, format, std::forward<A>(values)...);
    Exit();
  }
  // Writes the entry, then throws `Panic` with the message.
  template <class... A>
  [[noreturn]] void Panic(A&&... values) {
    Raise(Sprint(errx::Args{errx::Arg(std::forward<A>(values))...}));
  }
  template <class... A>
  [[noreturn]] void Panicf(std::string_view format, A&&... values) {
    Raise(errx::Sprintf(format, errx::Args{errx::Arg(std::forward<A>(values))...}));
  }

  Level GetLevel() const;
  Format GetFormat() const;

 private:
  [[noreturn]] static void Exit();
  [[noreturn]] void Raise(std::string message);

  std::shared_ptr<Core> core_;
  Fields fields_;
};
using FieldLoggerPtr = std::shared_ptr<FieldLogger>;

// What a panic entry throws after it was written (the worker pool reports it as
// "recovered panic: %s").
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process logger.
const FieldLoggerPtr& Default();

// Configures the process logger (see the file comment): level text as ParseLevel reads it
// (a bad one changes nothing), "json" (exactly) selects JSON, anything else text; output
// standard output, or nothing with `silence`; a non-empty `log_file` gets every entry
// appended as file text; `internal_log` (the metadata home's "log/halyx.log") gets every
// entry through a rotating writer (100 MB, 3 backups, 28 days); empty means none.
Error InitLogger(const std::string& log_file, std::string_view level, std::string_view format,
                 bool silence, const std::string& internal_log);

// Rewrites the text of an entry before it reaches any output: a background install hides
// its passwords this way from its own log and the process log files alike.
using MaskFunc = std::function<std::string(std::string)>;

// A logger writing to `writer` with the process logger's current format and level and its
// hooks; a `mask` is applied to the message and to every text field of each entry, also
// those of the loggers derived from it by WithField.
FieldLoggerPtr NewLogger(WriterPtr writer, MaskFunc mask = {});

// The process logger with the field "host" set.
FieldLoggerPtr GetHostLogger(const std::string& host);

// Writes out what every log file has queued; returns when it is written.
void Flush();

// Package functions on the process logger.
template <class... A>
void Debug(A&&... v) {
  Default()->Debug(std::forward<A>(v)...);
}
template <class... A>
void Debugf(std::string_view f, A&&... v) {
  Default()->Debugf(f, std::forward<A>(v)...);
}
template <class... A>
void Info(A&&... v) {
  Default()->Info(std::forward<A>(v)...);
}
template <class... A>
void Infof(std::string_view f, A&&... v) {
  Default()->Infof(f, std::forward<A>(v)...);
}
template <class... A>
void Warn(A&&... v) {
  Default()->Warn(std::forward<A>(v)...);
}
template <class... A>
void Warnf(std::string_view f, A&&... v) {
  Default()->Warnf(f, std::forward<A>(v)...);
}
template <class... A>
void Error(A&&... v) {
  Default()->Error(std::forward<A>(v)...);
}
template <class... A>
void Errorf(std::string_view f, A&&... v) {
  Default()->Errorf(f, std::forward<A>(v)...);
}
template <class... A>
[[noreturn]] void Fatal(A&&... v) {
  Default()->Fatal(std::forward<A>(v)...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, A&&... v) {
  Default()->Fatalf(f, std::forward<A>(v)...);
}
inline FieldLoggerPtr WithField(std::string key, errx::Arg value) {
  return Default()->WithField(std::move(key), std::move(value));
}
inline FieldLoggerPtr WithFields(const Fields& fields) { return Default()->WithFields(fields); }

}  // namespace halyx::logger
