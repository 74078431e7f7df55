// An SFTP (version 3) client driven by the connection's I/O thread without blocking.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/jobs.h"

namespace halyx::executor {
namespace {

// Packet types and flags of the protocol.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kFstat = 8,
  kSetstat = 9,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kAttrs = 105,
};
// Open flags and attribute bits as sent on the wire. An upload opens with write, create and
// truncate; a download opens with read only.
constexpr uint32_t kReadFlag = 0x01, kWriteFlag = 0x02, kCreat = 0x08, kTrunc = 0x10;
constexpr uint32_t kAttrSize = 0x01, kAttrPerm = 0x04;
// The two status codes the job treats as success: OK settles a write, close or setstat, and EOF
// ends a download's reads.
constexpr uint32_t kStatusOK = 0, kStatusEOF = 1;

// Each READ asks for this much and each WRITE carries at most this much, so offsets advance in
// these steps.
constexpr uint32_t kChunk = 32 * 1024;  // what OpenSSH's client asks for per request
// Requests outstanding at once: enough to fill a link alone, few while commands share the
// connection (what is in flight is queued ahead of their packets).
constexpr size_t kInFlight = 16;
constexpr size_t kInFlightBesideCommands = 4;
// Checked against the length prefix before the packet is complete, so in_ never waits for more
// than this plus its header.
constexpr uint32_t kMaxPacket = 1 << 18;  // longer answers are refused
// Exchange stops reading once this much has arrived in one step; since it checks before each 32
// KiB read, one step may take slightly more.
constexpr size_t kReadPerStep = 256 * 1024;

// Big-endian, as the protocol's integers are: Put32(b, 5) appends the bytes 00 00 00 05.
void Put32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xff));
}
void Put64(std::string& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
// A protocol string: a 32-bit length, then the raw bytes with no terminator.
void PutString(std::string& b, std::string_view s) {
  Put32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// Reads fields of an answer; every read is checked against what the host sent.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  // Each read checks the remaining bytes first, so a truncated answer yields false instead of
  // reading past the end; pos_ never exceeds b_.size().
  bool U32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_ + i]);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(hi) || !U32(lo)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n = 0;
    // The declared length is compared with what remains, so a length field larger than the packet
    // fails instead of being clipped.
    if (!U32(n) || b_.size() - pos_ < n) return false;
    s = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Codes 1 to 4 get fixed wording, with the host's message added only for 4; any other code prints
// its number and message.
std::string StatusText(uint32_t code, std::string_view message) {
  switch (code) {
    case 1:
      return "sftp: end of file";
    case 2:
      return "sftp: file does not exist";
    case 3:
      return "sftp: permission denied";
    case 4:
      return message.empty() ? "sftp: failure" : "sftp: failure: " + std::string(message);
    default:
      return Sprintf("sftp: status %d: %s", static_cast<int64_t>(code), std::string(message));
  }
}

// A status answer: its code, or an error for a malformed one.
Result<uint32_t> StatusCode(const std::string& body, std::string* message) {
  Cursor c(body);
  uint32_t code = 0;
  std::string_view msg;
  if (!c.U32(code)) return Error::New("sftp: short status answer");
  // The message is optional; only the code is required.
  if (c.String(msg)) *message = std::string(msg);
  return code;
}

}  // namespace

// What a download's progress bar reads: the chunk just received.
struct ChunkReader : progressbar::Reader {
  std::string_view data;
  // Hands out the current chunk and consumes it, so the bar sees each received byte once; it
  // returns 0 once drained.
  Result<size_t> Read(char* b, size_t n) override {
    n = std::min(n, data.size());
    std::memcpy(b, data.data(), n);
    data.remove_prefix(n);
    return n;
  }
};

