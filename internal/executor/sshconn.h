#pragma once
// Pooled SSH connections (libssh) and the process-wide pool. Private to this folder.
//
// A `Conn` is one SSH connection. Its session and channels are touched only by the
// connection's own I/O thread, which the connection owns and joins when it is destroyed. The
// thread dials, authenticates, checks the host key and then polls the session and every open
// channel without blocking; callers hand it a job (a command, an SFTP copy, a jump-host
// forward, see jobs.h) and wait on that job alone, so commands and copies of different
// executors run over one connection at the same time. sshd allows 10 sessions per connection
// by default (MaxSessions): the pool opens a further connection for the same key when all
// sessions of the existing ones are taken, or when they have just refused one.
//
// Keepalive: a connection that has heard nothing from its host for a while asks it for an
// answer (the global request "keepalive@openssh.com", which every server answers, if only
// to refuse it), idle or not; a host that then stays silent has gone dark, and the
// connection fails its jobs with an ErrSSHConnect that names it and leaves the pool. A
// command that is silent for hours is not cut: its host answers the keepalives.
//
// Pool key: host, port and user, plus a digest of the password, key file and pass phrase and
// the key of the jump host, so two logins that differ in any of them never share a
// connection. A connection that broke leaves the pool; the next caller dials again. A dial
// that failed leaves it at once, and its I/O thread is joined by the last caller that waited
// on it. A connection nobody has used for the idle time-out is closed (a reaper thread, which
// runs only while the pool holds a connection), and a key without connections is forgotten,
// so the pool trims back to nothing.
//
// Thread safety: every function and method may be called from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/executor/holders.h"
#include "internal/executor/ssh_executor.h"

namespace halyx::executor {

// "%s:%d-%s" (host, port, user) followed by the credential digest and the jump key.
std::string PoolKey(const ClientConfig& cfg);
// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int port);

// The outcome of one remote command.
struct RunResult {
  std::string output;        // standard output and standard error in the order they arrived
  int status = 0;            // exit status (128 + signal number when killed by a signal)
  Error err;                 // failure other than a non-zero exit
  bool not_started = false;  // the command never reached the host (safe to run again)
};

// One session of a connection's count, given back when the lease goes. A job holds it
// without holding the connection: the connection outlives its jobs.
class SessionLease {
 public:
  SessionLease() = default;
  explicit SessionLease(std::atomic<int>* used) : used_(used) {}
  SessionLease(SessionLease&& o) noexcept : used_(std::exchange(o.used_, nullptr)) {}
  SessionLease& operator=(SessionLease&& o) noexcept {
    if (this != &o) {
      Reset();
      used_ = std::exchange(o.used_, nullptr);
    }
    return *this;
  }
  ~SessionLease() { Reset(); }
  void Reset() {
    if (used_ != nullptr) used_->fetch_sub(1);
    used_ = nullptr;
  }

 private:
  std::atomic<int>* used_ = nullptr;
};

class Conn;

// How long a connection hears nothing before it asks its host, and how long it then waits
// for an answer before the host counts as dark.
struct Keepalive {
  Duration quiet{};
  Duration answer{};
};

// One reserved session of a connection, and the connection itself, for one caller.
class Slot {
 public:
  Slot() = default;
  // `counted`: the slot holds one of the connection's sessions (the caller has already
  // counted it); otherwise it only keeps the connection.
  Slot(std::shared_ptr<Conn> conn, bool counted);
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& o) noexcept;
  ~Slot();  // the connection was used until now
  Conn* conn() const { return conn_.get(); }
  const std::shared_ptr<Conn>& shared() const { return conn_; }
  // Hands the session count to a job.
  SessionLease TakeLease() { return std::move(lease_); }

 private:
  std::shared_ptr<Conn> conn_;
  SessionLease lease_;
};

struct Job;

class Conn {
 public:
  // Starts the I/O thread, which dials at once.
  static std::shared_ptr<Conn> Start(ClientConfig cfg, std::string key);
  // Stops the I/O thread and waits for it (its jobs fail).
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits until the connection is up; the dial's ErrSSHConnect, or the context's error.
  Error WaitReady(const Context& ctx);
  // Runs one shell line on a new session. When the context ends first, the command is
  // interrupted ("INT") and the context's error is returned once it ended or was given up.
  // `end_tree` makes the line that ends the command's processes on the host from the pid of
  // its shell (see ExecJob); without it only the session's interrupt is sent.
  RunResult Run(Slot slot, const Context& ctx, const std::string& line,
                std::function<std::string(long pid)> end_tree = nullptr);
  // SFTP copies over a session of their own. The copy owns `local` from here on and closes
  // it when the I/O thread is done with it. `mode` is given to the remote file. A non-empty
  // `progress` labels a progress bar (shown only while progress bars are on).
  Error Upload(Slot slot, const Context& ctx, Fd local, uint32_t mode, const std::string& remote,
               const std::string& progress = "");
  // Fetches `remote` into `local`, the open file at `local_path`. On success the descriptor
  // is handed back; on any failure (a cancel included) the I/O thread closes it and removes
  // `local_path` once it is done with them.
  Result<Fd> Download(Slot slot, const Context& ctx, const std::string& remote, Fd local,
                      const std::string& local_path, const std::string& progress = "");
  // A direct-tcpip channel to host:port bridged to a socketpair; returns the other end.
  Result<int> Forward(const Context& ctx, const std::string& host, int port);

