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
// Why a recursive removal must never reach `path`: it is not absolute, or, cleaned, it is a
// directory of the operating system or a parent of one ("/", "/bin", "/boot", "/dev", "/etc"
// and everything under it, "/lib*", "/media", "/mnt", "/opt", "/proc", "/run", "/sbin",
// "/srv", "/sys", "/tmp", "/usr" and "/var" and each of their first-level directories),
// "/home", or a user's home itself ("/root", "/home/omm"). A directory below them
// ("/opt/db", "/usr/local/db", "/var/lib/db", "/home/omm/data") passes; so does "".
Error RefuseSystemDir(std::string_view path);

}  // namespace halyx::util
