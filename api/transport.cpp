#include "api/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/errx/gofmt.h"

namespace halyx::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kHeaderLimit = HTTPListener::kHeaderLimit;
constexpr uint64_t kChunkLineLimit = HTTPListener::kChunkLineLimit;
// What one read takes from the socket at most.
constexpr size_t kReadSize = 64 * 1024;
// The read buffer holds what the parser waits on (a head, or a chunk line and a trailer, each
// within its bound) and one read more. Bodies never wait in it: they are taken out as they
// arrive, against the budget. Past this, reading is refused, whatever went wrong.
constexpr size_t kReadBufferLimit = kHeaderLimit + kChunkLineLimit + 4 + kReadSize;
// After the last answer of a connection the peer may still be sending (a refused body, a
// pipelined request). Closing with unread input sends a reset that can destroy the answer
// before the peer read it, so the rest is read and dropped for a short while first.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

std::string ErrnoText(const boost::system::error_code& ec) {
  std::string text = ec.category() == boost::system::system_category()
                         ? std::string(std::strerror(ec.value()))
                         : ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The bytes that bodies hold together.
class Budget {
 public:
  explicit Budget(uint64_t cap) : cap_(cap) {}
  bool Take(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Give(uint64_t n) { used_ -= n; }
  uint64_t Used() const { return used_.load(); }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// What one request holds of the budget; given back when the request is done.
class Hold {
 public:
  explicit Hold(Budget& budget) : budget_(budget) {}
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Grows the hold to `total` bytes; false when the budget has no room for it.
  bool Cover(uint64_t total) {
    if (total <= held_) return true;
    if (!budget_.Take(total - held_)) return false;
    held_ = total;
    return true;
  }
  void Release() {
    budget_.Give(held_);
    held_ = 0;
  }

 private:
  Budget& budget_;
  uint64_t held_ = 0;
};

// A request body that takes its memory from the budget as its bytes arrive, never ahead of
// them: a client that declares a large length and sends nothing holds nothing. The text grows
// by doubling, never past the declared length, and the budget covers its capacity (what it
// really holds); a growth the budget has no room for ends the read with `over_budget` set.
struct BudgetBody {
  struct value_type {
    std::string text;
    Hold* hold = nullptr;
    bool over_budget = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, boost::system::error_code& ec) {
      length_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::string& text = body_.text;
      const size_t extra = beast::buffer_bytes(buffers);
      const size_t need = text.size() + extra;
      if (need > text.capacity()) {
        uint64_t grown = std::max<uint64_t>(need, uint64_t{2} * text.capacity());
        if (length_) grown = std::max<uint64_t>(need, std::min<uint64_t>(grown, *length_));
        if (body_.hold == nullptr || !body_.hold->Cover(grown)) {
          body_.over_budget = true;
          ec = http::error::buffer_overflow;
          return 0;
        }
        text.reserve(static_cast<size_t>(grown));
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    boost::optional<uint64_t> length_;
  };
};

using Parser = http::request_parser<BudgetBody>;

// The framing that a chunked body's parser waits on, what it left unread in `pending`, against
// its bounds: bad_chunk for a chunk line past kChunkLineLimit, header_limit for a trailer past
// kHeaderLimit. Chunk data never waits (the body takes it as it comes), so what waits is the
// end of the last chunk's data, then a chunk line not ended yet, or the last chunk's line and
// its trailer.
boost::system::error_code PendingFraming(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  // The line's end is looked for within its bound only: a slow client costs no more per read.
  const size_t eol = pending.substr(0, kChunkLineLimit + 2).find("\r\n");
  if (eol == std::string_view::npos) {
    if (pending.size() > kChunkLineLimit) return http::error::bad_chunk;
    return {};
  }
  if (pending.size() - eol - 2 > kHeaderLimit) return http::error::header_limit;
  return {};
}

// Reads the rest of a request whose head the parser has. Beast's own read loop buffers
// whatever framing the parser waits on, without a bound (its parser bounds only the head), so
// this one looks at that framing before every read. Fails as the parser does; a peer that
// went away is partial_message.
boost::system::error_code ReadBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser) {
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (buf.size() != 0) {
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && used != 0) continue;
      if (parser.chunked()) {
        const auto data = buf.data();
        if (auto e = PendingFraming({static_cast<const char*>(data.data()), data.size()}); e) {
          return e;
        }
      }
    }
    const size_t room = std::min(kReadSize, buf.max_size() - buf.size());
    if (room == 0) return http::error::buffer_overflow;
    const size_t n = sock.read_some(buf.prepare(room), ec);
    buf.commit(n);
    if (ec == asio::error::eof) return http::error::partial_message;
    if (ec) return ec;
  }
  return {};
}

// A refusal of the request's framing: the status, or 0 when the framing is sound. Only
// exactly "chunked" is understood; anything else would be read as a request without a
// body and its body as the next request, which a server behind a proxy must never do.
int FramingStatus(const Parser::value_type& head) {
  int codings = 0;
  bool chunked = false;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++codings;
    std::string_view coding = Trim({f.value().data(), f.value().size()});
    chunked = beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
  }
  if (codings == 0) return 0;
  if (codings > 1 || !chunked) return 501;
  if (head.find(http::field::content_length) != head.end()) return 400;
  return 0;
}

