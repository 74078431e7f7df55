/*
 * Implements the "hLx6" password form with OpenSSL AES-128-CFB and MD5. Encrypting streams:
 * StreamInner encrypts a piece at a time into a URL-safe Base64Writer and passes each new piece of
 * inner text to AppendEncryptedAt. AppendEncryptedAt's standard-alphabet writer appends it to the
 * caller's string after the hash and shifted time. Decrypt works on whole strings: it decodes the
 * payload, recovers the time text with FindTimeText, then aesDecrypt decodes, deciphers and unpads
 * with the rebuilt key.
 */
#include "internal/encrypt/encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "internal/encrypt/base64.h"
#include "internal/errx/gofmt.h"
#include "internal/util/mask.h"

namespace halyx::encrypt {

namespace {

// The payload begins with an 8-character hash part and an 8-character shifted time. The hash and
// the unshifted time together make the 16-byte AES-128 key.
constexpr size_t kHashLen = 8;
constexpr size_t kTimeLen = 8;
constexpr size_t kKeyLen = kHashLen + kTimeLen;

// Takes the earliest queued OpenSSL error and clears the rest of the queue, so a later failure
// does not report a stale code. With no code queued, only `what` is returned.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", std::string(what), std::string(buf));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A cipher context for AES-128 in CFB mode with full 128-bit feedback, one direction.
Result<CipherCtx> NewCFB(std::string_view key, const unsigned char* iv, bool encrypt) {
  // AES-128 reads exactly 16 key bytes from the pointer, so a key of any other length is refused
  // here. One example is a key built from a time text that is not 8 characters.
  if (key.size() != kKeyLen) return Errorf("key must be %d bytes, got %d", kKeyLen, key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return OpenSSLError("new cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, iv, encrypt ? 1 : 0) != 1) {
    return OpenSSLError("init aes-128-cfb");
  }
  return ctx;
}

// `in` through AES-128-CFB in one direction.
Result<std::string> CFB(std::string_view key, std::string_view iv, std::string_view in,
                        bool encrypt) {
  auto made = NewCFB(key, reinterpret_cast<const unsigned char*>(iv.data()), encrypt);
  if (!made.ok()) return made.error();
  CipherCtx ctx = std::move(*made);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return OpenSSLError("aes-128-cfb");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return OpenSSLError("aes-128-cfb final");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%m%d%H%M", &tm);
  return std::string(buf, n);
}

// The time text behind `shifted`: the one shift that gives eight digits whose MD5 begins
// with the hash part.
Result<std::string> FindTimeText(std::string_view hash, std::string_view shifted) {
  // A shift s is possible only if it takes every byte b into '0'..'9', that is s <= b - '0' and s
  // >= b - '9'. For "45483678", '8' gives lo = -1 and '3' gives hi = 3, so shifts -1 to 3 are
  // tried. If lo exceeds hi, nothing is tried and the hash error follows.
  int lo = -255, hi = 255;
  for (char c : shifted) {
    int b = static_cast<uint8_t>(c);
    lo = std::max(lo, b - '9');
    hi = std::min(hi, b - '0');
  }
  // Our own shift first: the common case costs one MD5.
  if (kTimeShift >= lo && kTimeShift <= hi) {
    std::string t = reverseTime(shifted, kTimeShift);
    // Only the first eight hex characters are compared, so when two shifts both match, the first
    // one tried wins.
    if (md5Encrypt(t).compare(0, kHashLen, hash) == 0) return t;
  }
  for (int s = lo; s <= hi; ++s) {
    if (s == kTimeShift) continue;
    std::string t = reverseTime(shifted, s);
    if (md5Encrypt(t).compare(0, kHashLen, hash) == 0) return t;
  }
  return Error::New("time part does not match its hash");
}

}  // namespace

bool IsEncrypted(std::string_view text) { return text.starts_with(kPrefix); }

// Adds n = block - size % block bytes, each of value n, so n runs from 1 to block. For example, 3
// bytes in blocks of 16 get 13 bytes of 0x0d, and a full block gets another whole block of 0x10.
std::string pad(std::string_view bytes, size_t block) {
  size_t n = block - bytes.size() % block;
  std::string out(bytes);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> unpad(std::string_view bytes, size_t block) {
  const Error bad =
      Error::New("unpad error. This could happen when incorrect encryption key is used");
  if (bytes.empty()) return bad;
  size_t n = static_cast<uint8_t>(bytes.back());
  if (n == 0 || n > block || n > bytes.size()) return bad;
  for (size_t i = bytes.size() - n; i < bytes.size(); ++i) {
    if (static_cast<uint8_t>(bytes[i]) != n) return bad;
  }
  return std::string(bytes.substr(0, bytes.size() - n));
}

std::string md5Encrypt(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 through EVP cannot fail for in-memory input short of memory exhaustion.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string convertTime(std::string_view time_text, int shift) {
  std::string out(time_text);
  // The sum wraps modulo 256 through the unsigned byte, so reverseTime with the same shift undoes
  // it exactly.
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) + shift);
  return out;
}

std::string reverseTime(std::string_view shifted, int shift) {
  return convertTime(shifted, -shift);
}

std::string addBase64Padding(std::string_view text) {
  std::string out(text);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string removeBase64Padding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '=') out += c;
  }
  return out;
}

