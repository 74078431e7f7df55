#include "internal/encrypt/encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>

#include "internal/encrypt/base64.h"
#include "internal/errx/gofmt.h"
#include "internal/util/mask.h"

namespace halyx::encrypt {

namespace {

constexpr size_t kHashLen = 8;
constexpr size_t kTimeLen = 8;
constexpr size_t kKeyLen = kHashLen + kTimeLen;

Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", std::string(what), std::string(buf));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128 in CFB mode with full 128-bit feedback, one direction.
Result<std::string> CFB(std::string_view key, std::string_view iv, std::string_view in,
                        bool encrypt) {
  if (key.size() != kKeyLen) return Errorf("key must be %d bytes, got %d", kKeyLen, key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return OpenSSLError("new cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return OpenSSLError("init aes-128-cfb");
  }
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
  int lo = -255, hi = 255;
  for (char c : shifted) {
    int b = static_cast<uint8_t>(c);
    lo = std::max(lo, b - '9');
    hi = std::min(hi, b - '0');
  }
  // Our own shift first: the common case costs one MD5.
  if (kTimeShift >= lo && kTimeShift <= hi) {
    std::string t = reverseTime(shifted, kTimeShift);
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

Result<std::string> aesEncrypt(std::string_view text, std::string_view key) {
  std::string iv(kBlockSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    return OpenSSLError("random vector");
  }
  auto cipher = CFB(key, iv, pad(text), true);
  if (!cipher.ok()) return cipher.error();
  return removeBase64Padding(Base64Encode(iv + *cipher, Alphabet::kURL));
}

Result<std::string> aesDecrypt(std::string_view inner, std::string_view key) {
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

Result<std::string> EncryptAt(std::string_view text, std::string_view time_text, int shift) {
  if (text.empty()) return std::string();
  if (IsEncrypted(text)) return std::string(text);
  std::string hash = md5Encrypt(time_text).substr(0, kHashLen);
  auto inner = aesEncrypt(text, hash + std::string(time_text));
  if (!inner.ok()) {
    return Wrap(inner.error(), Sprintf("failed to encrypt text '%s'", util::MaskString(text)));
  }
  std::string payload = hash + convertTime(time_text, shift) + *inner;
  return std::string(kPrefix) + Base64Encode(payload, Alphabet::kStandard);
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
