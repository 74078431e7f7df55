// The YAML form of the configuration ("topology.yml").
//
// Reading follows the rules the rest of the tool family applies to this file: keys match
// exactly, unknown keys are ignored, a quoted scalar is always text, a plain scalar is
// resolved (null, bool, int, float) before it may fill a number or a switch, a time span
// is text with units. Writing is our own small emitter, so quoting is decided here and
// not by the library's defaults (which leave "true" or "on" unquoted).

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <set>

#include "internal/config/v1/schema.h"
#include "internal/config/v1/textcodec.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

using schema::Field;
using schema::Fields;

// Converts between YAML text and a Config, in both directions driven by the schema's field tables
// (Fields<R>), which give each record's YAML key, member pointer, omit rule and secret flag.
// ParseYAML repairs the bytes, loads them with yaml-cpp and hands the root to Reader::Record. That
// function gathers each mapping's entries, merge keys included, and sends every known key to the
// Read overload for the member's type, recursing into nested records with a depth count that
// bounds SSH jump hosts. DumpYAML runs Writer::Record, which emits fields in table order and
// quotes text through TextScalar so it reads back as text. Both directions judge plain scalars
// with the same Resolve.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagBinary = "tag:yaml.org,2002:binary";

// The kinds a plain scalar can resolve to; kStr means no other pattern matched.
enum class Kind { kNull, kBool, kInt, kFloat, kTimestamp, kStr };

// What a plain scalar reads as. Liberal on purpose: it also knows the older forms
// (yes/no/on/off, 0777, 1:30) so that the writer quotes every text another reader could
// take for something else.
Kind Resolve(std::string_view s) {
  static const RE2 kNull("~|null|Null|NULL");
  static const RE2 kBool(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const RE2 kInt(
      "[-+]?(?:[0-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|[1-9][0-9_]*(?::[0-5]?[0-9])+)");
  static const RE2 kFloat(
      "[-+]?(?:\\.[0-9_]+|[0-9][0-9_]*(?:\\.[0-9_]*)?)(?:[eE][-+]?[0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  static const RE2 kTimestamp("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt \\t].*)?");
  // The patterns are tried in order and must match the whole text, so the first hit decides:
  // "1:30" matches the sexagesimal form of kInt before kFloat is tried, "1.5" fails kInt and is
  // kFloat, and "host:22" matches nothing and stays kStr. Empty text counts as null.
  if (s.empty() || RE2::FullMatch(s, kNull)) return Kind::kNull;
  if (RE2::FullMatch(s, kBool)) return Kind::kBool;
  if (RE2::FullMatch(s, kInt)) return Kind::kInt;
  if (RE2::FullMatch(s, kFloat)) return Kind::kFloat;
  if (RE2::FullMatch(s, kTimestamp)) return Kind::kTimestamp;
  return Kind::kStr;
}

// ---------------------------------------------------------------- writing

