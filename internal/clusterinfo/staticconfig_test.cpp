// The bytes of the cluster static configuration file, read back at offsets worked out by
// hand from the record layout, for a cluster without CM and one with CM.
#include "internal/clusterinfo/staticconfig.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test/testing/testing.h"

namespace halyx::clusterinfo {
namespace {

// The creation stamp the header is expected to carry as a 64-bit value at offset 12.
constexpr int64_t kCreated = 1700000000;

// ---- readers ---------------------------------------------------------------------------

uint32_t U32(const std::string& b, size_t off) {
  // Any read past the buffer records a failure here, so a short file shows up as errors instead of
  // reading out of range.
  EXPECT_LE(off + 4, b.size());
  if (off + 4 > b.size()) return 0xdeadbeef;
  uint32_t v = 0;
  // Little-endian: the byte at off+3 is shifted in first and ends up as the most significant byte.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

uint64_t U64(const std::string& b, size_t off) {
  // The low word comes first, matching how the encoder writes a 64-bit value.
  return U32(b, off) | (static_cast<uint64_t>(U32(b, off + 4)) << 32);
}

bool AllZero(const std::string& b, size_t off, size_t n) {
  if (off + n > b.size()) return false;
  // find_first_not_of returns npos when only zeros follow, and npos compares above any offset, so
  // the result is true unless a non-zero byte falls inside [off, off+n).
  return b.find_first_not_of('\0', off) >= off + n;
}

// A text field: the text up to its first zero byte, and zeros after it.
std::string Text(const std::string& b, size_t off, size_t n) {
  if (off + n > b.size()) return "<past the end>";
  std::string field = b.substr(off, n);
  size_t end = field.find('\0');
  if (end == std::string::npos) return field;
  // A text shorter than its field must be followed only by zeros; anything else returns a marker
  // string that never equals an expected value.
  if (!AllZero(field, end, n - end)) return "<junk after the text>";
  return field.substr(0, end);
}

// An address list: count and three 128-byte entries, unused ones zero.
std::vector<std::string> Addrs(const std::string& b, size_t off) {
  uint32_t n = U32(b, off);
  EXPECT_LE(n, 3u) << "at " << off;
  std::vector<std::string> out;
  // Entries are read only up to three even when the count is larger, so a bad count cannot push
  // reads into the next field.
  for (uint32_t i = 0; i < n && i < 3; ++i) out.push_back(Text(b, off + 4 + 128 * i, 128));
  // The entries after the count must be all zero, e.g. count 1 leaves 256 zero bytes starting at
  // off+132.
  EXPECT_TRUE(AllZero(b, off + 4 + 128 * n, 128 * (3 - std::min<uint32_t>(n, 3))))
      << "unused address entries at " << off;
  return out;
}

using Strings = std::vector<std::string>;

uint32_t Crc(const std::string& b, size_t off, size_t n) {
  // An independent zlib CRC-32 over a byte range, used to check the checksums the encoder puts in
  // front of the header and of each record.
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(b.data() + off), static_cast<uInt>(n)));
}

// ---- fixtures --------------------------------------------------------------------------

StaticDBInstance DB(int64_t id, std::string host, std::string role, Strings ha) {
  StaticDBInstance db;
  db.ID = id;
  db.Host = host;
  db.DBPort = 26000;
  db.Role = std::move(role);
  db.DataDir = "/data/halyx/" + std::to_string(id);
  // Only instance 2 gets an xlog directory, so both an empty and a filled xlog field are
  // exercised.
  db.XLogDir = id == 2 ? "/wal/2" : "";
  db.HAIPs = std::move(ha);
  db.HAPort = 26001;
  return db;
}

StaticLogicNode LN(int64_t node_id, std::string host, std::string user) {
  StaticLogicNode ln;
  ln.NodeID = node_id;
  ln.Host = host;
  ln.HostName = "host-" + std::to_string(node_id);
  ln.AzName = "AZ1";
  ln.AzPriority = 1;
  ln.User = std::move(user);
  return ln;
}

// Three hosts, one instance each, CM off (a CM option exists but must not show).
StaticCluster ThreeHostsNoCM() {
  StaticCluster c;
  c.EnableCM = false;
  c.CMOptionDir = "/opt/cm";
  // Listed out of id order: the peers must come out sorted.
  c.Instances = {DB(3, "10.0.0.3", "cascade_standby", {"10.0.0.3"}),
                 DB(1, "10.0.0.1", "Primary", {"10.0.0.1"}),
                 DB(2, "10.0.0.2", "standby", {"10.0.0.2", "10.0.0.1"})};
  // Each instance gets its own host and a single logic node whose node id equals the instance id.
  for (const auto& db : c.Instances) {
    StaticLogicNode ln = LN(db.ID, db.Host, "omm");
    // The logic node holds a copy of the instance, so later edits to c.Instances change only what
    // peers see, not the node's own data-node fields.
    ln.DB = db;
    c.NodeMap[db.Host].push_back(ln);
  }
  // A host name of exactly 64 bytes fills its field with no terminating zero.
  c.NodeMap["10.0.0.3"][0].HostName = std::string(64, 'h');
  return c;
}

StaticCMServer CM(int64_t id, std::string host, std::string role) {
  // Ports follow the id, so CM 1 listens on 15301 and the encoder writes 15302 as its second port.
  return StaticCMServer{id, std::move(host), 15300 + id, std::move(role),
                        "/cm/" + std::to_string(id)};
}

// Host 1: one user with an instance and CM 1. Host 2: user "omm" with an instance and user
// "cmuser" with CM 2 (two records, one node id). Host 3: CM 3 alone.
StaticCluster CMCluster() {
  StaticCluster c;
  c.EnableCM = true;
  c.CMOptionDir = "/opt/cm";
  c.Instances = {DB(1, "10.0.0.1", "primary", {"10.0.0.1"}),
                 DB(2, "10.0.0.2", "standby", {"10.0.0.2"})};
  c.CMServers = {CM(3, "10.0.0.3", "standby"), CM(1, "10.0.0.1", "primary"),
                 CM(2, "10.0.0.2", "standby")};
  StaticLogicNode a = LN(1, "10.0.0.1", "omm");
  // Instances[0] is DB 1 and CMServers[1] is CM 1, since the server list is deliberately out of id
  // order.
  a.DB = c.Instances[0];
  a.CM = c.CMServers[1];
  StaticLogicNode b = LN(2, "10.0.0.2", "omm");
  b.DB = c.Instances[1];
  StaticLogicNode bcm = LN(2, "10.0.0.2", "cmuser");
  bcm.CM = c.CMServers[2];
  StaticLogicNode d = LN(3, "10.0.0.3", "cmuser");
  d.AzName = "AZX_CM";
  d.AzPriority = 100;
  d.CM = c.CMServers[0];
  // NodeMap holds three keys, so the header's host count is 3 although four records are written.
  c.NodeMap["10.0.0.1"] = {a};
  c.NodeMap["10.0.0.2"] = {b, bcm};
  c.NodeMap["10.0.0.3"] = {d};
  return c;
}

// ---- checks shared by both clusters -----------------------------------------------------

void ExpectHeader(const std::string& f, uint32_t hosts, uint32_t local, uint32_t crc) {
  SCOPED_TRACE("header");
  // Compared against a precomputed checksum and, on the next line, against a freshly computed one.
  EXPECT_EQ(U32(f, 0), crc);  // zlib.crc32 of the 24 bytes, worked out apart
  EXPECT_EQ(U32(f, 0), Crc(f, 4, 24));
  EXPECT_EQ(U32(f, 4), 28u);
  EXPECT_EQ(U32(f, 8), 301u);
  EXPECT_EQ(U64(f, 12), static_cast<uint64_t>(kCreated));
  EXPECT_EQ(U32(f, 20), hosts);
  EXPECT_EQ(U32(f, 24), local);
  // The 28-byte header is padded with zeros up to the first page boundary.
  EXPECT_TRUE(AllZero(f, 28, 8192 - 28));
}

// The fields every record has, up to the CM server block, and the blocks left empty.
void ExpectRecordFrame(const std::string& f, size_t r, size_t size, uint32_t node_id,
                       const std::string& host_name, const std::string& az, uint32_t prio,
                       const std::string& host) {
  // The CRC sits in the first four bytes and covers the next size-4 bytes, not the padding.
  EXPECT_EQ(U32(f, r), Crc(f, r + 4, size - 4)) << "the CRC covers the record and no padding";
  EXPECT_EQ(U32(f, r + 4), node_id);
  EXPECT_EQ(Text(f, r + 8, 64), host_name);
  EXPECT_EQ(Text(f, r + 72, 64), az);
  EXPECT_EQ(U32(f, r + 136), prio);
  EXPECT_EQ(Addrs(f, r + 140), Strings{host});
  // The node address list is written twice: 140 + 388 = 528.
  EXPECT_EQ(Addrs(f, r + 528), Strings{host});
  // After the CM server block (916 + 2344) and the agent block (388 + 8) comes offset 3656, the
  // start of the three zero blocks.
  EXPECT_TRUE(AllZero(f, r + 3656, 3240 + 404 + 2456)) << "GTM, GTM proxy, coordinator";
  // With an instance the data-node block spans 12 + 3×1024 + 388 + 8 + 388 + 4 + 7×1420 = 13812
  // bytes from 9756, ending at 23568; without one it is a single int, ending at 9760.
  size_t etcd = size == 25460 ? r + 23568 : r + 9760;
  EXPECT_TRUE(AllZero(f, etcd, 1884 + 8)) << "ETCD and the two closing zeros";
  // Nothing but padding up to the next page.
  size_t end = r + size;
  // Rounds up to a page, e.g. a record at 8192 of 25460 bytes ends at 33652 and pads to 40960.
  size_t page_end = (end + 8191) / 8192 * 8192;
  EXPECT_TRUE(AllZero(f, end, page_end - end)) << "padding after the record";
}

void ExpectEmptyCMServer(const std::string& f, size_t r, const std::string& dir) {
  // 916 = 4 (CRC) + 4 (node id) + 64 + 64 + 4 (priority) + 2 × 388 (address lists).
  size_t c = r + 916;
  EXPECT_EQ(U32(f, c), 0u);
  EXPECT_EQ(U32(f, c + 4), 0u);
  EXPECT_EQ(Text(f, c + 8, 1024), dir);
  // The CM server block is 2344 bytes; in the empty form everything after the directory is zero.
  EXPECT_TRUE(AllZero(f, c + 1032, 2344 - 1032));
}

void ExpectFilledCMServer(const std::string& f, size_t r, uint32_t id, const std::string& host,
                          uint32_t port, uint32_t role, const Strings& peer, uint32_t peer_port) {
  size_t c = r + 916;
  EXPECT_EQ(U32(f, c), id);
  EXPECT_EQ(U32(f, c + 4), 1u);
  EXPECT_EQ(Text(f, c + 8, 1024), "/cm/" + std::to_string(id));
  EXPECT_EQ(U32(f, c + 1032), 1u);
  EXPECT_TRUE(AllZero(f, c + 1036, 128));
  EXPECT_EQ(Addrs(f, c + 1164), Strings{host});
  EXPECT_EQ(U32(f, c + 1552), port);
  // The second address list repeats the host, with port + 1 after it at c + 1944.
  EXPECT_EQ(Addrs(f, c + 1556), Strings{host});
  EXPECT_EQ(U32(f, c + 1944), port + 1);
  EXPECT_EQ(U32(f, c + 1948), role);
  EXPECT_EQ(Addrs(f, c + 1952), peer);
  EXPECT_EQ(U32(f, c + 2340), peer_port);
}

void ExpectAgent(const std::string& f, size_t r, uint32_t id, const Strings& addrs) {
  // The agent block starts right after the CM server block: 916 + 2344 = 3260.
  EXPECT_EQ(U32(f, r + 3260), id);
  EXPECT_EQ(U32(f, r + 3264), 0u);
  EXPECT_EQ(Addrs(f, r + 3268), addrs);
}

struct Peer {
  std::string data_dir;
  Strings ha;
  uint32_t ha_port;
  uint32_t role;
};

void ExpectDataNode(const std::string& f, size_t r, uint32_t id, const std::string& xlog,
                    const std::string& host, uint32_t role, const Strings& ha,
                    const std::vector<Peer>& peers) {
  // 3656 + 3240 + 404 + 2456 = 9756, past the three zero blocks.
  size_t d = r + 9756;
  EXPECT_EQ(U32(f, d), 1u);
  EXPECT_EQ(U32(f, d + 4), id);
  EXPECT_EQ(U32(f, d + 8), 1u);
  std::string data_dir = "/data/halyx/" + std::to_string(id);
  EXPECT_EQ(Text(f, d + 12, 1024), data_dir);
  EXPECT_EQ(Text(f, d + 1036, 1024), xlog);
  EXPECT_EQ(Text(f, d + 2060, 1024), data_dir);
  EXPECT_EQ(Addrs(f, d + 3084), Strings{host});
  EXPECT_EQ(U32(f, d + 3472), 26000u);
  EXPECT_EQ(U32(f, d + 3476), role);
  EXPECT_EQ(Addrs(f, d + 3480), ha);
  EXPECT_EQ(U32(f, d + 3868), 26001u);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    // Each peer slot is a 1024-byte directory, a 388-byte address list, the HA port and the role
    // code: 1420 bytes.
    size_t p = d + 3872 + 1420 * i;
    if (i >= peers.size()) {
      EXPECT_TRUE(AllZero(f, p, 1420));
      continue;
    }
    EXPECT_EQ(Text(f, p, 1024), peers[i].data_dir);
    EXPECT_EQ(Addrs(f, p + 1024), peers[i].ha);
    EXPECT_EQ(U32(f, p + 1412), peers[i].ha_port);
    EXPECT_EQ(U32(f, p + 1416), peers[i].role);
  }
}

