#include "api/logic/cluster/cluster.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "api/storage/lmdb.h"
#include "internal/consts/consts.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "internal/util/random.h"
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
// Held across each status write and the mark that follows it, so that an unsaved status
// written again never overwrites a newer one of the same name.
std::mutex status_write_mu;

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

// Writes every unsaved status to `store`, with status_write_mu held; the first failure ends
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
    if (store.Set(deployStatusKey(name), StatusText(status))) return;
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

// Runs the pipeline and reports its end; nothing thrown leaves this function.
void RunInstall(std::shared_ptr<Installer> reporter, std::shared_ptr<logger::Buffer> log,
                std::shared_ptr<v1::Config> config, install::InstallerPtr pipeline,
                std::vector<std::string> secrets) {
  Error err;
  try {
    err = pipeline->Install(Context::Background());
  } catch (const std::exception& e) {
    err = Errorf("recovered panic: %s", e.what());
  } catch (...) {
    err = Error::New("recovered panic: unknown exception");
  }
  try {
    pipeline.reset();
  } catch (...) {
  }
  reporter->Status.Log = log->String();  // masked as it was written
  if (err) {
    reporter->Status.Status = kStatusFailed;
    reporter->Status.Error = MaskSecrets(err.Message(), secrets);
  } else {
    reporter->Status.Status = kStatusSuccess;
    reporter->Status.Error.clear();
  }
  if (Error uerr = reporter->UpdateState(); uerr) {
    logger::WithField("error", uerr.Message())
        ->Errorf("update cluster %q deploy status failed", reporter->ClusterName);
  }
  ReleaseCreate(reporter->ClusterName);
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
  std::lock_guard lock(store_mu);
  store_override = std::move(store);
}

Error Installer::UpdateState() {
  if (Store == nullptr) throw std::logic_error("deploy status: no store");
  std::lock_guard write(status_write_mu);
  Error err = Store->Set(deployStatusKey(ClusterName), StatusText(Status));
  CachePut(ClusterName, err.ok() ? Kept(Status) : Status, !err.ok());
  if (err.ok()) WriteUnsavedLocked(*Store);
  return err;
}

void WriteUnsavedStatuses() {
  storage::StoragePtr store = Store();
  if (store == nullptr) return;
  std::lock_guard write(status_write_mu);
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
  return std::nullopt;
}

void ReleaseName(const std::string& name, NameWork work) {
  std::lock_guard lock(names_mu);
  auto it = claimed.find(name);
  if (it == claimed.end()) return;
  std::vector<NameWork>& holders = it->second;
  if (auto held = std::find(holders.begin(), holders.end(), work); held != holders.end())
    holders.erase(held);
  if (holders.empty()) claimed.erase(it);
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

namespace {
// A tool's output in a failed step's log line may echo a password; it is hidden before
// the line reaches the install's log or the process log files.
logger::MaskFunc Masker(std::vector<std::string> secrets) {
  return [secrets = std::move(secrets)](std::string text) {
    return MaskSecrets(std::move(text), secrets);
  };
}
}  // namespace

Error AsyncInstallCluster(const std::string& name, std::shared_ptr<v1::Config> config,
                          install::Option options, clusterinfo::ExecutorFactory factory) {
  // The name's claim passes to the background thread, or ends here.
  struct Claim {
    const std::string& name;
    bool passed = false;
    ~Claim() {
      if (!passed) ReleaseCreate(name);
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
    if (Error err = pipeline->Cinfo->SaveConfig(); err) return fail(err);
    // "deploying" only once the configuration is saved: a kill between the two leaves no
    // status of an install for a name that has no cluster.
    if (Error err = reporter->UpdateState(); err) {
      // Nothing will install it: a cluster this create saved is forgotten again.
      if (existed.ok() && !*existed) (void)metadata::Remove(stored_name);
      return fail(err);
    }
  } catch (const std::exception& e) {
    return fail(Errorf("recovered panic: %s", e.what()));
  }
  // Held through a shared pointer: a thread's function must be copyable.
  auto owned = std::make_shared<install::InstallerPtr>(std::move(pipeline));
  Installs()->Go([reporter, log, config, owned, secrets = std::move(secrets)]() mutable {
    RunInstall(reporter, log, config, std::move(*owned), std::move(secrets));
  });
  claim.passed = true;
  return {};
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
  logger::WithField("error", read_err.ok() ? std::string() : read_err.Message())
      ->Errorf("get cluster %q deploy state from storage failed", name);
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
  Error err = store->Set(deployFormKey(name), form);
  if (err.ok()) WriteUnsavedStatuses();  // the store takes writes again
  return err;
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
