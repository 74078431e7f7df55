#include "internal/encrypt/base64.h"

#include <array>
#include <cstdint>

#include "internal/errx/gofmt.h"

namespace halyx::encrypt {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Alphabet a) { return a == Alphabet::kStandard ? kStd : kURL; }

// Character -> 6-bit value, or -1 for characters outside the alphabet.
std::array<int8_t, 256> Inverse(Alphabet a) {
  std::array<int8_t, 256> inv;
  inv.fill(-1);
  std::string_view chars = Chars(a);
  for (size_t i = 0; i < chars.size(); ++i) inv[static_cast<uint8_t>(chars[i])] = int8_t(i);
  return inv;
}

const std::array<int8_t, 256>& InverseOf(Alphabet a) {
  static const std::array<int8_t, 256> std_inv = Inverse(Alphabet::kStandard);
  static const std::array<int8_t, 256> url_inv = Inverse(Alphabet::kURL);
  return a == Alphabet::kStandard ? std_inv : url_inv;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

namespace {

// Appends the four characters of one group of three bytes.
void Group(std::string_view chars, std::string& out, uint8_t a, uint8_t b, uint8_t c) {
  const uint32_t v = uint32_t(a) << 16 | uint32_t(b) << 8 | c;
  const char group[4] = {chars[v >> 18 & 63], chars[v >> 12 & 63], chars[v >> 6 & 63],
                         chars[v & 63]};
  out.append(group, 4);
}

}  // namespace

Base64Writer::Base64Writer(Alphabet alphabet, std::string& out)
    : chars_(Chars(alphabet)), out_(&out) {}

void Base64Writer::Write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // Complete the group that waits from the last piece.
  while (n_held_ > 0 && n > 0) {
    held_[n_held_++] = *p++;
    --n;
    if (n_held_ == 3) {
      Group(chars_, *out_, held_[0], held_[1], held_[2]);
      n_held_ = 0;
    }
  }
  // Whole groups are written in place: one resize, no append per group.
  const size_t groups = n / 3;
  const size_t at = out_->size();
  out_->resize(at + groups * 4);
  char* d = out_->data() + at;
  for (size_t g = 0; g < groups; ++g, p += 3, d += 4) {
    const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    d[0] = chars_[v >> 18 & 63];
    d[1] = chars_[v >> 12 & 63];
    d[2] = chars_[v >> 6 & 63];
    d[3] = chars_[v & 63];
  }
  for (n -= groups * 3; n > 0; --n) held_[n_held_++] = *p++;
}

void Base64Writer::Finish(bool pad) {
  if (n_held_ == 0) return;
  const uint32_t v = uint32_t(held_[0]) << 16 | (n_held_ == 2 ? uint32_t(held_[1]) << 8 : 0);
  *out_ += chars_[v >> 18 & 63];
  *out_ += chars_[v >> 12 & 63];
  if (n_held_ == 2) *out_ += chars_[v >> 6 & 63];
  if (pad) out_->append(n_held_ == 2 ? 1 : 2, '=');
  n_held_ = 0;
}

std::string Base64Encode(std::string_view bytes, Alphabet alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  Base64Writer w(alphabet, out);
  w.Write(bytes);
  w.Finish();
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Alphabet alphabet) {
  const auto& inv = InverseOf(alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // One group of four characters at a time.
  int vals[4];
  int n = 0;
  size_t last = 0;    // position of the last alphabet character
  bool done = false;  // padding seen: nothing but line breaks may follow
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return Illegal(i);
    if (c == '=') {
      // "xx==" or "xxx=" only.
      if (n < 2) return Illegal(i);
      if (n == 2) {
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return Illegal(j >= text.size() ? i : j);
        i = j;
      }
      uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12;
      if (n == 3) v |= uint32_t(vals[2]) << 6;
      // Bits beyond the last byte must be zero: every text has one encoding, so a changed
      // character never decodes to the same bytes.
      if ((n == 2 ? v & 0xffff : v & 0xff) != 0) return Illegal(last);
      out += char(v >> 16 & 0xff);
      if (n == 3) out += char(v >> 8 & 0xff);
      n = 0;
      done = true;
      continue;
    }
    int8_t d = inv[static_cast<uint8_t>(c)];
    if (d < 0) return Illegal(i);
    vals[n++] = d;
    last = i;
    if (n == 4) {
      uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 | uint32_t(vals[2]) << 6 |
                   uint32_t(vals[3]);
      out += char(v >> 16 & 0xff);
      out += char(v >> 8 & 0xff);
      out += char(v & 0xff);
      n = 0;
    }
  }
  if (n != 0) return Illegal(text.size());
  return out;
}

}  // namespace halyx::encrypt
