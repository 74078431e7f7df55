#include "api/logic/cluster/cluster.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "api/logic/cluster/shared.h"
#include "api/storage/lmdb.h"
#include "hack/hack.h"
#include "internal/consts/consts.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "internal/util/net.h"
#include "internal/util/path.h"
#include "internal/util/random.h"
#include "internal/util/strings/strings.h"
#include "pkg/check/oschecker/oschecker.h"

namespace halyx::logic {
namespace {

// A status whose store write failed is "unsaved": it is newer than the store's record, so it
// is served ahead of it and written again at the next chance.
struct CachedStatus {
  DeployStatus status;
  bool unsaved = false;
};
std::shared_mutex cache_mu;
std::map<std::string, CachedStatus> statusCache;
// Held across each record write and what follows it (the mark of a status, the order of
// creates), so that an unsaved status written again never overwrites a newer one of the same
// name, and the order is read and written whole.
std::mutex record_write_mu;

std::mutex store_mu;
storage::StoragePtr store_override;

// What holds each claimed name: one exclusive work, or any number of starts, stops and
// restarts.
std::mutex names_mu;
std::map<std::string, std::vector<NameWork>> claimed;

std::mutex installs_mu;
InstallGroupPtr installs;

// Held by a create from its last stored-user check to the save of its configuration.
std::mutex save_mu;

// What each running install holds on its hosts, by cluster: the ports its servers listen on
// and the directories its set-up takes over, so that a create beside it that would share one
// is refused before it changes a host.
struct HostHold {
  std::string host;  // CanonicalIP
  int64_t port = 0;  // 0 for a directory
  std::string dir;   // clean
  std::string what;  // "db_port 27800", "data_dir /opt/a/data"
};
std::mutex holds_mu;
std::map<std::string, std::vector<HostHold>> holds;

void CachePut(const std::string& name, DeployStatus status, bool unsaved) {
  std::unique_lock lock(cache_mu);
  statusCache[name] = CachedStatus{std::move(status), unsaved};
}

std::optional<CachedStatus> CacheGet(const std::string& name) {
  std::shared_lock lock(cache_mu);
  auto it = statusCache.find(name);
  if (it == statusCache.end()) return std::nullopt;
  return it->second;
}

std::string StatusText(const DeployStatus& status) {
  return status.ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What is kept in memory of a status the store holds: a finished one without its log.
DeployStatus Kept(DeployStatus status) {
  if (status.Status != kStatusDeploying) status.Log.clear();
  return status;
}

// The order of creates (kDeployOrderKey) of the store `order_of`, as this process keeps it:
// read, with a look at every record of the store, at the first form saved, then kept to the
// names still to be told apart (kept orphans and running creates), so that a create looks at
// those names only. With record_write_mu held.
storage::Storage* order_of = nullptr;
std::vector<std::string> order;

// The cluster name a record key belongs to, or "" for a key that is no record of a name.
std::string RecordName(std::string_view key) {
  for (std::string_view kind : {"/deploystatus", "/deployform"}) {
    if (key.size() <= kind.size() + 1 || key[0] != '/' || !key.ends_with(kind)) continue;
    const std::string name(key.substr(1, key.size() - kind.size() - 1));
    if (metadata::ValidateClusterName(name).ok()) return name;
  }
  return "";
}

// Every name that has a record in the store.
Result<std::set<std::string>> RecordNames(storage::Storage& store) {
  auto keys = store.Keys();
  if (!keys.ok()) return keys.error();
  std::set<std::string> names;
  for (const auto& key : *keys) {
    if (std::string name = RecordName(key); !name.empty()) names.insert(std::move(name));
  }
  return names;
}

// The order as the store holds it; none when it cannot be read.
std::vector<std::string> ReadOrder(storage::Storage& store) {
  auto text = store.Get(kDeployOrderKey);
  if (!text.ok()) return {};
  std::vector<std::string> names;
  for (const auto& line : strings::Split(*text, "\n")) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Each name of `names` by its age: 0 for a name the order does not know, else its place in
// the order from 1; names of one age by name.
std::vector<std::string> OldestFirst(std::vector<std::string> names,
                                     const std::vector<std::string>& by) {
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < by.size(); ++i) rank[by[i]] = i + 1;
  auto age = [&](const std::string& n) {
    auto it = rank.find(n);
    return std::pair(it == rank.end() ? 0 : it->second, n);
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return age(a) < age(b); });
  return names;
}

// The orphans among `names`, oldest first.
std::vector<std::string> Orphans(const std::set<std::string>& names,
                                 const std::vector<std::string>& by) {
  std::vector<std::string> found;
  for (const auto& name : names) {
    if (NameHeld(name)) continue;
    // A name that cannot be looked up is kept: when in doubt, nothing is dropped.
    auto stored = metadata::Exist(name);
    if (stored.ok() && !*stored) found.push_back(name);
  }
  return OldestFirst(std::move(found), by);
}

// Removes the records of `name` and its copy in memory. With record_write_mu held.
Error ForgetLocked(storage::Storage& store, const std::string& name) {
  {
    std::unique_lock lock(cache_mu);
    statusCache.erase(name);
  }
  Error err = store.Delete(deployFormKey(name));
  if (!err) err = store.Delete(deployStatusKey(name));
  if (!err && order_of == &store) std::erase(order, name);
  return err;
}

// Drops the records of the orphan `name` unless a create of it started or its cluster was
// stored meanwhile (the claim held keeps a create off it while it goes). With
// record_write_mu held.
bool DropOrphanLocked(storage::Storage& store, const std::string& name) {
  if (!ClaimCreate(name)) return false;
  auto stored = metadata::Exist(name);
  Error err;
  if (stored.ok() && !*stored) err = ForgetLocked(store, name);
  ReleaseCreate(name);
  if (err) logger::WithField("error", err.Message())->Warnf("drop the records of %q", name);
  return stored.ok() && !*stored && err.ok();
}

// Writes the record `key` of `name`. A store found full gives up its oldest orphans (never
// `name`), one at a time, until the record fits or none is left; a record already stored
// (a running install's status) is then written as a replacement, which a full store still
// takes. With record_write_mu held.
Error PutLocked(storage::Storage& store, const std::string& name, const std::string& key,
                std::string_view value) {
  Error err = store.Set(key, value);
  if (!errx::Is(err, storage::ErrFull())) return err;
  auto names = RecordNames(store);
  if (!names.ok()) return err;
  for (const auto& orphan : Orphans(*names, order_of == &store ? order : ReadOrder(store))) {
    if (orphan == name || !DropOrphanLocked(store, orphan)) continue;
    logger::Warnf("the store is full: dropped the records of %q, a create that stored no cluster",
                  orphan);
    err = store.Set(key, value);
    if (!errx::Is(err, storage::ErrFull())) return err;
  }
  return store.Replace(key, value);
}

// The names the order of `store` has to tell apart; the order is read first when it is of
// another store. False when the store's records cannot be listed. With record_write_mu held.
bool OrderNamesLocked(storage::Storage& store, std::set<std::string>& names) {
  if (order_of != &store) {
    // Records from before this process, or from before the order was kept, are looked at
    // once; those the order does not know count as the oldest.
    auto all = RecordNames(store);
    if (!all.ok()) {
      logger::WithField("error", all.error().Message())->Warnf("list the deploy records");
      return false;
    }
    names = std::move(*all);
    order = ReadOrder(store);
    order_of = &store;
  } else {
    names.insert(order.begin(), order.end());
  }
  return true;
}

// Drops the oldest orphans among `names` beyond `keep` and writes the order that is left.
// With record_write_mu held.
void TrimLocked(storage::Storage& store, const std::set<std::string>& names, size_t keep) {
  const std::vector<std::string> orphans = Orphans(names, order);
  const size_t others = keep;
  const size_t excess = orphans.size() > others ? orphans.size() - others : 0;
  size_t dropped = 0;
  for (size_t i = 0; i < excess; ++i) dropped += DropOrphanLocked(store, orphans[i]) ? 1 : 0;
  if (dropped > 0) {
    logger::Infof("dropped the records of %d creates that stored no cluster, the oldest of %d",
                  dropped, orphans.size());
  }
  // Kept: the orphans left, the oldest first, and the running creates, in the order's order.
  std::vector<std::string> next(orphans.begin() + static_cast<std::ptrdiff_t>(excess),
                                orphans.end());
  const std::set<std::string> kept(next.begin(), next.end());
  for (const auto& n : order) {
    if (!kept.count(n) && NameHeld(n)) next.push_back(n);
  }
  order = OldestFirst(std::move(next), order);
  std::string text;
  for (const auto& n : order) text += n + "\n";
  if (Error err = PutLocked(store, "", kDeployOrderKey, text); err) {
    logger::WithField("error", err.Message())->Warnf("write the order of creates");
  }
}

// Makes `name` the newest of the order and drops the orphans beyond the latest kKeptOrphans,
// the create of `name` counted among them (it may end as one). With record_write_mu held.
void KeepLatestLocked(storage::Storage& store, const std::string& name) {
  std::set<std::string> names;
  if (!OrderNamesLocked(store, names)) return;
  std::erase(order, name);
  order.push_back(name);
  TrimLocked(store, names, kKeptOrphans - 1);
}

// Creates that run at once are not counted among the orphans while they run, so each one
// that ended as one trims the orphans to the bound.
void TrimAfterCreate() {
  storage::StoragePtr store = Store();
  if (store == nullptr) return;
  std::lock_guard write(record_write_mu);
  std::set<std::string> names;
  if (!OrderNamesLocked(*store, names)) return;
  TrimLocked(*store, names, kKeptOrphans);
}

// The ports and directories the install of `config` holds on its hosts.
std::vector<HostHold> HoldsOf(const v1::Config& config) {
  std::vector<HostHold> out;
  auto port = [&](const std::string& host, int64_t p, const char* field) {
    if (p > 0) out.push_back({util::CanonicalIP(host), p, "", errx::Sprintf("%s %d", field, p)});
  };
  auto dir = [&](const std::string& host, const std::string& d, const char* field) {
    if (!d.empty()) {
      out.push_back(
          {util::CanonicalIP(host), 0, util::CleanPath(d), errx::Sprintf("%s %s", field, d)});
    }
  };
  for (const auto& s : config.DBServers) {
    if (!s) continue;
    port(s->Host, s->DBPort, "db_port");
    port(s->Host, s->HAPort, "ha_port");
    // What the set-up takes over whole; the log and temporary directories it only adds to.
    dir(s->Host, s->AppDir, "app_dir");
    dir(s->Host, s->DataDir, "data_dir");
    dir(s->Host, s->ToolDir, "tool_dir");
    dir(s->Host, s->XLogDir, "xlog_dir");
  }
  if (config.Global && config.Global->EnableCM) {
    for (const auto& s : config.CMServers) {
      if (!s) continue;
      port(s->Host, s->Port, "cm port");
      if (s->CMOption) dir(s->Host, s->CMOption->Dir, "cm_option.dir");
    }
  }
  return out;
}

// Holds what the install of `config` (cluster `name`) uses on its hosts until ReleaseHosts;
// when a running install of another cluster holds one of them, nothing is held and the
// refusal names that cluster.
Error HoldHosts(const std::string& name, const v1::Config& config) {
  std::vector<HostHold> mine = HoldsOf(config);
  std::lock_guard lock(holds_mu);
  for (const auto& [other, theirs] : holds) {
    if (other == name) continue;
    for (const HostHold& a : mine) {
      for (const HostHold& b : theirs) {
        if (a.host != b.host || (a.port > 0) != (b.port > 0)) continue;
        const bool clash = a.port > 0 ? a.port == b.port
                                      : util::Within(a.dir, b.dir) || util::Within(b.dir, a.dir);
        if (!clash) continue;
        return Errorf(
            "%s on host %s is in use by the install of cluster %q, which is running: %s there; "
            "try again once it has ended",
            a.what, a.host, other, b.what);
      }
    }
  }
  holds[name] = std::move(mine);
  return {};
}

void ReleaseHosts(const std::string& name) {
  std::lock_guard lock(holds_mu);
  holds.erase(name);
}

// Ends a create's claim of `name`.
void EndCreate(const std::string& name) {
  ReleaseHosts(name);
  ReleaseCreate(name);
  TrimAfterCreate();
}

// Writes every unsaved status to `store`, with record_write_mu held; the first failure ends
// the round (the store refuses writes), the rest wait for the next chance.
void WriteUnsavedLocked(storage::Storage& store) {
  std::vector<std::pair<std::string, DeployStatus>> unsaved;
  {
    std::shared_lock lock(cache_mu);
    for (const auto& [name, cached] : statusCache) {
      if (cached.unsaved) unsaved.emplace_back(name, cached.status);
    }
  }
  for (auto& [name, status] : unsaved) {
    if (PutLocked(store, name, deployStatusKey(name), StatusText(status))) return;
    // No other status write ran meanwhile, so the entry is still the one written.
    std::unique_lock lock(cache_mu);
    statusCache[name] = CachedStatus{Kept(std::move(status)), false};
  }
}

Result<std::string> JSONText(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("%s: not a string", key);
  return it->get<std::string>();
}

// A tool's output in a failed step's log line may echo a password; it is hidden before
// the line reaches the install's log or the process log files.
logger::MaskFunc Masker(std::vector<std::string> secrets) {
  return [secrets = std::move(secrets)](std::string text) {
    return MaskSecrets(std::move(text), secrets);
  };
}

// Puts back the stored cluster's files that an override replaced, then lets go of their copy
// on disk (kept when the put-back fails, so that the next start tries again).
Error PutBackReplaced(const std::string& cluster, const metadata::ClusterFiles& kept) {
  if (Error err = metadata::RestoreClusterFiles(cluster, kept); err) return err;
  return Wrap(metadata::DropReplacedFiles(cluster), "drop the kept copy of the replaced files");
}

// An override that left the hosts as they were (refused before its set-up, or rolled back on
// every node): the stored cluster is put back as it was, so that state, stop, start and
// uninstall act on what runs on the hosts. The failure, with what became of the stored
// cluster.
Error KeepRefusedOverride(const std::string& cluster, const metadata::ClusterFiles& kept,
                          const Error& refused, bool rolled_back, logger::Logger& lg) {
  const char* how = rolled_back ? "override failed and was rolled back on every host"
                                : "override refused before any host was changed";
  if (Error err = PutBackReplaced(cluster, kept); err) {
    lg.Errorf("put back the stored configuration of cluster %q: %s", cluster, err.Message());
    return Wrap(refused,
                errx::Sprintf("%s, but the earlier configuration of cluster %q could not be put "
                              "back (%s)",
                              how, cluster, err.Message()));
  }
  lg.Warnf("%s: cluster %q is kept as it was", how, cluster);
  return Wrap(refused, errx::Sprintf("%s; cluster %q is kept as it was", how, cluster));
}

// An override whose set-up changed the hosts and was not rolled back whole: the stored
// configuration is the override's, as the hosts may hold parts of it.
Error KeepChangedOverride(const std::string& cluster, const Error& failed, logger::Logger& lg) {
  lg.Warnf("the override's set-up changed the hosts: cluster %q keeps its configuration", cluster);
  return Wrap(failed, errx::Sprintf("the override's set-up changed the hosts and was not rolled "
                                    "back whole, so cluster %q now has the override's "
                                    "configuration; see the log for what each host holds, mend "
                                    "the hosts, then create the cluster again with override",
                                    cluster));
}

// Runs the pipeline and reports its end; nothing thrown leaves this function. `kept`: the
// files of the stored cluster an override replaces; `began`: set once its set-up began.
void RunInstall(std::shared_ptr<Installer> reporter, std::shared_ptr<logger::Buffer> log,
                std::shared_ptr<v1::Config> config, install::InstallerPtr pipeline,
                std::vector<std::string> secrets, std::optional<metadata::ClusterFiles> kept,
                std::shared_ptr<std::atomic<bool>> began) {
  hack::HoldAt("override-deploying");
  Error err;
  bool rolled_back = false;
  try {
    err = pipeline->Install(Context::Background());
    rolled_back = pipeline->RolledBack();
  } catch (const std::exception& e) {
    err = Errorf("recovered panic: %s", e.what());
  } catch (...) {
    err = Error::New("recovered panic: unknown exception");
  }
  try {
    pipeline.reset();
  } catch (...) {
  }
  if (err && kept) {
    try {
      auto lg = logger::NewLogger(log, Masker(secrets));
      const std::string& name = config->Global->ClusterName;
      if (!*began || rolled_back) {
        err = KeepRefusedOverride(name, *kept, err, rolled_back, *lg);
      } else {
        err = KeepChangedOverride(name, err, *lg);
      }
    } catch (const std::exception& e) {
      err =
          Wrap(err, std::string("put back the stored configuration: recovered panic: ") + e.what());
    }
  }
  // Before the end can be read: whoever reads it may use the hosts at once.
  ReleaseHosts(reporter->ClusterName);
  reporter->Status.Log = log->String();  // masked as it was written
  if (err) {
    reporter->Status.Status = kStatusFailed;
    reporter->Status.Error = MaskSecrets(err.Message(), secrets);
  } else {
    reporter->Status.Status = kStatusSuccess;
    reporter->Status.Error.clear();
  }
  if (Error uerr = reporter->UpdateFinalState(); uerr) {
    logger::WithField("error", uerr.Message())
        ->Errorf("update cluster %q deploy status failed", reporter->ClusterName);
  }
  TrimAfterCreate();
}

}  // namespace

nlohmann::ordered_json DeployStatus::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = Status;
  j["log"] = Log;
  j["error"] = Error;
  return j;
}

