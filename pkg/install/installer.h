#pragma once
// The install pipeline of one cluster: from a validated configuration and an installation
// package to a configured, running cluster, or the first failure with the set-up rolled back.
//
//   auto inst = NewInstaller(&cfg, opt, lg);   // validates, builds the model, checks SSH
//   Error err = (*inst)->Install(ctx);         // once
//
// `Install` runs the steps in a fixed order and stops doing work after the first failure
// (the error latch `err_`); a failure of the per-node set-up rolls every node back; the
// temporary directories made on the hosts are removed on every way out. Every host and OS
// user (logic node) reports `Result` records through a bounded queue; one receiver thread
// merges them into the per-host list that `PrintResults` shows.
//
// Thread safety: an Installer is driven by one thread. Per-node jobs run on worker pools,
// each touching only its own LogicNodeInstaller; they reach the shared state only through
// the result queue and the guarded temporary-directory map.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/dbversion/version.h"
#include "internal/config/v1/config.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/logger/logger.h"
#include "internal/platform/platform.h"
#include "internal/signal/signal.h"
#include "internal/stats/timer/timer.h"
#include "internal/task/taskv2/chain.h"
#include "pkg/install/record.h"

namespace halyx::install {

using Duration = std::chrono::nanoseconds;

// The install options, filled by the caller.
struct Option {
  std::string ConfigFile;  // not read by the installer
  std::string PkgPath;     // a local file, a URL beginning with "http", or "" (online package)
  std::string PkgVersion;
  bool AssumeYes = false;
  bool NoCache = false;
  std::string CPUModel;
  bool SkipCheckOS = false;
  bool SkipCheckDistro = false;
  bool SkipCreateUser = false;
  bool SkipRollback = false;
  bool SkipLaunchDB = false;
  bool SkipPrintResult = false;
  std::vector<std::string> CustomEnvList;  // written as "export %s"
  Duration LaunchDBTimeout{};              // not positive: HALYX_CMD_EXECUTE_TIMEOUT
  std::string PreRunHookScriptPath;        // not read
  std::string PostRunHookScriptPath;       // not read
  bool InstallCm = false;
  bool DefaultGuc = false;
  std::string Comment;
  bool PersistMetaOnError = false;
  bool OverrideMeta = false;
  // Runs just before the set-up changes the first host; its error ends the install there,
  // with no host changed (SetupBegan stays false).
  std::function<Error()> BeforeSetup;
};
using OptionPtr = std::shared_ptr<Option>;

// The status words of a result row.
using installStatus = std::string;
inline const installStatus kPrecheckFailed = "precheck_failed";
inline const installStatus kPrecheckSuccess = "precheck_success";
inline const installStatus kSetupDBFailed = "setup_db_failed";
inline const installStatus kSetupDBSuccess = "setup_db_success";
inline const installStatus kSetupCMFailed = "setup_cm_failed";
inline const installStatus kSetupCMSuccess = "setup_cm_success";
inline const installStatus kStartSuccess = "start_success";
inline const installStatus kStartFailed = "start_failed";
inline const installStatus kNeedStartManually = "need_start_manually";
inline const installStatus kNeedRollbackManually = "need_rollback_manually";
inline const installStatus kRollbackSuccess = "rollback_success";

// The port text of a logic node that has only a CM instance.
inline constexpr std::string_view kCMOnlyPort = "cm-only";

struct Result {
  std::string Host;
  std::string User;
  std::string Port;
  installStatus Status;
  errx::Error Error;
};

// The result queue: a bounded queue that blocks senders while full. After Close, Send fails
// and Recv drains what is left, then returns nothing.
class ResultQueue {
 public:
  explicit ResultQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Error Send(Result r);
  std::optional<Result> Recv();
  void Close();
  // The receiver calls Merged after merging what Recv gave; WaitMerged returns once every
  // result sent so far has been merged.
  void Merged();
  void WaitMerged();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  std::deque<Result> q_;
  bool closed_ = false;
  uint64_t sent_ = 0, merged_ = 0;
};
using ResultQueuePtr = std::shared_ptr<ResultQueue>;

// The merged rows, one per host and OS user in the order each pair first reported, and a
// count of merged results so that a reader can wait for everything sent so far.
class ResultList {
 public:
  // Merges one result (a later one replaces the status; the first error stays).
  void SaveResult(const Result& r);
  std::vector<Result> Rows() const;
  // Sets `status` on every row; errors stay.
  void BatchSetResultStatus(const installStatus& status);
  // Copies the status of the last row that started or failed to start to every row.
  void UnifyStatusOfCMCluster();

 private:
  mutable std::mutex mu_;
  std::vector<Result> rows_;
};

// The result table of `rows` on `out`; long errors (more than three lines) go to
// "halyx-install-<host>.err.log" in `dir` (the working directory when empty), with every
// password of `secrets` masked; the warning and the table name the file's path.
void PrintResultsTo(std::ostream& out, const std::string& cluster, const std::vector<Result>& rows,
                    const std::vector<std::string>& secrets, logger::Logger& lg,
                    const std::string& dir = "");

// The per-node installer of one host and OS user.
class LogicNodeInstaller {
 public:
  // `lg` (the process logger when null) gets "[host][user] " in front of every line.
  LogicNodeInstaller(OptionPtr opt, clusterinfo::ClusterInfoPtr cinfo,
                     clusterinfo::LogicNodePtr node, logger::LoggerPtr lg = nullptr);

