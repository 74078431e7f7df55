/*
 * Builds the cluster status report by reading each asked instance's state in parallel, turning the
 * readings into rows, feeding them back into the role model and judging one verdict for the whole
 * cluster. queryState runs one job per instance and gathers the readings under a mutex. With
 * refresh, it first replays them through takeReading and stepDownSilentPrimaries. It then records
 * roles, steps down primaries that went silent, saves, computes ClusterVerdict and sorts rows by
 * ID. The cluster manager's view comes from cm_ctl output, read either inside the primary's own
 * state command or by a separate command, and is parsed by ParseCMState. The ToJSON overloads
 * serialise the result with a fixed key order.
 */
#include "internal/clusterinfo/state.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "internal/clusterinfo/words.h"
#include "internal/config/v1/osname.h"
#include "internal/executor/shell.h"
#include "internal/logger/logger.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

namespace {

// Each row becomes an array of {Key, Value} objects in the order given; no rows give an empty
// array rather than null.
nlohmann::ordered_json RowsJSON(const std::vector<std::vector<KV>>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json r = nlohmann::ordered_json::array();
    for (const KV& kv : row) r.push_back(ToJSON(kv));
    out.push_back(std::move(r));
  }
  return out;
}

// cm_ctl output from this header on is cut off by CMStateScript's awk, so only the lines before
// the cluster state section reach ParseCMState.
constexpr std::string_view kClusterStateHeader = "[   Cluster State   ]";

}  // namespace

nlohmann::ordered_json ToJSON(const KV& kv) {
  nlohmann::ordered_json j;
  j["Key"] = kv.Key;
  j["Value"] = kv.Value;
  return j;
}

nlohmann::ordered_json ToJSON(const DNStateDetail& d) {
  nlohmann::ordered_json j;
  j["title"] = d.Title;
  j["role"] = d.Role;
  j["data_dir"] = d.DataDir;
  j["az_name"] = d.AZName;
  j["senders"] = RowsJSON(d.Senders);
  j["receiver"] = RowsJSON(d.Receiver);
  return j;
}