namespace {
// Reads the local file of an upload.
struct FdReader : progressbar::Reader {
  int fd;
  explicit FdReader(int f) : fd(f) {}
  // Retries on EINTR; a result of 0 means the local file has ended.
  Result<size_t> Read(char* b, size_t n) override {
    while (true) {
      ssize_t r = read(fd, b, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Errorf("read local file: %s", std::strerror(errno));
    }
  }
};
}  // namespace

// Keeps only permission bits: 0100644 becomes 0644, the value sent with OPEN and SETSTAT.
SftpJob::SftpJob(bool upload, Fd local, std::string local_path, uint32_t mode, std::string remote,
                 std::string progress)
    : upload_(upload),
      fd_(std::move(local)),
      local_path_(std::move(local_path)),
      mode_(mode & 07777),
      remote_(std::move(remote)),
      progress_(std::move(progress)) {}

SftpJob::~SftpJob() {
  // A job that never ran still owns its file.
  if (!upload_ && fd_.ok() && !local_path_.empty()) unlink(local_path_.c_str());
}

// Ends the job: closes the bar, frees the channel (through FreeUnopened while it never opened) and
// releases the lease. Only a successful download hands its local file back; any other end closes
// it and unlinks a download's file. err and handed_back are published under mu before Complete.
void SftpJob::Finish(Error e) {
  if (bar_) (void)bar_->Close();  // a bar only draws: the transfer's own error is the answer
  bar_.reset();
  if (st_ == kChannel) {
    FreeUnopened(ch_);
  } else {
    ch_.reset();
  }
  lease.Reset();
  finished = true;
  Fd back;
  if (!e && !upload_) {
    back = std::move(fd_);
  } else {
    fd_.Reset();
    // A failed fetch leaves nothing behind; the caller has already gone when cancelled.
    if (!upload_ && !local_path_.empty()) unlink(local_path_.c_str());
  }
  {
    std::lock_guard<std::mutex> g(mu);
    err = std::move(e);
    handed_back = std::move(back);
  }
  Complete();
}

uint32_t SftpJob::Send(uint8_t type, const std::string& payload) {
  // Ids count up per request; the length prefix counts the type byte and id, so a 10-byte payload
  // is framed as length 15.
  const uint32_t id = next_id_++;
  Put32(out_, static_cast<uint32_t>(payload.size() + 5));
  out_.push_back(static_cast<char>(type));
  Put32(out_, id);
  out_.append(payload);
  return id;
}

bool SftpJob::Step(Conn& c) {
  // A session asked for is waited for even when cancelled, so that it can be closed as the
  // server knows it.
  if (cancelled && !(st_ == kChannel && ch_)) {
    Finish(context::Canceled());
    return true;
  }
  ssh_session s = c.session();
  // Until the subsystem is started, Start drives the job instead of the packet exchange.
  if (st_ == kChannel || st_ == kSubsystem) return Start(c);
  // Reads before Advance so that answers already arrived are handled; Exchange can finish the job
  // on a channel error.
  bool did = Exchange(s);
  if (finished) return true;
  // Recomputed each step: outstanding requests are not cut when commands start, only new ones wait
  // until fewer remain.
  limit_ = c.CommandsRunning() ? kInFlightBesideCommands : kInFlight;
  Error e = Advance(s);
  if (e) {
    Finish(e);
    return true;
  }
  if (finished) return true;
  // What Advance queued goes out in this round.
  return Exchange(s) || did;
}

bool SftpJob::Start(Conn& c) {
  ssh_session s = c.session();
  if (st_ == kChannel) {
    // The channel outlives a step that returned SSH_AGAIN, so the open is retried on the same
    // channel.
    if (!ch_) {
      ch_.reset(ssh_channel_new(s));
      if (!ch_) {
        Finish(Errorf("new sftp client: %s", ssh_get_error(s)));
        return true;
      }
    }
    int rc = ssh_channel_open_session(ch_.get());
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      Finish(c.SessionOpenFailed(Sprintf("new sftp client: %s", ssh_get_error(s))));
      return true;
    }
    st_ = kSubsystem;
    // Cancellation seen while opening is acted on only once the open completes, so Finish closes a
    // channel the server knows.
    if (cancelled) {
      Finish(context::Canceled());
      return true;
    }
  }
  int rc = ssh_channel_request_subsystem(ch_.get(), "sftp");
  if (rc == SSH_AGAIN) return true;
  if (rc != SSH_OK) {
    Finish(Errorf("new sftp client: %s", ssh_get_error(s)));
    return true;
  }
  // INIT carries the version where other requests carry an id.
  std::string init;
  // The frame is length 5 (type byte plus 4-byte version), type INIT, version 3: nine bytes in
  // all.
  Put32(init, 5);
  init.push_back(static_cast<char>(kInit));
  Put32(init, 3);
  out_ += init;
  st_ = kVersion;
  Exchange(s);
  return true;
}

