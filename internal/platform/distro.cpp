/*
 * Detects a host's platform by running a fixed sequence of shell commands through an executor:
 * os-release first, then the uos edition file for uos hosts, word size, machine type, package
 * manager, CPU model, and a release file of the distribution. Each answer is parsed into one
 * Distro, and any failed command except the uos probe aborts detection with an error. GetDistro
 * caches results per canonical host address under a mutex and runs detection outside the lock. The
 * Distro methods sort a record into families and look up OS profiles and packages in the Default()
 * registry, keyed by name, normalized architecture and major version.
 */
#include "internal/platform/distro.h"

#include <re2/re2.h>

#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/errx/errx.h"
#include "internal/executor/executor.h"
#include "internal/logger/logger.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"

namespace halyx::platform {
namespace {

// GetOSName maps each ID_LIKE name to the first entry here that equals it ignoring case, so the
// order matters: "UOS" comes before "uos", so an ID_LIKE of "uos" yields "UOS".
const std::vector<std::string> kKnownSystems = {
    "suse",   "opensuse", "sles", "rhel", "centos", "euleros", "kylin", "openEuler", "Asianux",
    "debian", "ubuntu",   "UOS",  "uos",  "fedora", "ol",      "rocky", "neokylin",  "fusionos"};
// The family lists are compared, ignoring case, against the vendor and then each ID_LIKE name.
const std::vector<std::string> kRHELFamily = {"rhel",    "centos",    "kylin",   "Asianux",
                                              "euleros", "openEuler", "fedora",  "ol",
                                              "rocky",   "neokylin",  "fusionos"};
const std::vector<std::string> kDebianFamily = {"debian", "ubuntu"};
const std::vector<std::string> kSuseFamily = {"suse", "sles", "opensuse"};

// The order is a preference: the probe loop echoes the first one found, so a host with both yum
// and rpm reports yum.
const char* const kPackageManagers = "yum apt zypper rpm dpkg";

// When the file is missing, the test fails, echo runs and the command succeeds with an empty
// answer instead of an error.
const char* const kOSReleaseCmd = "[ -f /etc/os-release ] && cat /etc/os-release || echo ''";
// Prints the values of the EditionName and MinorVersion lines in file order; ProbeUOSEdition takes
// the first as the edition.
const char* const kUOSVersionCmd =
    "[ -f /etc/os-version ] && sed -nr 's/(EditionName|MinorVersion)=(.*)/\\2/p' "
    "/etc/os-version || echo ''";
// Prints lscpu's path, or nothing when it is absent.
const char* const kLscpuCmd = "command -v lscpu || echo -n ''";
const char* const kLscpuModelCmd = "lscpu | grep \"Model name\" | cut -d ':' -f2";
const char* const kCpuinfoModelCmd =
    "cat /proc/cpuinfo | grep \"model name\" | cut -d ':' -f2 | head -1";
// The first file of /etc named *-release, *_release, *-version or *_version that is not
// os-release and no symbolic link: its name, then its content. (A "*" in front of the
// pattern makes newer greps warn on stderr, and the warning would arrive as the file name.
// os-release is left out by its whole name: as a part of a name it would take centos-release
// too.)
const char* const kReleaseFileCmd =
    "\nfor v in $(ls /etc/|grep -E '[-_](release|version)$'|grep -vx 'os-release');do \n"
    "[ -L /etc/$v ] && continue;\necho $v;\ncat /etc/$v;break;done";

// The mutex and cache are function-local statics, created on first use.
std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Distro>& Cache() {
  static std::map<std::string, Distro> cache;
  return cache;
}

// The text between the first "=" and the next one (or the end), double quotes stripped
// from both ends.
std::string ReleaseValue(std::string_view line) {
  // For example, VERSION="7 (Core)" gives 7 (Core). A second "=" cuts the value: A=b=c gives b.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view v = line.substr(eq + 1);
  v = v.substr(0, v.find('='));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// The first group of `re` found in `text` (group `n`), or none.
std::optional<std::string> Group(const RE2& re, std::string_view text, int n) {
  // Match fills n+1 submatches, slot 0 being the whole match. It is unanchored, so the leftmost
  // match counts.
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                groups.data(), n + 1)) {
    return std::nullopt;
  }
  return std::string(groups[n].data(), groups[n].size());
}

const RE2& NumberRE() {
  // The number must follow a space or "(": "Server release 7.9 (Maipo)" gives "7.9".
  static const RE2 re(R"([( ]([\d.]+))");
  return re;
}

bool IsThatOS(const Distro& d, const std::vector<std::string>& family) {
  if (util::IsFoldContainString(family, d.Vendor)) return true;
  for (const auto& like : d.IDLikes) {
    if (util::IsFoldContainString(family, like)) return true;
  }
  return false;
}

Error UnsuitableOS(const Distro& d) {
  return Errorf(
      "unable to determine which installation package is suitable for the current os (%s), "
      "please use '-p' to specify by yourself",
      Sprintf("%s-%s-%s on %s", d.Vendor, d.Arch, d.Version, d.CPUModel));
}

// An OS profile whose os_id and arch satisfy `same` and whose major version begins the
// version; the registry's key order picks one when several fit.
template <class Same>
std::optional<OSProfile> FindProfile(const Distro& d, Same same) {
  for (const auto& [key, p] : Default().OSProfiles) {
    // starts_with lets a version such as "7.9" fit a profile whose major version is "7". The first
    // fitting key in the registry's order wins.
    if (same(p.OSID, d.Vendor) && same(p.Arch, d.Arch) && d.Version.starts_with(p.MajorVersion)) {
      return p;
    }
  }
  return std::nullopt;
}

// The uos edition file: edition and minor version. Its problems are warnings only.
void ProbeUOSEdition(const Context& ctx, executor::Executor& exec, Distro& d) {
  // Problems here are only logged, so d keeps the values read from os-release.
  executor::ExecResult r = exec.Exec(ctx, kUOSVersionCmd);
  if (r.err) {
    logger::Warnf("uos distro: get edition name error: %s", r.err);
    return;
  }
  std::string out = strings::TrimSpace(r.output);
  if (out.empty()) return;
  std::vector<std::string> lines = strings::SplitLinesAll(out);
  if (lines.size() != 2) {
    logger::Warnf("invalid uos edition and version: %s", lines);
    return;
  }
  logger::Debugf("uos edition: %s, minor version: %s", lines[0], lines[1]);
  d.MinorVersion = lines[1];
  const std::string& edition = lines[0];
  // Edition letters a and c set the lowercase vendor, d and e the uppercase one. Any other edition
  // leaves the vendor unchanged.
  if (edition == "a" || edition == "c") {
    d.Vendor = "uos";
  } else if (edition == "d" || edition == "e") {
    d.Vendor = "UOS";
  }
}

Result<Distro> RetrieveDistro(const Context& ctx, executor::Executor& exec) {
  Distro d;
  executor::ExecResult r = exec.Exec(ctx, kOSReleaseCmd);
  if (r.err) return r.err;
  // Parsed first, because the uos check and the release-file step both read the vendor it sets.
  ParseOsRelease(r.output, d);

  if (strings::ToLower(d.Vendor) == "uos") ProbeUOSEdition(ctx, exec, d);

  r = exec.Exec(ctx, "getconf LONG_BIT");
  if (r.err) return Wrap(r.err, "retrieve cpu bit");
  std::string bits = strings::TrimSpace(r.output);
  int64_t n = 0;
  // The trimmed text must be entirely digits: "64" gives 64, while "64bit" or an empty answer is
  // an error.
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) {
    return Wrap(Errorf("parsing %q: invalid syntax", bits), "convert cpu bit to int");
  }
  d.CPUBit = n;

