#pragma once
// The local metadata store: the record of every cluster that the tool family installed,
// shared on disk with the other tools of the family.
//
//   home/metadata.yml       the Metadata record, rewritten at every start
//   home/cache, home/log    downloads and the internal log ("halyx.log")
//   home/profile            the user's OS profiles
//   data/<cluster>/topology.yml   the cluster's Config; its presence makes a stored cluster
//   data/<cluster>/backup/        every earlier topology.yml, never pruned
//   data/<cluster>/version.yml    the VersionCfg record
//   data/<cluster>/ca, tmp, tavrix.info
//   data/<cluster>/tmp/staging.yml  the hosts' package staging directories of an install
//   data/<cluster>/replaced.yml   the files a running override replaced, until its set-up began
//
// Home is HALYX_HOME or ".halyx" in the user's home directory; data is HALYX_DATA_DIR or
// home/"data" (an empty variable counts as unset).
//
// A cluster name must pass `ValidateName` (and be neither "." nor "..") before the
// Manager turns it into a path: a bad name is coded error 4017 and touches nothing, so no
// name reaches outside the data directory. topology.yml and its backups hold passwords:
// they are 0600 in 0700 directories, and every file is replaced by writing a temporary in
// its directory and renaming it.
//
// `DefaultManager()` is the process-wide Manager, filled by `InitMetadata` at start-up;
// the package functions of the same names as its methods act on it.
//
// Thread safety: `InitMetadata` runs once at start-up before any other thread uses the
// store; afterwards every operation may be called from any thread. Saves of one
// topology.yml are serialised (SaveWithBackup); nothing else is locked, and other tools may
// change the directory at the same time.

#include <sys/types.h>

#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clusterinfo/dbversion/version.h"
#include "internal/config/v1/config.h"
#include "internal/errx/error.h"

namespace halyx::metadata {

inline constexpr std::string_view kMetadataFile = "metadata.yml";
inline constexpr std::string_view kTopologyFile = "topology.yml";
inline constexpr std::string_view kVersionFile = "version.yml";
inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kCADir = "ca";
inline constexpr std::string_view kTmpDir = "tmp";
inline constexpr std::string_view kTavrixFile = "tavrix.info";
inline constexpr std::string_view kStagingFile = "staging.yml";
inline constexpr std::string_view kReplacedFile = "replaced.yml";
inline constexpr std::string_view kLogFile = "halyx.log";
// The data directory's entries of removals under way: this and six letters or digits. The
// "~" keeps them from ever being a cluster name.
inline constexpr std::string_view kRemovedPrefix = ".halyx-removed~";

// Whether a data directory entry is the hidden name of a removal under way.
bool IsRemovedName(std::string_view entry);

// The description of the metadata home ("metadata.yml", keys in this order).
struct Metadata {
  std::string Home;      // "home"
  std::string DataDir;   // "data_dir"
  std::string LogDir;    // "log_dir"
  std::string CacheDir;  // "cache_dir"

  // Writes the record to Home/"metadata.yml" (mode 0664).
  Error Flush() const;
  // Reads the YAML file at `path` into the record; a file that cannot be opened leaves
  // the record as it was without error; a decoding failure is returned.
  Error Load(const std::string& path);

  bool operator==(const Metadata&) const = default;
};

// The record as YAML, and back (missing keys stay empty).
std::string ToYAML(const Metadata& meta);
Result<Metadata> MetadataFromYAML(std::string_view text);

// The longest name one directory entry takes (NAME_MAX).
inline constexpr size_t kMaxClusterNameBytes = 255;

// No error when the name may address a stored cluster: it passes ValidateName, is not "."
// or ".." and has at most kMaxClusterNameBytes bytes; else coded error 4017 with the name.
Error ValidateClusterName(std::string_view cluster);

// The identity of a stored file from one stat: device, inode, size, modification and
// change times.
struct FileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{};
  timespec CTime{};

  bool operator==(const FileStamp& o) const;
  // Whether both times lie more than a second before `now`, so that a later write within
  // the filesystem's timestamp tick still shows as a change.
  bool SettledBefore(const timespec& now) const;
};

// A stored cluster and the stamp of its topology.yml.
struct StoredCluster {
  std::string Name;
  FileStamp Stamp;
};

