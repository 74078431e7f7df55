/*
 * Keeps the tool's metadata home and, under its data directory, one directory per cluster. Each
 * holds topology.yml and its backups, a version record, a host-changes record, a replaced-files
 * record and a tmp directory with the staging record. Manager builds cluster paths from a
 * validated name and checks that they stay inside the cluster's directory, and its read and write
 * methods build on Exist and the shared file utilities' atomic writers. Remove and RemoveLeftovers
 * work as a pair: Remove first renames a cluster to a hidden name, and the sweep at a later start
 * deletes such names along with stray temporary files. The package functions act on
 * DefaultManager, whose record InitMetadata fills in.
 */
#include "internal/metadata/metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/fsutil.h"
#include "internal/metadata/kept.h"
#include "internal/util/env/env.h"
#include "internal/util/file/file.h"
#include "internal/util/path.h"
#include "internal/util/validate.h"

namespace halyx::metadata {

namespace {

// kPrivateDir is for the home, data and cluster directories and kWorkDir for a cluster's tmp
// directory; the two file modes are reduced by the umask when written.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kWorkDir = 0750;
constexpr mode_t kMetadataMode = 0664;
constexpr mode_t kVersionMode = 0666;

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
  // A newline is appended after the emitter's text, so the record ends in "\n", as the tests
  // expect.
  return std::string(out.c_str()) + "\n";
}

Result<Metadata> MetadataFromYAML(std::string_view text) {
  Metadata meta;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    // An empty document gives an all-empty record, not an error.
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
      // A missing or null key leaves its field empty: a record with only home gives an empty
      // DataDir.
      if (!n.IsDefined() || n.IsNull()) continue;
      if (!n.IsScalar()) return Errorf("%s: not a text", f.key);
      *f.value = n.Scalar();
    }
  } catch (const std::exception& e) {
    // yaml-cpp throws on malformed text such as "home: [x", and the exception becomes the error.
    return Error::New(e.what());
  }
  return meta;
}

Error Metadata::Flush() const {
  // Written atomically to Home/metadata.yml with 0664 less the umask.
  return file::WriteFileAtomic(JoinPath({Home, kMetadataFile}), ToYAML(*this),
                               kMetadataMode & ~CurrentUmask());
}

Error Metadata::Load(const std::string& path) {
  auto text = file::ReadContent(path);
  // Any read failure, not only a missing file, counts as nothing to load and leaves the record
  // unchanged.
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
  // The home comes first, so Path("cache", "x") gives Home/cache/x after cleaning.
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
  // JoinPath resolves "..", so elements can climb out of the cluster's directory: cluster "c" with
  // "../d" gives DataDir/d, which is rejected here.
  if (!util::Within(path, dir)) return errx::ErrIllegalPathChars.WithArgs(path);
  return path;
}

Result<std::string> Manager::ClusterCAPath(std::string_view cluster) const {
  return ClusterPath(cluster, kCADir);
}

Result<std::string> Manager::ClusterTmpPath(std::string_view cluster) const {
  // The tmp directory is given only to a stored cluster, and is made with 0750 on first use.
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
  // Any stat failure counts as no cache entry.
  return {path, Stat(path).ok()};
}

Result<std::string> Manager::GetTavrixMetaPath(std::string_view cluster) const {
  return ClusterPath(cluster, kTavrixFile);
}

bool Manager::IsTavrixInstalled(std::string_view cluster) const {
  auto path = GetTavrixMetaPath(cluster);
  // A bad name counts as not installed, as does a missing file.
  return path.ok() && Stat(*path).ok();
}

// ---- stored clusters ---------------------------------------------------------------------

Result<bool> Manager::Exist(std::string_view cluster) const {
  auto path = ClusterPath(cluster, kTopologyFile);
  if (!path.ok()) return path.error();
  Error err = Stat(*path);
  if (err.ok()) return true;
  // A missing topology file means not stored; other stat errors, such as a denied permission, are
  // returned.
  if (file::IsNotExist(err)) return false;
  return err;
}

