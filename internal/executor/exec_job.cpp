#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "internal/errx/gofmt.h"
#include "internal/executor/jobs.h"

namespace halyx::executor {
namespace {

using Clock = std::chrono::steady_clock;

int SignalNumber(const char* name) {
  static const std::map<std::string, int> kSignals = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"ABRT", SIGABRT},
      {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  auto it = kSignals.find(name ? name : "");
  return it == kSignals.end() ? 0 : it->second;
}

// A name no output holds by chance.
std::string NewMark() {
  unsigned char raw[12];
  static const char* hex = "0123456789abcdef";
  std::string s = "halyx-pgid-";
  if (RAND_bytes(raw, sizeof raw) != 1) {
    static std::atomic<uint64_t> n{0};
    return s + std::to_string(getpid()) + "-" + std::to_string(n.fetch_add(1)) + "=";
  }
  for (unsigned char b : raw) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s + "=";
}

// Output searched for the group report: it is the first thing the command line writes, so
// only the head of the output is looked at.
constexpr size_t kReportWindow = 64 * 1024;

// How often an interrupt the command has not yet answered is said again.
constexpr auto kInterruptAgain = std::chrono::seconds(1);
// How long after its interrupt a cancelled command is given up: past the kill that ends its
// processes 3 s after the interrupt (EndProcessTreeCommand), with time for its session to
// close once they are gone, also when the end's own session opens late.
constexpr auto kGiveUp = std::chrono::seconds(6);

}  // namespace

void Job::Complete() {
  {
    std::lock_guard<std::mutex> g(mu);
    done = true;
  }
  cv.notify_all();
}

ExecJob::ExecJob(std::string line, EndTree end_tree) : end_tree_(std::move(end_tree)) {
  command = true;
  if (end_tree_) {
    mark_ = NewMark();
    // sshd makes the command's shell a session leader: "$$" is its session and group.
    line_ = "echo " + mark_ + "$$ >&2; " + line;
  } else {
    line_ = std::move(line);
  }
}

int ExecJob::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* j = static_cast<ExecJob*>(ud);
  j->out_.append(static_cast<const char*>(data), len);
  if (is_stderr && !j->mark_.empty() && j->group_ == 0) j->FindGroup();
  return static_cast<int>(len);
}

void ExecJob::OnExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  auto* j = static_cast<ExecJob*>(ud);
  j->got_exit_ = true;
  j->exit_status_ = status;
}

void ExecJob::OnExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                           void* ud) {
  auto* j = static_cast<ExecJob*>(ud);
  j->got_exit_ = true;
  j->exit_status_ = 128 + SignalNumber(sig);
}

// Takes "<mark><digits>\n" out of the output and keeps the digits.
void ExecJob::FindGroup() {
  size_t pos = out_.find(mark_, scan_from_);
  if (pos == std::string::npos) {
    scan_from_ = out_.size() > mark_.size() ? out_.size() - mark_.size() : 0;
    if (out_.size() > kReportWindow) mark_.clear();  // not reported: cancel by signal only
    return;
  }
  size_t nl = out_.find('\n', pos + mark_.size());
  if (nl == std::string::npos) {
    scan_from_ = pos;
    return;
  }
  const std::string digits = out_.substr(pos + mark_.size(), nl - pos - mark_.size());
  out_.erase(pos, nl + 1 - pos);
  char* end = nullptr;
  long g = std::strtol(digits.c_str(), &end, 10);
  if (!digits.empty() && end != nullptr && *end == '\0' && g > 1) group_ = g;
  mark_.clear();
}

void ExecJob::Finish(RunResult r) {
  if (ch_) {
    ssh_remove_channel_callbacks(ch_.get(), &cb_);
    if (st_ == kOpen) {
      FreeUnopened(ch_);
    } else {
      ch_.reset();
    }
  }
  lease.Reset();
  finished = true;
  {
    std::lock_guard<std::mutex> g(mu);
    res = std::move(r);
  }
  Complete();
}

void ExecJob::Abort(const Error& err) {
  RunResult r;
  r.err = err;
  r.not_started = st_ != kRun;
  Finish(std::move(r));
}

