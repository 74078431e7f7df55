/*
 * Runs the database server double in its own process. Run checks the data directory and its state
 * file, binds the database port, the HA ports and the Unix socket, and writes postmaster.pid and
 * fakedb.running. It then starts a signal thread and a replication thread, and keeps the accept
 * loop on the calling thread. Each connection gets a thread that answers one request through
 * Serve. Role, state, LSN, senders and receiver are shared under mu_: standbys fill the receiver
 * in AttachTo, and upstreams list their attached peers in ServeAttach.
 */
#include "test/fakedb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/tools.h"

namespace fakedb::server {

// Lines are stamped with local time and the executable name and flushed at once, because the
// process only ever ends through _exit, which discards anything still buffered in stdio.
void Server::Log(const std::string& line) {
  char ts[64];
  std::time_t t = std::time(nullptr);
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
  std::fprintf(stderr, "%s [%s] %s\n", ts, exe_.c_str(), line.c_str());
  std::fflush(stderr);
}

// _exit skips destructors, so the jthread members are never joined and no thread outlives a
// destroyed object.
void Server::Fatal(const std::string& line) {
  Log("FATAL:  " + line);
  _exit(1);
}

bool Server::Listen(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // SO_REUSEADDR lets a restarted server rebind a port whose previous connections are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a valid dotted IPv4 address; any failing step closes the socket,
  // so nothing is added to listeners_.
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  listeners_.push_back(fd);
  return true;
}

bool Server::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL; sa was zero-filled, so copying without the
  // NUL still leaves a terminated string.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // A socket that answers belongs to another running server; only a stale one goes.
  int other = ConnectUnix(path, 500);
  if (other >= 0) {
    close(other);
    return false;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0700);
  listeners_.push_back(fd);
  return true;
}

// Prints the high and low 32-bit halves in hex, e.g. lsn_ 0x305000148 gives "3/5000148", the form
// ParseLsn reads back; the shown callers hold mu_.
std::string Server::Lsn() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%X/%X", static_cast<unsigned>(lsn_ >> 32),
                static_cast<unsigned>(lsn_ & 0xffffffffu));
  return buf;
}

// Reads and rewrites the whole state file so that other keys such as sysid and lsn are kept; it
// runs outside mu_.
void Server::SaveState(const std::string& key, const std::string& value) {
  KV st = ReadKV(StatePath(datadir_));
  st[key] = value;
  WriteKV(StatePath(datadir_), st);
}

// Setting the role it already has does nothing, so nothing is logged or saved. Demotion leaves the
// state at Catchup until Replicate attaches or marks "Need repair".
void Server::SetRole(const std::string& role) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (role_ == role) return;
    role_ = role;
    if (role == "primary") {
      receiver_ = Receiver{};
      db_state_ = "Normal";
    } else {
      db_state_ = "Catchup";  // until the replication thread has found its upstream
    }
    detail_ = "Normal";
  }
  Log("role changed to " + role);
  SaveState("role", role);
}

