#pragma once
// The work a connection's I/O thread does for its callers: one remote command (`ExecJob`),
// one SFTP copy (`SftpJob`), one jump-host forward (`ForwardJob`). Private to this folder.
//
// A job is stepped by the I/O thread only: `Step` advances it without blocking and says
// whether it did some work; `finished` tells the loop to forget it. The waiter sees only
// `done` and the result, under the job's own lock.
//
// Thread safety: see above; a job's fields belong to the I/O thread except `mu`, `cv`, `done`
// and the result fields, which the job's lock guards.

#include <libssh/callbacks.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/executor/holders.h"
#include "internal/executor/sshconn.h"
#include "internal/progressbar/progressbar.h"

namespace halyx::executor {

struct Job {
  virtual ~Job() = default;
  // Advances without blocking; true when it did some work.
  virtual bool Step(Conn& c) = 0;
  // The connection is gone (or never took the job).
  virtual void Abort(const Error& err) = 0;
  // The waiter left (its context ended).
  virtual void Cancel(Conn& c) { cancelled = true; }
  // A descriptor of its own for the loop to poll, and the events to poll for.
  virtual int PollFd() const { return -1; }
  virtual short PollEvents() const { return 0; }

  // Wakes the waiter.
  void Complete();

  bool finished = false;   // I/O thread only
  bool cancelled = false;  // I/O thread only
  bool command = false;    // a remote command (copies make way for them)
  SessionLease lease;      // the session this job uses, given back when it finishes
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// One remote command. Its output is collected in the order the bytes arrived, standard
// output and standard error interleaved as the host sent them.
//
// With `end_tree`, the command line first reports its shell's pid on standard error, under a
// mark of its own that is taken out of the output again. A cancelled command is then ended
// by the line `end_tree` makes of that pid (shell.h's EndProcessTreeCommand, wrapped as the
// executor's commands are), run over a second session: OpenSSH does not act on "signal"
// requests for every login, and a signal reaches only the command's shell, not what su or
// sudo run in sessions of their own. Until the pid is known the session's own interrupt
// ("INT") is sent instead, each second; the command is given up 6 s after its cancel.
struct ExecJob : Job {
  using EndTree = std::function<std::string(long pid)>;
  ExecJob(std::string line, EndTree end_tree);

  bool Step(Conn& c) override;
  void Abort(const Error& err) override;
  void Cancel(Conn& c) override;

  RunResult res;  // under mu once done

 private:
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* ud);
  static void OnExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                           void* ud);
  void Finish(RunResult r);
  void Interrupt(Conn& c);
  void InterruptAgain(Conn& c);
  // The end was sent and never reached the host.
  bool EnderNotStarted();
  void FindGroup();

  std::string line_;
  EndTree end_tree_;
  std::string mark_;  // "" unless the line reports its shell
  ChannelPtr ch_;
  ssh_channel_callbacks_struct cb_{};
  enum { kOpen, kExec, kRun } st_ = kOpen;
  std::string out_;
  size_t scan_from_ = 0;
  long group_ = 0;                  // the command's shell (and process group), once reported
  bool kill_wanted_ = false;        // cancelled before the shell was known
  std::shared_ptr<ExecJob> ender_;  // the end of the command's processes, once sent
  bool got_exit_ = false;
  int exit_status_ = 0;
  bool int_sent_ = false;
  std::chrono::steady_clock::time_point give_up_{};
  std::chrono::steady_clock::time_point again_at_{};
};

// One SFTP copy over a subsystem channel of its own, spoken without blocking: requests are
// pipelined (a bounded number in flight), so a copy never holds the I/O thread for a round
// trip and the connection's commands go on beside it.
struct SftpJob : Job {
  // An upload reads `local` from its current offset; a download writes `local` (an empty
  // file at `local_path`, removed again when the copy fails).
  SftpJob(bool upload, Fd local, std::string local_path, uint32_t mode, std::string remote,
          std::string progress);
  ~SftpJob() override;

  bool Step(Conn& c) override;
  void Abort(const Error& err) override { Finish(err); }

  Error err;       // under mu once done
  Fd handed_back;  // a download's file on success, under mu once done

 private:
  struct Reply {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string body;  // after the id
  };
  bool Start(Conn& c);
  bool Exchange(ssh_session s);
  Error Advance(ssh_session s);
  Error OnReply(const Reply& r);
  Error FillUploads();
  Error FillDownloads();
  Error OnData(uint32_t id, const std::string& body);
  uint32_t Send(uint8_t type, const std::string& payload);
  void Finish(Error e);

  const bool upload_;
  Fd fd_;
  std::string local_path_;
  const uint32_t mode_;
  const std::string remote_;
  const std::string progress_;
  progressbar::ReaderPtr bar_;
  std::shared_ptr<struct ChunkReader> chunk_;  // what a download's bar reads
  ChannelPtr ch_;
  enum { kChannel, kSubsystem, kVersion, kOpened, kStat, kCopy, kClosing, kChmod } st_ = kChannel;
  std::string in_;   // bytes received, not yet a whole packet
  std::string out_;  // bytes not yet taken by the channel
  uint32_t next_id_ = 1;
  uint32_t waiting_ = 0;  // the id answered next in the sequential states
  std::string handle_;
  int64_t total_ = 0;
  uint64_t offset_ = 0;  // next byte to read (upload: locally; download: remotely)
  bool eof_ = false;
  size_t limit_ = 1;  // requests that may be in flight now
  std::map<uint32_t, std::pair<uint64_t, uint32_t>> in_flight_;  // id -> offset, length
};

// A direct-tcpip channel of the jump host bridged to one end of a socketpair; the target's
// session runs over the other end.
struct ForwardJob : Job {
  ForwardJob(std::string host, int port, Fd sock, Fd peer);

  bool Step(Conn& c) override;
  void Abort(const Error& e) override;
  void Cancel(Conn& c) override;
  int PollFd() const override { return open_ ? sock_.get() : -1; }
  short PollEvents() const override;

  Error err;  // under mu once done
  Fd peer;    // handed to the target session, under mu once done

 private:
  void Release();

  const std::string host_;
  const int port_;
  Fd sock_;  // our end
  ChannelPtr ch_;
  bool open_ = false;
  bool sock_eof_ = false;
  bool ch_eof_sent_ = false;
  std::string to_sock_;  // channel data not yet written to the socket
  std::string to_ch_;    // socket data not yet written to the channel
};

}  // namespace halyx::executor
