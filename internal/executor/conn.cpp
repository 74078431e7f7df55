// A pooled connection: its I/O thread, dial, authentication and the hand-over of jobs.

#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive, which a client may send as well
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/context/duration.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/errors.h"
#include "internal/executor/jobs.h"
#include "internal/executor/known_hosts.h"
#include "internal/executor/sshconn.h"

namespace halyx::executor {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The longest a cancelled command is waited for: its interrupt is given up after 6 s, and
// its session may still be opening when the cancel comes.
constexpr auto kCancelledCommandWait = std::chrono::seconds(10);

// Waits until `pred` holds or the context ends; true when `pred` holds. `keep` keeps the
// objects behind `mu` and `cv` alive for a callback that runs late.
template <class Pred>
bool WaitCtx(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Pred pred,
             std::shared_ptr<void> keep) {
  auto id = ctx.OnDone([&mu, &cv, keep] {
    { std::lock_guard<std::mutex> g(mu); }
    cv.notify_all();
  });
  bool ok = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    while (!(ok = pred())) {
      if (ctx.Done()) break;
      auto dl = ctx.Deadline();
      if (dl) {
        cv.wait_until(lk, *dl);
      } else {
        cv.wait(lk);
      }
    }
  }
  ctx.RemoveOnDone(id);
  return ok;
}

Error CtxErr(const Context& ctx) {
  Error e = ctx.Err();
  return e ? e : context::Canceled();
}

std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      struct passwd pw {};
      struct passwd* out = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr) {
        h = out->pw_dir ? out->pw_dir : "";
      }
    }
    return h + path.substr(1);
  }
  return path;
}

// Sets the libssh time-out to what is left until `deadline`; false when nothing is left
// (libssh reads a zero time-out as its own default: below a millisecond is already late).
bool SetRemaining(ssh_session s, TimePoint deadline) {
  auto rem = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (rem < std::chrono::milliseconds(1)) return false;
  long sec = static_cast<long>(rem.count() / 1000000);
  long usec = static_cast<long>(rem.count() % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  return true;
}

}  // namespace

Slot::Slot(std::shared_ptr<Conn> conn, bool counted)
    : conn_(std::move(conn)),
      lease_(counted && conn_ ? SessionLease(&conn_->used_) : SessionLease()) {}

Slot::~Slot() {
  lease_.Reset();
  if (conn_) conn_->Touch();
}

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    lease_.Reset();  // before the connection it counts on can go
    if (conn_) conn_->Touch();
    conn_ = std::move(o.conn_);
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Conn::Conn(ClientConfig cfg, std::string key)
    : cfg_(std::move(cfg)),
      key_(std::move(key)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Conn::~Conn() {
  Close();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Unreachable by construction: the I/O thread holds no owning reference to its
    // connection. Detaching keeps a mistake from deadlocking.
    thread_.detach();
    return;
  }
  thread_.join();
}

std::shared_ptr<Conn> Conn::Start(ClientConfig cfg, std::string key) {
  std::shared_ptr<Conn> c(new Conn(std::move(cfg), std::move(key)));
  c->thread_ = std::thread([raw = c.get()] { raw->Loop(); });
  return c;
}

void Conn::Touch() { last_used_.store(Clock::now().time_since_epoch().count()); }

bool Conn::UnusedFor(TimePoint now, Duration idle) {
  if (idle_seen_ == 0) idle_seen_ = now.time_since_epoch().count();
  const int64_t since = std::max(idle_seen_, last_used_.load());
  return now - TimePoint(Clock::duration(since)) >= idle;
}

void Conn::PauseSessions() {
  paused_until_.store((Clock::now() + kRefusalPause).time_since_epoch().count());
}

bool Conn::SessionsPaused() const {
  return Clock::now().time_since_epoch().count() < paused_until_.load();
}

Error Conn::SessionOpenFailed(const std::string& text) {
  if (!ssh_is_connected(session())) return Error::New(text);
  PauseSessions();
  return MakeSessionRefusedError(text);
}