void ExecJob::Interrupt(Conn& c) {
  const auto now = Clock::now();
  if (!int_sent_) {
    int_sent_ = true;
    // A command that outlives even the kill (or whose end never ran) still gives its
    // session back in a while.
    give_up_ = now + kGiveUp;
    again_at_ = now + kInterruptAgain;
    // The session's own interrupt only when the command's shell is not reported: it reaches
    // that shell alone, or sudo, which passes it to su, which ends its child with SIGTERM,
    // so that the user's command is orphaned before the end below could find it.
    if (mark_.empty() && group_ == 0 && ch_) ssh_channel_request_send_signal(ch_.get(), "INT");
  }
  if (group_ == 0) {
    kill_wanted_ = !mark_.empty();
    return;
  }
  if (ender_) return;
  // Nobody waits for it; it holds no session of the count. It says the interrupt again
  // itself, and kills what is left after the grace.
  ender_ = std::make_shared<ExecJob>(end_tree_(group_), nullptr);
  c.AddJob(ender_);
}

bool ExecJob::EnderNotStarted() {
  if (!ender_ || !ender_->finished) return false;
  std::lock_guard<std::mutex> g(ender_->mu);
  return ender_->res.not_started;
}

// sudo drops a signal that lands between starting the command and relaying signals to it,
// and a command may survive its first interrupt: until the command ends or is given up, the
// session's interrupt is said again, unless the end of the command's processes runs.
void ExecJob::InterruptAgain(Conn& c) {
  again_at_ = Clock::now() + kInterruptAgain;
  // An end whose session was refused (the server may still count sessions the client let
  // go) is tried again, with the session's interrupt beside it.
  const bool refused = EnderNotStarted();
  if (group_ == 0 || refused) ssh_channel_request_send_signal(ch_.get(), "INT");
  if (refused) {
    ender_.reset();
    Interrupt(c);
  }
}

void ExecJob::Cancel(Conn& c) {
  cancelled = true;
  if (st_ == kRun) Interrupt(c);
}

bool ExecJob::Step(Conn& c) {
  ssh_session s = c.session();
  bool did = false;
  auto fail = [&](Error e) {
    RunResult r;
    r.err = std::move(e);
    r.not_started = true;
    Finish(std::move(r));
    return true;
  };
  if (st_ == kOpen) {
    // Once asked for, the session is waited for even when cancelled, so that it can be
    // closed as the server knows it.
    if (cancelled && !ch_) return fail(context::Canceled());
    if (!ch_) {
      ch_.reset(ssh_channel_new(s));
      if (!ch_) return fail(Errorf("new session: %s", ssh_get_error(s)));
      ssh_callbacks_init(&cb_);
      cb_.userdata = this;
      cb_.channel_data_function = &ExecJob::OnData;
      cb_.channel_exit_status_function = &ExecJob::OnExitStatus;
      cb_.channel_exit_signal_function = &ExecJob::OnExitSignal;
      ssh_set_channel_callbacks(ch_.get(), &cb_);
    }
    int rc = ssh_channel_open_session(ch_.get());
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK)
      return fail(c.SessionOpenFailed(Sprintf("new session: %s", ssh_get_error(s))));
    st_ = kExec;
    if (cancelled) return fail(context::Canceled());
    did = true;
  }
  if (st_ == kExec) {
    int rc = ssh_channel_request_exec(ch_.get(), line_.c_str());
    if (rc == SSH_AGAIN) return did;
    if (rc != SSH_OK) return fail(Errorf("start command: %s", ssh_get_error(s)));
    st_ = kRun;
    did = true;
    if (cancelled) Interrupt(c);
  }
  if (kill_wanted_ && group_ != 0) {
    kill_wanted_ = false;
    Interrupt(c);
    did = true;
  }
  // Data arrives through OnData while the loop polls the session.
  const bool closed = ssh_channel_is_closed(ch_.get()) != 0;
  if ((ssh_channel_is_eof(ch_.get()) && got_exit_) || closed) {
    RunResult r;
    r.output = std::move(out_);
    if (got_exit_) {
      r.status = exit_status_;
    } else {
      r.err = Error::New("wait: remote command exited without exit status or exit signal");
    }
    Finish(std::move(r));
    return true;
  }
  if (int_sent_ && Clock::now() > give_up_) {
    RunResult r;
    r.err = context::Canceled();
    Finish(std::move(r));
    return true;
  }
  if (int_sent_ && Clock::now() >= again_at_) {
    InterruptAgain(c);
    did = true;
  }
  return did;
}

}  // namespace halyx::executor
