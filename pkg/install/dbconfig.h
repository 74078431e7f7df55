#pragma once
// The database parameters of an instance before its first start: fixed defaults, a
// recommendation scaled to the host's memory from the version's compiled-in parameter
// profile, the replication connection settings to every peer, and the initial
// client-access lines. Values are texts exactly as gs_guc takes them; a text the database
// expects quoted carries its single quotes.
//
// Thread safety: pure functions of their arguments, but for the host's memory, which the
// instance reads (and keeps) under its own lock.

#include <map>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/dbversion/version.h"
#include "internal/clusterinfo/instance.h"

namespace halyx::install {

using GucMap = std::map<std::string, std::string>;

// "'%s'".
std::string wrapSingleQuote(const std::string& s);

// The 15 defaults of an instance. Never fails.
GucMap GetDefaultDNConfig(const clusterinfo::Instance& inst);

// The memory-scaled recommendation of the version's profile; empty (after a log line) for a
// host under 4 GB, an unknown product, version or profile. A host of 4 GB fits no memory
// tier: it gets the profile without the memory-based parameters, never one empty or zero.
// Errors: the memory look-up, a profile that cannot be read or parsed, a formula that
// cannot be evaluated or that gives no positive size.
Result<GucMap> GetOptimizeGuc(clusterinfo::Instance& inst, const dbversion::VersionCfg& version);
// The same from a known memory size, for callers that have it.
Result<GucMap> OptimizeGucFor(int64_t total_kb, const dbversion::VersionCfg& version,
                              logger::Logger& lg);

// A parameter profile: a mapping of names to texts (an empty value for a null one). Anything
// else, or a name given twice, is the reader's error.
Result<GucMap> ParseProfile(std::string_view text);

// Every value holding TOTAL_MEMORY gets `g` (GB) in its place and becomes the evaluated
// size in MB ("%dMB"); a formula that fails or gives no positive size is an error naming
// the parameter.
Error ExpandMemoryFormulas(GucMap& guc, int64_t g);

// "replconninfo1" to "replconninfo7" of `inst` in `cluster`.
GucMap GetReplConnInfoConfig(const clusterinfo::Instance& inst,
                             const clusterinfo::ClusterInfo& cluster);
// One replication value: every pair of local and remote HA addresses, in single quotes.
std::string makeReplconninfo(const clusterinfo::Instance& local,
                             const clusterinfo::Instance& remote);

// Two access lines per logic node with a database instance.
std::vector<std::string> GetInitialHbaConfig(const clusterinfo::ClusterInfo& cluster);

}  // namespace halyx::install