nlohmann::ordered_json ToJSON(const DNState& s) {
  nlohmann::ordered_json j;
  j["cluster_name"] = s.ClusterName;
  j["id"] = s.ID;
  j["ip"] = s.IP;
  j["port"] = s.Port;
  j["user"] = s.User;
  j["node_name"] = s.NodeName;
  j["upstream"] = s.Upstream;
  j["role"] = s.Role;
  j["state"] = s.State;
  j["state_reason"] = s.StateReason;
  // A missing detail is written as JSON null, so the key is present in every row.
  j["detail"] = s.Detail ? ToJSON(*s.Detail) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json ToJSON(const CMState& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["ip"] = s.IP;
  j["port"] = s.Port;
  j["host_name"] = s.HostName;
  j["role"] = s.Role;
  return j;
}

nlohmann::ordered_json ToJSON(const State& s) {
  nlohmann::ordered_json j;
  j["db_version"] = s.DBVersion;
  j["cluster_name"] = s.ClusterName;
  j["cluster_state"] = s.ClusterState;
  j["hide_cluster_state"] = s.HideClusterState;
  nlohmann::ordered_json dns = nlohmann::ordered_json::array();
  for (const DNState& d : s.DNStates) dns.push_back(ToJSON(d));
  j["dn_states"] = std::move(dns);
  // cm_states is null when no cluster manager reading was taken or it failed, and an array
  // otherwise, so a reader can tell "not queried" from "no rows".
  if (s.CMStates) {
    nlohmann::ordered_json cms = nlohmann::ordered_json::array();
    for (const CMState& c : *s.CMStates) cms.push_back(ToJSON(c));
    j["cm_states"] = std::move(cms);
  } else {
    j["cm_states"] = nullptr;
  }
  return j;
}

// Verdict order: all stopped, then no running primary, several, a primary not Normal, any bad
// instance, then failure. An empty list counts as all stopped. If one running primary answered,
// unreachable ones are dropped but mark failure. If none answered, they stay, so one unreachable
// primary gives "Unavailable" (its state is not Normal). Example: primary A Normal and primary B
// SSH-disconnected gives primaries {A}, failed true, so "Degraded". Two answering running
// primaries give "MultiPrimary".
std::string ClusterVerdict(const std::vector<DNState>& states,
                           const std::set<int64_t>& failed_over) {
  bool all_stopped = std::all_of(states.begin(), states.end(),
                                 [](const DNState& s) { return s.State == kStateStopped; });
  if (all_stopped) return "Stopped";
  std::vector<const DNState*> primaries;
  bool reached_primary = false;
  bool failed = false;  // the cluster failed over from an instance that cannot be reached
  for (const DNState& s : states) {
    const bool unreachable = s.State == kStateSSHDisconnect;
    // An unreachable instance the cluster failed over from marks failure even when it is not a
    // primary now.
    if (unreachable && failed_over.count(s.ID)) failed = true;
    if (s.Role == kRolePrimary && s.State != kStateStopped) {
      primaries.push_back(&s);
      reached_primary |= !unreachable;
    }
  }
  if (reached_primary) {
    failed |= std::erase_if(primaries,
                            [](const DNState* s) { return s->State == kStateSSHDisconnect; }) > 0;
  }
  if (primaries.empty()) return "Unavailable";
  if (primaries.size() > 1) return "MultiPrimary";
  if (primaries.front()->State != kStateNormal) return "Unavailable";
  // Even with one Normal primary, any stopped, unknown, need-repair or coredumped instance makes
  // the cluster "Degraded".
  for (const DNState& s : states) {
    if (s.State == kStateStopped || s.State == "Unknown" || s.State == "Need repair" ||
        s.State == "Coredump") {
      return "Degraded";
    }
  }
  return failed ? "Degraded" : "Normal";
}

const std::vector<std::string>& WalSenderColumns() {
  // The order matters: QueryDNDetail selects these columns in this order and RowsToKV pairs values
  // with names by position.
  static const std::vector<std::string> columns = {"sender_pid",
                                                   "local_role",
                                                   "peer_role",
                                                   "peer_state",
                                                   "state",
                                                   "sender_sent_location",
                                                   "sender_write_location",
                                                   "sender_flush_location",
                                                   "sender_replay_location",
                                                   "receiver_received_location",
                                                   "receiver_write_location",
                                                   "receiver_flush_location",
                                                   "receiver_replay_location",
                                                   "sync_percent",
                                                   "sync_state",
                                                   "sync_priority",
                                                   "sync_most_available",
                                                   "channel"};
  return columns;
}

const std::vector<std::string>& WalReceiverColumns() {
  static const std::vector<std::string> columns = {"receiver_pid",
                                                   "local_role",
                                                   "peer_role",
                                                   "peer_state",
                                                   "state",
                                                   "sender_sent_location",
                                                   "sender_write_location",
                                                   "sender_flush_location",
                                                   "sender_replay_location",
                                                   "receiver_received_location",
                                                   "receiver_write_location",
                                                   "receiver_flush_location",
                                                   "receiver_replay_location",
                                                   "sync_percent",
                                                   "channel"};
  return columns;
}

// Pairs values with column names by position and stops at the shorter of the two. For example, a
// row of 3 values against 18 columns yields 3 pairs, and extra values beyond the names are
// dropped.
std::vector<std::vector<KV>> RowsToKV(const std::vector<std::vector<std::string>>& rows,
                                      const std::vector<std::string>& columns) {
  std::vector<std::vector<KV>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<KV> kvs;
    size_t n = std::min(row.size(), columns.size());
    for (size_t i = 0; i < n; ++i) kvs.push_back({columns[i], row[i]});
    out.push_back(std::move(kvs));
  }
  return out;
}

std::pair<std::vector<CMState>, bool> ParseCMState(std::string output,
                                                   const std::map<std::string, int64_t>& ports) {
  // Anything from a "cm_ctl: can't" message on is discarded, so error text is never parsed as
  // rows.
  size_t cant = output.find("cm_ctl: can't");
  if (cant != std::string::npos) output.resize(cant);
  std::vector<std::string> lines = strings::SplitLines(output);
  // Fewer than four lines means no usable answer; the first three lines are skipped as headers.
  if (lines.size() < 4) return {{}, false};
  std::vector<CMState> states;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::vector<std::string> f = strings::Fields(lines[i]);
    // Only five-field lines are instance rows; the first field is ignored. The port is looked up
    // by the IP field and is 0 when no cluster manager host matches it.
    if (f.size() != 5) continue;
    CMState s;
    s.HostName = f[1];
    s.IP = f[2];
    s.ID = f[3];
    s.Role = f[4];
    auto it = ports.find(s.IP);
    s.Port = it == ports.end() ? 0 : it->second;
    states.push_back(std::move(s));
  }
  return {std::move(states), true};
}