  r = exec.Exec(ctx, "uname -m");
  if (r.err) return Wrap(r.err, "retrieve cpu arch");
  std::string arch = strings::TrimSpace(r.output);
  // Each pair of spellings becomes one name, so later profile keys see only "x86_64" or "arm64".
  if (arch == "x86_64" || arch == "amd64") {
    d.Arch = "x86_64";
  } else if (arch == "aarch64" || arch == "arm64") {
    d.Arch = "arm64";
  } else {
    // Any other machine type, for example "ppc64le", fails detection and carries the name it read.
    return errx::ErrUnknownCPUArch.WithArgs(arch);
  }

  r = exec.Exec(ctx, Sprintf("for item in %s;do if command -v $item >/dev/null 2>&1; then echo "
                             "$item; break; fi; done",
                             kPackageManagers));
  if (r.err) return r.err;
  // Empty when none of the listed managers is found.
  d.PackageManger = strings::TrimSpace(r.output);

  r = exec.Exec(ctx, kLscpuCmd);
  if (r.err) return r.err;
  // An empty answer from the lscpu probe means lscpu is absent, so /proc/cpuinfo is read instead.
  r = exec.Exec(ctx, strings::TrimSpace(r.output).empty() ? kCpuinfoModelCmd : kLscpuModelCmd);
  if (r.err) return Wrap(r.err, "retrieve cpu model");
  d.CPUModel = UniformCPU(r.output);

