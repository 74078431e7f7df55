#pragma once
// Base64 in the two alphabets the encrypted-value form uses: standard ("+", "/") and
// URL-safe ("-", "_"), both with "=" padding. Decoding is strict in the way the stored
// values need: every character must belong to the alphabet, padding may stand only at the
// end of the last group of four, the unused bits before it must be zero, and a missing
// group end is an error. Line breaks (CR, LF) are skipped, as other readers of these
// values do.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "internal/errx/error.h"

namespace halyx::encrypt {

enum class Alphabet { kStandard, kURL };

// The padded Base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes, Alphabet alphabet);
// The bytes of a padded Base64 text; "illegal base64 data at input byte %d" on bad input.
Result<std::string> Base64Decode(std::string_view text, Alphabet alphabet);

}  // namespace halyx::encrypt
