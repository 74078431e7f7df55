#pragma once
// General utilities shared by every subsystem: membership tests on text lists, number
// tests, map merging and assertions. The other headers of this folder are included by the
// code that uses them, each on its own: addresses (net.h), name and path validation
// (validate.h), lexical paths (path.h), random texts (random.h), masking of secrets
// (mask.h), versions (version.h) and parallel runs (waitgroup.h), all in this target;
// archives and checksums (archive.h, target halyx_archive, with libarchive) and downloads
// (download.h, target halyx_download, with libcurl) are targets of their own, so only
// their users link those libraries.
//
// Thread safety: every function may be called from any thread; lists passed in are only
// read, so process-wide lists may be tested by concurrent requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::util {

// True when some entry equals `text` exactly.
bool IsContainString(const std::vector<std::string>& list, std::string_view text);
// True when some entry equals `text` under simple Unicode case folding.
bool IsFoldContainString(const std::vector<std::string>& list, std::string_view text);
// Go's strings.EqualFold.
bool EqualFold(std::string_view a, std::string_view b);
// True for exactly "127.0.0.1" or "localhost".
bool IsLoopbackAddr(std::string_view host);
// The distinct entries in ascending byte order.
std::vector<std::string> RemoveDuplicate(std::vector<std::string> list);

// `extra` when `base` is empty; otherwise `base` with every entry of `extra` written into
// it (equal keys replaced).
template <class Map>
Map MergeMap(Map base, const Map& extra) {
  if (base.empty()) return extra;
  for (const auto& [k, v] : extra) base.insert_or_assign(k, v);
  return base;
}

// Copies `source` into `destination`. Records here are values, so the copy shares no list,
// map or nested record with the source; a record that holds shared pointers must give its
// own copy. Never fails.
template <class T>
Error DeepCopy(T* destination, const T& source) {
  *destination = source;
  return {};
}

// A programming error: throws std::logic_error("assertion failed: " + message).
void Assert(bool condition, std::string_view message);

// The text, surrounding white space removed, read as an unsigned 64-bit decimal number.
std::optional<uint64_t> IsDigit(std::string_view text);
// True when the text reads as a 64-bit floating-point number as Go's ParseFloat reads it
// (sign, decimals, exponent, "inf", "nan", hexadecimal with a "p" exponent).
bool IsNum(std::string_view text);

// True when "/.dockerenv" exists.
bool IsInDocker();

}  // namespace halyx::util