int Server::Run(const std::string& mode, const std::vector<std::string>& extra) {
  prctl(PR_SET_NAME, exe_.c_str(), 0, 0, 0);
  KV st = ReadKV(StatePath(datadir_));
  // The sysid key marks a cluster directory; without it nothing else in the file is trusted.
  if (st["sysid"].empty()) {
    Fatal("\"" + datadir_ + "\" is not a database cluster directory (no fakedb.state)");
  }
  struct stat ds;
  if (stat(datadir_.c_str(), &ds) != 0)
    Fatal("could not access data directory \"" + datadir_ + "\"");
  // Any group or other permission bit is fatal, e.g. mode 0750 fails and 0700 passes.
  if (ds.st_mode & 077) {
    Fatal("data directory \"" + datadir_ +
          "\" has group or world access\nDETAIL:  Permissions should be u=rwx (0700).");
  }
  // A live pid in the lock file that is not this process means another server owns the directory.
  if (auto other = RunningPid(datadir_); other && *other != getpid()) {
    Fatal("lock file \"postmaster.pid\" already exists\nHINT:  Is another postmaster (PID " +
          std::to_string(*other) + ") running in data directory \"" + datadir_ + "\"?");
  }
  sysid_ = st["sysid"];
  superuser_ = st["superuser"];
  product_ = st["product"];
  if (auto l = st.find("lsn"); l != st.end()) lsn_ = std::strtoull(l->second.c_str(), nullptr, 16);
  // -M wins; without it the last saved role is kept, and a directory with no saved role starts as
  // primary.
  role_ = mode.empty() ? (st["role"].empty() ? "primary" : st["role"]) : mode;
  for (const std::string& e : extra) securitymode_ = securitymode_ || e == "--securitymode";

  conf_ = ReadConf(datadir_ + "/postgresql.conf");
  peers_ = ReplPeers(conf_);
  Endpoint ep = EndpointOf(datadir_);
  std::vector<std::string> addrs;
  std::string listen =
      Unquote(conf_.count("listen_addresses") ? conf_["listen_addresses"] : "'localhost'");
  for (std::string a : strings::Split(listen, ",")) {
    a = strings::TrimSpace(a);
    if (a == "*") a = "0.0.0.0";
    if (a == "localhost") a = "127.0.0.1";
    if (!a.empty()) addrs.push_back(a);
  }
  // The database port on listen_addresses; each replication (HA) port on the local address
  // its replconninfo entry names, as replication connections arrive there.
  std::set<std::pair<std::string, int>> binds;
  // The set drops duplicates, so an HA port equal to the database port on the same address is
  // bound once.
  for (const std::string& a : addrs) binds.insert({a, ep.port});
  for (const ReplPeer& p : peers_) {
    if (p.localport <= 0) continue;
    std::string a = p.localhost.empty() ? "0.0.0.0" : p.localhost;
    if (!binds.count({"0.0.0.0", p.localport})) binds.insert({a, p.localport});
  }
  for (const auto& [a, port] : binds) {
    if (a != "0.0.0.0" && binds.count({"0.0.0.0", port})) continue;
    if (!Listen(a, port)) {
      Fatal("could not bind IPv4 socket at address \"" + a + "\", port " + std::to_string(port) +
            ": " + std::strerror(errno) +
            "\nHINT:  Is another postmaster already running on port " + std::to_string(port) + "?");
    }
  }
  if (!IsDir(ep.socket_dir) || !ListenUnix(ep.SocketPath())) {
    Fatal("could not create Unix-domain socket in directory \"" + ep.socket_dir + "\"");
  }
  socket_path_ = ep.SocketPath();

  // Signals go to one thread; SIGHUP (a closed session, a reload) never ends the server.
  sigset_t set;
  // The signals are blocked before any thread starts, so every thread inherits the mask and only
  // sigwait in the signal thread receives them; with SIGPIPE ignored, writes to a closed peer fail
  // instead of killing the process.
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char started[32];
  std::snprintf(started, sizeof started, "%ld", static_cast<long>(std::time(nullptr)));
  // The lock file holds, one per line: pid, data directory, start time, port, socket directory and
  // the raw listen_addresses.
  std::string pidfile = std::to_string(getpid()) + "\n" + datadir_ + "\n" + started + "\n" +
                        std::to_string(ep.port) + "\n" + ep.socket_dir + "\n" + listen + "\n";
  if (!WriteFileAtomic(datadir_ + "/postmaster.pid", pidfile, 0600)) {
    Fatal("could not write lock file \"postmaster.pid\"");
  }
  KV running = {{"pid", std::to_string(getpid())},
                {"mode", role_},
                {"securitymode", securitymode_ ? "on" : "off"},
                {"exe", exe_}};
  std::string opts;
  for (const std::string& e : extra) opts += (opts.empty() ? "" : " ") + e;
  running["options"] = opts;
  WriteKV(datadir_ + "/fakedb.running", running);
  SaveState("role", role_);
  // Primary and pending are usable at once; standbys stay "Starting" until Replicate attaches or
  // reports "Need repair".
  if (role_ == "primary" || role_ == "pending") db_state_ = "Normal";
  Log("database system is ready to accept connections, mode " + role_);

  // TERM and INT log a fast shutdown, QUIT an immediate one; either way the socket, lock and
  // running files are removed before _exit(0).
  signals_ = std::jthread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) continue;
      Log("received " + std::string(sig == SIGQUIT ? "immediate" : "fast") + " shutdown request");
      unlink(socket_path_.c_str());
      unlink((datadir_ + "/postmaster.pid").c_str());
      unlink((datadir_ + "/fakedb.running").c_str());
      Log("database system is shut down");
      _exit(0);
    }
  });
  replicator_ = std::jthread([this] { Replicate(); });
  // Accept loops forever, so the process ends only through the signal thread or Fatal.
  Accept();
  return 0;
}

