/*
 * Supplies process-wide settings read from the environment: the two remote time-outs, parsed once
 * through EnvDuration, and the NoColor switch, set at static initialization from NO_COLOR, TERM
 * and whether standard output is a terminal. Colorize wraps text in SGR codes unless NoColor is
 * set. The MsgLevel and CheckItemNumber helpers build their labels with it or from static tables.
 */
#include "internal/consts/consts.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/context/duration.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"

namespace halyx::consts {

namespace {

struct Timeouts {
  Duration cmd;
  Duration ssh;
};

const Timeouts& LoadTimeouts() {
  // Read in this order, once, whichever is asked for first.
  static const Timeouts t = [] {
    // The function-local static is initialized exactly once, even with concurrent first callers,
    // so both values are read together and later environment changes are never seen.
    Timeouts v;
    v.cmd = EnvDuration("HALYX_CMD_EXECUTE_TIMEOUT", kDefaultCmdExecuteTimeout);
    v.ssh = EnvDuration("HALYX_SSH_CONNECT_TIMEOUT", kDefaultSSHConnectTimeout);
    return v;
  }();
  return t;
}

bool ColorsOffAtStart() {
  // Only the presence of NO_COLOR matters; even an empty value turns colours off.
  if (std::getenv("NO_COLOR") != nullptr) return true;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return true;
  return isatty(STDOUT_FILENO) == 0;
}

}  // namespace

Duration CmdExecuteTimeout() { return LoadTimeouts().cmd; }
Duration SSHConnectTimeout() { return LoadTimeouts().ssh; }

Duration EnvDuration(const char* name, Duration fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  Result<Duration> d = context::ParseDuration(raw);
  if (!d.ok()) {
    logger::Warnf("ignore invalid env %q=%q", name, raw);
    return fallback;
  }
  // A parsed zero or negative duration, such as "-5m", falls back silently, unlike unparsable
  // text, which is logged above.
  return *d > Duration::zero() ? *d : fallback;
}

std::atomic<bool> NoColor{ColorsOffAtStart()};

std::string Colorize(int code, std::string_view text) {
  // For example Colorize(32, "OK") gives "\x1b[32mOK\x1b[0m" when colours are on; the flag is read
  // on every call, so toggling it takes effect immediately.
  if (NoColor.load()) return std::string(text);
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string RawString(MsgLevel level) {
  switch (level) {
    case MsgLevel::OK:
      return "OK";
    case MsgLevel::Warning:
      return "Warning";
    case MsgLevel::Abnormal:
      return "Abnormal";
    case MsgLevel::ExecuteError:
      return "ExecuteError";
  }
  // Reached for values outside the enum, such as a cast from 0 or 5.
  return "";
}

std::string String(MsgLevel level) {
  switch (level) {
    case MsgLevel::OK:
      return Colorize(32, "OK");
    case MsgLevel::Warning:
      return Colorize(33, "Warning");
    case MsgLevel::Abnormal:
      return Colorize(31, "Abnormal");
    case MsgLevel::ExecuteError:
      return Colorize(31, "ExecuteError");
  }
  return "";
}

// The number is not range-checked: item 0 prints "A0".
std::string String(CheckItemNumber item) { return "A" + std::to_string(static_cast<int>(item)); }

const std::map<CheckItemNumber, std::vector<std::string>>& CheckItemNames() {
  static const std::map<CheckItemNumber, std::vector<std::string>> names = {
      {CheckItemNumber{1}, {"Check_OS_Version"}},
      {CheckItemNumber{2}, {"Check_Kernel_Version"}},
      {CheckItemNumber{3}, {"Check_Unicode"}},
      {CheckItemNumber{4}, {"Check_TimeZone"}},
      {CheckItemNumber{5}, {"Check_Swap_Memory_Configure"}},
      {CheckItemNumber{6}, {"Check_SysCtl_Parameter"}},
      {CheckItemNumber{7}, {"Check_FileSystem_Configure"}},
      {CheckItemNumber{8}, {"Check_Disk_Configure"}},
      {CheckItemNumber{9}, {"Check_BlockDev_Configure", "Check_Logical_Block"}},
      {CheckItemNumber{10},
       {"Check_IO_Request", "Check_Asynchronous_IO_Request", "Check_IO_Configure"}},
      {CheckItemNumber{11}, {"Check_Network_Configure"}},
      {CheckItemNumber{12}, {"Check_Time_Consistency"}},
      {CheckItemNumber{13}, {"Check_Firewall_Status"}},
      {CheckItemNumber{14}, {"Check_THP_Status"}},
      {CheckItemNumber{15}, {"Check_Dependent_Package"}},
      {CheckItemNumber{16}, {"Check_CPU_Instruction_Set"}},
      {CheckItemNumber{17}, {"Check_Port"}},
      {CheckItemNumber{18}, {"Check_Selinux"}},
  };
  return names;
}

const std::vector<std::string>& CheckNamesOf(CheckItemNumber item) {
  // A static empty vector lets an unknown item return a reference that stays valid for the caller.
  static const std::vector<std::string> none;
  const auto& names = CheckItemNames();
  auto it = names.find(item);
  return it == names.end() ? none : it->second;
}

}  // namespace halyx::consts
