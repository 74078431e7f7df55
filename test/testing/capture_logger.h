#pragma once
// A logger for tests of what code logs: it keeps every entry, level and message, in the
// order logged, and writes nothing. Every level passes (`Enabled` is always true).
//
// `Lines()` shows each entry as "<level> <message>" with the level as logger::LevelText
// ("info", "warning", ...); `Messages()` the messages alone; `Has` looks for a part of a
// line; `All()` joins the lines, each ending with "\n", for a failure message. Made and
// never read, it is a logger that discards.
//
// Thread safety: every method may be called from any thread at once.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"

namespace halyx::testing {

class CaptureLogger : public logger::Logger {
 public:
  struct Entry {
    logger::Level level;
    std::string message;
  };

  void Log(logger::Level level, std::string message) override;

  std::vector<Entry> Entries() const;
  std::vector<std::string> Lines() const;
  std::vector<std::string> Messages() const;
  // Whether some line ("<level> <message>") holds `part`.
  bool Has(std::string_view part) const;
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace halyx::testing
