#pragma once
// The logic behind the API routes that is more than one call: the background install
// started by the create route with its deploy status (kept in the service's store and in
// a copy in memory), the stored create request (deploy form), the paged cluster list and
// the host check run for the API.
//
// Store keys: "/<name>/deploystatus" (the JSON of the DeployStatus) and
// "/<name>/deployform" (the create request, passwords encrypted). Only names that pass
// metadata::ValidateClusterName are used as keys (a create that names no cluster is given a
// generated name first). "/deployorder" holds the names whose form a create saved, one a
// line, oldest first: the age of a name's records, which they do not carry themselves.
//
// The records of a name go when its cluster's metadata is removed (ForgetDeployRecords). A
// name with records but no stored cluster and no running create is an orphan: a create
// refused after its form was kept, or one that failed before its cluster was saved. The
// latest kKeptOrphans of them are kept (a name the order does not know counts as oldest); an
// older one goes when a create saves its form, and whenever a write finds the store full,
// oldest first, so that a running install's status and a new create's form have room.
//
// Thread safety: every function may run on any thread. The in-memory copy of the deploy
// statuses is guarded by a read/write lock; each background install owns its memory log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/storage/storage.h"
#include "internal/config/v1/config.h"
#include "internal/errx/error.h"
#include "pkg/install/installer.h"

namespace halyx::logic {

inline const std::string kStatusDeploying = "deploying";
inline const std::string kStatusSuccess = "success";
inline const std::string kStatusFailed = "failed";

struct DeployStatus {
  std::string Status;  // "status"
  std::string Log;     // "log": the whole log of the install
  std::string Error;   // "error": the error's text after a failure

  nlohmann::ordered_json ToJSON() const;
  // Keys as written; a wrong type is an error.
  static Result<DeployStatus> FromJSON(std::string_view text);
};

std::string deployStatusKey(const std::string& name);
std::string deployFormKey(const std::string& name);
inline const std::string kDeployOrderKey = "/deployorder";
inline constexpr size_t kKeptOrphans = 256;

// The store the logic uses: the file store driver unless a test set another.
storage::StoragePtr Store();
void SetStore(storage::StoragePtr store);

// The progress reporter of one background install.
class Installer {
 public:
  std::string ClusterName;
  DeployStatus Status;
  storage::StoragePtr Store;
  install::OptionPtr Options;

  // Puts a copy of Status into the in-memory copy and writes it to the store; the error of
  // encoding or of the store. A finished status whose store write succeeded is kept in
  // memory without its log (the store holds it), so finished installs do not pile up logs.
  // One whose write failed is kept whole and marked unsaved: it is served ahead of the
  // store's older record and written again at the next successful write of the store
  // (WriteUnsavedStatuses).
  Error UpdateState();
  // UpdateState for the install's last status, which ends the name's create claim before
  // the status can be read: whoever reads the end may act on the name at once.
  Error UpdateFinalState();

 private:
  Error writeState(bool final);
};

// Writes again every status whose store write failed, as far as the store takes them now.
// Called after each successful store write, when an unsaved status is read, and at
// shut-down, so that a restart finds the true end of an install.
void WriteUnsavedStatuses();

// The background installs of the process. The server owns the group and outlives every
// install in it: at its end it either finds them all finished (and joins them) or ends the
// process without running any destructor under them.
class InstallGroup {
 public:
  // Runs `install` on a thread of its own.
  void Go(std::function<void()> install);
  // The number of installs that have not finished.
  size_t Running();
  // Joins every finished install's thread.
  void JoinFinished();

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Member> members_;
};
using InstallGroupPtr = std::shared_ptr<InstallGroup>;
// The group AsyncInstallCluster starts installs in (the server sets its own; without one a
// group of the process that is never destroyed is used).
void SetInstallGroup(InstallGroupPtr group);
InstallGroupPtr Installs();

// Starts the install of `config` (already tidied and validated) in a background thread.
// Builds the pipeline's installer, holds the ports and taken-over directories of its servers
// on their hosts until the install ends (a create whose install would share one with a running
// install of another cluster is refused, naming that cluster) and saves the configuration, then
// stores "deploying"; when
// the installer cannot be built or the configuration cannot be saved, stores "failed" with
// the error and returns it; when "deploying" cannot be stored, the same, and a cluster this
// call saved is forgotten again. The
// install's failure, a crash of one of its steps included, ends as a stored "failed"
// status. An override of a stored cluster keeps the files it replaces (metadata::ClusterFiles)
// in memory and on disk (metadata::KeepReplacedFiles) until its set-up begins; an install that
// fails before that, or whose set-up was rolled back on every node, puts them back, and one
// whose set-up left the hosts changed keeps its own; its failed status says which. Every password
// of the configuration is masked in the stored log. The cluster's name claim (ClaimCreate) is
// released when the install ends or could not start. `factory` makes the hosts' executors (empty:
// SSH; tests hand in fakes).
Error AsyncInstallCluster(const std::string& name, std::shared_ptr<v1::Config> config,
                          install::Option options, clusterinfo::ExecutorFactory factory = {});

// For the start of the service, before it serves: every override that a stopped predecessor
// left before its set-up began (metadata::ReplacedFiles) has the stored cluster's files put
// back, as no host was changed, and its create is marked failed, saying so. The clusters put
// back; a failure is logged and leaves that cluster's kept copy for the next start.
std::vector<std::string> RestoreInterruptedOverrides();

// The work that may hold a cluster's name. A create (from its request until its install
// ends), an uninstall and a removal of the metadata hold it alone; starts, stops and
// restarts may run beside each other, but not beside one of those.
enum class NameWork { kCreate, kUninstall, kRemoveMetadata, kStart, kStop, kRestart };

// Claims `name` for `work` until ReleaseName. When the name is held by work that cannot run
// beside `work`, nothing is claimed and that work is returned.
std::optional<NameWork> ClaimName(const std::string& name, NameWork work);
// Ends one claim of `work` on `name`.
void ReleaseName(const std::string& name, NameWork work);
// True while any work holds `name`.
bool NameHeld(const std::string& name);
// The refusal of a request while `held` holds `name`: "cluster %q: an uninstall is running,
// try again once it has ended".
Error NameBusy(const std::string& name, NameWork held);

// A claim of a name for the life of the object.
class NameClaim {
 public:
  NameClaim(std::string name, NameWork work);
  ~NameClaim();
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  // NameBusy when the name was held by other work (nothing is claimed then), else none.
  const Error& Refused() const { return refused_; }

