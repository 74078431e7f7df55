/*
 * Runs a command on the instance and returns its trimmed output, parses integers the way
 * strconv.Atoi accepts them, and vets or quotes words before they go into shell text.
 */
#include "pkg/check/oschecker/checks.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"

namespace halyx::oschecker {

Result<std::string> baseChecker::exec(const Context& ctx, const std::string& command) {
  executor::ExecResult r = inst_->Execute(ctx, command);
  // An executor error is returned as is, and the output is then ignored.
  if (r.err) return r.err;
  return strings::TrimSpace(r.output);
}

std::optional<int64_t> parseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // One sign at most, as Atoi takes it: "+-5" is no number.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed, so "12a" fails. An out-of-range value fails through ec, and a
  // lone "+" fails because it leaves no digits.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return v;
}

Error atoiError(std::string_view text) {
  return Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(text));
}

std::string fixWord(std::string_view word) {
  static const re2::RE2 plain("[A-Za-z0-9._/:@%+=,-]+");
  // Anything outside the plain set, such as a space, quote or '$', goes through ShellQuote.
  if (re2::RE2::FullMatch(word, plain)) return std::string(word);
  return executor::ShellQuote(word);
}

bool isPackageName(std::string_view name) {
  static const re2::RE2 re("[A-Za-z0-9.+_-]+");
  // A leading "-" would read as an option of grep or command.
  return re2::RE2::FullMatch(name, re) && name.front() != '-';
}

bool isSysctlName(std::string_view name) {
  static const re2::RE2 re("[A-Za-z0-9._/-]+");
  return re2::RE2::FullMatch(name, re) && name.front() != '-';
}

}  // namespace halyx::oschecker
