#include "internal/metadata/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/fsutil.h"
#include "internal/metadata/kept.h"
#include "internal/util/env/env.h"
#include "internal/util/file/file.h"
#include "internal/util/validate.h"

namespace halyx::metadata {

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kWorkDir = 0750;
constexpr mode_t kMetadataMode = 0664;
constexpr mode_t kVersionMode = 0666;

// Whether `path` lies at or under `dir` (both clean).
bool Within(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

// ---- Metadata ----------------------------------------------------------------------------

std::string ToYAML(const Metadata& meta) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "home" << YAML::Value << meta.Home;
  out << YAML::Key << "data_dir" << YAML::Value << meta.DataDir;
  out << YAML::Key << "log_dir" << YAML::Value << meta.LogDir;
  out << YAML::Key << "cache_dir" << YAML::Value << meta.CacheDir;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<Metadata> MetadataFromYAML(std::string_view text) {
  Metadata meta;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (doc.IsNull()) return meta;
    if (!doc.IsMap()) return Error::New("metadata record is not a map");
    struct Field {
      const char* key;
      std::string* value;
    } fields[] = {{"home", &meta.Home},
                  {"data_dir", &meta.DataDir},
                  {"log_dir", &meta.LogDir},
                  {"cache_dir", &meta.CacheDir}};
    for (const auto& f : fields) {
      YAML::Node n = doc[f.key];
      if (!n.IsDefined() || n.IsNull()) continue;
      if (!n.IsScalar()) return Errorf("%s: not a text", f.key);
      *f.value = n.Scalar();
    }
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return meta;
}

Error Metadata::Flush() const {
  return file::WriteFileAtomic(JoinPath({Home, kMetadataFile}), ToYAML(*this),
                               kMetadataMode & ~CurrentUmask());
}

Error Metadata::Load(const std::string& path) {
  auto text = file::ReadContent(path);
  if (!text.ok()) return {};  // nothing to load
  auto meta = MetadataFromYAML(*text);
  if (!meta.ok()) return meta.error();
  *this = *meta;
  return {};
}

// ---- names and paths ---------------------------------------------------------------------

Error ValidateClusterName(std::string_view cluster) {
  // "." and ".." pass the name pattern but address the data directory or its parent.
  if (cluster == "." || cluster == "..") return errx::ErrInvalidName.WithArgs(cluster);
  // A longer name can be no directory entry, so no stored cluster; the file system would
  // answer with its own error naming the path.
  if (cluster.size() > kMaxClusterNameBytes) return errx::ErrInvalidName.WithArgs(cluster);
  return util::ValidateName(cluster);
}

std::string Manager::PathOf(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string_view> all{Meta->Home};
  all.insert(all.end(), elements.begin(), elements.end());
  return JoinPath(all);
}

Result<std::string> Manager::ClusterPathOf(std::string_view cluster,
                                           std::initializer_list<std::string_view> elements) const {
  if (Error err = ValidateClusterName(cluster)) return err;
  std::string dir = JoinPath({Meta->DataDir, cluster});
  std::vector<std::string_view> all{dir};
  all.insert(all.end(), elements.begin(), elements.end());
  std::string path = JoinPath(all);
  if (!Within(path, dir)) return errx::ErrIllegalPathChars.WithArgs(path);
  return path;
}

Result<std::string> Manager::ClusterCAPath(std::string_view cluster) const {
  return ClusterPath(cluster, kCADir);
}

Result<std::string> Manager::ClusterTmpPath(std::string_view cluster) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  if (!*stored) return errx::ErrClusterNotExist.WithArgs(cluster);
  auto path = ClusterPath(cluster, kTmpDir);
  if (!path.ok()) return path;
  if (Error err = file::MkdirAll(*path, kWorkDir)) return err;
  return path;
}

std::string Manager::GetLogPath() const { return JoinPath({Meta->LogDir, kLogFile}); }

std::string Manager::GetProfilePath() const { return Path("profile"); }

std::pair<std::string, bool> Manager::GetCache(std::string_view name) const {
  std::string path = Path("cache", name);
  return {path, Stat(path).ok()};
}

Result<std::string> Manager::GetTavrixMetaPath(std::string_view cluster) const {
  return ClusterPath(cluster, kTavrixFile);
}

bool Manager::IsTavrixInstalled(std::string_view cluster) const {
  auto path = GetTavrixMetaPath(cluster);
  return path.ok() && Stat(*path).ok();
}

// ---- stored clusters ---------------------------------------------------------------------

Result<bool> Manager::Exist(std::string_view cluster) const {
  auto path = ClusterPath(cluster, kTopologyFile);
  if (!path.ok()) return path.error();
  Error err = Stat(*path);
  if (err.ok()) return true;
  if (file::IsNotExist(err)) return false;
  return err;
}

Result<v1::Config> Manager::GetConfig(std::string_view cluster) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  if (!*stored) return errx::ErrClusterNotFound.WithArgs(cluster);
  std::string path = *ClusterPath(cluster, kTopologyFile);
  auto text = file::ReadContent(path);
  if (!text.ok()) return errx::ErrReadConfigFile.WithArgs(path, text.error());
  auto config = v1::ParseYAML(*text);
  if (!config.ok()) return errx::ErrUnmarshalConfig.WithArgs(config.error());
  return config;
}

