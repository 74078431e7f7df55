/*
 * Keeps pooled libssh connections, each driven by its own detached I/O thread that dials
 * (optionally through a jump host's forwarded channel), checks or records the host key,
 * authenticates and then steps queued jobs: remote commands, SFTP uploads and downloads, and
 * direct-tcpip forwards. Caller threads hand a job to the thread with Post plus an eventfd wake,
 * then wait on that job's own mutex and condition variable until the I/O thread calls Complete or
 * the caller's context ends, in which case a second post asks the job to cancel. Only the I/O
 * thread touches the libssh session and `jobs_`. Pool maps a key built from host, port, user and a
 * credential digest to a list of connections, and Slot counts the command and transfer sessions in
 * use on each. A connection whose loop ends marks itself broken and removes itself from the pool,
 * so the next Acquire starts a fresh one.
 */
#include "internal/executor/sshconn.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/context/duration.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/errors.h"
#include "internal/progressbar/progressbar.h"

namespace halyx::executor {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Conn stores the session as an untyped pointer; this turns it back into a libssh handle.
ssh_session S(void* p) { return static_cast<ssh_session>(p); }

// SHA-256 over the parts, each preceded by its length as 8 bytes in host order, so ("ab","c") and
// ("a","bc") hash differently. Only the first 8 bytes are kept, as 16 hex digits, so pool keys
// separate credentials without holding them as-is.
std::string Digest(const std::vector<std::string>& parts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const auto& p : parts) {
    uint64_t n = p.size();
    EVP_DigestUpdate(md, &n, sizeof n);
    EVP_DigestUpdate(md, p.data(), p.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < 8 && i < len; ++i) {  // 64 bits tell logins apart in one process
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

// Waits until `pred` holds or the context ends; true when `pred` holds. `keep` keeps the
// objects behind `mu` and `cv` alive for a callback that runs late.
template <class Pred>
bool WaitCtx(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Pred pred,
             std::shared_ptr<void> keep) {
  // The callback takes and drops `mu` before notifying, so its notify cannot fall between the
  // waiter's predicate check and its wait. Capturing `keep` holds `mu` and `cv` alive if it fires
  // after this function returns.
  auto id = ctx.OnDone([&mu, &cv, keep] {
    { std::lock_guard<std::mutex> g(mu); }
    cv.notify_all();
  });
  bool ok = false;
  {
    std::unique_lock<std::mutex> lk(mu);
    // `ok` is assigned in the condition, so a predicate that holds when the context also ends
    // still reports true. With a deadline the wait returns at that time, so Done is checked even
    // if the callback has not fired yet.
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
  // A callback already running still holds `keep`, so removing it here does not race with freeing
  // `mu` and `cv`.
  ctx.RemoveOnDone(id);
  return ok;
}

// Always gives a non-empty error, falling back to Canceled when the context reports none.
Error CtxErr(const Context& ctx) {
  Error e = ctx.Err();
  return e ? e : context::Canceled();
}

// Only "~" and "~/..." are expanded; "~user/x" comes back unchanged. An unset or empty HOME falls
// back to the passwd entry, and if both fail "~/x" becomes "/x". Example: HOME=/home/a turns
// "~/.ssh/id" into "/home/a/.ssh/id".
std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      if (struct passwd* pw = getpwuid(getuid())) h = pw->pw_dir;
    }
    return h + path.substr(1);
  }
  return path;
}

// Takes the name without its "SIG" prefix, as exit-signal messages carry it. A null or unknown
// name gives 0.
int SignalNumber(const char* name) {
  static const std::map<std::string, int> kSignals = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"ABRT", SIGABRT},
      {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  auto it = kSignals.find(name ? name : "");
  return it == kSignals.end() ? 0 : it->second;
}

// Four SFTP status codes get their own text. Any other code, including 0 when `sftp` is null,
// falls back to the SSH session's error string.
std::string SftpErr(sftp_session sftp, ssh_session s) {
  int code = sftp ? sftp_get_error(sftp) : 0;
  const char* what = nullptr;
  switch (code) {
    case SSH_FX_EOF:
      what = "end of file";
      break;
    case SSH_FX_NO_SUCH_FILE:
      what = "file does not exist";
      break;
    case SSH_FX_PERMISSION_DENIED:
      what = "permission denied";
      break;
    case SSH_FX_FAILURE:
      what = "failure";
      break;
    default:
      break;
  }
  if (what) return Sprintf("sftp: %s", what);
  return Sprintf("sftp: %s", ssh_get_error(s));
}

// A name for one remote command, carried in its environment ("LC_*" passes sshd's usual
// AcceptEnv) so that it can be found again on the host.
std::string NewMarker() {
  // Twelve random bytes give a 24-digit hex name. If RAND_bytes fails, the name is built from the
  // pid and a per-process counter instead, which is distinct only within this process.
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    static std::atomic<uint64_t> n{0};
    return "p" + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1));
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// Used both when the variable is set on the channel and in the helper's "NAME=value" grep pattern,
// so the two must match.
constexpr char kMarkerVar[] = "LC_HALYX_CMD";

// Guards `g_known_file` and also serializes CheckHostKey's check-then-append on the file.
std::mutex g_known_mu;
// Empty means the default path chosen by KnownHostsFileLocked.
std::string g_known_file;

}  // namespace

// Keeps `cause` as the payload and wrapped error, so callers can match connect failures and still
// reach the underlying error.
Error MakeSSHConnectError(const Error& cause) {
  return Error::WithPayload("SSHConnectError: " + cause.Message(), ErrSSHConnect{cause}, cause);
}

// A colon marks an IPv6 literal, which gets brackets: ("::1", 22) gives "[::1]:22", ("h", 22)
// gives "h:22".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