Result<v1::Config> Manager::GetConfig(std::string_view cluster) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  if (!*stored) return errx::ErrClusterNotFound.WithArgs(cluster);
  // Exist has already resolved this same path, so the result is used without a check.
  std::string path = *ClusterPath(cluster, kTopologyFile);
  // A file that cannot be read is named with its cluster: the reader may meet it in a list
  // of many, or in a route of another cluster's name.
  auto text = file::ReadContent(path);
  if (!text.ok()) {
    return Wrap(errx::ErrReadConfigFile.WithArgs(path, text.error()),
                errx::Sprintf("cluster %q", cluster));
  }
  auto config = v1::ParseYAML(*text);
  if (!config.ok()) {
    return Wrap(errx::ErrUnmarshalConfig.WithArgs(config.error()),
                errx::Sprintf("cluster %q, %s", cluster, path));
  }
  return config;
}

Error Manager::SaveConfig(v1::Config* config) const {
  if (config == nullptr) return Error::New("nil config when save");
  // Global must be set and named, because the name decides the cluster's directory.
  if (!config->Global || config->Global->ClusterName.empty()) {
    return Error::New("empty cluster name");
  }
  const std::string cluster = config->Global->ClusterName;
  if (Error err = ValidateClusterName(cluster)) return err;

  const v1::Time now = v1::Time::Now();
  auto stored = Exist(cluster);
  // An error from Exist is treated like a new cluster, and the create time becomes now.
  if (stored.ok() && *stored) {
    auto old = GetConfig(cluster);
    // A stored configuration that cannot be read stops the save, so its create time is never
    // overwritten.
    if (!old.ok()) return old.error();
    config->CreateTime = old->CreateTime;
  } else {
    config->CreateTime = now;
  }
  // Both times are written into the caller's config, which then matches what is stored.
  config->UpdateTime = now;

  std::string dir = *ClusterPath(cluster);
  std::string backup = *ClusterPath(cluster, kBackupDir);
  // The backup directory must exist before SaveWithBackup is given it.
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
  // A missing version file returns the read error, unlike a missing cluster, which gives
  // ErrClusterNotFound.
  auto text = file::ReadContent(*ClusterPath(cluster, kVersionFile));
  if (!text.ok()) return text.error();
  auto record = dbversion::FromYAML(*text);
  if (!record.ok()) return Wrap(record.error(), "unmarshal version cfg");
  return record;
}

Error Manager::SaveVersion(std::string_view cluster, const dbversion::VersionCfg& record) const {
  // Unlike GetVersion, this needs no stored cluster: the directory is made if it is missing.
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  if (Error err = file::MkdirAll(*dir, kPrivateDir)) return errx::ErrCreateDir.WithArgs(*dir, err);
  return file::WriteFileAtomic(*ClusterPath(cluster, kVersionFile), dbversion::ToYAML(record),
                               kVersionMode & ~CurrentUmask());
}

bool FileStamp::operator==(const FileStamp& o) const {
  // All seven fields must match: a rename changes the inode and any write changes the change time.
  return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
         MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
         CTime.tv_nsec == o.CTime.tv_nsec;
}

bool FileStamp::SettledBefore(const timespec& now) const {
  // Both whole seconds must be more than one before now: an mtime second of 100 passes at now 102
  // but not at 101.
  return MTime.tv_sec + 1 < now.tv_sec && CTime.tv_sec + 1 < now.tv_sec;
}

Manager::Manager(Metadata* meta)
    : Meta(meta), uses_(std::make_shared<Kept<v1::StoredUse>>(v1::StoredUseOf)) {}

Result<std::vector<std::string>> Manager::List() const {
  auto stored = ListStamped();
  if (!stored.ok()) return stored.error();
  std::vector<std::string> names;
  names.reserve(stored->size());
  // Names keep ListStamped's ascending order.
  for (auto& s : *stored) names.push_back(std::move(s.Name));
  logger::Debugf("read cluster file list: %s", names);
  return names;
}