Error Manager::SaveConfig(v1::Config* config) const {
  if (config == nullptr) return Error::New("nil config when save");
  if (!config->Global || config->Global->ClusterName.empty()) {
    return Error::New("empty cluster name");
  }
  const std::string cluster = config->Global->ClusterName;
  if (Error err = ValidateClusterName(cluster)) return err;

  const v1::Time now = v1::Time::Now();
  auto stored = Exist(cluster);
  if (stored.ok() && *stored) {
    auto old = GetConfig(cluster);
    if (!old.ok()) return old.error();
    config->CreateTime = old->CreateTime;
  } else {
    config->CreateTime = now;
  }
  config->UpdateTime = now;

  std::string dir = *ClusterPath(cluster);
  std::string backup = *ClusterPath(cluster, kBackupDir);
  for (const std::string& d : {dir, backup}) {
    if (Error err = file::MkdirAll(d, kPrivateDir)) return errx::ErrCreateDir.WithArgs(d, err);
  }
  auto text = v1::DumpYAML(*config);
  if (!text.ok()) return errx::ErrMarshalConfig.WithArgs(text.error());
  Error err = file::SaveWithBackup(*ClusterPath(cluster, kTopologyFile), *text, backup);
  if (err) return errx::ErrSaveConfig.WithArgs(err);
  return {};
}

Result<dbversion::VersionCfg> Manager::GetVersion(std::string_view cluster) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  if (!*stored) return errx::ErrClusterNotFound.WithArgs(cluster);
  auto text = file::ReadContent(*ClusterPath(cluster, kVersionFile));
  if (!text.ok()) return text.error();
  auto record = dbversion::FromYAML(*text);
  if (!record.ok()) return Wrap(record.error(), "unmarshal version cfg");
  return record;
}

Error Manager::SaveVersion(std::string_view cluster, const dbversion::VersionCfg& record) const {
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  if (Error err = file::MkdirAll(*dir, kPrivateDir)) return errx::ErrCreateDir.WithArgs(*dir, err);
  return file::WriteFileAtomic(*ClusterPath(cluster, kVersionFile), dbversion::ToYAML(record),
                               kVersionMode & ~CurrentUmask());
}

bool FileStamp::operator==(const FileStamp& o) const {
  return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
         MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
         CTime.tv_nsec == o.CTime.tv_nsec;
}

bool FileStamp::SettledBefore(const timespec& now) const {
  return MTime.tv_sec + 1 < now.tv_sec && CTime.tv_sec + 1 < now.tv_sec;
}

Manager::Manager(Metadata* meta)
    : Meta(meta), uses_(std::make_shared<Kept<v1::StoredUse>>(v1::StoredUseOf)) {}

Result<std::vector<std::string>> Manager::List() const {
  auto stored = ListStamped();
  if (!stored.ok()) return stored.error();
  std::vector<std::string> names;
  names.reserve(stored->size());
  for (auto& s : *stored) names.push_back(std::move(s.Name));
  logger::Debugf("read cluster file list: %s", names);
  return names;
}

