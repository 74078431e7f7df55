#include "internal/executor/ssh_executor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "internal/config/v1/osname.h"
#include "internal/console.h"
#include "internal/consts/consts.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/errors.h"
#include "internal/executor/holders.h"
#include "internal/executor/local.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/sshconn.h"
#include "internal/logger/logger.h"
#include "internal/util/mask.h"
#include "internal/util/net.h"
#include "internal/util/random.h"
#include "internal/util/strings/strings.h"

namespace halyx::executor {
namespace {

constexpr char kTransferStation[] = "/.tmp_halyx_transfer_station";
constexpr char kDownloadStation[] = "/.tmp_halyx_download_station";

// One lock per staging file (host, SSH user and kind), process-wide: executors of
// several instances on one host reach the same file.
std::shared_ptr<std::timed_mutex> StationLock(const std::string& key) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::timed_mutex>>();
  std::lock_guard<std::mutex> g(mu);
  auto& l = (*locks)[key];
  if (!l) l = std::make_shared<std::timed_mutex>();
  return l;
}

// The staging file of one host and SSH user: every login of that user reaches the same file,
// whatever its credentials or port, or the way its address is written.
std::string StationKey(const ClientConfig& cfg, const char* station) {
  return util::CanonicalIP(cfg.host) + "\n" + cfg.user + "\n" + station;
}

// Holds a staging lock; waits as long as the context lives.
class StationGuard {
 public:
  StationGuard(const std::string& key, const Context& ctx) : mu_(StationLock(key)) {
    while (!mu_->try_lock_for(std::chrono::milliseconds(50))) {
      if (ctx.Done()) return;
    }
    held_ = true;
  }
  ~StationGuard() {
    if (held_) mu_->unlock();
  }
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::timed_mutex> mu_;
  bool held_ = false;
};

Error OsErr(const char* op, const std::string& path) {
  return Errorf("%s %s: %s", op, path, std::strerror(errno));
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Local time as 14 digits followed by "0700", as in the script names.
std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + "0700";
}

void FixOption(v1::SSHOption& o, int depth) {
  if (o.Port == 0) o.Port = v1::kDefaultSSHPort;
  if (o.User.empty()) o.User = std::string(v1::kDefaultSSHUser);
  if (o.ExecTimeout.count() == 0) o.ExecTimeout = consts::CmdExecuteTimeout();
  if (o.ConnTimeout.count() == 0) o.ConnTimeout = consts::SSHConnectTimeout();
  if (o.Proxy && depth < 1) FixOption(*o.Proxy, depth + 1);
}

ClientConfig ToConfig(const v1::SSHOption& o) {
  ClientConfig c;
  c.user = o.User;
  c.host = o.Host;
  c.port = static_cast<uint16_t>(o.Port);
  c.password = o.Password;
  c.key_file = o.KeyFile;
  c.passphrase = o.Passphrase;
  c.conn_timeout = o.ConnTimeout;
  return c;
}

// Tries of a command or a copy whose sessions the server refuses; each retry goes to a
// connection that has not just refused.
constexpr int kSessionTries = 3;

// A session the host refused after the caller had given up: what ran nothing ends as the
// caller asked (cancelled, or past its deadline), not as a failure of the host.
Error EndedOrRefused(const Context& ctx, Error e) {
  if (!e || !ctx.Done() || errx::As<ErrSessionRefused>(e) == nullptr) return e;
  return ctx.Err();
}

// A session of the pooled connection; the first dial of an executor is logged. Called
// under the executor's lock.
Result<Slot> Session(const ClientConfig& cfg, bool& connected, const Context& ctx) {
  if (!connected) {
    logger::Debugf("connecting to %s..., timeout: %s", cfg.host, FormatDuration(cfg.conn_timeout));
  }
  auto slot = Pool::Acquire(ctx, cfg);
  connected = slot.ok();
  return slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------

PHSSHExecutor::PHSSHExecutor(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.conn_timeout.count() <= 0) cfg_.conn_timeout = consts::SSHConnectTimeout();
  if (cfg_.jump && cfg_.jump->conn_timeout.count() <= 0) {
    auto j = std::make_shared<ClientConfig>(*cfg_.jump);
    j->conn_timeout = consts::SSHConnectTimeout();
    cfg_.jump = j;
  }
}

PHSSHExecutor& PHSSHExecutor::WithSudo(bool sudo) {
  std::lock_guard<std::mutex> g(mu_);
  sudo_ = sudo;
  return *this;
}

PHSSHExecutor& PHSSHExecutor::WithEnv(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> g(mu_);
  envs_.insert(envs_.end(), entries.begin(), entries.end());
  return *this;
}

bool PHSSHExecutor::Sudo() const {
  std::lock_guard<std::mutex> g(mu_);
  return sudo_;
}

std::string PHSSHExecutor::Line(const std::string& command, bool sudo) const {
  return CommandLine(command, sudo, envs_);
}

ExecResult PHSSHExecutor::Exec(const Context& ctx, const std::string& command) {
  std::lock_guard<std::mutex> g(mu_);
  return ExecLocked(ctx, command, sudo_);
}

ExecResult PHSSHExecutor::ExecLocked(const Context& ctx, const std::string& command, bool sudo) {
  const std::string line = Line(command, sudo);
  // The console spinner runs while the command does (never in the service).
  if (internal::IsEnableProgressBar()) internal::TryLockSpinner();
  struct StopSpinner {
    ~StopSpinner() { internal::UnlockSpinner(); }
  } stop_spinner;
  RunResult r;
  // A pooled connection that broke before the command reached the host is dropped and
  // dialled again once; a refused session is asked for again on another connection.
  bool redialled = false;
  int refusals = 0;
  while (true) {
    auto slot = Session(cfg_, connected_, ctx);
    if (!slot.ok()) return {"", slot.error()};
    auto conn = slot->shared();
    // What the cancel runs, wrapped as this command is, so that it may end what su or sudo
    // run as another user.
    r = conn->Run(std::move(*slot), ctx, line,
                  [sudo](long pid) { return CommandLine(EndProcessTreeCommand(pid), sudo, {}); });
    if (!r.err || ctx.Done()) break;
    // A host that stopped answering is named now: a dial would wait out its time-out.
    if (r.not_started && conn->Broken() && !conn->WentDark() && !redialled) {
      redialled = true;
      Pool::Drop(conn);
      continue;
    }
    if (errx::As<ErrSessionRefused>(r.err) != nullptr && ++refusals < kSessionTries) continue;
    break;
  }
  r.err = EndedOrRefused(ctx, r.err);
  // A command that never reached the host names the host, whatever broke first (a reset
  // connection can fail the start before the pool has seen it break, and is then not dialled
  // again).
  const std::string at = Sprintf("%s:%d", cfg_.host, static_cast<int>(cfg_.port));
  if (r.err && r.not_started && !ctx.Done() && r.err.Message().find(at) == std::string::npos) {
    r.err = Wrap(r.err, "ssh " + at);
  }
  ExecResult res;
  if (r.err) {
    res.err = r.err;
  } else if (r.status != 0) {
    res.err = Error::New(ExitErrorText(r.status, r.output, command));
  }
  if (logger::Default()->Enabled(logger::Level::kDebug)) {
    logger::WithFields({{"command", util::MaskSensitiveString(line)},
                        {"host", cfg_.host},
                        {"port", static_cast<int64_t>(cfg_.port)},
                        {"err", res.err ? res.err.Message() : std::string("<nil>")},
                        {"output", r.output}})
        ->Debug("ssh execute");
  }
  res.output = r.err ? std::string() : strings::TrimSpace(r.output);
  return res;
}

bool PHSSHExecutor::CheckSudo(const Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  // Run without the wrapper, for this command only; concurrent commands keep theirs.
  auto r = ExecLocked(ctx, "sudo -n true >/dev/null 2>&1; echo $?", false);
  return !r.err && r.output == "0";
}

Result<std::string> PHSSHExecutor::MakeTempDir(const Context& ctx) {
  // mktemp gives 0700; the directory is opened to reading (never to writing) for the other
  // users that later steps run as.
  const std::string name = "tmp." + util::RandomString(10, 2);
  const std::string cmd = Sprintf(
      "if command -v mktemp >/dev/null 2>&1; then T=$(mktemp -d) && chmod 755 \"$T\" && echo "
      "\"$T\"; elif [ -d /tmp ]; then mkdir -m 755 /tmp/%[1]s && echo /tmp/%[1]s; else mkdir -m "
      "755 /%[1]s && echo /%[1]s; fi",
      name);
  auto r = Exec(ctx, cmd);
  if (r.err) return r.err;
  if (r.output.empty()) return Error::New("failed to create temp dir");
  return r.output;
}

Result<std::string> PHSSHExecutor::GetUserHome(const Context& ctx, const std::string& user) {
  // Held across the probes: two callers asking for one user probe once.
  std::lock_guard<std::mutex> g(home_mu_);
  if (auto it = homes_.find(user); it != homes_.end()) return it->second;
  const std::string u = ShellQuote(user);
  auto r = Exec(ctx, Sprintf("id -u %[1]s > /dev/null 2>&1 && command -v getent >/dev/null 2>&1 "
                             "&& getent passwd %[1]s || echo \"\"",
                             u));
  if (r.err) return r.err;
  if (r.output.find(':') != std::string::npos) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t pos = r.output.find(':', start);
      fields.push_back(r.output.substr(start, pos - start));
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
    if (fields.size() >= 2 && !fields[fields.size() - 2].empty()) {
      return homes_[user] = fields[fields.size() - 2];
    }
  }
  r = Exec(ctx, Sprintf("id -u %[1]s > /dev/null 2>&1 && sudo -Hiu %[1]s sh -c \"cd && pwd\" || "
                        "echo \"\"",
                        u));
  if (r.err) return r.err;
  std::string last = r.output;
  size_t nl = last.find_last_of('\n');
  if (nl != std::string::npos) last = strings::TrimSpace(last.substr(nl + 1));
  return homes_[user] = last.empty() ? "/home/" + user : last;
}

