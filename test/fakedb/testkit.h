#pragma once
// Helpers of the doubles' own tests: run a tool, make a bin directory of the doubles in a
// temporary directory, pick free loopback ports, read gs_ctl query output the way the
// service reads it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakedb::testkit {

struct Run {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;  // stdout and stderr together
};

// Runs argv (argv[0] a path) with `input` on standard input; the environment is this
// process's.
Run Exec(const std::vector<std::string>& argv, const std::string& input = "");
// Runs `script` with /bin/sh -c.
Run Sh(const std::string& script);

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Directory of the built doubles (HALYX_FAKEDB_BIN) and the mkpkg command (HALYX_MKPKG).
std::string FakedbBin();
std::string Mkpkg();

// Makes `dir` a bin directory of the doubles: every tool name a link to the program.
void MakeBin(const std::string& dir);

// Polls `done` every 20 ms until it holds or `timeout_ms` passed; its last answer. The
// deadline is generous: a loaded machine delays a process's start or end by seconds, and a
// condition that holds ends the wait at once.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 30000);

// A TCP port on 127.0.0.1 that was free a moment ago, outside the kernel's ephemeral range
// and kept from the other test processes' picks for a while (testkit.cpp says how long).
int FreePort();
bool PortOpen(const std::string& host, int port);

std::string Read(const std::string& path);
void Write(const std::string& path, const std::string& content, int mode = 0600);

// What the service reads from `gs_ctl query`: role (as the service converts it), db_state,
// detail and, for a cascade standby, the upstream host.
struct QueryState {
  std::string role, state, detail, upstream;
};
QueryState ParseQuery(const std::string& out);

// One replconninfo value pointing from local (address, port) to remote (address, port).
std::string ReplConnInfo(const std::string& local, int local_port, const std::string& remote,
                         int remote_port, bool remote_is_cascade);

// One logic node of a cluster_static_config: a data node and a CM server on `host`.
struct NodeSpec {
  uint32_t id;
  std::string host, datadir;
  uint32_t port, role;  // role code: 0 primary, 1 standby, 3 cascade standby
  uint32_t cm_port;
};
// The bytes of a cluster_static_config for `nodes`, field by field as the install writes it.
std::string StaticFile(const std::vector<NodeSpec>& nodes);

}  // namespace fakedb::testkit
