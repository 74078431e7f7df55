#pragma once
// The file store driver: one LMDB file ("halyxd.db", opened with MDB_NOSUBDIR, so LMDB
// keeps its reader table beside it in "halyxd.db-lock") holding the named database
// "DEFAULT", in which every record of the service lies.
//
// LMDB itself lets any number of processes open one file, so `Init` first takes an
// exclusive flock on the data file and keeps it until `Close`: a second service on the
// same metadata home waits in `Init` until the first has closed its store (or exited,
// which releases the lock with the process). Files are created 0600, and neither file is
// opened through a symbolic link.
//
// LMDB maps the file and trusts it, so `Init` checks it against its own header first
// (CheckLMDBFile): a damaged store is an error ("the store is damaged: ..."), never a
// fault. An existing empty file starts an empty store, with a warning in the log.
//
// While the store is open only its own writes should change the file. Every call watches
// for any other change (an inotify watch on the file, and its size and times against those
// after the store's last own write) and checks the whole file again before LMDB reads it;
// LMDB's own reports of damage count the same. Damage found is kept: from then on every call
// fails with "the store is damaged: ..." until the service restarts, and the start-up check
// refuses the file. What no check can see stays possible: bytes changed within a value, and
// a change made between the check and LMDB's read of the same page.
//
// Thread safety: `Delete`, `Get`, `Keys` and `Set` may run on any number of threads at once (LMDB
// serialises writers; readers see a consistent state); `Close` waits for running calls.
// `Init` and `Close` must not run at the same time as each other.

#include <lmdb.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/storage/storage.h"

namespace halyx::storage {

// The name under which the file store driver registers itself, with "halyxd.db" in the
// metadata home (metadata::DefaultMetadata().Home, set by InitMetadata).
extern const char kFileDriverName[];
inline constexpr std::string_view kFileName = "halyxd.db";
inline constexpr std::string_view kBucket = "DEFAULT";
// Far beyond what deploy statuses and forms need (each form is bounded by the create route).
inline constexpr size_t kMapSize = size_t{4} << 30;
// The room kept beyond a map of `map_size` for removals: a sixteenth, at least 1 MiB.
size_t ReserveFor(size_t map_size);

class LMDBStore : public Storage {
 public:
  // `dir` gives, when `Init` runs, the directory that holds "halyxd.db"; `Set` fills at
  // most `map_size` bytes (LMDB reserves the address space, the file grows with its
  // content). Once full, `Set` fails with "...: the store is full: ..." (ErrFull) and
  // leaves what is stored readable. Beyond `map_size` the store keeps a reserve
  // (ReserveFor): `Delete` may use all of it (LMDB copies pages even to remove a record, so
  // without it a full store could refuse the very removals that would free it), and
  // `Replace` of a stored record half of it; `Set` never uses it.
  explicit LMDBStore(std::function<std::string()> dir, size_t map_size = kMapSize);
  ~LMDBStore() override;
  LMDBStore(const LMDBStore&) = delete;
  LMDBStore& operator=(const LMDBStore&) = delete;

  void Close() override;
  Error Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Error Init(const Context& ctx) override;
  Result<std::vector<std::string>> Keys() override;
  Error Set(std::string_view key, std::string_view value) override;
  Error Replace(std::string_view key, std::string_view value) override;

 private:
  // The file's identity, size and times, to tell a change of the file.
  struct Stamp {
    uint64_t ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  void CloseLocked();
  // Runs `op` in one write transaction and tells its outcome as the store's error. With
  // `extra` room, a transaction that finds the store full runs once more with the map grown
  // by that much.
  Error Write(const std::function<int(MDB_txn*)>& op, size_t extra);
  // One write transaction of `op`, with write_mu_ held; LMDB's return code.
  int Transact(const std::function<int(MDB_txn*)>& op);
  Error Outcome(int rc);
  Error CheckSize(const Stamp& now);
  Stamp TakeStamp() const;
  // Called with write_mu_ held: the damage found so far, or the result of checking the file
  // again when it changed since the store's last own write.
  Error Verify();
  // Notes the file as the store's own last write left it. With write_mu_ held.
  void Own();
  // The error for damage, kept for every later call. With write_mu_ held.
  Error Damaged(const std::string& cause);

  std::function<std::string()> dir_;
  size_t map_size_;
  std::shared_mutex mu_;  // shared: every call; exclusive: Init/Close and a resize of the map
  int lock_fd_ = -1;      // the data file, holding the flock
  std::string path_;
  uint64_t page_size_ = 0;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;

  // Held by every Set for its whole transaction and by Get while it verifies: so every change
  // of the file seen outside a Set is someone else's.
  std::mutex write_mu_;
  int watch_fd_ = -1;  // inotify on the data file; -1 when none could be had
  Stamp stamp_;
  Error damaged_;
};

}  // namespace halyx::storage