// ---- tests -----------------------------------------------------------------------------

TEST(StaticConfig, ThreeHostsWithoutCM) {
  Result<std::string> r = EncodeStaticConfig(ThreeHostsNoCM(), 2, kCreated);
  ASSERT_TRUE(testing::IsOk(r));
  const std::string& f = *r;
  // Each 25460-byte record is padded to four pages (32768 bytes).
  ASSERT_EQ(f.size(), 106496u);  // 8192 + 3 x 32768
  ExpectHeader(f, 3, 2, 0x81fe789e);

  const Peer p1{"/data/halyx/1", {"10.0.0.1"}, 26001, 0};
  const Peer p2{"/data/halyx/2", {"10.0.0.2", "10.0.0.1"}, 26001, 1};
  const Peer p3{"/data/halyx/3", {"10.0.0.3"}, 26001, 3};
  {
    SCOPED_TRACE("node 1 at 8192");
    ExpectRecordFrame(f, 8192, 25460, 1, "host-1", "AZ1", 1, "10.0.0.1");
    // CMOptionDir is set, but with EnableCM false the encoder writes an empty directory.
    ExpectEmptyCMServer(f, 8192, "");  // CM off: no directory even with a CM option
    ExpectAgent(f, 8192, 1, {"10.0.0.1"});
    // Peers exclude the node's own instance and ascend by id; codes 1 and 3 come from "standby"
    // and "cascade_standby".
    ExpectDataNode(f, 8192, 1, "", "10.0.0.1", 0, {"10.0.0.1"}, {p2, p3});
  }
  {
    SCOPED_TRACE("node 2 at 40960");
    ExpectRecordFrame(f, 40960, 25460, 2, "host-2", "AZ1", 1, "10.0.0.2");
    ExpectEmptyCMServer(f, 40960, "");
    // Host and HA addresses, sorted and without repeats.
    ExpectAgent(f, 40960, 2, {"10.0.0.1", "10.0.0.2"});
    // The instance's own HA list is written as given.
    ExpectDataNode(f, 40960, 2, "/wal/2", "10.0.0.2", 1, {"10.0.0.2", "10.0.0.1"}, {p1, p3});
  }
  {
    SCOPED_TRACE("node 3 at 73728");
    ExpectRecordFrame(f, 73728, 25460, 3, std::string(64, 'h'), "AZ1", 1, "10.0.0.3");
    ExpectEmptyCMServer(f, 73728, "");
    ExpectAgent(f, 73728, 3, {"10.0.0.3"});
    ExpectDataNode(f, 73728, 3, "", "10.0.0.3", 3, {"10.0.0.3"}, {p1, p2});
  }
}