void Server::Accept() {
  std::vector<pollfd> fds;
  for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
  while (true) {
    // Polls every listener with no timeout; a failed poll, such as one interrupted by a signal,
    // simply retries.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The done flag is shared with the handler thread so that Reap can tell a finished
      // connection from a live one without touching the thread.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::jthread([this, c, done] {
                            Handle(c);
                            *done = true;
                          }),
                          done});
    }
    Reap();
  }
}

// Joins the handlers that have finished, so the list holds only live connections.
void Server::Reap() {
  // Erasing a Worker destroys its jthread, which joins it; this waits at most for the handler's
  // last steps after it set done.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
}

void Server::Handle(int fd) {
  std::string buf;
  // One request per connection: the client has 5 seconds to send its first line, and the socket is
  // closed after the answer.
  if (auto line = ReadLine(fd, 5000, &buf)) Serve(fd, *line, &buf);
  close(fd);
}

void Server::Serve(int fd, const std::string& line, std::string* buf) {
  std::vector<std::string> f = strings::Fields(line);
  std::string verb = f.empty() ? "" : f[0];
  if (verb == "PING") {
    // The lock keeps role, LSN and db_state from one consistent moment.
    std::lock_guard<std::mutex> l(mu_);
    WriteAll(fd, "OK " + role_ + " " + sysid_ + " " + Lsn() + " " + std::to_string(getpid()) + " " +
                     db_state_ + "\n");
  } else if (verb == "QUERY") {
    std::string out;
    for (const std::string& l : strings::Split(Query(), "\n")) out += "+ " + Escape(l) + "\n";
    WriteAll(fd, out + "OK\n");
  } else if (verb == "SQL") {
    std::vector<std::string> rows;
    std::string tag;
    // The text after "SQL " (four characters) is unescaped; a bare "SQL" runs the empty string.
    bool ok = Sql(Unescape(line.size() > 4 ? line.substr(4) : ""), &rows, &tag);
    std::string out;
    for (const std::string& r : rows) out += "+ " + Escape(r) + "\n";
    WriteAll(fd, out + (ok ? "OK " : "ERR ") + Escape(tag) + "\n");
  } else if (verb == "ATTACH" && f.size() == 7) {
    ServeAttach(fd, f);
  } else if (verb == "DEMOTE") {
    SetRole("standby");
    WriteAll(fd, "OK\n");
  } else if (verb == "PROMOTE") {
    SetRole("primary");
    WriteAll(fd, "OK\n");
  } else if (verb == "SWITCHOVER") {
    Receiver r;
    std::string role;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The receiver is copied under the lock so the network calls below run without holding mu_.
      r = receiver_;
      role = role_;
    }
    if (role != "standby" || !r.attached) {
      WriteAll(fd, "ERR switchover needs a standby connected to its primary\n");
      return;
    }
    int up = ConnectTCP(r.upstream_host, r.upstream_port, 2000);
    Reply reply;
    // The upstream is demoted before this node promotes itself, so a failed demotion leaves the
    // pair unchanged; once demoted, its PINGs carry "standby" and end our AttachTo loop.
    bool ok = up >= 0 && Request(up, "DEMOTE", &reply, 5000) && reply.ok;
    if (up >= 0) close(up);
    if (!ok) {
      WriteAll(fd, "ERR could not demote the primary at " + r.upstream_host + "\n");
      return;
    }
    SetRole("primary");
    WriteAll(fd, "OK\n");
  } else {
    WriteAll(fd, "ERR unknown request\n");
  }
  (void)buf;
}

