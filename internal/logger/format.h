#pragma once
// The three entry layouts of the logs (console text, file text, JSON) and their time
// stamp. Pure functions of the entry; safe from any thread.

#include <chrono>
#include <string>

#include "internal/logger/logger.h"

namespace halyx::logger {

// An untrusted field value as the text layouts write it: as it is, or, when it holds a
// blank, a double quote, "=", a backslash or anything Go would escape, Go-quoted.
std::string QuoteUntrusted(const std::string& text);

// Local time as "2006-01-02T15:04:05.000" (milliseconds, no zone).
std::string FormatTime(std::chrono::system_clock::time_point t);

// One entry as one line ending with "\n".
//   text:    time=... level=info msg=... name=value ... (fields in name order, unquoted
//            but for untrusted values)
//   colour:  INFO[time] message-padded-to-44 name=value ... (level and names coloured)
//   JSON:    {"level":..,"msg":..,"time":..,fields...} keys in name order
std::string FormatEntry(const Entry& entry, Format format, bool color);

}  // namespace halyx::logger
