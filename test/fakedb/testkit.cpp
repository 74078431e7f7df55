/*
 * Gives the doubles' own tests their tools. It can run a program with piped input and captured
 * output, make temporary directories and build a bin directory of tool-name links to the fakedb
 * program. It also hands out ports that concurrent test processes do not pick twice. ParseQuery
 * reads the text Server::Query renders, and StaticFile writes the binary layout ParseStaticConfig
 * reads.
 */
#include "test/fakedb/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"
#include "test/testing/testing.h"

namespace fakedb::testkit {

// The child gets the pipe ends as stdin, stdout and stderr, so both output streams interleave in
// one string. A separate thread writes input while this thread reads, so neither side stalls when
// a child fills the output pipe before it has read all its input.
Run Exec(const std::vector<std::string>& argv, const std::string& input) {
  Run r;
  int out[2], in[2];
  // When a pipe cannot be made, the result keeps status -1 and empty output.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors made by dup2 do not carry O_CLOEXEC, so only 0, 1 and 2 survive execv while the
    // pipe originals close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> c;
    for (const std::string& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    execv(c[0], c.data());
    // 127 is the status left when execv fails. _exit skips the parent's destructors and stdio
    // buffers copied into the child.
    _exit(127);
  }
  // Closing the parent's copies of the child's ends lets read() see end of file once the child
  // exits. The child sees end of input once the feeder closes in[1].
  close(out[1]);
  close(in[0]);
  std::thread feeder([&] {
    WriteAll(in[1], input);
    close(in[1]);
  });
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9, for example, yields status 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run Sh(const std::string& script) { return Exec({"/bin/sh", "-c", script}); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakedb_test.XXXXXX").string();
  // An empty path marks failure, and the destructor then removes nothing.
  path_ = mkdtemp(tmpl.data()) ? tmpl : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string FakedbBin() {
  const char* b = std::getenv("HALYX_FAKEDB_BIN");
  return b ? b : "";
}

std::string Mkpkg() {
  const char* m = std::getenv("HALYX_MKPKG");
  return m ? m : "";
}

void MakeBin(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Every link targets the fakedb program next to HALYX_FAKEDB_BIN's parent. symlink failures,
  // such as an already existing link, are ignored.
  std::string program = FakedbBin() + "/../fakedb";
  for (const char* t : {"gs_initdb", "gs_ctl", "gs_guc", "gsql", "cm_ctl", "om_monitor", "cm_agent",
                        "cm_server", "vorelin", "gaussdb", "zyndar"}) {
    symlink(program.c_str(), (dir + "/" + t).c_str());
  }
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  return halyx::testing::Eventually(done, std::chrono::milliseconds(timeout_ms),
                                    std::chrono::milliseconds(20));
}

namespace {

// The first port of the kernel's ephemeral range, which bind() to port 0 and connect() draw
// from.
int EphemeralLow() {
  // When the file cannot be read or parsed, 32768 is used as the low end.
  std::istringstream range(ReadFile("/proc/sys/net/ipv4/ip_local_port_range").value_or(""));
  int low = 0;
  return range >> low ? low : 32768;
}

// Whether nothing is bound to `port` on any address, a socket in TIME_WAIT included.
bool Unbound(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Binding to INADDR_ANY fails when any address already holds the port.
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return free;
}

// Claims `port` among the test processes of this machine: an abstract Unix socket named
// after it, which ends with the process that holds it. -1 when another holds it.
int Reserve(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string name = "halyx-fakedb-port-" + std::to_string(port);
  // sun_path[0] stays zero from sa{}, which makes the name abstract. No file is created, and the
  // name is freed when the descriptor closes, including when the process dies.
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // The length counts the leading zero byte and the name but no terminator, since abstract names
  // are not NUL-terminated.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A port that was free a moment ago is taken before its server binds it when other tests
// run: by another process's bind to port 0 or its connect(), or by another test's pick.
// Ports below the ephemeral range are never handed out by the kernel, and a reservation
// keeps the test processes off each other's ports; the latest ones stay reserved, long
// enough for the servers of a test, restarts included.
int FreePort() {
  constexpr size_t kKept = 64;
  constexpr int kSpan = 10000;
  static std::mutex mu;
  static std::deque<int> reserved;
  static unsigned next = std::random_device{}();  // processes start apart
  std::lock_guard lock(mu);
  // Example: with an ephemeral range starting at 32768, ports 22768 to 32767 are tried, a span of
  // 10000. A low end of 5000 gives 1024 to 4999.
  const int last = EphemeralLow() - 1;
  const int first = std::max(1024, last - kSpan + 1);
  const int span = last - first + 1;
  for (int tried = 0; tried < span; ++tried) {
    // next keeps counting across calls, so successive picks walk forward through the span from a
    // random start.
    const int port = first + static_cast<int>(next++ % static_cast<unsigned>(span));
    int claim = Reserve(port);
    if (claim < 0) continue;
    // A port reserved here but already bound elsewhere is released at once and skipped.
    if (!Unbound(port)) {
      close(claim);
      continue;
    }
    // The reservation stays open so other test processes skip this port. Only the 64 most recent
    // picks stay held, and the oldest closes when a 65th is added.
    reserved.push_back(claim);
    if (reserved.size() > kKept) {
      close(reserved.front());
      reserved.pop_front();
    }
    return port;
  }
  // No port below the ephemeral range: one the kernel picks.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool PortOpen(const std::string& host, int port) {
  int fd = ConnectTCP(host, port, 1000);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string Read(const std::string& path) { return ReadFile(path).value_or(""); }

void Write(const std::string& path, const std::string& content, int mode) {
  // An existing file is truncated, and the temporary stream is closed before chmod applies mode.
  std::ofstream(path) << content;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

QueryState ParseQuery(const std::string& out) {
  QueryState q;
  // Returns the text between the first and second colon, trimmed; "\tdb_state   : Normal" gives
  // "Normal". A line without a colon leaves the field unset.
  auto between = [](const std::string& l) -> std::optional<std::string> {
    size_t a = l.find(':');
    if (a == std::string::npos) return std::nullopt;
    size_t b = l.find(':', a + 1);
    return strings::TrimSpace(
        l.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  };
  for (const std::string& raw : strings::Split(out, "\n")) {
    std::string l = strings::TrimSpace(raw);
    if (strings::HasPrefix(l, "local_role")) {
      if (auto v = between(l)) {
        std::string r = strings::ToLower(*v);
        // "Normal", which Query prints for a primary without peers, maps to primary, and any role
        // containing "cascade" maps to cascade_standby.
        if (r == "normal") r = "primary";
        if (r.find("cascade") != std::string::npos) r = "cascade_standby";
        q.role = r;
      }
    } else if (strings::HasPrefix(l, "db_state")) {
      if (auto v = between(l)) q.state = *v;
    } else if (strings::HasPrefix(l, "detail_information")) {
      if (auto v = between(l)) q.detail = *v;
    } else if (q.role == "cascade_standby" && l.find("<--") != std::string::npos) {
      std::string rest = l.substr(l.find("<--") + 3);
      // "<--" lines count only after local_role showed a cascade standby; the host is the text
      // after the arrow up to the first colon.
      q.upstream = rest.substr(0, rest.find(':'));
    }
  }
  return q;
}

std::string ReplConnInfo(const std::string& local, int local_port, const std::string& remote,
                         int remote_port, bool remote_is_cascade) {
  std::ostringstream s;
  // The whole value is wrapped in single quotes, and iscascade=true is added only for a cascade
  // remote.
  s << "'localhost=" << local << " localport=" << local_port << " localheartbeatport=0"
    << " localservice=0 remotehost=" << remote << " remoteport=" << remote_port
    << " remoteheartbeatport=0 remoteservice=0" << (remote_is_cascade ? " iscascade=true" : "")
    << "'";
  return s.str();
}

namespace {

// Little-endian writer of the static file's fields.
struct Bytes {
  std::string b;
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void Text(const std::string& s, size_t n) {
    std::string t = s.substr(0, n);
    t.resize(n, '\0');
    b += t;
  }
  void Zero(size_t n) { b.append(n, '\0'); }
  void List(const std::vector<std::string>& l) {
    U32(static_cast<uint32_t>(l.size()));
    for (size_t i = 0; i < 3; ++i) Text(i < l.size() ? l[i] : "", 128);
  }
  // Computes the CRC of everything after the 4-byte slot at from up to the current end and stores
  // it in that slot. It must therefore be called once the block is complete.
  void Crc(size_t from) {
    uint32_t c =
        Crc32(reinterpret_cast<const unsigned char*>(b.data()) + from + 4, b.size() - from - 4);
    for (int i = 0; i < 4; ++i) b[from + i] = static_cast<char>((c >> (8 * i)) & 0xff);
  }
  // Always appends at least one byte, so a buffer already on a page boundary gains a whole zero
  // page.
  void Pad() { b.append(8192 - b.size() % 8192, '\0'); }
};

}  // namespace

std::string StaticFile(const std::vector<NodeSpec>& nodes) {
  Bytes f;
  f.Zero(4);
  // Length 28, with the CRC taken from offset 4, matches what ParseStaticConfig checks in the
  // header.
  f.U32(28);
  f.U32(301);
  f.U32(1700000000);
  f.U32(0);
  f.U32(static_cast<uint32_t>(nodes.size()));
  f.U32(1);
  f.Crc(0);
  for (const NodeSpec& n : nodes) {
    // Pad starts each record on a new page; the first call fills the 28-byte header out to a full
    // page.
    f.Pad();
    size_t start = f.b.size();
    f.Zero(4);
    f.U32(n.id);
    f.Text("host" + std::to_string(n.id), 64);
    f.Text("AZ1", 64);
    f.U32(1);
    f.List({n.host});
    f.List({n.host});
    // CM server block.
    f.U32(n.id);
    f.U32(1);
    f.Text("/opt/cm", 1024);
    f.U32(1);
    f.Zero(128);
    f.List({n.host});
    f.U32(n.cm_port);
    f.List({n.host});
    f.U32(n.cm_port + 1);
    f.U32(n.role);
    f.List({});
    f.U32(0);
    // Agent, GTM, GTM proxy, coordinator.
    f.U32(n.id);
    f.U32(0);
    f.List({n.host});
    f.Zero(3240 + 404 + 2456);
    // Data node.
    f.U32(1);
    f.U32(n.id);
    f.U32(1);
    f.Text(n.datadir, 1024);
    f.Text("", 1024);
    f.Text(n.datadir, 1024);
    f.List({n.host});
    f.U32(n.port);
    f.U32(n.role);
    f.List({n.host});
    f.U32(n.port + 1);
    f.Zero(7 * 1420);
    f.Zero(1884 + 8);
    f.Crc(start);
  }
  if (f.b.size() % 8192) f.Pad();
  return f.b;
}

}  // namespace fakedb::testkit