Error PHSSHExecutor::Upload(const Context& ctx, const std::string& local, const std::string& remote,
                            bool progress, std::optional<uint32_t> mode) {
  logger::WithFields({{"local", local}, {"remote", remote}})
      ->Debugf("upload file to %s", cfg_.host);
  Fd fd(open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    Error e = OsErr("open", local);
    logger::Debugf("open local file %q failed, err: %s", local, e.Message());
    return e;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    Error e = OsErr("stat", local);
    logger::Debugf("stat local file %q failed, err: %s", local, e.Message());
    return e;
  }
  const std::string bar =
      progress && internal::IsEnableProgressBar() ? "upload " + BaseName(local) : "";
  Error e;
  for (int tries = 0; tries < kSessionTries; ++tries) {
    if (tries > 0) {  // a refused copy has closed the file: it is opened again
      fd = Fd(open(local.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.ok()) return OsErr("open", local);
    }
    Result<Slot> slot = [&] {
      std::lock_guard<std::mutex> g(mu_);
      return Session(cfg_, connected_, ctx);
    }();
    if (!slot.ok()) return slot.error();
    auto conn = slot->shared();
    // The copy owns the descriptor: a cancelled copy closes it once the I/O thread is done.
    e = conn->Upload(std::move(*slot), ctx, std::move(fd), mode ? *mode : st.st_mode & 07777,
                     remote, bar);
    if (!e || ctx.Done() || errx::As<ErrSessionRefused>(e) == nullptr) break;
  }
  e = EndedOrRefused(ctx, e);
  if (e) logger::Debugf("transfer error: %s", e.Message());
  return e;
}

Error PHSSHExecutor::Fetch(const Context& ctx, const std::string& remote, const std::string& local,
                           bool progress) {
  std::string target = local;
  std::error_code ec;
  if (std::filesystem::is_directory(local, ec)) target = local + "/" + BaseName(remote);
  // What is fetched may be a key or a certificate: readable by the service alone (mkstemp
  // makes 0600). It lands under a temporary name and replaces the target only when whole.
  const std::string bar =
      progress && internal::IsEnableProgressBar() ? "download " + BaseName(remote) : "";
  std::string tmp;
  Result<Fd> fetched = Error::New("not fetched");
  for (int tries = 0; tries < kSessionTries; ++tries) {
    tmp = target + ".halyx-XXXXXX";
    Fd fd(mkstemp(tmp.data()));
    if (!fd.ok()) return OsErr("open", target);
    Result<Slot> slot = [&] {
      std::lock_guard<std::mutex> g(mu_);
      return Session(cfg_, connected_, ctx);
    }();
    if (!slot.ok()) {
      unlink(tmp.c_str());
      return slot.error();
    }
    auto conn = slot->shared();
    // The copy owns the file until it hands it back whole; on failure it closes and removes
    // the temporary once the I/O thread is done with it.
    fetched = conn->Download(std::move(*slot), ctx, remote, std::move(fd), tmp, bar);
    if (fetched.ok() || ctx.Done() || errx::As<ErrSessionRefused>(fetched.error()) == nullptr) {
      break;
    }
  }
  if (!fetched.ok()) return EndedOrRefused(ctx, fetched.error());
  Fd whole = std::move(*fetched);
  Error e;
  if (fsync(whole.get()) != 0) e = OsErr("sync", target);
  if (!e && whole.Reset() != 0) e = OsErr("close", target);
  if (!e && rename(tmp.c_str(), target.c_str()) != 0) e = OsErr("rename", target);
  if (e) unlink(tmp.c_str());
  return e;
}

Error PHSSHExecutor::Transfer(const Context& ctx, const std::string& local,
                              const std::string& remote, bool progress) {
  if (cfg_.user == "root") {
    Error e = Upload(ctx, local, remote, progress);
    logger::WithFields({{"src", local}, {"dst", remote}, {"err", e ? e.Message() : "<nil>"}})
        ->Debugf("upload file to %s", cfg_.host);
    return errx::Wrap(e, "upload file failed");
  }
  auto home = GetUserHome(ctx, cfg_.user);
  if (!home.ok()) return home.error();
  const std::string station = *home + kTransferStation;
  StationGuard guard(StationKey(cfg_, kTransferStation), ctx);
  if (!guard.held()) return ctx.Err();
  // The staging file sits in the user's home, which other users may be able to enter: it
  // is the user's alone until it has moved, and takes the local mode only at its target.
  struct stat st {};
  if (stat(local.c_str(), &st) != 0) return errx::Wrap(OsErr("stat", local), "upload file failed");
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  Error e = Upload(ctx, local, station, progress, 0600);
  logger::WithFields({{"src", local}, {"dst", station}, {"err", e ? e.Message() : "<nil>"}})
      ->Debugf("upload file to %s", cfg_.host);
  const std::string s = ShellQuote(station);
  if (e) {
    Exec(context::Context::Background(), "rm -f " + s);
    return errx::Wrap(e, "upload file failed");
  }
  // The move must succeed: a file left in the staging place is not a transfer.
  auto r = Exec(ctx, Sprintf("mv %[1]s %[2]s && chmod %[3]s %[2]s; rc=$?; rm -f %[1]s; exit $rc", s,
                             ShellQuote(remote), std::string(mode)));
  // A move that was cut short (a cancelled install, a dropped connection) did not get to its
  // own removal; the staged copy may hold a secret, so it goes on a context of its own.
  if (r.err) Exec(context::Context::Background(), "rm -f " + s);
  return errx::Wrap(r.err, "upload file failed");
}

Error PHSSHExecutor::Download(const Context& ctx, const std::string& remote,
                              const std::string& local, bool progress) {
  if (cfg_.user == "root") {
    Error e = Fetch(ctx, remote, local, progress);
    logger::WithFields({{"src", remote}, {"dst", local}, {"err", e ? e.Message() : "<nil>"}})
        ->Debugf("download file from %s", cfg_.host);
    return e;
  }
  auto home = GetUserHome(ctx, cfg_.user);
  if (!home.ok()) return home.error();
  const std::string station = *home + kDownloadStation;
  StationGuard guard(StationKey(cfg_, kDownloadStation), ctx);
  if (!guard.held()) return ctx.Err();
  const std::string s = ShellQuote(station);
  const std::string u = ShellQuote(cfg_.user);
  // A stale staging file (or a link planted there) is removed before root copies onto it.
  auto r = Exec(ctx, Sprintf("rm -f %[2]s && cp %[1]s %[2]s && chown %[3]s:$(id -g -n %[3]s) %[2]s",
                             ShellQuote(remote), s, u));
  if (r.err) return r.err;
  Error e = Fetch(ctx, station, local, progress);
  logger::WithFields({{"src", station}, {"dst", local}, {"err", e ? e.Message() : "<nil>"}})
      ->Debugf("download file from %s", cfg_.host);
  Exec(context::Context::Background(), "rm -f " + s);
  return e;
}

ExecResult PHSSHExecutor::ExecScript(const Context& ctx, const std::string& user,
                                     const std::string& script) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto slot = Session(cfg_, connected_, ctx);
    if (!slot.ok()) return {"", slot.error()};
  }
  if (!user.empty() && !v1::IsValidOSName(user)) {
    return {"", Errorf("invalid os user name %q", user)};
  }
  const std::string name = Sprintf("_halyx_tmp_%s.sh", Stamp());
  if (Error e = ctx.Err()) return {"", errx::Wrap(e, "make temprory dir")};
  // Made whatever the context does meanwhile: a directory made by a command that was cut
  // short would be known to nobody and stay.
  auto dir = MakeTempDir(context::Context::Background());
  if (!dir.ok()) return {"", errx::Wrap(dir.error(), "make temprory dir")};
  const std::string remote = *dir + "/" + name;
  const std::string qdir = ShellQuote(*dir);
  auto remove_dir = [&] { Exec(context::Context::Background(), "rm -rf " + qdir); };
  if (Error e = ctx.Err()) {
    remove_dir();
    return {"", errx::Wrap(e, "make temprory dir")};
  }

  // The script may carry a secret: it is held in memory only, never as a named local file,
  // so nothing is left behind whatever ends the process.
  Fd fd(memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!fd.ok() || fchmod(fd.get(), 0600) != 0) {
    remove_dir();
    return {"", errx::Wrap(OsErr("memfd_create", name), "create temp file")};
  }
  // On the host the script removes itself before anything else, so a connection cut during
  // its run leaves no copy there either (bash goes on reading the open file).
  const std::string text = "rm -f -- \"$0\"\n" + script;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = write(fd.get(), text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = OsErr("write", name);
      remove_dir();
      return {"", errx::Wrap(e, "write temp file")};
    }
    off += static_cast<size_t>(w);
  }
  // Uploads open the file by name: this one names the memory file of this process.
  const std::string local = "/proc/self/fd/" + std::to_string(fd.get());

  // The directory belongs to root when the SSH user is not root: go through the staging file.
  Error up =
      cfg_.user == "root" ? Upload(ctx, local, remote, false) : Transfer(ctx, local, remote, false);
  if (up) {
    remove_dir();
    return {"", errx::Wrap(up, "upload tmp script")};
  }
  std::string command = "bash " + ShellQuote(remote);
  if (!user.empty()) command = SuSingle(user, command);
  const std::string owner = ShellQuote(user.empty() ? cfg_.user : user);
  // Only the runner may read the script (it may carry secrets), and it never outlives the run.
  ExecResult r = Exec(ctx, Sprintf("{ chown -R %[1]s: %[2]s && chmod 700 %[2]s %[3]s && %[4]s; }; "
                                   "rc=$?; rm -rf %[2]s; exit $rc",
                                   owner, qdir, ShellQuote(remote), command));
  // A run the context ended (or never let start), or whose connection dropped, did not get
  // to its own removal.
  if (r.err) remove_dir();
  return r;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<PHSSHExecutor> NewPHSSHExecutor(const v1::SSHOptionPtr& option) {
  FixOption(*option, 0);
  ClientConfig cfg = ToConfig(*option);
  if (option->Proxy && !option->Proxy->Host.empty()) {
    cfg.jump = std::make_shared<ClientConfig>(ToConfig(*option->Proxy));
  }
  auto ex = std::make_shared<PHSSHExecutor>(std::move(cfg));
  ex->SetExecTimeout(option->ExecTimeout);
  logger::Debugf("init ssh executor for %s", option->Host);
  return ex;
}

