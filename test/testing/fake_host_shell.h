#pragma once
// The reading of command texts the fake host's models share: shell words, a command's shape,
// and clean absolute paths.

#include <string>
#include <vector>

namespace halyx::testing::fakehost {

std::string Parent(const std::string& p);
// Whether `p` lies inside `dir` (not `dir` itself).
bool Inside(const std::string& p, const std::string& dir);
// One shell word at `pos` (single quotes and plain characters), moving `pos` past it and
// the blanks after it; false at an operator (";", "&&", "||", "|", ")") or the end.
bool Word(const std::string& t, size_t& pos, std::string& out);
// `text` with each single-quoted word (as ShellQuote writes one, '\'' joins included) as Q,
// and those words in order in `words`; "" for a quote left open. For a model that reads
// every character of a command but only some of its words.
std::string Shape(const std::string& text, std::vector<std::string>& words);
// How often `text` is `unit`, repeated and joined by `joiner`; 0 for anything else.
size_t Repeats(const std::string& text, const std::string& unit, const std::string& joiner);
// `text` with the definitions of halyx_edit and halyx_lines cut from its front, or "" when
// it does not start with them.
std::string AfterFuncs(const std::string& text);

}  // namespace halyx::testing::fakehost