// Code points that YAML treats as line breaks, blanks or marks in a plain scalar.
bool SpecialCodePoint(uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// Outside YAML's printable set (tab, line feed, carriage return, U+0020..U+007E, U+0085,
// U+00A0..U+D7FF, U+E000..U+FFFD, U+10000 and up): such a character may only stand in a
// file escaped.
bool NonPrintable(uint32_t cp) {
  // Tab, LF, CR and NEL sit in control ranges but are printable, so they are let through before
  // the range test. What remains non-printable here is C0, DEL with C1, and U+FFFE/U+FFFF.
  if (cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x85) return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
}

// True only when the text can be written unquoted and still read back as the same string. There
// must be no edge spaces, the first character must come from a narrow set, every ASCII character
// must come from an allow-list, no special or non-printable code point may appear, and Resolve
// must give kStr. "-x" passes, but "- x" and a lone "-" fail the first-character test.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  const unsigned char first = static_cast<unsigned char>(s.front());
  const bool first_ok = std::isalnum(first) || first == '_' || first == '/' || first == '.' ||
                        first == '+' || first >= 0x80 ||
                        (first == '-' && s.size() > 1 && s[1] != ' ');
  if (!first_ok) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes at or above 0x80 belong to multi-byte UTF-8 sequences. TextScalar only calls this on
    // valid UTF-8, so the code-point pass below can judge them.
    if (c >= 0x80) continue;  // checked as code points below
    if (std::isalnum(c)) continue;
    switch (c) {
      case '_':
      case '.':
      case '/':
      case '-':
      case '+':
      case '=':
      case '@':
      case '$':
      case '^':
      case '~':
      case '(':
      case ')':
      case '%':
      case ' ':
      case ',':
        continue;
      case ':':
        // A colon is allowed only with a non-space after it: "host:22" stays plain, while "a: b"
        // and a trailing "a:" are quoted.
        if (i + 1 < s.size() && s[i + 1] != ' ') continue;
        return false;
      default:
        return false;
    }
  }
  bool ok = true;
  ForEachCodePoint(s, [&](uint32_t cp) { ok = ok && !SpecialCodePoint(cp) && !NonPrintable(cp); });
  // The final Resolve check catches text made only of allowed characters that another reader would
  // still retype. "on" and "0777" pass every character test but resolve as bool and int, so they
  // are written as "\"on\"" and "\"0777\"".
  return ok && Resolve(s) == Kind::kStr;
}

// Produces a double-quoted scalar. Quote, backslash, LF, tab and CR get short escapes, other
// non-printable or special code points get hex escapes, and everything else is copied as UTF-8.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  ForEachCodePoint(s, [&](uint32_t cp) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      default:
        break;
    }
    if (cp <= 0xFF && NonPrintable(cp)) {
      out += Sprintf("\\x%02X", static_cast<int64_t>(cp));
    } else if (SpecialCodePoint(cp) || NonPrintable(cp)) {
      out += Sprintf("\\u%04X", static_cast<int64_t>(cp));
    } else {
      AppendUTF8(out, cp);
    }
  });
  out += '"';
  return out;
}

std::string TextScalar(std::string_view s) {
  // Bytes that are not valid UTF-8 cannot be quoted, so they go out as a !!binary base64 scalar,
  // which Reader::Text decodes back to the same bytes.
  if (!ValidUTF8(s)) return "!!binary " + Base64Encode(s);
  return PlainSafe(s) ? std::string(s) : DoubleQuoted(s);
}

// Builds YAML text in out_. Each nested record is rendered by a fresh sub-Writer whose text is
// spliced in, and error_ keeps only the first error any of them met, while writing goes on.
class Writer {
 public:
  // indent is the column of this record's keys. depth counts SSHOption levels entered so far, so
  // deep jump-host chains can be cut off.
  template <class R>
  void Record(const R& r, int indent, int depth) {
    for (const Field<R>& f : Fields<R>()) {
      std::visit([&](auto member) { Value(f, r.*member, indent, depth); }, f.member);
    }
  }
  std::string& out() { return out_; }
  const Error& error() const { return error_; }

 private:
  static std::string Pad(int n) { return std::string(static_cast<size_t>(n), ' '); }

  template <class R, class T>
  void Value(const Field<R>& f, const T& v, int indent, int depth) {
    // A field is skipped when its omit rule says so for the current emptiness of its value, so an
    // omitted field leaves no line at all.
    if (schema::OmittedInYAML(f.omit, schema::IsEmpty(v))) return;
    if constexpr (std::is_same_v<R, SSHOption> && std::is_same_v<T, SSHOptionPtr>) {
      if (depth > kMaxProxyDepth) return;  // nothing read can be deeper
    }
    out_ += Pad(indent);
    out_ += f.yaml;
    out_ += ':';
    if constexpr (std::is_same_v<T, std::string>) {
      if (f.secret) {
        auto stored = encrypt::Encrypt(v);  // unchanged when already encrypted
        // On an encryption failure the key still gets an empty value so the text stays well
        // formed. DumpYAML then returns the kept error instead of the text.
        if (!stored.ok() && !error_) error_ = Wrap(stored.error(), std::string(f.yaml));
        Write(stored.ok() ? *stored : std::string(), indent, depth);
        return;
      }
    }
    Write(v, indent, depth);
  }