// The files of a stored cluster that an install rewrites before it changes any host
// (topology.yml, version.yml, host_changes.yml), as they were; none for a file that was not
// there. An override that is refused before it changes a host puts them back, so that the
// stored cluster stays the one on the hosts.
struct ClusterFiles {
  std::optional<std::string> Topology, Version, HostChanges;
};

template <class T>
class Kept;  // kept.h

class Manager : public v1::IMeta {
 public:
  explicit Manager(Metadata* meta);

  Metadata* Meta;  // not owned

  // Home joined with the elements ("halyxd.db" for the key/value store).
  template <class... S>
  std::string Path(const S&... elements) const {
    return PathOf({std::string_view(elements)...});
  }
  // Data, the cluster, then the elements; the result must stay inside the cluster's
  // directory (else 50206 with the path).
  template <class... S>
  Result<std::string> ClusterPath(std::string_view cluster, const S&... elements) const {
    return ClusterPathOf(cluster, {std::string_view(elements)...});
  }
  std::string PathOf(std::initializer_list<std::string_view> elements) const;
  Result<std::string> ClusterPathOf(std::string_view cluster,
                                    std::initializer_list<std::string_view> elements) const;
  Result<std::string> ClusterCAPath(std::string_view cluster) const;
  // data/cluster/"tmp", made (0750, with parents) when missing; 4030 when the cluster is
  // not stored.
  Result<std::string> ClusterTmpPath(std::string_view cluster) const;
  std::string GetLogPath() const;
  std::string GetProfilePath() const;
  // home/"cache"/name and whether that path exists.
  std::pair<std::string, bool> GetCache(std::string_view name) const;
  Result<std::string> GetTavrixMetaPath(std::string_view cluster) const;
  // False for a name that fails validation.
  bool IsTavrixInstalled(std::string_view cluster) const;
  Error LoadOSProfile() const { return {}; }

  // Whether data/cluster/"topology.yml" exists.
  Result<bool> Exist(std::string_view cluster) const;
  // The stored configuration, as stored (nothing decrypted or tidied). 50209 when not
  // stored, 50204 when unreadable, 50102 when not a configuration.
  Result<v1::Config> GetConfig(std::string_view cluster) const;
  // Stores the configuration under its global cluster name, keeping the stored creation
  // time and setting the update time (on `config` itself); the previous topology.yml is
  // kept in "backup".
  Error SaveConfig(v1::Config* config) const;
  // The version record; 50209 when the cluster is not stored.
  Result<dbversion::VersionCfg> GetVersion(std::string_view cluster) const;
  // Writes version.yml (the cluster need not be stored).
  Error SaveVersion(std::string_view cluster, const dbversion::VersionCfg& record) const;
  // Names under the data directory holding a topology.yml, in ascending byte order. A
  // missing data directory gives an empty list. Entries whose names could not address a
  // cluster are passed over.
  Result<std::vector<std::string>> List() const;
  // List's clusters, each with the stamp of its topology.yml; one stat per cluster.
  Result<std::vector<StoredCluster>> ListStamped() const;
  // Every stored configuration by name; the first failure fails the whole listing.
  Result<std::map<std::string, v1::Config>> GetAllClusters();
  // The hosts and users of every stored cluster, read again only for changed files; of one
  // whose configuration cannot be read, those its install record names (v1::StoredUse).
  Result<std::vector<v1::StoredUsePtr>> GetStoredUses() override;
  // Deletes data/cluster with everything in it; a missing one is no error; a bad name is
  // coded error 4017 and removes nothing. The directory first leaves the listing in one
  // rename (to a hidden name, see IsRemovedName), so a removal cut short never leaves a
  // listed cluster with part of its files gone.
  Error Remove(std::string_view cluster) const;
  // The directories an install staged its package in, by host, kept in
  // data/cluster/"tmp"/"staging.yml" from before the upload until the install (or an
  // uninstall) has removed them from the hosts: an install cut short leaves no gigabytes on
  // a host that nothing knows of. Adding needs the cluster stored (4030 otherwise); removing
  // the last entry removes the file, and removing from a cluster no longer stored does
  // nothing. StagingDirs is empty when nothing is recorded.
  Error AddStagingDir(std::string_view cluster, const std::string& host,
                      const std::string& dir) const;
  Error RemoveStagingDir(std::string_view cluster, const std::string& host) const;
  Result<std::map<std::string, std::string>> StagingDirs(std::string_view cluster) const;
  // The cluster's ClusterFiles as they are now; 50209 when the cluster is not stored.
  Result<ClusterFiles> KeepClusterFiles(std::string_view cluster) const;
  // Puts them back: topology.yml as a save does (the file it replaces goes to "backup"), the
  // others replaced, or removed when they were not there.
  Error RestoreClusterFiles(std::string_view cluster, const ClusterFiles& files) const;
  // The files an override replaces, kept in data/cluster/"replaced.yml" (0600, written whole
  // or not at all) from before its save until its set-up begins: a service killed meanwhile
  // finds them at its next start and puts them back. ReplacedFiles answers none when nothing
  // is kept; DropReplacedFiles of nothing kept is no error.
  Error KeepReplacedFiles(std::string_view cluster, const ClusterFiles& files) const;
  Result<std::optional<ClusterFiles>> ReplacedFiles(std::string_view cluster) const;
  Error DropReplacedFiles(std::string_view cluster) const;
  // Removes what an interrupted save or removal of this store left, and only names it makes:
  // its temporary files (".<file>.tmp-XXXXXX") beside metadata.yml, topology.yml,
  // version.yml and in "backup"; directories of cut-short removals; a cluster directory
  // holding no topology.yml and nothing but an empty "backup". Meant for start-up, before
  // anything of this process writes the store. The paths removed; the first failure
  // (the other leftovers still go).
  Result<std::vector<std::string>> RemoveLeftovers() const;

