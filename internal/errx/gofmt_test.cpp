#include "internal/errx/gofmt.h"

#include <gtest/gtest.h>

namespace halyx::errx {
namespace {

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
    EXPECT_EQ(Sprintf(r.format, r.args), r.want);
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