  // Every scalar overload writes a space, the value and a newline after the "key:" that Value
  // already wrote. indent and depth matter only for lists, maps and records.
  void Write(const std::string& v, int, int) { out_ += " " + TextScalar(v) + "\n"; }
  void Write(int64_t v, int, int) { out_ += " " + std::to_string(v) + "\n"; }
  void Write(bool v, int, int) { out_ += v ? " true\n" : " false\n"; }
  // The Duration reader refuses a plain scalar that resolves as int, float or bool. Passing the
  // formatted span through TextScalar quotes any such form, so it reads back.
  void Write(Duration v, int, int) { out_ += " " + TextScalar(FormatDuration(v)) + "\n"; }
  // Written as Format gives it, unquoted. The Time reader accepts plain and quoted scalars alike.
  void Write(const Time& v, int, int) { out_ += " " + v.Format() + "\n"; }
  // Items sit four columns past the key. At indent 0, {"a","on"} becomes "hosts:\n    - a\n    -
  // \"on\"\n", and an empty list is the flow form [].
  void Write(const std::vector<std::string>& v, int indent, int) {
    if (v.empty()) {
      out_ += " []\n";
      return;
    }
    out_ += "\n";
    for (const auto& s : v) out_ += Pad(indent + 4) + "- " + TextScalar(s) + "\n";
  }
  // Entries come out in std::map key order, with keys and values quoted separately by TextScalar.
  void Write(const std::map<std::string, std::string>& v, int indent, int) {
    if (v.empty()) {
      out_ += " {}\n";
      return;
    }
    out_ += "\n";
    for (const auto& [k, s] : v)
      out_ += Pad(indent + 4) + TextScalar(k) + ": " + TextScalar(s) + "\n";
  }
  template <class R>
  void Write(const std::shared_ptr<R>& v, int indent, int depth) {
    // A null pointer is written as null, which the reader's NullNode treats like an absent key.
    if (!v) {
      out_ += " null\n";
      return;
    }
    Writer sub;
    // Only an SSHOption adds a depth level. This is what lets Value drop a jump host beyond
    // kMaxProxyDepth.
    sub.Record(*v, indent + 4, std::is_same_v<R, SSHOption> ? depth + 1 : depth);
    if (sub.error_ && !error_) error_ = sub.error_;
    // If every field of the nested record was omitted, the empty flow mapping {} keeps the key
    // valid.
    out_ += sub.out_.empty() ? " {}\n" : "\n" + sub.out_;
  }
  // Each record item is rendered at indent+6 so that its keys line up after "- " placed at
  // indent+4.
  template <class R>
  void Write(const std::vector<std::shared_ptr<R>>& v, int indent, int depth) {
    if (v.empty()) {
      out_ += " []\n";
      return;
    }
    out_ += "\n";
    for (const auto& item : v) {
      if (!item) {
        out_ += Pad(indent + 4) + "- null\n";
        continue;
      }
      Writer sub;
      // Unlike the single-pointer form, a list item does not add a depth level.
      sub.Record(*item, indent + 6, depth);
      if (sub.error_ && !error_) error_ = sub.error_;
      if (sub.out_.empty()) {
        out_ += Pad(indent + 4) + "- {}\n";
        continue;
      }
      // The sub-Writer's first line starts with exactly indent+6 spaces, written by Pad in Value,
      // and substr strips them. At indent 0, "      name: a\n      port: 22\n" becomes "    -
      // name: a\n      port: 22\n".
      out_ += Pad(indent + 4) + "- " + sub.out_.substr(static_cast<size_t>(indent + 6));
    }
  }

  std::string out_;
  Error error_;
};

// ---------------------------------------------------------------- reading

bool Quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == kTagStr; }