// Example: host "h", port 22, user "u" gives "h:22-u#" plus 16 hex digits. With a jump host, "@"
// and the jump's own key are appended. The copy clears its `jump`, so only one jump hop enters the
// key. Differing credentials yield separate pool entries.
std::string PoolKey(const ClientConfig& c) {
  std::string key = Sprintf("%s:%d-%s", c.host, c.port, c.user);
  key += "#" + Digest({c.password, c.key_file, c.passphrase});
  if (c.jump) {
    ClientConfig j = *c.jump;
    j.jump = nullptr;
    key += "@" + PoolKey(j);
  }
  return key;
}

// Read at each dial, so it affects only connections dialled afterwards. An empty path restores the
// default.
void SetKnownHostsFile(std::string path) {
  std::lock_guard<std::mutex> g(g_known_mu);
  g_known_file = std::move(path);
}

namespace {
// Caller holds g_known_mu. The order is the explicit file, then HALYX_HOME/known_hosts when that
// variable is non-empty, then ~/.halyx/known_hosts.
std::string KnownHostsFileLocked() {
  if (!g_known_file.empty()) return g_known_file;
  const char* env = std::getenv("HALYX_HOME");
  std::string home = env && *env ? env : ExpandHome("~/.halyx");
  return home + "/known_hosts";
}
}  // namespace

std::string KnownHostsFile() {
  std::lock_guard<std::mutex> g(g_known_mu);
  return KnownHostsFileLocked();
}

// ---------------------------------------------------------------------------------------
// Jobs: run on the I/O thread; the waiter sees only `done` and the result.

struct Job {
  // Jobs sit in Conn::jobs_ and are stepped only by the I/O thread. `finished` tells the loop to
  // drop a job, while `done` (under `mu`) tells the waiting thread its result is ready. A forward
  // job is done before it is finished.
  virtual ~Job() = default;
  // Advances without blocking (an SFTP step blocks for one round trip); true when it did
  // some work. Sets `finished` when the loop may forget it.
  virtual bool Step(Conn& c) = 0;
  // The connection is gone.
  virtual void Abort(const Error& err) = 0;
  // The waiter left (its context ended).
  virtual void Cancel(Conn& c) { cancelled = true; }
  // A job with its own descriptor adds it to the loop's poll set. -1 means it waits only on the
  // session socket.
  virtual int Fd() const { return -1; }
  virtual short Events() const { return 0; }

  // `done` is set under `mu` because WaitCtx reads it through the predicate under the same mutex.
  // Otherwise the waiter could miss the notify.
  void Complete() {
    {
      std::lock_guard<std::mutex> g(mu);
      done = true;
    }
    cv.notify_all();
  }

  bool finished = false;   // I/O thread only
  bool cancelled = false;  // I/O thread only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// A command runs as a state machine that opens a session channel, sets the marker variable when
// there is one, requests exec, and then reads stdout and stderr until both EOF and an exit status
// arrive, or the channel closes. Each stage retries on SSH_AGAIN in a later round.
struct ExecJob : Job {
  // Holds the pool's session count for this command until Release resets it.
  Slot slot;
  std::string line;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  enum { kOpen, kEnv, kExec, kRun } st = kOpen;
  // Set on root logins: OpenSSH refuses "signal" requests on sessions it serves without its
  // privilege-separated child (root logins), so a cancelled command is found by this mark
  // in its environment and its process group interrupted from a second session.
  std::string marker;
  bool detached = false;  // nobody waits for this job (the interrupting helper)
  bool got_exit = false;
  int exit_status = 0;
  bool int_sent = false;
  // Set by SendInt. After it passes, Step stops waiting for the command.
  TimePoint give_up{};
  // Stdout and stderr share this buffer; each Drain round appends stdout before stderr.
  std::string out;
  RunResult res;

