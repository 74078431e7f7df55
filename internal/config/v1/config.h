#pragma once
// The cluster configuration: the one description of a cluster that the service receives
// as JSON, stores as YAML ("topology.yml") and builds its cluster model from.
//
// Records are plain structs. A reference to a record is a shared_ptr because one
// configuration shares some records on purpose: after `Tidy` every CM server's `CMOption`
// is the global `CMOption`, and a CM server made from a database server shares that
// server's `SSHOption`. A change through one reference is seen through all. Copying a
// `Config` value copies the references (like copying the struct in Go); `Config::Copy`
// makes a deep copy.
//
// Formats: `ParseYAML`/`DumpYAML` and `ParseJSON`/`DumpJSON` read and write the exact keys
// and omission rules of the stored format; every failure (wrong type, null server entry,
// too deep jump-host nesting, library exception) is an `Error`, never an exception.
//
// Thread safety: a configuration is used by one thread at a time, its owner's. Only the
// identifier allocators lock themselves. `dbRoles` and the installed `IMeta` are
// read-only after start-up.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/context/duration.h"
#include "internal/errx/error.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace halyx::encoder {
struct Doc;
}  // namespace halyx::encoder

namespace halyx::v1 {

using Duration = context::Duration;  // nanoseconds

// Record defaults of an SSH login made by `NewSSHOption` or completed by `Tidy`.
inline constexpr int64_t kDefaultSSHPort = 22;
inline constexpr std::string_view kDefaultSSHUser = "root";
// Deepest jump-host nesting that is read, copied or walked at all (validation allows 1).
inline constexpr int kMaxProxyDepth = 8;

// Deepest nesting of arrays and objects a JSON body may have (a configuration needs fewer
// than 10 levels); a deeper one is refused while it is read.
inline constexpr int kMaxBodyDepth = 64;

// Most database servers a cluster can have (more is 4033), and most CM servers a request may
// list: far more than a cluster of that many hosts runs, few enough that a list of empty
// entries, each of which becomes a record, costs little.
inline constexpr size_t kMaxDBServers = 9;
inline constexpr size_t kMaxCMServers = 64;

// The valid database roles, in this order.
inline const std::vector<std::string> dbRoles = {"primary", "standby", "cascade_standby"};

// A point in time with the zone offset it was written with (RFC 3339). The default value
// is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t UnixSeconds = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;                // 0 to 999999999
  int32_t OffsetSeconds = 0;        // zone offset east of UTC

  // The current time in the machine's local zone.
  static Time Now();
  bool IsZero() const { return UnixSeconds == kZeroUnix && Nanos == 0; }
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for offset 0.
  std::string Format() const;
  // RFC 3339 ("2024-05-01T10:00:00.5+08:00", "...Z"); anything else is an error.
  static Result<Time> Parse(std::string_view text);

  bool operator==(const Time& o) const = default;
};

struct SSHOption;
struct CMOption;
struct Global;
struct DBServer;
struct CMServer;
class Config;
using SSHOptionPtr = std::shared_ptr<SSHOption>;
using CMOptionPtr = std::shared_ptr<CMOption>;
using GlobalPtr = std::shared_ptr<Global>;
using DBServerPtr = std::shared_ptr<DBServer>;
using CMServerPtr = std::shared_ptr<CMServer>;

// An SSH login, also the jump host (`Proxy`) of another login.
struct SSHOption {
  std::string Host;        // "host"
  int64_t Port = 0;        // "port"; 22 once completed
  std::string User;        // "user"; "root" once completed
  std::string Password;    // "password", encrypted form when stored
  std::string KeyFile;     // "key_file", a path on the service's own machine
  std::string Passphrase;  // "passphrase", encrypted form when stored
  Duration ConnTimeout{};  // "conn_timeout"; 0 means the process-wide default
  Duration ExecTimeout{};  // "exec_timeout"; 0 means the process-wide default
  SSHOptionPtr Proxy;      // "proxy", the jump host
  // Set once Password and Passphrase hold their plain values. Never stored or copied.
  bool isDecrypt = false;

  // Deep copy of the stored fields and of the jump-host chain (at most kMaxProxyDepth
  // levels); the copy starts with isDecrypt unset.
  SSHOptionPtr Copy() const;
  // Encrypts password and pass phrase not yet in the encrypted form, then the jump host's.
  Error EncryptPass();
  // Decrypts password and pass phrase once (then the jump host's); sets isDecrypt only
  // when everything succeeded.
  Error DecryptPass();
  // 50205 "file %s not exist" for the first named key file that is missing, this login's
  // own first, then along the jump-host chain.
  Error Validate() const;
  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;
};

