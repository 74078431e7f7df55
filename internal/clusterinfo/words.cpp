/*
 * Returns the value unchanged when it is non-empty, does not begin with '-', and holds only
 * alphanumerics or _./:=@%+,-; any other value goes through ShellQuote.
 */
#include "internal/clusterinfo/words.h"

#include <cctype>

#include "internal/executor/shell.h"

namespace halyx::clusterinfo {

std::string Word(std::string_view value) {
  bool plain = !value.empty() && value[0] != '-';
  for (char c : value) {
    if (!plain) break;
    plain = std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  }
  return plain ? std::string(value) : executor::ShellQuote(value);
}

}  // namespace halyx::clusterinfo