Result<std::vector<StoredCluster>> Manager::ListStamped() const {
  // Names are read and each topology stat'ed relative to the open directory: the path walks
  // were most of a listing's cost.
  int fd = ::open(Meta->DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
  if (!dir) {
    const int open_errno = errno;
    if (fd >= 0) ::close(fd);
    // The store's usual answers: none for a missing directory, else the reading error.
    auto entries = file::ListDir(Meta->DataDir);
    if (!entries.ok() && file::IsNotExist(entries.error())) return std::vector<StoredCluster>{};
    if (!entries.ok()) return entries.error();
    return Errorf("open dir %s: %s", Meta->DataDir, std::strerror(open_errno));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Errorf("read dir %s: %s", Meta->DataDir, std::strerror(errno));
      break;
    }
    std::string_view n = e->d_name;
    // A name the store could not address is no cluster of ours.
    if (n == "." || n == ".." || ValidateClusterName(n)) continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  const std::string topology = "/" + std::string(kTopologyFile);
  std::vector<StoredCluster> out;
  out.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), (name + topology).c_str(), &st, 0) != 0) continue;
    out.push_back(
        {std::move(name), FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}});
  }
  return out;
}

Result<std::vector<v1::StoredUsePtr>> Manager::GetStoredUses() { return uses_->Read(*this); }

Result<std::map<std::string, v1::Config>> Manager::GetAllClusters() {
  auto names = List();
  if (!names.ok()) return names.error();
  std::map<std::string, v1::Config> all;
  for (const std::string& name : *names) {
    auto config = GetConfig(name);
    if (!config.ok()) return config.error();
    all.emplace(name, std::move(*config));
  }
  return all;
}

Error Manager::Remove(std::string_view cluster) const {
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  return RemoveAll(*dir);
}

// ---- the process-wide store ---------------------------------------------------------------

Metadata& DefaultMetadata() {
  static Metadata meta;
  return meta;
}

Manager& DefaultManager() {
  static Manager manager(&DefaultMetadata());
  return manager;
}

Result<std::string> DefaultHome() {
  auto user_home = CurrentUserHome();
  if (!user_home.ok()) return Wrap(user_home.error(), "get current user");
  return env::GetEnvFallback("HALYX_HOME", JoinPath({*user_home, ".halyx"}));
}

Error InitMetadata() {
  auto home = DefaultHome();
  if (!home.ok()) return home.error();
  logger::Debugf("metadata home: %s", *home);
  Metadata meta;
  meta.Home = *home;
  meta.DataDir = env::GetEnvFallback("HALYX_DATA_DIR", JoinPath({meta.Home, "data"}));
  meta.CacheDir = JoinPath({meta.Home, "cache"});
  meta.LogDir = JoinPath({meta.Home, "log"});
  for (const std::string& dir : {meta.Home, meta.DataDir, meta.CacheDir, meta.LogDir}) {
    if (Error err = MakeDirIfMissing(dir, kPrivateDir)) {
      return Wrap(err, Sprintf("make dir %q", dir));
    }
  }
  DefaultMetadata() = meta;
  v1::InitIMeta(&DefaultManager());
  return DefaultMetadata().Flush();
}

// ---- package functions ---------------------------------------------------------------------

Result<std::string> ClusterCAPath(std::string_view c) { return DefaultManager().ClusterCAPath(c); }
Result<std::string> ClusterTmpPath(std::string_view c) {
  return DefaultManager().ClusterTmpPath(c);
}
Result<std::string> GetTavrixMetaPath(std::string_view c) {
  return DefaultManager().GetTavrixMetaPath(c);
}
std::string GetLogPath() { return DefaultManager().GetLogPath(); }
std::string GetProfilePath() { return DefaultManager().GetProfilePath(); }
std::pair<std::string, bool> GetCache(std::string_view n) { return DefaultManager().GetCache(n); }
bool IsTavrixInstalled(std::string_view c) { return DefaultManager().IsTavrixInstalled(c); }
Result<bool> Exist(std::string_view c) { return DefaultManager().Exist(c); }
Result<v1::Config> GetConfig(std::string_view c) { return DefaultManager().GetConfig(c); }
Error SaveConfig(v1::Config* config) { return DefaultManager().SaveConfig(config); }
Result<dbversion::VersionCfg> GetVersion(std::string_view c) {
  return DefaultManager().GetVersion(c);
}
Error SaveVersion(std::string_view c, const dbversion::VersionCfg& r) {
  return DefaultManager().SaveVersion(c, r);
}
Result<std::vector<std::string>> List() { return DefaultManager().List(); }
Result<std::map<std::string, v1::Config>> GetAllClusters() {
  return DefaultManager().GetAllClusters();
}
Error Remove(std::string_view c) { return DefaultManager().Remove(c); }

}  // namespace halyx::metadata