Result<std::vector<StoredCluster>> Manager::ListStamped() const {
  // Names are read and each topology stat'ed relative to the open directory: the path walks
  // were most of a listing's cost.
  int fd = ::open(Meta->DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success fdopendir owns fd and closedir closes it; on failure fd stays open and is closed
  // below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
  if (!dir) {
    // Saved before close and ListDir can overwrite errno.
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
    // readdir returns null both at the end and on an error, so errno is cleared to tell the two
    // apart.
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
  // Kept::Read's pruning relies on this ascending order.
  std::sort(names.begin(), names.end());
  const std::string topology = "/" + std::string(kTopologyFile);
  std::vector<StoredCluster> out;
  out.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    // Follows links; a directory without a topology.yml, or any stat failure, is left out as no
    // stored cluster.
    if (::fstatat(::dirfd(dir.get()), (name + topology).c_str(), &st, 0) != 0) continue;
    out.push_back(
        {std::move(name), FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}});
  }
  return out;
}

Result<std::vector<v1::StoredUsePtr>> Manager::GetStoredUses() {
  std::vector<Kept<v1::StoredUse>::Unreadable> unreadable;
  // Configurations that cannot be read are collected instead of failing the answer.
  auto uses = uses_->Read(*this, &unreadable);
  if (!uses.ok()) return uses.error();
  // An unreadable configuration must not stop every create: its install record still names
  // the hosts and users the cluster took.
  for (const auto& [name, err] : unreadable) {
    v1::StoredUse use{name, {}, err.Message(), false};
    auto path = ClusterPath(name, kHostChangesFile);
    auto text = path.ok() ? file::ReadContent(*path) : Result<std::string>(path.error());
    auto record = text.ok() ? HostChangesFromYAML(*text) : Result<HostChanges>(text.error());
    // FromRecord is set only when host_changes.yml exists and parses; otherwise the entry carries
    // just the name and the error text.
    if (record.ok()) {
      use.FromRecord = true;
      for (const auto& [host, change] : record->Hosts) {
        // The set merges Nodes and Users so each user appears once per host: Nodes {a} and Users
        // {a, b} give (host, a) and (host, b).
        std::set<std::string> users(change.Nodes.begin(), change.Nodes.end());
        users.insert(change.Users.begin(), change.Users.end());
        for (const std::string& user : users) use.HostUsers.emplace_back(host, user);
      }
    }
    // upper_bound by name keeps the combined list in ascending order.
    uses->insert(std::upper_bound(
                     uses->begin(), uses->end(), name,
                     [](const std::string& n, const v1::StoredUsePtr& u) { return n < u->Name; }),
                 std::make_shared<const v1::StoredUse>(std::move(use)));
  }
  return uses;
}

Result<std::map<std::string, v1::Config>> Manager::GetAllClusters() {
  auto names = List();
  if (!names.ok()) return names.error();
  std::map<std::string, v1::Config> all;
  for (const std::string& name : *names) {
    auto config = GetConfig(name);
    // One unreadable configuration fails the whole map, unlike GetStoredUses.
    if (!config.ok()) return config.error();
    all.emplace(name, std::move(*config));
  }
  return all;
}

Error Manager::Remove(std::string_view cluster) const {
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  // Out of the listing in one step, then deleted: a kill part way leaves a hidden name that
  // the next start removes (RemoveLeftovers), never a listed cluster with files missing.
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0) {
    // Removing a cluster that is not there succeeds.
    return errno == ENOENT ? Error() : file::MakeSysError("lstat", *dir, errno);
  }
  // mkdtemp fills the six X's and makes an empty directory, the target of the rename, with a name
  // that IsRemovedName accepts.
  std::string hidden = JoinPath({Meta->DataDir, kRemovedPrefix}) + "XXXXXX";
  if (::mkdtemp(hidden.data()) == nullptr) return file::MakeSysError("mkdir", hidden, errno);
  // A directory renamed onto an empty one replaces it.
  if (::rename(dir->c_str(), hidden.c_str()) != 0) {
    const int code = errno;
    (void)::rmdir(hidden.c_str());
    if (code == ENOENT) return {};
    return file::MakeSysError("rename", *dir, code);
  }
  // After the rename the cluster is no longer listed, so a failed delete only warns.
  if (Error err = RemoveAll(hidden); err) {
    // Forgotten already; what is left goes at the next start.
    logger::WithField("error", err.Message())->Warnf("remove %s", hidden);
  }
  return {};
}

// ---- staging directories on the hosts ------------------------------------------------------

