#include "internal/logger/format.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "fmt/format.h"

namespace halyx::logger {

namespace {

std::string ValueText(const errx::Arg& value) { return errx::Sprintf("%v", errx::Args{value}); }

nlohmann::json ValueJSON(const errx::Arg& value) {
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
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

std::string Upper4(std::string_view word) {
  std::string out(word.substr(0, 4));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string FormatEntry(const Entry& entry, Format format, bool color) {
  std::string out;
  if (format == Format::kJSON) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [name, value] : entry.fields) {
      // The three fixed keys win; a field of the same name moves aside.
      std::string key = name;
      if (key == "level" || key == "msg" || key == "time") key = "fields." + key;
      obj[key] = ValueJSON(value);
    }
    obj["level"] = std::string(LevelText(entry.level));
    obj["msg"] = entry.message;
    obj["time"] = FormatTime(entry.time);
    out = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    return out;
  }

  std::string_view msg = entry.message;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  if (color) {
    int c = LevelColor(entry.level);
    out = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", c, Upper4(LevelText(entry.level)),
                      FormatTime(entry.time));
    out += errx::Sprintf("%-44s", std::string(msg));
    for (const auto& [name, value] : entry.fields) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m={}", c, name, ValueText(value));
    }
  } else {
    out = "time=" + FormatTime(entry.time);
    out += " level=";
    out += LevelText(entry.level);
    out += " msg=";
    out += msg;
    for (const auto& [name, value] : entry.fields) {
      out += ' ';
      out += name;
      out += '=';
      out += ValueText(value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace halyx::logger
