/*
 * The table tests run the four splitters against each other on the same inputs, then check
 * trimming and case changes. Bytes above 0x7f must pass through both untouched.
 */
#include "internal/util/strings/strings.h"

#include <gtest/gtest.h>

namespace halyx::strings {
namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, Splits) {
  struct {
    const char* text;
    // Expected results for each text, in this order: SplitLines, SplitLinesAll, Fields and Split
    // on ",".
    Pieces lines, all, fields, by_comma;
  } rows[] = {
      {"", {}, {""}, {}, {""}},
      {"a", {"a"}, {"a"}, {"a"}, {"a"}},
      {"\n", {""}, {"", ""}, {}, {"\n"}},
      {"a\nb", {"a", "b"}, {"a", "b"}, {"a", "b"}, {"a\nb"}},
      {"a\nb\n", {"a", "b"}, {"a", "b", ""}, {"a", "b"}, {"a\nb\n"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a\r", "b\r", ""}, {"a", "b"}, {"a\r\nb\r\n"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}, {"a", "b"}, {"a\n\nb"}},
      {"\r", {""}, {"\r"}, {}, {"\r"}},
      {" x ,\t, y\v\f",
       {" x ,\t, y\v\f"},
       {" x ,\t, y\v\f"},
       {"x", ",", ",", "y"},
       {" x ", "\t", " y\v\f"}},
      {",", {","}, {","}, {","}, {"", ""}},
      {"a,,b,", {"a,,b,"}, {"a,,b,"}, {"a,,b,"}, {"a", "", "b", ""}},
      {"\xc3\xa9 \xc2\xa0x",
       {"\xc3\xa9 \xc2\xa0x"},
       {"\xc3\xa9 \xc2\xa0x"},
       {"\xc3\xa9", "\xc2\xa0x"},
       {"\xc3\xa9 \xc2\xa0x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    EXPECT_EQ(SplitLines(r.text), r.lines);
    EXPECT_EQ(SplitLinesAll(r.text), r.all);
    // Fields splits only at the ASCII set, so in the last row the two-byte no-break space stays
    // inside a word.
    EXPECT_EQ(Fields(r.text), r.fields);
    EXPECT_EQ(Split(r.text, ","), r.by_comma);
    // Join undoes the splits that keep every piece.
    EXPECT_EQ(Join(r.all, "\n"), r.text);
    EXPECT_EQ(Join(r.by_comma, ","), r.text);
  }
  // A multi-byte separator is consumed whole, and the trailing ":" is not a separator, so it stays
  // in the last piece.
  EXPECT_EQ(Split("a::b:", "::"), (Pieces{"a", "b:"}));
  EXPECT_EQ(Split("a,b", ""), (Pieces{"a,b"}));
  EXPECT_EQ(Join({}, ","), "");
  // Two empty parts still get the separator between them.
  EXPECT_EQ(Join({"", ""}, ", "), ", ");
}

TEST(Strings, TrimAndCase) {
  struct {
    const char* text;
    const char* trimmed;
    const char* lower;
  } rows[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", " \t\n\v\f\r"},
      {"  Ab C \r\n", "Ab C", "  ab c \r\n"},
      {"x", "x", "x"},
      {"\xc3\x89t\xc3\xa9 ", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9 "},  // bytes above 0x7f
      {"\xc2\xa0Z\xc2\xa0", "\xc2\xa0Z\xc2\xa0", "\xc2\xa0z\xc2\xa0"},    // no-break space
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    EXPECT_EQ(TrimSpace(r.text), r.trimmed);
    // ToLower keeps white space and every non-ASCII byte, changing only 'A' through 'Z'.
    EXPECT_EQ(ToLower(r.text), r.lower);
  }
  EXPECT_EQ(ToUpper("omm-1.a\xc3\xa9"), "OMM-1.A\xc3\xa9");
  // NUL bytes are not white space, so a text with them at both ends trims to itself; the explicit
  // lengths keep the NULs inside the strings.
  EXPECT_EQ(TrimSpace(std::string_view("\0 a\0", 4)), std::string("\0 a\0", 4));
}

}  // namespace
}  // namespace halyx::strings
