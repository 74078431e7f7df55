/*
 * Checks an LMDB data file, through an open descriptor, before anything maps it. CheckLMDBFile
 * reads both header pages, keeps the one with the larger transaction id, and checks that its last
 * page lies inside the file. One TreeWalk then walks the free tree, then the main tree, then each
 * named database the main tree records. Every page is read with pread into a string and read field
 * by field with At, so no byte of the file is followed as a pointer. The walk shares one record of
 * pages seen across all trees, so a page claimed twice anywhere is refused.
 */
#include "api/storage/lmdb_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errx/gofmt.h"

namespace halyx::storage {
namespace {

// LMDB's on-disk layout (data version 1, 64-bit page numbers, native byte order).
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint64_t kPageHeader = 16;  // pgno(8) pad(2) flags(2) lower(2) upper(2)
constexpr uint64_t kMetaEnd = kPageHeader + 136;
constexpr uint64_t kNodeHeader = 8;  // lo(2) hi(2) flags(2) ksize(2)
constexpr uint64_t kDbSize = 48;
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr uint64_t kMetaPages = 2;
constexpr unsigned kMaxDepth = 32;  // LMDB's cursor stack

constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMeta = 0x08, kLeaf2 = 0x20;
constexpr uint16_t kBigData = 0x01, kSubData = 0x02;

template <typename T>
T At(std::string_view bytes, uint64_t off) {
  T v{};
  // memcpy tolerates any alignment; the callers' bound checks keep off plus sizeof(T) inside
  // bytes.
  std::memcpy(&v, bytes.data() + off, sizeof(T));
  return v;
}

// One tree's record (MDB_db).
struct Db {
  uint16_t depth = 0;
  uint64_t root = kNoPage;
};

Db ReadDb(std::string_view bytes, uint64_t off) {
  // Within a 48-byte tree record, the depth lies at offset 6 and the root page number at offset
  // 40.
  return Db{At<uint16_t>(bytes, off + 6), At<uint64_t>(bytes, off + 40)};
}

struct Meta {
  uint64_t page_size = 0;
  Db free, main;
  uint64_t last_page = 0;
  uint64_t txnid = 0;
};

// pread may return fewer bytes than asked, so it loops; EINTR is retried, and a zero read means
// the file is shorter than the page being read.
Error ReadAt(int fd, std::string& out, uint64_t size, uint64_t off) {
  out.resize(size);
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read: %s", std::strerror(errno));
    if (n == 0) return Errorf("it ends inside the page at offset %d", off);
    got += static_cast<uint64_t>(n);
  }
  return {};
}

Result<Meta> ReadMeta(int fd, uint64_t index, uint64_t page_size) {
  std::string b;
  // Page 0 is read with a page size of 0, so its offset is 0 before the real page size is known.
  if (Error err = ReadAt(fd, b, kMetaEnd, index * page_size); err) return err;
  // A header must carry its own index as its page number, the meta flag, and kMagic.
  if (At<uint64_t>(b, 0) != index || (At<uint16_t>(b, 10) & kMeta) == 0 ||
      At<uint32_t>(b, 16) != kMagic) {
    return Errorf("header page %d is not a store header", index);
  }
  if (uint32_t v = At<uint32_t>(b, 20); v != kDataVersion) {
    return Errorf("header page %d has format version %d, not %d", index, v, kDataVersion);
  }
  Meta m;
  m.page_size = At<uint32_t>(b, 40);  // kept in the free tree's record
  m.free = ReadDb(b, 40);
  m.main = ReadDb(b, 40 + kDbSize);
  m.last_page = At<uint64_t>(b, 136);
  m.txnid = At<uint64_t>(b, 144);
  return m;
}

class TreeWalk {
 public:
  enum class Kind { kFree, kMain, kNamed };

  // seen_ has last_page + 1 entries, and Page refuses any number above last_, so indexing it stays
  // in range.
  TreeWalk(int fd, uint64_t page_size, uint64_t last_page)
      : fd_(fd), psize_(page_size), last_(last_page), seen_(last_page + 1, false) {}