// Names a node's YAML type for error messages the way this reader judges it: quoted text is !!str,
// and a plain scalar takes Resolve's kind. So plain yes shows as !!bool, plain 5 as !!int, and '5'
// as !!str.
std::string TagName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      break;
  }
  if (n.Tag() == kTagBinary) return "!!binary";
  if (Quoted(n)) return "!!str";
  switch (Resolve(n.Scalar())) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kTimestamp:
      return "!!timestamp";
    case Kind::kStr:
      break;
  }
  return "!!str";
}

// A missing key and an explicit null both count as null, and every Read overload then leaves its
// output untouched, so defaults already in the Config survive.
bool NullNode(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// A scalar's text as valid UTF-8. The library gives the escapes \N and \_ as the lone
// bytes 0x85 and 0xA0; the document was made valid UTF-8 before parsing, so a lone byte
// can only come from them.
std::string Decoded(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  return ValidUTF8(s) ? s : ToValidUTF8(s, true);
}

bool MergeKey(const YAML::Node& key) {
  // A quoted "<<" (tag "!") is an ordinary key; only the plain form merges.
  return key.IsScalar() && key.Scalar() == "<<" && key.Tag() != "!";
}

using Entries = std::vector<std::pair<YAML::Node, YAML::Node>>;

// Appends the entries merged in by "<<: *base" or "<<: [*a, *b]" (YAML's merge key) whose
// keys `taken` does not hold yet: a mapping's own keys win over merged ones, and of several
// merged mappings the earlier wins.
Error AddMerged(const YAML::Node& value, std::set<std::string>& taken, Entries& out, int depth) {
  // depth is 0 when called from MapEntries and grows once per merge key met inside merged content,
  // so at most 17 levels are followed before this error.
  if (depth > 16) return Error::New("yaml: merge keys nested too deeply");
  std::vector<YAML::Node> sources;
  if (value.IsMap()) {
    sources.push_back(value);
  } else if (value.IsSequence()) {
    // A sequence contributes each element in order; a non-map element is refused in the loop
    // below.
    for (size_t i = 0; i < value.size(); ++i) sources.push_back(value[i]);
  } else {
    return Error::New(
        Sprintf("yaml: line %d: map merge requires map or sequence of maps as the value",
                static_cast<int64_t>(value.Mark().line + 1)));
  }
  for (const YAML::Node& src : sources) {
    if (!src.IsMap()) {
      return Error::New(
          Sprintf("yaml: line %d: map merge requires map or sequence of maps as the value",
                  static_cast<int64_t>(src.Mark().line + 1)));
    }
    // A source's own merge keys are followed only after its own entries are in taken, so its
    // entries win over what it merges in.
    std::vector<YAML::Node> nested;
    for (auto it = src.begin(); it != src.end(); ++it) {
      if (MergeKey(it->first)) {
        nested.push_back(it->second);
        continue;
      }
      const std::string name = it->first.IsScalar() ? Decoded(it->first) : std::string();
      // taken is shared across all sources, so the first to bring a key wins. With own {a: 1} and
      // <<: [{a: 2, b: 3}, {b: 4}] the result is a=1, b=3. Non-scalar keys are passed on
      // unchecked, and Record ignores them.
      if (it->first.IsScalar() && !taken.insert(name).second) continue;
      out.emplace_back(it->first, it->second);
    }
    for (const YAML::Node& more : nested) {
      if (Error err = AddMerged(more, taken, out, depth + 1)) return err;
    }
  }
  return {};
}

// Reads an integer the way plain YAML writes one: decimal, 0x, 0o, 0b or a leading 0
// (octal), optional sign and "_" separators; anything out of the signed 64-bit range is
// refused.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // s.size() > 2 keeps a bare "0x" from losing its prefix; it is then read as decimal and fails on
  // 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0' &&
             s.find_first_not_of("01234567_") == std::string_view::npos) {
    // YAML 1.1 octal, as the other readers of these files take it: 0777 is 511.
    base = 8;
    // This branch needs only octal digits after the leading 0, so "089" skips it and reads as
    // decimal 89.
    s.remove_prefix(1);
  }
  // The 128-bit accumulator cannot overflow. It is checked after every digit, and the largest
  // value it reaches is 2^63 times 16 plus 15.
  unsigned __int128 v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // 2^63 itself is let through here because only a minus sign makes it valid.
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
    any = true;
  }
  // Text with no digits, such as "-", "_" or "0x_", is refused. So is a colon form like "1:30":
  // Resolve calls it int, but the loop rejects ':'.
  if (!any) return false;
  if (!neg && v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
  // The negation happens in 128 bits before narrowing, so "-9223372036854775808" becomes INT64_MIN
  // without signed overflow.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

class Reader {
 public:
  template <class R>
  Error Record(const YAML::Node& n, R& out, const std::string& path, int depth) {
    // Keys are compared with the raw scalar text and must equal a field's yaml name exactly. A key
    // that matches no field is skipped without error, and the first field error stops the whole
    // read.
    if (!n.IsMap()) return TypeError(n, "v1." + std::string(schema::RecordName<R>()), path);
    Entries entries;
    if (Error err = MapEntries(n, entries)) return err;
    for (const auto& [key, value] : entries) {
      if (!key.IsScalar()) continue;  // names no field
      const std::string& name = key.Scalar();
      for (const Field<R>& f : Fields<R>()) {
        if (f.yaml != name) continue;
        const std::string sub = path.empty() ? name : path + "." + name;
        Error err;
        std::visit(
            [&](auto member) {
              err = Read(value, out.*member, sub, depth);
              if constexpr (std::is_same_v<R, Config>) {
                // Only for Config is a list that was actually written as a sequence recorded, so
                // an empty list can be told from a missing one.
                if (!err && value.IsSequence()) MarkGiven(out, member);
              }
            },
            f.member);
        if (err) return err;
        // Each key fills at most one field, the first with that name.
        break;
      }
    }
    return {};
  }

 private:
  // A list read as a sequence, also an empty one, is given; an absent or null one is not.
  template <class M>
  static void MarkGiven(Config& c, M member) {
    // Both the member's type and its address must match, so another member of the same list type
    // sets neither flag.
    if constexpr (std::is_same_v<M, std::vector<DBServerPtr> Config::*>) {
      if (member == &Config::DBServers) c.DBServersGiven = true;
    } else if constexpr (std::is_same_v<M, std::vector<CMServerPtr> Config::*>) {
      if (member == &Config::CMServers) c.CMServersGiven = true;
    }
  }

  // A mapping's own entries (a key given twice is an error), then what its merge keys
  // bring in.
  static Error MapEntries(const YAML::Node& n, Entries& out) {
    // Null keys are checked under the empty name, so a null key and a quoted empty key together
    // count as a duplicate.
    std::set<std::string> seen;
    std::vector<YAML::Node> merges;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (MergeKey(it->first)) {
        merges.push_back(it->second);
        continue;
      }
      if (it->first.IsScalar() || NullNode(it->first)) {
        const std::string name = NullNode(it->first) ? std::string() : Decoded(it->first);
        if (!seen.insert(name).second) {
          return Fail(it->first, Sprintf("mapping key %q already defined", name));
        }
      }
      out.emplace_back(it->first, it->second);
    }
    // Merges are applied after all own entries are in seen, wherever the "<<" stood, so own keys
    // always win. A key brought in again by a merge is dropped, not reported.
    for (const YAML::Node& m : merges) {
      if (Error err = AddMerged(m, seen, out, 0)) return err;
    }
    return {};
  }

  static Error Fail(const YAML::Node& n, const std::string& msg) {
    // yaml-cpp marks count lines from 0; messages count from 1.
    return Error::New(Sprintf("yaml: line %d: %s", static_cast<int64_t>(n.Mark().line + 1), msg));
  }
  static Error TypeError(const YAML::Node& n, const std::string& type, const std::string& path) {
    std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
    // A 100-character scalar shows as its first 58 characters plus "...`", keeping the quoted part
    // at 64 characters at most.
    if (shown.size() > 64) shown = shown.substr(0, 60) + "...`";
    return Fail(n, Sprintf("cannot unmarshal %s%s into %s (%s)", TagName(n), shown, type,
                           path.empty() ? "config" : path));
  }

  // Any scalar is text here, plain or quoted, so plain 5 or true fill a string field with those
  // characters.
  Error Text(const YAML::Node& n, std::string& out, const std::string& path) {
    if (!n.IsScalar()) return TypeError(n, "string", path);
    if (n.Tag() == kTagBinary) {
      auto decoded = Base64Decode(n.Scalar());
      if (!decoded) return Fail(n, "!!binary value is not valid base64 (" + path + ")");
      out = std::move(*decoded);
      return {};
    }
    out = Decoded(n);
    return {};
  }

  Error Read(const YAML::Node& n, std::string& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    return Text(n, out, path);
  }
  Error Read(const YAML::Node& n, int64_t& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    // The value must be an unquoted, non-binary scalar that resolves as int or carries an explicit
    // !!int tag, and ParseInt must accept it. So 5 reads, '5' and 5.0 are refused, and !!int 0x1F
    // gives 31.
    if (!n.IsScalar() || Quoted(n) || n.Tag() == kTagBinary ||
        (n.Tag() != kTagInt && Resolve(n.Scalar()) != Kind::kInt) || !ParseInt(n.Scalar(), out)) {
      return TypeError(n, "int64", path);
    }
    return {};
  }
  Error Read(const YAML::Node& n, bool& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    // Narrower than Resolve: y, Y, n and N resolve as bool but are in neither set, so plain y
    // fails with "cannot unmarshal !!bool `y` into bool".
    static const std::set<std::string_view> kTrue = {"true", "True", "TRUE", "yes", "Yes",
                                                     "YES",  "on",   "On",   "ON"};
    static const std::set<std::string_view> kFalse = {"false", "False", "FALSE", "no", "No",
                                                      "NO",    "off",   "Off",   "OFF"};
    if (n.IsScalar() && !Quoted(n)) {
      if (kTrue.count(n.Scalar())) {
        out = true;
        return {};
      }
      if (kFalse.count(n.Scalar())) {
        out = false;
        return {};
      }
    }
    return TypeError(n, "bool", path);
  }
  Error Read(const YAML::Node& n, Duration& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    if (!n.IsScalar()) return TypeError(n, "time.Duration", path);
    // Quoted text always goes to ParseDuration. A plain 90 resolves as int and is refused, while
    // plain 90s reaches the parser.
    if (!Quoted(n)) {
      const Kind k = Resolve(n.Scalar());
      if (k == Kind::kInt || k == Kind::kFloat || k == Kind::kBool) {
        return TypeError(n, "time.Duration", path);
      }
    }
    auto d = ParseDuration(n.Scalar());
    if (!d.ok()) return Fail(n, d.error().Message() + " (" + path + ")");
    out = *d;
    return {};
  }
  Error Read(const YAML::Node& n, Time& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    if (!n.IsScalar()) return TypeError(n, "time.Time", path);
    // Plain and quoted scalars alike go to Time::Parse.
    auto t = Time::Parse(n.Scalar());
    if (!t.ok()) return Fail(n, t.error().Message() + " (" + path + ")");
    out = *t;
    return {};
  }
  Error Read(const YAML::Node& n, std::vector<std::string>& out, const std::string& path, int) {
    if (NullNode(n)) return {};
    if (!n.IsSequence()) return TypeError(n, "[]string", path);
    std::vector<std::string> list;
    // A null item becomes an empty string. The list is built aside and replaces out only when
    // every item read.
    for (size_t i = 0; i < n.size(); ++i) {
      const YAML::Node item = n[i];
      std::string s;
      if (!NullNode(item)) {
        if (Error err = Text(item, s, Sprintf("%s[%d]", path, static_cast<int64_t>(i)))) {
          return err;
        }
      }
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return {};
  }
  Error Read(const YAML::Node& n, std::map<std::string, std::string>& out, const std::string& path,
             int) {
    if (NullNode(n)) return {};
    if (!n.IsMap()) return TypeError(n, "map[string]string", path);
    Entries entries;
    if (Error err = MapEntries(n, entries)) return err;
    std::map<std::string, std::string> map;
    for (const auto& [k, v] : entries) {
      std::string key, value;
      if (!NullNode(k)) {
        if (Error err = Text(k, key, path)) return err;
      }
      // Duplicates are checked again after Text has decoded each key, since a !!binary key can
      // yield the same bytes as a plain key that MapEntries saw under another name.
      if (map.count(key) != 0) return Fail(k, Sprintf("mapping key %q already defined", key));
      if (!NullNode(v)) {
        if (Error err = Text(v, value, path + "." + key)) return err;
      }
      map.emplace(std::move(key), std::move(value));
    }
    out = std::move(map);
    return {};
  }
  template <class R>
  Error Read(const YAML::Node& n, std::shared_ptr<R>& out, const std::string& path, int depth) {
    if (NullNode(n)) return {};
    int sub_depth = depth;
    if constexpr (std::is_same_v<R, SSHOption>) {
      sub_depth = depth + 1;
      // The first SSH option is level 1, its jump host level 2, and so on.
      if (sub_depth > kMaxProxyDepth + 1) {
        return Fail(n, Sprintf("%s: jump hosts nested deeper than %d levels", path,
                               static_cast<int64_t>(kMaxProxyDepth)));
      }
    }
    // The record is filled aside and stored only on success, so a failed read leaves out as it
    // was.
    auto record = std::make_shared<R>();
    if (Error err = Record(n, *record, path, sub_depth)) return err;
    out = std::move(record);
    return {};
  }
  template <class R>
  Error Read(const YAML::Node& n, std::vector<std::shared_ptr<R>>& out, const std::string& path,
             int depth) {
    if (NullNode(n)) return {};
    if (!n.IsSequence()) return TypeError(n, "[]*v1." + std::string(schema::RecordName<R>()), path);
    std::vector<std::shared_ptr<R>> list;
    for (size_t i = 0; i < n.size(); ++i) {
      const YAML::Node item = n[i];
      const std::string sub = Sprintf("%s[%d]", path, static_cast<int64_t>(i));
      // Unlike string lists, a null entry in a record list is an error, not an empty record.
      if (NullNode(item)) return Fail(item, sub + ": empty entry, a server is expected");
      auto record = std::make_shared<R>();
      if (Error err = Record(item, *record, sub, depth)) return err;
      list.push_back(std::move(record));
    }
    out = std::move(list);
    return {};
  }
};

}  // namespace

