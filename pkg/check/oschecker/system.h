#pragma once
// The parsers and texts of the system checks, on their own for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errx/error.h"

namespace halyx::platform {
struct Distro;
}

namespace halyx::oschecker {

// "vendor_version_64bit", or on SUSE "vendor_major_SPminor_64bit" (SP0 without a minor).
std::string PlatformText(const platform::Distro& d);

// A locale ("LANG=en_US.UTF-8") with its codeset lower-cased and without "-"
// ("LANG=en_US.utf8"): the one form of the spellings that name one codeset. Text without a
// codeset stays as it is.
std::string LocaleKey(std::string_view locale);

// Memory in bytes as /proc/meminfo names it; a missing line leaves 0. A kernel older than
// 3.14 has no MemAvailable (HasAvailable false).
struct MemInfo {
  int64_t Total = 0, Swap = 0, Available = 0;
  int64_t Free = 0, Buffers = 0, Cached = 0;
  bool HasAvailable = false;
};
// Lines of name, number and unit; another shape: "unrecognized memory data: %s".
Result<MemInfo> ParseMemInfo(std::string_view output);

// The instant of a date as date -R prints it ("Tue, 15 Dec 2026 21:46:13 +0000"), in
// seconds since the epoch; none for any other text.
std::optional<int64_t> ParseRFC2822Date(std::string_view text);

// The shell text that switches transparent huge pages off now and at every boot.
std::string THPFixScript();

}  // namespace halyx::oschecker
