// The built-in check kinds, by name.

#include "pkg/check/oschecker/checker.h"

namespace halyx::oschecker {

std::vector<std::pair<std::string, factory>> builtinCheckers() { return {}; }

}  // namespace halyx::oschecker