Error FromYAML(const YAML::Node& node, Config& out) {
  try {
    // An empty or null document leaves out unchanged, not an error. Exceptions thrown by yaml-cpp
    // while walking nodes become errors with the "yaml: " prefix.
    if (NullNode(node)) return {};
    return Reader().Record(node, out, "", 0);
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

Result<Config> ParseYAML(std::string_view text) {
  try {
    // Bytes that are no UTF-8 become U+FFFD first, so that after parsing a lone byte in a
    // scalar can only be the library's form of an escape (see Decoded). Documents in
    // UTF-16 or UTF-32 (told by their byte-order mark) are left to the library.
    static constexpr std::string_view kWideMarks[] = {std::string_view("\xFE\xFF", 2),
                                                      std::string_view("\xFF\xFE", 2),
                                                      std::string_view("\x00\x00\xFE\xFF", 4)};
    bool wide = false;
    // A UTF-16 or UTF-32 byte-order mark at the start marks the text as wide.
    for (std::string_view mark : kWideMarks) wide = wide || text.substr(0, mark.size()) == mark;
    const YAML::Node root =
        YAML::Load(wide || ValidUTF8(text) ? std::string(text) : ToValidUTF8(text));
    Config config;
    if (Error err = FromYAML(root, config)) return err;
    return config;
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

Result<std::string> DumpYAML(const Config& config) {
  Writer w;
  // Keys start at column 0 with no SSHOption level entered.
  w.Record(config, 0, 0);
  // The text is dropped when any secret field failed to encrypt.
  if (w.error()) return w.error();
  return std::move(w.out());
}

}  // namespace halyx::v1
