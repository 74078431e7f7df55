#pragma once
// The password policy.
//
// Thread safety: any thread.

#include <string_view>

#include "internal/errx/error.h"

namespace halyx::password {

// Checks, in this order (lengths in bytes): shorter than `min_len`; longer than `max_len`;
// a single or double quote anywhere; fewer than `min_classes` of the classes digits,
// lower-case letters, upper-case letters and the specials ~!@#$%^&*?_-. The first that
// applies is returned as its "BAD PASSWORD: ..." error; a password that passes gives none.
Error Check(int min_len, int max_len, int min_classes, std::string_view password);

}  // namespace halyx::password
