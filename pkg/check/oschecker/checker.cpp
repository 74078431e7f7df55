/*
 * Keeps the registry of check kinds and the helpers that turn a CheckResult into host text, fix
 * lines and one grade. The registry is a function-local map that std::call_once fills from
 * builtinCheckers before registerChecker or checkerFactories touches it. A kind registered later
 * therefore overrides a built-in of the same name. IsConsistentItem and SameReport let the runner
 * compare hosts' results for the items whose hosts must agree.
 */
#include "pkg/check/oschecker/checker.h"

#include <mutex>

#include "internal/errx/gofmt.h"

namespace halyx::oschecker {
namespace {

// A function-local static is built on first call, so the map exists before any caller, whatever
// order translation units start in.
std::map<std::string, factory>& Registry() {
  static std::map<std::string, factory> registry;
  return registry;
}

void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& [name, make] : builtinCheckers()) Registry()[name] = std::move(make);
  });
}

}  // namespace

std::string HostText(const CheckResult& result, MsgLevel level, bool color) {
  // A lone message is returned bare, with no level prefix and even below `level`, so the "Normal"
  // of NormalResult stays plain text.
  if (result.Messages.size() == 1) return result.Messages[0].Msg;
  std::string out;
  for (const message& m : result.Messages) {
    if (m.Level < level) continue;
    if (!out.empty()) out += "\n";
    out += Sprintf("%s: %s", color ? consts::String(m.Level) : consts::RawString(m.Level), m.Msg);
  }
  return out;
}

std::string CheckResult::getMessage(MsgLevel level) const { return HostText(*this, level, true); }

std::string CheckResult::getFixCmd(MsgLevel level) const {
  std::vector<std::string> fixes;
  for (const message& m : Messages) {
    if (m.Level >= level && !m.FixCmd.empty()) fixes.push_back(m.FixCmd);
  }
  // Appended once, after every kept fix, and only when at least one was kept.
  if (Item == "Check_SysCtl_Parameter" && !fixes.empty()) fixes.push_back("sysctl -p");
  std::string out;
  for (const std::string& f : fixes) {
    if (!out.empty()) out += "\n";
    out += f;
  }
  return out;
}

MsgLevel CheckResult::Level() const {
  MsgLevel level = MsgLevel::OK;
  // Relies on MsgLevel's ordering, with OK as the floor, so a result with no messages grades OK.
  for (const message& m : Messages) level = std::max(level, m.Level);
  return level;
}

CheckResult NormalResult(const std::string& name) {
  return CheckResult{name, {{MsgLevel::OK, "Normal", ""}}};
}

CheckResult ErrResult(const std::string& name, const Error& err) {
  if (!err) return NormalResult(name);
  return CheckResult{name, {{MsgLevel::ExecuteError, err.Message(), ""}}};
}

void registerChecker(const std::string& name, factory make) {
  EnsureBuiltins();
  Registry()[name] = std::move(make);
}

const std::map<std::string, factory>& checkerFactories() {
  EnsureBuiltins();
  return Registry();
}

bool IsConsistentItem(CheckItemNumber item) {
  // Matches on the enum's integer value.
  switch (static_cast<int>(item)) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 13:
      return true;
    default:
      return false;
  }
}

bool SameReport(const CheckResult& a, const std::string& text_a, const CheckResult& b,
                const std::string& text_b) {
  // When both hosts report an offset the clocks decide alone: 100 and 45 differ by 55 and agree;
  // 100 and 30 differ by 70 and do not. If only one has an offset, the check falls through to the
  // values.
  if (a.ClockOffset && b.ClockOffset) {
    int64_t gap = *a.ClockOffset - *b.ClockOffset;
    return gap <= kClockTolerance && gap >= -kClockTolerance;
  }
  if (a.Value || b.Value) {
    // ValueKey is preferred when set; if only one side has a Value, the other's key is empty and
    // the two never match.
    auto key = [](const CheckResult& r) { return r.ValueKey ? r.ValueKey : r.Value; };
    return key(a) == key(b);
  }
  return text_a == text_b;
}

}  // namespace halyx::oschecker
