#pragma once
// One host check: the `Checker` interface, its results and grades, and the registry of the
// 21 check kinds (check name → factory).
//
// A check never fails: every failure of a command or a host answer becomes a message of its
// result (`ErrResult`). Results hold graded messages; `getMessage` composes the text shown
// for a host and `getFixCmd` the shell text that repairs what was found.
//
// Thread safety: the registry is filled once, on first use, from the list of built-in check
// kinds (builtin.cpp: one explicit list, since a static library drops self-registering
// objects that nothing references), and read-only afterwards. A `Checker` is made per
// check and host and used by one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clusterinfo/instance.h"
#include "internal/config/v1/config.h"
#include "internal/consts/consts.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/logger/logger.h"

namespace halyx::oschecker {

using consts::CheckItemNumber;
using consts::MsgLevel;

// What every check receives.
struct CheckOption {
  const v1::Config* cfg = nullptr;  // the configuration, after completion
  bool precheck = false;            // true only while the tools precheck runs
};

// One graded finding.
struct message {
  MsgLevel Level = MsgLevel::OK;
  std::string Msg;     // shown to the user; may be empty
  std::string FixCmd;  // one or more shell lines; empty for none
};

// The result of one check on one host.
struct CheckResult {
  std::string Item;  // the check's name, such as "Check_Port"
  std::vector<message> Messages;
  // What the host reported for an item whose hosts must agree (platform, kernel, locale,
  // time zone, clock); the runner compares these values rather than the host texts, which
  // read "Normal" on every host.
  std::optional<std::string> Value;
  // The form of Value that the hosts compare, when one value has several spellings (a
  // locale's codeset: UTF-8, utf8); Value itself when none.
  std::optional<std::string> ValueKey;
  // For the clock: seconds by which the host's clock is ahead of the service's, measured
  // around the command; the runner compares these within kClockTolerance.
  std::optional<int64_t> ClockOffset;

  void Append(message m) { Messages.push_back(std::move(m)); }
  // The host text at `level`: a single message's text whatever its level; otherwise
  // "%s: %s" (coloured level name, text) for every message at or above `level`, joined
  // with "\n".
  std::string getMessage(MsgLevel level) const;
  // The fix texts of the messages at or above `level`, in order, joined with "\n"; with
  // "sysctl -p" last for the kernel-parameter check when any was taken.
  std::string getFixCmd(MsgLevel level) const;
  // The highest level among the messages, at least OK.
  MsgLevel Level() const;
};

// getMessage with the level names coloured (as the terminal setting says) or plain.
std::string HostText(const CheckResult& result, MsgLevel level, bool color);

// {OK, "Normal"} under `name`.
CheckResult NormalResult(const std::string& name);
// {ExecuteError, the error's text} under `name`; the "Normal" result when `err` is empty.
CheckResult ErrResult(const std::string& name, const Error& err);

// One check bound to one host.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual CheckResult Check(const Context& ctx, const CheckOption& option) = 0;
  virtual std::string Name() const = 0;
};
using CheckerPtr = std::unique_ptr<Checker>;

// Makes the checker of one check kind for one instance and its host logger.
using factory =
    std::function<CheckerPtr(const clusterinfo::InstancePtr& inst, logger::LoggerPtr lg)>;

// Adds a check kind. Call only before the first run (the built-in list, and tests).
void registerChecker(const std::string& name, factory make);
// Every built-in check kind with its factory (builtin.cpp).
std::vector<std::pair<std::string, factory>> builtinCheckers();
// Name → factory of every registered check kind.
const std::map<std::string, factory>& checkerFactories();

// The items whose hosts must agree when every host is OK: A1 to A4, A12 and A13.
bool IsConsistentItem(CheckItemNumber item);
// How far apart two hosts' clocks may be and still count as consistent.
inline constexpr int64_t kClockTolerance = 60;  // seconds
// Whether two hosts' results of a consistent item agree: clocks within kClockTolerance,
// else the reported values (by ValueKey where set), else (for a check that reports none) the
// host texts.
bool SameReport(const CheckResult& a, const std::string& text_a, const CheckResult& b,
                const std::string& text_b);

}  // namespace halyx::oschecker
