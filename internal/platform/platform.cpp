/*
 * Holds the process-wide platform registry and turns YAML profile nodes into platform records.
 * `Global` owns the one registry. `Default` reads it, `Install` replaces it, and the
 * `AvailableVendor` getters look packages up in its maps by the row's keys. The `Fields` helper
 * walks a YAML mapping, hands each known key to a typed reader and keeps only the first error,
 * after which later readers do nothing. The public `Decode*` functions build on it and turn any
 * `YAML::Exception` into an `Error`, so callers only ever see a `Result`.
 */
#include "internal/platform/platform.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "internal/errx/errx.h"

namespace halyx::platform {
namespace {

// A function-local static is built on first use, once and thread-safely under C++11 rules. So
// `Default()` before `Install` already sees the fixed tables from `NewRegistry`.
Registry& Global() {
  static Registry registry = NewRegistry();
  return registry;
}

// Two-level look-up: first the platform key, then the version. A missing level at either step
// gives none, and a hit returns the `Package` by value inside the optional.
std::optional<Package> Lookup(const std::map<std::string, PackageMap>& registry,
                              const std::string& key, const std::string& version) {
  auto row = registry.find(key);
  if (row == registry.end()) return std::nullopt;
  auto pkg = row->second.find(version);
  if (pkg == row->second.end()) return std::nullopt;
  return pkg->second;
}

// ---- YAML decoding --------------------------------------------------------------------

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

Error KindError(const YAML::Node& node, std::string_view key, std::string_view want) {
  return Errorf("yaml: line %d: cannot decode %s into %s of %q", node.Mark().line + 1,
                KindName(node), want, key);
}

// A decoder reads each known key of a mapping into a field; the first problem is kept.
class Fields {
 public:
  // Only a reference is kept, so the node must outlive the `Fields` object; every decoder here
  // uses it within one call.
  explicit Fields(const YAML::Node& node) : node_(node) {}

  // Calls fn(value) for the key when it is present and not null.
  template <class Fn>
  void Field(std::string_view key, Fn&& fn) {
    // Once one reader has failed, later keys are skipped. The reported error is therefore the
    // first failing reader in call order, not in document order.
    if (err_) return;
    // Plain iteration: operator[] on a const node never inserts, but it would also match
    // non-text keys converted to text, which the formats do not have anyway.
    for (const auto& kv : node_) {
      // Only the first matching key is read. A null value counts as absent and leaves `out` at its
      // default or earlier value.
      if (!kv.first.IsScalar() || kv.first.Scalar() != key) continue;
      if (kv.second.IsNull()) return;
      err_ = fn(kv.second);
      return;
    }
  }

  void Text(std::string_view key, std::string& out) {
    Field(key, [&](const YAML::Node& v) -> Error {
      if (!v.IsScalar()) return KindError(v, key, "a text");
      out = v.Scalar();
      return {};
    });
  }

  void Int(std::string_view key, int64_t& out) {
    Field(key, [&](const YAML::Node& v) -> Error {
      int64_t n = 0;
      // The decode is attempted only on scalars. A non-scalar is reported by its kind name, while
      // a scalar that does not parse, such as "1.5", is quoted as written.
      if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, n)) {
        return Errorf("yaml: line %d: cannot decode %q into the integer %q", v.Mark().line + 1,
                      v.IsScalar() ? v.Scalar() : std::string(KindName(v)), key);
      }
      out = n;
      return {};
    });
  }

  void Texts(std::string_view key, std::vector<std::string>& out) {
    Field(key, [&](const YAML::Node& v) -> Error {
      if (!v.IsSequence()) return KindError(v, key, "a list of texts");
      std::vector<std::string> texts;
      for (const auto& item : v) {
        if (!item.IsScalar() && !item.IsNull()) return KindError(item, key, "a text");
        // Null items become empty texts rather than errors. Numbers such as 7.9 are kept as their
        // written text "7.9".
        texts.push_back(item.IsNull() ? std::string() : item.Scalar());
      }
      out = std::move(texts);
      return {};
    });
  }

  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    Field(key, [&](const YAML::Node& v) -> Error {
      if (!v.IsMap()) return KindError(v, key, "a mapping of texts");
      std::map<std::string, std::string> m;
      for (const auto& kv : v) {
        if (!kv.first.IsScalar()) return KindError(kv.first, key, "a text key");
        if (!kv.second.IsScalar() && !kv.second.IsNull()) {
          return KindError(kv.second, key, "a text");
        }
        // A null value maps to an empty text. Keys of the same text overwrite one another, the
        // later one winning.
        m[kv.first.Scalar()] = kv.second.IsNull() ? std::string() : kv.second.Scalar();
      }
      out = std::move(m);
      return {};
    });
  }

  template <class T, class Decode>
  void Record(std::string_view key, T& out, Decode decode) {
    Field(key, [&](const YAML::Node& v) -> Error {
      Result<T> r = decode(v);
      if (!r.ok()) return r.error();
      // `out` is assigned only after a successful decode, so a failing sub-record leaves the field
      // untouched.
      out = std::move(r).value();
      return {};
    });
  }

  template <class T, class Decode>
  void List(std::string_view key, std::vector<T>& out, Decode decode) {
    Field(key, [&](const YAML::Node& v) -> Error {
      Result<std::vector<T>> r = DecodeList<T>(v, key, decode);
      if (!r.ok()) return r.error();
      out = std::move(r).value();
      return {};
    });
  }

  template <class T, class Decode>
  static Result<std::vector<T>> DecodeList(const YAML::Node& v, std::string_view key,
                                           Decode decode) {
    // A null node gives an empty list. This is why an empty YAML document decodes to zero vendor
    // rows instead of an error.
    if (v.IsNull()) return std::vector<T>{};
    if (!v.IsSequence()) return KindError(v, key, "a list");
    std::vector<T> items;
    for (const auto& item : v) {
      Result<T> r = decode(item);
      // The first bad item aborts the whole list; no partial list is returned.
      if (!r.ok()) return r.error();
      items.push_back(std::move(r).value());
    }
    return items;
  }

  Error err() const { return err_; }

 private:
  const YAML::Node& node_;
  Error err_;
};

