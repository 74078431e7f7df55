/*
 * Holds the version record of an installed database and moves it between text forms. It compares
 * the record's version with another version text, and decides from the second dot part whether the
 * version is a preview. It writes and reads the record as YAML and writes it as JSON. When
 * written, any value that a YAML reader would take as a number, boolean or null is double quoted,
 * so that reading it back gives the same text.
 */
#include "internal/clusterinfo/dbversion/version.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include "internal/errx/gofmt.h"
#include "internal/util/strings/strings.h"
#include "internal/util/version.h"

namespace halyx::dbversion {

namespace {

// Whether a plain scalar with this text would be read back as something else than a text
// (a number, a boolean, null): such texts are written in double quotes, as the other
// tools of the family write them.
bool NeedsQuotes(const std::string& s) {
  // A plain empty value reads back as null, so an empty field is written as "".
  if (s.empty()) return true;
  // A plain scalar with any of these exact words reads back as null or as a boolean.
  static const char* const kWords[] = {"~",     "null",  "Null",  "NULL", "true", "True", "TRUE",
                                       "false", "False", "FALSE", "y",    "Y",    "yes",  "Yes",
                                       "YES",   "n",     "N",     "no",   "No",   "NO",   "on",
                                       "On",    "ON",    "off",   "Off",  "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so the whole text is a number only when it
  // stops at the end: "3.0" is quoted, while "3.0.3" stops at the second dot and stays plain.
  std::strtod(begin, &end);
  if (end == begin + s.size()) return true;  // decimal, float, hex, inf, nan
  std::string_view v(s);
  // The sign is dropped first, so that "-0o7" is caught by the prefix check like "0o7".
  if (v.starts_with("+") || v.starts_with("-")) v.remove_prefix(1);
  if (v.starts_with("0o") || v.starts_with("0b")) return true;
  if (v == ".inf" || v == ".Inf" || v == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  return false;
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  // The DoubleQuoted manipulator applies only to the next scalar, so each value is decided on its
  // own.
  if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

// The two versions compared; "parse version: %s: <parser's message>" naming the text
// that is no version.
Result<bool> Compare(std::string_view mine, std::string_view other, bool (*want)(int)) {
  // Comparing each text with itself only checks that it parses, so the error can name the text
  // that failed, with the record's own version checked first. For example, "x.y" against "1.0"
  // gives "parse version: x.y: ...".
  for (std::string_view text : {mine, other}) {
    auto self = util::CompareVersion(text, text);
    if (!self.ok()) return Wrap(self.error(), Sprintf("parse version: %s", text));
  }
  auto c = util::CompareVersion(mine, other);
  if (!c.ok()) return c.error();
  // `want` turns the sign of the comparison into the answer: for "3.0.3" against "3.0", c is above
  // 0, so GreaterThan is true.
  return want(*c);
}

}  // namespace

bool VersionCfg::IsPreview() const {
  // A version without a dot, such as "3", gives one part and is no preview.
  std::vector<std::string> parts = strings::Split(Version, ".");
  if (parts.size() < 2) return false;
  const std::string& second = parts[1];
  if (second.empty()) return false;
  // A decimal integer: digits with an optional sign; anything else counts as 0.
  // One that does not fit 64 bits is no number either.
  std::string_view digits(second);
  // "+" or "-" alone leaves no digits and is rejected below.
  bool negative = digits[0] == '-';
  if (digits[0] == '+' || negative) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Leading zeros are stripped so that the length comparison below is exact: "01" becomes "1", and
  // "0" becomes empty, which is not above 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty() || negative) return false;
  constexpr std::string_view kMax = "9223372036854775807";
  // kMax is the largest signed 64-bit value. Digit strings of equal length compare as numbers, so
  // a 20-digit part is never a preview.
  return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

std::string VersionCfg::LineStr() const {
  return Sprintf("%s-%s,%s,%s", Vendor, Version, Number, CommitID);
}

Error VersionCfg::MustEqual(const VersionCfg& other) const {
  // The defaulted == compares all four fields, so a differing CommitID alone is enough to fail.
  if (*this == other) return {};
  return Errorf("version not equal, (%s) != (%s)", LineStr(), other.LineStr());
}

Result<bool> VersionCfg::Equal(std::string_view v) const {
  return Compare(Version, v, [](int c) { return c == 0; });
}
Result<bool> VersionCfg::GreaterThan(std::string_view v) const {
  return Compare(Version, v, [](int c) { return c > 0; });
}
Result<bool> VersionCfg::GreaterThanOrEqual(std::string_view v) const {
  return Compare(Version, v, [](int c) { return c >= 0; });
}
Result<bool> VersionCfg::LessThan(std::string_view v) const {
  return Compare(Version, v, [](int c) { return c < 0; });
}
Result<bool> VersionCfg::LessThanOrEqual(std::string_view v) const {
  return Compare(Version, v, [](int c) { return c <= 0; });
}

std::string ToYAML(const VersionCfg& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "vendor" << YAML::Value;
  EmitText(out, cfg.Vendor);
  out << YAML::Key << "version" << YAML::Value;
  EmitText(out, cfg.Version);
  out << YAML::Key << "number" << YAML::Value;
  EmitText(out, cfg.Number);
  out << YAML::Key << "commit_id" << YAML::Value;
  EmitText(out, cfg.CommitID);
  out << YAML::EndMap;
  // The newline is added so that the document ends with a line break.
  return std::string(out.c_str()) + "\n";
}

Result<VersionCfg> FromYAML(std::string_view text) {
  VersionCfg cfg;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document loads as null and gives an all-empty record, not an error.
    if (doc.IsNull()) return cfg;
    if (!doc.IsMap()) return Error::New("version record is not a map");
    struct Field {
      const char* key;
      std::string* value;
    } fields[] = {{"vendor", &cfg.Vendor},
                  {"version", &cfg.Version},
                  {"number", &cfg.Number},
                  {"commit_id", &cfg.CommitID}};
    for (const auto& f : fields) {
      YAML::Node n = doc[f.key];
      if (!n.IsDefined() || n.IsNull()) continue;
      // Scalar() gives the text as written, so an unquoted 92 or 1.0 is kept as "92" or "1.0".
      if (!n.IsScalar()) return Errorf("%s: not a text", f.key);
      *f.value = n.Scalar();
    }
  } catch (const std::exception& e) {
    // Syntax errors thrown by YAML::Load are returned as errors that carry the parser's message.
    return Error::New(e.what());
  }
  return cfg;
}

nlohmann::ordered_json ToJSON(const VersionCfg& cfg) {
  // ordered_json keeps insertion order, so the dump lists the keys as written here.
  return nlohmann::ordered_json{{"vendor", cfg.Vendor},
                                {"version", cfg.Version},
                                {"number", cfg.Number},
                                {"commit_id", cfg.CommitID}};
}

}  // namespace halyx::dbversion
