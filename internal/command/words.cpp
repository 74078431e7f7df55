/*
 * Splits text into shell-like words in one pass, building the current word in `cur` and pushing it
 * when a blank, tab or line break ends it or the text ends. Quotes and backslashes are removed as
 * the shell would, but nothing is expanded.
 */
#include "internal/command/words.h"

namespace halyx::command {

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // A word is pushed because `in_word` is set, not because `cur` has text, so a lone '' or ""
  // still yields one empty word.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      // With no closing quote, `end` becomes the text size, so the rest of the text joins the word
      // and the loop ends.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) end = text.size();
      cur.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            cur.push_back(n);
            ++i;
            continue;
          }
        }
        cur.push_back(text[i]);
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      cur.push_back(text[++i]);
    } else {
      cur.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace halyx::command