// A fresh SSH login with the record defaults (port 22, user "root").
SSHOptionPtr NewSSHOption();

// Cluster-manager settings.
struct CMOption {
  std::string Dir;                                  // "dir"
  int64_t CmServerPort = 0;                         // "cm_server_port"
  int64_t CmServerLevel = 0;                        // "cm_server_level"
  std::string DBServiceVIP;                         // "db_service_vip"
  std::map<std::string, std::string> CmServerConf;  // "cm_server_conf"
  std::map<std::string, std::string> CmAgentConf;   // "cm_agent_conf"

  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;
};

// The cluster-wide section.
struct Global {
  std::string ClusterName;                // "cluster_name"
  std::string User;                       // "user"
  std::string Group;                      // "group"
  std::string UserPassword;               // "user_password"
  std::string DBPassword;                 // "db_password"
  int64_t DBPort = 0;                     // "db_port"
  std::string BaseDir;                    // "base_dir"
  std::string AppDir;                     // "app_dir"
  std::string DataDir;                    // "data_dir"
  std::string LogDir;                     // "log_dir"
  std::string ToolDir;                    // "tool_dir"
  std::string TmpDir;                     // "tmp_dir"
  std::string CoreFileDir;                // "core_file_dir"
  SSHOptionPtr SSHOption;                 // "ssh_option"
  std::vector<std::string> GsInitdbOpts;  // "gs_initdb_opts"
  bool EnableCM = false;                  // YAML "enable_cm", JSON "EnableCM"
  CMOptionPtr CMOption;                   // "cm_option"

  // AppDir, LogDir, ToolDir, CoreFileDir, TmpDir, DataDir, in this order, empty included.
  std::vector<std::string> Dirs() const;
  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;
};

// One database instance.
struct DBServer {
  int64_t ID = 0;                             // "inst_id"
  int64_t NodeID = 0;                         // "node_id"
  std::string HostName;                       // "host_name"
  std::string Host;                           // "host"
  std::string User;                           // "user"
  std::string Group;                          // "group"
  std::string UserPassword;                   // "user_password"
  int64_t DBPort = 0;                         // "db_port"
  std::string BaseDir;                        // "base_dir"
  std::string AppDir;                         // "app_dir" (derived by Tidy)
  std::string DataDir;                        // "data_dir" (derived by Tidy)
  std::string LogDir;                         // "log_dir" (derived by Tidy)
  std::string ToolDir;                        // "tool_dir" (derived by Tidy)
  std::string TmpDir;                         // "tmp_dir" (derived by Tidy)
  std::vector<std::string> HAIPs;             // "ha_ips"
  int64_t HAPort = 0;                         // "ha_port"
  std::string Role;                           // "role", one of dbRoles
  std::string UpstreamHost;                   // "upstream_host"
  std::string AzName;                         // "az_name"
  int64_t AzPriority = 0;                     // "az_priority"
  std::string XLogDir;                        // YAML "xlog_dir", JSON "x_log_dir"
  std::map<std::string, std::string> DBConf;  // "db_conf"
  SSHOptionPtr SSHOption;                     // "ssh_option"

  // Completes this server against its configuration.
  Error Tidy(Config& config);
  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;
};

// One cluster-manager instance. Its CMOption is nested under "cm_option" in both formats.
struct CMServer {
  int64_t ID = 0;            // "id"
  int64_t NodeID = 0;        // "node_id"
  std::string User;          // "user"
  std::string Group;         // "group"
  std::string UserPassword;  // "user_password"
  std::string HostName;      // "host_name"
  std::string Host;          // "host"
  int64_t Port = 0;          // "port"
  std::string Role;          // "role": "primary" or "standby"
  CMOptionPtr CMOption;      // "cm_option"; after Tidy the global one
  SSHOptionPtr SSHOption;    // "ssh_option"

  // Completes this server against its configuration.
  Error Tidy(Config& config);
  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;
};

// Switches of validation. The default (both off) is what an absent option means.
struct ValidateOption {
  bool ValidateUserExist = false;  // refuse a host and user used by another stored cluster
  bool StrictMode = false;         // refuse passwords not in the encrypted form
  // Where the stored-user check notes each stored cluster it could check only in part (its
  // configuration unreadable); none: not noted.
  std::vector<std::string>* Warnings = nullptr;
};

