#pragma once
// Process-wide constants and defaults.
//
// - `CmdExecuteTimeout()` / `SSHConnectTimeout()`: the time-out of a remote command when
//   the caller gives none (default 10m) and the time allowed to open an SSH connection
//   (default 1m). Both are read from HALYX_CMD_EXECUTE_TIMEOUT and
//   HALYX_SSH_CONNECT_TIMEOUT once, on the first call of either (start-up calls one
//   before it parses the command line); a Go duration above zero replaces the default, zero
//   or a negative one is ignored silently, an unreadable one is logged as a warning and
//   ignored.
// - `MsgLevel`: the grade of a host-check message; `CheckItemNumber`: the number of a
//   host-check item (A1 to A18) with the names of its checks.
// - `NoColor`: the process-wide colour switch of console output (true when standard output
//   is not a terminal, NO_COLOR is set or TERM is "dumb"); writers may turn colours off
//   while they write and restore them afterwards.
//
// Thread safety: everything here is read-only after first use, except `NoColor`, an atomic.

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/duration.h"

namespace halyx::consts {

inline constexpr Duration kDefaultCmdExecuteTimeout = std::chrono::minutes(10);
inline constexpr Duration kDefaultSSHConnectTimeout = std::chrono::minutes(1);

Duration CmdExecuteTimeout();
Duration SSHConnectTimeout();

// Reads the environment variable `name` now: unset or empty gives `fallback`; a duration
// above zero is returned; zero or below gives `fallback` without a message; text that is
// no duration logs "ignore invalid env %q=%q" at warning level and gives `fallback`.
Duration EnvDuration(const char* name, Duration fallback);

extern std::atomic<bool> NoColor;
// `text` in the select-graphic-rendition colour `code` ("\x1b[<code>m" ... "\x1b[0m"), or
// plain when colours are off.
std::string Colorize(int code, std::string_view text);

enum class MsgLevel : int { OK = 1, Warning = 2, Abnormal = 3, ExecuteError = 4 };

// The level's name coloured for the terminal (OK green, Warning yellow, Abnormal and
// ExecuteError red), plain when colours are off; "" for any other value.
std::string String(MsgLevel level);
// The level's name without colour; "" for any other value.
std::string RawString(MsgLevel level);

enum class CheckItemNumber : int {};

// "A%d" with the number.
std::string String(CheckItemNumber item);

// Item 1 to 18 in ascending order, used when a host check names no items.
inline constexpr std::array<CheckItemNumber, 18> AllCheckItems = [] {
  std::array<CheckItemNumber, 18> items{};
  for (int i = 0; i < 18; ++i) items[i] = CheckItemNumber{i + 1};
  return items;
}();

// The names of the checks that make up each item, in order (21 names in all).
const std::map<CheckItemNumber, std::vector<std::string>>& CheckItemNames();
// The names of one item's checks; empty for a number that is no item.
const std::vector<std::string>& CheckNamesOf(CheckItemNumber item);

// A database status text ("running", "stopped").
using DBStatus = std::string;
// The text of an octal file mode such as "755", passed to chmod unchanged.
using ModeStr = std::string;

}  // namespace halyx::consts