Result<DeployStatus> DeployStatus::FromJSON(std::string_view text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("deploy status: not a JSON object");
  DeployStatus s;
  auto status = JSONText(j, "status");
  if (!status.ok()) return status.error();
  auto log = JSONText(j, "log");
  if (!log.ok()) return log.error();
  auto error = JSONText(j, "error");
  if (!error.ok()) return error.error();
  s.Status = *status;
  s.Log = *log;
  s.Error = *error;
  return s;
}

std::string deployStatusKey(const std::string& name) { return "/" + name + "/deploystatus"; }
std::string deployFormKey(const std::string& name) { return "/" + name + "/deployform"; }

storage::StoragePtr Store() {
  std::lock_guard lock(store_mu);
  if (store_override) return store_override;
  return storage::Driver(storage::kFileDriverName);
}

void SetStore(storage::StoragePtr store) {
  {
    // The order kept in memory is of the store used so far.
    std::lock_guard write(record_write_mu);
    order_of = nullptr;
    order.clear();
  }
  std::lock_guard lock(store_mu);
  store_override = std::move(store);
}

Error Installer::UpdateState() { return writeState(false); }

Error Installer::UpdateFinalState() { return writeState(true); }

Error Installer::writeState(bool final) {
  if (Store == nullptr) {
    if (final) ReleaseCreate(ClusterName);
    throw std::logic_error("deploy status: no store");
  }
  std::lock_guard write(record_write_mu);
  // Before the end can be read; a create that claims the name now writes its own status
  // only after this one, under the same lock.
  if (final) ReleaseCreate(ClusterName);
  Error err = PutLocked(*Store, ClusterName, deployStatusKey(ClusterName), StatusText(Status));
  CachePut(ClusterName, err.ok() ? Kept(Status) : Status, !err.ok());
  if (err.ok()) WriteUnsavedLocked(*Store);
  return err;
}