  // Called from libssh while the I/O thread polls, so no lock is needed.
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* ud) {
    auto* j = static_cast<ExecJob*>(ud);
    j->got_exit = true;
    j->exit_status = status;
  }
  static void OnExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                           void* ud) {
    auto* j = static_cast<ExecJob*>(ud);
    j->got_exit = true;
    // Shell-style status: "KILL" gives 128+9=137, and an unknown name gives 128.
    j->exit_status = 128 + SignalNumber(sig);
  }

  // Callbacks are removed before the channel is freed, so libssh never calls back into this job
  // with a dead channel. Resetting `slot` returns the session count to the pool.
  void Release() {
    if (ch) {
      ssh_remove_channel_callbacks(ch, &cb);
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    slot = Slot();
    finished = true;
  }
  // `res` is written under `mu` because Run reads it under the same mutex once `done` is seen.
  void Finish(RunResult r) {
    Release();
    {
      std::lock_guard<std::mutex> g(mu);
      res = std::move(r);
    }
    Complete();
  }
  // Before kRun, exec was never accepted, so the command is reported as not started.
  void Abort(const Error& err) override {
    RunResult r;
    r.err = err;
    r.not_started = st != kRun;
    Finish(std::move(r));
  }
  // Sends only once per job; later calls neither resend nor push the deadline back.
  void SendInt() {
    if (!int_sent && ch) {
      ssh_channel_request_send_signal(ch, "INT");
      int_sent = true;
      // A command that ignores the signal still gives its session back in a while.
      give_up = Clock::now() + std::chrono::seconds(5);
    }
  }
  // Before kRun only the flag is set. Step then finishes the job at kOpen, or sends the interrupt
  // right after exec is accepted.
  void Cancel(Conn& c) override {
    cancelled = true;
    if (st == kRun) {
      SendInt();
      InterruptByMarker(c);
    }
  }
  // Queues a detached helper command on the same connection. It scans /proc for processes whose
  // environment holds the marker and interrupts each one's process group. From a stat line such as
  // "123 (sh) S 1 123 ...", stripping through ") " leaves "S 1 123 ...", so $3 is the group 123
  // and it runs kill -INT -- -123. The helper carries no marker and holds no slot. Loop walks
  // jobs_ by index, which is why this push during a step works.
  void InterruptByMarker(Conn& c) {
    if (marker.empty()) return;
    auto helper = std::make_shared<ExecJob>();
    helper->detached = true;
    helper->line = Sprintf(
        "for d in /proc/[0-9]*; do if tr '\\0' '\\n' < $d/environ 2>/dev/null | grep -qx "
        "'%s=%s'; then s=$(cat $d/stat 2>/dev/null) || continue; s=${s##*) }; set -- $s; "
        "kill -INT -- -$3 2>/dev/null; fi; done; true",
        kMarkerVar, marker);
    c.jobs_.push_back(helper);
  }
  // Reads stdout (is_err 0) then stderr until a read returns nothing. After a cancel, data is
  // still read so the channel window keeps opening, but it is discarded.
  bool Drain(ssh_session s) {
    char buf[32768];
    bool did = false;
    for (int is_err = 0; is_err < 2; ++is_err) {
      while (true) {
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_err);
        if (n > 0) {
          if (!cancelled) out.append(buf, static_cast<size_t>(n));
          did = true;
          continue;
        }
        break;
      }
    }
    return did;
  }
  // One call can pass through several stages. A stage that gets SSH_AGAIN returns and is retried
  // from the same state in the next round.
  bool Step(Conn& c) override {
    ssh_session s = S(c.session_);
    bool did = false;
    if (st == kOpen) {
      if (cancelled) {
        RunResult r;
        r.err = context::Canceled();
        r.not_started = true;
        Finish(std::move(r));
        return true;
      }
      if (!ch) {
        ch = ssh_channel_new(s);
        if (!ch) {
          RunResult r;
          r.err = Errorf("new session: %s", ssh_get_error(s));
          r.not_started = true;
          Finish(std::move(r));
          return true;
        }
        ssh_callbacks_init(&cb);
        cb.userdata = this;
        cb.channel_exit_status_function = &ExecJob::OnExitStatus;
        cb.channel_exit_signal_function = &ExecJob::OnExitSignal;
        ssh_set_channel_callbacks(ch, &cb);
      }
      int rc = ssh_channel_open_session(ch);
      // Returning false lets the loop poll instead of spinning on the open request.
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        RunResult r;
        r.err = Errorf("new session: %s", ssh_get_error(s));
        r.not_started = true;
        Finish(std::move(r));
        return true;
      }
      st = marker.empty() ? kExec : kEnv;
      did = true;
    }
    if (st == kEnv) {
      int rc = ssh_channel_request_env(ch, kMarkerVar, marker.c_str());
      // A refused variable is not an error. It only drops the marker, so a later cancel relies on
      // the signal request alone.
      if (rc == SSH_AGAIN) return did;
      if (rc != SSH_OK) marker.clear();  // not accepted: the command runs unmarked
      st = kExec;
      did = true;
    }
    if (st == kExec) {
      int rc = ssh_channel_request_exec(ch, line.c_str());
      if (rc == SSH_AGAIN) return did;
      if (rc != SSH_OK) {
        RunResult r;
        r.err = Errorf("start command: %s", ssh_get_error(s));
        r.not_started = true;
        Finish(std::move(r));
        return true;
      }
      st = kRun;
      did = true;
      // A cancel that arrived before the command started is acted on as soon as it runs.
      if (cancelled) {
        SendInt();
        InterruptByMarker(c);
      }
    }
    did |= Drain(s);
    bool closed = ssh_channel_is_closed(ch) != 0;
    // An exit status can arrive after EOF, so EOF alone keeps waiting. The extra Drain collects
    // data that came with the final packets.
    if ((ssh_channel_is_eof(ch) && got_exit) || closed) {
      Drain(s);
      RunResult r;
      r.output = std::move(out);
      if (got_exit) {
        r.status = exit_status;
      } else {
        r.err = Error::New("wait: remote command exited without exit status or exit signal");
      }
      Finish(std::move(r));
      return true;
    }
    // Five seconds after the interrupt, the command's output is dropped and the result is
    // Canceled. Release then closes the channel.
    if (int_sent && Clock::now() > give_up) {
      RunResult r;
      r.err = context::Canceled();
      Finish(std::move(r));
      return true;
    }
    return did;
  }
};

// One SFTP copy. Each step runs with the session in blocking mode for one request and its
// answer, then hands the thread back to the other jobs.
struct SftpJob : Job {
  // The first step opens the SFTP subsystem, the remote file and an optional progress reader. Each
  // later step moves one buffer of up to 64 KiB, and a zero-length read ends the transfer.
  Slot slot;
  bool upload = true;
  int fd = -1;                 // the caller's local file
  std::string progress;        // label of a progress bar, "" for none
  progressbar::ReaderPtr src;  // what is read when a bar is shown
  // Only the permission bits (mode & 07777) reach the server.
  uint32_t mode = 0644;
  std::string remote;
  sftp_session sftp = nullptr;
  sftp_file file = nullptr;
  Error err;
  std::vector<char> buf = std::vector<char>(64 * 1024);