  // Walks one tree; named databases found in the main tree are added to `named`.
  Error Walk(const Db& db, Kind kind, const std::string& name,
             std::vector<std::pair<std::string, Db>>* named) {
    if (db.root == kNoPage) return {};  // an empty tree
    if (db.depth == 0 || db.depth > kMaxDepth) {
      return Errorf("tree %s has depth %d", name, db.depth);
    }
    // An explicit stack replaces recursion; level starts at 1 at the root, and depth is capped at
    // kMaxDepth.
    std::vector<std::pair<uint64_t, unsigned>> stack = {{db.root, 1}};
    std::string page;
    while (!stack.empty()) {
      auto [pgno, level] = stack.back();
      stack.pop_back();
      if (Error err = Page(pgno, name, page); err) return err;
      // Only pages at the tree's recorded depth may be leaves, so every path from the root has
      // exactly depth pages.
      const bool leaf = level == db.depth;
      const uint16_t type = At<uint16_t>(page, 10) & (kBranch | kLeaf | kOverflow | kMeta | kLeaf2);
      if (type != (leaf ? kLeaf : kBranch)) {
        return Errorf("page %d of tree %s is not the %s page the tree names", pgno, name,
                      leaf ? "leaf" : "branch");
      }
      const uint64_t lower = At<uint16_t>(page, 12), upper = At<uint16_t>(page, 14);
      // lower ends the pointer array and upper starts the node area; with lower 20 the page holds
      // (20 - 16) / 2 = 2 nodes.
      if (lower < kPageHeader || lower > upper || upper > psize_ || (lower - kPageHeader) % 2) {
        return Errorf("page %d of tree %s has a broken free-space record", pgno, name);
      }
      const uint64_t keys = (lower - kPageHeader) / 2;
      if (!leaf && keys == 0) return Errorf("branch page %d of tree %s is empty", pgno, name);
      for (uint64_t i = 0; i < keys; ++i) {
        const uint64_t ptr = At<uint16_t>(page, kPageHeader + 2 * i);
        // Each node must start in the node area, at or above upper, with its 8-byte header inside
        // the page.
        if (ptr < upper || ptr + kNodeHeader > psize_) {
          return Errorf("page %d of tree %s has a node outside the page", pgno, name);
        }
        const uint64_t lo = At<uint16_t>(page, ptr), hi = At<uint16_t>(page, ptr + 2);
        const uint16_t flags = At<uint16_t>(page, ptr + 4);
        const uint64_t key_end = ptr + kNodeHeader + At<uint16_t>(page, ptr + 6);
        if (key_end > psize_) {
          return Errorf("page %d of tree %s has a key outside the page", pgno, name);
        }
        if (!leaf) {
          // A branch node's child page number is lo, hi and flags joined into 48 bits.
          stack.push_back({lo | hi << 16 | uint64_t{flags} << 32, level + 1});
          continue;
        }
        // In a leaf, lo and hi together give the value's size in bytes.
        const uint64_t size = lo | hi << 16;
        std::string value;
        if (flags & kBigData) {
          if (key_end + 8 > psize_) {
            return Errorf("page %d of tree %s has a value outside the page", pgno, name);
          }
          // Only free-list values are copied out of overflow pages; for other trees the run is
          // only checked and marked.
          if (Error err = Overflow(At<uint64_t>(page, key_end), size, name,
                                   kind == Kind::kFree ? &value : nullptr);
              err) {
            return err;
          }
        } else {
          if (key_end + size > psize_) {
            return Errorf("page %d of tree %s has a value outside the page", pgno, name);
          }
          value = page.substr(key_end, size);
        }
        if (kind == Kind::kFree) {
          // Every free-list value is parsed as a list of page numbers.
          if (Error err = FreeList(value, pgno); err) return err;
        } else if (kind == Kind::kMain && (flags & kSubData)) {
          if (size != kDbSize) {
            return Errorf("page %d of the main tree has a broken database record", pgno);
          }
          // The key bytes between the node header and key_end are the database's name.
          named->emplace_back(page.substr(ptr + kNodeHeader, key_end - ptr - kNodeHeader),
                              ReadDb(value, 0));
        }
      }
    }
    return {};
  }

 private:
  // Reads page `pgno` once: inside the file, not yet used, carrying its own number.
  Error Page(uint64_t pgno, const std::string& name, std::string& out) {
    if (pgno < kMetaPages || pgno > last_) {
      return Errorf("tree %s names page %d, outside pages 2 to %d", name, pgno, last_);
    }
    if (seen_[pgno]) return Errorf("page %d is used twice (tree %s)", pgno, name);
    seen_[pgno] = true;
    if (Error err = ReadAt(fd_, out, psize_, pgno * psize_); err) return err;
    if (At<uint64_t>(out, 0) != pgno) {
      return Errorf("page %d of tree %s carries the number %d", pgno, name, At<uint64_t>(out, 0));
    }
    return {};
  }

