#pragma once
// One database instance of a cluster model: the configuration's database server record with
// the executor of its host, a lock, a host-and-user logger and host facts asked once.
//
// Every remote action on a database instance goes through it: commands and scripts, file
// transfers, `gs_ctl` and `gsql` run as the database's OS user, the running state and role
// (`DBState`), host facts for the checks and the install, the lines of the database user's
// environment file and the certificates.
//
// Commands: every value of the configuration that enters a command text is quoted for each
// shell it passes (`su - USER -c "..."`, then the executor's own `bash -c "..."`); the OS user
// must be a valid OS name, or the command is refused before anything runs. Command and script
// failures come back as "[host][user]: <executor error>"; transfers return the executor's
// error unchanged.
//
// Thread safety: `Execute`, `ExecScript`, `Upload` and `Download` hold the instance lock for
// the whole call, so two commands of one instance never interleave; different instances of
// one host share the pooled connection. The kept facts are guarded by a lock of their own.
// The server record is the configuration's own and is changed in place (`host_name`,
// `user_password`); one thread at a time changes it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clusterinfo/dbversion/version.h"
#include "internal/config/v1/config.h"
#include "internal/consts/consts.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"
#include "internal/logger/logger.h"
#include "internal/platform/distro.h"

namespace halyx::clusterinfo {

// Makes the executor of a host; empty means executor::New without extra environment. Tests
// hand in fakes through it.
using ExecutorFactory = std::function<Result<executor::ExecutorPtr>(
    const std::string& host, const v1::SSHOptionPtr& option)>;

// The three database roles.
inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleStandby = "standby";
inline constexpr std::string_view kRoleCascadeStandby = "cascade_standby";

// "running" and "stopped" of Status.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// The state words this package gives besides the tool's own.
inline constexpr std::string_view kStateSSHDisconnect = "SSH Disconnect";
inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStateNormal = "Normal";

// The server programs of every product this tool installs, the one list: a process is a
// database server only when it runs one of them.
inline constexpr std::array<std::string_view, 3> kServerPrograms = {"vorelin", "gaussdb", "zyndar"};
// True when `name` (a program's file name, without its directory) is one of kServerPrograms.
bool IsServerProgram(std::string_view name);

// A server process a host shows: its pid, its owner's name ("?" when the host could not
// tell), its data directory in canonical form, and whether that is the one asked about (else
// it listens on the port).
struct ServerProcess {
  std::string Pid, User, DataDir;
  bool InDataDir = false;
};

// The line that marks, in the output of a query, where the output of a script run after it
// in the same command starts ("<mark>") and ends ("<mark> <exit status>").
inline constexpr std::string_view kAlsoMark = "::halyx-also::";

// The state of one instance as read from its host.
struct DBState {
  bool IsRunning = false;
  std::string Role;
  std::string State;
  std::string Detail;
  std::string Upstream;
};

// True for exactly "primary", "standby" or "cascade_standby".
bool IsRoleWord(std::string_view role);
// The tool's local_role as a role word: lower-cased, "normal" becomes "primary", any text
// containing "cascade" becomes "cascade_standby", anything else stays lower-cased.
std::string ConvertRole(std::string_view role);
// Reads the output of "gs_ctl query" into `state` (Role, State, Detail, Upstream); lines
// without their ":" are skipped, nothing is indexed past the text.
void ParseQueryOutput(std::string_view output, DBState& state);
// The host of an "address:port" as gs_ctl prints it: an IPv4 address or a name before its
// colon, an IPv6 address before its last colon or inside its brackets.
std::string HostOfAddress(std::string_view address);
// Rows of "gsql -t -A": lines split at "|"; "" gives no rows.
std::vector<std::vector<std::string>> ParseGsqlRows(std::string_view output);
// "vendor-version", build number and commit id of version.cfg: exactly three lines.
Result<dbversion::VersionCfg> ParseVersionCfg(std::string_view output);
// The card whose address block of `ifconfig` names `ip` (old and new output forms; an IPv6
// address by value, however it is spelt); "" when none does.
std::string FindNICInIfconfig(std::string_view output, std::string_view ip);
// The SSH option for a debug line: its fields with the password and pass phrase left out.
std::string SSHOptionDebugString(const v1::SSHOptionPtr& option);

class Instance;
using InstancePtr = std::shared_ptr<Instance>;

// The certificate modules in the order they are handled, with their files.
struct CAModule {
  std::string name;                // local sub-directory: "grpc", "bin" or "om"
  std::string dir;                 // directory on the host
  std::vector<std::string> files;  // in order
};

class Instance {
 public:
  // Use NewInstance.
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::string ClusterName;
  int64_t ID = 0;
  std::string CoreFileDir;
  std::string DBPassword;    // plain text
  v1::DBServerPtr DBServer;  // the configuration's own record

