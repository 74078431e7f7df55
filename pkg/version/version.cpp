/*
 * Holds the release's version parts and builds the version and banner text. HALYXVersion::String
 * puts the name and the dotted version on the first line, then adds the build text.
 * HALYXBuild::String makes that text from the compiler line, the build date and the git hash, so
 * Banner gives four lines.
 */
#include "pkg/version/version.h"

#include "internal/errx/gofmt.h"

namespace halyx::version {

const std::string Major = "0";
const std::string Minor = "7";
const std::string Patch = "0";
const std::string Stage = "release";

namespace {

// Chooses the compiler line at compile time. Clang is tested first because Clang also defines
// __GNUC__; any other compiler gives only the standard number, e.g. "C++ Version: 201703".
std::string ToolchainText() {
#if defined(__clang__)
  return std::string("Clang Version: ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC Version: ") + __VERSION__;
#else
  return "C++ Version: " + std::to_string(__cplusplus);
#endif
}

}  // namespace

std::string HALYXBuild::String() const {
  return Toolchain + "\n" + Sprintf("Build Date: %s", BuildDate) + "\n" +
         Sprintf("Git Hash: %s", GitHash);
}

// The build text always comes from a fresh NewHALYXBuild, whatever this object's fields hold.
std::string HALYXVersion::String() const {
  return Sprintf("%s Version: v%s\n%s", name, Sprintf("%s.%s.%s %s", major, minor, patch, stage),
                 NewHALYXBuild().String());
}

std::string VersionText() { return Sprintf("%s.%s.%s %s", Major, Minor, Patch, Stage); }

HALYXBuild NewHALYXBuild() { return HALYXBuild{GitHash, BuildDate, ToolchainText()}; }

HALYXVersion NewHALYXVersion() { return HALYXVersion{Major, Minor, Patch, Stage, kDisplayName}; }

std::string Banner() { return NewHALYXVersion().String(); }

}  // namespace halyx::version
