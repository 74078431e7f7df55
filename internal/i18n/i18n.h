#pragma once
// Message lookup. No catalogue is loaded and no domain is selected, so a lookup yields
// the message itself; with a count, the plural id is the message plus ".plural" and the
// message found is formatted with the count as its only value.
//
// Header-only, so that the coded-error table (which passes its messages through T at
// start) can use it without a link cycle.

#include <string>
#include <string_view>

#include "internal/errx/gofmt.h"

namespace halyx::i18n {

inline std::string T(std::string_view message) { return std::string(message); }

inline std::string T(std::string_view message, long long count) {
  // With no catalogue the singular message is the one found, for any count.
  return errx::Sprintf(message, count);
}

}  // namespace halyx::i18n
