#pragma once
// Writing a value as one shell word of a logged command.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace halyx::clusterinfo {

// `value` as one shell word: as it is when it holds only characters no shell treats
// specially (letters, digits and _ . / : = @ % + , -) and does not begin with "-",
// otherwise single-quoted (ShellQuote). Keeps ordinary paths readable in logged commands.
std::string Word(std::string_view value);

}  // namespace halyx::clusterinfo