void Conn::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_.get(), &one, sizeof one);
}

bool Conn::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!taking_posts_) return false;
    posts_.push_back(std::move(fn));
  }
  Wake();
  return true;
}

void Conn::RunPosts() {
  std::vector<std::function<void()>> posts;
  {
    std::lock_guard<std::mutex> g(mu_);
    posts.swap(posts_);
  }
  for (auto& p : posts) p();
}

void Conn::Close() {
  stop_.store(true);
  Wake();
}

Error Conn::WaitReady(const Context& ctx) {
  auto ready = ready_;
  bool ok = WaitCtx(
      ctx, ready->mu, ready->cv, [this] { return state_.load() != kDialling; }, ready);
  if (!ok) return CtxErr(ctx);
  std::lock_guard<std::mutex> g(ready->mu);
  return ready->err;
}

bool Conn::CommandsRunning() const {
  for (const auto& j : jobs_) {
    if (j->command && !j->finished) return true;
  }
  return false;
}

void Conn::FailAll(const Error& err) {
  for (auto& j : jobs_) {
    if (!j->finished) j->Abort(err);
  }
  jobs_.clear();
}

void Conn::Loop() {
  Error err = Dial();
  Error lost = err ? MakeSSHConnectError(err) : Error();
  {
    std::lock_guard<std::mutex> g(ready_->mu);
    ready_->err = lost;
    state_.store(err ? kFailed : kReady);
  }
  ready_->cv.notify_all();
  if (!err) {
    Serve();
    std::string addr = JoinHostPort(cfg_.host, cfg_.port);
    if (cfg_.jump) addr += " via " + JoinHostPort(cfg_.jump->host, cfg_.jump->port);
    if (stop_.load()) {
      lost = Error::New("connection closed");
    } else if (dark_.load()) {
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - heard_);
      lost =
          MakeSSHConnectError(Errorf("connection to %s lost: the host stopped answering (not a "
                                     "word for %s)",
                                     addr, FormatDuration(quiet)));
    } else if (jump_ && jump_->WentDark()) {
      // The forward it ran over went with its jump host.
      lost = MakeSSHConnectError(
          Errorf("connection to %s lost: the jump host stopped answering", addr));
      dark_.store(true);
    } else {
      lost = Errorf("connection to %s lost: %s", addr, ssh_get_error(session()));
    }
  }
  // The pool's reaper forgets a broken connection; the I/O thread itself never drops an
  // owning reference to its connection.
  broken_.store(true);
  Pool::Nudge();
  FailAll(lost);
  {
    std::lock_guard<std::mutex> g(mu_);
    taking_posts_ = false;
  }
  RunPosts();  // posted before the door closed: they see broken_ and fail their jobs
  FailAll(lost);
  event_.reset();
  session_.reset();
  CloseHandedFd();
  if (jump_) jump_->Touch();  // the jump host's idle time counts from here
  jump_.reset();
}

void Conn::CloseHandedFd() {
  if (handed_.fd < 0) return;
  struct stat st {};
  // A libssh that closed it may have let the number go to another file since.
  if (fstat(handed_.fd, &st) == 0 && st.st_dev == handed_.dev && st.st_ino == handed_.ino) {
    ::close(handed_.fd);
  }
  handed_ = {};
}

bool Conn::KeepAlive(TimePoint now) {
  if (received_.in_packets != packets_seen_) {
    packets_seen_ = received_.in_packets;
    heard_ = now;
    asked_ = {};
  }
  if (asked_ == TimePoint{}) {
    if (now - heard_ < keepalive_.quiet) return true;
    // One keepalive at a time in libssh: the first call takes in the answer to the last one
    // (it sends nothing then), the second sends; a call while one waits sends nothing.
    ssh_send_keepalive(session());
    ssh_send_keepalive(session());
    asked_ = now;
    return true;
  }
  return now - asked_ < keepalive_.answer;
}