  OptionPtr Opt;
  clusterinfo::ClusterInfoPtr Cinfo;
  clusterinfo::LogicNodePtr Node;
  std::string Mode;

  void SetPkgPath(std::string p) { pkgPath_ = std::move(p); }
  void SetKernelPkgName(std::string n) { kernelPkgName_ = std::move(n); }
  void SetVersionCfg(dbversion::VersionCfg v) { versionCfg_ = std::move(v); }
  void SetPkgDepth(int d) { pkgDepth_ = d; }
  // The tool and CM packages found inside the installation package ("" when absent).
  void SetInnerPkgNames(std::string om, std::string cm) {
    omPkgName_ = std::move(om);
    cmPkgName_ = std::move(cm);
  }
  const std::string& PkgPath() const { return pkgPath_; }
  bool IsFakeDB() const { return isFakeDB_; }
  void SetFakeDB(bool fake) { isFakeDB_ = fake; }
  const logger::LoggerPtr& L() const { return lg_; }
  // Where the node's set-up records what it changes on the host (none: not recorded).
  void SetRecorder(ChangeRecorderPtr r) { recorder_ = std::move(r); }

  // A failed set-up answers, and keeps as SetupError, "<host>/<user>: <task>: <error>".
  Error SetupDB(const Context& ctx, ResultQueue& q);
  Error SetupCM(const Context& ctx, ResultQueue& q);
  const Error& SetupError() const { return setupErr_; }
  Error Launch(const Context& ctx, ResultQueue& q, bool ssh_trust);
  Error Build(const Context& ctx);
  Error Rollback(ResultQueue& q);
  Error GenSSHKeyFile(const Context& ctx, const std::string& local_dir);
  // Adds `keys` ("<type> <base64>"), marked with the cluster, to the database user's
  // authorized keys, keeping what the file holds.
  Error AddAuthorizedKeys(const Context& ctx, const std::vector<std::string>& keys);

  // The "setup_db" chain of this node (not run); exposed for its tests.
  errx::Result<taskv2::ChainPtr> BuildSetupDBChain(const std::map<std::string, std::string>& guc);
  taskv2::ChainPtr BuildSetupCMChain(const clusterinfo::CMInstancePtr& cm);
  // The merged database parameters of this node's database instance.
  errx::Result<std::map<std::string, std::string>> MergeGuc();
  // The time-out of the start commands: the option's, else HALYX_CMD_EXECUTE_TIMEOUT.
  Duration LaunchTimeout() const;

  void sendResult(ResultQueue& q, const installStatus& status, const Error& err);

 private:
  Error launchByCmCtl(const Context& ctx);
  Error launchByGsCtl(const Context& ctx);
  std::string portText() const;

  logger::LoggerPtr lg_;
  ChangeRecorderPtr recorder_;
  bool isFakeDB_ = false;
  std::vector<taskv2::ChainPtr> taskChains_;
  Error setupErr_;  // the last failed set-up step of this node
  bool hasRollbacked_ = false;
  // What the SSH-trust step created in the database user's home; whether it ran.
  std::vector<std::string> trustMade_;
  bool trustRan_ = false;
  std::string pkgPath_;
  int pkgDepth_ = 0;
  std::string kernelPkgName_;
  std::string omPkgName_, cmPkgName_;
  dbversion::VersionCfg versionCfg_;
};
using LogicNodeInstallerPtr = std::shared_ptr<LogicNodeInstaller>;

class Installer;
using InstallerPtr = std::unique_ptr<Installer>;

// Validates the configuration (changed in place: cluster name, comment, CM switch), refuses
// a cluster that is already stored (unless OverrideMeta) and builds the cluster model with
// an SSH and sudo check of every host. A null logger means the process logger. `factory`
// makes the executors (tests hand in fakes).
errx::Result<InstallerPtr> NewInstaller(v1::Config* cfg, OptionPtr opt, logger::LoggerPtr lg,
                                        clusterinfo::ExecutorFactory factory = {});

class Installer {
 public:
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Runs the pipeline once; the first error (none on success).
  Error Install(const Context& ctx);

  // The steps, in pipeline order. Each does nothing once an error is latched (but
  // ClearTempDir) and latches its own failure.
  void PreCheck(const Context& ctx);
  Error CheckOS(const Context& ctx);
  Error CheckDistro(const Context& ctx);
  Error CheckUser(const Context& ctx);
  Error CheckPort(const Context& ctx);
  Error CheckDirs(const Context& ctx);
  void PreparePackage(const Context& ctx);
  void ValidatePackage(const Context& ctx);
  void CompleteConfig();
  void SaveConfig();
  void DistributePackage(const Context& ctx);
  void SetupDB(const Context& ctx);
  void GenerateCA(const Context& ctx);
  void SetupCM(const Context& ctx);
  void Rollback();
  // What the rollback did, for the install's error: "" when none ran.
  std::string RollbackOutcome() const;
  void BuildSSHTrust(const Context& ctx);
  void LaunchDB(const Context& ctx);
  void ClearTempDir();

