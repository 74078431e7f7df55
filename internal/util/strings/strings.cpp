/*
 * Helpers for splitting, trimming and changing case, all limited to ASCII. Split keeps every
 * piece, and SplitLinesAll is simply Split on "\n". SplitLines and Fields drop pieces as their
 * header describes, and Fields and TrimSpace share the white-space set kSpace.
 */
#include "internal/util/strings/strings.h"

namespace halyx::strings {

namespace {

// The string_view is built from the literal, so its NUL terminator is not part of the set.
constexpr std::string_view kSpace = " \t\n\v\f\r";

bool IsSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  // Without this guard an empty separator would be found at the same position each time and the
  // loop would never advance.
  if (sep.empty()) return {std::string(text)};
  std::vector<std::string> out;
  size_t start = 0;
  // Each match ends a piece, and the search restarts after the whole separator, so "a::b:" split
  // on "::" gives "a" and "b:". The text after the last match is always added, which is why ""
  // gives {""}.
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    out.emplace_back(text.substr(start, at - start));
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop stops once start reaches the end, so a final "\n" adds no empty line and "" gives
  // none; "\n" still gives one empty line from its first pass.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only one '\r' is removed, and only when it sits just before the '\n' or at the end of the
    // text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> SplitLinesAll(std::string_view text) { return Split(text, "\n"); }

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // A run of white space at the end leaves start equal to i, so empty words never appear.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string TrimSpace(std::string_view text) {
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // Once b has been found a non-space byte exists, so e is at least b.
  size_t e = text.find_last_not_of(kSpace);
  return std::string(text.substr(b, e - b + 1));
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace halyx::strings
