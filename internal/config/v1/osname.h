#pragma once
// The one rule for operating-system user and group names, shared by configuration validation
// and by the executor, which runs scripts as such a user.
//
// Thread safety: pure function.

#include <string_view>

namespace halyx::v1 {

// True for ^[a-z_][a-z0-9_-]{0,31}$.
bool IsValidOSName(std::string_view name);

}  // namespace halyx::v1