// The same script serves both the standalone command and the primary's combined state reading in
// queryState.
std::string CMStateScript(const Instance& primary) {
  // awk prints the non-blank lines before the cluster state section. pipefail makes a cm_ctl
  // that fails or is missing fail the script, with its text in the output; awk reads on to
  // the end rather than exit, so a long answer never dies of a closed pipe.
  return Sprintf(
      "set -o pipefail; %s query -v -C -i 2>&1 | awk 'index($0, \"%s\") == 1 { done = 1 } "
      "!done && NF { print }'",
      Word(primary.DBServer->AppDir + "/bin/cm_ctl"), kClusterStateHeader);
}

Result<std::string> CMStateCommand(const Instance& primary) {
  const std::string& user = primary.DBServer->User;
  // The user name is checked before it is built into the su command line; the result is a command
  // string, not yet run.
  if (!v1::IsValidOSName(user)) {
    return Errorf("invalid os user name %q of db server %s", user, primary.DBServer->Host);
  }
  // One command, not an uploaded script: polled once a second from every open tab, a script's
  // temporary directory, transfer and removal would cost the host four more commands and an
  // SFTP session each time. bash, whatever the user's login shell, for pipefail.
  return executor::SuDouble(user, "bash -c " + executor::ShellQuote(CMStateScript(primary)));
}

namespace {

// The row of `inst` from one reading of it. A running instance shows what its host said; one
// that did not run shows the role and upstream the model holds now.
DNState RowOf(const Instance& inst, const DBState& st) {
  DNState s;
  s.ClusterName = inst.ClusterName;
  s.ID = inst.ID;
  s.IP = inst.DBServer->Host;
  s.Port = inst.DBServer->DBPort;
  s.User = inst.DBServer->User;
  s.NodeName = inst.NodeName();
  s.State = st.State;
  s.StateReason = st.Detail;
  s.Role = st.IsRunning ? st.Role : inst.DBServer->Role;
  s.Upstream = st.IsRunning ? st.Upstream : inst.DBServer->UpstreamHost;
  return s;
}

}  // namespace

// A failed reading is passed on unchanged; a successful one becomes a row through RowOf.
Result<DNState> QueryDNState(const Context& ctx, Instance& inst) {
  auto st = inst.DBState(ctx);
  if (!st.ok()) return st.error();
  return RowOf(inst, *st);
}

Result<DNStateDetail> QueryDNDetail(const Context& ctx, Instance& inst) {
  const v1::DBServer& db = *inst.DBServer;
  DNStateDetail d;
  // Title reads "<host>:<port>(<node name>)".
  d.Title = Sprintf("%s:%d(%s)", db.Host, db.DBPort, inst.NodeName());
  d.Role = db.Role;
  d.DataDir = db.DataDir;
  d.AZName = db.AzName;
  // The role is lower-cased before comparison. A standby gets both senders and receiver, a primary
  // only senders, a cascade standby only the receiver, and other roles neither. The first failing
  // query fails the whole detail.
  std::string role = strings::ToLower(db.Role);
  if (role == kRolePrimary || role == kRoleStandby) {
    auto rows = inst.Gsql(ctx, Sprintf("SELECT %s FROM pg_stat_get_wal_senders()",
                                       strings::Join(WalSenderColumns(), ",")));
    if (!rows.ok()) return rows.error();
    d.Senders = RowsToKV(*rows, WalSenderColumns());
  }
  if (role == kRoleStandby || role == kRoleCascadeStandby) {
    auto rows = inst.Gsql(ctx, Sprintf("SELECT %s FROM pg_stat_get_wal_receiver()",
                                       strings::Join(WalReceiverColumns(), ",")));
    if (!rows.ok()) return rows.error();
    d.Receiver = RowsToKV(*rows, WalReceiverColumns());
  }
  return d;
}

