/*
 * Builds the platform registry from compiled-in YAML read through a PlatformSource and from a
 * directory of the user's OS profiles, then installs it. LoadRegistry reads the DB repository
 * list, then the default requires, then the OS profiles (ParseOS attaches those requires), then
 * three more repository lists; a failure of any list or of the requires ends the load with a
 * wrapped error and nothing is installed. Profile failures are only warnings: a bad compiled-in
 * file is skipped, while the first bad user file ends the user walk. Both sources share one list
 * of sequence ids, and a profile whose key already exists replaces the earlier one.
 */
#include "internal/initialize/load_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/errx/errx.h"
#include "internal/logger/logger.h"

namespace halyx::initialize {
namespace {

using platform::AvailableVendor;
using platform::OSProfile;
using platform::PackageMap;
using platform::Registry;

// The operating system's text of an errno value, lower case as Go prints it.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // strerror's "No such file or directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The whole file; a directory fails on its read ("read <path>: is a directory").
Result<std::string> ReadWholeFile(const std::string& path) {
  // Opening a directory succeeds, so the error comes from read as EISDIR.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::New("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<YAML::Node> ParseYAML(std::string_view content) {
  try {
    // YAML::Load throws on malformed input; the exception becomes an Error prefixed "yaml: ".
    return YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

// Reads one compiled-in repository list into `registry`, each row under its key.
Error LoadRepo(const PlatformSource& source, std::string_view path, bool db_list,
               std::map<std::string, PackageMap>& registry) {
  Result<std::string_view> content = source.read(path);
  if (!content.ok()) return content.error();
  Result<YAML::Node> doc = ParseYAML(*content);
  if (!doc.ok()) return doc.error();
  Result<std::vector<AvailableVendor>> rows = platform::DecodeAvailableVendors(*doc);
  if (!rows.ok()) return rows.error();
  for (AvailableVendor& row : *rows) {
    if (db_list) {
      // DB rows without a CPU are stored under "common" before DBKey is built from them; a later
      // row with the same key replaces an earlier one.
      if (row.CPU.empty()) row.CPU = "common";
      registry[row.DBKey()] = std::move(row.Pkgs);
    } else {
      registry[row.TavrixKey()] = std::move(row.Pkgs);
    }
  }
  return {};
}

Error LoadRequires(const PlatformSource& source, Registry& registry) {
  Result<std::string_view> content = source.read("profile/os/requires.yaml");
  if (!content.ok()) return content.error();
  Result<YAML::Node> doc = ParseYAML(*content);
  if (!doc.ok()) return doc.error();
  Result<platform::Requires> req = platform::DecodeRequires(*doc);
  if (!req.ok()) return req.error();
  registry.DefaultRequires = std::move(req).value();
  return {};
}

// The user's profiles: every entry of the directory in byte order of its name; the first
// that cannot be read or parsed ends the walk with its error.
Error WalkUserProfiles(const std::string& dir, std::vector<int64_t>& seen, Registry& registry) {
  struct stat st {};
  // A missing user directory, or a path that is not a directory, means nothing to load, not an
  // error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Errorf("read %s failed: %s", dir, ErrnoText(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorting fixes the walk order regardless of the file system, so which profile wins a shared
  // key, and which file reports a duplicate id, stays the same.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir;
    // A separator is added only when the directory lacks one.
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    Result<std::string> content = ReadWholeFile(path);
    // Subdirectories are not skipped: each fails on its read and ends the walk.
    if (!content.ok()) return errx::Wrap(content.error(), Sprintf("read %s failed", path));
    Result<OSProfile> profile = ParseOS(*content, seen, registry.DefaultRequires);
    if (!profile.ok()) {
      return errx::Wrap(profile.error(), Sprintf("parse os file %s failed", path));
    }
    std::string key = profile->Key();
    registry.OSProfiles[key] = std::move(profile).value();
  }
  return {};
}

Error LoadPlatforms(const PlatformSource& source, Registry& registry,
                    const std::function<void(const std::string&)>& warn) {
  Result<std::vector<embeds::DirEntry>> entries = source.list("profile/os");
  if (!entries.ok()) return entries.error();
  std::vector<int64_t> seen;
  for (const embeds::DirEntry& entry : *entries) {
    // requires.yaml is read separately by LoadRequires, and README.md is not a profile.
    if (entry.is_dir || entry.name == "README.md" || entry.name == "requires.yaml") continue;
    Result<std::string_view> content = source.read("profile/os/" + entry.name);
    if (!content.ok()) {
      warn(Sprintf("read os file %s failed, err: %s", entry.name, content.error()));
      continue;
    }
    Result<OSProfile> profile = ParseOS(*content, seen, registry.DefaultRequires);
    if (!profile.ok()) {
      warn(Sprintf("parse os file %s failed, err: %s", entry.name, profile.error()));
      continue;
    }
    std::string key = profile->Key();
    registry.OSProfiles[key] = std::move(profile).value();
  }
  if (!source.user_dir.empty()) {
    // An error of the user walk becomes a warning; profiles loaded before it stay, and the load
    // still succeeds.
    if (Error err = WalkUserProfiles(source.user_dir, seen, registry); err) {
      warn(err.Message());
    }
  }
  return {};
}

}  // namespace

Result<OSProfile> ParseOS(std::string_view content, std::vector<int64_t>& seen,
                          const platform::Requires& defaults) {
  Result<YAML::Node> doc = ParseYAML(content);
  if (!doc.ok()) return doc.error();
  Result<OSProfile> decoded = platform::DecodeOSProfile(*doc);
  if (!decoded.ok()) return decoded.error();
  OSProfile profile = std::move(decoded).value();
  // The id is recorded before the later checks, so a profile that fails them still claims it: when
  // a file with SeqID 5 fails NormalizeArch, the next file with 5 is reported as duplicated.
  if (std::find(seen.begin(), seen.end(), profile.SeqID) != seen.end()) {
    return Errorf("seqID '%d' duplicated", profile.SeqID);
  }
  seen.push_back(profile.SeqID);
  // The architecture is normalized before Validate and before the caller builds the key from it.
  Result<std::string> arch = platform::NormalizeArch(profile.Arch);
  if (!arch.ok()) return arch.error();
  profile.Arch = std::move(arch).value();
  if (Error err = profile.Validate(); err) return err;
  // Default requires are applied only to a profile that passed validation.
  profile.SetRequires(defaults);
  return profile;
}

Result<Registry> LoadRegistry(const PlatformSource& source) {
  std::function<void(const std::string&)> warn = source.warn;
  // Without a warn callback from the source, warnings go to the logger.
  if (!warn) warn = [](const std::string& text) { logger::Warn(text); };
  Registry registry = platform::NewRegistry();
  // The DB list and the requires load before the profiles, because ParseOS needs the requires.
  if (Error err = LoadRepo(source, "profile/vorelin-repo.yaml", true, registry.DBPackages); err) {
    return errx::Wrap(err, "load vorelin repo");
  }
  if (Error err = LoadRequires(source, registry); err) return errx::Wrap(err, "load requires");
  if (Error err = LoadPlatforms(source, registry, warn); err) {
    return errx::Wrap(err, "load platform");
  }
  if (Error err = LoadRepo(source, "profile/tavrix-repo.yaml", false, registry.TavrixPackages);
      err) {
    return errx::Wrap(err, "load tavrix repo");
  }
  if (Error err =
          LoadRepo(source, "profile/node-exporter-repo.yaml", false, registry.NodeExporterPackages);
      err) {
    return errx::Wrap(err, "load node exporter repo");
  }
  if (Error err =
          LoadRepo(source, "profile/db-exporter-repo.yaml", false, registry.DBExporterPackages);
      err) {
    return errx::Wrap(err, "load db exporter repo");
  }
  return registry;
}

Error LoadPlatformFrom(const std::string& user_os_dir) {
  PlatformSource source;
  // Only the user directory is set; the compiled-in data comes from the source's defaults.
  source.user_dir = user_os_dir;
  Result<Registry> registry = LoadRegistry(source);
  if (!registry.ok()) return registry.error();
  // The registry is installed only after the whole load succeeded.
  platform::Install(std::move(registry).value());
  return {};
}

}  // namespace halyx::initialize