  // Reads the local file.
  struct FdReader : progressbar::Reader {
    int fd;
    explicit FdReader(int f) : fd(f) {}
    // A 0 return means end of file. An error is returned as-is, with no retry on EINTR.
    Result<size_t> Read(char* b, size_t n) override {
      ssize_t r = read(fd, b, n);
      if (r < 0) return Errorf("read local file: %s", std::strerror(errno));
      return static_cast<size_t>(r);
    }
  };
  // Reads the remote file.
  struct SftpReader : progressbar::Reader {
    sftp_file f;
    sftp_session sftp;
    ssh_session s;
    SftpReader(sftp_file file, sftp_session sf, ssh_session ss) : f(file), sftp(sf), s(ss) {}
    Result<size_t> Read(char* b, size_t n) override {
      // A negative result becomes an error, and 0 means end of file.
      ssize_t r = sftp_read(f, b, n);
      if (r < 0) return Errorf("transfer error: %s", SftpErr(sftp, s));
      return static_cast<size_t>(r);
    }
  };
  // With a progress bar, reads go through `src` so the bar counts them. Otherwise a fresh reader
  // wraps the same descriptor or remote file on each call.
  Result<size_t> Next(ssh_session s) {
    if (src) return src->Read(buf.data(), buf.size());
    if (upload) return FdReader(fd).Read(buf.data(), buf.size());
    return SftpReader(file, sftp, s).Read(buf.data(), buf.size());
  }

  // The remote file is closed before the SFTP session that owns it is freed. The caller's local
  // descriptor is not closed here.
  void Release() {
    if (src) src->Close();
    src.reset();
    if (file) sftp_close(file);
    file = nullptr;
    if (sftp) sftp_free(sftp);
    sftp = nullptr;
    slot = Slot();
    finished = true;
  }
  void Finish(Error e) {
    Release();
    {
      std::lock_guard<std::mutex> g(mu);
      err = std::move(e);
    }
    Complete();
  }
  void Abort(const Error& e) override { Finish(e); }
  // The session is blocking only for this step, so other jobs' channels are not serviced
  // meanwhile. The 120-second time-out set in Dial bounds each wait. Returns true because every
  // step either moves data or ends the job.
  bool Step(Conn& c) override {
    if (cancelled) {
      Finish(context::Canceled());
      return true;
    }
    ssh_session s = S(c.session_);
    ssh_set_blocking(s, 1);
    Error e = StepBlocking(s);
    ssh_set_blocking(s, 0);
    if (e) Finish(e);
    return true;
  }
  // The first call only sets up the transfer, and each later call moves one chunk.
  Error StepBlocking(ssh_session s) {
    if (!sftp) {
      sftp = sftp_new(s);
      if (!sftp) return Errorf("new sftp client: %s", ssh_get_error(s));
      if (sftp_init(sftp) != SSH_OK) return Errorf("new sftp client: %s", SftpErr(sftp, s));
      // O_TRUNC makes an upload overwrite. The create mode applies only to new files, so the chmod
      // after the last chunk also sets the mode of a file that already existed.
      int flags = upload ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
      file = sftp_open(sftp, remote.c_str(), flags, upload ? (mode & 07777) : 0);
      if (!file) {
        return Errorf("%s remote file %s: %s", upload ? "create" : "open", errx::Quote(remote),
                      SftpErr(sftp, s));
      }
      if (!progress.empty()) {
        // Stays 0 when the size cannot be read.
        int64_t total = 0;
        if (upload) {
          struct stat st {};
          if (fstat(fd, &st) == 0) total = st.st_size;
          src = std::make_shared<FdReader>(fd);
        } else {
          if (sftp_attributes a = sftp_fstat(file)) {
            total = static_cast<int64_t>(a->size);
            sftp_attributes_free(a);
          }
          src = std::make_shared<SftpReader>(file, sftp, s);
        }
        auto bar = progressbar::NewProxyReader(progress, src, total);
        // If no bar can be made, `src` stays the plain reader and the transfer goes on without
        // one.
        if (bar.ok()) src = *bar;
      }
      return {};
    }
    auto next = Next(s);
    if (!next.ok()) return next.error();
    const ssize_t n = static_cast<ssize_t>(*next);
    if (upload) {
      if (n == 0) {
        // `file` is cleared on both paths, so Release does not close it a second time.
        if (sftp_close(file) != SSH_OK) {
          file = nullptr;
          return Errorf("close remote file: %s", SftpErr(sftp, s));
        }
        file = nullptr;
        if (sftp_chmod(sftp, remote.c_str(), mode & 07777) != SSH_OK) {
          return Errorf("chmod remote file: %s", SftpErr(sftp, s));
        }
        // Finish runs here and the empty return keeps Step from calling it again.
        Finish({});
        return {};
      }
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = sftp_write(file, buf.data() + off, static_cast<size_t>(n - off));
        // A zero-byte write is treated as an error, so the loop cannot spin.
        if (w <= 0) return Errorf("transfer error: %s", SftpErr(sftp, s));
        off += w;
      }
      return {};
    }
    if (n == 0) {
      Finish({});
      return {};
    }
    ssize_t off = 0;
    while (off < n) {
      // Local writes retry on EINTR and continue after short writes.
      ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errorf("write local file: %s", std::strerror(errno));
      }
      off += w;
    }
    return {};
  }
};

// A direct-tcpip channel of the jump host bridged to one end of a socketpair; the target's
// session runs over the other end.
struct ForwardJob : Job {
  // Completes as soon as the channel opens, so the waiter can take `peer`. It stays in jobs_
  // pumping bytes both ways until one side ends. Each direction's buffer is capped at 1 MiB, which
  // bounds memory when one side is slow.
  std::string host;
  int port = 0;
  int sock = -1;  // our end
  int peer = -1;  // handed to the target session
  ssh_channel ch = nullptr;
  bool open = false;
  // Set on socket EOF and also on a read error; either way the socket is not read again.
  bool sock_eof = false;
  bool ch_eof_sent = false;
  std::string to_sock;  // channel data not yet written to the socket
  std::string to_ch;    // socket data not yet written to the channel
  Error err;