TEST(StaticConfig, OneHostIsFortyKilobytes) {
  StaticCluster c;
  c.Instances = {DB(1, "10.0.0.1", "primary", {"10.0.0.1"})};
  StaticLogicNode ln = LN(1, "10.0.0.1", "omm");
  ln.DB = c.Instances[0];
  c.NodeMap["10.0.0.1"] = {ln};
  Result<std::string> r = EncodeStaticConfig(c, 1, kCreated);
  ASSERT_TRUE(testing::IsOk(r));
  // 8192 for the header plus 32768 for the one record.
  ASSERT_EQ(r->size(), 40960u);
  ExpectHeader(*r, 1, 1, 0xd16ed00d);
  ExpectRecordFrame(*r, 8192, 25460, 1, "host-1", "AZ1", 1, "10.0.0.1");
  ExpectDataNode(*r, 8192, 1, "", "10.0.0.1", 0, {"10.0.0.1"}, {});
}

TEST(StaticConfig, ClusterWithCM) {
  // Records are ordered by node id and then user, so on host 2 "cmuser" comes before "omm".
  Result<std::string> r = EncodeStaticConfig(CMCluster(), 1, kCreated);
  ASSERT_TRUE(testing::IsOk(r));
  const std::string& f = *r;
  // 8192 + 32768 (node 1) + 16384 (node 2, CM user) + 32768 (node 2, omm) + 16384 (node 3).
  ASSERT_EQ(f.size(), 106496u);
  ExpectHeader(f, 3, 1, 0x934bd770);  // three hosts, four logic nodes
  {
    SCOPED_TRACE("node 1 with instance and CM 1, at 8192");
    ExpectRecordFrame(f, 8192, 25460, 1, "host-1", "AZ1", 1, "10.0.0.1");
    // CM 1's peer is the other server of the smallest id: CM 2.
    ExpectFilledCMServer(f, 8192, 1, "10.0.0.1", 15301, 0, {"10.0.0.2"}, 15303);
    ExpectAgent(f, 8192, 1, {"10.0.0.1"});
    ExpectDataNode(f, 8192, 1, "", "10.0.0.1", 0, {"10.0.0.1"},
                   {Peer{"/data/halyx/2", {"10.0.0.2"}, 26001, 1}});
  }
  {
    SCOPED_TRACE("node 2, user cmuser with CM 2 only, at 40960");
    ExpectRecordFrame(f, 40960, 11652, 2, "host-2", "AZ1", 1, "10.0.0.2");
    // CM 2's peer is CM 1, written as 15301 + 1 = 15302; the role "standby" gives code 1.
    ExpectFilledCMServer(f, 40960, 2, "10.0.0.2", 15302, 1, {"10.0.0.1"}, 15302);
    ExpectAgent(f, 40960, 2, {"10.0.0.2"});
    // Without a database instance the data-node block is only this zero count, followed directly
    // by the ETCD block at 9760.
    EXPECT_EQ(U32(f, 40960 + 9756), 0u) << "no database instance: a single zero";
  }
  {
    SCOPED_TRACE("node 2, user omm with the instance only, at 57344");
    ExpectRecordFrame(f, 57344, 25460, 2, "host-2", "AZ1", 1, "10.0.0.2");
    // CM on but no CM instance in this logic node: empty form, the option's directory.
    ExpectEmptyCMServer(f, 57344, "/opt/cm");
    ExpectAgent(f, 57344, 2, {"10.0.0.2"});
    ExpectDataNode(f, 57344, 2, "/wal/2", "10.0.0.2", 1, {"10.0.0.2"},
                   {Peer{"/data/halyx/1", {"10.0.0.1"}, 26001, 0}});
  }
  {
    SCOPED_TRACE("node 3, CM 3 alone, at 90112");
    ExpectRecordFrame(f, 90112, 11652, 3, "host-3", "AZX_CM", 100, "10.0.0.3");
    ExpectFilledCMServer(f, 90112, 3, "10.0.0.3", 15303, 1, {"10.0.0.1"}, 15302);
    ExpectAgent(f, 90112, 3, {"10.0.0.3"});
  }
}