void WriteUnsavedStatuses() {
  storage::StoragePtr store = Store();
  if (store == nullptr) return;
  std::lock_guard write(record_write_mu);
  WriteUnsavedLocked(*store);
}

void InstallGroup::Go(std::function<void()> install) {
  JoinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([install = std::move(install), done]() mutable {
    install();
    install = nullptr;  // what it holds goes before the install counts as finished
    *done = true;
  });
  std::lock_guard lock(mu_);
  members_.push_back(Member{std::move(t), std::move(done)});
}

size_t InstallGroup::Running() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(members_.begin(), members_.end(), [](const Member& m) { return !*m.done; }));
}

void InstallGroup::JoinFinished() {
  std::vector<Member> finished;
  {
    std::lock_guard lock(mu_);
    auto mid =
        std::partition(members_.begin(), members_.end(), [](const Member& m) { return !*m.done; });
    std::move(mid, members_.end(), std::back_inserter(finished));
    members_.erase(mid, members_.end());
  }
  for (Member& m : finished) m.thread.join();
}

void SetInstallGroup(InstallGroupPtr group) {
  std::lock_guard lock(installs_mu);
  installs = std::move(group);
}

InstallGroupPtr Installs() {
  std::lock_guard lock(installs_mu);
  // Never destroyed: an install may outlive every other object of the process.
  static auto* fallback = new InstallGroupPtr(std::make_shared<InstallGroup>());
  return installs ? installs : *fallback;
}

