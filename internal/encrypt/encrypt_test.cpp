#include "internal/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/encrypt/base64.h"

namespace halyx::encrypt {
namespace {

// Values made by an independent implementation of the form (fixed vectors), with the
// time text 12150345 and shift 3, the same with shift 7, and a 16-byte password with the
// time text 01010000 and shift 1.
constexpr const char* kShift3 =
    "hLx6MjUxOTA1ZGM0NTQ4MzY3OEFBRUNBd1FGQmdjSUNRb0xEQTBPRDFmOGJLUElGX0JwUHRSSG9WZGtUN3M=";
constexpr const char* kShift7 =
    "hLx6MjUxOTA1ZGM4OTg8Nzo7PEFBRUNBd1FGQmdjSUNRb0xEQTBPRDFmOGJLUElGX0JwUHRSSG9WZGtUN3M=";
constexpr const char* kShift1Len16 =
    "hLx6MzVkMjVmOTkxMjEyMTExMS1fdjctX3Y3LV92Ny1fdjctX3Y3LTBEYUdUcV8wSlcwdWQ3eE9talJlVFVDcGlq"
    "SU9RMmIwSVk4cTc4b2R5Mms=";

std::string MustEncrypt(std::string_view text) {
  auto v = Encrypt(text);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : std::string();
}

TEST(Encrypt, RoundTripAndLength) {
  struct Row {
    std::string password;
    size_t length;
  } rows[] = {
      {"a", 84},
      {"Secret_pw1", 84},
      {std::string(15, 'x'), 84},
      {std::string(16, 'x'), 112},
      {std::string(31, 'y'), 112},
      {std::string(32, 'z'), 140},
      {std::string(47, 'z'), 140},
      {"p\xc3\xa4ss w'o\"rd$`\\", 84},           // blanks, quotes, UTF-8
      {std::string("\x00\x10\xff\x01", 4), 84},  // bytes that look like padding
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.password);
    std::string value = MustEncrypt(r.password);
    EXPECT_TRUE(IsEncrypted(value));
    EXPECT_EQ(value.size(), r.length);
    auto back = Decrypt(value);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, r.password);
  }
}

// Texts of every size are encrypted a piece at a time. Each value must be exactly what the
// whole-text steps give for its own vector and cipher text (the form, byte for byte), have
// the announced length and decrypt to the text, at the edges of blocks, Base64 groups and
// pieces alike; appending leaves what `out` held before it.
TEST(Encrypt, TextsOfAnySizeKeepTheForm) {
  const size_t piece = 3 * 16 * 1024;
  std::mt19937 rng(7);
  for (size_t size :
       {size_t{1}, size_t{2}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{47}, size_t{48},
        size_t{49}, piece - 1, piece, piece + 1, piece + 16, 3 * piece + 5, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    if (IsEncrypted(text)) text[0] = 'x';
    std::string out = "head:";
    ASSERT_TRUE(AppendEncryptedAt(text, "12150345", 3, out).ok());
    ASSERT_EQ(out.substr(0, 5), "head:");
    const std::string value = out.substr(5);
    EXPECT_EQ(value.size(), EncryptedSize(size));
    auto back = Decrypt(value);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == text);

    auto payload = Base64Decode(value.substr(4), Alphabet::kStandard);
    ASSERT_TRUE(payload.ok());
    auto raw = Base64Decode(addBase64Padding(payload->substr(16)), Alphabet::kURL);
    ASSERT_TRUE(raw.ok());
    const std::string whole =
        "hLx6" + Base64Encode(payload->substr(0, 16) +
                                  removeBase64Padding(Base64Encode(*raw, Alphabet::kURL)),
                              Alphabet::kStandard);
    EXPECT_TRUE(value == whole) << "the pieces give another text than the whole";
    EXPECT_EQ(raw->size(), 16 + (size / 16 + 1) * 16);
  }
  // Nothing to encrypt: "" adds nothing, an encrypted text is added as it is.
  std::string out = "x";
  ASSERT_TRUE(AppendEncryptedAt("", "12150345", 3, out).ok());
  ASSERT_TRUE(AppendEncryptedAt(kShift3, "12150345", 3, out).ok());
  EXPECT_EQ(out, std::string("x") + kShift3);
  EXPECT_EQ(*EncryptAt("", "12150345", 3), "");
}