TEST(StaticConfig, CMSwitchOffWritesNoCMServer) {
  StaticCluster c = CMCluster();
  c.EnableCM = false;
  Result<std::string> r = EncodeStaticConfig(c, 1, kCreated);
  ASSERT_TRUE(testing::IsOk(r));
  // Node 1 still holds CM 1, but with the switch off its CM server block is written in the empty
  // form.
  ExpectEmptyCMServer(*r, 8192, "");
  // The agent still carries the CM instance's id.
  ExpectAgent(*r, 90112, 3, {"10.0.0.3"});
}

TEST(StaticConfig, RoleCodes) {
  const struct {
    const char* role;
    uint32_t code;
  } cases[] = {{"Primary", 0},         {"primary", 0}, {"standby", 1}, {"cascade_standby", 3},
               {"CASCADE_STANDBY", 3}, {"", 2},        {"unknown", 2}};
  for (const auto& c : cases) EXPECT_EQ(StaticRoleCode(c.role), c.code) << c.role;
}

TEST(StaticConfig, RefusesWhatTheLayoutCannotHold) {
  const struct {
    const char* name;
    void (*mutate)(StaticCluster&);
    const char* want;  // part of the error; nullptr: it fits
  } cases[] = {
      {"four HA addresses",
       [](StaticCluster& c) {
         for (auto& db : c.Instances) {
           if (db.ID == 1) db.HAIPs = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"};
         }
       },
       "has 4 addresses, the file holds at most 3"},
      {"host and three other HA addresses in the agent list",
       [](StaticCluster& c) {
         // Three HA addresses fit their own list, but the agent list adds the host and reaches
         // four; the agent is packed before the data node, so its error is reported.
         c.NodeMap["10.0.0.1"][0].DB->HAIPs = {"10.0.1.1", "10.0.1.2", "10.0.1.3"};
       },
       "cm agent address list of 10.0.0.1 has 4 addresses"},
      {"eight peers",
       [](StaticCluster& c) {
         // Six more instances with no logic nodes make nine in all, so node 1 sees eight peers.
         for (int64_t id = 4; id <= 9; ++id) {
           c.Instances.push_back(DB(id, "10.0.0." + std::to_string(id), "standby", {}));
         }
       },
       "has 8 peers, the file holds at most 7"},
      {"seven peers fit",
       [](StaticCluster& c) {
         // Five more make eight instances: seven peers per node, exactly the limit.
         for (int64_t id = 4; id <= 8; ++id) {
           c.Instances.push_back(DB(id, "10.0.0." + std::to_string(id), "standby", {}));
         }
       },
       nullptr},
      {"host name of 65 bytes",
       [](StaticCluster& c) { c.NodeMap["10.0.0.2"][0].HostName = std::string(65, 'h'); },
       "is 65 bytes long, its field holds 64"},
      {"data directory of 1025 bytes",
       [](StaticCluster& c) { c.Instances[0].DataDir = "/" + std::string(1024, 'd'); },
       "peer data directory"},
      {"own data directory of 1025 bytes",
       [](StaticCluster& c) {
         c.NodeMap["10.0.0.1"][0].DB->DataDir = "/" + std::string(1024, 'd');
       },
       "data directory \"/ddd"},
      {"address of 129 bytes",
       [](StaticCluster& c) { c.NodeMap["10.0.0.3"][0].Host = std::string(129, 'a'); },
       "its field holds 128"},
      {"CM directory of 1025 bytes",
       [](StaticCluster& c) {
         // With CM on and no CM server in any logic node, the option's directory goes into each
         // record's CM block and overflows there.
         c.EnableCM = true;
         c.CMOptionDir = "/" + std::string(1024, 'c');
       },
       "cm directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StaticCluster c = ThreeHostsNoCM();
    tc.mutate(c);
    Result<std::string> r = EncodeStaticConfig(c, 1, kCreated);
    if (tc.want == nullptr) {
      EXPECT_TRUE(testing::IsOk(r));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
    // rfind with position 0 only matches at the start, so this checks that the encoder's per-node
    // context leads the message.
    EXPECT_EQ(r.error().Message().rfind("pack logic node (", 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace halyx::clusterinfo
