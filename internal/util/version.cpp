/*
 * Compares version strings in two independent ways. CompareVersion parses strictly into unsigned
 * numeric parts plus pre-release identifiers and rejects anything malformed. FindClosestVersion
 * reads each part leniently as a signed integer, with bad parts as 0, and scores candidates by an
 * exact weighted distance. That distance is kept as two arbitrary-size unsigned sums, positive and
 * negative, so it can never overflow. Candidates are then ranked by comparing those sums
 * crosswise.
 */
#include "internal/util/version.h"

#include <charconv>
#include <cstdint>

#include "internal/errx/gofmt.h"

namespace halyx::util {

namespace {

// numbers holds the dot-separated core parts; pre stays empty when there is no pre-release.
struct Version {
  std::vector<uint64_t> numbers;
  std::vector<std::string> pre;  // pre-release identifiers
};

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not all digits, so empty parts and identifiers are refused.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool SplitIdents(std::string_view s, std::vector<std::string>* out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier (as in "1.0-" or "1.0-a..b") makes the whole version malformed.
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    // Build data is passed with a null out: it is only validated, then discarded.
    if (out) out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ParseVersion(std::string_view s, Version* v) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // '+' is cut off first, so a '-' inside build data is never taken for a pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!SplitIdents(s.substr(plus + 1), nullptr)) return false;
    s = s.substr(0, plus);
  }
  // Only the first '-' splits; later dashes are valid identifier characters.
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    if (!SplitIdents(s.substr(dash + 1), &v->pre)) return false;
    s = s.substr(0, dash);
  }
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!AllDigits(part)) return false;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Overflow (20 or more digits beyond UINT64_MAX) fails here and makes the version malformed.
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    v->numbers.push_back(n);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    // A pre-release sorts before the same version without one.
    return a.empty() && b.empty() ? 0 : a.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c = 0;
    if (an && bn) {
      // Compare numerically without a fixed width: length first, then text.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // Once leading zeros are stripped, a longer run of digits is the larger number: "2" versus
      // "10" compares lengths 1 < 2 and gives -1.
      c = x.size() != y.size() ? Cmp(x.size(), y.size()) : x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = a[i] < b[i] ? -1 : a[i] == b[i] ? 0 : 1;
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list sorts lower: "a" < "a.1".
  return Cmp(a.size(), b.size());
}

// A non-negative integer of any size, for exact weighted sums (base 2^32, little end first).
struct BigUint {
  std::vector<uint32_t> limbs;

  // Multiplies the whole number by mul, then adds add. On an empty number this just stores add, so
  // MulAdd(1000, 1) followed by MulAdd(1000, 0) yields 1000.
  void MulAdd(uint32_t mul, unsigned __int128 add) {
    unsigned __int128 carry = add;
    for (uint32_t& l : limbs) {
      unsigned __int128 cur = static_cast<unsigned __int128>(l) * mul + carry;
      l = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<uint32_t>(carry));
      carry >>= 32;
    }
  }
  // Drops high zero limbs so that the limb counts in Compare reflect magnitude.
  void Trim() {
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
};

BigUint Add(const BigUint& a, const BigUint& b) {
  BigUint r;
  uint64_t carry = 0;
  for (size_t i = 0; i < a.limbs.size() || i < b.limbs.size() || carry; ++i) {
    uint64_t cur = carry;
    if (i < a.limbs.size()) cur += a.limbs[i];
    if (i < b.limbs.size()) cur += b.limbs[i];
    r.limbs.push_back(static_cast<uint32_t>(cur));
    carry = cur >> 32;
  }
  r.Trim();
  return r;
}

// Takes its arguments by value so it can trim the copies; it compares limb counts first, then
// limbs from the highest down.
int Compare(BigUint a, BigUint b) {
  a.Trim();
  b.Trim();
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (size_t i = a.limbs.size(); i-- > 0;) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

// Go's strconv.Atoi of one part; anything it refuses counts as 0.
int64_t PartValue(std::string_view part) {
  std::string_view digits = part;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  // A negative magnitude may reach 2^63, so INT64_MIN parses; anything larger counts as 0.
  if (neg) return v > static_cast<uint64_t>(INT64_MAX) + 1 ? 0 : static_cast<int64_t>(0 - v);
  return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
}

// Each piece between dots yields one value, empty ones included: "1..2" gives [1, 0, 2].
std::vector<int64_t> Parts(std::string_view v) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    out.push_back(PartValue(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start)));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// A signed distance as its positive and negative halves: value = pos - neg.
struct Distance {
  BigUint pos, neg;
};

// Horner's rule: each part multiplies the running sums by 1000 and adds its difference to pos or
// neg by sign. Candidate parts beyond the target's count are ignored, and missing ones count as 0.
// For "2.1" against "1.1000", pos = 1000 and neg = 999.
Distance DistanceTo(const std::vector<int64_t>& target, const std::vector<int64_t>& cand) {
  Distance d;
  for (size_t i = 0; i < target.size(); ++i) {
    // The difference of two int64_t values can need 65 bits, for example INT64_MAX − INT64_MIN =
    // 2^64 − 1.
    __int128 diff = static_cast<__int128>(target[i]) - (i < cand.size() ? cand[i] : 0);
    d.pos.MulAdd(1000, diff > 0 ? static_cast<unsigned __int128>(diff) : 0);
    d.neg.MulAdd(1000, diff < 0 ? static_cast<unsigned __int128>(-diff) : 0);
  }
  return d;
}

}  // namespace

Result<int> CompareVersion(std::string_view a, std::string_view b) {
  Version va, vb;
  // a is checked first, so when both are bad the error names a.
  if (!ParseVersion(a, &va)) return Errorf("Malformed version: %s", a);
  if (!ParseVersion(b, &vb)) return Errorf("Malformed version: %s", b);
  size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    uint64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return Cmp(x, y);
  }
  // Pre-releases decide only when every numeric part is equal.
  return ComparePre(va.pre, vb.pre);
}

std::string FindClosestVersion(const std::vector<std::string>& versions, std::string_view target) {
  std::vector<int64_t> t = Parts(target);
  const std::string* best = nullptr;
  Distance best_d;
  for (const auto& v : versions) {
    Distance d = DistanceTo(t, Parts(v));
    // pos ≤ neg means a distance of zero or less: the candidate equals the target or lies above
    // it.
    if (Compare(d.pos, d.neg) <= 0) continue;  // not below the target
    // d < best  <=>  d.pos + best.neg < best.pos + d.neg
    if (best == nullptr || Compare(Add(d.pos, best_d.neg), Add(best_d.pos, d.neg)) < 0) {
      // The strict < keeps the earlier candidate on a tie. best points into versions, which is not
      // modified during the loop.
      best = &v;
      best_d = std::move(d);
    }
  }
  return best ? *best : "";
}

}  // namespace halyx::util