TEST(Encrypt, SamePasswordGivesNewValueEachTime) {
  std::string a = MustEncrypt("Secret_pw1");
  std::string b = MustEncrypt("Secret_pw1");
  EXPECT_NE(a, b);
  EXPECT_EQ(*Decrypt(a), "Secret_pw1");
  EXPECT_EQ(*Decrypt(b), "Secret_pw1");
}

TEST(Encrypt, EmptyAndEncryptedTextsPassThrough) {
  EXPECT_EQ(MustEncrypt(""), "");
  // Already in the form, valid or not: left alone.
  EXPECT_EQ(MustEncrypt("hLx6not-really"), "hLx6not-really");
  EXPECT_EQ(MustEncrypt(kShift3), kShift3);
}

TEST(Encrypt, PayloadHoldsHashAndShiftedTime) {
  auto value = EncryptAt("pw", "12150345", 3);
  ASSERT_TRUE(value.ok());
  auto payload = Base64Decode(value->substr(4), Alphabet::kStandard);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->substr(0, 8), md5Encrypt("12150345").substr(0, 8));
  EXPECT_EQ(payload->substr(8, 8), "45483678");
  // The inner text is URL-safe Base64 without padding.
  EXPECT_EQ(payload->find_first_of("+/="), std::string::npos);
}

TEST(Decrypt, ReadsValuesWrittenWithAnyShift) {
  struct Row {
    const char* name;
    std::string value;
    std::string password;
  } rows[] = {
      {"fixed, shift 3", kShift3, "Secret_pw1"},
      {"fixed, shift 7", kShift7, "Secret_pw1"},
      {"fixed, shift 1, 16 bytes", kShift1Len16, "0123456789abcdef"},
      {"ours, shift 2", *EncryptAt("two", "07041859", 2), "two"},
      {"ours, shift 9", *EncryptAt("nine", "07041859", 9), "nine"},
      {"ours, shift 0", *EncryptAt("zero", "12312359", 0), "zero"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Decrypt(r.value);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, r.password);
  }
  EXPECT_EQ(std::string(kShift1Len16).size(), 112u);
}

TEST(Decrypt, PlainTextComesBackUnchanged) {
  for (std::string text : {"", "plain", "hLx", "HLX6abcd", " hLx6abcd", "hlx6abcd"}) {
    SCOPED_TRACE(text);
    auto got = Decrypt(text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, text);
  }
}

// A payload of the form around a given inner text, so each inner fault can be reached.
std::string WithInner(std::string_view inner, std::string_view time_text = "12150345") {
  std::string payload = md5Encrypt(time_text).substr(0, 8) + convertTime(time_text, 3);
  payload += inner;
  return "hLx6" + Base64Encode(payload, Alphabet::kStandard);
}

TEST(Decrypt, MalformedValuesAreErrors) {
  std::string good = *EncryptAt("Secret_pw1", "12150345", 3);
  auto payload = *Base64Decode(good.substr(4), Alphabet::kStandard);
  std::string inner = payload.substr(16);
  std::string wrong_hash = payload;
  wrong_hash[0] = wrong_hash[0] == 'a' ? 'b' : 'a';
  std::string not_digits = payload;
  not_digits[8] = 'x';
  struct Row {
    const char* name;
    std::string value;
    const char* cause;  // end of the message
  } rows[] = {
      {"prefix only", "hLx6", "encrypted payload shorter than 16 bytes"},
      {"few characters", "hLx6QQ", "illegal base64 data at input byte 2"},
      {"not base64", "hLx6!!!!", "illegal base64 data at input byte 0"},
      {"url alphabet outside", "hLx6ab-_", "illegal base64 data at input byte 2"},
      {"short payload", "hLx6" + Base64Encode("0123456789", Alphabet::kStandard),
       "encrypted payload shorter than 16 bytes"},
      {"no inner text", WithInner(""), "ciphertext too short"},
      {"inner not base64", WithInner("a+b/"), "illegal base64 data at input byte 1"},
      {"inner not a block multiple", WithInner(Base64Encode(std::string(20, 'q'), Alphabet::kURL)),
       "blocksize must be multiple of decoded message length"},
      {"vector without cipher text",
       WithInner(removeBase64Padding(Base64Encode(std::string(16, 'q'), Alphabet::kURL))),
       "ciphertext too short"},
      {"hash does not match", "hLx6" + Base64Encode(wrong_hash, Alphabet::kStandard),
       "time part does not match its hash"},
      {"time is not digits", "hLx6" + Base64Encode(not_digits, Alphabet::kStandard),
       "time part does not match its hash"},
      {"cut", good.substr(0, good.size() - 4), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Decrypt(r.value);
    ASSERT_FALSE(got.ok()) << *got;
    const std::string& msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("failed to decrypt text 'hL*****")) << msg;
    EXPECT_TRUE(msg.ends_with(r.cause)) << msg;
  }
}

