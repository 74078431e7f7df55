/*
 * Text, number and environment tests shared across the program. EqualFold walks two UTF-8 texts
 * one code point at a time with NextRune and compares each pair with RuneFoldEqual. RuneFoldEqual
 * handles ASCII itself and asks a C.UTF-8 locale, made once for the process, for anything else;
 * IsFoldContainString applies EqualFold to a list. IsDigit and IsNum never consult the global
 * locale. IsDigit parses by hand with an overflow guard, while IsNum runs a syntax pass and then
 * strtod_l under a private "C" locale.
 */
#include "internal/util/util.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/util/strings/strings.h"

namespace halyx::util {

namespace {

// One code point of UTF-8 at s[i], advancing i; an invalid byte is U+FFFD of width 1.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // The high bits of the lead byte give the sequence length: 110xxxxx means 2 bytes, 1110xxxx 3
  // and 11110xxx 4. A continuation byte or any other lead byte gives 0 and becomes U+FFFD.
  int n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x7F >> n keeps the payload bits of the lead byte: 0x1F (5 bits) for n = 2, 0x0F for 3 and
  // 0x07 for 4.
  char32_t r = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A byte that is not 10xxxxxx ends the sequence. Only the lead byte is consumed, so decoding
    // resumes at the very next byte.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (c & 0x3F);
  }
  i += n;
  return r;
}

locale_t UnicodeLocale() {
  static locale_t loc = [] {
    // Made once and never freed; when newlocale fails this stays (locale_t)0 for the life of the
    // process.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool RuneFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  // ASCII pairs fold without a locale, by adding 32 to upper-case letters.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = UnicodeLocale();
  // Without the locale, non-ASCII code points match only when they are equal, which was already
  // checked above.
  if (loc == static_cast<locale_t>(0)) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are compared, so a pair whose lower forms differ but whose upper forms agree
  // still matches.
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool IsContainString(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each side advances by its own sequence length, so the texts may differ in byte length as
    // long as their code points pair up.
    if (!RuneFoldEqual(NextRune(a, i), NextRune(b, j))) return false;
  }
  // Both texts must run out together, so "ab" and "a" differ.
  return i == a.size() && j == b.size();
}

bool IsFoldContainString(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return EqualFold(e, text); });
}

bool IsLoopbackAddr(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// The list is taken by value, so the caller's copy is untouched. std::unique removes only adjacent
// repeats, which the sort arranges.
std::vector<std::string> RemoveDuplicate(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

void Assert(bool condition, std::string_view message) {
  if (!condition) throw std::logic_error("assertion failed: " + std::string(message));
}

// Leading and trailing ASCII white space is ignored. A sign, inner white space or a text with no
// digits gives nullopt.
std::optional<uint64_t> IsDigit(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Rejects any v * 10 + d beyond UINT64_MAX before computing it. "18446744073709551615" passes.
    // "18446744073709551616" fails because at its last digit v = 1844674407370955161 exceeds
    // (UINT64_MAX - 6) / 10 = 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool IsNum(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::string_view body = s.substr(i);
  std::string lb = strings::ToLower(body);
  // These words are accepted in any case and with an optional sign, before any digit check runs.
  if (lb == "inf" || lb == "infinity" || lb == "nan") return true;
  // After a "0x" prefix 'e' counts as a hex digit, which is why a hex exponent has to start with
  // 'p'.
  bool hex = lb.size() > 1 && lb[0] == '0' && lb[1] == 'x';
  bool digits = false, dot = false, exp = false;
  size_t k = hex ? 2 : 0;
  // Go allows "_" between digits only with a base prefix.
  for (; k < lb.size(); ++k) {
    char c = lb[k];
    bool is_digit =
        hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (is_digit) {
      digits = true;
    } else if (c == '_' && hex) {
      continue;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  // Anything left after the mantissa must be a complete exponent: "1e" and "1e5x" fail, while
  // "1e+5" passes.
  if (k < lb.size()) {
    char e = lb[k];
    if ((hex && e != 'p') || (!hex && e != 'e')) return false;
    exp = true;
    ++k;
    if (k < lb.size() && (lb[k] == '+' || lb[k] == '-')) ++k;
    size_t start = k;
    while (k < lb.size() && lb[k] >= '0' && lb[k] <= '9') ++k;
    if (k == start || k != lb.size()) return false;
  }
  // A hex number without a 'p' exponent is rejected, so "0x1" fails and "0x1p-2" passes.
  if (hex && !exp) return false;
  std::string clean;
  // Underscores are removed from the full text, sign included, before it goes to strtod_l.
  for (char c : std::string(s)) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  // A private "C" locale fixes '.' as the decimal point whatever the process locale is; it is
  // created on the first call.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  double v = strtod_l(clean.c_str(), &end, c_locale);
  // strtod_l must consume the whole cleaned text.
  if (end != clean.c_str() + clean.size()) return false;
  // Overflow is an error for Go; underflow to zero or a denormal is not.
  return !(errno == ERANGE && std::isinf(v));
}

bool IsInDocker() {
  struct stat st;
  // Any successful stat counts, whatever kind of entry it is; a failure for any reason gives
  // false.
  return ::stat("/.dockerenv", &st) == 0;
}

}  // namespace halyx::util