// An upstream's side of one attached peer: accepted only with the same system identifier
// and the role that may follow ours; kept in the senders list while the connection lives
// and the roles still fit.
void Server::ServeAttach(int fd, const std::vector<std::string>& f) {
  const std::string &peer_sysid = f[1], &peer_role = f[2];
  auto fits = [](const std::string& mine, const std::string& theirs) {
    return (mine == "primary" && theirs == "standby") ||
           (mine == "standby" && theirs == "cascade_standby");
  };
  long id;
  std::string role;
  {
    std::lock_guard<std::mutex> l(mu_);
    role = role_;
    if (peer_sysid != sysid_ || !fits(role_, peer_role)) {
      // The sysid is checked first, so a peer that is wrong on both counts gets "sysid", which is
      // what AttachTo turns into "System id not matched".
      WriteAll(fd,
               std::string("REFUSE ") + (peer_sysid != sysid_ ? "sysid " : "role ") + role_ + "\n");
      return;
    }
    id = ++next_sender_;
    Sender s;
    s.pid = syscall(SYS_gettid);
    s.peer_role = peer_role;
    s.channel = f[5] + ":" + f[6] + "-->" + f[3] + ":" + f[4];
    senders_[id] = s;
    WriteAll(fd, "WELCOME " + role_ + " " + Lsn() + "\n");
  }
  Log("replication connection from " + f[3] + ":" + f[4] + " (" + peer_role + ")");
  std::string buf;
  // The roles are re-checked every round, so a demotion or promotion ends the link; incoming bytes
  // only shorten the 300 ms wait, and a read of zero means the peer closed.
  while (true) {
    std::string line;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!fits(role_, peer_role)) break;
      line = "PING " + role_ + " " + Lsn() + "\n";
    }
    if (!WriteAll(fd, line)) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) > 0) {
      char c[256];
      if (read(fd, c, sizeof c) <= 0) break;
    }
  }
  // The entry is removed on every exit path, so the senders view lists only live links.
  std::lock_guard<std::mutex> l(mu_);
  senders_.erase(id);
}