Error NeedMap(const YAML::Node& node, std::string_view what) {
  if (node.IsMap()) return {};
  return Errorf("yaml: line %d: cannot decode %s into %s", node.Mark().line + 1, KindName(node),
                what);
}

Result<Software> DecodeSoftware(const YAML::Node& node) {
  Software sw;
  // A null entry in a software list yields a default `Software` instead of an error.
  if (node.IsNull()) return sw;
  if (Error e = NeedMap(node, "a software"); e) return e;
  Fields f(node);
  // `level` is seeded from the default grade, so a software without "level" keeps 0. It is cast
  // back to the enum only after all fields have decoded without error.
  int64_t level = static_cast<int64_t>(sw.Level);
  f.Text("name", sw.Name);
  f.Text("version", sw.Version);
  f.Int("level", level);
  f.Text("pkg_name", sw.PkgName);
  if (f.err()) return f.err();
  sw.Level = static_cast<consts::MsgLevel>(level);
  return sw;
}

Result<Plugin> DecodePlugin(const YAML::Node& node) {
  Plugin p;
  if (Error e = NeedMap(node, "a plugin"); e) return e;
  Fields f(node);
  f.Text("url", p.URL);
  f.Text("md5", p.MD5);
  f.TextMap("plugin_map", p.PluginMap);
  if (f.err()) return f.err();
  return p;
}

Result<Package> DecodePackage(const YAML::Node& node) {
  Package pkg;
  // No null check here: a version under "pkgs" with a null value reaches `NeedMap` and fails as
  // "cannot decode nothing into a package".
  if (Error e = NeedMap(node, "a package"); e) return e;
  Fields f(node);
  f.Text("url", pkg.URL);
  f.Text("md5", pkg.MD5);
  f.Field("plugin", [&](const YAML::Node& v) -> Error {
    Result<Plugin> p = DecodePlugin(v);
    if (!p.ok()) return p.error();
    pkg.Plugin = std::move(p).value();
    return {};
  });
  if (f.err()) return f.err();
  return pkg;
}

