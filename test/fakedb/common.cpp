/*
 * Shared helpers for the fake tools: reading files and writing them atomically, path handling,
 * key=value files and postgresql.conf-style settings, forced failures through marker files,
 * sockets connected with a timeout, a line-based request/reply protocol, process liveness through
 * kill and /proc, and replication peers read from config. A request is one escaped line. Its reply
 * is zero or more "+ " data lines ended by an OK or ERR line, and each payload is escaped so it
 * holds no raw newline.
 */
#include "test/fakedb/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fakedb {

// Prints the message to stderr and exits the process with code.
void Die(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stdout);
  std::exit(code);
}

// Strips one pair of single quotes only when both ends have one after trimming: "'a'" gives a,
// while "'a" stays as it is.
std::string Unquote(const std::string& v) {
  std::string t = strings::TrimSpace(v);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return t.substr(1, t.size() - 2);
  return t;
}

// Allows at most 9 digits, so stoi cannot overflow an int (999999999 is below 2^31-1). Signs are
// rejected, so "-1" gives nullopt.
std::optional<int> ParseInt(const std::string& s) {
  std::string t = strings::TrimSpace(s);
  if (t.empty() || t.size() > 9) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoi(t);
}

// lstat, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a temp file named with the pid, fsyncs it, then renames it over path, so readers see
// either the old file or the whole new one. fchmod sets mode even when the umask narrowed it in
// open. On any failure the temp file is removed.
bool WriteFileAtomic(const std::string& path, const std::string& content, int mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);
  bool ok = WriteAll(fd, content) && fsync(fd) == 0;
  // close runs even after a failed write, and success needs both steps.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Creates parents first by recursion. The recursion ends at "." or "/", because Dirname returns
