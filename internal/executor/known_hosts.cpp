/*
 * Keeps the service's record of SSH host keys in one file and checks each session's offered key
 * against it. The path comes from SetKnownHostsFile if set, else from HALYX_HOME, else from the
 * user's home plus "/.halyx", and always ends in "/known_hosts". CheckHostKey holds g_mu for its
 * whole run. Under that lock it resolves the path, refuses anything but a plain file or no file,
 * and points libssh at the file. It then takes libssh's verdict and, for a host not yet recorded,
 * appends the entry libssh exports. So no other check or write in this process comes between a
 * check and its write.
 */
#include "internal/executor/known_hosts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/errx/gofmt.h"
#include "internal/executor/holders.h"
#include "internal/executor/ssh_executor.h"

namespace halyx::executor {
namespace {

// Guards g_file and orders every read and append of the file; FileLocked expects it already held.
std::mutex g_mu;
// Set by SetKnownHostsFile; while empty, the path is derived from the environment on each call.
std::string g_file;

// HOME wins when set and non-empty, then the password entry of the real uid. If both fail the
// result is "", which makes the default path "/.halyx/known_hosts".
std::string UserHome() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir) {
    return out->pw_dir;
  }
  return "";
}

std::string FileLocked() {
  if (!g_file.empty()) return g_file;
  const char* env = std::getenv("HALYX_HOME");
  std::string home = env && *env ? env : UserHome() + "/.halyx";
  return home + "/known_hosts";
}

// Missing parents of `path` made 0700.
Error MakeParents(const std::string& path) {
  // Only the directory part is made. For "/a/b/known_hosts" the loop creates "/a" then "/a/b" and
  // takes EEXIST as success. A path with no slash, or only a leading one, needs nothing.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string dir = path.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", part, std::strerror(errno));
      }
    }
  }
  return {};
}

// The file, when present, must be a plain file: libssh reads it by name.
Error CheckPlain(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a link is seen as itself and refused rather than followed; an absent file
  // passes because Append creates it.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("stat %s: %s", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  return {};
}

Error Append(const std::string& path, const std::string& line) {
  if (Error e = MakeParents(path)) return e;
  // O_NOFOLLOW refuses a link at the path, O_NONBLOCK keeps the open from waiting on something
  // like a FIFO (the fstat below refuses it), and O_APPEND puts every line at the end.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
             0600));
  if (!fd.ok()) return Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("%s is not a regular file", path);
  }
  // An existing file is brought to 0600 too; the mode given to open only applies on creation.
  fchmod(fd.get(), 0600);
  size_t off = 0;
  // write may be partial or interrupted: EINTR retries without advancing, a partial write
  // continues from off.
  while (off < line.size()) {
    ssize_t w = write(fd.get(), line.data() + off, line.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", path, std::strerror(errno));
    }
    off += static_cast<size_t>(w);
  }
  // A close error is reported as a failure to record the key.
  if (fd.Reset() != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return {};
}

}  // namespace

void SetKnownHostsFile(std::string path) {
  std::lock_guard<std::mutex> g(g_mu);
  g_file = std::move(path);
}

std::string KnownHostsFile() {
  std::lock_guard<std::mutex> g(g_mu);
  return FileLocked();
}

Error CheckHostKey(ssh_session s, const std::string& who) {
  std::lock_guard<std::mutex> g(g_mu);  // one reader and writer of the file at a time
  const std::string path = FileLocked();
  if (Error e = CheckPlain(path)) {
    return Errorf("ssh: handshake failed: knownhosts: %s", e.Message());
  }
  // Strict checking stays on: with it off libssh calls an unknown host known.
  int on = 1;
  // Both the user and the global known-hosts options name the same file, so libssh's verdict rests
  // on this one record.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, path.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, path.c_str());
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &on);
  // OK accepts. CHANGED and OTHER refuse as a changed key. UNKNOWN and NOT_FOUND fall through to
  // recording the key. Any other value is reported with libssh's error text.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf("ssh: handshake failed: knownhosts: key mismatch for %s: host key changed",
                    who);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      break;
    default:
      return Errorf("ssh: handshake failed: knownhosts: %s", ssh_get_error(s));
  }
  char* raw = nullptr;
  // libssh allocates the exported line; SshCharPtr owns it from here so it is freed on every
  // return below.
  if (ssh_session_export_known_hosts_entry(s, &raw) != SSH_OK || raw == nullptr) {
    return Errorf("ssh: record host key of %s: %s", who, ssh_get_error(s));
  }
  SshCharPtr entry(raw);
  std::string line = entry.get();
  // The appended entry must end its own line so the next record starts on a fresh one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (Error e = Append(path, line))
    return Errorf("ssh: record host key of %s: %s", who, e.Message());
  return {};
}

}  // namespace halyx::executor