 private:
  Result<std::string> StagingPath(std::string_view cluster) const;

  std::shared_ptr<Kept<v1::StoredUse>> uses_;
};

// The process-wide record and Manager (empty until InitMetadata).
Metadata& DefaultMetadata();
Manager& DefaultManager();

// The home InitMetadata uses: HALYX_HOME, else ".halyx" in the user's home directory.
Result<std::string> DefaultHome();

// Sets up the metadata home: finds the home and data directories, creates home, data,
// cache and log (0700, one level each) when missing, fills DefaultMetadata, installs
// DefaultManager as the configuration model's IMeta and writes metadata.yml.
Error InitMetadata();

// The same operations on DefaultManager.
template <class... S>
std::string Path(const S&... elements) {
  return DefaultManager().Path(elements...);
}
template <class... S>
Result<std::string> ClusterPath(std::string_view cluster, const S&... elements) {
  return DefaultManager().ClusterPath(cluster, elements...);
}
Result<std::string> ClusterCAPath(std::string_view cluster);
Result<std::string> ClusterTmpPath(std::string_view cluster);
Result<std::string> GetTavrixMetaPath(std::string_view cluster);
std::string GetLogPath();
std::string GetProfilePath();
std::pair<std::string, bool> GetCache(std::string_view name);
bool IsTavrixInstalled(std::string_view cluster);
Result<bool> Exist(std::string_view cluster);
Result<v1::Config> GetConfig(std::string_view cluster);
Error SaveConfig(v1::Config* config);
Result<dbversion::VersionCfg> GetVersion(std::string_view cluster);
Error SaveVersion(std::string_view cluster, const dbversion::VersionCfg& record);
Result<std::vector<std::string>> List();
Result<std::map<std::string, v1::Config>> GetAllClusters();
Error Remove(std::string_view cluster);
Result<std::vector<std::string>> RemoveLeftovers();
Error AddStagingDir(std::string_view cluster, const std::string& host, const std::string& dir);
Error RemoveStagingDir(std::string_view cluster, const std::string& host);
Result<std::map<std::string, std::string>> StagingDirs(std::string_view cluster);
Result<ClusterFiles> KeepClusterFiles(std::string_view cluster);
Error RestoreClusterFiles(std::string_view cluster, const ClusterFiles& files);
Error KeepReplacedFiles(std::string_view cluster, const ClusterFiles& files);
Result<std::optional<ClusterFiles>> ReplacedFiles(std::string_view cluster);
Error DropReplacedFiles(std::string_view cluster);

}  // namespace halyx::metadata
