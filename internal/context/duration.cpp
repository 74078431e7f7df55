/*
 * Parses and prints durations in Go's text format. ParseDuration walks the text one
 * number-and-unit pair at a time, using LeadingInt and LeadingFraction for the digits and kUnits
 * for the multiplier. It keeps the running total in an unsigned 64-bit value capped at 2^63 so
 * that the most negative duration can still be formed. FormatDuration picks a sub-second unit or
 * an h/m/s breakdown, and FormatFrac prints the fraction digits without trailing zeros.
 */
#include "internal/context/duration.h"

#include <cstdint>

#include "internal/errx/gofmt.h"

namespace halyx::context {

namespace {

Error Invalid(std::string_view text) {
  return Error::New("time: invalid duration " + errx::Quote(text));
}

// Leading decimal digits as an integer; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checking before the multiply keeps v * 10 from wrapping; 2^63 itself is allowed so that the
    // negative minimum can be parsed.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value and scale, ignoring digits past precision.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the precision are still consumed so that the unit after them is found in the
    // right place.
    if (overflow) continue;
    if (v > (uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5
    {"\xce\xbcs", 1000},                                          // U+03BC
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000}};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" (or "-0") is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(text);
    size_t before = s.size();
    if (!LeadingInt(s, &v)) return Invalid(text);
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      LeadingFraction(s, &f, &scale);
      post = s.size() != b;
    }
    // A lone "." gives neither integer nor fraction digits, as in ".s".
    if (!pre && !post) return Invalid(text);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or dot; an empty unit, as in "5", is the missing-unit
    // error.
    if (u == 0) {
      return Error::New("time: missing unit in duration " + errx::Quote(text));
    }
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) {
      return Error::New("time: unknown unit " + errx::Quote(name) + " in duration " +
                        errx::Quote(text));
    }
    if (v > (uint64_t{1} << 63) / unit->ns) return Invalid(text);
    v *= unit->ns;
    if (f > 0) {
      // The fraction is scaled by unit/scale: "1.5h" has v=1, f=5 and scale=10, giving 3.6e12 + 5
      // * 3.6e11 = 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > (uint64_t{1} << 63)) return Invalid(text);
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return Invalid(text);
  }
  // Subtracting 1 before negating lets total = 2^63 become INT64_MIN without overflowing int64.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > static_cast<uint64_t>(INT64_MAX)) return Invalid(text);
  return Duration(static_cast<int64_t>(total));
}

namespace {
// Writes v/10^prec with trailing fraction zeros dropped into the tail of buf.
void FormatFrac(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Two's-complement negation in unsigned arithmetic also handles INT64_MIN.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    std::string num;
    FormatFrac(num, u, prec);
    out = std::to_string(u) + num + unit;
  } else {
    std::string frac;
    FormatFrac(frac, u, 9);
    // For 90 s, u is 9e10 ns; FormatFrac drops nine zero digits and leaves 90, giving "30s", and
    // then 1 minute is prepended to make "1m30s".
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace halyx::context
