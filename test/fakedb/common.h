#pragma once
// Shared pieces of the database tool doubles: files, the key/value state of a data
// directory, configuration files, fail files, sockets and the line protocol the server
// speaks. Plain C++, POSIX and the strings library (linked in, standard library only): the
// doubles run on the lab hosts, which share this machine's libraries but nothing of the build
// tree's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/strings/strings.h"

namespace fakedb {

// Trimming, splitting and case are the strings library's (standard library only, like this
// program).
namespace strings = halyx::strings;

// Ends the program with `code` after writing `message` (and a line break) to stderr.
[[noreturn]] void Die(int code, const std::string& message);

// A single-quoted configuration value without its quotes ('x' -> x, '' -> empty).
std::string Unquote(const std::string& v);
std::optional<int> ParseInt(const std::string& s);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
std::optional<std::string> ReadFile(const std::string& path);
// Writes through a temporary in the same directory and a rename, so readers never see
// half a file.
bool WriteFileAtomic(const std::string& path, const std::string& content, int mode);
bool MakeDirs(const std::string& path, int mode);
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);
std::string Absolute(const std::string& path);

// The directory the tool was called from (where its siblings live) and its name.
struct Self {
  std::string name;  // base name of argv[0]
  std::string dir;   // absolute directory of argv[0], symlinks in it not resolved
};
Self WhoAmI(const char* argv0);

// "<datadir>/fakedb.state": key=value lines.
using KV = std::map<std::string, std::string>;
KV ReadKV(const std::string& path);
bool WriteKV(const std::string& path, const KV& kv);
std::string StatePath(const std::string& datadir);

// postgresql.conf-like files: "name = value  # comment" lines, "#" comment lines.
// Returns the value of every uncommented setting (the last one wins).
KV ReadConf(const std::string& path);
// Sets `name` to `value` in the file text: replaces the uncommented setting, else the
// first commented one, else appends.
std::string SetConfLine(const std::string& text, const std::string& name, const std::string& value);

// Fail files: "<dir>/.fakedb_fail_<tool>[_<verb>]" in each of `dirs`, then in the host-wide
// directory (FAKEDB_HOST_FAIL_DIR, default kHostFailDir; lab hosts have /etc of their own, so
// a file there makes the tool fail on that host only). The first found wins; a name with
// ".once" appended fires once and is removed (where the tool may remove it). Directive lines
// "#fakedb exit N", "#fakedb sleep SECONDS" and "#fakedb stdout"; the other lines are
// written to stderr (stdout with "#fakedb stdout") and the tool exits with N (default 1).
inline constexpr const char* kHostFailDir = "/etc/fakedb";
void CheckFail(const std::vector<std::string>& dirs, const std::string& tool,
               const std::string& verb);

// Sockets. Every call is bounded by its time-out; -1 on failure.
int ConnectTCP(const std::string& host, int port, int timeout_ms);
int ConnectUnix(const std::string& path, int timeout_ms);
bool WriteAll(int fd, const std::string& data);
// One line without its "\n"; nullopt on time-out, EOF or error.
std::optional<std::string> ReadLine(int fd, int timeout_ms, std::string* buffer);

// The line protocol: escapes so a value holds no line break ("\\" and "\n").
std::string Escape(const std::string& s);
std::string Unescape(const std::string& s);

// Sends one request and collects the answer: data lines ("+ text") until "OK ..." or
// "ERR ...". Returns false when the server could not be reached or did not finish.
struct Reply {
  bool ok = false;     // "OK" seen
  std::string status;  // text after "OK " or "ERR "
  std::vector<std::string> lines;
};
bool Request(int fd, const std::string& request, Reply* reply, int timeout_ms);

// Where a server of `datadir` answers: its Unix socket, from postgresql.conf.
struct Endpoint {
  int port = 5432;
  std::string socket_dir = "/tmp";
  std::string SocketPath() const;
};
Endpoint EndpointOf(const std::string& datadir);

// Process checks: the pid in "<datadir>/postmaster.pid" when it names a live process.
std::optional<int> RunningPid(const std::string& datadir);
bool Alive(int pid);

// The server executable for the tools in `bindir`: from "../version.cfg" when present,
// else the first of vorelin, gaussdb, zyndar found in bindir.
std::string ServerExe(const std::string& bindir);
// Product name to server executable ("Vorelin" -> "vorelin"); "" when unknown.
std::string ExeOfProduct(const std::string& product);

uint64_t NowMs();
void SleepMs(int ms);

// Refuses to run as root unless FAKEDB_ALLOW_ROOT=1 (the real tools refuse root; local
// tests run as root and set it).
void RefuseRoot(const std::string& tool);
std::string CurrentUser();

// Replication peers from the replconninfoN settings of postgresql.conf, in number order.
struct ReplPeer {
  int number = 0;
  std::string localhost;
  int localport = 0;
  std::string remotehost;
  int remoteport = 0;
  int remoteservice = 0;
  bool iscascade = false;
};
std::vector<ReplPeer> ReplPeers(const KV& conf);

std::string RoleTitle(const std::string& role);  // "standby" -> "Standby"

}  // namespace fakedb