  // `peer` is -1 once Forward has handed it out, so the target session's descriptor is closed here
  // only when nobody took it.
  ~ForwardJob() override {
    if (sock >= 0) close(sock);
    if (peer >= 0) close(peer);
  }
  // Closes the channel and this job's end of the socketpair. `peer` is left to the destructor or
  // the waiter.
  void Release() {
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    if (sock >= 0) close(sock);
    sock = -1;
    finished = true;
  }
  void Abort(const Error& e) override {
    Release();
    // Only the I/O thread sets `done`, so reading it here without the lock is consistent. It keeps
    // a second Complete from overwriting the result of an open forward.
    if (!done) {
      {
        std::lock_guard<std::mutex> g(mu);
        err = e;
      }
      Complete();
    }
  }
  // Once open, a caller leaving does nothing. The link ends only when either side ends.
  void Cancel(Conn& c) override {
    if (!open) Abort(context::Canceled());
  }
  // Before the channel opens there is nothing to pump, so the socket is not polled.
  int Fd() const override { return open ? sock : -1; }
  short Events() const override {
    short ev = 0;
    // Stops reading the socket while 1 MiB waits for the channel, which pushes back on the target
    // session.
    if (!sock_eof && to_ch.size() < (1 << 20)) ev |= POLLIN;
    if (!to_sock.empty()) ev |= POLLOUT;
    return ev;
  }
  bool Step(Conn& c) override {
    ssh_session s = S(c.session_);
    if (!open) {
      if (!ch) ch = ssh_channel_new(s);
      // Non-blocking, so it may return SSH_AGAIN for several rounds. The originator address and
      // port are what the jump host is told as the source.
      int rc = ch ? ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 22) : SSH_ERROR;
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        Abort(Errorf("jump host: open channel to %s: %s", JoinHostPort(host, port),
                     ssh_get_error(s)));
        return true;
      }
      open = true;
      Complete();  // the waiter takes `peer`
      return true;
    }
    bool did = false;
    char buf[32768];
    // channel -> socket
    while (to_sock.size() < (1 << 20)) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (n <= 0) break;
      to_sock.append(buf, static_cast<size_t>(n));
      did = true;
    }
    while (!to_sock.empty()) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. Any error other than
      // would-block ends the forward.
      ssize_t w = send(sock, to_sock.data(), to_sock.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        Release();
        return true;
      }
      to_sock.erase(0, static_cast<size_t>(w));
      did = true;
    }
    // socket -> channel
    while (!sock_eof && to_ch.size() < (1 << 20)) {
      ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        to_ch.append(buf, static_cast<size_t>(n));
        did = true;
        continue;
      }
      if (n == 0) {
        sock_eof = true;
        did = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sock_eof = true;
      }
      break;
    }
    while (!to_ch.empty()) {
      // Writes never exceed the remote window. A zero window waits for an adjust, which arrives
      // only through the session socket.
      uint32_t win = ssh_channel_window_size(ch);
      if (win == 0) break;
      size_t len = std::min<size_t>(to_ch.size(), win);
      int w = ssh_channel_write(ch, to_ch.data(), static_cast<uint32_t>(len));
      if (w == SSH_ERROR) {
        Release();
        return true;
      }
      if (w <= 0) break;
      to_ch.erase(0, static_cast<size_t>(w));
      did = true;
    }
    // EOF goes to the channel only after every buffered socket byte has been written to it.
    if (sock_eof && to_ch.empty() && !ch_eof_sent) {
      ssh_channel_send_eof(ch);
      ch_eof_sent = true;
    }
    // If the channel closed while `to_sock` still holds data, the job keeps running until that
    // data reaches the socket.
    if (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && to_sock.empty())) {
      if (to_sock.empty()) {
        Release();  // closing our end tells the target session the link is gone
        return true;
      }
    }
    // Both directions have ended and nothing is buffered.
    if (sock_eof && ch_eof_sent && to_sock.empty() && ssh_channel_is_eof(ch)) {
      Release();
      return true;
    }
    return did;
  }
};

// ---------------------------------------------------------------------------------------
// Slot

Slot& Slot::operator=(Slot&& o) noexcept {
  // `counted_` marks a slot whose Acquire added to `used_`. The moved-from slot's conn_ becomes
  // null, so its destructor does not decrement a second time.
  if (this != &o) {
    if (conn_ && counted_) conn_->used_.fetch_sub(1);
    conn_ = std::move(o.conn_);
    counted_ = o.counted_;
  }
  return *this;
}

Slot::~Slot() {
  if (conn_ && counted_) conn_->used_.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------
// Conn

Conn::Conn(ClientConfig cfg, std::string key) : cfg_(std::move(cfg)), key_(std::move(key)) {
  // If eventfd fails, `wake_fd_` is -1: Wake's writes fail quietly, poll ignores a negative
  // descriptor, and the loop still wakes every 200 ms.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Conn::~Conn() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

// The thread holds a shared_ptr, so the Conn outlives its pool entry until Loop returns.
std::shared_ptr<Conn> Conn::Start(ClientConfig cfg, std::string key) {
  std::shared_ptr<Conn> c(new Conn(std::move(cfg), std::move(key)));
  std::thread([c] { c->Loop(); }).detach();
  return c;
}

// The result is ignored. If the counter cannot be raised, it is already non-zero and the
// descriptor stays readable.
void Conn::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

// Posted functions run on the I/O thread at the start of the next round, in the order they were
// posted.
void Conn::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    posts_.push_back(std::move(fn));
  }
  Wake();
}

// The loop sees the flag after running pending posts and fails every remaining job with
// "connection closed".
void Conn::Close() {
  stop_.store(true);
  Wake();
}