void Conn::Serve() {
  keepalive_ = Pool::KeepaliveTimes();
  heard_ = Clock::now();
  while (true) {
    RunPosts();
    if (stop_.load()) return;
    ssh_session s = session();
    if (ssh_event_dopoll(event_.get(), 0) == SSH_ERROR || !ssh_is_connected(s)) return;
    // After the poll above: what waited in the socket counts as heard.
    if (!KeepAlive(Clock::now())) {
      dark_.store(true);
      return;
    }
    bool did = false;
    for (size_t i = 0; i < jobs_.size(); ++i) {
      auto j = jobs_[i];  // a step may add a job: keep this one alive through it
      if (!j->finished) did |= j->Step(*this);
    }
    std::erase_if(jobs_, [](const std::shared_ptr<Job>& j) { return j->finished; });
    if (did) continue;
    std::vector<pollfd> fds;
    short ev = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
    fds.push_back({ssh_get_fd(s), ev, 0});
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    for (auto& j : jobs_) {
      if (j->PollFd() >= 0) fds.push_back({j->PollFd(), j->PollEvents(), 0});
    }
    // Channels wait for a window or an answer only through the session socket; the bound
    // guards against a state change that no descriptor reports.
    int rc = poll(fds.data(), fds.size(), 200);
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(wake_fd_.get(), &v, sizeof v);
    }
  }
}

Error Conn::Dial() {
  const TimePoint deadline = Clock::now() + cfg_.conn_timeout;
  const std::string addr = JoinHostPort(cfg_.host, cfg_.port);
  session_.reset(ssh_new());
  ssh_session s = session();
  if (!s) return Error::New("ssh: out of memory");
  int verbosity = SSH_LOG_NOLOG;
  int on = 1, off = 0;
  unsigned int port = cfg_.port;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg_.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg_.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  // The handshake prefers the key types recorded here; never the user's own files.
  const std::string known = KnownHostsFile();
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &on);
  auto timed_out = [&] {
    return Errorf("dial tcp %s: i/o timeout after %s", addr, FormatDuration(cfg_.conn_timeout));
  };

  if (cfg_.jump) {
    auto [jctx, cancel] = context::WithDeadline(Context::Background(), deadline);
    auto slot = Pool::Acquire(jctx, *cfg_.jump, false);
    if (!slot.ok()) {
      cancel();
      return Errorf("jump host %s: %s", JoinHostPort(cfg_.jump->host, cfg_.jump->port),
                    slot.error().Message());
    }
    jump_ = slot->shared();
    auto fd = jump_->Forward(jctx, cfg_.host, cfg_.port);
    cancel();
    if (!fd.ok()) return fd.error();
    int f = *fd;
    // libssh uses it but does not close it when the session goes (0.10): the connection
    // closes it once the session is freed, when it is still this socket.
    struct stat st {};
    if (fstat(f, &st) == 0) handed_ = {f, st.st_dev, st.st_ino};
    ssh_options_set(s, SSH_OPTIONS_FD, &f);
  }
  if (!SetRemaining(s, deadline)) return timed_out();
  if (ssh_connect(s) != SSH_OK) {
    if (Clock::now() >= deadline) return timed_out();
    return Errorf("dial tcp %s: %s", addr, ssh_get_error(s));
  }
  if (Error e = CheckHostKey(s, addr)) return e;
  if (Error e = Authenticate(deadline)) return e;
  // Nothing blocks on the session from here; a bound all the same for libssh's own waits.
  long sec = 120, usec = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, nullptr, &received_);
  event_.reset(ssh_event_new());
  if (!event_ || ssh_event_add_session(event_.get(), s) != SSH_OK) {
    return Error::New("ssh: cannot poll the session");
  }
  return {};
}

