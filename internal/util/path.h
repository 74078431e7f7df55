#pragma once
// Lexical path arithmetic: nothing here looks at the file system.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace halyx::util {

// Go's filepath.Clean: the shortest lexical equivalent ("a/../b" -> "b", "" -> ".").
std::string CleanPath(std::string_view path);

// Whether the cleaned absolute `path` is `dir` or lies under it (every path lies under "/").
bool Within(std::string_view path, std::string_view dir);

}  // namespace halyx::util
