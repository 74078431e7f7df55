/*
 * File-system helpers over POSIX calls: reading and listing, making directories, replacing a file
 * atomically, timestamped backups, OpenSSL digests, and naming and clearing per-process temporary
 * entries. Writes first go to a hidden temporary file in the target's directory, which is flushed
 * and then renamed or hard-linked into place, and the directory is synced afterwards.
 * SaveWithBackup holds a per-path mutex, copies the old content under a backup name, then replaces
 * the file. Temporary names carry the id of the process that made them, which MakerOf reads back
 * so entries of ended processes can be found. Failed system calls return errors whose payload
 * keeps the operation, the path and errno.
 */
#include "internal/util/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "internal/errx/gofmt.h"
#include "internal/flock/flock.h"

namespace halyx::file {

namespace {

// Turns errno into strerror text and lowers its first letter unless the second letter is also a
// capital, so "No such ..." becomes "no such ..." while a leading acronym keeps its case.
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over without closing it, so the caller can close it and check what close
  // returns.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The part before the last slash: "a/b" gives "a", "/x" gives "/", and a name with no slash gives
// ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; a lone "/" stays "/".
std::string BaseOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Loops because write may take only part of the data, and retries a call interrupted by a signal.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file in `dir` holding `content`, flushed and closed; its path in *tmp.
Error WriteTemp(const std::string& dir, const std::string& base, std::string_view content,
                mode_t mode, std::string* tmp) {
  // A hidden name beside the target keeps the temporary on the same file system, so a later rename
  // or link needs no copy. mkostemp replaces the six X's inside buf, which is why the path is read
  // back from buf.
  std::string tmpl = Join(dir, "." + base + ".tmp-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  Fd fd(::mkostemp(buf.data(), O_CLOEXEC));
  if (fd.fd < 0) return MakeSysError("open", tmpl, errno);
  *tmp = buf.data();
  Error err = WriteAll(fd.fd, content, *tmp);
  // mkostemp creates the file for the owner only, so the requested mode is set here, before the
  // flush.
  if (err.ok() && ::fchmod(fd.fd, mode) != 0) err = MakeSysError("chmod", *tmp, errno);
  if (err.ok() && ::fsync(fd.fd) != 0) err = MakeSysError("sync", *tmp, errno);
  // Release stops the guard from closing again, so a failing close is reported once and the
  // descriptor is never closed twice.
  if (err.ok() && ::close(fd.Release()) != 0) err = MakeSysError("close", *tmp, errno);
  // Any failure after creation removes the temporary, so a failed write leaves no file behind.
  if (err) ::unlink(tmp->c_str());
  return err;
}

// Flushes the directory so a rename or link made in it survives a crash; failures are ignored.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// One mutex per exact path string, made on first use and never removed, so the returned reference
// stays valid; two spellings of one file get two mutexes.
std::mutex& PathLock(const std::string& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> lock(table_mu);
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Writes `content` as a new backup: the first of `name`, then the name with "_0001",
// "_0002", ... after the stamp that does not exist yet. "_" sorts after "." and after the
// end of the name, and the counter has a fixed width, so backups of one second sort by
// name in the order they were taken. link() refuses an existing name, so an earlier backup
// is never replaced, not even by another process.
Error WriteBackup(const std::string& dir, const std::string& name, std::string_view content) {
  std::string tmp;
  // The content is written once to a temporary, then hard-linked under the first free name.
  if (Error err = WriteTemp(dir, name, content, 0600, &tmp); err) return err;
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  Error result;
  for (int n = 0;; ++n) {
    // Example: name "a.json" tries "a.json", then "a_0001.json", "a_0002.json" and so on; a name
    // without a dot gets the counter at its end.
    std::string candidate = Join(dir, n == 0 ? name : Sprintf("%s_%04d%s", stem, n, ext));
    if (::link(tmp.c_str(), candidate.c_str()) == 0) break;
    // Any error other than an existing name, or "_9999" also taken, ends the search with an error.
    if (errno != EEXIST || n >= 9999) {
      result = MakeSysError("link", candidate, errno);
      break;
    }
  }
  ::unlink(tmp.c_str());
  // By here the temporary name is gone and only a linked backup remains, so the directory is
  // synced only when a link was made.
  if (result.ok()) SyncDir(dir);
  return result;
}

}  // namespace

// The message reads "op path: reason", and the payload keeps op, path and errno so callers such as
// IsNotExist can test the code rather than the text.
Error MakeSysError(std::string op, std::string path, int err) {
  std::string msg = op + " " + path + ": " + Reason(err);
  return Error::WithPayload(std::move(msg), SysError{std::move(op), std::move(path), err});
}

// True only for an error carrying a SysError whose code is ENOENT.
bool IsNotExist(const Error& err) {
  const SysError* e = errx::As<SysError>(err);
  return e != nullptr && e->err == ENOENT;
}

Result<std::string> ReadContent(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return MakeSysError("open", path, errno);
  std::string out;
  // Uses a 64 KiB buffer on the stack; reads repeat until read returns 0, and interrupted calls
  // are retried.
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// stat follows symbolic links, so a link whose target is gone counts as missing here and in IsDir
// and IsFile.
bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return MakeSysError("open", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  while (true) {
    // errno is cleared first because readdir returns null both at the end and on error, and only
    // errno tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return MakeSysError("readdirent", path, errno);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error CreateDir(const std::string& path) {
  struct stat st;
  // An existing path counts as done even when it is not a directory; only a missing one is
  // created, with mode 0750.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return MakeSysError("stat", path, errno);
  return MkdirAll(path, 0750);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory is success; any other existing entry is reported as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakeSysError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // Parents are made first, from the top down; slash > 0 keeps "/a" from recursing into an empty
  // path.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Made by someone else in the meantime: fine when it is a directory.
    int code = errno;
    // Another process or thread may create the directory between stat and mkdir, so EEXIST is
    // accepted only if a directory is now there.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return MakeSysError("mkdir", path, code);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = DirOf(path);
  std::string tmp;
  if (Error err = WriteTemp(dir, BaseOf(path), content, mode, &tmp); err) return err;
  // rename replaces the target in one step, so readers see either the old content or the whole new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return MakeSysError("rename", path, e);
  }
  SyncDir(dir);
  return {};
}

std::string BackupName(std::string_view name, const std::tm& t) {
  char stamp[32];
  // Example: "app.tar.gz" splits at its last dot into "app.tar" and ".gz", giving "app.tar-" plus
  // 14 stamp digits plus "0700.gz"; ".profile" has an empty stem and becomes "-" plus the stamp
  // plus "0700.profile".
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
  size_t dot = name.find_last_of('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + "-" + stamp + "0700" + std::string(ext);
}

Error SaveWithBackup(const std::string& path, std::string_view content,
                     const std::string& backup_dir) {
  // The mutex keeps two saves of one path in this process from interleaving their backup and
  // replacement.
  std::lock_guard<std::mutex> lock(PathLock(path));
  struct stat st;
  // A missing file has nothing to back up and goes straight to the write; any other stat error
  // stops the save.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return MakeSysError("stat", path, errno);
  } else {
    if (S_ISDIR(st.st_mode)) return Errorf("%s is directory", path);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string name = BackupName(BaseOf(path), local);
    Result<std::string> old = ReadContent(path);
    if (!old.ok()) return old.error();
    // An empty backup_dir puts the backup beside the file. A failed backup returns before the
    // write, so the old content stays.
    std::string dir = backup_dir.empty() ? DirOf(path) : backup_dir;
    if (Error err = WriteBackup(dir, name, *old); err) return err;
  }
  return WriteFileAtomic(path, content, 0600);
}

namespace {

// A digest of what `feed` gives it (a function that calls `update` with each piece and
// answers its own error), in lower-case hexadecimal.
Result<std::string> DigestOf(
    const char* algorithm,
    const std::function<Error(const std::function<bool(const void*, size_t)>&)>& feed) {
  // The algorithm is looked up by name, so an unknown name returns an error before any input is
  // read.
  const EVP_MD* md = EVP_get_digestbyname(algorithm);
  if (md == nullptr) return Errorf("unknown digest %s", algorithm);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Errorf("digest %s: init failed", algorithm);
  }
  // feed gets update and must stop when update returns false; updated keeps that failure, because
  // feed itself then answers no error.
  bool updated = true;
  Error err = feed([&](const void* data, size_t n) {
    updated = EVP_DigestUpdate(ctx.get(), data, n) == 1;
    return updated;
  });
  if (err) return err;
  if (!updated) return Errorf("digest %s: update failed", algorithm);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return Errorf("digest %s: final failed", algorithm);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // Each byte gives two characters, high nibble first: 0x3c gives "3c", so a 16-byte MD5 becomes
  // 32 characters.
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xF]);
  }
  return hex;
}

}  // namespace