Error Conn::Authenticate(TimePoint deadline) {
  ssh_session s = session();
  const std::string addr = JoinHostPort(cfg_.host, cfg_.port);
  auto timed_out = [&] {
    return Errorf("ssh: handshake with %s: i/o timeout after %s", addr,
                  FormatDuration(cfg_.conn_timeout));
  };
  std::vector<std::string> tried = {"none"};
  if (!cfg_.key_file.empty()) {
    ssh_key raw = nullptr;
    std::string path = ExpandHome(cfg_.key_file);
    const char* pp = cfg_.passphrase.empty() ? nullptr : cfg_.passphrase.c_str();
    int imported = ssh_pki_import_privkey_file(path.c_str(), pp, nullptr, nullptr, &raw);
    KeyPtr key(raw);
    if (imported != SSH_OK || !key) {
      return Errorf("ssh: parse private key %s failed", errx::Quote(cfg_.key_file));
    }
    if (!SetRemaining(s, deadline)) return timed_out();
    int rc = ssh_userauth_publickey(s, nullptr, key.get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      if (Clock::now() >= deadline) return timed_out();
      return Errorf("ssh: handshake with %s: %s", addr, ssh_get_error(s));
    }
    tried.push_back("publickey");
  }
  if (!cfg_.password.empty()) {
    if (!SetRemaining(s, deadline)) return timed_out();
    int rc = ssh_userauth_password(s, nullptr, cfg_.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      if (Clock::now() >= deadline) return timed_out();
      return Errorf("ssh: handshake with %s: %s", addr, ssh_get_error(s));
    }
    tried.push_back("password");
  }
  return Errorf(
      "ssh: handshake failed: ssh: unable to authenticate, attempted methods %v, no supported "
      "methods remain",
      tried);
}

template <class J>
Error Conn::Submit(const std::shared_ptr<J>& job, const Context& ctx) {
  bool posted = Post([this, job] {
    if (broken_.load() || stop_.load()) {
      job->Abort(Error::New("connection closed"));
      return;
    }
    jobs_.push_back(job);
  });
  // The I/O thread has stopped: the job never reaches it.
  if (!posted) job->Abort(Error::New("connection closed"));
  bool ok = WaitCtx(
      ctx, job->mu, job->cv, [&] { return job->done; }, job);
  if (ok) return {};
  const bool cancelling = Post([this, job] {
    if (!job->finished) job->Cancel(*this);
  });
  // A cancelled command is waited for until its session closes (it ended, or its interrupt
  // was given up), so that what it does on the host is done before its caller reports, and
  // whatever undoes the step runs after it, not beside it.
  if (job->command && cancelling) {
    std::unique_lock<std::mutex> lk(job->mu);
    job->cv.wait_for(lk, kCancelledCommandWait, [&] { return job->done; });
  }
  return CtxErr(ctx);
}

RunResult Conn::Run(Slot slot, const Context& ctx, const std::string& line,
                    std::function<std::string(long pid)> end_tree) {
  auto job = std::make_shared<ExecJob>(line, std::move(end_tree));
  job->lease = slot.TakeLease();
  if (Error e = Submit(job, ctx)) {
    RunResult r;
    r.err = e;
    return r;
  }
  std::lock_guard<std::mutex> g(job->mu);
  return job->res;
}

Error Conn::Upload(Slot slot, const Context& ctx, Fd local, uint32_t mode,
                   const std::string& remote, const std::string& progress) {
  auto job = std::make_shared<SftpJob>(true, std::move(local), "", mode, remote, progress);
  job->lease = slot.TakeLease();
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  return job->err;
}

Result<Fd> Conn::Download(Slot slot, const Context& ctx, const std::string& remote, Fd local,
                          const std::string& local_path, const std::string& progress) {
  auto job = std::make_shared<SftpJob>(false, std::move(local), local_path, 0, remote, progress);
  job->lease = slot.TakeLease();
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  if (job->err) return job->err;
  return std::move(job->handed_back);
}

Result<int> Conn::Forward(const Context& ctx, const std::string& host, int port) {
  if (Error e = WaitReady(ctx)) return e;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Errorf("socketpair: %s", std::strerror(errno));
  }
  Fd ours(sv[0]), theirs(sv[1]);
  fcntl(ours.get(), F_SETFL, fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  auto job = std::make_shared<ForwardJob>(host, port, std::move(ours), std::move(theirs));
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  if (job->err) return job->err;
  return job->peer.Release();
}

}  // namespace halyx::executor