namespace {
// Starts, stops and restarts of one cluster were never serialised and need not be; what
// removes or replaces the cluster must not run under any of them.
bool Shared(NameWork work) {
  return work == NameWork::kStart || work == NameWork::kStop || work == NameWork::kRestart;
}
}  // namespace

std::optional<NameWork> ClaimName(const std::string& name, NameWork work) {
  std::lock_guard lock(names_mu);
  std::vector<NameWork>& holders = claimed[name];
  for (NameWork held : holders) {
    if (!Shared(held) || !Shared(work)) return held;
  }
  holders.push_back(work);
  EndSharing(name);  // a state query begun before the change no longer answers for it
  return std::nullopt;
}

void ReleaseName(const std::string& name, NameWork work) {
  EndSharing(name);
  std::lock_guard lock(names_mu);
  auto it = claimed.find(name);
  if (it == claimed.end()) return;
  std::vector<NameWork>& holders = it->second;
  if (auto held = std::find(holders.begin(), holders.end(), work); held != holders.end())
    holders.erase(held);
  if (holders.empty()) claimed.erase(it);
}

bool NameHeld(const std::string& name) {
  std::lock_guard lock(names_mu);
  return claimed.count(name) > 0;
}

Error NameBusy(const std::string& name, NameWork held) {
  const char* what = "an install";
  switch (held) {
    case NameWork::kCreate:
      break;
    case NameWork::kUninstall:
      what = "an uninstall";
      break;
    case NameWork::kRemoveMetadata:
      what = "a removal of its metadata";
      break;
    case NameWork::kStart:
      what = "a start";
      break;
    case NameWork::kStop:
      what = "a stop";
      break;
    case NameWork::kRestart:
      what = "a restart";
      break;
  }
  return Errorf("cluster %q: %s is running, try again once it has ended", name, what);
}

