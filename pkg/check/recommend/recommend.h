#pragma once
// The rules of the host checks: a comparison method, a recommended ("soft") value whose
// violation is a Warning, a strict ("hard") value whose violation is Abnormal, optional
// preconditions on other parameters and a tolerance. Rules come from the compiled-in rule
// files ("static/sysctl.yaml", "static/net.yaml"), kept in file order.
//
// Comparison functions take the rule's value first and the host's value second; numbers
// are unsigned 64-bit decimals, and a text that is not one is an error naming it.
//
// Thread safety: `GetCmperCfgMap` gives every caller a fresh table to change as it likes;
// everything else is pure.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::recommend {

// "le", "ge", "eq", "ae", "te" or "tg".
using CmpMethod = std::string;

// A precondition: the parameter `Key` must have the value `Value` (compared as text).
struct KV {
  std::string Key;    // "key"
  std::string Value;  // "value"
};

// Compares the rule's value with the host's.
using CmpFn = std::function<Result<bool>(std::string_view expected, std::string_view actual)>;

// One rule.
struct Cmper {
  CmpMethod Cmp;              // "cmp"
  std::string Hard;           // "hard", empty for none
  std::string Soft;           // "soft", empty for none
  std::vector<KV> DependsOn;  // "depends_on"
  uint64_t AprxPercent = 0;   // "aprx_percent", the tolerance of "ae"

  // The comparison of this rule's method; an unknown method gives a function that always
  // fails with "invalid cmp func %s".
  CmpFn CmpFunc() const;
};

// Parameter name → rule, in the order of the rule file.
class CmperCfgMap {
 public:
  using Entry = std::pair<std::string, Cmper>;
  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>& Entries() { return entries_; }
  // The rule of `name`, or nullptr.
  Cmper* Find(std::string_view name);

 private:
  friend Result<CmperCfgMap> ParseCmperCfgMap(std::string_view yaml);
  std::vector<Entry> entries_;
};

// Reads a compiled-in rule file ("static/sysctl.yaml") into a new table. A missing file or
// bad YAML is an error.
Result<CmperCfgMap> GetCmperCfgMap(std::string_view path);
// Decodes rule-file text. Numbers are taken as their text ("soft: 10000" gives "10000").
Result<CmperCfgMap> ParseCmperCfgMap(std::string_view yaml);

// The host's total memory in kB, asked only when a value needs it.
using MemoryFn = std::function<Result<uint64_t>()>;

// Expands the macro "TOTAL_MEMORY" in `text` and evaluates the arithmetic expression, the
// result truncated toward zero and written as a decimal integer. A text without the macro
// (the empty text included) is returned unchanged. Errors: the memory look-up's, or
// "parse formula '%s' failed, error: %s" (the text after replacement, the evaluator's).
Result<std::string> ReplaceMacro(std::string_view text, const MemoryFn& total_memory_kb);

// The arithmetic evaluator behind `ReplaceMacro`: the four basic operations, parentheses
// and decimal numbers. Errors carry the evaluator's message.
Result<double> EvalFormula(std::string_view expression);

}  // namespace halyx::recommend