namespace {

// One writer at a time of any cluster's staging record: the distribution jobs of one install
// run in parallel.
std::mutex staging_mu;

Result<std::map<std::string, std::string>> ReadStaging(const std::string& path) {
  auto text = file::ReadContent(path);
  if (!text.ok()) {
    // No staging record means no directories.
    if (file::IsNotExist(text.error())) return std::map<std::string, std::string>{};
    return text.error();
  }
  std::map<std::string, std::string> dirs;
  try {
    YAML::Node doc = YAML::Load(*text);
    if (doc.IsNull()) return dirs;
    // A document that is not a map, such as a list, is an error.
    if (!doc.IsMap()) return Errorf("%s: not a map", path);
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) return Errorf("%s: not a text", path);
      dirs[kv.first.Scalar()] = kv.second.Scalar();
    }
  } catch (const std::exception& e) {
    return Errorf("%s: %s", path, e.what());
  }
  return dirs;
}

Error WriteStaging(const std::string& path, const std::map<std::string, std::string>& dirs) {
  // An empty map deletes the file instead of writing an empty record.
  if (dirs.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return file::MakeSysError("unlink", path, errno);
    }
    return {};
  }
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [host, dir] : dirs) out << YAML::Key << host << YAML::Value << dir;
  out << YAML::EndMap;
  return file::WriteFileAtomic(path, std::string(out.c_str()) + "\n", 0600);
}

}  // namespace

Result<std::string> Manager::StagingPath(std::string_view cluster) const {
  auto dir = ClusterTmpPath(cluster);
  if (!dir.ok()) return dir.error();
  // Goes through ClusterTmpPath, so the cluster must be stored and its tmp directory is made.
  return JoinPath({*dir, kStagingFile});
}

Error Manager::AddStagingDir(std::string_view cluster, const std::string& host,
                             const std::string& dir) const {
  auto path = StagingPath(cluster);
  if (!path.ok()) return path.error();
  // The read-modify-write runs under staging_mu so that parallel adds in this process do not lose
  // each other's entries.
  std::lock_guard lock(staging_mu);
  auto dirs = ReadStaging(*path);
  if (!dirs.ok()) return dirs.error();
  (*dirs)[host] = dir;
  return WriteStaging(*path, *dirs);
}

Error Manager::RemoveStagingDir(std::string_view cluster, const std::string& host) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  // Checked first because StagingPath would fail with ErrClusterNotExist for a cluster that is
  // gone.
  if (!*stored) return {};  // forgotten with the cluster
  auto path = StagingPath(cluster);
  if (!path.ok()) return path.error();
  std::lock_guard lock(staging_mu);
  auto dirs = ReadStaging(*path);
  if (!dirs.ok()) return dirs.error();
  // A host with no entry leaves the file unwritten.
  if (dirs->erase(host) == 0) return {};
  return WriteStaging(*path, *dirs);
}

Result<std::map<std::string, std::string>> Manager::StagingDirs(std::string_view cluster) const {
  // Uses ClusterPath directly: no stored cluster is needed and nothing is made, and a missing file
  // gives an empty map.
  auto path = ClusterPath(cluster, kTmpDir, kStagingFile);
  if (!path.ok()) return path.error();
  std::lock_guard lock(staging_mu);
  return ReadStaging(*path);
}

namespace {

// Whether `entry` is a temporary file that WriteFileAtomic or SaveWithBackup made for a file
// named by `base_ok`: "." + base + ".tmp-" + six letters or digits (mkostemp's).
template <class Pred>
bool IsTempFileOf(std::string_view entry, Pred base_ok) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kRandom = 6;
  // The shortest match is 13 bytes: dot, one base byte, ".tmp-" and six random bytes, as in
  // ".topology.yml.tmp-a1B2c3".
  if (entry.size() < 1 + kMark.size() + kRandom + 1 || entry.front() != '.') return false;
  std::string_view random = entry.substr(entry.size() - kRandom);
  if (!std::all_of(random.begin(), random.end(),
                   [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; })) {
    return false;
  }
  // Drops the leading dot and the random tail: ".topology.yml.tmp-a1B2c3" leaves
  // "topology.yml.tmp-".
  std::string_view rest = entry.substr(1, entry.size() - 1 - kRandom);
  if (!rest.ends_with(kMark)) return false;
  return base_ok(rest.substr(0, rest.size() - kMark.size()));
}

