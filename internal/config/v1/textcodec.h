#pragma once
// Private to the package: UTF-8 and Base64 helpers of the two writers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halyx::v1 {

bool ValidUTF8(std::string_view s);
// Calls `f` with each code point; an invalid byte is reported as U+FFFD.
void ForEachCodePoint(std::string_view s, const std::function<void(uint32_t)>& f);
void AppendUTF8(std::string& out, uint32_t cp);
// `s` with every byte that is not part of a valid UTF-8 sequence replaced: by U+FFFD, or,
// with `latin1`, by the code point of the same number (a lone 0x85 becomes U+0085).
std::string ToValidUTF8(std::string_view s, bool latin1 = false);
// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Ignores white space (YAML folds long !!binary values); nullopt when not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace halyx::v1