// `self` keeps `mu_` and `cv_` alive for a late callback. `dial_err_` is read under `mu_` because
// Loop writes it under that lock.
Error Conn::WaitReady(const Context& ctx) {
  auto self = shared_from_this();
  bool ok = WaitCtx(
      ctx, mu_, cv_, [this] { return state_.load() != kDialling; }, self);
  if (!ok) return CtxErr(ctx);
  std::lock_guard<std::mutex> g(mu_);
  if (state_.load() == kFailed) return dial_err_;
  return {};
}

// Runs on the I/O thread only. Jobs already finished are skipped, and detached helpers are dropped
// along with the rest.
void Conn::FailAll(const Error& err) {
  for (auto& j : jobs_) {
    if (!j->finished) j->Abort(err);
  }
  jobs_.clear();
}

// Dial runs on this thread, so its blocking steps never stall callers, who wait in WaitReady. The
// outcome is published under `mu_` before the notify.
void Conn::Loop() {
  Error err = Dial();
  {
    std::lock_guard<std::mutex> g(mu_);
    dial_err_ = err ? MakeSSHConnectError(err) : Error();
    state_.store(err ? kFailed : kReady);
  }
  cv_.notify_all();
  // A failed dial leaves the pool at once, so the next Acquire starts a new connection.
  if (err) {
    broken_.store(true);
    Pool::Drop(shared_from_this());
  }
  Error lost;
  while (!err) {
    std::vector<std::function<void()>> posts;
    {
      std::lock_guard<std::mutex> g(mu_);
      posts.swap(posts_);
    }
    // Posts run before the stop check, so jobs submitted before Close are queued and then failed
    // rather than lost.
    for (auto& p : posts) p();
    if (stop_.load()) {
      lost = Error::New("connection closed");
      break;
    }
    ssh_session s = S(session_);
    // A zero time-out handles incoming packets that are already pending, which fires the
    // exit-status callbacks, without waiting.
    if (ssh_event_dopoll(static_cast<ssh_event>(event_), 0) == SSH_ERROR || !ssh_is_connected(s)) {
      lost =
          Errorf("connection to %s lost: %s", JoinHostPort(cfg_.host, cfg_.port), ssh_get_error(s));
      break;
    }
    bool did = false;
    for (size_t i = 0; i < jobs_.size(); ++i) {
      auto j = jobs_[i];  // a step may add nothing, but keep the job alive through it
      if (!j->finished) did |= j->Step(*this);
    }
    std::erase_if(jobs_, [](const std::shared_ptr<Job>& j) { return j->finished; });
    // Any progress starts another round without sleeping.
    if (did) continue;
    std::vector<pollfd> fds;
    short ev = POLLIN;
    // POLLOUT is asked for only while libssh holds unsent data; otherwise poll would return at
    // once.
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
    fds.push_back({ssh_get_fd(s), ev, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (auto& j : jobs_) {
      if (j->Fd() >= 0) fds.push_back({j->Fd(), j->Events(), 0});
    }
    // Channels wait for a window or an answer only through the session socket; the bound
    // guards against a state change that no descriptor reports.
    int rc = poll(fds.data(), fds.size(), 200);
    // Index 1 is always `wake_fd_`. Reading it resets the counter so the next poll can block.
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &v, sizeof v);
    }
  }
  // Marking the connection broken and dropping it first makes later posts abort themselves in
  // Submit and keeps Acquire from choosing it. Posts that raced the shutdown are run and then
  // failed once more.
  if (!err) {
    broken_.store(true);
    Pool::Drop(shared_from_this());
    FailAll(lost);
    // Jobs posted after the last round.
    std::vector<std::function<void()>> posts;
    {
      std::lock_guard<std::mutex> g(mu_);
      posts.swap(posts_);
    }
    for (auto& p : posts) p();
    FailAll(lost);
  } else {
    std::vector<std::function<void()>> posts;
    {
      std::lock_guard<std::mutex> g(mu_);
      posts.swap(posts_);
    }
    for (auto& p : posts) p();
    FailAll(dial_err_);
  }
  // Freeing the session closes a forwarded descriptor it owns, which the jump connection's
  // ForwardJob sees as socket EOF. Resetting `jump_` then releases the jump connection.
  if (event_) ssh_event_free(static_cast<ssh_event>(event_));
  event_ = nullptr;
  if (session_) {
    ssh_disconnect(S(session_));
    ssh_free(S(session_));
  }
  session_ = nullptr;
  jump_.reset();
}

