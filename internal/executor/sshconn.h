#pragma once
// Pooled SSH connections (libssh) and the process-wide pool. Private to this folder.
//
// A `Conn` is one SSH connection. Its session and channels are touched only by the
// connection's own I/O thread, which dials, authenticates, checks the host key and then polls
// the session and every open channel without blocking; callers hand it a job (a command, an
// SFTP copy, a jump-host forward) and wait on that job alone, so commands of different
// executors run over one connection at the same time. sshd allows 10 sessions per connection
// by default (MaxSessions): the pool opens a further connection for the same key when all
// sessions of the existing ones are taken.
//
// Pool key: host, port and user, plus a digest of the password, key file and pass phrase and
// the key of the jump host, so two logins that differ in any of them never share a
// connection. A connection that broke leaves the pool; the next caller dials again.
//
// Host keys are checked against the service's own known-hosts file (`SetKnownHostsFile`): a
// key met for the first time is recorded (file 0600 in a 0700 directory), a changed one
// refused, for the target and for the jump host alike.
//
// Thread safety: every function and method may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/ssh_executor.h"

namespace halyx::executor {

// "%s:%d-%s" (host, port, user) followed by the credential digest and the jump key.
std::string PoolKey(const ClientConfig& cfg);
// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int port);

// The outcome of one remote command.
struct RunResult {
  std::string output;        // standard output and standard error as received
  int status = 0;            // exit status (128 + signal number when killed by a signal)
  Error err;                 // failure other than a non-zero exit
  bool not_started = false;  // the command never reached the host (safe to run again)
};

class Conn;

// One reserved session of a connection; released when destroyed.
class Slot {
 public:
  Slot() = default;
  // `counted`: the slot holds one of the connection's sessions (the caller has already
  // counted it); otherwise it only keeps the connection.
  Slot(std::shared_ptr<Conn> conn, bool counted) : conn_(std::move(conn)), counted_(counted) {}
  Slot(Slot&& o) noexcept : conn_(std::move(o.conn_)), counted_(o.counted_) {}
  Slot& operator=(Slot&& o) noexcept;
  ~Slot();
  Conn* conn() const { return conn_.get(); }
  const std::shared_ptr<Conn>& shared() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  bool counted_ = false;
};

struct Job;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Starts the I/O thread, which dials at once.
  static std::shared_ptr<Conn> Start(ClientConfig cfg, std::string key);
  ~Conn();

  // Waits until the connection is up; the dial's ErrSSHConnect, or the context's error.
  Error WaitReady(const Context& ctx);
  // Runs one shell line on a new session. When the context ends first, the command is sent
  // "INT" and the context's error is returned at once.
  RunResult Run(Slot slot, const Context& ctx, const std::string& line);
  // SFTP copies over a session of their own. `mode` is given to the remote file. A
  // non-empty `progress` labels a progress bar (shown only while progress bars are on).
  Error Upload(Slot slot, const Context& ctx, int local_fd, uint32_t mode,
               const std::string& remote, const std::string& progress = "");
  Error Download(Slot slot, const Context& ctx, const std::string& remote, int local_fd,
                 const std::string& progress = "");
  // A direct-tcpip channel to host:port bridged to a socketpair; returns the other end.
  Result<int> Forward(const Context& ctx, const std::string& host, int port);

  bool Broken() const { return broken_.load(); }
  bool Ready() const { return state_.load() == kReady; }
  const std::string& key() const { return key_; }
  // Stops the I/O thread and closes the connection (its jobs fail).
  void Close();

 private:
  friend class Slot;
  friend struct Job;
  friend struct ExecJob;
  friend struct SftpJob;
  friend struct ForwardJob;
  friend class Pool;
  enum State { kDialling, kReady, kFailed };

  Conn(ClientConfig cfg, std::string key);
  void Loop();
  Error Dial();
  Error CheckHostKey();
  Error Authenticate(std::chrono::steady_clock::time_point deadline);
  void Post(std::function<void()> fn);
  void Wake();
  void FailAll(const Error& err);
  template <class J>
  Error Submit(const std::shared_ptr<J>& job, const Context& ctx);

  ClientConfig cfg_;
  std::string key_;
  std::atomic<int> state_{kDialling};
  std::atomic<bool> broken_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> used_{0};  // reserved sessions
  Error dial_err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> posts_;
  int wake_fd_ = -1;

  // Owned by the I/O thread.
  void* session_ = nullptr;  // ssh_session
  void* event_ = nullptr;    // ssh_event
  std::vector<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Conn> jump_;
  std::thread thread_;
};

// The process-wide pool.
class Pool {
 public:
  // A connection for `cfg` with one session reserved for the caller (`session` false: no
  // session is reserved, as for the jump host's forwards). Dials when no pooled connection
  // has a free session; the dial's error is an ErrSSHConnect.
  static Result<Slot> Acquire(const Context& ctx, const ClientConfig& cfg, bool session = true);
  // Drops a connection from the pool (it broke).
  static void Drop(const std::shared_ptr<Conn>& conn);
  // Closes and forgets every pooled connection (tests).
  static void CloseAll();
  // Number of live pooled connections under the key of `cfg` (tests).
  static int Count(const ClientConfig& cfg);
};

// Sessions one connection may carry at once (sshd's default MaxSessions).
inline constexpr int kSessionsPerConn = 10;

}  // namespace halyx::executor