namespace {

// A multiple of both the AES block and a Base64 group: the pieces in which a text is
// encrypted and encoded.
constexpr size_t kPiece = 3 * kBlockSize * 1024;

// The inner text of `text` (vector and padded cipher text in URL-safe Base64, no "="),
// handed to `emit` piece by piece; `stop`'s error once it has ended.
Error StreamInner(std::string_view text, std::string_view key,
                  const std::function<void(std::string_view)>& emit, const Context& stop) {
  unsigned char iv[kBlockSize];
  // A fresh random vector per call makes each value differ, even for the same text and time text.
  if (RAND_bytes(iv, sizeof iv) != 1) return OpenSSLError("random vector");
  auto made = NewCFB(key, iv, true);
  if (!made.ok()) return made.error();
  CipherCtx ctx = std::move(*made);
  std::string piece;
  piece.reserve(kPiece / 3 * 4 + 4);
  Base64Writer inner(Alphabet::kURL, piece);
  inner.Write({reinterpret_cast<const char*>(iv), sizeof iv});
  std::string cipher(kPiece, '\0');
  // CFB is a stream mode: each piece gives as many bytes as it takes.
  auto encrypt = [&](std::string_view in) -> Error {
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) != 1) {
      return OpenSSLError("aes-128-cfb");
    }
    inner.Write(std::string_view(cipher).substr(0, static_cast<size_t>(n)));
    // Each emit hands over only the text made since the last one. The writer keeps up to two bytes
    // back for the next group, so piece borders need not fall on Base64 groups.
    emit(piece);
    piece.clear();
    return {};
  };
  // Only the last partial block is copied and padded. For 17 bytes, whole is 16, so one 16-byte
  // piece is encrypted and then the last byte is padded to one block. Since whole is a block
  // multiple, this equals PKCS#7 padding of the whole text.
  const size_t whole = text.size() - text.size() % kBlockSize;
  for (size_t at = 0; at < whole; at += kPiece) {
    // The context is checked before each piece only, not before the final padded block.
    if (Error err = stop.Err(); err) return err;
    if (Error err = encrypt(text.substr(at, std::min(kPiece, whole - at))); err) return err;
  }
  if (Error err = encrypt(pad(text.substr(whole))); err) return err;
  int tail = 0;
  // CFB leaves nothing for the final call, so any bytes it reports are treated as a failure.
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &tail) != 1 ||
      tail != 0) {
    return OpenSSLError("aes-128-cfb final");
  }
  inner.Finish(false);
  emit(piece);
  return {};
}

}  // namespace

Result<std::string> aesEncrypt(std::string_view text, std::string_view key) {
  std::string out;
  auto append = [&](std::string_view p) { out += p; };
  if (Error err = StreamInner(text, key, append, Context::Background()); err) return err;
  return out;
}