// An HTTP/1.1 request names its host exactly once (RFC 9112, 3.2); an older one may not.
bool HostStated(const Parser::value_type& head) {
  if (head.version() < 11) return true;
  int hosts = 0;
  for (const auto& f : head) {
    if (f.name() == http::field::host) ++hosts;
  }
  return hosts == 1;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    case 501:
      return "501 Not Implemented: unsupported transfer encoding";
    default:
      return "503 Service Unavailable: too many request bodies in flight";
  }
}

}  // namespace

struct HTTPListener::Impl {
  // How a connection goes on after one exchange.
  enum class Next {
    kKeep,   // ready for the next request
    kClose,  // answered its last request
    kDrop,   // the peer is gone or the socket failed
  };

  Impl(Handler h, Options o)
      : handler(std::move(h)), options(std::move(o)), budget(options.bodies_in_flight) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    watch_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    {
      std::lock_guard lock(watch_mu);
      watch_stop = true;
    }
    Poke(watch_wake_fd);
    if (watcher.joinable()) watcher.join();
    if (wake_fd >= 0) ::close(wake_fd);
    if (watch_wake_fd >= 0) ::close(watch_wake_fd);
  }
  static void Poke(int fd) {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
  }

  // Starts watching `fd` for the peer's close, which calls `cancel`; the id for Unwatch.
  uint64_t Watch(int fd, CancelFunc cancel);
  void Unwatch(uint64_t id);
  void WatchLoop();
  bool WatchOnce();

  void ServeConn(uint64_t id, tcp::socket sock);
  Next Exchange(tcp::socket& sock, beast::flat_buffer& buf, const std::string& peer);
  bool AwaitRequest(tcp::socket& sock);
  void WriteError(tcp::socket& sock, int status);
  void JoinFinished();

  Handler handler;
  Options options;
  Budget budget;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;
  // Readable once shut-down began: wakes the idle connections.
  int wake_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> conns;
  std::vector<std::thread> finished;

  // The connections whose requests asked for their context, by watch id.
  struct Watched {
    int fd;
    CancelFunc cancel;
  };
  std::mutex watch_mu;
  std::map<uint64_t, Watched> watched;
  uint64_t next_watch = 0;
  bool watch_stop = false;
  int watch_wake_fd = -1;  // readable when `watched` changed or the watcher is to end
  std::thread watcher;     // started with the first watch
};

uint64_t HTTPListener::Impl::Watch(int fd, CancelFunc cancel) {
  std::lock_guard lock(watch_mu);
  const uint64_t id = ++next_watch;
  watched.emplace(id, Watched{fd, std::move(cancel)});
  if (!watcher.joinable() && watch_wake_fd >= 0) {
    try {
      watcher = std::thread(&Impl::WatchLoop, this);
    } catch (const std::system_error&) {
      // No watcher: the request runs to its end as it did before.
    }
  }
  Poke(watch_wake_fd);
  return id;
}

void HTTPListener::Impl::Unwatch(uint64_t id) {
  std::lock_guard lock(watch_mu);
  watched.erase(id);
  Poke(watch_wake_fd);
}

