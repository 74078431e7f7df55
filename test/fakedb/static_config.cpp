/*
 * Checks and decodes the bytes of a cluster static config. The layout is a header page whose first
 * 28 bytes carry a CRC, a length and cluster fields, followed by node records. Each record starts
 * on a fresh 8192-byte page. A Reader keeps every little-endian read inside the buffer. Each
 * record's size is chosen by its data-node flag before its CRC is checked over that size. The
 * first error stops the parse and reports its reason.
 */
#include "test/fakedb/static_config.h"

#include "test/fakedb/sha256.h"

namespace fakedb {
namespace {

constexpr size_t kPage = 8192;
// These are the record sizes with and without a data node, then the offsets of the CM and
// data-node blocks inside a record.
constexpr size_t kWithDN = 25460, kWithoutDN = 11652;
constexpr size_t kCM = 916, kDN = 9756;

// Reads little-endian integers, NUL-cut text fields and counted lists of at most three 128-byte
// strings, all at offsets relative to base. It returns false rather than reading past end.
class Reader {
 public:
  Reader(const std::string& b, size_t base, size_t end) : b_(b), base_(base), end_(end) {}
  bool U32(size_t off, uint32_t* v) const {
    if (base_ + off + 4 > end_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data()) + base_ + off;
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
  }
  bool Text(size_t off, size_t n, std::string* s) const {
    if (base_ + off + n > end_) return false;
    std::string t = b_.substr(base_ + off, n);
    *s = t.substr(0, t.find('\0'));
    return true;
  }
  bool List(size_t off, std::vector<std::string>* out) const {
    uint32_t n;
    if (!U32(off, &n) || n > 3) return false;
    for (uint32_t i = 0; i < n; ++i) {
      std::string s;
      if (!Text(off + 4 + 128 * i, 128, &s)) return false;
      out->push_back(s);
    }
    return true;
  }

 private:
  const std::string& b_;
  size_t base_, end_;
};

uint32_t Crc(const std::string& b, size_t from, size_t to) {
  return Crc32(reinterpret_cast<const unsigned char*>(b.data()) + from, to - from);
}

}  // namespace

bool ParseStaticConfig(const std::string& b, StaticConfig* out, std::string* error) {
  Reader h(b, 0, b.size());
  uint32_t crc = 0, len = 0, lo = 0, hi = 0;
  if (b.size() < kPage || b.size() % kPage != 0) {
    *error = "size " + std::to_string(b.size()) + " is not a whole number of 8192-byte pages";
    return false;
  }
  h.U32(0, &crc);
  h.U32(4, &len);
  h.U32(8, &out->version);
  h.U32(12, &lo);
  h.U32(16, &hi);
  h.U32(20, &out->host_count);
  h.U32(24, &out->local_node_id);
  out->created = static_cast<int64_t>(uint64_t(hi) << 32 | lo);
  // The header CRC covers bytes 4 to 28, which is everything after the CRC field itself.
  if (len != 28 || crc != Crc(b, 4, 28)) {
    *error = "bad header (length or CRC)";
    return false;
  }
  for (size_t i = 28; i < kPage; ++i) {
    if (b[i] != '\0') {
      *error = "header page not zero-filled";
      return false;
    }
  }
  size_t pos = kPage;
  while (pos + 4 <= b.size()) {
    Reader r(b, pos, b.size());
    StaticNode n;
    uint32_t rcrc, has_dn;
    r.U32(0, &rcrc);
    r.U32(4, &n.node_id);
    if (rcrc == 0 && n.node_id == 0) break;  // padding after the last record
    // The flag at kDN is read before the CRC because it decides the record's size, and so how many
    // bytes the CRC covers.
    if (!r.U32(kDN, &has_dn)) {
      *error = "record at " + std::to_string(pos) + " is cut short";
      return false;
    }
    size_t size = has_dn == 1 ? kWithDN : kWithoutDN;
    if (pos + size > b.size() || rcrc != Crc(b, pos + 4, pos + size)) {
      *error = "record at " + std::to_string(pos) + ": bad CRC or size";
      return false;
    }
    bool ok = r.Text(8, 64, &n.host_name) && r.List(140, &n.addresses);
    uint32_t flag = 0;
    ok = ok && r.U32(kCM, &n.cm.id) && r.U32(kCM + 4, &flag) && r.Text(kCM + 8, 1024, &n.cm.dir) &&
         r.List(kCM + 1164, &n.cm.hosts) && r.U32(kCM + 1552, &n.cm.port) &&
         r.U32(kCM + 1948, &n.cm.role);
    n.cm.present = flag == 1;
    if (has_dn == 1) {
      n.dn.present = true;
      ok = ok && r.U32(kDN + 4, &n.dn.id) && r.Text(kDN + 12, 1024, &n.dn.datadir) &&
           r.Text(kDN + 1036, 1024, &n.dn.xlogdir) && r.List(kDN + 3084, &n.dn.hosts) &&
           r.U32(kDN + 3472, &n.dn.port) && r.U32(kDN + 3476, &n.dn.role) &&
           r.List(kDN + 3480, &n.dn.ha_ips) && r.U32(kDN + 3868, &n.dn.ha_port);
      for (size_t p = 0; ok && p < 7; ++p) {
        std::string dir;
        ok = r.Text(kDN + 3872 + p * 1420, 1024, &dir);
        if (ok && !dir.empty()) n.dn.peer_dirs.push_back(dir);
      }
    } else if (has_dn != 0) {
      ok = false;
    }
    if (!ok) {
      *error = "record at " + std::to_string(pos) + " holds a bad field";
      return false;
    }
    out->nodes.push_back(n);
    pos += size;
    // Records start on page boundaries. A 25460-byte record at 8192 ends at 33652, and 8192 -
    // 33652 % 8192 = 7308 moves pos to 40960. A record ending exactly on a boundary skips one more
    // whole page.
    pos += kPage - pos % kPage;
  }
  if (out->nodes.empty()) {
    *error = "no node records";
    return false;
  }
  return true;
}

}  // namespace fakedb
