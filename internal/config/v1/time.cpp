// RFC 3339 points in time, written and read as the stored configuration holds them.

#include <fmt/format.h>

#include <ctime>

#include "internal/config/v1/config.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 13 and 14 of the previous year, so each year starts in
  // March and any leap day falls at its end; for example, 2024-02-29 is handled inside year 2023.
  y -= m <= 2;
  // The era is rounded toward negative infinity, so years before 0 still land in the right
  // 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: March gives (153*0+2)/5 = 0, so March 1 is day 0, and February 29
  // ends up last.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z = 0 yields 1970-01-01. Year, month and day come back through the
// out-parameters.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // Undoes the March-based year shift made in DaysFromCivil.
  y += m <= 2;
}

// Rounds toward negative infinity. FloorDiv(-1, 86400) is -1 where plain division gives 0, so an
// instant just before 1970 maps to the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, or the table index runs out of bounds.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // A short input fails here, before any character is read.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// The offset is that of the local time zone at this instant, so Format prints local wall-clock
// time.
Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  Time t;
  t.UnixSeconds = ts.tv_sec;
  t.Nanos = static_cast<int32_t>(ts.tv_nsec);
  t.OffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

std::string Time::Format() const {
  // Shifts to local wall-clock seconds before splitting into a date and a time of day.
  const int64_t local = UnixSeconds + OffsetSeconds;
  const int64_t days = FloorDiv(local, 86400);
  // Stays in 0..86399 because the division floors.
  const int64_t secs = local - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (Nanos != 0) {
    // Trailing zeros are trimmed: 500000000 becomes ".5".
    std::string frac = fmt::format("{:09d}", Nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (OffsetSeconds == 0) {
    out += "Z";
  } else {
    // Any leftover seconds of the offset that do not fill a minute are dropped.
    const int32_t minutes = (OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds) / 60;
    out +=
        fmt::format("{}{:02d}:{:02d}", OffsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  const Error bad = Errorf("parsing time %s as RFC 3339: invalid format", errx::Quote(s));
  int64_t y, mo, d, h, mi, sec;
  // After this check, s has at least 20 characters. The separator may be 'T', 't' or a space.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad;
  }
  // 2023-02-29 fails because February has 28 days that year. A seconds value of 60 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return Errorf("parsing time %s: value out of range", errx::Quote(s));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, truncating rather than rounding.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad;
    // Scales up to nanoseconds: ".5" gives n = 1 and nanos 5, then 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // The offset must be exactly of the form ±HH:MM.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad;
    }
    if (oh > 23 || om > 59)
      return Errorf("parsing time %s: time zone offset out of range", errx::Quote(s));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  // Any trailing character makes the whole string invalid.
  if (pos != s.size()) return bad;
  Time t;
  // Subtracting the offset gives UTC: 1970-01-01T00:00:00+02:00 becomes -7200.
  t.UnixSeconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.Nanos = static_cast<int32_t>(nanos);
  t.OffsetSeconds = static_cast<int32_t>(offset);
  return t;
}

}  // namespace halyx::v1
