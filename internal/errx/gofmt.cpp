/*
 * Renders Go fmt-style format strings over an Args list into a std::string. Sprintf scans each
 * directive's flags, optional [n] argument indices, width and precision (literal, or taken from an
 * integer argument by '*') and its verb into a Spec. FormatValue then dispatches on the argument's
 * variant index to the integer, float, string, list or error formatter. Each formatter builds a
 * body text, and Pad fits it to the width in runes, not bytes. Mismatched, missing, extra or badly
 * indexed arguments become %!verb(...) marks in the output rather than failures.
 */
#include "internal/errx/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace halyx::errx {

namespace {

// One parsed directive: the flags, width and precision (-1 means not given), and the verb as an
// ASCII char; Sprintf stores '?' for a non-ASCII verb rune.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid byte.
int DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // Lead byte classes: F0–F7 take 4 bytes, E0–EF take 3 and C2–DF take 2. Continuation bytes and
  // the overlong leads C0 and C1 get 0. Bytes from F8 up land in the 3 branch here but are
  // rejected on the next line.
  int n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c >= 0xF8 || i + n > s.size()) return 0;
  // Keeps only the payload bits of the lead byte: the mask is 0x1F for n=2, 0x0F for n=3 and 0x07
  // for n=4. For "é" (C3 A9), v starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  uint32_t v = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Rejects overlong 3- and 4-byte forms, values above U+10FFFF and UTF-16 surrogates; overlong
  // 2-byte forms are already excluded by the C2 lower bound.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *r = v;
  return n;
}

// Encodes r as UTF-8, substituting U+FFFD for values that cannot be encoded, so the output is
// always well-formed.
void AppendRune(std::string* out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Counts each invalid byte as one rune, the same step the decoding loops in QuoteWith and
// FormatString take. Pad uses this count, so "é" (2 bytes) fills one column of a width.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t r;
    int len = DecodeRune(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// An inclusive range of code points. The binary search in IsPrintRune needs kPrintable sorted by
// lo, with ranges that do not overlap.
struct RuneRange {
  uint32_t lo, hi;
};

// The code points Go prints unescaped in %q: letters, marks, numbers, punctuation, symbols
// and U+0020 (unicode.IsPrint), generated from the Unicode character database.
constexpr RuneRange kPrintable[] = {
#include "internal/errx/printable_table.inc"
};

bool IsPrintRune(uint32_t r) {
  if (r <= 0xFF) {
    // Latin-1, as Go's fast path: U+00A0 is a space and U+00AD a format character.
    if (r >= 0x20 && r <= 0x7E) return true;
    // Only 0x20–0x7E and 0xA1–0xFF except 0xAD are printable here; C0 controls, DEL, 0x80–0x9F and
    // U+00A0 fall through to false.
    if (r >= 0xA1) return r != 0xAD;
    return false;
  }
  const RuneRange* end = kPrintable + sizeof kPrintable / sizeof kPrintable[0];
  // upper_bound finds the first range whose lo is above r, so only the range just before it can
  // contain r. When r lies below every lo, the result is the table's start and r is not printable.
  const RuneRange* it =
      std::upper_bound(kPrintable, end, r, [](uint32_t v, const RuneRange& g) { return v < g.lo; });
  return it != kPrintable && r <= (it - 1)->hi;
}

void AppendQuotedRune(std::string* out, uint32_t r, char quote, bool ascii_only) {
  static const char* hex = "0123456789abcdef";
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': *out += "\\a"; return;
    case '\b': *out += "\\b"; return;
    case '\f': *out += "\\f"; return;
    case '\n': *out += "\\n"; return;
    case '\r': *out += "\\r"; return;
    case '\t': *out += "\\t"; return;
    case '\v': *out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    *out += "\\x";
    out->push_back(hex[r >> 4]);
    out->push_back(hex[r & 0xF]);
  } else if (r < 0x10000) {
    *out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out->push_back(hex[(r >> s) & 0xF]);
  } else {
    *out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out->push_back(hex[(r >> s) & 0xF]);
  }
}

// A byte that does not start valid UTF-8 is written as \x with its own value ("\xff" stays \xff),
// then decoding resumes at the next byte.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  static const char* hex = "0123456789abcdef";
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int len = DecodeRune(s, i, &r);
    if (len == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    AppendQuotedRune(&out, r, quote, ascii_only);
    i += len;
  }
  out.push_back(quote);
  return out;
}