NameClaim::NameClaim(std::string name, NameWork work) : name_(std::move(name)), work_(work) {
  if (auto held = ClaimName(name_, work_)) refused_ = NameBusy(name_, *held);
}

NameClaim::~NameClaim() {
  if (refused_.ok()) ReleaseName(name_, work_);
}

bool ClaimCreate(const std::string& name) { return !ClaimName(name, NameWork::kCreate); }

void ReleaseCreate(const std::string& name) { ReleaseName(name, NameWork::kCreate); }

Result<std::string> ClaimGeneratedName() {
  // The words are many; a few tries that all meet a taken name tell of a fault, not chance.
  for (int i = 0; i < 100; ++i) {
    std::string name = util::RandomClusterName();
    auto exist = metadata::Exist(name);
    if (!exist.ok()) return exist.error();
    if (*exist || !ClaimCreate(name)) continue;
    // Stored meanwhile by a create that has just ended: look again with the claim held.
    exist = metadata::Exist(name);
    if (exist.ok() && !*exist) return name;
    ReleaseCreate(name);
    if (!exist.ok()) return exist.error();
  }
  return Error::New("generate a cluster name: every name tried is taken");
}

std::vector<std::string> Secrets(const v1::Config& config) { return v1::SecretValues(config); }

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 6)) {
      text.replace(pos, s.size(), "******");
    }
  }
  return text;
}

