#pragma once
// The database server double: a detached process named after the server executable that
// listens on its port (and its HA ports and Unix socket), answers the tools over a line
// protocol, and replicates from an upstream the way the real server's roles do:
//
//   a standby attaches to the first replconninfo peer that is a primary, a cascade standby
//   to the first that is a standby; the upstream accepts only a peer with its own system
//   identifier (set by gs_initdb, copied by gs_ctl build), so an unbuilt standby reports
//   "Need repair" / "System id not matched", one without a reachable upstream "Disconnected".
//
// Requests (one line each), answered by "+ data" lines and a final "OK ..." or "ERR ...":
//   PING                      -> OK <role> <sysid> <lsn> <pid> <db_state>
//   QUERY                     -> the text of gs_ctl query
//   SQL <escaped text>        -> rows ("a|b|c") and OK <command tag>, or ERR <message>
//   ATTACH <sysid> <role> <localhost> <localport> <remotehost> <remoteport>
//                             -> WELCOME <role> <lsn>, then "PING <role> <lsn>" lines while
//                                attached; or REFUSE <sysid|role> <role>
//   DEMOTE | PROMOTE | SWITCHOVER
//                             -> role changes (switchover demotes the upstream first)

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/fakedb/common.h"

namespace fakedb::server {

// "3/5000148" -> 0x305000148.
inline uint64_t ParseLsn(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return 0;
  return std::strtoull(s.substr(0, slash).c_str(), nullptr, 16) << 32 |
         std::strtoull(s.substr(slash + 1).c_str(), nullptr, 16);
}

struct Sender {
  long pid = 0;
  std::string peer_role;
  std::string channel;  // local-->remote
};

struct Receiver {
  bool attached = false;
  long pid = 0;
  std::string peer_role;
  std::string channel;  // local<--remote
  std::string upstream_host;
  int upstream_port = 0;
};

class Server {
 public:
  Server(std::string datadir, std::string exe)
      : datadir_(std::move(datadir)), exe_(std::move(exe)) {}

  int Run(const std::string& mode, const std::vector<std::string>& extra);

 private:
  void Log(const std::string& line);
  [[noreturn]] void Fatal(const std::string& line);
  bool Listen(const std::string& addr, int port);
  bool ListenUnix(const std::string& path);
  void Accept();
  void Reap();
  void Handle(int fd);
  void Serve(int fd, const std::string& line, std::string* buf);
  void ServeAttach(int fd, const std::vector<std::string>& f);
  void Replicate();
  void AttachTo(const ReplPeer& peer, const std::string& want, bool* mismatch);
  std::string Query();
  bool Sql(const std::string& text, std::vector<std::string>* rows, std::string* tag);
  std::vector<std::vector<std::string>> SenderRows(const std::vector<std::string>& cols, bool* ok,
                                                   std::string* bad);
  std::vector<std::vector<std::string>> ReceiverRows(const std::vector<std::string>& cols, bool* ok,
                                                     std::string* bad);
  std::string Lsn() const;
  void SetRole(const std::string& role);
  void SaveState(const std::string& key, const std::string& value);
  std::string Role() {
    std::lock_guard<std::mutex> l(mu_);
    return role_;
  }

  std::string datadir_, exe_;
  KV conf_;
  std::vector<ReplPeer> peers_;
  std::string sysid_, superuser_, product_;
  std::vector<int> listeners_;
  std::string socket_path_;
  bool securitymode_ = false;

  // Every thread has an owner here; the process ends by _exit, so none is ever left to run
  // under a destroyed object.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::jthread signals_, replicator_;
  std::list<Worker> workers_;  // connection handlers, touched only by Accept

  std::mutex mu_;
  std::string role_;
  std::string db_state_ = "Starting", detail_ = "Normal";
  uint64_t lsn_ = 0x3000000;
  long next_sender_ = 0;
  std::map<long, Sender> senders_;
  Receiver receiver_;
};

}  // namespace fakedb::server
