#include "internal/util/mask.h"

#include <re2/re2.h>

namespace halyx::util {

namespace {

// A keyword, blanks, then its value and the blanks after it. A value that opens with a
// quote (after an optional "=") is quoted whole: blanks inside stay hidden (so
// "password 'a b'" hides all of "'a b'"), single-quoted parts joined by \' are one value,
// and an unterminated quote runs to the end of the text. A value that opens with anything
// else runs to the next blank, quote or escaped quote: such a quote closes a quoted text
// around the keyword (-c "...password_encryption_type=1" && echo done), and what follows
// it is no secret.
const RE2& KeywordPattern() {
  static const RE2 re(R"re((?s)(--pwpasswd|PASSWORD|password)[ ]*)re"
                      R"re((?:=?'[^']*'?(?:\\'(?:'[^']*'?)?)*)re"
                      R"re(|=?"(?:[^"\\]|\\.)*"?)re"
                      R"re(|(?:\\[^'"]|[^ '"\\])*)[ ]*)re");
  return re;
}

// "echo 'user:secret' | chpasswd": everything between the colon and the last closing quote
// before the pipe, so a quote escaped as '\'' inside the secret is covered too.
const RE2& ChpasswdPattern() {
  static const RE2 re(R"re((?s)(echo '[^':]*:).*(' *\| *chpasswd))re");
  return re;
}

}  // namespace

std::string MaskString(std::string_view text) {
  if (text.empty()) return "";
  if (text.size() > 3) {
    return std::string(text.substr(0, 2)) + "*****" + text.back();
  }
  return std::string(text.substr(0, 1)) + "*****";
}

std::string MaskSensitiveString(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, ChpasswdPattern(), R"(\1***\2)");
  std::string keyword;
  if (RE2::PartialMatch(out, KeywordPattern(), &keyword)) {
    RE2::GlobalReplace(&out, KeywordPattern(), keyword + " *** ");
  }
  return out;
}

}  // namespace halyx::util
