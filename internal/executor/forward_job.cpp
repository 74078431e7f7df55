/*
 * Bridges a jump host's direct-tcpip channel to a local socket end without blocking. Step first
 * opens the channel, returning false while libssh says SSH_AGAIN, then wakes the waiter. After
 * that, each Step pumps bytes both ways through two buffers capped at kBuffered. Release frees the
 * channel and socket and marks the job finished.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "internal/errx/gofmt.h"
#include "internal/executor/jobs.h"

namespace halyx::executor {

namespace {
// When a buffer holds this much, reading from its source stops until it drains.
constexpr size_t kBuffered = 1 << 20;  // per direction
}  // namespace

ForwardJob::ForwardJob(std::string host, int port, Fd sock, Fd peer_end)
    : peer(std::move(peer_end)), host_(std::move(host)), port_(port), sock_(std::move(sock)) {}

void ForwardJob::Release() {
  if (open_) {
    ch_.reset();
  } else {
    FreeUnopened(ch_);
  }
  sock_.Reset();  // closing our end tells the target session the link is gone
  lease.Reset();
  finished = true;
}

void ForwardJob::Abort(const Error& e) {
  Release();
  bool waiting = false;
  {
    std::lock_guard<std::mutex> g(mu);
    // Complete already ran after a successful open, so a later abort leaves err empty and wakes no
    // one.
    waiting = !done;
    if (waiting) err = e;
  }
  if (waiting) Complete();
}

void ForwardJob::Cancel(Conn& c) {
  // An open forward is not cut here; it runs until either side closes.
  if (!open_) Abort(context::Canceled());
}

short ForwardJob::PollEvents() const {
  short ev = 0;
  if (!sock_eof_ && to_ch_.size() < kBuffered) ev |= POLLIN;
  if (!to_sock_.empty()) ev |= POLLOUT;
  return ev;
}

bool ForwardJob::Step(Conn& c) {
  ssh_session s = c.session();
  if (!open_) {
    if (!ch_) ch_.reset(ssh_channel_new(s));
    int rc = ch_ ? ssh_channel_open_forward(ch_.get(), host_.c_str(), port_, "127.0.0.1", 22)
                 : SSH_ERROR;
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      Abort(Errorf("jump host: open channel to %s: %s", JoinHostPort(host_, port_),
                   ssh_get_error(s)));
      return true;
    }
    open_ = true;
    Complete();  // the waiter takes `peer`
    return true;
  }
  ssh_channel ch = ch_.get();
  bool did = false;
  char buf[32768];
  // channel -> socket
  while (to_sock_.size() < kBuffered) {
    int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    to_sock_.append(buf, static_cast<size_t>(n));
    did = true;
  }
  while (!to_sock_.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; any other send failure drops the
    // forward.
    ssize_t w = send(sock_.get(), to_sock_.data(), to_sock_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      Release();
      return true;
    }
    to_sock_.erase(0, static_cast<size_t>(w));
    did = true;
  }
  // socket -> channel
  while (!sock_eof_ && to_ch_.size() < kBuffered) {
    ssize_t n = recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      to_ch_.append(buf, static_cast<size_t>(n));
      did = true;
      continue;
    }
    if (n == 0) {
      sock_eof_ = true;
      did = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A recv error counts as end of input, so EOF still goes to the channel once to_ch_ is
      // flushed.
      sock_eof_ = true;
    }
    break;
  }
  while (!to_ch_.empty()) {
    uint32_t win = ssh_channel_window_size(ch);
    // Writes stay within the remote window; a zero window leaves the data buffered for a later
    // Step.
    if (win == 0) break;
    size_t len = std::min<size_t>(to_ch_.size(), win);
    int w = ssh_channel_write(ch, to_ch_.data(), static_cast<uint32_t>(len));
    if (w == SSH_ERROR) {
      Release();
      return true;
    }
    if (w <= 0) break;
    to_ch_.erase(0, static_cast<size_t>(w));
    did = true;
  }
  if (sock_eof_ && to_ch_.empty() && !ch_eof_sent_) {
    ssh_channel_send_eof(ch);
    ch_eof_sent_ = true;
  }
  // Whatever socket data is still in to_ch_ is dropped when the channel ends.
  if ((ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) && to_sock_.empty()) {
    Release();
    return true;
  }
  return did;
}

}  // namespace halyx::executor