 private:
  std::string name_;
  NameWork work_;
  Error refused_;
};

// A create's claim: true when `name` was free (it is now held until ReleaseCreate); false
// when any work holds it.
bool ClaimCreate(const std::string& name);
void ReleaseCreate(const std::string& name);
// A generated cluster name that no stored cluster and no running create uses, claimed as
// ClaimCreate does; for a create that names none.
Result<std::string> ClaimGeneratedName();

// The deploy status: an unsaved one of this process, else from the store, else from the
// in-memory copy; none and no error when neither has one.
Result<std::optional<DeployStatus>> GetDeployStatus(const std::string& name);

// Stores the form of a create of `name` (which holds its claim), making it the newest name
// of the order and dropping orphans beyond kKeptOrphans.
Error SaveDeployForm(const std::string& name, std::string_view form);
// Removes the form and status of `name` from the store and from memory: for a name whose
// cluster metadata was removed and that no create holds. `had`, when given, tells whether
// there was any to remove.
Error ForgetDeployRecords(const std::string& name, bool* had = nullptr);
// True when the store holds a deploy status of `name` or the metadata directory a cluster
// of that name: a name whose form a refused create may replace without the store growing.
Result<bool> HasDeployRecords(const std::string& name);
// "" and no error when none is stored.
Result<std::string> GetDeployForm(const std::string& name);

struct ListItemInst {
  std::string Host;
  int64_t Port = 0;
  std::string Role;
};

struct ListItem {
  std::string ClusterName;
  std::string User;
  std::string DBVersion;
  bool EnableCM = false;
  std::vector<ListItemInst> Instances;
  v1::Time CreateTime;
  std::string Comment;
  std::optional<DeployStatus> Status;

  nlohmann::ordered_json ToJSON() const;
};

struct ListPage {
  std::vector<ListItem> Items;
  int64_t Total = 0;
};

// The page `page` (from 1) of `page_size` items of the stored clusters: order "name"
// (descending names) or "time" (newest first); any other word keeps the listing's order.
// Page 0, a page size of 0 or a page beyond the end gives an empty page. What the list
// shows of a topology file is kept while the file is unchanged (list.cpp), so a request
// reads only the files written since the last one, and the version and deploy status of
// the page's clusters.
Result<ListPage> List(const std::string& order, uint64_t page, uint64_t page_size);

struct CheckOSResult {
  std::string Log;
  Error Err;
};
// Runs every host check on the hosts of `config` (completed in place); the captured log
// and the error of the run (findings of any grade are not an error). The log explains a
// failure: a check that could not even be prepared (a host that cannot be reached) logs its
// error there too.
CheckOSResult CheckOS(std::shared_ptr<v1::Config> config);

// Every password and pass phrase of the configuration, in its stored and its plain form
// (for masking texts that are served).
std::vector<std::string> Secrets(const v1::Config& config);
// `text` with every occurrence of each secret replaced by "******".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace halyx::logic