// One deadline covers the jump hop, TCP connect, key exchange and authentication together.
Error Conn::Dial() {
  const TimePoint deadline = Clock::now() + cfg_.conn_timeout;
  const std::string addr = JoinHostPort(cfg_.host, cfg_.port);
  ssh_session s = ssh_new();
  if (!s) return Error::New("ssh: out of memory");
  session_ = s;
  int verbosity = SSH_LOG_NOLOG;
  int on = 1, off = 0;
  unsigned int port = cfg_.port;
  std::string known = KnownHostsFile();
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The user's ssh configuration files are not read; only the options set here apply.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg_.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg_.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  // The same file serves as user and global known-hosts file, so no system-wide file is consulted.
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
  // Strict checking stays on: with it off libssh calls an unknown host known.
  ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &on);

  // Recomputed before each blocking libssh call. Example: 2.5 s left gives sec=2 and usec=500000.
  auto set_remaining = [&]() -> bool {
    auto rem = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // libssh reads a zero time-out as its own default: below a millisecond is already late.
    if (rem < std::chrono::milliseconds(1)) return false;
    long sec = static_cast<long>(rem.count() / 1000000);
    long usec = static_cast<long>(rem.count() % 1000000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    return true;
  };
  auto timed_out = [&] {
    return Errorf("dial tcp %s: i/o timeout after %s", addr, FormatDuration(cfg_.conn_timeout));
  };

  if (cfg_.jump) {
    // The jump slot is taken with session=false, so it does not count toward that connection's
    // sessions. Both the acquire and the forward share this dial's deadline.
    context::Context ctx = context::Context::Background();
    auto [jctx, cancel] = context::WithDeadline(ctx, deadline);
    auto slot = Pool::Acquire(jctx, *cfg_.jump, false);
    if (!slot.ok()) {
      cancel();
      return Errorf("jump host %s: %s", JoinHostPort(cfg_.jump->host, cfg_.jump->port),
                    slot.error().Message());
    }
    // Holds the jump connection for as long as this one lives; it is released at the end of Loop.
    jump_ = slot->shared();
    auto fd = jump_->Forward(jctx, cfg_.host, cfg_.port);
    cancel();
    if (!fd.ok()) return fd.error();
    int f = *fd;
    ssh_options_set(s, SSH_OPTIONS_FD, &f);  // the session owns it from here
  }
  if (!set_remaining()) return timed_out();
  if (ssh_connect(s) != SSH_OK) {
    // libssh reports a time-out as an ordinary error, so the clock decides which message is
    // returned.
    if (Clock::now() >= deadline) return timed_out();
    return Errorf("dial tcp %s: %s", addr, ssh_get_error(s));
  }
  // The host key is checked before any credential is sent.
  if (Error e = CheckHostKey()) return e;
  if (Error e = Authenticate(deadline)) return e;
  // Later blocking waits (SFTP requests) give up on a silent peer.
  long sec = 120, usec = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  // The loop needs non-blocking mode. SFTP steps switch back to blocking only for their own
  // duration.
  ssh_set_blocking(s, 0);
  ssh_event ev = ssh_event_new();
  if (!ev || ssh_event_add_session(ev, s) != SSH_OK) {
    if (ev) ssh_event_free(ev);
    return Error::New("ssh: cannot poll the session");
  }
  event_ = ev;
  return {};
}

// An unknown host's key is appended to the known-hosts file and accepted, while a changed key is
// rejected. The lock spans check and append, so two dials of a new host within this process do not
// both append.
Error Conn::CheckHostKey() {
  ssh_session s = S(session_);
  const std::string who = JoinHostPort(cfg_.host, cfg_.port);
  std::lock_guard<std::mutex> g(g_known_mu);  // one writer of the file at a time
  enum ssh_known_hosts_e state = ssh_session_is_known_server(s);
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Errorf("ssh: handshake failed: knownhosts: key mismatch for %s: host key changed",
                    who);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      break;
    default:
      return Errorf("ssh: handshake failed: knownhosts: %s", ssh_get_error(s));
  }
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK || !entry) {
    return Errorf("ssh: record host key of %s: %s", who, ssh_get_error(s));
  }
  std::string line = entry;
  ssh_string_free_char(entry);
  // Makes the appended entry end in a newline, so the next entry starts on its own line.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const std::string path = KnownHostsFileLocked();
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!dir.empty()) {
    // Create missing parents 0700.
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') {
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
          return Errorf("ssh: record host key of %s: mkdir %s: %s", who, part,
                        std::strerror(errno));
        }
      }
    }
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Errorf("ssh: record host key of %s: open %s: %s", who, path, std::strerror(errno));
  }
  // The file is created with 0600 subject to the umask. fchmod sets 0600 exactly, also narrowing
  // an existing file.
  fchmod(fd, 0600);
  // A single write; a short write is reported as failure and not resumed.
  ssize_t w = write(fd, line.data(), line.size());
  close(fd);
  if (w != static_cast<ssize_t>(line.size())) {
    return Errorf("ssh: record host key of %s: write %s failed", who, path);
  }
  return {};
}

