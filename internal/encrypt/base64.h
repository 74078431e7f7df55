#pragma once
// Base64 in the two alphabets the encrypted-value form uses: standard ("+", "/") and
// URL-safe ("-", "_"), both with "=" padding. Decoding is strict in the way the stored
// values need: every character must belong to the alphabet, padding may stand only at the
// end of the last group of four, the unused bits before it must be zero, and a missing
// group end is an error. Line breaks (CR, LF) are skipped, as other readers of these
// values do.
//
// Thread safety: pure functions; a `Base64Writer` belongs to one thread.

#include <string>
#include <string_view>

#include "internal/errx/error.h"

namespace halyx::encrypt {

enum class Alphabet { kStandard, kURL };

// The padded Base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes, Alphabet alphabet);
// The bytes of a padded Base64 text; "illegal base64 data at input byte %d" on bad input.
Result<std::string> Base64Decode(std::string_view text, Alphabet alphabet);

// Base64 of bytes given piece by piece, appended to `out`: the text is the one
// Base64Encode gives for all the pieces at once, so a large input is encoded without being
// gathered first. Up to two bytes wait for the next piece; `Finish` writes them.
class Base64Writer {
 public:
  Base64Writer(Alphabet alphabet, std::string& out);
  void Write(std::string_view bytes);
  // Writes the last group, with its "=" padding unless `pad` is false. Nothing is written
  // afterwards.
  void Finish(bool pad = true);

 private:
  std::string_view chars_;
  std::string* out_;
  unsigned char held_[3] = {0, 0, 0};
  size_t n_held_ = 0;
};

}  // namespace halyx::encrypt