Error AsyncInstallCluster(const std::string& name, std::shared_ptr<v1::Config> config,
                          install::Option options, clusterinfo::ExecutorFactory factory) {
  // The name's claim passes to the background thread, or ends here.
  struct Claim {
    const std::string& name;
    bool passed = false;
    ~Claim() {
      if (!passed) EndCreate(name);
    }
  } claim{name};
  auto log = std::make_shared<logger::Buffer>();
  auto reporter = std::make_shared<Installer>();
  reporter->ClusterName = name;
  reporter->Status = DeployStatus{kStatusDeploying, "", ""};
  reporter->Store = Store();
  reporter->Options = std::make_shared<install::Option>(std::move(options));
  if (reporter->Store == nullptr) return Error::New("deploy status: no store");

  std::vector<std::string> secrets = Secrets(*config);
  auto fail = [&](const Error& err) {
    reporter->Status.Status = kStatusFailed;
    reporter->Status.Error = MaskSecrets(err.Message(), secrets);
    (void)reporter->UpdateState();
    return err;
  };
  install::InstallerPtr pipeline;
  std::optional<metadata::ClusterFiles> kept;
  std::shared_ptr<std::atomic<bool>> started;
  try {
    auto built = install::NewInstaller(config.get(), reporter->Options,
                                       logger::NewLogger(log, Masker(secrets)), std::move(factory));
    if (!built.ok()) return fail(built.error());
    pipeline = std::move(*built);
    if (pipeline->Cinfo == nullptr) return fail(Error::New("install: no cluster model"));
    const std::string stored_name = config->Global->ClusterName;  // made up when empty
    auto existed = metadata::Exist(stored_name);
    // The stored-user check and the save are one step: of creates that share a host and user
    // and run at once, only the first to save passes, and the next one sees it stored.
    std::lock_guard lock(save_mu);
    if (Error err = config->ValidateUser(v1::ValidateOption{true, false}); err) return fail(err);
    // Held until the install ends (or could not start: the name's claim ends it).
    if (Error err = HoldHosts(name, *config); err) return fail(err);
    // What an override replaces is kept aside, in memory and in the cluster's directory, until
    // its set-up begins: an install refused before, or rolled back whole, puts it back, and so
    // does the next start of a service killed before.
    auto began = std::make_shared<std::atomic<bool>>(false);
    if (reporter->Options->OverrideMeta && existed.ok() && *existed) {
      // A copy that a start could not put back is of the installed cluster; what is stored
      // then is not.
      auto earlier = metadata::ReplacedFiles(stored_name);
      if (!earlier.ok())
        return fail(Wrap(earlier.error(), "read the files an earlier override replaced"));
      auto files = *earlier ? Result<metadata::ClusterFiles>(std::move(**earlier))
                            : metadata::KeepClusterFiles(stored_name);
      if (!files.ok()) return fail(Wrap(files.error(), "keep the stored cluster's files aside"));
      if (Error err = metadata::KeepReplacedFiles(stored_name, *files); err)
        return fail(Wrap(err, "keep the stored cluster's files aside"));
      kept = std::move(*files);
      // The pipeline shares these options.
      reporter->Options->BeforeSetup = [stored_name, began]() -> Error {
        hack::HoldAt("override-setup");
        if (Error err = metadata::DropReplacedFiles(stored_name); err)
          return Wrap(err, "drop the kept copy of the replaced files");
        *began = true;
        return {};
      };
    }
    hack::HoldAt("override-kept");
    // Nothing will install it: a cluster this create saved is forgotten again, one it replaced
    // is put back.
    auto undo = [&]() {
      if (kept) {
        (void)PutBackReplaced(stored_name, *kept);
      } else if (existed.ok() && !*existed) {
        (void)metadata::Remove(stored_name);
      }
    };
    if (Error err = pipeline->Cinfo->SaveConfig(); err) {
      if (kept) undo();
      return fail(err);
    }
    hack::HoldAt("override-saved");
    // "deploying" only once the configuration is saved: a kill between the two leaves no
    // status of an install for a name that has no cluster.
    if (Error err = reporter->UpdateState(); err) {
      undo();
      return fail(err);
    }
    started = std::move(began);
  } catch (const std::exception& e) {
    return fail(Errorf("recovered panic: %s", e.what()));
  }
  // Held through a shared pointer: a thread's function must be copyable.
  auto owned = std::make_shared<install::InstallerPtr>(std::move(pipeline));
  Installs()->Go([reporter, log, config, owned, secrets = std::move(secrets),
                  kept = std::move(kept), began = std::move(started)]() mutable {
    RunInstall(reporter, log, config, std::move(*owned), std::move(secrets), std::move(kept),
               std::move(began));
  });
  claim.passed = true;
  return {};
}

