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
// Why a recursive removal, or a change of owner, must never reach `path`: it is not
// absolute, or, cleaned, it is a directory of the operating system or a parent of one. That
// is "/" and every first-level directory; everything below /bin, /sbin, /boot, /dev, /etc,
// /lib*, /proc, /run, /sys and /root; below /usr its system trees (/usr/lib/x86_64-linux-gnu,
// /usr/local/bin, /usr/local/lib, ...); /var/X, /var/spool, /var/cache and the package and
// service state under /var/lib (/var/lib/dpkg); /home/U and its dot directories; any ".ssh".
// The lexical rule cannot know every host: callers that act on a host also resolve the path
// there and check its owner. Below these ("/opt/db", "/usr/local/db", "/var/lib/db",
// "/home/omm/data", "/srv/db") passes; so does "".
Error RefuseSystemDir(std::string_view path);

}  // namespace halyx::util