  r = exec.Exec(ctx, kReleaseFileCmd);
  if (r.err) return Wrap(r.err, "retrieve custom release file");
  std::string out = strings::TrimSpace(r.output);
  if (!out.empty()) {
    std::vector<std::string> lines = strings::SplitLinesAll(out);
    if (d.Vendor.empty()) {
      // lines[0] always exists, because out is not empty.
      const std::string& name = lines[0];
      // The vendor comes from the file name only when os-release gave no ID: "redhat-release"
      // gives "redhat", and a name without "-" or "_" is used whole.
      d.Vendor = name.substr(0, name.find_first_of("-_"));
    }
    // The lines after the file name are the file's content.
    ParseCustomRelease(
        strings::Join(std::vector<std::string>(lines.begin() + 1, lines.end()), "\n"), d);
  }
  return d;
}

}  // namespace

// ---- parsers ---------------------------------------------------------------------------

void ParseOsRelease(std::string_view text, Distro& d) {
  // Lazy match of the first parenthesized text: VERSION="1.0 (abc)" gives "abc".
  static const RE2 kParen(R"(\((.*?)\))");
  for (const std::string& line : strings::SplitLinesAll(text)) {
    std::string_view l = line;
    // Prefixes are compared with their "=", so ID= cannot match ID_LIKE= or VERSION_ID=. A later
    // line overwrites an earlier one.
    if (l.starts_with("ID=")) {
      d.Vendor = ReleaseValue(l);
    } else if (l.starts_with("ID_LIKE=")) {
      d.IDLikes.clear();
      // Splits on single spaces and drops the empty pieces that double spaces leave.
      for (std::string& name : strings::Split(ReleaseValue(l), " ")) {
        if (!name.empty()) d.IDLikes.push_back(std::move(name));
      }
    } else if (l.starts_with("VERSION_ID=")) {
      d.Version = ReleaseValue(l);
    } else if (l.starts_with("VERSION=")) {
      if (auto code = Group(kParen, ReleaseValue(l), 1)) d.CodeName = *code;
    } else if (l.starts_with("PRETTY_NAME=")) {
      d.PrettyName = ReleaseValue(l);
    }
  }
}