// Moves bytes both ways without blocking; true when some moved.
bool SftpJob::Exchange(ssh_session s) {
  bool did = false;
  while (!out_.empty()) {
    uint32_t win = ssh_channel_window_size(ch_.get());
    // Only what the peer's window allows is written; the rest stays queued for a later step.
    if (win == 0) break;
    size_t len = std::min<size_t>(out_.size(), win);
    int w = ssh_channel_write(ch_.get(), out_.data(), static_cast<uint32_t>(len));
    if (w == SSH_ERROR) {
      Finish(Errorf("transfer error: %s", ssh_get_error(s)));
      return true;
    }
    if (w <= 0) break;
    // Only the bytes taken are dropped, so a partial write leaves the tail queued in order.
    out_.erase(0, static_cast<size_t>(w));
    did = true;
  }
  char buf[32768];
  size_t got = 0;
  while (got < kReadPerStep) {
    int n = ssh_channel_read_nonblocking(ch_.get(), buf, sizeof buf, 0);
    if (n == SSH_ERROR) {
      Finish(Errorf("transfer error: %s", ssh_get_error(s)));
      return true;
    }
    if (n <= 0) break;
    in_.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    did = true;
  }
  // A close or EOF only ends the job when nothing arrived this step, so answers read just before
  // it are still handled.
  if (got == 0 && (ssh_channel_is_closed(ch_.get()) || ssh_channel_is_eof(ch_.get()))) {
    Finish(Error::New("transfer error: sftp: the server closed the session"));
    return true;
  }
  return did;
}

// Handles every whole answer received, then queues what may be sent next.
Error SftpJob::Advance(ssh_session s) {
  while (in_.size() >= 4) {
    Cursor head(in_);
    uint32_t len = 0;
    head.U32(len);
    // A zero length leaves no type byte; an over-large one is refused before waiting for its
    // bytes.
    if (len < 1 || len > kMaxPacket) return Error::New("transfer error: sftp: bad packet length");
    if (in_.size() - 4 < len) break;
    Reply r;
    // The frame is a 4-byte length, the type at offset 4, then an id (absent for VERSION) and the
    // body; len counts everything after the length.
    r.type = static_cast<uint8_t>(in_[4]);
    std::string_view rest(in_.data() + 5, len - 1);
    if (r.type == kVersion) {
      if (st_ != kVersion) return Error::New("transfer error: sftp: unexpected version answer");
    } else {
      Cursor c(rest);
      if (!c.U32(r.id)) return Error::New("transfer error: sftp: short answer");
      rest.remove_prefix(4);
    }
    r.body = std::string(rest);
    // Drops the whole frame: a length of 9 removes 13 bytes.
    in_.erase(0, 4 + static_cast<size_t>(len));
    if (Error e = OnReply(r)) return e;
    // Stops at once when the reply ended the job; later bytes in in_ are not handled.
    if (finished) return {};
  }
  // New reads or writes are queued only while copying, after the replies above freed their slots.
  if (st_ == kCopy) return upload_ ? FillUploads() : FillDownloads();
  return {};
}

