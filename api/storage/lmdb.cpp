#include "api/storage/lmdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/errx/gofmt.h"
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

// Far beyond what deploy logs need; LMDB only reserves address space for it, the file
// grows with its content.
constexpr size_t kMapSize = size_t{4} << 30;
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

LMDBStore::LMDBStore(std::function<std::string()> dir) : dir_(std::move(dir)) {}

LMDBStore::~LMDBStore() { Close(); }

Error LMDBStore::Init(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (env_ != nullptr) return {};
  const std::string dir = dir_();
  if (dir.empty()) return Error::New("open store: the metadata home is not set");
  const std::string path = (std::filesystem::path(dir) / kFileName).string();

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  // Wait for the other holder without a time-out, but let the caller give up.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error err = Errorf("lock %s: %s", path, ErrnoText(errno));
      ::close(fd);
      return err;
    }
    if (ctx.WaitFor(kLockPoll)) {
      ::close(fd);
      return ctx.Err();
    }
  }
  lock_fd_ = fd;

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 2);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    CloseLocked();
    return Errorf("open %s: %s", path, mdb_strerror(rc));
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
  env_ = env;
  return {};
}

Error LMDBStore::Set(std::string_view key, std::string_view value) {
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return NotOpen();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return MdbError(rc);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  rc = mdb_put(txn, dbi_, &k, &v, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return MdbError(rc);
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 ? Error() : MdbError(rc);
}

Result<std::string> LMDBStore::Get(std::string_view key) {
  std::shared_lock lock(mu_);
  if (env_ == nullptr) return NotOpen();
  // LMDB refuses an empty key; none can have been stored under it.
  if (key.empty()) return std::string();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return MdbError(rc);
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{};
  rc = mdb_get(txn, dbi_, &k, &v);
  std::string out;
  if (rc == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
  mdb_txn_abort(txn);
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
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
}

}  // namespace halyx::storage