void ParseCustomRelease(std::string_view content, Distro& d) {
  // The version must be followed by a space: "CentOS Linux release 7.9.2009 (Core)" gives group 2,
  // "7.9.2009".
  static const RE2 kCentOS(R"(^CentOS( Linux)? release ([\d.]+) )");
  static const RE2 kOpenEuler(R"(^openEuler release ([\d.]+) )");
  const std::string trimmed = strings::TrimSpace(content);
  const std::string& v = d.Vendor;
  if (v == "rhel") {
    if (!trimmed.empty()) {
      // rhel takes the first number in the file, and falls back to the pretty name when the file
      // yields none.
      if (auto g = Group(NumberRE(), content, 1)) d.Release = *g;
    }
    if (d.Release.empty()) {
      if (auto g = Group(NumberRE(), d.PrettyName, 1)) d.Release = *g;
    }
  } else if (v == "centos") {
    if (!trimmed.empty()) {
      if (auto g = Group(kCentOS, content, 2)) d.Release = *g;
    }
  } else if (v == "debian") {
    // debian keeps the file's whole trimmed content as the release.
    d.Release = trimmed;
  } else if (v == "ubuntu") {
    if (auto g = Group(NumberRE(), d.PrettyName, 1)) d.Release = *g;
  } else if (v == "openEuler") {
    if (!trimmed.empty()) {
      if (auto g = Group(kOpenEuler, content, 1)) d.Release = *g;
    }
  } else if (v == "sles" || v == "suse" || v == "opensuse") {
    std::string version, patch;
    for (const std::string& line : strings::SplitLinesAll(content)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = strings::TrimSpace(std::string_view(line).substr(eq + 1));
      // The name test is a substring test on the whole line. For example, "VERSION = 12" and
      // "PATCHLEVEL = 5" give "12.5".
      if (line.find("VERSION") != std::string::npos) version = value;
      if (line.find("PATCHLEVEL") != std::string::npos) patch = value;
    }
    d.Release = version + "." + patch;
  }
}

