/*
 * Matches an operating-system user or group name against one pattern compiled on first use.
 */
#include "internal/config/v1/osname.h"

#include <re2/re2.h>

namespace halyx::v1 {

bool IsValidOSName(std::string_view name) {
  static const RE2 kOSName("[a-z_][a-z0-9_-]{0,31}");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kOSName);
}

}  // namespace halyx::v1
