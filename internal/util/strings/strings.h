#pragma once
// Text helpers with one behaviour each, for the answers of hosts and the texts we build.
// White space is the ASCII set " \t\n\v\f\r" throughout; nothing here looks at the locale
// or decodes UTF-8 (bytes above 0x7f are never white space and never change case).
//
// Where a caller needs the empty pieces a split can give, it uses the variant that says so
// (`Split`, `SplitLinesAll`); the plain forms drop what callers reading host output never
// want.
//
// Thread safety: every function may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace halyx::strings {

// The parts with `sep` between them: {} → "", {"a"} → "a", {"a", ""} → "a" + sep.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Every piece between occurrences of `sep`, empty ones included: "a,,b" → {"a", "", "b"},
// "" → {""}, "a," → {"a", ""}. An empty `sep` gives {text}.
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// The lines of a text as a host prints them: split at "\n", a "\r" before it dropped, and
// no line after a final "\n": "a\r\nb\n" → {"a", "b"}, "a\n\nb" → {"a", "", "b"}, "" → {},
// "\n" → {""}.
std::vector<std::string> SplitLines(std::string_view text);
// Every piece between "\n"s as it stands, "\r" and a last empty piece kept:
// "a\r\nb\n" → {"a\r", "b", ""}, "" → {""}. The same as Split(text, "\n").
std::vector<std::string> SplitLinesAll(std::string_view text);

// The words between runs of white space, none empty: " a \t b\n" → {"a", "b"}, " " → {}.
std::vector<std::string> Fields(std::string_view text);

// The text without white space at either end.
std::string TrimSpace(std::string_view text);

inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
inline bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}
inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// ASCII letters changed case, every other byte as it is.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace halyx::strings
