/*
 * Turns an Entry into one line: FormatEntry picks the JSON, coloured console or plain text layout,
 * and the text layouts write field values through AppendField and QuoteUntrusted while JSON uses
 * ValueJSON. FormatTime gives every layout the same local time stamp and keeps a thread-local
 * cache of the last second it formatted, which is the only state here.
 */
#include "internal/logger/format.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "fmt/format.h"
#include "internal/util/strings/strings.h"

namespace halyx::logger {

namespace {

// A value's default form; texts and integers directly, the rest as Go's %v.
void AppendValue(std::string& out, const errx::Arg& value) {
  // Texts and int64 values go in directly; every other alternative goes through errx::Sprintf's
  // %v.
  if (const auto* text = std::get_if<std::string>(&value.value())) {
    out += *text;
  } else if (const auto* i = std::get_if<int64_t>(&value.value())) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else {
    out += errx::Sprintf("%v", errx::Args{value});
  }
}

void AppendField(std::string& out, const FieldValue& field) {
  // An untrusted value is rendered to text first, so the quoting decision sees all of it.
  if (!field.untrusted) return AppendValue(out, field.value);
  std::string text;
  AppendValue(text, field.value);
  out += QuoteUntrusted(text);
}

nlohmann::json ValueJSON(const errx::Arg& value) {
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        // An empty value and an ok error become null, a failed error becomes its message, and
        // every other alternative uses nlohmann's own conversion.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, errx::Error>) {
          if (v.ok()) return nullptr;
          return v.Message();
        } else {
          return v;
        }
      },
      value.value());
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug:
      return 37;
    case Level::kWarning:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

// E.g. "warning" becomes "WARN" and "error" becomes "ERRO", while "info" stays "INFO".
std::string Upper4(std::string_view word) { return strings::ToUpper(word.substr(0, 4)); }

}  // namespace

std::string QuoteUntrusted(const std::string& text) {
  if (text.empty()) return text;
  std::string quoted = errx::Quote(text);
  // Quote adds exactly two characters only when it escaped nothing; a blank, a double quote or "="
  // still forces quoting. E.g. abc stays as it is, while "a b" and x=1 come back quoted.
  bool plain = quoted.size() == text.size() + 2 && text.find_first_of(" \"=") == std::string::npos;
  return plain ? text : quoted;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero: half a second before the epoch gives 0 s, which is later
  // than t, and stepping back to -1 s gives ms = 500.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  // The date and time of the last second each thread formatted: entries come many to a
  // second, and localtime_r takes a process-wide lock.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[24];
  if (tt != cached_second) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    fmt::format_to_n(cached, sizeof(cached), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    cached_second = tt;
  }
  std::string out(cached, 19);
  fmt::format_to(std::back_inserter(out), ".{:03d}", ms);
  return out;
}

std::string FormatEntry(const Entry& entry, Format format, bool color) {
  std::string out;
  if (format == Format::kJSON) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [name, value] : entry.fields) {
      // The three fixed keys win; a field of the same name moves aside.
      std::string key = name;
      // E.g. a field named "msg" is written as "fields.msg".
      if (key == "level" || key == "msg" || key == "time") key = "fields." + key;
      obj[key] = ValueJSON(value.value);
    }
    obj["level"] = std::string(LevelText(entry.level));
    obj["msg"] = entry.message;
    obj["time"] = FormatTime(entry.time);
    // Compact output with non-ASCII kept; invalid UTF-8 in any text becomes the replacement
    // character instead of throwing.
    out = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    return out;
  }

  std::string_view msg = entry.message;
  // One trailing newline is dropped, so the entry stays on one line ahead of its fields.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  if (color) {
    int c = LevelColor(entry.level);
    out = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", c, Upper4(LevelText(entry.level)),
                      FormatTime(entry.time));
    out += errx::Sprintf("%-44s", std::string(msg));
    for (const auto& [name, value] : entry.fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", c, name);
      AppendField(out, value);
    }
  } else {
    out.reserve(128 + msg.size());
    out = "time=";
    out += FormatTime(entry.time);
    out += " level=";
    out += LevelText(entry.level);
    out += " msg=";
    out += msg;
    for (const auto& [name, value] : entry.fields) {
      out += ' ';
      out += name;
      out += '=';
      AppendField(out, value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace halyx::logger