Result<std::string> Digest(const std::string& path, const char* algorithm) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return MakeSysError("open", path, errno);
  return DigestOf(algorithm, [&](const std::function<bool(const void*, size_t)>& update) {
    std::vector<char> buf(256 * 1024);
    while (true) {
      ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakeSysError("read", path, errno);
      }
      if (n == 0) return Error();
      // A failed update ends reading with no error of its own, and DigestOf then reports the
      // update failure.
      if (!update(buf.data(), static_cast<size_t>(n))) return Error();
    }
  });
}

Result<std::string> TextDigest(std::string_view text, const char* algorithm) {
  return DigestOf(algorithm, [&](const std::function<bool(const void*, size_t)>& update) {
    (void)update(text.data(), text.size());
    return Error();
  });
}

Result<std::string> CalcMD5(const std::string& path) { return Digest(path, "MD5"); }

std::string TempBase() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::string TempFileTemplate(std::string_view kind) {
  // Example: kind "build" in process 4321 gives "/tmp/build-4321-XXXXXX", from which MakerOf reads
  // the id back.
  return Join(TempBase(), Sprintf("%s-%d-XXXXXX", kind, static_cast<int>(::getpid())));
}

namespace {

constexpr std::string_view kTempDirPrefix = "halyx_tmp_";
constexpr size_t kTempDirRandomDigits = 10;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that made a temporary entry named `name` by TempDir or TempFileTemplate, or 0
// when the name is none of theirs.
pid_t MakerOf(std::string_view name, const std::vector<std::string_view>& kinds) {
  std::string_view digits;
  if (name.starts_with(kTempDirPrefix)) {
    std::string_view n = name.substr(kTempDirPrefix.size());
    // Example: "halyx_tmp_43210000012345" leaves "43210000012345", and dropping the last ten
    // random digits gives "4321"; ten digits or fewer leave no id.
    if (!AllDigits(n) || n.size() <= kTempDirRandomDigits) return 0;
    digits = n.substr(0, n.size() - kTempDirRandomDigits);
  } else {
    for (std::string_view kind : kinds) {
      if (!name.starts_with(kind) || name.size() < kind.size() + 9) continue;
      std::string_view n = name.substr(kind.size());  // "-<pid>-XXXXXX"
      if (n[0] != '-' || n[n.size() - 7] != '-') continue;
      std::string_view random = n.substr(n.size() - 6);
      if (!std::all_of(random.begin(), random.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        continue;
      }
      // Example: "build-4321-a1B2c3" leaves "-4321-a1B2c3", twelve characters, whose dash at index
      // 5 and six alphanumerics pass, so digits become "4321"; a later matching kind overwrites an
      // earlier one.
      digits = n.substr(1, n.size() - 8);
    }
  }
  // With no match, digits stays empty and AllDigits fails before digits[0] is read. At most nine
  // digits keeps stol and pid_t in range, and a leading zero is refused.
  if (!AllDigits(digits) || digits.size() > 9 || digits[0] == '0') return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

struct Temp {
  std::string path;
  pid_t maker;
};

// The entries in TempBase() that TempDir and TempFileTemplate (of `kinds`) made for other
// processes of this user.
Result<std::vector<Temp>> OthersTemps(const std::vector<std::string_view>& kinds) {
  const std::string base = TempBase();
  auto names = ListDir(base);
  if (!names.ok()) return names.error();
  std::vector<Temp> temps;
  for (const std::string& name : *names) {
    const pid_t maker = MakerOf(name, kinds);
    if (maker <= 0 || maker == ::getpid()) continue;
    std::string path = Join(base, name);
    struct stat st {};
    // lstat checks the entry itself, not a link's target, and only entries owned by the effective
    // user are kept.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    temps.push_back({std::move(path), maker});
  }
  return temps;
}

}  // namespace

Result<std::vector<std::string>> RemoveOrphanedTemps(const std::vector<std::string_view>& kinds) {
  auto temps = OthersTemps(kinds);
  if (!temps.ok()) return temps.error();
  std::vector<std::string> removed;
  Error first;
  for (const Temp& t : *temps) {
    // Entries of a process that is still alive are left in place.
    if (flock::IsProcessAlive(t.maker)) continue;
    std::error_code ec;
    std::filesystem::remove_all(t.path, ec);
    // Removal goes on after a failure, but only the first error is kept, and when there is one the
    // list of removed paths is not returned.
    if (ec && first.ok()) first = MakeSysError("unlinkat", t.path, ec.value());
    if (!ec) removed.push_back(t.path);
  }
  if (first) return first;
  return removed;
}

std::vector<pid_t> RunningTempMakers(const std::vector<std::string_view>& kinds) {
  std::vector<pid_t> makers;
  auto temps = OthersTemps(kinds);
  if (!temps.ok()) return makers;
  for (const Temp& t : *temps) {
    // Each live process id is listed once, in the order its first entry appears in the sorted
    // listing.
    if (std::find(makers.begin(), makers.end(), t.maker) == makers.end() &&
        flock::IsProcessAlive(t.maker)) {
      makers.push_back(t.maker);
    }
  }
  return makers;
}

Result<std::string> TempDir() {
  const std::string base = TempBase();
  // The maker's process id leads the number, so a later start can tell an orphan.
  const std::string pid = std::to_string(::getpid());
  // One generator serves the whole process, seeded once from random_device mixed with the clock;
  // the mutex guards it across threads.
  static std::mutex mu;
  static std::mt19937_64 rng{
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = rng() % 10000000000ULL;
    }
    std::string random = std::to_string(n);
    // Zero-padded to ten digits, so 12345 becomes "0000012345" and the id can be split off by
    // length.
    random.insert(0, kTempDirRandomDigits - random.size(), '0');
    std::string dir = Join(base, std::string(kTempDirPrefix) + pid + random);
    // mkdir fails with EEXIST on a taken name, so two callers never get the same directory.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return MakeSysError("mkdir", dir, errno);
  }
  return Errorf("mkdir %s: too many attempts", Join(base, "halyx_tmp_*"));
}

bool IsSub(std::string_view parent, std::string_view child) {
  // True when parent occurs anywhere in child as text; if either one is empty, the result is
  // false.
  if (parent.empty() || child.empty()) return false;
  return child.find(parent) != std::string_view::npos;
}

}  // namespace halyx::file
