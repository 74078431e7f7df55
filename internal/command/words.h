#pragma once
// Splitting an option text into the words a shell would make of it, without any expansion,
// so each word can be quoted on its own.

#include <string>
#include <string_view>
#include <vector>

namespace halyx::command {

// Words separated by blanks and tabs; '...' keeps everything literal, "..." keeps
// everything but \" \\ \$ \` (which lose the backslash), a backslash outside quotes keeps the
// next character. Nothing is expanded: $ and ` are plain characters. An unterminated quote
// runs to the end.
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace halyx::command