  bool Broken() const { return broken_.load(); }
  // The host stopped answering (the connection broke for that).
  bool WentDark() const { return dark_.load(); }
  bool Ready() const { return state_.load() == kReady; }
  bool DialFailed() const { return state_.load() == kFailed; }
  // Marks the connection as used now (the idle time-out counts from the last use).
  void Touch();
  // The reaper's view, under the pool's lock. `Unused`: nobody holds the connection; true
  // once that has lasted `idle`, counted from its last use or from when the reaper first saw
  // it unused, whichever is later (a job may outlive its caller). `InUse` forgets that sight.
  bool UnusedFor(std::chrono::steady_clock::time_point now, Duration idle);
  void InUse() { idle_seen_ = 0; }
  // The server turned a session down: for a while the pool gives this connection no new
  // session, since the server may still count sessions that the client has let go.
  void PauseSessions();
  bool SessionsPaused() const;
  // The error of a session open that failed with `text` (I/O thread only): on a connection
  // that is still up the host refused it (ErrSessionRefused), and sessions are paused.
  Error SessionOpenFailed(const std::string& text);
  int Used() const { return used_.load(); }
  const std::string& key() const { return key_; }
  // Asks the I/O thread to stop and close the connection (its jobs fail).
  void Close();

 private:
  friend class Slot;
  friend class Pool;
  friend struct ExecJob;
  friend struct SftpJob;
  friend struct ForwardJob;
  enum State { kDialling, kReady, kFailed };

  Conn(ClientConfig cfg, std::string key);
  void Loop();
  void Serve();
  // Keeps the host asked while it is quiet; false once it has gone dark (I/O thread).
  bool KeepAlive(std::chrono::steady_clock::time_point now);
  Error Dial();
  Error Authenticate(std::chrono::steady_clock::time_point deadline);
  // Hands `fn` to the I/O thread; false once the thread has stopped taking work.
  bool Post(std::function<void()> fn);
  void Wake();
  void RunPosts();
  void FailAll(const Error& err);
  // Closes the socket end handed to libssh for a jump-host connection, unless its number
  // now names another file (I/O thread, once the session is freed).
  void CloseHandedFd();
  // Adds a job of the I/O thread's own (no waiter).
  void AddJob(std::shared_ptr<Job> job) { jobs_.push_back(std::move(job)); }
  // Whether a remote command is under way (I/O thread only).
  bool CommandsRunning() const;
  template <class J>
  Error Submit(const std::shared_ptr<J>& job, const Context& ctx);
  ssh_session session() const { return session_.get(); }

  const ClientConfig cfg_;
  const std::string key_;
  std::atomic<int> state_{kDialling};
  std::atomic<bool> broken_{false};
  std::atomic<bool> dark_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> used_{0};              // reserved sessions
  std::atomic<int64_t> paused_until_{0};  // steady-clock ticks
  std::atomic<int64_t> last_used_{0};     // steady-clock ticks
  // When the reaper first found the connection unused since its last use (under the pool's
  // lock); zero while it is in use.
  int64_t idle_seen_ = 0;
  // The dial's outcome; shared with waiters' context callbacks, which may run late.
  struct DialState {
    std::mutex mu;
    std::condition_variable cv;
    Error err;
  };
  std::shared_ptr<DialState> ready_ = std::make_shared<DialState>();
  std::mutex mu_;
  std::vector<std::function<void()>> posts_;
  bool taking_posts_ = true;  // under mu_
  Fd wake_fd_;

  // Owned by the I/O thread.
  SessionPtr session_;
  EventPtr event_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Conn> jump_;
  // What libssh has received (its raw counter), when it last grew, and the keepalive that
  // waits for an answer (zero when none does).
  ssh_counter_struct received_{};
  uint64_t packets_seen_ = 0;
  std::chrono::steady_clock::time_point heard_{};
  std::chrono::steady_clock::time_point asked_{};
  Keepalive keepalive_{};
  // The end of the jump host's socket pair the session runs over, and the file it is.
  struct HandedFd {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  } handed_;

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
  // Closes and forgets every pooled connection, waiting for their threads and the reaper's
  // (tests).
  static void CloseAll();
  // Number of live pooled connections under the key of `cfg` (tests).
  static int Count(const ClientConfig& cfg);
  // Number of keys the pool holds (tests).
  static int Keys();
  // How long an unused connection stays open: HALYX_SSH_IDLE_TIMEOUT (a Go duration above
  // zero), else kDefaultIdleTimeout; tests set it.
  static Duration IdleTimeout();
  static void SetIdleTimeout(Duration d);
  // Asks the reaper to look now (a connection broke).
  static void Nudge();
  // The keepalive times of connections dialled from now on (tests set them).
  static Keepalive KeepaliveTimes();
  static void SetKeepalive(Keepalive k);
};

// A connection asks its host after this long without a word from it...
inline constexpr std::chrono::seconds kKeepaliveQuiet{10};
// ...and gives it up when this long passes without an answer: a host that stopped answering
// is named within 30 s (and a bit: the I/O loop looks five times a second).
inline constexpr std::chrono::seconds kKeepaliveAnswer{20};

// How long an unused pooled connection stays open unless HALYX_SSH_IDLE_TIMEOUT says other.
inline constexpr std::chrono::minutes kDefaultIdleTimeout{1};

// Sessions one connection may carry at once (sshd's default MaxSessions).
inline constexpr int kSessionsPerConn = 10;
// How long a connection that refused a session takes no new one.
inline constexpr std::chrono::seconds kRefusalPause{2};

}  // namespace halyx::executor