// Decides whether %#q may use backquotes: the text must be valid UTF-8 with no backquote, BOM,
// DEL, or control other than tab. Other unprintable runes such as U+00A0 are allowed and appear
// raw.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    int len = DecodeRune(s, i, &r);
    if (len == 0 || r == '`' || r == 0xFEFF || (r < 0x20 && r != '\t') || r == 0x7F) return false;
    i += len;
  }
  return true;
}

// Right-aligns with blanks by default. '-' left-aligns with blanks and takes precedence over '0'.
// With '0', numeric_zero puts zeros after a sign and 0x/0X/0b/0o prefix; otherwise zeros go before
// the whole body, as %06s of "ab" gives "0000ab".
void Pad(std::string* out, const std::string& body, const Spec& sp, bool numeric_zero) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    *out += body;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    *out += body;
    out->append(fill, ' ');
  } else if (sp.zero && numeric_zero) {
    // Zeros go after the sign or prefix.
    size_t lead = 0;
    // A sign or the blank from the space flag stays in front of the zeros: "-3.1" in width 6
    // becomes "-003.1".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) lead = 1;
    // The float %x/%X forms come from C's %a and begin with such a prefix; the zeros are placed
    // after it.
    if (body.size() > lead + 1 && body[lead] == '0' &&
        (body[lead + 1] == 'x' || body[lead + 1] == 'X' || body[lead + 1] == 'b' ||
         body[lead + 1] == 'o')) {
      lead += 2;
    }
    *out += body.substr(0, lead);
    out->append(fill, '0');
    *out += body.substr(lead);
  } else if (sp.zero) {
    out->append(fill, '0');
    *out += body;
  } else {
    out->append(fill, ' ');
    *out += body;
  }
}

// The Go type name for each variant index, used in %!verb(type=value) and EXTRA marks. These
// indices, and those in FormatValue and ArgAsInt, must follow the order of Arg::Value's
// alternatives.
std::string TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "[]string";
    case 7: return "*errors.errorString";
    default: return "<nil>";
  }
}

void FormatValue(std::string* out, const Arg::Value& v, Spec sp);

// Produces %!verb(type=value), with the value rendered by plain %v, or %!verb(<nil>) for a nil
// argument: %d of "x" gives %!d(string=x).
void BadVerb(std::string* out, const Arg::Value& v, char verb) {
  *out += "%!";
  out->push_back(verb);
  out->push_back('(');
  if (v.index() == 0) {
    *out += "<nil>";
  } else {
    *out += TypeName(v);
    out->push_back('=');
    Spec plain;
    plain.verb = 'v';
    FormatValue(out, v, plain);
  }
  out->push_back(')');
}

// Emits digits least significant first, then reverses them: 255 in base 16 gives "ff".
std::string Digits(uint64_t u, int base, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) return "0";
  std::string s;
  while (u > 0) {
    s.push_back(d[u % base]);
    u /= base;
  }
  return std::string(s.rbegin(), s.rend());
}

// The sign and magnitude arrive separately, so the magnitude of INT64_MIN (9223372036854775808)
// fits in the uint64_t.
void FormatInteger(std::string* out, bool negative, uint64_t mag, const Spec& sp,
                   const Arg::Value& v) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'd': case 'v': break;
    case 'b': base = 2; if (sp.sharp) prefix = "0b"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    // %O always gets "0o", with or without '#'.
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) prefix = "0X"; break;
    case 'c': {
      std::string body;
      // A negative value or one above U+10FFFF prints as U+FFFD.
      AppendRune(&body, mag > 0x10FFFF || negative ? 0xFFFD : static_cast<uint32_t>(mag));
      Pad(out, body, sp, false);
      return;
    }
    case 'q': {
      uint32_t r = mag > 0x10FFFF || negative ? 0xFFFD : static_cast<uint32_t>(mag);
      std::string body = "'";
      AppendQuotedRune(&body, r, '\'', sp.plus);
      body += "'";
      Pad(out, body, sp, false);
      return;
    }
    case 'U': {
      std::string body = "U+" + Digits(mag, 16, true);
      while (body.size() < 6) body.insert(2, "0");
      Pad(out, body, sp, false);
      return;
    }
    default: BadVerb(out, v, sp.verb); return;
  }
  // Go's two ways to ask for leading zeros, %.3d and %03d; with both, the precision wins
  // and the width is filled with blanks. A zero flag fills the width after the sign, and
  // a "0x" prefix comes on top of it (%#08x of 255 is 0x000000ff).
  Spec blanks = sp;
  blanks.zero = false;
  // The sign is dropped too: %+.0d of 0 and %5.0d of 0 give "" and five blanks.
  if (sp.prec == 0 && mag == 0) {
    Pad(out, "", blanks, false);  // precision 0 of value 0 prints nothing but the padding
    return;
  }
  int prec = 0;
  if (sp.prec >= 0) {
    prec = sp.prec;
  } else if (sp.zero && !sp.minus && sp.width >= 0) {
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  std::string digits = Digits(mag, base, upper);
  if (prec > 0 && digits.size() < static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  }
  // '#' with %o only adds "0" when the digits do not already start with one: %#o of 8 gives "010",
  // and %#.3o of 8 also gives "010".
  if (sp.verb == 'o' && sp.sharp && digits[0] == '0') prefix.clear();
  std::string body;
  if (negative) {
    body = "-";
  } else if (sp.plus) {
    body = "+";
  } else if (sp.space) {
    body = " ";
  }
  body += prefix + digits;
  // Any zeros are already in the digits, so Pad fills the remaining width with blanks only.
  Pad(out, body, blanks, false);
}

