#pragma once
// The bytes of "cluster_static_config", the binary cluster description that the
// database's own cluster tools read on every host.
//
// The encoder takes plain records holding exactly what the file says of a cluster (the CM
// switch, the CM option's directory, the hosts with their logic nodes, the lists of database
// and CM instances), so it can be fed by the cluster model and tested without hosts.
//
// Layout: a header page of 8192 bytes (CRC, length 28, version 301, creation time, host
// count, local node id), then one record per logic node in ascending node id, each starting
// on a multiple of 8192 after at least one byte of padding; the file ends on a multiple of
// 8192. A record is 25460 bytes with a database instance and 11652 without. Integers are
// little-endian; a text field of N bytes is the text padded with zeros (no terminator when
// it is exactly N bytes); an address list is a count and three 128-byte entries; every CRC
// is zlib's CRC-32 of the rest of its block.
//
// Limits: an address list holds three addresses and a data-node record seven peers; a
// text longer than its field, more addresses or more peers make the encoder fail with an
// error naming the value and the limit, and no bytes are returned.
//
// Thread safety: pure functions of their arguments.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::clusterinfo {

// What the file says of one CM server.
struct StaticCMServer {
  int64_t ID = 0;
  std::string Host;
  int64_t Port = 0;
  std::string Role;
  std::string Dir;  // the CM directory of the server's CM option, "" when it has none
};

// What the file says of one database instance.
struct StaticDBInstance {
  int64_t ID = 0;
  std::string Host;
  int64_t DBPort = 0;
  std::string Role;
  std::string DataDir;
  std::string XLogDir;  // "" when none
  std::vector<std::string> HAIPs;
  int64_t HAPort = 0;
};

// One OS user on one host; NodeID and the zone are those of its host.
struct StaticLogicNode {
  int64_t NodeID = 0;
  std::string Host;
  std::string HostName;
  std::string AzName;
  int64_t AzPriority = 0;
  std::string User;
  std::optional<StaticCMServer> CM;
  std::optional<StaticDBInstance> DB;
};

struct StaticCluster {
  bool EnableCM = false;
  std::optional<std::string> CMOptionDir;  // the global CM option's directory; none: no option
  // Host -> the logic nodes of that host (the header counts hosts, not logic nodes).
  std::map<std::string, std::vector<StaticLogicNode>> NodeMap;
  std::vector<StaticDBInstance> Instances;  // every database instance of the cluster
  std::vector<StaticCMServer> CMServers;    // every CM server of the cluster
};

// Field sizes and page geometry of the format.
inline constexpr size_t kStaticPageSize = 8192;
inline constexpr size_t kStaticHeaderSize = 28;
inline constexpr size_t kStaticRecordSize = 25460;      // with a database instance
inline constexpr size_t kStaticRecordSizeNoDB = 11652;  // without one
inline constexpr size_t kStaticMaxAddresses = 3;        // per address list
inline constexpr size_t kStaticMaxPeers = 7;            // per data-node record
inline constexpr size_t kStaticHostNameLen = 64;
inline constexpr size_t kStaticAzNameLen = 64;
inline constexpr size_t kStaticDirLen = 1024;
inline constexpr size_t kStaticAddressLen = 128;
inline constexpr uint32_t kStaticFormatVersion = 301;

// The file for `local_node_id`, stamped with `created` (seconds since 1970 UTC).
Result<std::string> EncodeStaticConfig(const StaticCluster& cluster, int64_t local_node_id,
                                       int64_t created);

// Role type code of a role text: "primary" 0, "cascade" 3, "standby" 1, else 2, matched as
// parts of the lower-case text in this order.
uint32_t StaticRoleCode(std::string_view role);

}  // namespace halyx::clusterinfo
