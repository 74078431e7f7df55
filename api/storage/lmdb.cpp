#include "api/storage/lmdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "api/storage/lmdb_check.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"

namespace halyx::storage {

const char kFileDriverName[] = "lmdb";

namespace {

// The service's store lives in the metadata home, known once InitMetadata has run.
const bool kRegistered = [] {
  Register(kFileDriverName,
           std::make_shared<LMDBStore>([] { return metadata::DefaultMetadata().Home; }));
  return true;
}();

}  // namespace

namespace {

// Every Get and Set holds a reader slot only for its own transaction (MDB_NOTLS), so this
// bounds concurrent calls, not threads.
constexpr unsigned kMaxReaders = 512;
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The system's error text in the lower-case form the rest of our messages use.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error MdbError(int rc) { return Error::New(mdb_strerror(rc)); }

Error NotOpen() { return Error::New("store is not open"); }

}  // namespace

LMDBStore::LMDBStore(std::function<std::string()> dir, size_t map_size)
    : dir_(std::move(dir)), map_size_(map_size) {}

LMDBStore::~LMDBStore() { Close(); }

namespace {

// Opens (creating when absent, 0600) a regular file of the store without following a
// link in its last component. `created` tells whether this call made it.
Result<int> OpenStoreFile(const std::string& path, bool* created) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // made by someone else meanwhile
      made = true;
    }
    if (fd < 0 && errno == ELOOP) return Errorf("open %s: a symbolic link, refused", path);
    if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Errorf("open %s: not a regular file", path);
    }
    if (created != nullptr) *created = made;
    return fd;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Error LMDBStore::Init(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (env_ != nullptr) return {};
  const std::string dir = dir_();
  if (dir.empty()) return Error::New("open store: the metadata home is not set");
  const std::string path = (std::filesystem::path(dir) / kFileName).string();
  const std::string lock_path = path + "-lock";

  bool created = false;
  Result<int> opened = OpenStoreFile(path, &created);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  // Wait for the other holder without a time-out, but let the caller give up.
  for (bool said = false;; said = true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error err = Errorf("lock %s: %s", path, ErrnoText(errno));
      ::close(fd);
      return err;
    }
    // Said once, so that a service that seems to hang tells why.
    if (!said) logger::Infof("waiting for the store %s: another process holds it", path);
    if (ctx.WaitFor(kLockPoll)) {
      ::close(fd);
      return ctx.Err();
    }
  }
  lock_fd_ = fd;

  // LMDB maps the file and follows whatever it holds; check it against its header first.
  Result<LMDBFileInfo> info = CheckLMDBFile(fd);
  if (!info.ok()) {
    CloseLocked();
    return Errorf("open %s: the store is damaged: %s", path, info.error().Message());
  }
  if (info->page_size == 0 && !created) {
    logger::Warnf("store %s was empty: starting with an empty store", path);
  }
  // LMDB opens both files again by name: make the lock file here, where links are refused
  // (closed again at once: closing it later would drop LMDB's own locks on it).
  Result<int> lock_file = OpenStoreFile(lock_path, nullptr);
  if (!lock_file.ok()) {
    CloseLocked();
    return lock_file.error();
  }
  struct stat data_st {
  }, lock_st{};
  ::fstat(fd, &data_st);
  ::fstat(*lock_file, &lock_st);
  ::close(*lock_file);

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, map_size_);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 2);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    CloseLocked();
    return Errorf("open %s: %s", path, mdb_strerror(rc));
  }
  // The names must still lead to the files checked above.
  struct stat st {};
  mdb_filehandle_t env_fd = -1;
  const bool same = mdb_env_get_fd(env, &env_fd) == 0 && ::fstat(env_fd, &st) == 0 &&
                    SameFile(st, data_st) && ::lstat(lock_path.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) && SameFile(st, lock_st);
  if (!same) {
    mdb_env_close(env);
    CloseLocked();
    return Errorf("open %s: the store's files were replaced while opening", path);
  }

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, std::string(kBucket).c_str(), MDB_CREATE, &dbi_);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    mdb_env_close(env);
    CloseLocked();
    return Errorf("create bucket: %s", mdb_strerror(rc));
  }
  MDB_stat stat{};
  mdb_env_stat(env, &stat);
  page_size_ = stat.ms_psize;
  env_ = env;
  path_ = path;
  // Without a watch (the user's inotify instances used up) the file's stamp alone tells.
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ >= 0 && ::inotify_add_watch(watch_fd_, path.c_str(), IN_MODIFY) < 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
  std::lock_guard write(write_mu_);
  damaged_ = Error();
  Own();
  return {};
}

