/*
 * Free functions, sharing no state, that read shell command text for the fake host's models: path
 * arithmetic on absolute paths, one shell word at a time from a position the caller keeps, and
 * matching a whole command against a pattern.
 */
#include "test/testing/fake_host_shell.h"

#include <string_view>

namespace halyx::testing::fakehost {

// "/a/b" gives "/a"; "/a", "/" and a text with no slash all give "/".
std::string Parent(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool Inside(const std::string& p, const std::string& dir) {
  // The slash test keeps "/ab" out of "/a"; "/" needs its own case since no slash follows it.
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || p[dir.size()] == '/');
}

bool Word(const std::string& t, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= t.size() || std::string_view(";&|)\n").find(t[pos]) != std::string_view::npos) {
    return false;
  }
  while (pos < t.size() && t[pos] != ' ' &&
         std::string_view(";&|)\n").find(t[pos]) == std::string_view::npos) {
    // Quoted parts and plain characters run together until a blank, so 'a b'c reads as "a bc"; an
    // unclosed quote fails.
    if (t[pos] == '\'') {
      const size_t end = t.find('\'', pos + 1);
      if (end == std::string::npos) return false;
      out += t.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    } else if (t[pos] == '\\' && pos + 1 < t.size()) {
      out.push_back(t[pos + 1]);  // as in '\'' within a quoted word
      pos += 2;
    } else {
      out.push_back(t[pos++]);
    }
  }
  while (pos < t.size() && t[pos] == ' ') pos++;
  return true;
}

std::string Shape(const std::string& text, std::vector<std::string>& words) {
  std::string out;
  words.clear();
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] != '\'') {
      out.push_back(text[pos++]);
      continue;
    }
    std::string word;
    for (;;) {
      const size_t end = text.find('\'', pos + 1);
      if (end == std::string::npos) return "";
      word += text.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      // After a closing quote, \'' adds a quote and continues the same word: 'it'\''s' becomes the
      // one word "it's".
      if (text.compare(pos, 3, "\\''") != 0) break;
      word.push_back('\'');
      pos += 2;  // at the quote that opens the next part
    }
    out += "Q";
    words.push_back(std::move(word));
  }
  return out;
}

size_t Repeats(const std::string& text, const std::string& unit, const std::string& joiner) {
  size_t n = 0;
  for (size_t pos = 0;; pos += joiner.size()) {
    // Text "a;a;a" with unit "a" and joiner ";" gives 3; a trailing joiner or any other text gives
    // 0.
    if (text.compare(pos, unit.size(), unit) != 0) return 0;
    pos += unit.size();
    n++;
    if (pos == text.size()) return n;
    if (text.compare(pos, joiner.size(), joiner) != 0) return 0;
  }
}

std::string AfterFuncs(const std::string& text) {
  static const std::string kEnd = "; t= ); ";
  if (!text.starts_with("halyx_lines() { ")) return "";
  // Only the first "; t= ); " ends the definitions; all text after it is returned.
  const size_t at = text.find(kEnd);
  return at == std::string::npos ? "" : text.substr(at + kEnd.size());
}

}  // namespace halyx::testing::fakehost