bool IsBackupName(std::string_view base) {
  // Backup files are named topology-*.yml.
  return base.starts_with("topology-") && base.ends_with(".yml");
}

// Removes the entries of `dir` that `leftover` names; the first failure, the rest still go.
template <class Pred>
Error RemoveEntries(const std::string& dir, Pred leftover, std::vector<std::string>* removed) {
  auto names = file::ListDir(dir);
  // A missing directory has nothing to remove.
  if (!names.ok()) return file::IsNotExist(names.error()) ? Error() : names.error();
  Error first;
  for (const std::string& name : *names) {
    if (!leftover(name)) continue;
    std::string path = JoinPath({dir, name});
    Error err = RemoveAll(path);
    if (err && first.ok()) first = err;
    // Only paths actually removed are reported.
    if (!err) removed->push_back(path);
  }
  return first;
}

}  // namespace

Result<std::vector<std::string>> Manager::RemoveLeftovers() const {
  std::vector<std::string> removed;
  Error first;
  // Keeps the first error while the sweep goes on.
  auto note = [&first](Error err) {
    if (err && first.ok()) first = std::move(err);
  };
  // In the home, only temporary files of metadata.yml go.
  note(RemoveEntries(
      Meta->Home,
      [](std::string_view n) {
        return IsTempFileOf(n, [](std::string_view b) { return b == kMetadataFile; });
      },
      &removed));
  auto names = file::ListDir(Meta->DataDir);
  // A missing data directory is fine; any other listing failure stops the sweep after the home is
  // done.
  if (!names.ok() && !file::IsNotExist(names.error())) return names.error();
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    const std::string path = JoinPath({Meta->DataDir, name});
    // A cluster hidden by Remove is deleted whole.
    if (IsRemovedName(name)) {
      Error err = RemoveAll(path);
      note(err);
      if (!err) removed.push_back(path);
      continue;
    }
    // Invalid names and non-directories are not cluster directories and are passed over.
    if (ValidateClusterName(name) || !file::IsDir(path)) continue;
    note(RemoveEntries(
        path,
        [](std::string_view n) {
          return IsTempFileOf(n, [](std::string_view b) {
            return b == kTopologyFile || b == kVersionFile || b == kHostChangesFile ||
                   b == kReplacedFile;
          });
        },
        &removed));
    note(RemoveEntries(
        JoinPath({path, kTmpDir}),
        [](std::string_view n) {
          return IsTempFileOf(n, [](std::string_view b) { return b == kStagingFile; });
        },
        &removed));
    const std::string backup = JoinPath({path, kBackupDir});
    note(RemoveEntries(
        backup, [](std::string_view n) { return IsTempFileOf(n, IsBackupName); }, &removed));
    // A cluster directory that a cut-short first save left with nothing in it but an empty
    // backup directory goes; anything more (backups, a version record, certificates) stays.
    if (file::IsExist(JoinPath({path, kTopologyFile}))) continue;
    // rmdir fails on a non-empty directory, so only empty ones go; the backup goes first so that
    // the cluster directory can then be empty.
    if (::rmdir(backup.c_str()) == 0) removed.push_back(backup);
    if (::rmdir(path.c_str()) == 0) removed.push_back(path);
  }
  // Any failure returns the error and drops the list of what was removed.
  if (first) return first;
  return removed;
}

bool IsRemovedName(std::string_view entry) {
  if (!entry.starts_with(kRemovedPrefix)) return false;
  std::string_view random = entry.substr(kRemovedPrefix.size());
  // Exactly six letters or digits must follow the prefix, as left by mkdtemp's template.
  return random.size() == 6 && std::all_of(random.begin(), random.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) != 0;
         });
}

// ---- the process-wide store ---------------------------------------------------------------

Metadata& DefaultMetadata() {
  // Manager keeps a pointer to this object, so InitMetadata's assignment into it reaches
  // DefaultManager.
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
  // The user lookup runs first, so a failing lookup fails even when HALYX_HOME is set.
  return env::GetEnvFallback("HALYX_HOME", JoinPath({*user_home, ".halyx"}));
}