LMDBStore::Stamp LMDBStore::TakeStamp() const {
  struct stat st {};
  if (::fstat(lock_fd_, &st) != 0) return {};
  return Stamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
               st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
}

namespace {

// Reads every pending event; whether there was one.
bool Drain(int fd) {
  if (fd < 0) return false;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

// What LMDB says of a file whose pages do not hold together.
bool IsDamage(int rc) {
  return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_PANIC || rc == MDB_INVALID;
}

}  // namespace

void LMDBStore::Own() {
  Drain(watch_fd_);
  stamp_ = TakeStamp();
}

Error LMDBStore::Damaged(const std::string& cause) {
  if (!damaged_) {
    damaged_ = Errorf("%s: the store is damaged: %s", path_, cause);
    logger::Errorf("%s; no record is read or written until the service is restarted",
                   damaged_.Message());
  }
  return damaged_;
}

Error LMDBStore::Verify() {
  if (damaged_) return damaged_;
  const bool events = Drain(watch_fd_);
  const Stamp now = TakeStamp();
  if (events || now != stamp_) {
    // Someone else wrote the file: it is checked whole before LMDB follows it again.
    Result<LMDBFileInfo> info = CheckLMDBFile(lock_fd_);
    if (!info.ok()) return Damaged(info.error().Message());
    if (info->page_size != page_size_) return Damaged("it was emptied or rewritten");
    stamp_ = now;
  }
  return CheckSize(now);
}

// A file cut short under the running service would fault the next read of the map.
Error LMDBStore::CheckSize(const Stamp& now) {
  if (now == Stamp{}) return {};  // the file could not be looked at
  const uint64_t size = now.size;
  // The header pages themselves lie in the map: their page size is the one read at Init.
  uint64_t last = 1;
  if (size >= 2 * page_size_) {
    MDB_envinfo info{};
    if (mdb_env_info(env_, &info) != 0) return {};
    last = info.me_last_pgno;
  }
  if (size < (last + 1) * page_size_) {
    return Errorf("%s: the store is damaged: it ends at %d bytes, before its last page %d", path_,
                  size, last);
  }
  return {};
}

size_t ReserveFor(size_t map_size) { return std::max(map_size / 16, size_t{1} << 20); }

int LMDBStore::Transact(const std::function<int(MDB_txn*)>& op) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return rc;
  rc = op(txn);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  return mdb_txn_commit(txn);
}

Error LMDBStore::Outcome(int rc) {
  if (IsDamage(rc)) return Damaged(mdb_strerror(rc));
  // Told as such: only a smaller record, removals, or a store moved to a larger map help.
  if (rc == MDB_MAP_FULL) {
    return errx::WrapRaw(ErrFull(),
                         errx::Sprintf("%s: the store is full: %s", path_, mdb_strerror(rc)));
  }
  return rc == 0 ? Error() : MdbError(rc);
}