// Padding that would leave nothing, or that is not PKCS#7, is damage and never an empty
// or wrong password.
TEST(Decrypt, BadPaddingIsAnError) {
  std::string key = md5Encrypt("12150345").substr(0, 8) + "12150345";
  for (std::string plain :
       {std::string(16, '\x10'), std::string(16, '\0'), std::string("abcdefghijklmno\x11"),
        std::string("abcdefghijklm\x03\x02\x03")}) {
    // aesEncrypt pads again; encrypting the padded text and then cutting the last block
    // gives a cipher text whose plaintext is `plain` exactly.
    auto inner = aesEncrypt(plain, key);
    ASSERT_TRUE(inner.ok());
    auto raw = *Base64Decode(addBase64Padding(*inner), Alphabet::kURL);
    raw.resize(raw.size() - 16);
    std::string value =
        WithInner(removeBase64Padding(Base64Encode(raw, Alphabet::kURL)), "12150345");
    auto got = Decrypt(value);
    ASSERT_FALSE(got.ok()) << "decrypted to " << got->size() << " bytes";
  }
}

TEST(Decrypt, TamperedInnerTextNeverGivesThePassword) {
  const std::string password = "Secret_pw1";
  std::string good = *EncryptAt(password, "12150345", 3);
  auto payload = *Base64Decode(good.substr(4), Alphabet::kStandard);
  for (size_t i = 16; i < payload.size(); ++i) {
    std::string bad = payload;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    auto got = Decrypt("hLx6" + Base64Encode(bad, Alphabet::kStandard));
    if (got.ok()) {
      EXPECT_NE(*got, password) << "byte " << i;
      EXPECT_FALSE(got->empty()) << "byte " << i;
    } else {
      EXPECT_EQ(got.error().Message().find(password), std::string::npos);
    }
  }
}

TEST(Decrypt, AnyCutOfAValueEndsInErrorOrText) {
  std::string good = MustEncrypt("Secret_pw1");
  for (size_t len = 0; len < good.size(); ++len) {
    std::string cut = good.substr(0, len);
    auto got = Decrypt(cut);
    if (len < 4) {
      EXPECT_EQ(got.value_or("error"), cut);
    } else {
      EXPECT_FALSE(got.ok()) << len;
    }
  }
}

// Random payloads, and random texts behind the prefix, are errors: nothing crashes and
// nothing passes for a password.
TEST(Decrypt, RandomInputIsAnError) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_!";
  for (int i = 0; i < 2000; ++i) {
    std::string payload(static_cast<size_t>(byte(rng) % 80), '\0');
    for (char& c : payload) c = static_cast<char>(byte(rng));
    EXPECT_FALSE(Decrypt("hLx6" + Base64Encode(payload, Alphabet::kStandard)).ok());
    std::string text = "hLx6";
    for (int n = byte(rng) % 120; n > 0; --n) text += chars[byte(rng) % chars.size()];
    EXPECT_FALSE(Decrypt(text).ok()) << text;
  }
}

TEST(Steps, PadAndUnpad) {
  EXPECT_EQ(pad(""), std::string(16, '\x10'));
  EXPECT_EQ(pad("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(pad(std::string(16, 'a')).size(), 32u);
  EXPECT_EQ(*unpad(pad("abc")), "abc");
  const char* msg = "unpad error. This could happen when incorrect encryption key is used";
  for (std::string bad : {std::string(), std::string("ab\x05"), std::string("abc\0", 4),
                          std::string("abc\x01\x02")}) {
    auto got = unpad(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), msg);
  }
}

TEST(Steps, SmallHelpers) {
  EXPECT_EQ(md5Encrypt(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(convertTime("0123", 3), "3456");
  EXPECT_EQ(reverseTime(convertTime("12150345", 5), 5), "12150345");
  EXPECT_EQ(addBase64Padding("abcde"), "abcde===");
  EXPECT_EQ(addBase64Padding("abcd"), "abcd");
  EXPECT_EQ(removeBase64Padding("ab=c=="), "abc");
  EXPECT_TRUE(IsEncrypted("hLx6"));
  EXPECT_FALSE(IsEncrypted("hLx"));
  EXPECT_FALSE(IsEncrypted("HLx6abc"));
}

}  // namespace
}  // namespace halyx::encrypt