// Hands out small integer ids. Thread-safe.
class IDAllocator {
 public:
  IDAllocator(std::string name, int64_t base_id, int64_t step);
  // The next free id from the base upward, marked as used. Never fails.
  int64_t AllocID();
  // Records an id as used; ErrIDAlreadyExist when it already is.
  Error SaveID(int64_t id);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int64_t base_id_;
  int64_t step_;
  std::mutex lock_;
  std::set<int64_t> allocated_;
  int64_t next_;  // the lowest candidate that may be free
};
std::shared_ptr<IDAllocator> NewAllocator(std::string name, int64_t base_id);
std::shared_ptr<IDAllocator> NewAllocatorWithStep(std::string name, int64_t base_id, int64_t step);
// "id already exist", one value for every refusal.
extern const Error ErrIDAlreadyExist;

// The whole configuration.
class Config {
 public:
  GlobalPtr Global;                    // "global"
  std::vector<DBServerPtr> DBServers;  // "db_servers"; order is significant
  std::vector<CMServerPtr> CMServers;  // "cm_servers"
  Time CreateTime;                     // "create_time"
  Time UpdateTime;                     // "update_time"
  std::string Comment;                 // "comment"
  // Whether "db_servers" and "cm_servers" were read as lists, empty ones included. The JSON
  // form writes an empty list that was given as [] and an absent one as null, so a stored
  // "cm_servers: []" is answered as it was stored. Set by the readers, kept by Copy.
  bool DBServersGiven = false;
  bool CMServersGiven = false;

  // Fills defaults, identifiers, roles and directories in place. Repeatable.
  Error Tidy();
  // Checks a completed configuration; the first problem wins. Lowers roles in place and
  // clears the upstream host of plain standbys.
  Error Validate(const ValidateOption& option = {});
  Error ValidateUser(const ValidateOption& option);
  Error ValidateCM(const ValidateOption& option);
  Error ValidatePort(const ValidateOption& option);
  Error ValidateIP(const ValidateOption& option);
  Error ValidatePath(const ValidateOption& option);
  Error ValidateRole(const ValidateOption& option);
  Error ValidatePassword(const ValidateOption& option);
  Error ValidateAz(const ValidateOption& option);
  // Checks of names and parameter keys that the other rule sets do not cover.
  Error ValidateNames(const ValidateOption& option);

  // Deep copy of every stored field; allocators, node-id map and decrypted marks are not
  // copied.
  Config Copy() const;
  // Clears UpstreamHost of every server whose role is exactly "standby".
  void Prune();
  // The first database server whose role is exactly "primary", or nullptr.
  DBServerPtr GetPrimary() const;
  // Host of every database server, in order, repeats kept.
  std::vector<std::string> Hosts() const;
  // "host:port" per database server, in order.
  std::vector<std::string> HostPorts() const;

  // Identifier allocators (made by Tidy; made on first use when called earlier).
  int64_t AllocDBID();
  int64_t AllocCMID();
  int64_t AllocNodeID();
  Error SaveDBID(int64_t id);
  Error SaveCMID(int64_t id);
  Error SaveNodeID(int64_t id);

  // The record's documentation (doc.h), the same object on every call.
  const encoder::Doc* Doc() const;

 private:
  friend struct DBServer;
  friend struct CMServer;

  void initIDAllocators();
  void tidyGlobal();
  Error tidyDBServes();
  Error tidyCMServers();
  void fillDBRoles();
  Result<int64_t> getNodeID(int64_t node_id, const std::string& host);

  std::shared_ptr<IDAllocator> dbIDAllocator;
  std::shared_ptr<IDAllocator> cmIDAllocator;
  std::shared_ptr<IDAllocator> nodeIDAllocator;
  std::shared_ptr<std::map<std::string, int64_t>> nodeIDMap;
};

// What validation needs of a stored cluster: its name and the (host, user) of each of its
// database servers. Of a cluster whose configuration cannot be read, `Unreadable` says why,
// and the hosts and users are those its install record names (`FromRecord`), else none.
struct StoredUse {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> HostUsers;
  std::string Unreadable;
  bool FromRecord = false;
};
using StoredUsePtr = std::shared_ptr<const StoredUse>;
StoredUse StoredUseOf(const std::string& name, const Config& stored);

// The hook through which validation lists the stored clusters (the metadata store's
// Manager installs itself at start-up).
class IMeta {
 public:
  virtual ~IMeta() = default;
  // Every stored cluster in ascending name order, or the error that stopped the listing.
  virtual Result<std::vector<StoredUsePtr>> GetStoredUses() = 0;
};
// Installs the process-wide hook (not owned; it must outlive every validation). Call
// before the service accepts requests.
void InitIMeta(IMeta* meta);
IMeta* GetIMeta();