std::vector<std::string> RestoreInterruptedOverrides() {
  std::vector<std::string> restored;
  auto names = metadata::List();
  if (!names.ok()) {
    logger::WithField("error", names.error().Message())
        ->Errorf("look for overrides a stopped service left");
    return restored;
  }
  for (const std::string& name : *names) {
    auto files = metadata::ReplacedFiles(name);
    if (files.ok() && !files->has_value()) continue;
    Error err = files.ok() ? metadata::RestoreClusterFiles(name, **files) : files.error();
    if (err) {
      logger::WithField("error", err.Message())
          ->Errorf("put back cluster %q, which an override stopped before its set-up replaced",
                   name);
      continue;
    }
    const std::string text = errx::Sprintf(
        "the service stopped while this override of cluster %q ran, before its set-up began: no "
        "host was changed, and the cluster is kept as it was installed",
        name);
    logger::Warnf("%s", text);
    Installer reporter;
    reporter.ClusterName = name;
    reporter.Status = DeployStatus{kStatusFailed, text + "\n", text};
    reporter.Store = Store();
    if (reporter.Store == nullptr) {
      logger::Errorf("mark the override of cluster %q failed: no store", name);
    } else if (Error serr = reporter.UpdateState(); serr) {
      logger::WithField("error", serr.Message())
          ->Errorf("mark the override of cluster %q failed", name);
    }
    if (Error derr = metadata::DropReplacedFiles(name); derr) {
      logger::WithField("error", derr.Message())->Warnf("%s", "drop the kept replaced files");
    }
    restored.push_back(name);
  }
  return restored;
}