// An empty instance list stands for all instances and a null option for the defaults.
Result<State> ClusterInfo::QueryClusterState(const Context& ctx) {
  return QueryClusterState(ctx, {}, nullptr);
}

Result<State> ClusterInfo::QueryClusterState(const Context& ctx,
                                             const std::vector<InstancePtr>& instances,
                                             const StatusOption* option) {
  // Because an empty list falls back to all Instances, this overload cannot ask for no instances.
  return queryState(ctx, instances.empty() ? Instances : instances,
                    option ? *option : StatusOption{}, false);
}

// Reads every instance and lets the readings update the model before the rows are built.
Result<State> ClusterInfo::RefreshAndQueryState(const Context& ctx) {
  return queryState(ctx, Instances, StatusOption{}, true);
}

Result<State> ClusterInfo::queryState(const Context& ctx, const std::vector<InstancePtr>& asked,
                                      const StatusOption& opt, bool refresh) {
  auto version = GetVersionCfg();
  if (!version.ok()) return version.error();
  State state;
  state.DBVersion =
      Sprintf("%s %s (build %s)", version->Vendor, version->Version, version->CommitID);
  state.ClusterName = Global->ClusterName;
  // Set whenever only part of the instances is asked, since the verdict is then computed from
  // those rows alone.
  state.HideClusterState = asked.size() != Instances.size();

  // One reading per instance, in the order the jobs ended.
  struct Reading {
    InstancePtr inst;
    DBState st;
    std::optional<DNStateDetail> detail;
  };
  std::mutex mu;
  std::vector<Reading> readings;
  // With the cluster manager, the primary's reading asks its state in the same command; only
  // when that did not happen (the primary not asked, not running or not answering) does it
  // cost a command of its own.
  const bool want_cm = opt.Host.empty() && Global->EnableCM;
  InstancePtr cm_on = want_cm ? GetPrimary() : nullptr;
  // The combined cluster manager reading is only possible when the primary is one of the asked
  // instances; otherwise a separate command is run later.
  if (std::find(asked.begin(), asked.end(), cm_on) == asked.end()) cm_on = nullptr;
  // Only the job of cm_on writes this, and it is read after Wait, so it needs no lock.
  std::optional<executor::ExecResult> cm_read;  // written by cm_on's job alone
  if (!asked.empty()) {
    int n = static_cast<int>(asked.size());
    // Pool and queue are both sized to the number of instances, one slot per job.
    auto group =
        parallelizer::NewGroup(parallelizer::WithPoolSize(n), parallelizer::WithJobQueueSize(n));
    for (const InstancePtr& inst : asked) {
      // The job captures this frame's locals by reference, which is why a failed Add still waits
      // for the jobs already queued.
      Error added = group->Add([&, inst]() -> Error {
        auto st =
            inst == cm_on ? inst->DBState(ctx, CMStateScript(*inst), &cm_read) : inst->DBState(ctx);
        if (!st.ok()) {
          return Wrap(st.error(),
                      Sprintf("query (%s,%s) state", inst->DBServer->Host, inst->DBServer->User));
        }
        Reading r{inst, std::move(*st), std::nullopt};
        // Detail is fetched only for Normal instances when asked. If fetching fails but the
        // instance now reports stopped, the reading is replaced by a stopped state with the
        // model's role and upstream; any other failure fails the whole query.
        if (r.st.State == kStateNormal && opt.Detail) {
          auto detail = QueryDNDetail(ctx, *inst);
          if (detail.ok()) {
            r.detail = std::move(*detail);
          } else if (auto now = inst->Status(ctx); now.ok() && *now == kStatusStopped) {
            // Stopped since its state was read (a stop running meanwhile): it is stopped.
            r.st = DBState{false, inst->DBServer->Role, std::string(kStateStopped), "",
                           inst->DBServer->UpstreamHost};
          } else {
            return Wrap(detail.error(), Sprintf("query (%s,%s) detail", inst->DBServer->Host,
                                                inst->DBServer->User));
          }
        }
        // The lock guards only the shared vector; readings end up in completion order, not request
        // order.
        std::lock_guard lock(mu);
        readings.push_back(std::move(r));
        return {};
      });
      if (added) {
        // Jobs already queued refer to this frame: let them end first; the failed Add is
        // the answer.
        (void)group->Wait(parallelizer::WithWaitAll());
        return added;
      }
    }
    // Any job's error fails the whole query; the group is closed either way before returning.
    Error err = group->Wait(parallelizer::WithContext(ctx), parallelizer::WithWaitAll());
    group->Close();
    if (err) return err;
  }

  if (refresh) {
    // What RefreshConfig would have made of the same reading; its save failing is ignored,
    // as the state route ignores RefreshConfig's error.
    std::set<int64_t> reported, unreachable;
    // Replays the readings as RefreshConfig would before the rows are built, so the rows' model
    // roles reflect this reading.
    for (const Reading& r : readings) takeReading(*r.inst, r.st, reported, unreachable);
    (void)stepDownSilentPrimaries(reported, unreachable);
    (void)SaveIfChanged();
  }
  std::vector<DNState> finished;
  finished.reserve(readings.size());
  for (Reading& r : readings) {
    // Detail is attached after RowOf, which never sets it.
    finished.push_back(RowOf(*r.inst, r.st));
    finished.back().Detail = std::move(r.detail);
  }

  // Every row's role is recorded. Unreachable hosts are collected, and running primaries count as
  // having reported.
  std::set<int64_t> reported, unreachable;  // primaries that said so; hosts that did not answer
  for (const DNState& dn : finished) {
    UpdateInstanceRole(dn.ID, dn.Role);
    if (dn.State == kStateSSHDisconnect) {
      unreachable.insert(dn.ID);
    } else if (dn.State != kStateStopped && dn.Role == kRolePrimary) {
      reported.insert(dn.ID);
    }
  }
  // The row of an instance that did not run shows the role the model holds, which may have
  // just changed; a running one shows what its host said.
  const std::vector<int64_t> down = stepDownSilentPrimaries(reported, unreachable);
  // Only rows of instances that did not run and were stepped down change to standby; running rows
  // keep what their host said.
  for (DNState& dn : finished) {
    const bool ran = dn.State != kStateStopped && dn.State != kStateSSHDisconnect;
    if (!ran && std::find(down.begin(), down.end(), dn.ID) != down.end()) dn.Role = kRoleStandby;
  }
  // A failed save is only logged; the report is still returned.
  if (Error e = SaveIfChanged()) logger::Warnf("save cluster %s: %s", Global->ClusterName, e);
  // The verdict is computed before the sort; it does not depend on row order.
  state.ClusterState = ClusterVerdict(finished, failedOver_);
  // Sorting by ID is stable, so equal IDs keep their completion order.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const DNState& a, const DNState& b) { return a.ID < b.ID; });
  state.DNStates = std::move(finished);

  if (want_cm) {
    // The combined reading is used if the primary's job took one; otherwise a separate command
    // runs. A failure is only logged, leaving CMStates empty.
    auto cm = cm_read ? cmStates(*cm_read) : QueryCMState(ctx);
    if (!cm.ok()) {
      logger::Errorf("query cm states: %s", cm.error());
    } else {
      state.CMStates = std::move(*cm);
    }
  }
  return state;
}

Result<std::vector<CMState>> ClusterInfo::QueryCMState(const Context& ctx) {
  InstancePtr primary = GetPrimary();
  // Without a primary there is no host to run cm_ctl on.
  if (!primary) return Errorf("no db instance in cluster %s", Global->ClusterName);
  auto cmd = CMStateCommand(*primary);
  if (!cmd.ok()) return cmd.error();
  return cmStates(primary->Execute(ctx, *cmd));
}

// A command error is returned. Output that does not parse is only logged and yields an empty list
// as a success.
Result<std::vector<CMState>> ClusterInfo::cmStates(const executor::ExecResult& r) const {
  if (r.err) return r.err;
  std::map<std::string, int64_t> ports;
  // Ports are keyed by host, so a later cluster manager instance on the same host overwrites an
  // earlier one.
  for (const CMInstancePtr& cm : CMInstances) ports[cm->CMServer->Host] = cm->CMServer->Port;
  auto [states, ok] = ParseCMState(r.output, ports);
  if (!ok) logger::Errorf("bad output of cm state: %s", r.output);
  return states;
}

}  // namespace halyx::clusterinfo
