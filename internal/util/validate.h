#pragma once
// Validation of names and paths that reach host commands, file paths and store keys.
//
// Thread safety: any thread.

#include <string_view>

#include "internal/errx/error.h"

namespace halyx::util {

// "" passes; a path holding any of blank | ; & $ < > ` \ ' " { } ( ) [ ] ~ * ? ! or a line
// feed fails with coded error 50206 (ErrIllegalPathChars) naming the whole path.
Error ValidatePath(std::string_view path);
// A name of one or more ASCII letters, digits, "-", "_" or "." passes; anything else ("",
// blanks, "/") fails with coded error 4017 (ErrInvalidName) naming it.
Error ValidateName(std::string_view name);

}  // namespace halyx::util
