/*
 * Thin POSIX helpers for the metadata store: lexical path joining, the effective user's home from
 * the password database, the process umask read from /proc, and stat, single-level mkdir and tree
 * removal. Failures are reported as system errors that carry the operation, the path and the error
 * code. The functions do not depend on one another, and only the umask is kept, read once and
 * cached for the life of the process.
 */
#include "internal/metadata/fsutil.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "internal/errx/gofmt.h"
#include "internal/util/file/file.h"
#include "internal/util/path.h"

namespace halyx::metadata {

namespace {
// Gives every failure in this file one shape: the operation's name, the path and the errno value.
Error OSError(std::string_view op, std::string_view path, int code) {
  return file::MakeSysError(std::string(op), std::string(path), code);
}
}  // namespace

std::string JoinPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping empty elements means {"", "a"} gives "a", not "/a".
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // An input whose elements are all empty returns "" without cleaning.
  if (joined.empty()) return joined;
  return util::CleanPath(joined);
}

Result<std::string> CurrentUserHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and then the first buffer is 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small, so it doubles and the lookup repeats until it fits or
  // fails in some other way.
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return OSError("getpwuid_r", std::to_string(::geteuid()), rc);
  // A zero return with no entry found means the uid is not in the user database.
  if (found == nullptr) return Errorf("user: unknown userid %d", ::geteuid());
  return std::string(pw.pw_dir);
}

mode_t CurrentUmask() {
  // umask() would change the mask for a moment under other threads; read it instead.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) {
        // The value after "Umask:" is octal: "Umask:\t0022" gives 022, and strtoul skips the tab.
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      }
    }
    // When /proc cannot be read or has no Umask line, 022 is assumed.
    return static_cast<mode_t>(022);
  }();
  return mask;
}

Error Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OSError("stat", path, errno);
  return {};
}

Error MakeDirIfMissing(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat is used, so anything at the path, even a file or a dangling link, counts as present and
  // mkdir is not tried.
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return OSError("lstat", path, errno);
  // The kernel still reduces `mode` by the process umask.
  if (::mkdir(path.c_str(), mode) != 0) return OSError("mkdir", path, errno);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // ENOENT, such as an entry vanishing midway, is not reported; any other code is reported as
  // unlinkat on the top path.
  if (ec && ec.value() != ENOENT) return OSError("unlinkat", path, ec.value());
  return {};
}

}  // namespace halyx::metadata
