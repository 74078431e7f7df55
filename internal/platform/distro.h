#pragma once
// Which Linux distribution, version, architecture, CPU word size, CPU flavour and package
// manager a host has, and the questions the host checks and the installer ask about it.
//
// `GetDistro` detects a host once per process: the answer is kept in a process-wide cache
// keyed by the executor's host and every caller gets its own copy (a change to a copy stays
// with its caller). A failed detection caches nothing. Detection runs a handful of short
// commands over the executor (os-release, the uos edition file, getconf, uname, the package
// managers, lscpu or /proc/cpuinfo, the distribution's own release file); a short or odd
// answer gives an error or leaves a field empty, never a crash.
//
// The profile and package look-ups read the process-wide registries of platform.h.
//
// Thread safety: `GetDistro` may be called from any thread; the cache is read and written
// under its lock and the detection itself runs without it, so two callers that miss for one
// host at once may both detect (the record stored last stays). `Distro` is a plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/platform/platform.h"

namespace halyx::executor {
class Executor;
}

namespace halyx::platform {

// A host's detected platform. JSON keys in field order; "package_manger" is spelled so.
struct Distro {
  int64_t CPUBit = 0;                // "cpu_bit": getconf LONG_BIT
  std::string Arch;                  // "arch": "x86_64" or "arm64"
  std::string Vendor;                // "vendor": ID of os-release, possibly corrected
  std::vector<std::string> IDLikes;  // "id_likes": ID_LIKE names
  std::string PrettyName;            // "pretty_name"
  std::string Version;               // "version": VERSION_ID
  std::string MinorVersion;          // "minor_version": uos only, of /etc/os-version
  std::string Release;               // "release": from the distribution's own release file
  std::string CodeName;              // "code_name": the text in parentheses of VERSION
  std::string CPUModel;              // "cpu_model": package flavour, "Phytium" or "common"
  std::string PackageManger;         // "package_manger": yum, apt, zypper, rpm, dpkg or ""

  // The record's JSON text, keys in field order.
  std::string String() const;
  // CPU bits, architecture, vendor and CPU flavour all exactly equal.
  bool SimilarTo(const Distro& other) const;
  // The vendor equals `name`, ignoring case.
  bool Is(std::string_view name) const;
  std::string LowerName() const;
  std::string UpperName() const;
  // The known system name of the host (the vendor as written, else the first ID_LIKE name
  // that is a known system, written as the list writes it), or "".
  std::string GetOSName() const;
  bool IsRHELSeries() const;
  bool IsDebianSeries() const;
  bool IsSuseSeries() const;
  // Where the host keeps its network configuration.
  std::string GetNetWorkConfDir() const;
  // CPU flags the host must have: on x86_64, bmi2 for CentOS and rdtscp; none elsewhere.
  std::vector<std::string> RequiredInstructionSet() const;
  // The OS profile of vendor, architecture (both ignoring case) and a major version that
  // begins the version; none when no profile fits. Several may fit (uos and UOS): any one.
  std::optional<OSProfile> GetOSProfile() const;
  // A copy of the repository row of the host's profile, its CPU the host's flavour; an
  // unknown architecture is coded error 4015, no profile or row "unable to determine ...".
  Result<AvailableVendor> GetAvailableVendor() const;
  // The database package of `version` ("" means 3.0.3, one leading "v" is dropped).
  Result<Package> GetInstallPkg(std::string version) const;
  // The detected package manager, else the profile's, else by family.
  std::string GetPkgManagerName() const;
};

// {"cpu_bit": ..., ...} for nlohmann's json and ordered_json.
template <class Json>
void to_json(Json& j, const Distro& d) {
  j = Json::object();
  j["cpu_bit"] = d.CPUBit;
  j["arch"] = d.Arch;
  j["vendor"] = d.Vendor;
  j["id_likes"] = d.IDLikes;
  j["pretty_name"] = d.PrettyName;
  j["version"] = d.Version;
  j["minor_version"] = d.MinorVersion;
  j["release"] = d.Release;
  j["code_name"] = d.CodeName;
  j["cpu_model"] = d.CPUModel;
  j["package_manger"] = d.PackageManger;
}

// A copy of the cached record of the executor's host, detecting it first when there is none.
Result<Distro> GetDistro(const Context& ctx, executor::Executor& executor);

// The parsers of detection, on their own for tests and callers that hold the texts.
// Reads os-release text into `d` (vendor, ID_LIKE, version, code name, pretty name).
void ParseOsRelease(std::string_view text, Distro& d);
// Reads the content of the distribution's own release file into `d.Release`.
void ParseCustomRelease(std::string_view content, Distro& d);
// "Phytium" when a part of the model text names a Phytium CPU, else "common".
std::string UniformCPU(std::string_view model);

}  // namespace halyx::platform