void HTTPListener::Impl::WatchLoop() {
  for (;;) {
    try {
      if (!WatchOnce()) return;
    } catch (const std::exception&) {
      // Out of memory for the list, say: nothing thrown here may end the process.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// One poll of the watched connections; false once the watcher is to stop.
bool HTTPListener::Impl::WatchOnce() {
  std::vector<pollfd> fds{pollfd{watch_wake_fd, POLLIN, 0}};
  std::vector<uint64_t> ids{0};
  {
    std::lock_guard lock(watch_mu);
    if (watch_stop) return false;
    for (const auto& [id, w] : watched) {
      fds.push_back(pollfd{w.fd, POLLRDHUP, 0});
      ids.push_back(id);
    }
  }
  if (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  uint64_t count = 0;
  if (fds[0].revents != 0) (void)!::read(watch_wake_fd, &count, sizeof(count));
  for (size_t i = 1; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    CancelFunc cancel;
    {
      std::lock_guard lock(watch_mu);
      // A request that ended meanwhile is no longer watched (its descriptor may be reused).
      auto it = watched.find(ids[i]);
      if (it == watched.end()) continue;
      cancel = std::move(it->second.cancel);
      watched.erase(it);
    }
    cancel();
  }
  return true;
}

HTTPListener::HTTPListener(Handler handler) : HTTPListener(std::move(handler), Options{}) {}

HTTPListener::HTTPListener(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HTTPListener::~HTTPListener() {
  // A destructor has no caller to tell; the sockets are closed and joined all the same.
  (void)Shutdown(Context::Background());
  impl_->JoinFinished();
}

const Error& HTTPListener::ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

int HTTPListener::Port() const { return impl_->port; }

uint64_t HTTPListener::BodiesHeld() const { return impl_->budget.Used(); }

Error HTTPListener::Listen(const std::string& host, int64_t port) {
  const std::string addr = host + ":" + std::to_string(port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Errorf("listen tcp %s: %s: %s", addr, op, ErrnoText(ec));
  };
  if (port < 0 || port > 65535)
    return Errorf("listen tcp %s: address %d: invalid port", addr, port);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: dual-stack when the machine has IPv6, else IPv4 alone.
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port)),
                  tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port))};
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) return Errorf("listen tcp %s: lookup %s: no such host", addr, host);
    candidates = {tcp::endpoint(a, static_cast<uint16_t>(port))};
  }
  std::unique_lock lock(impl_->mu);
  if (impl_->shutting_down) return ErrServerClosed();
  auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
  tcp::endpoint ep = candidates.back();
  for (const auto& c : candidates) {
    acc->open(c.protocol(), ec);
    if (!ec) {
      ep = c;
      break;
    }
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl_->port = acc->local_endpoint(ec).port();
  impl_->acceptor = std::move(acc);
  return {};
}

Error HTTPListener::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor) return Error::New("http: Serve called before Listen");
  for (;;) {
    s.JoinFinished();
    tcp::socket sock(s.ioc);
    boost::system::error_code ec;
    s.acceptor->accept(sock, ec);
    std::unique_lock lock(s.mu);
    if (s.shutting_down) return ErrServerClosed();
    if (ec) {
      // Out of descriptors or an aborted handshake pass; Go retries these too.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == ENOBUFS ||
          ec.value() == ENOMEM) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Errorf("accept tcp: %s", ErrnoText(ec));
    }
    sock.set_option(tcp::no_delay(true), ec);
    const uint64_t id = s.next_id++;
    try {
      // Under the lock: the thread takes itself out of `conns` only under it, at its end.
      s.conns.emplace(id, std::thread(&Impl::ServeConn, &s, id, std::move(sock)));
    } catch (const std::system_error&) {
      // No thread to serve it: the socket closes as it goes out of scope.
    }
  }
}

Error HTTPListener::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.shutting_down) {
    s.shutting_down = true;
    // Wakes the accept call; the acceptor itself is closed when the listener is destroyed.
    if (s.acceptor) ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    if (s.wake_fd >= 0) {
      const uint64_t one = 1;
      (void)!::write(s.wake_fd, &one, sizeof(one));
    }
  }
  while (!s.conns.empty()) {
    if (ctx.Done()) return ctx.Err();
    s.cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return {};
}

void HTTPListener::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

namespace {

// Reads and drops what the peer still sends, until it closes or the linger ends.
void Linger(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = sock.native_handle();
  const auto end = std::chrono::steady_clock::now() + kLinger;
  size_t dropped = 0;
  char tmp[16 * 1024];
  while (dropped < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

void HTTPListener::Impl::ServeConn(uint64_t id, tcp::socket sock) {
  // Nothing thrown here may end the process: at worst the connection closes.
  try {
    boost::system::error_code ec;
    std::string peer;
    if (auto ep = sock.remote_endpoint(ec); !ec) peer = EndpointText(ep);
    beast::flat_buffer buf(kReadBufferLimit);
    Next next = Next::kKeep;
    while ((next = Exchange(sock, buf, peer)) == Next::kKeep) {
    }
    if (next == Next::kClose) Linger(sock);
  } catch (...) {
  }
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      finished.push_back(std::move(it->second));
      conns.erase(it);
    }
    cv.notify_all();
  }
  // Closed only once out of the set: its descriptor may be reused at once.
  boost::system::error_code ec;
  sock.close(ec);
}

// Waits for the first byte of the next request; false when shut-down came first.
bool HTTPListener::Impl::AwaitRequest(tcp::socket& sock) {
  pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    // Without a wake-up descriptor, look at the flag now and then.
    int n = ::poll(fds, 2, wake_fd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) return false;
    // Input that arrived is served even when shut-down began meanwhile.
    if (n > 0 && fds[0].revents != 0) return true;
    if (shutting_down) return false;
  }
}