Result<std::string> aesDecrypt(std::string_view inner, std::string_view key) {
  // The inner text is stored without "=", so the padding is restored before the strict decoding.
  auto raw = Base64Decode(addBase64Padding(inner), Alphabet::kURL);
  if (!raw.ok()) return raw.error();
  if (raw->size() % kBlockSize != 0) {
    return Error::New("blocksize must be multiple of decoded message length");
  }
  if (raw->size() < 2 * kBlockSize) return Error::New("ciphertext too short");
  std::string_view data(*raw);
  auto plain = CFB(key, data.substr(0, kBlockSize), data.substr(kBlockSize), false);
  if (!plain.ok()) return plain.error();
  return unpad(*plain);
}

size_t EncryptedSize(size_t size) {
  // For size 1: raw is 16 + 16 = 32 bytes and the inner text is (32*4+2)/3 = 43 characters. The
  // payload is 16 + 43 = 59 bytes, its padded Base64 is (59+2)/3*4 = 80 characters, and the prefix
  // brings it to 84.
  const size_t raw = kBlockSize + (size / kBlockSize + 1) * kBlockSize;  // vector, cipher text
  const size_t payload = kKeyLen + (raw * 4 + 2) / 3;                    // inner text, no "="
  return kPrefix.size() + (payload + 2) / 3 * 4;
}

Error AppendEncryptedAt(std::string_view text, std::string_view time_text, int shift,
                        std::string& out, const Context& ctx) {
  if (IsEncrypted(text)) out += text;
  if (text.empty() || IsEncrypted(text)) return {};
  // Remembered so that a failure can cut `out` back to what it held before this call.
  const size_t start = out.size();
  const std::string hash = md5Encrypt(time_text).substr(0, kHashLen);
  out += kPrefix;
  // The payload writer appends straight to `out`, and the inner text reaches it piece by piece
  // through the lambda. The whole inner text is never held at once.
  Base64Writer payload(Alphabet::kStandard, out);
  payload.Write(hash);
  payload.Write(convertTime(time_text, shift));
  Error err = StreamInner(
      text, hash + std::string(time_text), [&](std::string_view piece) { payload.Write(piece); },
      ctx);
  if (err) {
    out.resize(start);
    // An ended context's error is returned as it is. Other failures are wrapped with the text
    // masked.
    if (ctx.Done()) return err;
    return Wrap(err, Sprintf("failed to encrypt text '%s'", util::MaskString(text)));
  }
  payload.Finish();
  return {};
}

Error AppendEncrypted(std::string_view text, std::string& out, const Context& ctx) {
  return AppendEncryptedAt(text, LocalTimeText(), kTimeShift, out, ctx);
}

Result<std::string> EncryptAt(std::string_view text, std::string_view time_text, int shift) {
  if (text.empty() || IsEncrypted(text)) return std::string(text);
  std::string out;
  out.reserve(EncryptedSize(text.size()));
  if (Error err = AppendEncryptedAt(text, time_text, shift, out); err) return err;
  return out;
}

Result<std::string> Encrypt(std::string_view text) {
  return EncryptAt(text, LocalTimeText(), kTimeShift);
}

Result<std::string> Decrypt(std::string_view value) {
  if (!IsEncrypted(value)) return std::string(value);
  auto fail = [&](const Error& cause) -> Result<std::string> {
    return Wrap(cause, Sprintf("failed to decrypt text '%s'", util::MaskString(value)));
  };
  auto payload = Base64Decode(value.substr(kPrefix.size()), Alphabet::kStandard);
  if (!payload.ok()) return fail(payload.error());
  std::string_view p(*payload);
  // Only the hash and the shifted time are required here. An empty inner text fails later in
  // aesDecrypt as too short.
  if (p.size() < kKeyLen) return fail(Error::New("encrypted payload shorter than 16 bytes"));
  std::string_view hash = p.substr(0, kHashLen);
  auto time_text = FindTimeText(hash, p.substr(kHashLen, kTimeLen));
  if (!time_text.ok()) return fail(time_text.error());
  auto text = aesDecrypt(p.substr(kKeyLen), std::string(hash) + *time_text);
  if (!text.ok()) return fail(text.error());
  // Encrypt never writes a value for the empty text, so an empty result is damage.
  if (text->empty()) return fail(Error::New("decrypted text is empty"));
  return text;
}

}  // namespace halyx::encrypt
