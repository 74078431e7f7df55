#pragma once
// Small text helpers of this package: splitting host output and writing a value as one
// shell word.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace halyx::clusterinfo {

// The text split at "\n" (a "\r" before it is dropped); "" gives no lines, a final line
// break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);
// The text split at every `sep`, empty pieces kept ("" gives one empty piece).
std::vector<std::string> Split(std::string_view text, char sep);
// The words of the text, split at runs of white space.
std::vector<std::string> Fields(std::string_view text);
// `value` as one shell word: as it is when it holds only characters no shell treats
// specially (letters, digits and _ . / : = @ % + , -) and does not begin with "-",
// otherwise single-quoted (ShellQuote). Keeps ordinary paths readable in logged commands.
std::string Word(std::string_view value);

}  // namespace halyx::clusterinfo