// ---- Secrets ----
// One walk over every field the format marks secret (passwords and pass phrases): the global
// section's, each database and CM server's own and every SSH login's along its whole
// jump-host chain. Encryption, decryption and every mask go through it, so they name the
// same fields.
//
// Encrypts every secret not yet in the encrypted form, empty ones left empty. A jump-host
// chain longer than anything read is an error (after what came before it was encrypted).
Error EncryptSecrets(Config& config);
// Every non-empty secret, as it stands and, when it stands encrypted, also in its plain
// form; longest first and each once, so a secret that contains another is masked whole.
std::vector<std::string> SecretValues(const Config& config);
std::vector<std::string> SecretValues(const Global& global);
// Adds `more` to `values` keeping the order SecretValues gives.
void MergeSecretValues(std::vector<std::string>& values, std::vector<std::string> more);

// ---- YAML ("topology.yml") ----
// Reads a whole document. Keys match exactly; unknown keys are ignored.
Result<Config> ParseYAML(std::string_view text);
// Writes a block-style document with four-space indentation. Texts that would read back
// as another type (numbers, booleans, null) are quoted; invalid UTF-8 is kept as !!binary.
// Passwords and pass phrases are written in the encrypted form: a plain one (completion
// decrypts server passwords in memory) is encrypted on the way out, so no stored file
// holds a secret in the clear. Fails only when encryption fails.
Result<std::string> DumpYAML(const Config& config);
// Node-level binder, for records that embed a configuration.
Error FromYAML(const YAML::Node& node, Config& out);

// ---- JSON (requests and answers) ----
// Reads a whole document. Keys match without regard to case, and of keys that name one
// field the last in the document wins; null leaves a field as it is; a wrong type is an
// error; unknown keys are ignored; invalid UTF-8 in a string becomes U+FFFD.
Result<Config> ParseJSON(std::string_view text);
// A request body as a JSON value in document order (what the binders need to let the last
// of several case variants win), invalid UTF-8 replaced by U+FFFD. Nesting deeper than
// kMaxBodyDepth is an error; the cost is linear in the size of the text, whatever its shape.
Result<nlohmann::ordered_json> ParseJSONValue(std::string_view text);
// The same, giving up with `ctx`'s error once it has ended (a request whose client has gone).
Result<nlohmann::ordered_json> ParseJSONValue(std::string_view text, const Context& ctx);
// The same, refusing a text of more than `max_values` values (scalars, arrays and objects,
// the document itself included) as the value past the limit is read: what the value costs in
// memory is bounded by the limit, not by how small the text's values are.
Result<nlohmann::ordered_json> ParseJSONValue(std::string_view text, const Context& ctx,
                                              size_t max_values);
// Compact JSON, keys in field order, invalid UTF-8 replaced.
std::string DumpJSON(const Config& config);
// Value-level binders, for records that embed a configuration or one of its sections. A null
// entry of a server list is kept as a null pointer (ParseJSON refuses it); the caller checks.
Error FromJSON(const nlohmann::json& j, Config& out);
Error FromJSON(const nlohmann::json& j, Global& out);
Error FromJSON(const nlohmann::json& j, DBServer& out);
Error FromJSON(const nlohmann::json& j, CMServer& out);
Error FromJSON(const nlohmann::json& j, CMOption& out);
Error FromJSON(const nlohmann::json& j, SSHOption& out);
// The same in document order (from ParseJSONValue): a plain json value has its keys sorted,
// so which case variant comes last is lost there.
Error FromJSON(const nlohmann::ordered_json& j, Config& out);
Error FromJSON(const nlohmann::ordered_json& j, Global& out);
Error FromJSON(const nlohmann::ordered_json& j, DBServer& out);
Error FromJSON(const nlohmann::ordered_json& j, CMServer& out);
Error FromJSON(const nlohmann::ordered_json& j, CMOption& out);
Error FromJSON(const nlohmann::ordered_json& j, SSHOption& out);
// The server lists of a configuration in document order, before FromJSON makes a record of
// each entry: every list the binder would read as "db_servers" holds at most kMaxDBServers
// entries (else 4033, naming the list and its size) and every "cm_servers" list at most
// kMaxCMServers. Anything else (a value that is not an object or a list) is left to FromJSON.
Error CheckServerCounts(const nlohmann::ordered_json& j);
nlohmann::ordered_json ToJSON(const Config& config);
nlohmann::ordered_json ToJSON(const Global& global);
nlohmann::ordered_json ToJSON(const DBServer& server);
nlohmann::ordered_json ToJSON(const CMServer& server);
nlohmann::ordered_json ToJSON(const CMOption& option);
nlohmann::ordered_json ToJSON(const SSHOption& option);

}  // namespace halyx::v1
