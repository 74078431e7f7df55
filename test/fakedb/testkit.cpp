#include "test/fakedb/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"

namespace fakedb::testkit {

Run Exec(const std::vector<std::string>& argv, const std::string& input) {
  Run r;
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> c;
    for (const std::string& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    execv(c[0], c.data());
    _exit(127);
  }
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
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run Sh(const std::string& script) { return Exec({"/bin/sh", "-c", script}); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakedb_test.XXXXXX").string();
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
  std::string program = FakedbBin() + "/../fakedb";
  for (const char* t : {"gs_initdb", "gs_ctl", "gs_guc", "gsql", "cm_ctl", "om_monitor", "cm_agent",
                        "cm_server", "vorelin", "gaussdb", "zyndar"}) {
    symlink(program.c_str(), (dir + "/" + t).c_str());
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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
  std::ofstream(path) << content;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

QueryState ParseQuery(const std::string& out) {
  QueryState q;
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
      q.upstream = rest.substr(0, rest.find(':'));
    }
  }
  return q;
}

std::string ReplConnInfo(const std::string& local, int local_port, const std::string& remote,
                         int remote_port, bool remote_is_cascade) {
  std::ostringstream s;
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
  void Crc(size_t from) {
    uint32_t c =
        Crc32(reinterpret_cast<const unsigned char*>(b.data()) + from + 4, b.size() - from - 4);
    for (int i = 0; i < 4; ++i) b[from + i] = static_cast<char>((c >> (8 * i)) & 0xff);
  }
  void Pad() { b.append(8192 - b.size() % 8192, '\0'); }
};

}  // namespace

std::string StaticFile(const std::vector<NodeSpec>& nodes) {
  Bytes f;
  f.Zero(4);
  f.U32(28);
  f.U32(301);
  f.U32(1700000000);
  f.U32(0);
  f.U32(static_cast<uint32_t>(nodes.size()));
  f.U32(1);
  f.Crc(0);
  for (const NodeSpec& n : nodes) {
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
