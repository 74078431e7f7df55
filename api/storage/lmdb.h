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
// fault; `Get` and `Set` refuse a file cut short since. An existing empty file starts an
// empty store, with a warning in the log.
//
// Thread safety: `Get` and `Set` may run on any number of threads at once (LMDB
// serialises writers; readers see a consistent state); `Close` waits for running calls.
// `Init` and `Close` must not run at the same time as each other.

#include <lmdb.h>

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/storage/storage.h"

namespace halyx::storage {

// The name under which the file store driver registers itself, with "halyxd.db" in the
// metadata home (metadata::DefaultMetadata().Home, set by InitMetadata).
extern const char kFileDriverName[];
inline constexpr std::string_view kFileName = "halyxd.db";
inline constexpr std::string_view kBucket = "DEFAULT";

class LMDBStore : public Storage {
 public:
  // `dir` gives, when `Init` runs, the directory that holds "halyxd.db".
  explicit LMDBStore(std::function<std::string()> dir);
  ~LMDBStore() override;
  LMDBStore(const LMDBStore&) = delete;
  LMDBStore& operator=(const LMDBStore&) = delete;

  void Close() override;
  Result<std::string> Get(std::string_view key) override;
  Error Init(const Context& ctx) override;
  Error Set(std::string_view key, std::string_view value) override;

 private:
  void CloseLocked();
  Error CheckSize();

  std::function<std::string()> dir_;
  std::shared_mutex mu_;  // shared: Get/Set; exclusive: Init/Close
  int lock_fd_ = -1;      // the data file, holding the flock
  std::string path_;
  uint64_t page_size_ = 0;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace halyx::storage
