#pragma once
// Records of the supported platforms and the process-wide registries that start-up fills
// from the compiled-in profiles (and the user's OS profiles).
//
// `Registry` is a plain value: the loader builds one, `Install` makes it the process-wide
// registry once at start-up, and from then on `Default()` is only read. Lookups return
// copies, so per-host work changes only its own records and never reorders a shared list.
// `NewRegistry()` gives the empty registries with the fixed tables (`DBTypes`,
// `CPUModels`) filled.
//
// YAML decoding (`Decode*`) follows the profile formats: keys the record does not have are
// ignored, a null value leaves the field as it is, a value of the wrong kind is an error
// naming its line. No decoder throws.
//
// Thread safety: `Install` runs once, in the start-up thread, before any reader; after it
// every function here may be called from any thread without locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/errx/error.h"

namespace YAML {
class Node;
}

namespace halyx::platform {

// One required software or tool of a host.
struct Software {
  std::string Name;          // "name"
  std::string Version;       // "version": lowest accepted, "" any
  consts::MsgLevel Level{};  // "level": grade of a finding, 0 unset
  std::string PkgName;       // "pkg_name": package when not Name
};

// The default lists of "profile/os/requires.yaml".
struct Requires {
  std::vector<Software> Softwares;  // "softwares"
  std::vector<Software> Tools;      // "tools"
};

// The extension bundle of a database package.
struct Plugin {
  std::string URL;                               // "url"
  std::string MD5;                               // "md5"
  std::map<std::string, std::string> PluginMap;  // "plugin_map": extension -> URL
};

// One downloadable package.
struct Package {
  std::string URL;                         // "url"
  std::string MD5;                         // "md5", "" when the list gives none
  std::optional<platform::Plugin> Plugin;  // "plugin"
};

using PackageMap = std::map<std::string, Package>;  // version -> package

// One row of a package-repository list.
struct AvailableVendor {
  std::string OS;    // "os"
  std::string Arch;  // "arch"
  std::string CPU;   // "cpu": "Phytium" or "common"; "" reads as "common"
  PackageMap Pkgs;   // "pkgs"

  // "%s-%s-%s" of os, arch and cpu ("common" when cpu is empty; the row is not changed).
  std::string DBKey() const;
  // "%s-%s" of os and arch.
  std::string TavrixKey() const;

  // Look-ups in the process-wide registry; none when absent.
  std::optional<Package> GetDBPackage(const std::string& version) const;
  std::optional<platform::Plugin> GetPlugin(const std::string& version) const;
  std::optional<Package> GetTavrixPackage() const;
  std::optional<Package> GetNodeExporterPackage() const;
  std::optional<Package> GetDBExporterPackage() const;
};

// One supported operating system on one architecture.
struct OSProfile {
  int64_t SeqID = 0;                        // "seq_id", unique among the loaded profiles
  std::string OSID;                         // "os_id": ID of /etc/os-release
  std::string MajorVersion;                 // "major_version"
  std::string Arch;                         // "arch": "x86_64" or "arm64" once loaded
  std::string PrettyName;                   // "pretty_name" (descriptive)
  std::vector<std::string> TestVersions;    // "test_versions" (descriptive)
  AvailableVendor AV;                       // "available_vendor": os and arch of the row
  std::string PkgManager;                   // "pkg_manager": "rpm", "dpkg" or "zypper"
  std::vector<Software> RequiredSoftwares;  // "required_softwares"
  std::vector<Software> RequiredTools;      // "required_tools"

  // "%s-%s-%s" of os_id, arch and major_version: the registry key.
  std::string Key() const;
  // "the '%s' should not empty" for the first empty of os_id, major_version, arch and
  // pkg_manager.
  Error Validate() const;
  // Fills an empty software or tool list from the defaults.
  void SetRequires(const Requires& defaults);
};

// One installable database product.
struct DBType {
  std::string ProductName;            // JSON "product_name"
  std::string BinaryName;             // server executable; not written to JSON
  std::vector<std::string> Versions;  // JSON "versions", newest first
};

// {"product_name": ..., "versions": [...]} for nlohmann's json and ordered_json.
template <class Json>
void to_json(Json& j, const DBType& t) {
  j = Json::object();
  j["product_name"] = t.ProductName;
  j["versions"] = t.Versions;
}

struct Registry {
  std::map<std::string, OSProfile> OSProfiles;       // OSProfile::Key()
  std::map<std::string, PackageMap> DBPackages;      // AvailableVendor::DBKey()
  std::map<std::string, PackageMap> TavrixPackages;  // AvailableVendor::TavrixKey()
  std::map<std::string, PackageMap> NodeExporterPackages;
  std::map<std::string, PackageMap> DBExporterPackages;
  Requires DefaultRequires;
  std::map<std::string, DBType> DBTypes;         // product name -> type (fixed)
  std::map<std::string, std::string> CPUModels;  // CPU model name -> flavour (fixed)
};

// Empty registries with the fixed tables filled.
Registry NewRegistry();
// The process-wide registry (empty but for the fixed tables until `Install`).
const Registry& Default();
// Start-up only: makes `registry` the process-wide one.
void Install(Registry registry);

// "x86_64" for "amd64" and "x86_64", "arm64" for "arm64" and "aarch64"; anything else is
// coded error 4015 with the text.
Result<std::string> NormalizeArch(std::string_view arch);

// Decoders of the profile formats.
Result<OSProfile> DecodeOSProfile(const YAML::Node& node);
Result<Requires> DecodeRequires(const YAML::Node& node);
Result<std::vector<AvailableVendor>> DecodeAvailableVendors(const YAML::Node& node);

}  // namespace halyx::platform
