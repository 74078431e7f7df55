#pragma once
// Helpers the task kinds of system.h share across their files: line patterns and the removal
// of a file left empty, as command texts.

#include <string>

#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/system.h"

namespace halyx::taskv2 {

// The regular expression of the whole line `line`.
inline std::string LineRegex(const std::string& line) { return "^" + RegexEscape(line) + "$"; }

// Removes `file` when nothing is left in it, saying so.
inline std::string DropIfEmptyCmd(const std::string& file) {
  return Sprintf("if [ -f %[1]s ] && [ ! -s %[1]s ]; then rm -f %[1]s && echo removed; fi",
                 executor::ShellQuote(file));
}

// Any line that ends with the marker.
inline const std::string& MarkerRegex() {
  static const std::string p = "  " + RegexEscape(kMarker) + "$";
  return p;
}

}  // namespace halyx::taskv2
