#pragma once
// Reader of the binary cluster_static_config that the install writes into the bin
// directory: what cm_ctl knows of the cluster. Every CRC is checked, so a file with a
// wrong layout or checksum is refused with the reason.

#include <cstdint>
#include <string>
#include <vector>

namespace fakedb {

struct StaticCM {
  bool present = false;
  uint32_t id = 0;
  std::string dir;
  std::vector<std::string> hosts;
  uint32_t port = 0;
  uint32_t role = 0;  // 0 primary, 1 standby, 2 other, 3 cascade
};

struct StaticDN {
  bool present = false;
  uint32_t id = 0;
  std::string datadir, xlogdir;
  std::vector<std::string> hosts;
  uint32_t port = 0;
  uint32_t role = 0;
  std::vector<std::string> ha_ips;
  uint32_t ha_port = 0;
  std::vector<std::string> peer_dirs;  // one per peer
};

struct StaticNode {
  uint32_t node_id = 0;
  std::string host_name;
  std::vector<std::string> addresses;
  StaticCM cm;
  StaticDN dn;
};

struct StaticConfig {
  uint32_t version = 0;
  int64_t created = 0;
  uint32_t host_count = 0;
  uint32_t local_node_id = 0;
  std::vector<StaticNode> nodes;
};

// Parses the file's bytes; false with the reason in `error` when they do not follow the
// layout.
bool ParseStaticConfig(const std::string& bytes, StaticConfig* out, std::string* error);

}  // namespace fakedb
