#include "internal/util/mask.h"

#include <re2/re2.h>

namespace halyx::util {

namespace {

// A keyword, blanks, then a value that runs to the next unquoted blank: quoted parts keep
// their blanks (so "password 'a b'" hides all of "'a b'"), an unterminated quote runs to
// the end, then the blanks after it.
const RE2& KeywordPattern() {
  static const RE2 re(
      R"re((?s)(--pwpasswd|PASSWORD|password)[ ]*(?:'[^']*'?|"(?:[^"\\]|\\.)*"?|\\.?|[^ '"\\])*[ ]*)re");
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
