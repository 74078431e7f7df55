#pragma once
// The package-manager dialects of the package and tool check, on their own for tests.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::oschecker {

// (package name, output lines) → (version, found).
using PkgParser =
    std::function<std::pair<std::string, bool>(std::string_view, const std::vector<std::string>&)>;

// One package-manager dialect.
struct PkgManager {
  std::string Name;
  std::string CmdFmt;  // query, one "%s" for the package
  PkgParser Parser;
  std::string SuggestionFmt;  // install command, one "%s" for the package
};

// "rpm", "yum", "dpkg", "apt" and "zypper"; built once, read-only.
const std::map<std::string, PkgManager>& pkgManagers();

std::pair<std::string, bool> parseRpmOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseYumOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseDpkgOutput(std::string_view pkg,
                                             const std::vector<std::string>& lines);
std::pair<std::string, bool> parseAptOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseZypperOutput(std::string_view pkg,
                                               const std::vector<std::string>& lines);

}  // namespace halyx::oschecker