  // The result table (nothing without rows).
  void PrintResults(std::ostream& out);
  // Waits until every result sent so far is merged; the merged rows.
  std::vector<Result> Results();

  v1::Config* Cfg;
  OptionPtr Opt;
  clusterinfo::ClusterInfoPtr Cinfo;

  const Error& err() const { return err_; }
  const std::vector<LogicNodeInstallerPtr>& LogicNodes() const { return logicNodes_; }
  const std::string& KernelPkgName() const { return kernelPkgName_; }
  const dbversion::VersionCfg& VersionCfg() const { return versionCfg_; }
  int PkgDepth() const { return pkgDepth_; }
  bool SSHTrustOK() const { return sshTrustOK_; }
  // Whether the set-up of the hosts began. The steps before it change no host, but for the
  // package's staging directories, which are removed on every way out (or kept on record).
  bool SetupBegan() const { return setupBegan_; }
  // Whether the set-up began and was then rolled back on every node without a failure: the
  // hosts hold again what they held before the install.
  bool RolledBack() const { return rolledBack_; }
  std::map<int64_t, std::string> TmpDirs() const;
  // Where the per-host error-log files go: the metadata home's log directory unless set
  // otherwise (the working directory when empty).
  std::string ErrLogDir;

 private:
  friend errx::Result<InstallerPtr> NewInstaller(v1::Config*, OptionPtr, logger::LoggerPtr,
                                                 clusterinfo::ExecutorFactory);
  Installer() = default;

  using JobMaker = std::function<Error(const Context&, const LogicNodeInstallerPtr&, ResultQueue&)>;
  Error concurrentRunLNI(const Context& ctx, const std::vector<LogicNodeInstallerPtr>& nodes,
                         const JobMaker& make);
  void enableRollback();
  void setRollbackOutcome(std::string text);
  void startReceiver();
  void finish();
  void setErr(const Error& e) {
    if (!err_ && e) err_ = e;
  }
  std::vector<std::string> secrets() const;

  logger::LoggerPtr lg_;
  clusterinfo::ExecutorFactory factory_;
  timer::Timer timer_;
  std::optional<platform::Package> pkg_;
  std::string downloaded_;  // the cache file this install fetched itself, "" when none
  std::string kernelPkgName_;
  std::string omPkgName_, cmPkgName_;
  dbversion::VersionCfg versionCfg_;
  int pkgDepth_ = 0;
  std::vector<LogicNodeInstallerPtr> logicNodes_;
  ResultList results_;
  ResultQueuePtr resultChan_;
  std::thread receiver_;
  signal::Trigger rollbackTrigger_;
  mutable std::mutex tmp_mu_;
  std::map<int64_t, std::string> tmpDirMap_;
  bool needRollback_ = false;
  mutable std::mutex rollback_mu_;  // the outcome: the exit trigger may run the rollback
  std::string rollbackOutcome_;
  bool setupBegan_ = false;
  bool rolledBack_ = false;
  bool sshTrustOK_ = false;
  ChangeRecorderPtr recorder_;
  Error err_;
};

// Package handling, shared with the steps above.
// The local path of the package at `url`: the cache copy when whole and allowed, else a
// fresh download into the cache (`fetched`, when given, says which).
errx::Result<std::string> DownloadPkg(const Context& ctx, const std::string& url, bool no_cache,
                                      logger::Logger& lg, bool* fetched = nullptr);
struct PkgInfo {
  std::string kernelPkgName;
  std::string omPkgName;  // the entry ending "-om.tar.gz", "" when none
  std::string cmPkgName;  // the entry ending "-cm.tar.gz", "" when none
  dbversion::VersionCfg versionCfg;
  int depth = 0;
};
// `bad`, when given, is set when the failure is the file's own (cut short, a checksum that
// does not match, no kernel inside), not the local machine's (temporary space, say).
errx::Result<PkgInfo> ValidatePkg(const std::string& path, logger::Logger& lg, bool* bad = nullptr);
errx::Result<dbversion::VersionCfg> ReadVersionCfgFromKernelPackage(const std::string& kernel,
                                                                    int depth);
Error ComfirmCMConf(v1::Config& cfg, bool assume_yes);
// Logs the kernel semaphore advice for `host` when `err` tells that the server could not
// create its semaphores (at initialisation or at start); whether it did.
bool AdviseSemaphores(const Error& err, const std::string& host, logger::Logger& lg);
Error ConvertSetupHostError(const Error& err, const std::string& host, logger::Logger& lg);
Error ConvertSetupPkgError(const Error& err, logger::Logger& lg);
// A database password from the console; in service mode an error at once.
errx::Result<std::string> requestDBPassword(int attempts);
// Whether the version can carry a cluster manager with `db_count` instances; a reason
// (the warning) when not.
errx::Result<std::optional<std::string>> CMSupportedWarning(const dbversion::VersionCfg& v,
                                                            size_t db_count);

}  // namespace halyx::install