Error SftpJob::OnReply(const Reply& r) {
  std::string message;
  // Each state accepts only its expected answer, matched by waiting_ or, while copying, by
  // in_flight_. The order is VERSION, the OPEN handle, FSTAT for a download with a bar, the copy,
  // CLOSE and, for uploads, SETSTAT.
  switch (st_) {
    case kVersion: {
      if (r.type != kVersion) return Error::New("new sftp client: sftp: no version answer");
      std::string open;
      PutString(open, remote_);
      Put32(open, upload_ ? (kWriteFlag | kCreat | kTrunc) : kReadFlag);
      if (upload_) {
        Put32(open, kAttrPerm);
        Put32(open, mode_);
      } else {
        Put32(open, 0);
      }
      waiting_ = Send(kOpen, open);
      st_ = kOpened;
      return {};
    }
    case kOpened: {
      if (r.id != waiting_) return Error::New("transfer error: sftp: answer to no request");
      if (r.type == kStatus) {
        auto code = StatusCode(r.body, &message);
        if (!code.ok()) return code.error();
        return Errorf("%s remote file %s: %s", upload_ ? "create" : "open", errx::Quote(remote_),
                      StatusText(*code, message));
      }
      Cursor c(r.body);
      std::string_view h;
      if (r.type != kHandle || !c.String(h)) return Error::New("transfer error: sftp: no handle");
      handle_ = std::string(h);
      if (!progress_.empty()) {
        if (upload_) {
          struct stat st {};
          // The local file's size feeds the bar; a failed fstat leaves total_ as it was.
          if (fstat(fd_.get(), &st) == 0) total_ = st.st_size;
          auto bar =
              progressbar::NewProxyReader(progress_, std::make_shared<FdReader>(fd_.get()), total_);
          // A bar that cannot be made is left out; the transfer still runs.
          if (bar.ok()) bar_ = *bar;
        } else {
          std::string stat;
          PutString(stat, handle_);
          waiting_ = Send(kFstat, stat);
          st_ = kStat;
          return {};
        }
      }
      st_ = kCopy;
      return {};
    }
    case kStat: {
      if (r.id != waiting_) return Error::New("transfer error: sftp: answer to no request");
      Cursor c(r.body);
      uint32_t flags = 0;
      uint64_t size = 0;
      // The size is taken only from an ATTRS answer with the size flag; otherwise the bar runs
      // with total_ unchanged.
      if (r.type == kAttrs && c.U32(flags) && (flags & kAttrSize) && c.U64(size)) {
        total_ = static_cast<int64_t>(size);
      }
      chunk_ = std::make_shared<ChunkReader>();
      auto bar = progressbar::NewProxyReader(progress_, chunk_, total_);
      if (bar.ok()) bar_ = *bar;
      st_ = kCopy;
      return {};
    }
    case kCopy: {
      auto it = in_flight_.find(r.id);
      if (it == in_flight_.end()) return Error::New("transfer error: sftp: answer to no request");
      // A DATA answer is accepted only for downloads and settles its request in OnData.
      if (r.type == kData && !upload_) return OnData(r.id, r.body);
      if (r.type != kStatus) return Error::New("transfer error: sftp: unexpected answer");
      auto code = StatusCode(r.body, &message);
      if (!code.ok()) return code.error();
      in_flight_.erase(it);
      // EOF stops new reads; the close waits until every outstanding read has settled.
      if (*code == kStatusEOF && !upload_) {
        eof_ = true;
        return {};
      }
      if (*code != kStatusOK) return Errorf("transfer error: %s", StatusText(*code, message));
      return {};
    }
    case kClosing: {
      if (r.id != waiting_) return Error::New("transfer error: sftp: answer to no request");
      // An answer that is not a status counts as code 4, a failure.
      auto code = r.type == kStatus ? StatusCode(r.body, &message) : Result<uint32_t>(4u);
      if (!code.ok()) return code.error();
      if (*code != kStatusOK) {
        return Errorf("close remote file: %s", StatusText(*code, message));
      }
      if (!upload_) {
        Finish({});
        return {};
      }
      // The remote file gets the local file's permission bits (an existing file kept its own
      // on open).
      std::string set;
      PutString(set, remote_);
      Put32(set, kAttrPerm);
      Put32(set, mode_);
      waiting_ = Send(kSetstat, set);
      st_ = kChmod;
      return {};
    }
    case kChmod: {
      if (r.id != waiting_) return Error::New("transfer error: sftp: answer to no request");
      auto code = r.type == kStatus ? StatusCode(r.body, &message) : Result<uint32_t>(4u);
      if (!code.ok()) return code.error();
      if (*code != kStatusOK) return Errorf("chmod remote file: %s", StatusText(*code, message));
      Finish({});
      return {};
    }
    default:
      return Error::New("transfer error: sftp: unexpected answer");
  }
}