  logger::LoggerPtr L();

  executor::ExecResult Execute(const Context& ctx, const std::string& command);
  executor::ExecResult ExecScript(const Context& ctx, const std::string& user,
                                  const std::string& script);
  Error Upload(const Context& ctx, const std::string& local, const std::string& remote);
  Error Download(const Context& ctx, const std::string& remote, const std::string& local,
                 bool progress);
  // The executor, without the lock (null when it was never made).
  executor::ExecutorPtr GetExecutor() const;

  // The SQL text through gsql as the database user: rows of fields.
  Result<std::vector<std::vector<std::string>>> Gsql(const Context& ctx, const std::string& sql);
  // gs_ctl start -M <mode> [extra...]; the mode must be a role word (4007).
  executor::ExecResult Start(const Context& ctx, const std::string& mode,
                             const std::vector<std::string>& extra = {});
  // gs_ctl stop -m fast|immediate (anything else: immediate).
  executor::ExecResult Stop(const Context& ctx, const std::string& mode);
  // gs_ctl build -b <mode or auto> [-M role].
  executor::ExecResult Build(const Context& ctx, const std::string& build_mode,
                             const std::string& role);
  // "running" or "stopped".
  Result<consts::DBStatus> Status(const Context& ctx);
  // The process ids of this instance's servers as its host shows them (ServerPidsCmd); an
  // error when the host cannot list its processes, so a caller never takes "unknown" for
  // "stopped".
  Result<std::vector<std::string>> ServerPids(const Context& ctx);
  // The servers of any user on this instance's data directory or listening on its port, as
  // its host shows them (ServersThereCmd); an error when the host cannot tell.
  Result<std::vector<ServerProcess>> ServersThere(const Context& ctx);
  // Running flag, role, state, detail and upstream; an unreachable host is the state
  // "SSH Disconnect" with the configured role, not an error. An instance that stops between
  // its status and its query (a stop running meanwhile) is "Stopped": the answer is an error
  // only when the instance's state cannot be learnt.
  Result<clusterinfo::DBState> DBState(const Context& ctx);
  // DBState that, when the instance runs, also runs the bash script `also` as the database
  // user in the same command, right after a query that succeeded: `also_result` then gets
  // its output and status (none when it did not run, or its answer was not as written).
  Result<clusterinfo::DBState> DBState(const Context& ctx, const std::string& also,
                                       std::optional<executor::ExecResult>* also_result);
  // The gs_ctl command line of these arguments (as the database user).
  Result<std::string> GsCtlCommand(const std::string& args) const;
  // The gsql command line of this SQL (as the database user).
  Result<std::string> GsqlCommand(const std::string& sql) const;

  std::string NodeName() const;
  bool IsPrimary() const;
  bool IsStandby() const;
  bool IsCacadeStandby() const;

