/*
 * Applies a password policy made of byte-length bounds, a ban on quote characters and a minimum
 * count of character classes. It returns the first broken rule as an error, or an empty Error when
 * all rules pass.
 */
#include "internal/util/password/password.h"

#include "internal/errx/gofmt.h"

namespace halyx::password {

namespace {

constexpr std::string_view kSpecials = "~!@#$%^&*?_-";

}  // namespace

Error Check(int min_len, int max_len, int min_classes, std::string_view password) {
  // Widened to long long so the size compares with the int bounds as a signed value.
  auto len = static_cast<long long>(password.size());
  if (len < min_len) {
    return Errorf("BAD PASSWORD: The password is shorter than %d characters", min_len);
  }
  if (len > max_len) {
    return Errorf("BAD PASSWORD: The password is longer than %d characters", max_len);
  }
  bool digit = false, lower = false, upper = false, special = false;
  for (char c : password) {
    digit |= c >= '0' && c <= '9';
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    special |= kSpecials.find(c) != std::string_view::npos;
  }
  // Each class counts once however many of its characters appear; a blank or any other byte
  // belongs to no class and is not rejected. Example: "abcdefg-1" has lower case, a special and a
  // digit, so 3.
  int classes = int{digit} + int{lower} + int{upper} + int{special};
  // The quote test runs after counting but before the class check, so a password with a quote
  // reports the quote even when it also lacks classes.
  if (password.find_first_of("'\"") != std::string_view::npos) {
    return Error::New("BAD PASSWORD: password cannot contain single quote or double quote\"");
  }
  if (classes < min_classes) {
    // Each %% prints one %, so the message lists the specials exactly as kSpecials holds them.
    return Errorf(
        "BAD PASSWORD: password must contain at least %d character categories among the "
        "following:\n  - Uppercase characters (A-Z)\n  - Lowercase characters (a-z)\n  - "
        "Digits (0-9)\n  - Special characters ([~!@#$%%^&*?_-]+)",
        min_classes);
  }
  return {};
}

}  // namespace halyx::password