Result<ExecutorPtr> New(const std::string& host, const v1::SSHOptionPtr& option,
                        const std::vector<std::string>& envs) {
  auto local = util::IsLocalIP(host);
  if (!local.ok()) return local.error();
  std::vector<std::string> env_list = envs;
  env_list.push_back("LANG=en_US.UTF-8");
  if (*local || host == "127.0.0.1" || host == "localhost") {
    if (host == "127.0.0.1" || host == "localhost") {
      auto ip = util::GetLocalIP();
      if (!ip.ok()) return ip.error();
      if (ip->empty()) return Error::New("failed to get real local ip");
    }
    return ExecutorPtr(std::make_shared<Local>());
  }
  if (!option) return Error(errx::ErrNilSSHOption);
  v1::SSHOptionPtr copy = option->Copy();
  if (copy->Port == 0) copy->Port = v1::kDefaultSSHPort;
  if (copy->ConnTimeout.count() == 0) copy->ConnTimeout = consts::SSHConnectTimeout();
  if (copy->ExecTimeout.count() == 0) copy->ExecTimeout = consts::CmdExecuteTimeout();
  if (Error e = copy->DecryptPass()) return e;
  // Decided before the user default is filled: an empty user logs in as root through sudo.
  const bool sudo = copy->User != "root";
  auto ex = NewPHSSHExecutor(copy);
  ex->WithSudo(sudo).WithEnv(env_list);
  return ExecutorPtr(ex);
}

}  // namespace halyx::executor
