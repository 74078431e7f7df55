/*
 * Decodes YAML rule files into a table of rules kept in file order, builds the comparison function
 * named by each rule's method, and expands the TOTAL_MEMORY macro in rule values by evaluating the
 * resulting arithmetic with muParser. ParseCmperCfgMap walks the top-level mapping and hands each
 * entry to DecodeRule; a repeated key overwrites the earlier rule in its place. The numeric
 * comparators read both operands with ParseUint, so text that is not a decimal fails with an error
 * naming it. ReplaceMacro calls the memory function only when the macro is present.
 */
#include "pkg/check/recommend/recommend.h"

#include <muParser.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>

#include "embeds/embeds.h"
#include "internal/errx/gofmt.h"
#include "internal/util/strings/strings.h"

namespace halyx::recommend {
namespace {

// A whole unsigned 64-bit decimal, as Go's strconv.ParseUint(s, 10, 64) reads it.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars rejects a sign, a leading space and values above 2^64-1, and the end check rejects
  // a valid prefix followed by more text, such as "10x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Errorf("parse %q as an unsigned number failed", std::string(s));
  }
  return v;
}

using NumCmp = bool (*)(uint64_t e, uint64_t a);

CmpFn Numbers(NumCmp cmp) {
  // Both sides are trimmed first, so a host value read with a trailing newline, such as " 9\n",
  // still parses.
  return [cmp](std::string_view e, std::string_view a) -> Result<bool> {
    auto ev = ParseUint(strings::TrimSpace(e));
    if (!ev.ok()) return ev.error();
    auto av = ParseUint(strings::TrimSpace(a));
    if (!av.ok()) return av.error();
    return cmp(*ev, *av);
  };
}

Result<bool> TupleEqual(std::string_view e, std::string_view a) {
  // Fields splits on any run of whitespace, so tabs and spaces compare alike, and two blank texts
  // both give no fields and count as equal.
  auto ef = strings::Fields(e), af = strings::Fields(a);
  return ef == af;
}

Result<bool> TupleGreater(std::string_view e, std::string_view a) {
  auto ef = strings::Fields(e), af = strings::Fields(a);
  // A length mismatch is a plain false, not an error. Positions are checked left to right and a
  // smaller host value stops the loop, so a bad number is reported only if its position is
  // reached: "250 x" against "250 1" fails on "x".
  if (ef.size() != af.size()) return false;
  for (size_t i = 0; i < ef.size(); i++) {
    auto ev = ParseUint(ef[i]);
    if (!ev.ok()) return ev.error();
    auto av = ParseUint(af[i]);
    if (!av.ok()) return av.error();
    if (*av < *ev) return false;
  }
  return true;
}

Error Field(const YAML::Node& rule, const char* key, std::string& out) {
  const YAML::Node v = rule[key];
  // An absent or null key leaves `out` untouched, so a missing "hard" stays empty. Scalar() gives
  // the text as written, so "10000" stays text.
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) return Errorf("%s must be a text", key);
  out = v.Scalar();
  return {};
}

Result<Cmper> DecodeRule(const std::string& name, const YAML::Node& rule) {
  if (!rule.IsMap()) return Errorf("rule of %s is not a mapping", name);
  Cmper c;
  // The three text fields go through Field in turn, and the first failure is returned, wrapped
  // with the rule name.
  for (auto [key, out] : {std::pair{"cmp", &c.Cmp}, {"hard", &c.Hard}, {"soft", &c.Soft}}) {
    if (Error err = Field(rule, key, *out); err) return Wrap(err, "rule of " + name);
  }
  if (const YAML::Node p = rule["aprx_percent"]; p && !p.IsNull()) {
    // A list or map is an error here, and so is a scalar such as "-1" that ParseUint rejects.
    auto v = p.IsScalar() ? ParseUint(p.Scalar()) : Result<uint64_t>(Errorf("not a number"));
    if (!v.ok()) return Wrap(v.error(), "rule of " + name + ": aprx_percent");
    c.AprxPercent = *v;
  }
  // Each entry's missing key or value stays an empty string.
  if (const YAML::Node deps = rule["depends_on"]; deps && !deps.IsNull()) {
    if (!deps.IsSequence()) return Errorf("rule of %s: depends_on must be a list", name);
    for (const YAML::Node& d : deps) {
      if (!d.IsMap()) return Errorf("rule of %s: depends_on entries must be mappings", name);
      KV kv;
      if (Error err = Field(d, "key", kv.Key); err) return Wrap(err, "rule of " + name);
      if (Error err = Field(d, "value", kv.Value); err) return Wrap(err, "rule of " + name);
      c.DependsOn.push_back(std::move(kv));
    }
  }
  return c;
}

}  // namespace