Error LMDBStore::Write(const std::function<int(MDB_txn*)>& op, size_t extra) {
  {
    std::shared_lock lock(mu_);
    if (env_ == nullptr) return NotOpen();
    std::lock_guard write(write_mu_);
    if (Error err = Verify(); err) return err;
    const int rc = Transact(op);
    // What was written is the store's own, whatever the outcome.
    Own();
    if (rc != MDB_MAP_FULL || extra == 0) return Outcome(rc);
  }
  // LMDB maps the file anew when the map is resized: no transaction of this process may run
  // meanwhile.
  std::unique_lock lock(mu_);
  if (env_ == nullptr) return NotOpen();
  std::lock_guard write(write_mu_);
  if (Error err = Verify(); err) return err;
  int rc = mdb_env_set_mapsize(env_, map_size_ + extra);
  if (rc == 0) rc = Transact(op);
  Own();
  // Back to the limit, or to what the file now holds when that is more, so that other writes
  // fill only pages freed again.
  const int back = mdb_env_set_mapsize(env_, map_size_);
  if (back != 0) {
    // LMDB has let go of its map: nothing can be read before the store is opened again.
    damaged_ = Errorf("%s: the store could not be mapped again: %s", path_, mdb_strerror(back));
    logger::Errorf("%s; no record is read or written until the service is restarted",
                   damaged_.Message());
    return damaged_;
  }
  return Outcome(rc);
}

Error LMDBStore::Set(std::string_view key, std::string_view value) {
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  return Write([&](MDB_txn* txn) { return mdb_put(txn, dbi_, &k, &v, 0); }, 0);
}

Error LMDBStore::Replace(std::string_view key, std::string_view value) {
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  // A record replaced keeps the count of records and frees the pages of the value it
  // replaces, so it may use half the reserve: a running install's status is written even to
  // a store full of other clusters' records. The other half stays for removals.
  return Write(
      [&](MDB_txn* txn) {
        MDB_val old{};
        const int rc = mdb_get(txn, dbi_, &k, &old);
        if (rc == MDB_NOTFOUND) return MDB_MAP_FULL;
        return rc != 0 ? rc : mdb_put(txn, dbi_, &k, &v, 0);
      },
      ReserveFor(map_size_) / 2);
}

Error LMDBStore::Delete(std::string_view key) {
  // LMDB refuses an empty key; none can have been stored under it.
  if (key.empty()) {
    std::shared_lock lock(mu_);
    return env_ == nullptr ? NotOpen() : Error();
  }
  return Write(
      [&](MDB_txn* txn) {
        MDB_val k{key.size(), const_cast<char*>(key.data())};
        const int rc = mdb_del(txn, dbi_, &k, nullptr);
        return rc == MDB_NOTFOUND ? 0 : rc;
      },
      ReserveFor(map_size_));
}

Result<std::vector<std::string>> LMDBStore::Keys() {
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return NotOpen();
  {
    std::lock_guard write(write_mu_);
    if (Error err = Verify(); err) return err;
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  std::vector<std::string> keys;
  if (rc == 0) {
    MDB_cursor* cursor = nullptr;
    rc = mdb_cursor_open(txn, dbi_, &cursor);
    if (rc == 0) {
      MDB_val k{}, v{};
      for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
           rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
        keys.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
      }
      mdb_cursor_close(cursor);
    }
    mdb_txn_abort(txn);
  }
  if (IsDamage(rc)) {
    std::lock_guard write(write_mu_);
    return Damaged(mdb_strerror(rc));
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
  return keys;
}

Result<std::string> LMDBStore::Get(std::string_view key) {
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return NotOpen();
  // LMDB refuses an empty key; none can have been stored under it.
  if (key.empty()) return std::string();
  {
    std::lock_guard write(write_mu_);
    if (Error err = Verify(); err) return err;
  }
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  std::string out;
  if (rc == 0) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    rc = mdb_get(txn, dbi_, &k, &v);
    if (rc == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
  }
  if (IsDamage(rc)) {
    std::lock_guard write(write_mu_);
    return Damaged(mdb_strerror(rc));
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
  return out;
}

void LMDBStore::Close() {
  std::unique_lock lock(mu_);
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  CloseLocked();
}

void LMDBStore::CloseLocked() {
  if (watch_fd_ >= 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
}

}  // namespace halyx::storage