Error SftpJob::FillUploads() {
  std::vector<char> buf(kChunk);
  // Reads go through the bar when there is one so that its count advances. Each chunk becomes one
  // WRITE at the running offset, recorded in in_flight_ with its length.
  while (!eof_ && in_flight_.size() < limit_) {
    Result<size_t> n = bar_ ? bar_->Read(buf.data(), buf.size())
                            : FdReader(fd_.get()).Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
      break;
    }
    std::string w;
    PutString(w, handle_);
    Put64(w, offset_);
    PutString(w, std::string_view(buf.data(), *n));
    in_flight_[Send(kWrite, w)] = {offset_, static_cast<uint32_t>(*n)};
    offset_ += *n;
  }
  // The close is sent only after the local file has ended and every write has been acknowledged.
  if (eof_ && in_flight_.empty()) {
    std::string close;
    PutString(close, handle_);
    waiting_ = Send(kClose, close);
    st_ = kClosing;
  }
  return {};
}

Error SftpJob::FillDownloads() {
  // Reads are queued without knowing the size. Offsets grow by kChunk, so 16 reads cover 0 to 512
  // KiB, until an EOF status stops new ones.
  while (!eof_ && in_flight_.size() < limit_) {
    std::string rq;
    PutString(rq, handle_);
    Put64(rq, offset_);
    Put32(rq, kChunk);
    in_flight_[Send(kRead, rq)] = {offset_, kChunk};
    offset_ += kChunk;
  }
  if (eof_ && in_flight_.empty()) {
    std::string close;
    PutString(close, handle_);
    waiting_ = Send(kClose, close);
    st_ = kClosing;
  }
  return {};
}

Error SftpJob::OnData(uint32_t id, const std::string& body) {
  // Takes the request's offset and length, then forgets the request before any check.
  auto [offset, asked] = in_flight_[id];
  in_flight_.erase(id);
  Cursor c(body);
  std::string_view data;
  // An empty answer would leave a hole: only a status may say the file ended.
  if (!c.String(data) || data.empty() || data.size() > asked) {
    return Error::New("transfer error: sftp: bad data answer");
  }
  if (bar_ && chunk_) {
    // The bar counts what passes through it; the bytes are the ones received.
    chunk_->data = data;
    std::vector<char> sink(data.size());
    (void)bar_->Read(sink.data(), sink.size());
  }
  size_t off = 0;
  while (off < data.size()) {
    // pwrite at the request's own offset: answers are matched by id, so each lands in place
    // whatever order they come in.
    ssize_t w =
        pwrite(fd_.get(), data.data() + off, data.size() - off, static_cast<off_t>(offset + off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errorf("write local file: %s", std::strerror(errno));
    }
    off += static_cast<size_t>(w);
  }
  if (data.size() < asked) {
    // A short answer before the end: ask for the rest.
    std::string rq;
    PutString(rq, handle_);
    // A read at 65536 for 32768 bytes answered with 20000 bytes asks for 12768 more at 85536.
    Put64(rq, offset + data.size());
    Put32(rq, static_cast<uint32_t>(asked - data.size()));
    in_flight_[Send(kRead, rq)] = {offset + data.size(),
                                   static_cast<uint32_t>(asked - data.size())};
  }
  return {};
}

}  // namespace halyx::executor