CmpFn Cmper::CmpFunc() const {
  if (Cmp == "le") return Numbers([](uint64_t e, uint64_t a) { return a <= e; });
  if (Cmp == "ge") return Numbers([](uint64_t e, uint64_t a) { return a >= e; });
  if (Cmp == "eq") {
    return [](std::string_view e, std::string_view a) -> Result<bool> {
      return strings::TrimSpace(e) == strings::TrimSpace(a);
    };
  }
  if (Cmp == "te") return TupleEqual;
  if (Cmp == "tg") return TupleGreater;
  if (Cmp == "ae") {
    // A tolerance of 0 means the default of 1 percent, and anything above 100 is capped, so (100 -
    // p) never wraps. With p = 10 and e = 100 the accepted range is 90 to 110.
    uint64_t p = AprxPercent == 0 ? 1 : std::min<uint64_t>(AprxPercent, 100);
    return [p](std::string_view e, std::string_view a) -> Result<bool> {
      auto ev = ParseUint(strings::TrimSpace(e));
      if (!ev.ok()) return ev.error();
      auto av = ParseUint(strings::TrimSpace(a));
      if (!av.ok()) return av.error();
      // Unsigned with truncating division, as the rule files were written for.
      return (100 - p) * *ev / 100 <= *av && *av <= *ev * (100 + p) / 100;
    };
  }
  // An unknown or empty method fails only when the function is called, so the error surfaces where
  // the rule is used.
  return [method = Cmp](std::string_view, std::string_view) -> Result<bool> {
    return Errorf("invalid cmp func %s", method);
  };
}

// Linear search; the pointer is into entries_ and stays valid only while entries_ does not grow.
Cmper* CmperCfgMap::Find(std::string_view name) {
  for (auto& [key, rule] : entries_) {
    if (key == name) return &rule;
  }
  return nullptr;
}

Result<CmperCfgMap> ParseCmperCfgMap(std::string_view yaml) {
  YAML::Node root;
  try {
    // YAML::Load throws on syntax errors, which are returned as errors.
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Errorf("bad rule file: %s", e.what());
  }
  CmperCfgMap out;
  // An empty document gives an empty table, not an error.
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return Errorf("bad rule file: not a mapping");
  // Catches yaml-cpp exceptions raised while reading nodes.
  try {
    for (const auto& item : root) {
      if (!item.first.IsScalar()) return Errorf("bad rule file: a key is not a text");
      const std::string name = item.first.Scalar();
      auto rule = DecodeRule(name, item.second);
      if (!rule.ok()) return rule.error();
      if (Cmper* seen = out.Find(name)) {
        *seen = std::move(*rule);  // a repeated key: the later rule wins, in its first place
      } else {
        out.entries_.emplace_back(name, std::move(*rule));
      }
    }
  } catch (const std::exception& e) {
    return Errorf("bad rule file: %s", e.what());
  }
  return out;
}

Result<CmperCfgMap> GetCmperCfgMap(std::string_view path) {
  // Every call parses anew, so callers get tables they can change independently.
  auto text = embeds::ReadStatic(path);
  if (!text.ok()) return text.error();
  return ParseCmperCfgMap(*text);
}

Result<double> EvalFormula(std::string_view expression) {
  try {
    // A new parser for each call means no parser state is shared between calls.
    mu::Parser parser;
    parser.SetExpr(std::string(expression));
    return static_cast<double>(parser.Eval());
  } catch (const mu::Parser::exception_type& e) {
    return Error::New(e.GetMsg());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> ReplaceMacro(std::string_view text, const MemoryFn& total_memory_kb) {
  static constexpr std::string_view kMacro = "TOTAL_MEMORY";
  // Without the macro the memory function is never called.
  if (text.find(kMacro) == std::string_view::npos) return std::string(text);
  auto kb = total_memory_kb();
  if (!kb.ok()) return kb.error();
  std::string expr(text);
  const std::string value = std::to_string(*kb);
  // The search resumes after the inserted digits, so inserted text is never rescanned;
  // "TOTAL_MEMORY * 0.05" with 16314532 becomes "16314532 * 0.05".
  for (size_t at = expr.find(kMacro); at != std::string::npos;
       at = expr.find(kMacro, at + value.size())) {
    expr.replace(at, kMacro.size(), value);
  }
  auto result = EvalFormula(expr);
  // Non-finite results and magnitudes of about 9.2e18 or more become errors here, so the int64_t
  // cast below only sees values in range.
  if (result.ok() && (!std::isfinite(*result) || std::fabs(*result) >= 9.2e18)) {
    result = Error::New("result out of range");
  }
  if (!result.ok()) {
    return Errorf("parse formula '%s' failed, error: %s", expr, result.error().Message());
  }
  // 815726.6 becomes "815726", and -8157266.0 becomes "-8157266".
  return std::to_string(static_cast<int64_t>(std::trunc(*result)));
}

}  // namespace halyx::recommend
