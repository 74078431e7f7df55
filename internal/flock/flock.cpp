/*
 * Keeps a lock file that holds the pid of its owner. `Lock` writes the pid into a fresh temporary
 * file in the lock's directory, hard-links it to the lock path, and compares device and inode of
 * the two names to learn whether the link took. When another file holds the name, `ReadOwner`
 * parses its pid and checks the process with `IsProcessAlive`: a file with an invalid or dead
 * owner is removed and the loop tries again, while a live other owner gives `ErrBusy`. `Unlock`
 * reads the owner the same way and removes the file only while it still names the stored pid. Each
 * error is a function-local static, so every call returns the same object for errx::Is to compare.
 */
#include "internal/flock/flock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halyx::flock {

namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// The result of reading a lock file: `missing` is set only when open failed with ENOENT, and `pid`
// only when the content parsed and names a living process.
struct Owner {
  Error err;  // a read failure or one of the content errors
  bool missing = false;
  int pid = 0;
};

Owner ReadOwner(const std::string& path) {
  Owner o;
  // O_NOFOLLOW makes a symbolic link at the path fail to open instead of being followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    o.missing = errno == ENOENT;
    o.err = SysError("open", path, errno);
    return o;
  }
  std::string content;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      o.err = SysError("read", path, e);
      return o;
    }
    // Reading stops once more than 64 bytes are held; the parser below needs only the leading sign
    // and digits.
    if (n == 0 || content.size() > 64) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // The content is parsed as an optional sign followed by digits, and anything after them, such as
  // the trailing newline, is ignored: "123\n" gives 123.
  size_t i = 0;
  bool negative = false;
  if (i < content.size() && (content[i] == '-' || content[i] == '+')) {
    negative = content[i] == '-';
    ++i;
  }
  size_t digits = 0;
  long long value = 0;
  while (i < content.size() && content[i] >= '0' && content[i] <= '9') {
    // The value stops growing at 10^12, so a long run of digits cannot overflow; any such value is
    // above INT32_MAX and is rejected below.
    if (value < 1'000'000'000'000LL) value = value * 10 + (content[i] - '0');
    ++i;
    ++digits;
  }
  // "abc" and "" have no digits and "-5" is negative, so each is ErrInvalidPid; "-0" passes as 0
  // and then fails the liveness check as ErrDeadOwner.
  if (digits == 0 || (negative && value != 0) || value > INT32_MAX) {
    o.err = ErrInvalidPid();
    return o;
  }
  if (!IsProcessAlive(static_cast<int>(value))) {
    o.err = ErrDeadOwner();
    return o;
  }
  o.pid = static_cast<int>(value);
  return o;
}

// The temporary file beside the lock file, closed and removed when it goes out of scope.
struct TempFile {
  std::string name;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
  }
};

}  // namespace

// Each error is built once and the same object is returned on every call.
const Error& ErrBusy() {
  static const Error e = Error::New("locked by other process");
  return e;
}
const Error& ErrInvalidPid() {
  static const Error e = Error::New("lockfile contains invalid pid for system");
  return e;
}
const Error& ErrDeadOwner() {
  static const Error e =
      Error::New("lockfile contains pid of process not existent on this system anymore");
  return e;
}
const Error& ErrRogueDeletion() {
  static const Error e = Error::New("lockfile owned by me has been removed unexpectedly");
  return e;
}

bool IsProcessAlive(int pid) {
  if (pid <= 0) return false;  // 0 and below name process groups, not a process
  // Signal 0 only checks that the process exists; EPERM means it exists but belongs to another
  // user, so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended, though the system still lists it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Without a readable /proc entry the result of kill stands.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state field follows the command name in parentheses, and the name may itself hold ')',
  // hence the last one: in "42 (a) b) Z 1" the state is 'Z', two characters after it.
  size_t close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size()) {
    char state = line[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

// A negative pid means this process; zero and above are kept as given.
Flock::Flock(std::string path, int pid)
    : path_(std::move(path)), pid_(pid < 0 ? static_cast<int>(::getpid()) : pid) {}

Error Flock::Lock() {
  namespace fs = std::filesystem;
  fs::path p(path_);
  // A bare file name has an empty parent, so the temporary file goes into ".".
  std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
  // A file that keeps reappearing with invalid content could loop forever; give up then.
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempFile tmp;
    // mkstemp replaces XXXXXX with a unique suffix and creates the file exclusively; being in the
    // lock's directory keeps the hard link on one file system.
    std::string tmpl = dir + "/" + p.filename().string() + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    tmp.fd = ::mkstemp(name.data());
    if (tmp.fd < 0) return SysError("create temporary file in", dir, errno);
    tmp.name = name.data();
    std::string content = std::to_string(pid_) + "\n";
    // The TempFile destructor closes and unlinks the temporary file on every return, this one
    // included.
    if (::write(tmp.fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      return SysError("write", tmp.name, errno);
    }
    // EEXIST is expected when the lock exists; whether the link took is decided below by comparing
    // inodes.
    if (::link(tmp.name.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
      return SysError("link", path_, errno);
    }

    struct stat tmp_st {};
    struct stat lock_st {};
    if (::lstat(tmp.name.c_str(), &tmp_st) != 0) return SysError("lstat", tmp.name, errno);
    if (::lstat(path_.c_str(), &lock_st) != 0) {
      // The lock name vanishing between the link and this lstat is reported as busy, not retried.
      if (errno == ENOENT) return ErrBusy();
      return SysError("lstat", path_, errno);
    }
    // Same device and inode: the lock name is now our temporary file, and unlinking the temporary
    // name on scope exit leaves only the lock.
    if (tmp_st.st_dev == lock_st.st_dev && tmp_st.st_ino == lock_st.st_ino) return {};

    Owner owner = ReadOwner(path_);
    bool stale = errx::Is(owner.err, ErrInvalidPid()) || errx::Is(owner.err, ErrDeadOwner());
    if (owner.err && !stale) return owner.err;
    // Only a live process with another pid blocks. A file naming this pid falls through, is
    // removed and relinked, which is how a second Lock by the same owner succeeds.
    if (!owner.err && owner.pid != pid_) return ErrBusy();
    // Removing the stale file lets the next pass link the name; ENOENT means another process
    // removed it first.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return SysError("remove", path_, errno);
  }
  // After 100 passes in which the name kept reappearing, the lock is reported busy.
  return ErrBusy();
}

Error Flock::Unlock() {
  Owner owner = ReadOwner(path_);
  // A missing file, or one with invalid or dead content, no longer belongs to this process.
  if (owner.missing || errx::Is(owner.err, ErrInvalidPid()) ||
      errx::Is(owner.err, ErrDeadOwner())) {
    return ErrRogueDeletion();
  }
  if (owner.err) return owner.err;
  // A file naming another live process is left in place.
  if (owner.pid != pid_) return ErrRogueDeletion();
  if (::unlink(path_.c_str()) != 0) return SysError("remove", path_, errno);
  return {};
}

}  // namespace halyx::flock