Error InitMetadata() {
  auto home = DefaultHome();
  if (!home.ok()) return home.error();
  logger::Debugf("metadata home: %s", *home);
  Metadata meta;
  meta.Home = *home;
  // The data directory may lie outside the home.
  meta.DataDir = env::GetEnvFallback("HALYX_DATA_DIR", JoinPath({meta.Home, "data"}));
  meta.CacheDir = JoinPath({meta.Home, "cache"});
  meta.LogDir = JoinPath({meta.Home, "log"});
  // The home is made first because the default directories sit inside it; each is one level, and
  // any failure returns before the store changes.
  for (const std::string& dir : {meta.Home, meta.DataDir, meta.CacheDir, meta.LogDir}) {
    if (Error err = MakeDirIfMissing(dir, kPrivateDir)) {
      return Wrap(err, Sprintf("make dir %q", dir));
    }
  }
  // Takes effect only after every directory exists.
  DefaultMetadata() = meta;
  v1::InitIMeta(&DefaultManager());
  // The record is written last; a failed write is returned with the new store already in effect.
  return DefaultMetadata().Flush();
}

// ---- package functions ---------------------------------------------------------------------

Result<std::string> ClusterCAPath(std::string_view c) { return DefaultManager().ClusterCAPath(c); }
// Each package function forwards to DefaultManager with the same arguments.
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
Result<std::vector<std::string>> RemoveLeftovers() { return DefaultManager().RemoveLeftovers(); }
Error AddStagingDir(std::string_view c, const std::string& host, const std::string& dir) {
  return DefaultManager().AddStagingDir(c, host, dir);
}
Error RemoveStagingDir(std::string_view c, const std::string& host) {
  return DefaultManager().RemoveStagingDir(c, host);
}
Result<std::map<std::string, std::string>> StagingDirs(std::string_view c) {
  return DefaultManager().StagingDirs(c);
}

// ---- a stored cluster's files, kept aside and put back -----------------------------------

namespace {

// The file's content, none when it is not there.
Result<std::optional<std::string>> ReadIfThere(const std::string& path) {
  auto text = file::ReadContent(path);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  // A missing file gives no content instead of an error.
  if (file::IsNotExist(text.error())) return std::optional<std::string>();
  return text.error();
}

// `path` holding `content` again (mode `mode`), or gone when there was none.
Error PutBack(const std::string& path, const std::optional<std::string>& content, mode_t mode) {
  if (content) return file::WriteFileAtomic(path, *content, mode);
  // No content means the file must be gone; one already missing is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return file::MakeSysError("unlink", path, errno);
  }
  return {};
}

}  // namespace

Result<ClusterFiles> Manager::KeepClusterFiles(std::string_view cluster) const {
  auto stored = Exist(cluster);
  if (!stored.ok()) return stored.error();
  if (!*stored) return errx::ErrClusterNotFound.WithArgs(cluster);
  ClusterFiles kept;
  struct {
    std::string_view name;
    std::optional<std::string>* into;
  } files[] = {{kTopologyFile, &kept.Topology},
               {kVersionFile, &kept.Version},
               {kHostChangesFile, &kept.HostChanges}};
  for (const auto& f : files) {
    // A missing version or host-changes file is kept as no content.
    auto text = ReadIfThere(*ClusterPath(cluster, f.name));
    if (!text.ok()) return text.error();
    *f.into = std::move(*text);
  }
  return kept;
}

Error Manager::RestoreClusterFiles(std::string_view cluster, const ClusterFiles& files) const {
  auto dir = ClusterPath(cluster);
  if (!dir.ok()) return dir.error();
  const std::string backup = *ClusterPath(cluster, kBackupDir);
  for (const std::string& d : {*dir, backup}) {
    if (Error err = file::MkdirAll(d, kPrivateDir)) return errx::ErrCreateDir.WithArgs(d, err);
  }
  // Topology goes last: Exist and ListStamped count a cluster as stored by its topology file, so
  // it shows as stored only once the other files are back.
  if (Error err = PutBack(*ClusterPath(cluster, kVersionFile), files.Version,
                          kVersionMode & ~CurrentUmask())) {
    return Wrap(err, "put back version.yml");
  }
  if (Error err = PutBack(*ClusterPath(cluster, kHostChangesFile), files.HostChanges, 0600)) {
    return Wrap(err, "put back host_changes.yml");
  }
  const std::string topology = *ClusterPath(cluster, kTopologyFile);
  if (!files.Topology) {
    // Without a kept topology the file is deleted, so the cluster is no longer stored, although
    // its directories remain.
    return Wrap(PutBack(topology, std::nullopt, 0600), "put back topology.yml");
  }
  if (Error err = file::SaveWithBackup(topology, *files.Topology, backup)) {
    return errx::ErrSaveConfig.WithArgs(err);
  }
  return {};
}

