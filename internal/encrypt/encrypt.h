#pragma once
// Password encryption: the "hLx6" form in which stored configurations hold passwords and
// pass phrases.
//
// A value is "hLx6" followed by the standard Base64 of: 8 characters of the lower-case hex
// MD5 of an 8-digit local time text (month, day, hour, minute), that time text with every
// character shifted up by a small fixed amount, and the URL-safe Base64 (no "=") of a
// random 16-byte vector and the AES-128-CFB cipher text of the PKCS#7-padded password.
// The key is the hash part followed by the time text, so every value carries what is
// needed to read it: the form hides a password from a casual look, nothing more. The
// protection of the stored files is their access rights.
//
// `Decrypt` does not rely on the shift that `Encrypt` uses: it finds the shift that
// turns the shifted time back into eight digits whose MD5 begins with the hash part, so
// values written with another shift by other tools of the family still read.
//
// Text that does not begin with "hLx6" is plain: `Decrypt` returns it unchanged.
// A prefixed value that cannot be read is always an error, never an empty password.
//
// Thread safety: pure functions of their input, the clock and the random source.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::encrypt {

inline constexpr std::string_view kPrefix = "hLx6";
// The shift `Encrypt` applies to each character of the time text.
inline constexpr int kTimeShift = 3;
inline constexpr size_t kBlockSize = 16;

// "" for "", the text itself when it is already encrypted, else a new value (different
// at every call).
Result<std::string> Encrypt(std::string_view text);
// "" for "", the text itself when it does not begin with "hLx6", else the password.
Result<std::string> Decrypt(std::string_view value);
// Whether the text begins with "hLx6" (exact case, nothing before it).
bool IsEncrypted(std::string_view text);

// Encrypt with a given 8-digit time text and shift (Encrypt uses the local time and
// kTimeShift). Other tools may have used another shift; tests make such values with it.
Result<std::string> EncryptAt(std::string_view text, std::string_view time_text, int shift);

// Encrypt's value of `text`, appended to `out`. The cipher text is made and encoded a piece
// at a time, so a text of any size costs only the value beside it; a caller that reserves
// EncryptedSize(text.size()) more bytes in `out` first gets the value without a copy.
// "" appends nothing and an encrypted text is appended as it is. On error `out` is as it was;
// once `ctx` has ended (looked at between pieces) its error is returned.
Error AppendEncrypted(std::string_view text, std::string& out,
                      const Context& ctx = Context::Background());
Error AppendEncryptedAt(std::string_view text, std::string_view time_text, int shift,
                        std::string& out, const Context& ctx = Context::Background());
// The length of the value of a text of `size` bytes that is neither empty nor encrypted.
size_t EncryptedSize(size_t size);

// The steps of the form.
// PKCS#7 padding to a multiple of `block` (1 to `block` bytes added).
std::string pad(std::string_view bytes, size_t block = kBlockSize);
// Removes PKCS#7 padding; a count of 0, above the block size, above the length or with
// bytes that differ from it is an error.
Result<std::string> unpad(std::string_view bytes, size_t block = kBlockSize);
// The inner text (URL-safe Base64 of vector and cipher text, no "=") of `text`.
Result<std::string> aesEncrypt(std::string_view text, std::string_view key);
// The text of an inner text.
Result<std::string> aesDecrypt(std::string_view inner, std::string_view key);
// Lower-case hex MD5 of the text.
std::string md5Encrypt(std::string_view text);
// Each character's code raised (convertTime) or lowered (reverseTime) by `shift`.
std::string convertTime(std::string_view time_text, int shift = kTimeShift);
std::string reverseTime(std::string_view shifted, int shift = kTimeShift);
// "=" appended until the length is a multiple of four / every "=" removed.
std::string addBase64Padding(std::string_view text);
std::string removeBase64Padding(std::string_view text);

}  // namespace halyx::encrypt