void Server::AttachTo(const ReplPeer& peer, const std::string& want, bool* mismatch) {
  int fd = ConnectTCP(peer.remotehost, peer.remoteport, 500);
  if (fd < 0) return;
  std::string role = Role();
  // The role is the one read at connect time; the loop below drops the link if it changes.
  std::string req = "ATTACH " + sysid_ + " " + role + " " +
                    (peer.localhost.empty() ? "127.0.0.1" : peer.localhost) + " " +
                    std::to_string(peer.localport) + " " + peer.remotehost + " " +
                    std::to_string(peer.remoteport) + "\n";
  std::string buf;
  std::optional<std::string> line;
  if (WriteAll(fd, req)) line = ReadLine(fd, 2000, &buf);
  std::vector<std::string> f = line ? strings::Fields(*line) : std::vector<std::string>{};
  // The flag is only ever set, never cleared, so one sysid refusal among several peers still
  // reports a mismatch.
  if (f.size() == 3 && f[0] == "REFUSE" && f[1] == "sysid") *mismatch = true;
  // A WELCOME from a node of the wrong role is dropped too, and the caller moves on to the next
  // peer.
  if (f.size() != 3 || f[0] != "WELCOME" || f[1] != want) {
    close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    receiver_.attached = true;
    receiver_.pid = syscall(SYS_gettid);
    receiver_.peer_role = want;
    receiver_.channel = (peer.localhost.empty() ? "127.0.0.1" : peer.localhost) + ":" +
                        std::to_string(peer.localport) + "<--" + peer.remotehost + ":" +
                        std::to_string(peer.remoteport);
    receiver_.upstream_host = peer.remotehost;
    receiver_.upstream_port = peer.remoteport;
    // The standby adopts the upstream's LSN, which is how both ends of a link report the same
    // location.
    lsn_ = ParseLsn(f[2]);
    db_state_ = "Normal";
    detail_ = "Normal";
  }
  Log("attached to upstream " + peer.remotehost + ":" + std::to_string(peer.remoteport));
  // The upstream pings every 300 ms, but a loaded machine can keep its thread or ours off the
  // CPU for seconds, and a standby that dropped its upstream then would flap to "Need repair"
  // under a test that checks it stays "Normal". A stopped or killed upstream closes the
  // connection, which ends the read at once; only a hung one waits out this timeout.
  constexpr int kUpstreamSilenceMs = 10000;
  while (true) {
    line = ReadLine(fd, kUpstreamSilenceMs, &buf);
    if (!line) break;
    f = strings::Fields(*line);
    // The link ends on silence, a malformed line, an upstream whose role no longer matches, or a
    // change in this node's own role.
    if (f.size() != 3 || f[0] != "PING" || f[1] != want || Role() != role) break;
    std::lock_guard<std::mutex> l(mu_);
    lsn_ = ParseLsn(f[2]);
  }
  close(fd);
  std::lock_guard<std::mutex> l(mu_);
  // Clearing the receiver empties pg_stat_get_wal_receiver until the next attach.
  receiver_ = Receiver{};
  Log("upstream connection lost");
}

void Server::Replicate() {
  while (true) {
    std::string role = Role();
    if (role != "standby" && role != "cascade_standby") {
      SleepMs(100);
      continue;
    }
    // A standby follows a primary and a cascade standby a standby; e.g. the cascade's primary peer
    // answers "REFUSE role primary", which does not count as a mismatch.
    std::string want = role == "standby" ? "primary" : "standby";
    bool mismatch = false;
    for (const ReplPeer& p : peers_) {
      // AttachTo blocks for as long as the link lives, so a return means this peer failed or
      // dropped, and the next one in replconninfo order is tried.
      AttachTo(p, want, &mismatch);
      if (Role() != role) break;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // The state is only marked when the role is unchanged, so a promotion during the attempt is
      // not overwritten with "Need repair".
      if (role_ == role) {
        db_state_ = "Need repair";
        detail_ = mismatch ? "System id not matched" : "Disconnected";
      }
    }
    SleepMs(300);
  }
}

}  // namespace fakedb::server

namespace fakedb {

using server::Server;

int ServerMain(const Self& self, const std::vector<std::string>& args) {
  std::string datadir, mode;
  std::vector<std::string> extra;
  // -D and -M take the next argument; every other argument, known or not, goes to extra, where Run
  // looks for --securitymode.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-D" && i + 1 < args.size()) {
      datadir = args[++i];
    } else if (args[i] == "-M" && i + 1 < args.size()) {
      mode = args[++i];
    } else {
      extra.push_back(args[i]);
    }
  }
  if (datadir.empty()) Die(1, self.name + ": no data directory given (-D)");
  datadir = Absolute(datadir);
  CheckFail({datadir, self.dir}, self.name, "");
  Server server(datadir, self.name);
  return server.Run(mode, extra);
}

}  // namespace fakedb
