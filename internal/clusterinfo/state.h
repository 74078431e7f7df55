#pragma once
// The state of a cluster as its hosts report it: every database instance (or a chosen
// subset) asked in parallel, one verdict for the whole cluster, the replication detail on
// request and, with a cluster manager, the CM servers' states.
//
// `QueryClusterState` also brings the model's roles up to date and stores the topology, but
// only when a role actually changed, so a front end polling the state does not add a backup
// file per request.
//
// Thread safety: one job per asked instance, each using only its own instance (whose commands
// the instance lock serialises); the results are read, roles updated and the model saved in
// the caller's thread after every job has ended.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/instance.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::clusterinfo {

// The filter of a state query.
struct StatusOption {
  std::string Host;     // "" for the whole cluster
  bool Detail = false;  // replication detail of every instance in state "Normal"
};

struct KV {
  std::string Key;    // "Key"
  std::string Value;  // "Value"
};

struct DNStateDetail {
  std::string Title;                      // "title": "host:port(dn_N)"
  std::string Role;                       // "role": the configured role
  std::string DataDir;                    // "data_dir"
  std::string AZName;                     // "az_name"
  std::vector<std::vector<KV>> Senders;   // "senders": one row per WAL sender
  std::vector<std::vector<KV>> Receiver;  // "receiver": one row per WAL receiver
};

struct DNState {
  std::string ClusterName;              // "cluster_name"
  int64_t ID = 0;                       // "id"
  std::string IP;                       // "ip"
  int64_t Port = 0;                     // "port"
  std::string User;                     // "user"
  std::string NodeName;                 // "node_name"
  std::string Upstream;                 // "upstream"
  std::string Role;                     // "role"
  std::string State;                    // "state"
  std::string StateReason;              // "state_reason"
  std::optional<DNStateDetail> Detail;  // "detail", null when not asked or not Normal
};

struct CMState {
  std::string ID;        // "id"
  std::string IP;        // "ip"
  int64_t Port = 0;      // "port": the configured port of the CM server on IP, else 0
  std::string HostName;  // "host_name"
  std::string Role;      // "role"
};

struct State {
  std::string DBVersion;          // "db_version": "vendor version (build commit)"
  std::string ClusterName;        // "cluster_name"
  std::string ClusterState;       // "cluster_state": the verdict
  bool HideClusterState = false;  // "hide_cluster_state": only some instances were asked
  std::vector<DNState> DNStates;  // "dn_states", by id
  std::optional<std::vector<CMState>> CMStates;  // "cm_states", null when not read
};

nlohmann::ordered_json ToJSON(const KV& kv);
nlohmann::ordered_json ToJSON(const DNStateDetail& d);
nlohmann::ordered_json ToJSON(const DNState& s);
nlohmann::ordered_json ToJSON(const CMState& s);
nlohmann::ordered_json ToJSON(const State& s);

// The verdict over the states of the instances asked: "Stopped", "Unavailable",
// "MultiPrimary", "Degraded" or "Normal". An unreachable instance is no running primary
// while a reachable one says it is primary, nor is one whose id is in `failed_over` (the
// model stepped it down from primary while its host did not answer): either makes the
// cluster "Degraded" at best, as it failed over from that instance.
std::string ClusterVerdict(const std::vector<DNState>& states,
                           const std::set<int64_t>& failed_over = {});

// The column names of the two WAL views, in order.
const std::vector<std::string>& WalSenderColumns();
const std::vector<std::string>& WalReceiverColumns();

// Rows of a WAL view as key/value lists; a row with fewer fields than columns names only the
// fields it has, one with more has the extra ones dropped.
std::vector<std::vector<KV>> RowsToKV(const std::vector<std::vector<std::string>>& rows,
                                      const std::vector<std::string>& columns);

// The CM servers of "cm_ctl query -v -C -i" output (already cut at the cluster state
// section): from the fourth line on, each line of exactly five fields; the port comes from
// `ports` by address. Fewer than four lines: an empty list and the second value false.
std::pair<std::vector<CMState>, bool> ParseCMState(std::string output,
                                                   const std::map<std::string, int64_t>& ports);

Result<DNState> QueryDNState(const Context& ctx, Instance& inst);
Result<DNStateDetail> QueryDNDetail(const Context& ctx, Instance& inst);

// The cut of "cm_ctl query" output that the CM state script prints: the part before the
// "[   Cluster State   ]" header, non-empty lines only.
std::string CMStateScript(const Instance& primary);
// The one command that runs CMStateScript as the primary's database user (bash under
// `su - USER -c`); an invalid OS user name is an error and nothing runs.
Result<std::string> CMStateCommand(const Instance& primary);

}  // namespace halyx::clusterinfo