// %v is treated as %g. Unprecisioned %g/%G uses the shortest round-trip digits; every other case
// goes through C's snprintf.
void FormatFloat(std::string* out, double f, const Spec& sp, const Arg::Value& v) {
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if (std::strchr("eEfFgGxXb", verb) == nullptr) {
    BadVerb(out, v, sp.verb);
    return;
  }
  std::string body;
  if (std::isinf(f) || std::isnan(f)) {
    if (std::isnan(f)) {
      body = "NaN";
    } else {
      // A sign is always shown for infinity: "+Inf" by default, " Inf" only with the space flag
      // and no '+'.
      body = f < 0 ? "-Inf" : sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
    }
    // '0' is ignored for Inf and NaN, so only blanks pad them.
    Spec nozero = sp;
    nozero.zero = false;
    Pad(out, body, nozero, false);
    return;
  }
  char buf[512];
  if (verb == 'g' || verb == 'G') {
    if (sp.prec < 0) {
      // Shortest text that reads back the same value, then Go's %g layout.
      char sh[64];
      // Scientific to_chars with no precision gives the shortest digits that read back the same
      // value: 123456.0 yields "1.23456e+05", so exp is 5.
      auto res = std::to_chars(sh, sh + sizeof(sh), f, std::chars_format::scientific);
      std::string sci(sh, res.ptr);
      size_t e = sci.find('e');
      int exp = std::stoi(sci.substr(e + 1));
      std::string mant = sci.substr(0, e);
      // Go decides the layout of the shortest form as if the precision were 6.
      bool use_exp = exp < -4 || exp >= 6;
      if (use_exp) {
        std::string m = mant;
        char esign = exp < 0 ? '-' : '+';
        int ae = exp < 0 ? -exp : exp;
        // The exponent gets at least two digits, with an explicit sign.
        std::snprintf(buf, sizeof(buf), "%c%02d", esign, ae);
        body = m + (verb == 'G' ? "E" : "e") + buf;
      } else {
        auto r2 = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed);
        body.assign(buf, r2.ptr);
      }
      // Negative values already start with '-'; only non-negative ones take the '+' or space flag.
      if (!body.empty() && body[0] != '-') {
        if (sp.plus) {
          body.insert(0, "+");
        } else if (sp.space) {
          body.insert(0, " ");
        }
      }
      Pad(out, body, sp, true);
      return;
    }
  }
  // Only flags and precision go into the C format; the width is left to Pad so it counts runes and
  // puts zeros after the sign. %06.2f of 3.14159 runs "%.2f" to get "3.14", then Pad makes
  // "003.14".
  std::string fmtspec = "%";
  if (sp.plus) fmtspec += '+';
  if (sp.space) fmtspec += ' ';
  if (sp.sharp) fmtspec += '#';
  if (sp.prec >= 0) fmtspec += "." + std::to_string(sp.prec);
  if (verb == 'F') verb = 'f';
  // Go's %x, %X and %b for floats are all rendered with C's hexadecimal float conversions, %a and
  // %A.
  if (verb == 'x' || verb == 'X' || verb == 'b') verb = verb == 'X' ? 'A' : 'a';
  fmtspec += verb;
  std::snprintf(buf, sizeof(buf), fmtspec.c_str(), f);
  body = buf;
  Pad(out, body, sp, true);
}