Result<std::optional<DeployStatus>> GetDeployStatus(const std::string& name) {
  storage::StoragePtr store = Store();
  // The store's record is older than a status whose write failed.
  if (auto cached = CacheGet(name); cached && cached->unsaved) {
    WriteUnsavedStatuses();
    return std::optional<DeployStatus>(std::move(cached->status));
  }
  Error read_err;
  if (store != nullptr) {
    auto raw = store->Get(deployStatusKey(name));
    if (!raw.ok()) {
      read_err = raw.error();
    } else if (!raw->empty()) {
      auto status = DeployStatus::FromJSON(*raw);
      if (status.ok()) return std::optional<DeployStatus>(*status);
      read_err = status.error();
    }
  } else {
    read_err = Error::New("deploy status: no store");
  }
  // A name without a record is a normal answer (a list of clusters installed elsewhere, a
  // front end asking early): only a failed read is an error.
  if (read_err) {
    logger::WithField("error", read_err.Message())
        ->Errorf("get cluster %q deploy state from storage failed", name);
  } else {
    logger::WithField("error", "")->Debugf("get cluster %q deploy state from storage failed", name);
  }
  if (auto cached = CacheGet(name)) {
    logger::Warnf("read deploy state from cache success for cluster %q", name);
    return std::optional<DeployStatus>(std::move(cached->status));
  }
  if (read_err) return read_err;
  return std::optional<DeployStatus>();
}

Error SaveDeployForm(const std::string& name, std::string_view form) {
  storage::StoragePtr store = Store();
  if (store == nullptr) return Error::New("deploy form: no store");
  std::lock_guard write(record_write_mu);
  if (Error err = PutLocked(*store, name, deployFormKey(name), form); err) return err;
  KeepLatestLocked(*store, name);
  WriteUnsavedLocked(*store);  // the store takes writes again
  return {};
}

Error ForgetDeployRecords(const std::string& name, bool* had) {
  storage::StoragePtr store = Store();
  if (store == nullptr) return Error::New("deploy records: no store");
  std::lock_guard write(record_write_mu);
  const std::string context = errx::Sprintf("forget the deploy records of %q", name);
  if (had != nullptr) {
    *had = CacheGet(name).has_value();
    for (const std::string& key : {deployFormKey(name), deployStatusKey(name)}) {
      auto value = store->Get(key);
      if (!value.ok()) return Wrap(value.error(), context);
      *had = *had || !value->empty();
    }
  }
  return Wrap(ForgetLocked(*store, name), context);
}

Result<bool> HasDeployRecords(const std::string& name) {
  storage::StoragePtr store = Store();
  if (store == nullptr) return Error::New("deploy form: no store");
  auto status = store->Get(deployStatusKey(name));
  if (!status.ok()) return status.error();
  if (!status->empty()) return true;
  if (name.empty()) return false;
  return metadata::Exist(name);
}

Result<std::string> GetDeployForm(const std::string& name) {
  storage::StoragePtr store = Store();
  if (store == nullptr) return Error::New("deploy form: no store");
  return store->Get(deployFormKey(name));
}

CheckOSResult CheckOS(std::shared_ptr<v1::Config> config) {
  auto log = std::make_shared<logger::Buffer>();
  oschecker::CmdOption option;
  option.Config = std::move(config);
  option.ItemNumbers.assign(consts::AllCheckItems.begin(), consts::AllCheckItems.end());
  option.SkipGenerateFix = true;
  option.SkipPrintResults = true;
  const std::vector<std::string> secrets = Secrets(*option.Config);
  CheckOSResult out;
  auto lg = logger::NewLogger(log, Masker(secrets));
  try {
    auto checker = oschecker::NewOSChecker(option, lg);
    if (!checker.ok()) {
      // Nothing ran, so nothing was logged: the log that answers the request says why (a
      // host that cannot be reached fails here, asked for its name).
      out.Err = checker.error();
      lg->Errorf("prepare the host check: %s", out.Err.Message());
    } else {
      out.Err = (*checker)->Run(Context::Background());
    }
  } catch (const std::exception& e) {
    out.Err = Errorf("recovered panic: %s", e.what());
    lg->Errorf("%s", out.Err.Message());
  }
  out.Log = log->String();  // masked as it was written
  // The error is answered and logged; a host's output in it may echo a password.
  if (!out.Err.ok()) out.Err = Error::New(MaskSecrets(out.Err.Message(), secrets));
  return out;
}

}  // namespace halyx::logic
