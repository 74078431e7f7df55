#include "internal/clusterinfo/staticconfig.h"

#include <zlib.h>

#include <algorithm>

#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"

namespace halyx::clusterinfo {
namespace {

// Blocks this system leaves empty; their sizes follow from their fields (see the header of
// each Pack step), all zero.
constexpr size_t kGTMBlockSize = 3240;  // 3 ints, 1024, list, 2 ints, list, int, 1024, list, int
constexpr size_t kGTMProxyBlockSize = 404;  // 3 ints, list, int
constexpr size_t kCoordBlockSize = 2456;    // 3 ints, 2048, list, 2 ints
constexpr size_t kETCDBlockSize = 1884;     // 3 ints, 64, 1024, list, int, list, int
constexpr size_t kCMReservedLen = 128;

// Appends little-endian fields to a byte buffer. The first problem (a text or a list too
// long for its field) is kept and every later call does nothing, so a block is checked once
// at its end.
class Packer {
 public:
  void Int(int64_t v) {  // the low 4 bytes, two's complement for a negative value
    if (err_) return;
    uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(v));
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }

  void Int64(int64_t v) {
    if (err_) return;
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }

  void Zeros(size_t n) {
    if (err_) return;
    buf_.append(n, '\0');
  }

  void Text(std::string_view text, size_t n, std::string_view what) {
    if (err_) return;
    if (text.size() > n) {
      err_ = Errorf("%s %q is %d bytes long, its field holds %d", what, text,
                    static_cast<int64_t>(text.size()), static_cast<int64_t>(n));
      return;
    }
    buf_.append(text);
    buf_.append(n - text.size(), '\0');
  }

  // A count and kStaticMaxAddresses entries of kStaticAddressLen bytes.
  void Addresses(const std::vector<std::string>& list, std::string_view what) {
    if (err_) return;
    if (list.size() > kStaticMaxAddresses) {
      err_ = Errorf("%s has %d addresses, the file holds at most %d", what,
                    static_cast<int64_t>(list.size()), static_cast<int64_t>(kStaticMaxAddresses));
      return;
    }
    Int(static_cast<int64_t>(list.size()));
    for (const std::string& a : list) Text(a, kStaticAddressLen, "address");
    Zeros((kStaticMaxAddresses - list.size()) * kStaticAddressLen);
  }

  void EmptyAddresses() { Addresses({}, ""); }

  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const Error& err() const { return err_; }
  std::string& bytes() { return buf_; }

  // The buffer with its CRC-32 put in front.
  std::string WithCRC() {
    Packer out;
    out.Int(static_cast<int64_t>(Checksum(buf_)));
    out.buf_.append(buf_);
    return std::move(out.buf_);
  }

  static uint32_t Checksum(std::string_view data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes the length as uInt: feed large inputs in pieces.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
      data.remove_prefix(n);
    }
    return static_cast<uint32_t>(crc);
  }

 private:
  std::string buf_;
  Error err_;
};

// Zero bytes up to the next multiple of a page; a full page when `always` and the buffer
// already ends on one.
void PadToPage(std::string& buf, bool always) {
  size_t rest = buf.size() % kStaticPageSize;
  if (rest != 0) {
    buf.append(kStaticPageSize - rest, '\0');
  } else if (always) {
    buf.append(kStaticPageSize, '\0');
  }
}

std::string DescribeCM(const StaticCMServer& cm) {
  return Sprintf("{ID:%d Host:%s Port:%d Role:%s Dir:%s}", cm.ID, cm.Host, cm.Port, cm.Role,
                 cm.Dir);
}

// The record has no password to leave out: only what the file holds is here.
std::string DescribeDB(const StaticDBInstance& db) {
  return Sprintf("{ID:%d Host:%s DBPort:%d Role:%s DataDir:%s XLogDir:%s HAIPs:%v HAPort:%d}",
                 db.ID, db.Host, db.DBPort, db.Role, db.DataDir, db.XLogDir, db.HAIPs, db.HAPort);
}

// The CM server of the smallest id other than `id`, if any.
const StaticCMServer* FirstOtherCM(const std::vector<StaticCMServer>& all, int64_t id) {
  const StaticCMServer* best = nullptr;
  for (const auto& cm : all) {
    if (cm.ID == id) continue;
    if (best == nullptr || cm.ID < best->ID) best = &cm;
  }
  return best;
}

void PackCMServer(Packer& p, const StaticCluster& cluster, const StaticLogicNode& ln) {
  logger::Debugf("enable cm value: %v", cluster.EnableCM);
  if (ln.CM && logger::Default()->Enabled(logger::Level::kDebug)) {
    logger::Debugf("pack cms info: %+v", DescribeCM(*ln.CM));
  }
  if (cluster.EnableCM && ln.CM && ln.CM->ID != 0) {
    const StaticCMServer& cm = *ln.CM;
    p.Int(cm.ID);
    p.Int(1);
    p.Text(cm.Dir, kStaticDirLen, "cm directory");
    p.Int(1);
    p.Zeros(kCMReservedLen);
    p.Addresses({cm.Host}, "cm server address list");
    p.Int(cm.Port);
    p.Addresses({cm.Host}, "cm server address list");
    p.Int(cm.Port + 1);
    p.Int(StaticRoleCode(cm.Role));
    if (const StaticCMServer* peer = FirstOtherCM(cluster.CMServers, cm.ID)) {
      p.Addresses({peer->Host}, "cm peer address list");
      p.Int(peer->Port + 1);
    } else {
      p.EmptyAddresses();
      p.Int(0);
    }
    return;
  }
  std::string dir;
  if (cluster.EnableCM) dir = ln.CM ? ln.CM->Dir : cluster.CMOptionDir.value_or("");
  p.Int(0);
  p.Int(0);
  p.Text(dir, kStaticDirLen, "cm directory");
  p.Int(0);
  p.Zeros(kCMReservedLen);
  p.EmptyAddresses();
  p.Int(0);
  p.EmptyAddresses();
  p.Int(0);
  p.Int(0);
  p.EmptyAddresses();
  p.Int(0);
}