  // A run of overflow pages holding a value of `size` bytes; its bytes go to `out` if given.
  Error Overflow(uint64_t first, uint64_t size, const std::string& name, std::string* out) {
    std::string page;
    if (Error err = Page(first, name, page); err) return err;
    const uint64_t count = At<uint32_t>(page, 12);
    // The run must end inside the file: with first 10 and last_ 12, a count of 3 passes and 4
    // fails. A value of size bytes must fit the run less one header; with count 2 and 4096-byte
    // pages, 8176 bytes at most.
    if ((At<uint16_t>(page, 10) & kOverflow) == 0 || count == 0 || count - 1 > last_ - first ||
        size > count * psize_ - kPageHeader) {
      return Errorf("overflow page %d of tree %s is broken", first, name);
    }
    // The following pages of a run are marked as used but not read.
    for (uint64_t p = first + 1; p < first + count; ++p) {
      if (seen_[p]) return Errorf("page %d is used twice (tree %s)", p, name);
      seen_[p] = true;
    }
    if (out != nullptr) return ReadAt(fd_, *out, size, first * psize_ + kPageHeader);
    return {};
  }

  // A free-list record: a count, then that many page numbers inside the file.
  Error FreeList(std::string_view value, uint64_t pgno) const {
    // The size check comes first so value.size() / 8 - 1 cannot wrap; a 24-byte record may list at
    // most 2 pages.
    if (value.size() < 8 || At<uint64_t>(value, 0) > value.size() / 8 - 1) {
      return Errorf("free-list record on page %d is broken", pgno);
    }
    const uint64_t n = At<uint64_t>(value, 0);
    for (uint64_t i = 1; i <= n; ++i) {
      uint64_t id = At<uint64_t>(value, 8 * i);
      if (id < kMetaPages || id > last_) {
        return Errorf("free-list record on page %d names page %d, outside the file", pgno, id);
      }
    }
    return {};
  }

  int fd_;
  uint64_t psize_;
  uint64_t last_;
  std::vector<bool> seen_;
};

}  // namespace

Result<LMDBFileInfo> CheckLMDBFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("stat: %s", std::strerror(errno));
  // An empty file gives an info with page size 0, which Init takes as a new, empty store.
  if (st.st_size == 0) return LMDBFileInfo{};
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  Result<Meta> first = ReadMeta(fd, 0, 0);
  if (!first.ok()) return first.error();
  const uint64_t psize = first->page_size;
  // The page size must be a power of two from 256 to 65536.
  if (psize < 256 || psize > 65536 || (psize & (psize - 1)) != 0) {
    return Errorf("header page 0 gives the page size %d", psize);
  }
  Result<Meta> second = ReadMeta(fd, 1, psize);
  if (!second.ok()) return second.error();
  if (second->page_size != psize) {
    return Errorf("the header pages give the page sizes %d and %d", psize, second->page_size);
  }
  // LMDB takes the newer header; the first on a tie.
  const Meta& m = second->txnid > first->txnid ? *second : *first;
  // The whole last page must fit in the file: 40960 bytes of 4096-byte pages allow a last page of
  // at most 9.
  if (m.last_page < kMetaPages - 1 || m.last_page > file_size / psize - 1) {
    return Errorf("it ends at %d bytes, before its last page %d (%d bytes a page)", file_size,
                  m.last_page, psize);
  }

  // One walk serves all trees, so its seen_ record catches a page shared between them.
  TreeWalk walk(fd, psize, m.last_page);
  std::vector<std::pair<std::string, Db>> named;
  if (Error err = walk.Walk(m.free, TreeWalk::Kind::kFree, "free list", nullptr); err) {
    return err;
  }
  // Named databases are collected during the main walk and walked only after it ends.
  if (Error err = walk.Walk(m.main, TreeWalk::Kind::kMain, "main", &named); err) {
    return err;
  }
  for (const auto& [name, db] : named) {
    if (Error err = walk.Walk(db, TreeWalk::Kind::kNamed, Sprintf("%q", name), nullptr); err) {
      return err;
    }
  }
  return LMDBFileInfo{psize, m.last_page};
}

}  // namespace halyx::storage