// Tries the key file first, then the password, each bounded by what remains of the dial deadline.
// A denial moves on to the next method, while SSH_AUTH_ERROR stops at once. `tried` starts with
// "none" and lists the attempts for the final message.
Error Conn::Authenticate(TimePoint deadline) {
  ssh_session s = S(session_);
  auto set_remaining = [&]() -> bool {
    auto rem = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (rem < std::chrono::milliseconds(1)) return false;
    long sec = static_cast<long>(rem.count() / 1000000);
    long usec = static_cast<long>(rem.count() % 1000000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    return true;
  };
  const std::string addr = JoinHostPort(cfg_.host, cfg_.port);
  auto timed_out = [&] {
    return Errorf("ssh: handshake with %s: i/o timeout after %s", addr,
                  FormatDuration(cfg_.conn_timeout));
  };
  std::vector<std::string> tried = {"none"};
  if (!cfg_.key_file.empty()) {
    ssh_key key = nullptr;
    std::string path = ExpandHome(cfg_.key_file);
    const char* pp = cfg_.passphrase.empty() ? nullptr : cfg_.passphrase.c_str();
    // An unreadable key or a wrong passphrase fails here without falling back to the password.
    if (ssh_pki_import_privkey_file(path.c_str(), pp, nullptr, nullptr, &key) != SSH_OK || !key) {
      return Errorf("ssh: parse private key %s failed", errx::Quote(cfg_.key_file));
    }
    if (!set_remaining()) {
      ssh_key_free(key);
      return timed_out();
    }
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      if (Clock::now() >= deadline) return timed_out();
      return Errorf("ssh: handshake with %s: %s", addr, ssh_get_error(s));
    }
    tried.push_back("publickey");
  }
  if (!cfg_.password.empty()) {
    if (!set_remaining()) return timed_out();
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

// Posts the job to the I/O thread, which aborts it at once if the connection is already broken or
// stopping. On a context end, Cancel is posted and the context error is returned without waiting.
// The job may still run and finish on the I/O thread, with its result unread.
template <class J>
Error Conn::Submit(const std::shared_ptr<J>& job, const Context& ctx) {
  Post([this, job] {
    if (broken_.load() || stop_.load()) {
      job->Abort(Error::New("connection closed"));
      return;
    }
    jobs_.push_back(job);
  });
  bool ok = WaitCtx(
      ctx, job->mu, job->cv, [&] { return job->done; }, job);
  if (ok) return {};
  Post([this, job] {
    // The job may have finished between the wait ending and this post running.
    if (!job->finished) job->Cancel(*this);
  });
  return CtxErr(ctx);
}

RunResult Conn::Run(Slot slot, const Context& ctx, const std::string& line) {
  auto job = std::make_shared<ExecJob>();
  job->slot = std::move(slot);
  job->line = line;
  // Only root logins get a marker, so the /proc interrupt path is used only for them.
  if (cfg_.user == "root") job->marker = NewMarker();
  if (Error e = Submit(job, ctx)) {
    RunResult r;
    r.err = e;
    return r;
  }
  // Pairs with Finish, which writes `res` under the same mutex.
  std::lock_guard<std::mutex> g(job->mu);
  return job->res;
}

// The caller keeps ownership of `local_fd`. Reading starts at its current offset.
Error Conn::Upload(Slot slot, const Context& ctx, int local_fd, uint32_t mode,
                   const std::string& remote, const std::string& progress) {
  auto job = std::make_shared<SftpJob>();
  job->slot = std::move(slot);
  job->upload = true;
  job->fd = local_fd;
  job->mode = mode;
  job->remote = remote;
  job->progress = progress;
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  return job->err;
}

Error Conn::Download(Slot slot, const Context& ctx, const std::string& remote, int local_fd,
                     const std::string& progress) {
  auto job = std::make_shared<SftpJob>();
  job->slot = std::move(slot);
  job->upload = false;
  job->fd = local_fd;
  job->remote = remote;
  job->progress = progress;
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  return job->err;
}

Result<int> Conn::Forward(const Context& ctx, const std::string& host, int port) {
  // Waits for this connection to finish dialling before making the socketpair.
  if (Error e = WaitReady(ctx)) return e;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Errorf("socketpair: %s", std::strerror(errno));
  }
  // Only the job's end is made non-blocking for the pump. The other end goes to the target session
  // as it is.
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  auto job = std::make_shared<ForwardJob>();
  job->host = host;
  job->port = port;
  job->sock = sv[0];
  job->peer = sv[1];
  if (Error e = Submit(job, ctx)) return e;
  std::lock_guard<std::mutex> g(job->mu);
  if (job->err) return job->err;
  // Clearing `peer` keeps the job's destructor from closing a descriptor the caller now owns.
  int fd = job->peer;
  job->peer = -1;
  return fd;
}

// ---------------------------------------------------------------------------------------
// Pool

namespace {

// Each key has its own mutex, so Acquire calls for different keys do not wait on one another
// beyond the map lookup.
struct Entry {
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;
};

std::mutex g_pool_mu;
std::map<std::string, std::shared_ptr<Entry>>& PoolMap() {
  // Allocated once and never destroyed, so Pool::Drop from a detached I/O thread can still reach
  // it during program exit.
  static auto* m = new std::map<std::string, std::shared_ptr<Entry>>();
  return *m;
}

// Entries are created on demand and removed only by CloseAll, so Count also creates one.
std::shared_ptr<Entry> EntryFor(const std::string& key) {
  std::lock_guard<std::mutex> g(g_pool_mu);
  auto& e = PoolMap()[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

}  // namespace

// Prunes broken connections, then takes the first one with a free session slot, or any live one
// when session is false, and otherwise starts a new one. `used_` rises under the entry mutex, so
// two callers cannot both take the last slot. The Slot exists before WaitReady, so a failed wait
// returns the count as it goes out of scope.
Result<Slot> Pool::Acquire(const Context& ctx, const ClientConfig& cfg, bool session) {
  const std::string key = PoolKey(cfg);
  auto entry = EntryFor(key);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> g(entry->mu);
    std::erase_if(entry->conns, [](const std::shared_ptr<Conn>& c) { return c->Broken(); });
    for (auto& c : entry->conns) {
      if (!session || c->used_.load() < kSessionsPerConn) {
        conn = c;
        break;
      }
    }
    if (!conn) {
      conn = Conn::Start(cfg, key);
      entry->conns.push_back(conn);
    }
    if (session) conn->used_.fetch_add(1);
  }
  Slot slot(conn, session);
  if (Error e = conn->WaitReady(ctx)) return e;
  return slot;
}

// A no-op when the key is gone, for example after CloseAll.
void Pool::Drop(const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> g(g_pool_mu);
    auto it = PoolMap().find(conn->key());
    if (it == PoolMap().end()) return;
    entry = it->second;
  }
  std::lock_guard<std::mutex> g(entry->mu);
  std::erase_if(entry->conns, [&](const std::shared_ptr<Conn>& c) { return c == conn; });
}

// Swapping the map out means later Acquires start fresh entries. Close only signals each loop;
// connections finish on their own threads.
void Pool::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> g(g_pool_mu);
    all.swap(PoolMap());
  }
  for (auto& [k, e] : all) {
    std::lock_guard<std::mutex> g(e->mu);
    for (auto& c : e->conns) c->Close();
    e->conns.clear();
  }
}

// Counts every connection not yet broken, including ones still dialling.
int Pool::Count(const ClientConfig& cfg) {
  auto entry = EntryFor(PoolKey(cfg));
  std::lock_guard<std::mutex> g(entry->mu);
  int n = 0;
  for (auto& c : entry->conns) n += c->Broken() ? 0 : 1;
  return n;
}

}  // namespace halyx::executor
