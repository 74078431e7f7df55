/*
 * Validates, repairs and encodes UTF-8, and encodes and decodes padded Base64. A single decoder
 * checks one sequence and yields its code point. Every UTF-8 walk here goes through it and differs
 * only in what it does with a rejected byte: fail, report U+FFFD, or replace just that byte and
 * resume at the next one. The iterator presents each rejected byte as the three bytes of U+FFFD,
 * and it can stop early when its context reports done.
 */
#include "internal/config/v1/textcodec.h"

namespace halyx::v1 {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  // Reads a byte as unsigned so the masks below see values 0 to 255.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // The lead byte's high bits give the length and its low bits the first bits of the code point.
  // Continuation bytes (10xxxxxx) and F8 to FF match no branch and are rejected.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected, which also keeps b(k) within s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // below the two-byte minimum 0x80, so it is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = SequenceLength(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void ForEachCodePoint(std::string_view s, const std::function<void(uint32_t)>& f) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = SequenceLength(s, i, cp);
    // A rejected byte is reported once as U+FFFD and skipped alone, so decoding resumes at the
    // very next byte.
    if (n == 0) {
      f(0xFFFD);
      ++i;
    } else {
      f(cp);
      i += n;
    }
  }
}

std::string ToValidUTF8(std::string_view s, bool latin1) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = SequenceLength(s, i, cp);
    if (n == 0) {
      // With latin1, a rejected byte is taken as the Latin-1 character of the same value, so 0xE9
      // becomes C3 A9. Without it, the byte becomes U+FFFD.
      AppendUTF8(out, latin1 ? static_cast<unsigned char>(s[i]) : 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

ValidUTF8Iterator::ValidUTF8Iterator(std::string_view s, bool end, const Context* stop)
    : s_(s), stop_(stop), at_(end ? s.size() : 0) {
  if (!end) Enter();
}

// valid_ takes the byte length of the sequence at at_. A rejected byte gets 0 there, and fill_ is
// set to 3 so that the byte spans three steps, one per byte of U+FFFD.
void ValidUTF8Iterator::Enter() {
  if (at_ >= s_.size()) return;
  uint32_t cp;
  valid_ = SequenceLength(s_, at_, cp);
  fill_ = valid_ == 0 ? 3 : 0;
}

ValidUTF8Iterator& ValidUTF8Iterator::Step() {
  // Stays on a rejected byte for the first two of its three steps.
  if (fill_ > 1) {
    --fill_;
    return *this;
  }
  // The last byte of U+FFFD, or a byte of a valid sequence.
  fill_ = 0;
  ++at_;
  // The stop context is polled only when at_ reaches a multiple of kStopEvery. Once it reports
  // done, the iterator jumps to the end.
  if (stop_ != nullptr && at_ % kStopEvery == 0 && stop_->Done()) {
    at_ = s_.size();
    return *this;
  }
  if (valid_ > 1) {
    --valid_;
  } else {
    Enter();
  }
  return *this;
}

// Uses the shortest form for cp's range. For example, U+20AC gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes yields four characters, so 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with '=': "M" gives TQ== and "Ma" gives TWE=.
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Whitespace is removed first, and what remains must be whole groups of four, so "TQ=" fails.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      uint32_t d;
      // '=' counts as padding only in the last two places of the final group, and once one appears
      // the rest must be '=' too. "TQ=Q" is therefore refused.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        ++pad;
        d = 0;
      } else if (pad != 0) {
        return std::nullopt;
      } else if (c >= 'A' && c <= 'Z') {
        d = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        d = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        d = c - '0' + 52;
      } else if (c == '+') {
        d = 62;
      } else if (c == '/') {
        d = 63;
      } else {
        return std::nullopt;
      }
      v = (v << 6) | d;
    }
    // The padding count decides how many of the three bytes are kept, so TQ== yields only "M".
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace halyx::v1