void HTTPListener::Impl::WriteError(tcp::socket& sock, int status) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, std::string(kContentTypeText));
  res.keep_alive(false);
  res.body() = std::string(StatusText(status));
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
}

// Reads one request, answers it, and tells how the connection goes on.
HTTPListener::Impl::Next HTTPListener::Impl::Exchange(tcp::socket& sock, beast::flat_buffer& buf,
                                                      const std::string& peer) {
  boost::system::error_code ec;
  if (buf.size() == 0) {
    if (!AwaitRequest(sock)) return Next::kDrop;
    size_t n = sock.read_some(buf.prepare(16 * 1024), ec);
    if (ec || n == 0) return Next::kDrop;
    buf.commit(n);
  }

  // A complete chunk line reaches the parser's callback; one not ended yet, PendingFraming.
  auto bound_chunk_line = [](uint64_t, beast::string_view extensions,
                             boost::system::error_code& e) {
    if (extensions.size() >= kChunkLineLimit) e = http::error::bad_chunk_extension;
  };
  Parser parser;
  parser.header_limit(static_cast<uint32_t>(kHeaderLimit));
  parser.on_chunk_header(bound_chunk_line);
  parser.body_limit(options.body_limit);
  Hold hold(budget);
  parser.get().body().hold = &hold;
  HttpRequest in;
  bool body_unread = false;
  // The status of a refusal; -1 when the peer went away mid-request.
  auto refusal = [&parser](const boost::system::error_code& e) {
    if (parser.get().body().over_budget) return 503;
    if (e == http::error::header_limit) return 431;
    if (e == http::error::body_limit) return 413;
    if (IsHttpError(e) && e != http::error::end_of_stream && e != http::error::partial_message) {
      return 400;
    }
    return -1;
  };
  int status = 0;
  try {
    http::read_header(sock, buf, parser, ec);
    if (ec) {
      status = refusal(ec);
    } else if (int framing = FramingStatus(parser.get()); framing != 0) {
      status = framing;
    } else if (!HostStated(parser.get())) {
      status = 400;
    } else {
      const auto& head = parser.get();
      in.method = std::string(head.method_string());
      in.target = std::string(head.target());
      in.headers.reserve(std::distance(head.begin(), head.end()));
      for (const auto& f : head) in.headers.emplace_back(f.name_string(), f.value());
      in.remote_addr = peer;
      if (!parser.is_done() && options.admit && !options.admit(in)) {
        body_unread = true;
      } else if (!parser.is_done()) {
        if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return Next::kDrop;
        }
        if (ec = ReadBody(sock, buf, parser); ec) status = refusal(ec);
      }
    }
  } catch (const std::length_error&) {
    status = 431;  // one header or trailer field too large for the parser's fields
  } catch (const std::bad_alloc&) {
    status = 503;
  } catch (const std::exception&) {
    status = 400;
  }
  // What the body held is free before the answer goes: a client that got it may send again.
  auto free_body = [&](std::string& body) {
    std::string().swap(body);
    hold.Release();
  };
  if (status < 0) return Next::kDrop;
  if (status > 0) {
    free_body(parser.get().body().text);
    WriteError(sock, status);
    return Next::kClose;
  }
  in.body = std::move(parser.get().body().text);
  const int fd = sock.native_handle();
  in.client_gone = [fd] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };

  // The context is made, and the connection watched, only for a handler that asks.
  std::optional<std::pair<Context, CancelFunc>> context;
  uint64_t watch_id = 0;
  in.context = [&, fd]() -> Context {
    if (!context) {
      context = context::WithCancel(Context::Background());
      watch_id = Watch(fd, context->second);
    }
    return context->first;
  };

  HttpResponse out;
  try {
    handler(in, out);
  } catch (...) {
    // The router's recovery answers handler failures; this catches only its own.
    out = HttpResponse{500, {}, ""};
  }
  if (context) {
    Unwatch(watch_id);
    context->second();
  }
  in.context = nullptr;
  free_body(in.body);

  const auto& req = parser.get();
  bool keep = req.keep_alive() && !body_unread && !shutting_down;
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  for (auto& [name, value] : out.headers) {
    if (beast::iequals(name, "Connection")) {
      if (beast::iequals(value, "close")) keep = false;
      continue;
    }
    res.insert(name, value);
  }
  const bool no_body = out.status / 100 == 1 || out.status == 204 || out.status == 304;
  if (!no_body) res.body() = std::move(out.body);
  res.keep_alive(keep);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
  http::write(sock, res, ec);
  if (ec) return Next::kDrop;
  return keep ? Next::kKeep : Next::kClose;
}

}  // namespace halyx::api