Result<AvailableVendor> DecodeAvailableVendor(const YAML::Node& node) {
  AvailableVendor av;
  if (node.IsNull()) return av;
  if (Error e = NeedMap(node, "a repository row"); e) return e;
  Fields f(node);
  f.Text("os", av.OS);
  f.Text("arch", av.Arch);
  f.Text("cpu", av.CPU);
  // Each version is inserted into `av.Pkgs` as it decodes. On a failing version the partly filled
  // row is dropped, because the error is returned instead of `av`.
  f.Field("pkgs", [&](const YAML::Node& v) -> Error {
    if (!v.IsMap()) return KindError(v, "pkgs", "a mapping of versions");
    for (const auto& kv : v) {
      if (!kv.first.IsScalar()) return KindError(kv.first, "pkgs", "a version");
      Result<Package> pkg = DecodePackage(kv.second);
      if (!pkg.ok()) return pkg.error();
      av.Pkgs[kv.first.Scalar()] = std::move(pkg).value();
    }
    return {};
  });
  if (f.err()) return f.err();
  return av;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

std::string AvailableVendor::DBKey() const {
  // For example, the row {kylin, arm64, ""} gives "kylin-arm64-common". The empty CPU is read as
  // "common" only in the key; the field itself stays "".
  return OS + "-" + Arch + "-" + (CPU.empty() ? std::string("common") : CPU);
}

std::string AvailableVendor::TavrixKey() const { return OS + "-" + Arch; }

std::optional<Package> AvailableVendor::GetDBPackage(const std::string& version) const {
  return Lookup(Default().DBPackages, DBKey(), version);
}

std::optional<Plugin> AvailableVendor::GetPlugin(const std::string& version) const {
  // None both when the version is absent and when the package has no plugin.
  std::optional<Package> pkg = GetDBPackage(version);
  if (!pkg) return std::nullopt;
  return pkg->Plugin;
}

std::optional<Package> AvailableVendor::GetTavrixPackage() const {
  // The tavrix and both exporter tables use the two-part key without CPU and are always looked up
  // under the version "latest".
  return Lookup(Default().TavrixPackages, TavrixKey(), "latest");
}

std::optional<Package> AvailableVendor::GetNodeExporterPackage() const {
  return Lookup(Default().NodeExporterPackages, TavrixKey(), "latest");
}

std::optional<Package> AvailableVendor::GetDBExporterPackage() const {
  return Lookup(Default().DBExporterPackages, TavrixKey(), "latest");
}

std::string OSProfile::Key() const { return OSID + "-" + Arch + "-" + MajorVersion; }

Error OSProfile::Validate() const {
  // The array order fixes which field is reported when several are empty: os_id is checked first,
  // pkg_manager last.
  const std::pair<const char*, const std::string*> required[] = {{"os_id", &OSID},
                                                                 {"major_version", &MajorVersion},
                                                                 {"arch", &Arch},
                                                                 {"pkg_manager", &PkgManager}};
  for (const auto& [key, value] : required) {
    if (value->empty()) return Errorf("the '%s' should not empty", key);
  }
  return {};
}

void OSProfile::SetRequires(const Requires& defaults) {
  // Each list is filled from the defaults independently and only when empty. A profile's own
  // non-empty list is never merged with the defaults.
  if (RequiredSoftwares.empty()) RequiredSoftwares = defaults.Softwares;
  if (RequiredTools.empty()) RequiredTools = defaults.Tools;
}

// ---- registries ------------------------------------------------------------------------

Registry NewRegistry() {
  Registry r;
  // Versions are listed newest first, so `front()` is the latest supported version of each
  // product.
  r.DBTypes = {
      {"Zyndar", DBType{"Zyndar", "zyndar", {"1.1.0"}}},
      {"Vorelin", DBType{"Vorelin",
                         "vorelin",
                         {"3.1.0", "3.0.3", "3.0.2", "3.0.1", "3.0.0", "2.1.1", "2.0.4", "2.0.3",
                          "2.0.1", "2.0.0"}}},
      {"openGauss", DBType{"openGauss", "gaussdb", {"3.1.0", "3.0.0", "2.1.0", "2.0.1", "2.0.0"}}},
  };
  r.CPUModels = {
      {"Kunpeng-ARM64", "common"}, {"Phythium-ARM64", "Phytium"}, {"Hygon-x64", "common"},
      {"Intel-x64", "common"},     {"AMD-x64", "common"},         {"zhaoxin-x64", "common"},
      {"Cortex-ARM64", "Phytium"},
  };
  return r;
}

const Registry& Default() { return Global(); }

// Replaces the whole registry by assignment, including the fixed tables, with no locking. Readers
// must not run concurrently with it.
void Install(Registry registry) { Global() = std::move(registry); }

Result<std::string> NormalizeArch(std::string_view arch) {
  // Matching is exact and case-sensitive: "X86_64" and "" fall through to the unknown-arch error.
  if (arch == "amd64" || arch == "x86_64") return std::string("x86_64");
  if (arch == "arm64" || arch == "aarch64") return std::string("arm64");
  return errx::ErrUnknownCPUArch.WithArgs(std::string(arch));
}

// ---- decoders --------------------------------------------------------------------------

Result<OSProfile> DecodeOSProfile(const YAML::Node& node) {
  if (Error e = NeedMap(node, "an OS profile"); e) return e;
  // The try block also covers the iteration and scalar reads inside `Fields`, so a yaml-cpp
  // exception raised while decoding becomes an Error prefixed "yaml: ".
  try {
    OSProfile p;
    Fields f(node);
    f.Int("seq_id", p.SeqID);
    f.Text("os_id", p.OSID);
    f.Text("major_version", p.MajorVersion);
    f.Text("arch", p.Arch);
    f.Text("pretty_name", p.PrettyName);
    f.Texts("test_versions", p.TestVersions);
    // The vendor row goes through `Record`, so a null "available_vendor" never reaches the decoder
    // and leaves `p.AV` empty.
    f.Record("available_vendor", p.AV, DecodeAvailableVendor);
    f.Text("pkg_manager", p.PkgManager);
    f.List("required_softwares", p.RequiredSoftwares, DecodeSoftware);
    f.List("required_tools", p.RequiredTools, DecodeSoftware);
    if (f.err()) return f.err();
    return p;
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

Result<Requires> DecodeRequires(const YAML::Node& node) {
  if (Error e = NeedMap(node, "the requirement lists"); e) return e;
  try {
    Requires r;
    Fields f(node);
    f.List("softwares", r.Softwares, DecodeSoftware);
    f.List("tools", r.Tools, DecodeSoftware);
    if (f.err()) return f.err();
    return r;
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

Result<std::vector<AvailableVendor>> DecodeAvailableVendors(const YAML::Node& node) {
  try {
    // "rows" only names the list in error messages; the node itself must be a list (or null) at
    // top level.
    return Fields::DecodeList<AvailableVendor>(node, "rows", DecodeAvailableVendor);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace halyx::platform