  // Host facts.
  Result<std::string> GetHostname(const Context& ctx);
  Result<dbversion::VersionCfg> GetDBVersionCfg(const Context& ctx);
  Result<platform::Distro> GetDistro(const Context& ctx);
  Error SetCPUModel(const std::string& name);
  Result<std::vector<std::string>> GetBlockDevices(const Context& ctx);
  Result<std::string> GetNIC(const Context& ctx);
  Result<std::string> GetNetWorkConfFile(const Context& ctx, const std::string& card);
  Result<int64_t> GetKBMemory(const Context& ctx);
  Result<bool> IsPortFree(const Context& ctx, int port);

  // The 15 lines of the database user's environment file.
  std::vector<std::string> GetDBProfiles() const;

  // Certificates: made on the primary, fetched from it, handed to the others.
  Error GenerateCA(const Context& ctx, const std::vector<std::string>& host_names);
  Error DownloadCA(const Context& ctx, const std::string& local_dir);
  Error UploadCA(const Context& ctx, const std::string& local_dir);
  // The modules the certificates of this instance's version consist of, in order.
  Result<std::vector<CAModule>> CAModules(const Context& ctx);

 private:
  friend Result<InstancePtr> NewInstance(const v1::Global&, const v1::DBServerPtr&, bool,
                                         ExecutorFactory);
  Result<executor::ExecutorPtr> executorLocked();
  Result<clusterinfo::DBState> StateAfterFailedQuery(const Context& ctx,
                                                     const executor::ExecResult& query);
  Result<std::string> suCommand(const std::string& command) const;
  std::string tool(std::string_view name) const;
  Error copyServerCerts(const Context& ctx);
  Result<platform::Distro> distroLocked(const Context& ctx);

  ExecutorFactory factory_;
  std::mutex exec_mu_;  // execLock: one command or transfer at a time
  executor::ExecutorPtr exec_;
  std::mutex lg_mu_;
  logger::LoggerPtr lg_;

  std::mutex facts_mu_;  // the kept facts
  std::optional<dbversion::VersionCfg> db_version_;
  int64_t physic_memory_ = 0;
  std::shared_ptr<platform::Distro> distro_;  // the instance's own copy
  std::optional<std::vector<std::string>> block_devs_;
};

// The host command that prints, one a line, the process id of every server of `user` on
// `data_dir`: a process whose program (the file name of its first argument, as the server
// tools start it) is one of kServerPrograms, started with -D on `data_dir`. Other processes
// that name the directory (a script, gs_ctl query) are no server. Both paths are compared
// in canonical form on the host (a relative -D from the process's working directory), under
// pipefail, so that a failing or missing ps, or a path that cannot be resolved, fails the
// command. A user that does not exist runs nothing.
std::string ServerPidsCmd(const std::string& user, const std::string& data_dir);
// The host command that prints, one a line, "<pid> <owner> dir|port <data directory>" of
// every server of any user (as ServerPidsCmd tells a server) on `data_dir` ("dir") or else
// listening on TCP `port` ("port"; found with lsof, else ss: a host with neither fails the
// command).
std::string ServersThereCmd(const std::string& data_dir, int port);

// Builds the instance of `server`: its executor (through `factory`), its plain user password
// (decrypted, or the global one when empty) and, with `check_ssh`, a connection and sudo check.
Result<InstancePtr> NewInstance(const v1::Global& global, const v1::DBServerPtr& server,
                                bool check_ssh, ExecutorFactory factory = {});

// The primary (the last with role "primary", or null), the standbys and the cascade standbys
// of the list, roles compared lower-cased; other roles are left out.
struct InstancesByRole {
  InstancePtr primary;
  std::vector<InstancePtr> standbys;
  std::vector<InstancePtr> cascades;
};
InstancesByRole SeperateInstanceByRole(const std::vector<InstancePtr>& instances);

// "pwd", then, for a user other than root, passwordless sudo (50305); passes at once in
// unit-testing mode.
Error CheckSSHConnection(executor::Executor& exec);

// Makes an executor through `factory`, or executor::New when it is empty.
Result<executor::ExecutorPtr> MakeExecutor(const ExecutorFactory& factory, const std::string& host,
                                           const v1::SSHOptionPtr& option);

}  // namespace halyx::clusterinfo