// Precision counts runes for %v, %s and %q, but bytes for %x and %X.
void FormatString(std::string* out, std::string_view s, const Spec& sp, const Arg::Value& v) {
  std::string body;
  auto truncated = [&](std::string_view in) -> std::string_view {
    if (sp.prec < 0) return in;
    size_t i = 0;
    // Stops after sp.prec runes, counting an invalid byte as one: %.2s of "abcdef" gives "ab".
    for (int n = 0; n < sp.prec && i < in.size(); ++n) {
      uint32_t r;
      int len = DecodeRune(in, i, &r);
      i += len == 0 ? 1 : len;
    }
    return in.substr(0, i);
  };
  switch (sp.verb) {
    case 'v': case 's': body = truncated(s); break;
    case 'q': {
      std::string_view t = truncated(s);
      // %#q uses backquotes when CanBackquote allows; otherwise it falls back to double quotes,
      // and %+q escapes everything outside printable ASCII.
      body = sp.sharp && CanBackquote(t) ? "`" + std::string(t) + "`" : QuoteWith(t, '"', sp.plus);
      break;
    }
    case 'x': case 'X': {
      const char* d = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      size_t n = sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size() ? sp.prec : s.size();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0 && sp.space) body.push_back(' ');
        // With both '#' and the space flag, each byte gets its own prefix ("0x68 0x69" for "hi");
        // with '#' alone only the first byte does ("0x6869").
        if (sp.sharp && (i == 0 || sp.space)) body += sp.verb == 'X' ? "0X" : "0x";
        auto c = static_cast<unsigned char>(s[i]);
        body.push_back(d[c >> 4]);
        body.push_back(d[c & 0xF]);
      }
      break;
    }
    default: BadVerb(out, v, sp.verb); return;
  }
  Pad(out, body, sp, false);
}

// The Spec is taken by value, so the list case can give its elements a changed copy.
void FormatValue(std::string* out, const Arg::Value& v, Spec sp) {
  switch (v.index()) {
    case 0:
      if (sp.verb == 'v') {
        Pad(out, "<nil>", sp, false);
      } else {
        BadVerb(out, v, sp.verb);
      }
      return;
    case 1: {
      if (sp.verb != 'v' && sp.verb != 't') {
        BadVerb(out, v, sp.verb);
        return;
      }
      Pad(out, std::get<1>(v) ? "true" : "false", sp, false);
      return;
    }
    case 2: {
      int64_t i = std::get<2>(v);
      // Negates in unsigned arithmetic, which also works for INT64_MIN: ~0x8000000000000000 + 1 is
      // 0x8000000000000000, that is 9223372036854775808.
      uint64_t mag = i < 0 ? ~static_cast<uint64_t>(i) + 1 : static_cast<uint64_t>(i);
      FormatInteger(out, i < 0, mag, sp, v);
      return;
    }
    case 3: FormatInteger(out, false, std::get<3>(v), sp, v); return;
    case 4: FormatFloat(out, std::get<4>(v), sp, v); return;
    case 5: FormatString(out, std::get<5>(v), sp, v); return;
    case 6: {
      std::string body = "[";
      const auto& list = std::get<6>(v);
      Spec inner = sp;
      // Each element is formatted with the directive's verb and flags but no width. The width
      // applies once to the bracketed whole: %q of {"a", "b"} gives ["a" "b"].
      inner.width = -1;
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) body.push_back(' ');
        FormatValue(&body, Arg::Value(list[i]), inner);
      }
      body.push_back(']');
      Spec outer = sp;
      // A list is padded with blanks even under '0'.
      outer.zero = false;
      Pad(out, body, outer, false);
      return;
    }
    case 7: {
      const Error& e = std::get<7>(v);
      // An ok error formats as nil: "<nil>" for %v and %!s(<nil>) for %s.
      if (e.ok()) {
        FormatValue(out, Arg::Value(), sp);
        return;
      }
      // Verbs that do not apply to text show the type with the message in braces: %d of an error
      // "boom" gives %!d(*errors.errorString=&{boom}).
      if (std::strchr("vsqxX", sp.verb) == nullptr) {
        *out += "%!";
        out->push_back(sp.verb);
        *out += "(" + TypeName(v) + "=&{" + e.Message() + "})";
        return;
      }
      FormatString(out, e.Message(), sp, v);
      return;
    }
  }
}

