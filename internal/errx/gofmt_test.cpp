/*
 * Table-driven tests of Sprintf. Each Row pairs a format and its arguments with the exact text
 * expected, covering plain verbs, integer padding, %q escaping and the %!...() marks. One test
 * checks, for every code point, that Quote leaves a rune unescaped exactly when the Unicode
 * database lists it as a letter, mark, number, punctuation or symbol, or it is U+0020. Another
 * feeds directives cut off at the end of the format.
 */
#include "internal/errx/gofmt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace halyx::errx {
namespace {

// A format, the arguments passed to Sprintf, and the exact expected output.
struct Row {
  const char* format;
  Args args;
  const char* want;
};

TEST(Sprintf, RendersAsGoDoes) {
  const Row rows[] = {
      {"plain", {}, "plain"},
      {"%s-%d", {"a", 7}, "a-7"},
      {"%v %v %v", {true, 3.5, -2}, "true 3.5 -2"},
      {"%q", {"a\"b\\c\n"}, R"("a\"b\\c\n")"},
      {"%q", {"\x01\xff"}, R"("\x01\xff")"},
      {"%q", {"héllo"}, "\"héllo\""},
      {"%+q", {"héllo"}, R"("h\u00e9llo")"},
      {"%x %X", {"hi", 255}, "6869 FF"},
      {"%#x", {255}, "0xff"},
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%*d|%-4s|", {5, 42, "ab"}, "   42|ab  |"},
      {"%05d %+d %.3d", {-42, 5, 7}, "-0042 +5 007"},
      {"%.2s", {"abcdef"}, "ab"},
      {"100%%", {}, "100%"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {"a", 1, "b"}, "a%!(EXTRA int=1, string=b)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {nullptr}, "%!s(<nil>)"},
      {"%v", {nullptr}, "<nil>"},
      {"%[3]s", {"a"}, "%!s(BADINDEX)"},
      {"tail %", {}, "tail %!(NOVERB)"},
      {"%v", {std::vector<std::string>{"a", "b"}}, "[a b]"},
      {"%q", {std::vector<std::string>{"a", "b"}}, R"(["a" "b"])"},
      {"%v|%s", {Error::New("boom"), Error::New("bang")}, "boom|bang"},
      {"%v %v %v", {1e6, 123456.0, 0.0001}, "1e+06 123456 0.0001"},
      {"%.2f %6.1f", {3.14159, 2.25}, "3.14    2.2"},
      {"%c%c", {65, 0x4e16}, "A\xe4\xb8\x96"},
      {"%t", {false}, "false"},
      {"%d", {uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {"%d", {int64_t{INT64_MIN}}, "-9223372036854775808"},
      {"%8.3f|", {-1.0}, "  -1.000|"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    // Passing the Args object directly selects the non-template Sprintf overload.
    EXPECT_EQ(Sprintf(r.format, r.args), r.want);
  }
}

TEST(Sprintf, IntegerPaddingAsGoDoes) {
  const Row rows[] = {
      // A zero flag with a precision pads with blanks; the precision gives the zeros.
      {"%08.3d|", {7}, "     007|"},
      {"%-08.3d|", {-7}, "-007    |"},
      {"%08.3x|", {255}, "     0ff|"},
      // Precision 0 of the value 0 prints nothing but the padding, not even a sign.
      {"%.0d|%5.0d|%+.0d|%.0x", {0, 0, 0, 0}, "|     ||"},
      {"%.0d", {3}, "3"},
      // The prefix is not counted in a zero-filled width.
      {"%#08x|%#08X|%#8x|%#x", {255, 255, 255, 255}, "0x000000ff|0X000000FF|    0xff|0xff"},
      {"%#06b|%#o|%#.3o|%#05o", {5, 8, 8, 8}, "0b000101|010|010|00010"},
      {"%06d|%+06d|% 06d|%-06d|", {-42, 5, 5, 5}, "-00042|+00005| 00005|5     |"},
      {"%06.2f|%06s", {3.14159, "ab"}, "003.14|0000ab"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(Sprintf(r.format, r.args), r.want);
  }
}

TEST(Sprintf, QuoteEscapesWhatIsNotPrintable) {
  const Row rows[] = {
      {"%q", {"a\u00a0b"}, R"("a\u00a0b")"},  // no-break space
      {"%q", {"\u200b\u200c\u200d\u200e\u200f"}, R"("\u200b\u200c\u200d\u200e\u200f")"},
      {"%q", {"\u202a\u202e"}, R"("\u202a\u202e")"},  // bidirectional overrides
      {"%q", {"\u00ad\u3000\u2028\ufeff"}, R"("\u00ad\u3000\u2028\ufeff")"},
      {"%q", {"\ue000\U000f0000"}, R"("\ue000\U000f0000")"},  // private use
      {"%q", {"\u0378\U000e0001"}, R"("\u0378\U000e0001")"},  // unassigned, tag
      {"%q", {"\xc2\x85"}, R"("\u0085")"},
      // Printable outside ASCII stays, unless %+q asks for ASCII.
      {"%q", {"é世\U0001f600\u0301"}, "\"é世\U0001f600\u0301\""},
      {"%+q", {"é\U0001f600"}, R"("\u00e9\U0001f600")"},
      {"%q|%q", {0xa0, 0x4e16}, "'\\u00a0'|'\u4e16'"},
      {"%#q", {"a\u00a0"}, "`a\u00a0`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(Sprintf(r.format, r.args), r.want);
  }
}

// Every code point against the Unicode character database: printable means a letter,
// mark, number, punctuation or symbol, or U+0020.
TEST(Sprintf, QuoteAgreesWithTheUnicodeDatabase) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  // The database check needs the system's UnicodeData.txt; without it the test is skipped rather
  // than failed.
  if (!in) GTEST_SKIP() << "the unicode-data package is not installed";
  std::vector<bool> printable(0x110000, false);
  std::string line;
  uint32_t first = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string code, name, category;
    std::getline(ss, code, ';');
    std::getline(ss, name, ';');
    std::getline(ss, category, ';');
    const uint32_t cp = static_cast<uint32_t>(std::stoul(code, nullptr, 16));
    // A rune counts as graphic when its general category starts with L, M, N, P or S.
    const bool graphic = std::string("LMNPS").find(category[0]) != std::string::npos;
    // Large ranges appear in the database as a "<..., First>" line and a "<..., Last>" line. The
    // First code point is remembered, and the Last line marks the whole range with its category.
    if (name.ends_with(", First>")) {
      first = cp;
      continue;
    }
    for (uint32_t c = name.ends_with(", Last>") ? first : cp; c <= cp; ++c) printable[c] = graphic;
  }
  // The space is printable although its category is Zs.
  printable[0x20] = true;
  int wrong = 0;
  // Stops after ten mismatches, so one broken range does not flood the log.
  for (uint32_t cp = 0; cp < 0x110000 && wrong < 10; ++cp) {
    // Surrogates have no UTF-8 encoding and are skipped.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    // Encodes the code point by hand rather than through the code under test.
    if (cp < 0x80) {
      text.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      text = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      text = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    // The quote and backslash are always escaped, printable or not.
    if (cp == '"' || cp == '\\') continue;
    // A rune counts as shown unescaped when Quote's output is the input text between two double
    // quotes.
    const bool shown_as_is = Quote(text) == "\"" + text + "\"";
    if (shown_as_is != printable[cp]) {
      ADD_FAILURE() << "U+" << std::hex << cp << (printable[cp] ? " is" : " is not")
                    << " printable";
      ++wrong;
    }
  }
}

TEST(Sprintf, NeverReadsPastTheFormat) {
  // Odd directives at the very end must end the text, not run over it.
  for (const char* f : {"%", "%-", "%5", "%.", "%[", "%[1", "%[1]", "%*", "%.*"}) {
    SCOPED_TRACE(f);
    std::string out = Sprintf(f, Args{1});
    EXPECT_NE(out.find("%!"), std::string::npos);
  }
}

}  // namespace
}  // namespace halyx::errx
