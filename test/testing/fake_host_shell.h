#pragma once
// The reading of command texts the fake host's models share: shell words, every match of a
// pattern, and clean absolute paths.

#include <re2/re2.h>

#include <string>
#include <vector>

namespace halyx::testing::fakehost {

std::string Parent(const std::string& p);
// Whether `p` lies inside `dir` (not `dir` itself).
bool Inside(const std::string& p, const std::string& dir);
// All matches of `re` in `text`, each as its groups.
std::vector<std::vector<std::string>> All(const std::string& text, const RE2& re);
// One shell word at `pos` (single quotes and plain characters), moving `pos` past it and
// the blanks after it; false at an operator (";", "&&", "||", "|", ")") or the end.
bool Word(const std::string& t, size_t& pos, std::string& out);
// `text` with the definitions of halyx_edit and halyx_lines cut from its front, or "" when
// it does not start with them.
std::string AfterFuncs(const std::string& text);

}  // namespace halyx::testing::fakehost