std::string UniformCPU(std::string_view model) {
  // lscpu may print several model lines: each line's parts count, blanks around them aside.
  size_t start = 0;
  // The test start <= size also handles a trailing separator: the last pass reads an empty part
  // and stops. An empty model gives "common".
  while (start <= model.size()) {
    size_t cut = model.find_first_of(",\n", start);
    std::string part =
        strings::TrimSpace(model.substr(start, cut == std::string_view::npos ? cut : cut - start));
    // A part counts when it contains "Phytium" anywhere or begins with "FT-", after trimming: "
    // FT-x\n" gives "Phytium".
    if (part.find("Phytium") != std::string::npos || part.starts_with("FT-")) return "Phytium";
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return "common";
}

// ---- detection -------------------------------------------------------------------------

Result<Distro> GetDistro(const Context& ctx, executor::Executor& executor) {
  // The cache key is the canonical form of this host; the logs show the host as written.
  const std::string host = executor.GetHost();
  // One machine, however its address is written.
  const std::string key = util::CanonicalIP(host);
  {
    std::lock_guard<std::mutex> g(CacheMu());
    auto it = Cache().find(key);
    // Returns a copy, so the caller cannot change the cached record.
    if (it != Cache().end()) return it->second;
  }
  logger::Debugf("detect distro info of host %s", host);
  // Runs without the lock, so detecting one host does not block lookups of others.
  Result<Distro> d = RetrieveDistro(ctx, executor);
  if (!d.ok()) return d.error();
  {
    std::lock_guard<std::mutex> g(CacheMu());
    Cache()[key] = *d;
  }
  // Checked first, so the JSON text is built only when debug logging is on.
  if (logger::Default()->Enabled(logger::Level::kDebug)) {
    logger::Debugf("get %s distro successfully, distro: %s", host, d->String());
  }
  return d;
}

// ---- methods ---------------------------------------------------------------------------

std::string Distro::String() const {
  nlohmann::ordered_json j = *this;
  // Compact output; with the replace handler, invalid UTF-8 in a field becomes U+FFFD instead of
  // making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool Distro::SimilarTo(const Distro& o) const {
  return CPUBit == o.CPUBit && Arch == o.Arch && Vendor == o.Vendor && CPUModel == o.CPUModel;
}

bool Distro::Is(std::string_view name) const { return util::EqualFold(Vendor, name); }

std::string Distro::LowerName() const { return strings::ToLower(Vendor); }

std::string Distro::UpperName() const { return strings::ToUpper(Vendor); }

std::string Distro::GetOSName() const {
  if (util::IsFoldContainString(kKnownSystems, Vendor)) return Vendor;
  for (const auto& like : IDLikes) {
    for (const auto& known : kKnownSystems) {
      // The first ID_LIKE entry that matches wins, and the name is returned as the known list
      // spells it.
      if (util::EqualFold(known, like)) return known;
    }
  }
  return "";
}

bool Distro::IsRHELSeries() const {
  // For uos, the detected package manager decides the family: yum or rpm means RHEL, apt or dpkg
  // means Debian, and any other manager means neither.
  if (LowerName() == "uos" && !PackageManger.empty()) {
    return PackageManger == "yum" || PackageManger == "rpm";
  }
  return IsThatOS(*this, kRHELFamily);
}

bool Distro::IsDebianSeries() const {
  if (LowerName() == "uos" && !PackageManger.empty()) {
    return PackageManger == "apt" || PackageManger == "dpkg";
  }
  return IsThatOS(*this, kDebianFamily);
}

bool Distro::IsSuseSeries() const { return IsThatOS(*this, kSuseFamily); }

// RHEL is tested first; every other host, SUSE and unknown ones alike, gets the last path.
std::string Distro::GetNetWorkConfDir() const {
  if (IsRHELSeries()) return "/etc/sysconfig/network-scripts";
  if (IsDebianSeries()) return "/etc/network";
  return "/etc/sysconfig/network";
}

std::vector<std::string> Distro::RequiredInstructionSet() const {
  // Both are x86 instructions: another architecture names its features otherwise, and
  // the database package built for it needs neither.
  if (Arch != "x86_64") return {};
  std::vector<std::string> flags;
  if (Vendor == "centos") flags.push_back("bmi2");
  // On x86_64 the list is ["bmi2", "rdtscp"] for centos and ["rdtscp"] for any other vendor.
  flags.push_back("rdtscp");
  return flags;
}

std::optional<OSProfile> Distro::GetOSProfile() const {
  return FindProfile(
      *this, [](const std::string& a, const std::string& b) { return util::EqualFold(a, b); });
}

Result<AvailableVendor> Distro::GetAvailableVendor() const {
  Result<std::string> arch = NormalizeArch(Arch);
  if (!arch.ok()) return arch.error();
  // The text before the first dot: "8.6" gives "8", and a version without a dot is used whole.
  std::string major = Version.substr(0, Version.find('.'));
  std::string name = GetOSName();
  if (name == "neokylin" && Version.starts_with("V7")) major = "V7";
  if (name == "uos" && !MinorVersion.empty()) {
    int64_t minor = 0;
    auto [end, ec] =
        std::from_chars(MinorVersion.data(), MinorVersion.data() + MinorVersion.size(), minor);
    // Only a MinorVersion that is entirely digits can switch the lookup. "1050" gives the key
    // openEuler-<arch>-20, while "1010" or "10a" keeps uos.
    if (ec == std::errc() && end == MinorVersion.data() + MinorVersion.size() && minor >= 1020) {
      name = "openEuler";
      major = "20";
    }
  }
  const auto& profiles = Default().OSProfiles;
  // The key is the name, the normalized architecture and the major version joined by "-".
  auto it = profiles.find(name + "-" + *arch + "-" + major);
  // A row whose OS and Arch are both empty counts as no row.
  if (it == profiles.end() || (it->second.AV.OS.empty() && it->second.AV.Arch.empty())) {
    return UnsuitableOS(*this);
  }
  AvailableVendor av = it->second.AV;
  av.CPU = CPUModel;
  return av;
}

Result<Package> Distro::GetInstallPkg(std::string version) const {
  if (version.empty()) version = "3.0.3";
  // Only one "v" is removed: "vv1" becomes "v1".
  if (version.starts_with("v")) version.erase(0, 1);
  Result<AvailableVendor> av = GetAvailableVendor();
  if (!av.ok()) return av.error();
  std::optional<Package> pkg = av->GetDBPackage(version);
  if (!pkg) return UnsuitableOS(*this);
  return *pkg;
}

std::string Distro::GetPkgManagerName() const {
  if (!PackageManger.empty()) return PackageManger;
  // Unlike GetOSProfile, this match is case-sensitive. When no profile fits, Debian hosts get
  // dpkg, SUSE hosts zypper, and all others rpm.
  auto p = FindProfile(*this, [](const std::string& a, const std::string& b) { return a == b; });
  if (p) return p->PkgManager;
  if (IsDebianSeries()) return "dpkg";
  if (IsSuseSeries()) return "zypper";
  return "rpm";
}

}  // namespace halyx::platform
