#pragma once
// Version comparison.
//
// Thread safety: any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::util {

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`. Versions: an optional "v",
// dot-separated decimal numbers (missing parts count as 0), then an optional pre-release
// after "-" (sorting before the same version without one) and build data after "+"
// (ignored). Anything else: "Malformed version: %s".
Result<int> CompareVersion(std::string_view a, std::string_view b);

// The listed version closest below `target`, "" when none is lower. Versions are read as
// "."-separated integers (a part that is none counts as 0); a candidate is padded with
// zeros or cut to the target's count of parts; its distance is the sum of the part
// differences weighted by 1000 to the power of the parts to their right, computed exactly
// however many parts there are. The smallest distance above zero wins, the earlier on a
// tie. An exact match is never returned.
std::string FindClosestVersion(const std::vector<std::string>& versions, std::string_view target);

}  // namespace halyx::util