// the path itself for "/". EEXIST is accepted when the directory appears meanwhile.
bool MakeDirs(const std::string& path, int mode) {
  if (path.empty() || IsDir(path)) return true;
  std::string parent = Dirname(path);
  if (parent != path && !MakeDirs(parent, mode)) return false;
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string Dirname(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; "/" stays "/".
std::string Basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Joins a relative path to the cwd without normalizing it, and returns the path unchanged if
// getcwd fails.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

// The directory comes from argv0 when it holds a slash, else from the first PATH entry with an
// executable of that name, else from /proc/self/exe, else ".".
Self WhoAmI(const char* argv0) {
  Self self;
  std::string a = argv0 ? argv0 : "";
  self.name = Basename(a);
  if (a.find('/') != std::string::npos) {
    self.dir = Dirname(Absolute(a));
    return self;
  }
  const char* path = std::getenv("PATH");
  for (const std::string& d : strings::Split(path ? path : "", ":")) {
    if (!d.empty() && access((d + "/" + a).c_str(), X_OK) == 0) {
      self.dir = Absolute(d);
      return self;
    }
  }
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not NUL-terminate, so n gives the length.
  self.dir = n > 0 ? Dirname(std::string(buf, n)) : ".";
  return self;
}

// Splits each line at its first '=', so values may contain '='. A repeated key keeps its last
// value, and a missing file gives an empty KV.
KV ReadKV(const std::string& path) {
  KV kv;
  auto text = ReadFile(path);
  if (!text) return kv;
  for (const std::string& line : strings::Split(*text, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

bool WriteKV(const std::string& path, const KV& kv) {
  std::string text;
  for (const auto& [k, v] : kv) text += k + "=" + v + "\n";
  // Written atomically and readable only by the owner (0600).
  return WriteFileAtomic(path, text, 0600);
}

std::string StatePath(const std::string& datadir) { return datadir + "/fakedb.state"; }

namespace {

// "name = value # comment" -> (name, value); false for comments and blank lines.
bool ParseSetting(const std::string& raw, std::string* name, std::string* value) {
  std::string line = strings::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *name = strings::TrimSpace(line.substr(0, eq));
  std::string rest = strings::TrimSpace(line.substr(eq + 1));
  // Drop a trailing comment that is not inside single quotes.
  bool quoted = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\'') quoted = !quoted;
    if (rest[i] == '#' && !quoted) {
      rest = strings::TrimSpace(rest.substr(0, i));
      break;
    }
  }
  *value = rest;
  // A line such as "= 3" has an empty name and is rejected.
  return !name->empty();
}

// "#port = 5432" gives "port"; "# plain text" gives "" because it has no '='.
std::string CommentedName(const std::string& raw) {
  std::string line = strings::TrimSpace(raw);
  if (line.empty() || line[0] != '#') return "";
  std::string n, v;
  return ParseSetting(line.substr(1), &n, &v) ? n : "";
}

}  // namespace

// A setting that appears twice keeps its last value.
KV ReadConf(const std::string& path) {
  KV kv;
  auto text = ReadFile(path);
  if (!text) return kv;
  for (const std::string& line : strings::Split(*text, "\n")) {
    std::string n, v;
    if (ParseSetting(line, &n, &v)) kv[n] = v;
  }
  return kv;
}

// Replaces the last active line for name, else the first commented-out one, else appends. For
// example "#port = 5432\n" with port and 6000 becomes "port = 6000\n". The output always ends with
// one newline.
std::string SetConfLine(const std::string& text, const std::string& name,
                        const std::string& value) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  // Split leaves an empty last element after a trailing newline; dropping it keeps a blank line
  // from being added.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string setting = name + " = " + value;
  int active = -1, commented = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string n, v;
    if (ParseSetting(lines[i], &n, &v) && n == name) active = static_cast<int>(i);
    if (commented < 0 && CommentedName(lines[i]) == name) commented = static_cast<int>(i);
  }
  if (active >= 0) {
    lines[active] = setting;
  } else if (commented >= 0) {
    lines[commented] = setting;
  } else {
    lines.push_back(setting);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Looks for .fakedb_fail_<tool> or .fakedb_fail_<tool>_<verb> in each directory, in order, then in
// the host directory. The plain file is checked before its .once variant. Lines starting "#fakedb
// " set exit N, sleep S (seconds, may be fractional) or stdout; other lines form the message. When
// a file is found the process exits, with code 1 by default; otherwise it returns.
void CheckFail(const std::vector<std::string>& dirs, const std::string& tool,
               const std::string& verb) {
  std::string name = ".fakedb_fail_" + tool + (verb.empty() ? "" : "_" + verb);
  std::vector<std::string> all = dirs;
  // Last, the host's own directory: a test can make one host's tool fail before the install
  // has made the directories above.
  const char* host_dir = std::getenv("FAKEDB_HOST_FAIL_DIR");
  all.push_back(host_dir != nullptr && *host_dir != '\0' ? host_dir : kHostFailDir);
  for (const std::string& d : all) {
    if (d.empty()) continue;
    for (const std::string& suffix : {std::string(), std::string(".once")}) {
      std::string path = d + "/" + name + suffix;
      auto text = ReadFile(path);
      if (!text) continue;
      // A .once file is deleted as soon as it is read, so it forces only one failure.
      if (!suffix.empty()) unlink(path.c_str());
      int code = 1;
      bool to_stdout = false;
      std::string message;
      for (const std::string& line : strings::Split(*text, "\n")) {
        if (strings::HasPrefix(line, "#fakedb ")) {
          // 8 is the length of "#fakedb ".
          std::vector<std::string> f = strings::Fields(line.substr(8));
          if (f.size() == 2 && f[0] == "exit" && ParseInt(f[1])) code = *ParseInt(f[1]);
          if (f.size() == 2 && f[0] == "sleep")
            SleepMs(static_cast<int>(std::atof(f[1].c_str()) * 1000));
          if (f.size() == 1 && f[0] == "stdout") to_stdout = true;
          continue;
        }
        message += line + "\n";
      }
      while (!message.empty() && message.back() == '\n') message.pop_back();
      if (!message.empty()) std::fprintf(to_stdout ? stdout : stderr, "%s\n", message.c_str());
      std::fflush(stdout);
      std::exit(code);
    }
  }
}

namespace {

// Polls again after EINTR. It returns true only when the fd is ready, and false on timeout or
// error.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Connects in non-blocking mode so the timeout can bound it. On EINPROGRESS it waits for
// writability, then reads SO_ERROR. On failure it closes fd and returns -1; on success it restores
// the original flags.
int FinishConnect(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = connect(fd, addr, len);
  if (r != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  if (r != 0) {
    int err = 0;
    socklen_t el = sizeof err;
    if (!WaitFd(fd, POLLOUT, timeout_ms) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 ||
        err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

// Tries each resolved address until one connects. TCP_NODELAY sends short request lines at once.
int ConnectTCP(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int out = -1;
  for (addrinfo* a = res; a && out < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    out = FinishConnect(fd, a->ai_addr, a->ai_addrlen, timeout_ms);
  }
  freeaddrinfo(res);
  if (out >= 0) {
    int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return out;
}

int ConnectUnix(const std::string& path, int timeout_ms) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, hence >=.
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  return FinishConnect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout_ms);
}

// MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE. On ENOTSOCK it
// falls back to write for files and pipes. A return of 0 counts as failure.
bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Bytes past the newline stay in *buffer for the next call, so each fd needs one buffer kept
// across calls. Returns nullopt on timeout, EOF, error, or more than 1 MiB without a newline.
std::optional<std::string> ReadLine(int fd, int timeout_ms, std::string* buffer) {
  uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
  while (true) {
    size_t nl = buffer->find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return line;
    }
    uint64_t now = NowMs();
    if (now >= deadline || buffer->size() > (1u << 20)) return std::nullopt;
    if (!WaitFd(fd, POLLIN, static_cast<int>(deadline - now))) return std::nullopt;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer->append(buf, static_cast<size_t>(n));
  }
}

// Escapes only backslash and newline: a real newline becomes backslash-n, and Unescape reverses
// this.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A backslash before any other character yields that character, and a lone trailing backslash is
// kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns true for both OK and ERR; ok is only ever set to true, and only here for OK. Returns
// false on a failed write, timeout or EOF. Lines that are neither data nor status are skipped.
bool Request(int fd, const std::string& request, Reply* reply, int timeout_ms) {
  if (!WriteAll(fd, request + "\n")) return false;
  std::string buf;
  uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
  while (true) {
    uint64_t now = NowMs();
    if (now >= deadline) return false;
    auto line = ReadLine(fd, static_cast<int>(deadline - now), &buf);
    if (!line) return false;
    if (strings::HasPrefix(*line, "+ ")) {
      reply->lines.push_back(Unescape(line->substr(2)));
    } else if (*line == "OK" || strings::HasPrefix(*line, "OK ")) {
      reply->ok = true;
      // 3 is the length of "OK " and 4 below is the length of "ERR ".
      reply->status = line->size() > 3 ? Unescape(line->substr(3)) : "";
      return true;
    } else if (strings::HasPrefix(*line, "ERR")) {
      reply->status = line->size() > 4 ? Unescape(line->substr(4)) : "";
      return true;
    }
  }
}

std::string Endpoint::SocketPath() const {
  return socket_dir + "/.s.PGSQL." + std::to_string(port);
}

// An absent or non-numeric port, or an empty unix_socket_directory, leaves the Endpoint defaults.
Endpoint EndpointOf(const std::string& datadir) {
  KV conf = ReadConf(datadir + "/postgresql.conf");
  Endpoint ep;
  if (auto p = ParseInt(conf["port"])) ep.port = *p;
  std::string dir = Unquote(conf["unix_socket_directory"]);
  if (!dir.empty()) ep.socket_dir = dir;
  return ep;
}

bool Alive(int pid) {
  if (pid <= 0) return false;
  // kill with signal 0 only probes. EPERM means the process exists but belongs to another user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie no longer serves; its parent just has not reaped it yet.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    // The state follows the last ')', because the command name in parentheses may itself contain
    // ')' or spaces.
    size_t close_paren = stat->rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat->size() &&
        (*stat)[close_paren + 2] == 'Z') {
      return false;
    }
  }
  return true;
}

// Takes the pid from the first line of postmaster.pid, and gives nullopt when that process is not
// alive.
std::optional<int> RunningPid(const std::string& datadir) {
  auto text = ReadFile(datadir + "/postmaster.pid");
  if (!text) return std::nullopt;
  auto pid = ParseInt(strings::Split(*text, "\n")[0]);
  if (!pid || !Alive(*pid)) return std::nullopt;
  return pid;
}

// Maps three product names to their executable names, giving "" for any other.
std::string ExeOfProduct(const std::string& product) {
  if (product == "Vorelin") return "vorelin";
  if (product == "openGauss") return "gaussdb";
  if (product == "Zyndar") return "zyndar";
  return "";
}

// The product is the text before the first '-' on the first line of version.cfg. Its executable
// wins if present; otherwise the first executable found from the fixed list is used, or "" if
// none.
std::string ServerExe(const std::string& bindir) {
  if (auto cfg = ReadFile(bindir + "/../version.cfg")) {
    std::string first = strings::TrimSpace(strings::Split(*cfg, "\n")[0]);
    std::string exe = ExeOfProduct(strings::Split(first, "-")[0]);
    if (!exe.empty() && access((bindir + "/" + exe).c_str(), X_OK) == 0) return exe;
  }
  for (const char* exe : {"vorelin", "gaussdb", "zyndar"}) {
    if (access((bindir + "/" + exe).c_str(), X_OK) == 0) return exe;
  }
  return "";
}

uint64_t NowMs() {
  using namespace std::chrono;
  // steady_clock, so deadlines do not move when the wall clock is changed.
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void RefuseRoot(const std::string& tool) {
  const char* allow = std::getenv("FAKEDB_ALLOW_ROOT");
  // Running as root is allowed only when FAKEDB_ALLOW_ROOT is exactly "1".
  if (geteuid() == 0 && !(allow && std::string(allow) == "1")) {
    Die(1, tool +
               ": cannot be run as root\nPlease log in (using, e.g., \"su\") as the "
               "(unprivileged) user that will own the server process.");
  }
}

std::string CurrentUser() {
  passwd* pw = getpwuid(geteuid());
  // Falls back to the numeric uid when there is no passwd entry.
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// Reads replconninfo1 to replconninfo7. Each value is unquoted and split at commas into entries,
// and each entry into whitespace-separated key=value pairs. Ports that are not numbers become 0,
// and an entry without a remotehost or a positive remoteport is dropped.
std::vector<ReplPeer> ReplPeers(const KV& conf) {
  std::vector<ReplPeer> peers;
  for (int n = 1; n <= 7; ++n) {
    auto it = conf.find("replconninfo" + std::to_string(n));
    if (it == conf.end()) continue;
    for (const std::string& entry : strings::Split(Unquote(it->second), ",")) {
      ReplPeer p;
      p.number = n;
      for (const std::string& kv : strings::Fields(entry)) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "localhost") p.localhost = v;
        if (k == "localport") p.localport = ParseInt(v).value_or(0);
        if (k == "remotehost") p.remotehost = v;
        if (k == "remoteport") p.remoteport = ParseInt(v).value_or(0);
        if (k == "remoteservice") p.remoteservice = ParseInt(v).value_or(0);
        if (k == "iscascade") p.iscascade = v == "true";
      }
      if (!p.remotehost.empty() && p.remoteport > 0) peers.push_back(p);
    }
  }
  return peers;
}

std::string RoleTitle(const std::string& role) {
  if (role == "primary") return "Primary";
  if (role == "standby") return "Standby";
  if (role == "cascade_standby") return "Cascade Standby";
  if (role == "pending") return "Pending";
  // Any role not listed gives "Unknown".
  return "Unknown";
}

}  // namespace fakedb