void PackCMAgent(Packer& p, const StaticLogicNode& ln) {
  p.Int(ln.CM && ln.CM->ID != 0 ? ln.CM->ID : ln.NodeID);
  p.Int(0);
  std::vector<std::string> list = {ln.Host};
  if (ln.DB) {
    list.insert(list.end(), ln.DB->HAIPs.begin(), ln.DB->HAIPs.end());
    list = util::RemoveDuplicate(std::move(list));
  }
  p.Addresses(list, "cm agent address list of " + ln.Host);
}

void PackDataNode(Packer& p, const StaticCluster& cluster, const StaticLogicNode& ln) {
  if (!ln.DB || ln.DB->ID == 0) {
    p.Int(0);
    return;
  }
  const StaticDBInstance& db = *ln.DB;
  if (logger::Default()->Enabled(logger::Level::kDebug)) {
    logger::Debugf("pack data node: %+v", DescribeDB(db));
  }
  p.Int(1);
  p.Int(db.ID);
  p.Int(1);
  p.Text(db.DataDir, kStaticDirLen, "data directory");
  p.Text(db.XLogDir, kStaticDirLen, "xlog directory");
  p.Text(db.DataDir, kStaticDirLen, "data directory");
  p.Addresses({db.Host}, "data node address list");
  p.Int(db.DBPort);
  p.Int(StaticRoleCode(db.Role));
  p.Addresses(db.HAIPs, "ha address list of " + db.Host);
  p.Int(db.HAPort);

  std::vector<const StaticDBInstance*> peers;
  for (const auto& other : cluster.Instances) {
    if (other.ID != db.ID) peers.push_back(&other);
  }
  if (peers.size() > kStaticMaxPeers) {
    p.Fail(Errorf("instance %d has %d peers, the file holds at most %d", db.ID,
                  static_cast<int64_t>(peers.size()), static_cast<int64_t>(kStaticMaxPeers)));
    return;
  }
  std::stable_sort(
      peers.begin(), peers.end(),
      [](const StaticDBInstance* a, const StaticDBInstance* b) { return a->ID < b->ID; });
  for (const StaticDBInstance* peer : peers) {
    p.Text(peer->DataDir, kStaticDirLen, "peer data directory");
    p.Addresses(peer->HAIPs, "ha address list of " + peer->Host);
    p.Int(peer->HAPort);
    p.Int(StaticRoleCode(peer->Role));
  }
  for (size_t i = peers.size(); i < kStaticMaxPeers; ++i) {
    p.Zeros(kStaticDirLen);
    p.EmptyAddresses();
    p.Int(0);
    p.Int(0);
  }
}

Result<std::string> PackNodeInfo(const StaticCluster& cluster, const StaticLogicNode& ln) {
  Packer p;
  p.Int(ln.NodeID);
  p.Text(ln.HostName, kStaticHostNameLen, "host name");
  p.Text(ln.AzName, kStaticAzNameLen, "availability zone name");
  p.Int(ln.AzPriority);
  p.Addresses({ln.Host}, "node address list");
  p.Addresses({ln.Host}, "node address list");
  PackCMServer(p, cluster, ln);
  PackCMAgent(p, ln);
  p.Zeros(kGTMBlockSize);
  p.Zeros(kGTMProxyBlockSize);
  p.Zeros(kCoordBlockSize);
  PackDataNode(p, cluster, ln);
  p.Zeros(kETCDBlockSize);
  p.Int(0);
  p.Int(0);
  if (p.err()) return p.err();
  return p.WithCRC();
}

}  // namespace

uint32_t StaticRoleCode(std::string_view role) {
  const std::string lower = strings::ToLower(role);
  if (lower.find("primary") != std::string::npos) return 0;
  if (lower.find("cascade") != std::string::npos) return 3;
  if (lower.find("standby") != std::string::npos) return 1;
  return 2;
}

Result<std::string> EncodeStaticConfig(const StaticCluster& cluster, int64_t local_node_id,
                                       int64_t created) {
  Packer header;
  header.Int(static_cast<int64_t>(kStaticHeaderSize));
  header.Int(kStaticFormatVersion);
  header.Int64(created);
  header.Int(static_cast<int64_t>(cluster.NodeMap.size()));
  header.Int(local_node_id);
  std::string out = header.WithCRC();

  std::vector<const StaticLogicNode*> nodes;
  for (const auto& [host, logic_nodes] : cluster.NodeMap) {
    for (const auto& ln : logic_nodes) nodes.push_back(&ln);
  }
  // Logic nodes of one host share its node id; the user name keeps their order fixed.
  std::sort(nodes.begin(), nodes.end(), [](const StaticLogicNode* a, const StaticLogicNode* b) {
    if (a->NodeID != b->NodeID) return a->NodeID < b->NodeID;
    return a->User < b->User;
  });

  for (const StaticLogicNode* ln : nodes) {
    logger::Debugf("pack logic node info: (%s,%s)", ln->Host, ln->User);
    PadToPage(out, true);
    Result<std::string> record = PackNodeInfo(cluster, *ln);
    if (!record.ok()) {
      return Wrap(record.error(), Sprintf("pack logic node (%s,%s)", ln->Host, ln->User));
    }
    out.append(*record);
  }
  PadToPage(out, false);
  return out;
}

}  // namespace halyx::clusterinfo