namespace {

// The keys of replaced.yml, one per file; a file that was not there has no key.
struct ReplacedKey {
  const char* key;
  // A member pointer lets the same table drive both the writing and the reading of replaced.yml.
  std::optional<std::string> ClusterFiles::*file;
};
constexpr ReplacedKey kReplacedKeys[] = {{"topology", &ClusterFiles::Topology},
                                         {"version", &ClusterFiles::Version},
                                         {"host_changes", &ClusterFiles::HostChanges}};

}  // namespace

Error Manager::KeepReplacedFiles(std::string_view cluster, const ClusterFiles& files) const {
  auto path = ClusterPath(cluster, kReplacedFile);
  if (!path.ok()) return path.error();
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const ReplacedKey& k : kReplacedKeys) {
    const auto& text = files.*k.file;
    // Double-quoted, so multi-line file content is written as one escaped scalar and read back
    // unchanged.
    if (text) out << YAML::Key << k.key << YAML::Value << YAML::DoubleQuoted << *text;
  }
  out << YAML::EndMap;
  // An emitter error is reported before anything is written.
  if (!out.good()) return Errorf("%s: %s", *path, out.GetLastError());
  return file::WriteFileAtomic(*path, std::string(out.c_str()) + "\n", 0600);
}

Result<std::optional<ClusterFiles>> Manager::ReplacedFiles(std::string_view cluster) const {
  auto path = ClusterPath(cluster, kReplacedFile);
  if (!path.ok()) return path.error();
  auto text = ReadIfThere(*path);
  if (!text.ok()) return text.error();
  // No file means nothing is kept, not an error.
  if (!*text) return std::optional<ClusterFiles>();
  ClusterFiles files;
  try {
    YAML::Node doc = YAML::Load(**text);
    // An empty file is not a map either, so it is an error here.
    if (!doc.IsMap()) return Errorf("%s: not a map", *path);
    for (const ReplacedKey& k : kReplacedKeys) {
      YAML::Node n = doc[k.key];
      // An absent key leaves that file as not there.
      if (!n.IsDefined()) continue;
      if (!n.IsScalar()) return Errorf("%s: %s: not a text", *path, k.key);
      files.*k.file = n.Scalar();
    }
  } catch (const std::exception& e) {
    return Errorf("%s: %s", *path, e.what());
  }
  // What is kept is always of a stored cluster.
  if (!files.Topology) return Errorf("%s: no topology", *path);
  return std::optional<ClusterFiles>(std::move(files));
}

Error Manager::DropReplacedFiles(std::string_view cluster) const {
  auto path = ClusterPath(cluster, kReplacedFile);
  if (!path.ok()) return path.error();
  // A file already gone is no error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return file::MakeSysError("unlink", *path, errno);
  }
  return {};
}

// These forward to DefaultManager in the same way.
Result<ClusterFiles> KeepClusterFiles(std::string_view c) {
  return DefaultManager().KeepClusterFiles(c);
}
Error RestoreClusterFiles(std::string_view c, const ClusterFiles& files) {
  return DefaultManager().RestoreClusterFiles(c, files);
}
Error KeepReplacedFiles(std::string_view c, const ClusterFiles& files) {
  return DefaultManager().KeepReplacedFiles(c, files);
}
Result<std::optional<ClusterFiles>> ReplacedFiles(std::string_view c) {
  return DefaultManager().ReplacedFiles(c);
}
Error DropReplacedFiles(std::string_view c) { return DefaultManager().DropReplacedFiles(c); }

}  // namespace halyx::metadata
