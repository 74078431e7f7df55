/*
 * Checks the Base64 functions and Base64Writer against published vectors, against each other and
 * on malformed text. Each rejected input must report the byte position where decoding stopped.
 */
#include "internal/encrypt/base64.h"

#include <gtest/gtest.h>

namespace halyx::encrypt {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Row {
    std::string bytes, text;
  } rows[] = {{"", ""},
              {"f", "Zg=="},
              {"fo", "Zm8="},
              {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="},
              {"fooba", "Zm9vYmE="},
              {"foobar", "Zm9vYmFy"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(Base64Encode(r.bytes, Alphabet::kStandard), r.text);
    auto back = Base64Decode(r.text, Alphabet::kStandard);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, r.bytes);
  }
}

// Pieces of any sizes give the text of the whole, with or without the final padding.
TEST(Base64, WriterGivesTheTextOfTheWhole) {
  std::string bytes;
  // Byte values i*7+3 wrap within char. Because 7 and 256 share no factor, the 200 bytes are all
  // distinct.
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 7 + 3);
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{100},
                     size_t{200}}) {
    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}}) {
      SCOPED_TRACE(std::to_string(len) + " bytes in pieces of " + std::to_string(cut));
      const std::string in = bytes.substr(0, len);
      // `out` starts with "<" so the test can see that the writer appends after existing content
      // rather than replacing it.
      std::string out = "<", bare;
      Base64Writer w(Alphabet::kURL, out), b(Alphabet::kURL, bare);
      for (size_t at = 0; at < len; at += cut) {
        w.Write(std::string_view(in).substr(at, cut));
        b.Write(std::string_view(in).substr(at, cut));
      }
      w.Finish();
      b.Finish(false);
      const std::string want = Base64Encode(in, Alphabet::kURL);
      EXPECT_EQ(out, "<" + want);
      // Without padding, the text is the padded text up to its first "=". When there is no "=",
      // find gives npos and substr keeps all of it.
      EXPECT_EQ(bare, want.substr(0, want.find('=')));
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters) {
  // Every 6-bit group of these three bytes is 62 or 63, the only indices where the two alphabets
  // differ. So each output character is an alphabet-specific one.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes, Alphabet::kStandard), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Alphabet::kURL), "-_-_");
  EXPECT_EQ(*Base64Decode("-_-_", Alphabet::kURL), bytes);
  EXPECT_FALSE(Base64Decode("-_-_", Alphabet::kStandard).ok());
  EXPECT_FALSE(Base64Decode("+/+/", Alphabet::kURL).ok());
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths step by 37, which leaves remainder 1 modulo 3, so the lengths reach all three
  // remainders of a final group.
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    for (Alphabet a : {Alphabet::kStandard, Alphabet::kURL}) {
      std::string part = bytes.substr(0, len);
      auto back = Base64Decode(Base64Encode(part, a), a);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, part);
    }
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  auto back = Base64Decode("Zm9v\r\nYmFy\n", Alphabet::kStandard);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "foobar");
}

// Positions count from zero. An incomplete final group is reported at the end of the text, and a
// spare-bit fault at the character carrying the nonzero bits, as with 'h' in "Zh==".
TEST(Base64, MalformedTextIsAnError) {
  struct Row {
    const char* text;
    const char* message;
  } rows[] = {
      {"Zm9", "illegal base64 data at input byte 3"},  // group not complete
      {"Z", "illegal base64 data at input byte 1"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zm=v", "illegal base64 data at input byte 3"},      // "xx=" must be "xx=="
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8==", "illegal base64 data at input byte 4"},
      {"Zm9v ", "illegal base64 data at input byte 4"},
      {"Zh==", "illegal base64 data at input byte 1"},  // "Zg==" with a spare bit set
      {"Zm9=", "illegal base64 data at input byte 2"},  // "Zm8=" likewise
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = Base64Decode(r.text, Alphabet::kStandard);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), r.message);
  }
}

}  // namespace
}  // namespace halyx::encrypt