// Reads a '*' width or precision. It accepts an int, or a uint that fits in int64; any other type,
// or a larger uint, fails.
bool ArgAsInt(const Arg::Value& v, int64_t* n) {
  if (v.index() == 2) {
    *n = std::get<2>(v);
    return true;
  }
  if (v.index() == 3 && std::get<3>(v) <= static_cast<uint64_t>(INT64_MAX)) {
    *n = static_cast<int64_t>(std::get<3>(v));
    return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

// The argument index moves forward one per '*' and per verb, and an [n] may reset it. Anything
// left unconsumed at the end is reported as EXTRA.
std::string Sprintf(std::string_view format, const Args& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argnum = 0;
  // Once any [n] appears, unused arguments are no longer reported as EXTRA.
  bool reordered = false;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    Spec sp;
    bool good_argnum = true;
    // Flags.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == '+') sp.plus = true;
      else if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == ' ') sp.space = true;
      else break;
    }
    // "[n]" argument index.
    auto arg_index = [&]() {
      if (i >= end || format[i] != '[') return;
      reordered = true;
      size_t j = i + 1;
      int64_t n = 0;
      bool digits = false;
      while (j < end && format[j] >= '0' && format[j] <= '9') {
        n = n * 10 + (format[j] - '0');
        if (n > 1000000) n = 1000000;
        digits = true;
        ++j;
      }
      if (j >= end || format[j] != ']') {
        // No closing bracket: Go skips the rest of the directive's text up to it.
        good_argnum = false;
        i = j;
        return;
      }
      // "[]", "[0]" or an index beyond the arguments (%[3]s with one argument) is remembered and
      // reported as BADINDEX at the verb.
      if (!digits || n < 1 || static_cast<size_t>(n) > args.size()) {
        good_argnum = false;
      } else {
        argnum = static_cast<size_t>(n - 1);
      }
      i = j + 1;
    };
    arg_index();
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      int64_t w = 0;
      if (argnum < args.size() && ArgAsInt(args[argnum].value(), &w) && w > -1000000 &&
          w < 1000000) {
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        sp.width = static_cast<int>(w);
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argnum;
      arg_index();
    } else {
      int w = 0;
      bool any = false;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        w = w * 10 + (format[i] - '0');
        if (w > 1000000) w = 1000000;
        any = true;
        ++i;
      }
      if (any) sp.width = w;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      arg_index();
      if (i < end && format[i] == '*') {
        ++i;
        int64_t p = 0;
        if (argnum < args.size() && ArgAsInt(args[argnum].value(), &p) && p < 1000000) {
          // A negative precision argument means no precision at all.
          sp.prec = p < 0 ? -1 : static_cast<int>(p);
        } else {
          out += "%!(BADPREC)";
        }
        ++argnum;
        arg_index();
      } else {
        int p = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          p = p * 10 + (format[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        // A '.' with no digits after it means precision 0.
        sp.prec = p;
      }
    }
    arg_index();
    // The format ended inside a directive: the mark ends the output, and no argument is consumed.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    uint32_t verb_rune;
    // An invalid byte in the verb position is taken as the verb U+FFFD, one byte long.
    int vlen = DecodeRune(format, i, &verb_rune);
    if (vlen == 0) {
      verb_rune = 0xFFFD;
      vlen = 1;
    }
    i += vlen;
    sp.verb = verb_rune < 0x80 ? static_cast<char>(verb_rune) : '?';
    auto verb_text = [&]() {
      std::string t;
      AppendRune(&t, verb_rune);
      return t;
    };
    // "%%" consumes no argument, even after flags or a width.
    if (verb_rune == '%') {
      out.push_back('%');
      continue;
    }
    if (!good_argnum) {
      out += "%!" + verb_text() + "(BADINDEX)";
      continue;
    }
    if (argnum >= args.size()) {
      out += "%!" + verb_text() + "(MISSING)";
      continue;
    }
    // Renders the mark with a placeholder ASCII verb, then substr(3) drops that "%!X" so the
    // actual verb rune can stand in its place: "%!é(int=1)".
    if (verb_rune >= 0x80) {
      std::string tmp;
      BadVerb(&tmp, args[argnum].value(), 'X');
      out += "%!" + verb_text() + tmp.substr(3);
      ++argnum;
      continue;
    }
    // %w formats like %v.
    if (sp.verb == 'w') sp.verb = 'v';
    FormatValue(&out, args[argnum].value(), sp);
    ++argnum;
  }
  // Each unused argument is listed in order as type=value, or <nil>: %s over {"a", 1, "b"} ends
  // with %!(EXTRA int=1, string=b).
  if (!reordered && argnum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argnum; k < args.size(); ++k) {
      if (k > argnum) out += ", ";
      const auto& v = args[k].value();
      if (v.index() == 0) {
        out += "<nil>";
        continue;
      }
      out += TypeName(v) + "=";
      Spec plain;
      plain.verb = 'v';
      FormatValue(&out, v, plain);
    }
    out += ")";
  }
  return out;
}

}  // namespace halyx::errx
