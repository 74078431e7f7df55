#pragma once
// Masking of secrets in texts that are logged or put into error messages.
//
// Thread safety: any thread.

#include <string>
#include <string_view>

namespace halyx::util {

// A secret in a message: longer than three bytes, its first two bytes, "*****" and its
// last byte; shorter and not empty, its first byte and "*****"; "" stays "".
std::string MaskString(std::string_view text);

// A command line with the value after every "--pwpasswd", "PASSWORD" or "password" keyword
// hidden: each occurrence of the keyword, the blanks after it, its value and the blanks
// after that becomes "<first keyword> *** ". A value that opens with a quote ('...' or
// "...", after an optional "=") is hidden whole, blanks inside included, and an
// unterminated quote runs to the end of the text; any other value runs to the next blank
// or quote, so the text after a quote that closes around the keyword stays. The
// user-password form piped into chpasswd ("echo 'user:secret' | chpasswd") shows "***"
// between the colon and the closing quote. A text without any of these is returned
// unchanged.
std::string MaskSensitiveString(std::string_view text);

}  // namespace halyx::util
