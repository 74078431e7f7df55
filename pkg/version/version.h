#pragma once
// The version of halyxd and its banner.
//
// `Major`, `Minor`, `Patch` and `Stage` are fixed for the release; `GitHash` (the short
// commit hash of the built source, "unknown" outside a git checkout) and `BuildDate` are
// written by the build. `Banner()` is what `halyxd --version` prints:
//   HALYXD Version: v0.7.0 release
//   GCC Version: 12.2.0
//   Build Date: 2024-05-06 07:08:09
//   Git Hash: 1a2b3c4
//
// Thread safety: read-only values.

#include <string>

namespace halyx::version {

extern const std::string Major;
extern const std::string Minor;
extern const std::string Patch;
extern const std::string Stage;
extern const std::string GitHash;
extern const std::string BuildDate;

inline constexpr const char* kDisplayName = "HALYXD";

struct HALYXBuild {
  std::string GitHash;
  std::string BuildDate;
  std::string Toolchain;  // the compiler's name and version text, "GCC Version: 12.2.0"

  // Toolchain line, "Build Date: %s", "Git Hash: %s", joined by line breaks.
  std::string String() const;
};

struct HALYXVersion {
  std::string major, minor, patch, stage, name;

  // "%s Version: v%s\n%s": name, the version text and the build text.
  std::string String() const;
};

// "%s.%s.%s %s" with Major, Minor, Patch and Stage ("0.7.0 release").
std::string VersionText();
HALYXBuild NewHALYXBuild();
HALYXVersion NewHALYXVersion();
// NewHALYXVersion().String().
std::string Banner();

}  // namespace halyx::version
