#include "api/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/errx/gofmt.h"

namespace halyx::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Go's net/http limits: headers up to 1 MB. Bodies are bounded only so that one client
// cannot exhaust the memory; configurations are far smaller.
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;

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

}  // namespace

struct HTTPListener::Impl {
  struct Conn {
    int fd = -1;
    bool idle = true;
    std::thread thread;
  };

  explicit Impl(Handler h) : handler(std::move(h)) {}

  void ServeConn(uint64_t id, std::shared_ptr<Conn> conn, tcp::socket sock);
  bool Exchange(const std::shared_ptr<Conn>& conn, tcp::socket& sock, beast::flat_buffer& buf);
  void WriteError(tcp::socket& sock, int status, std::string_view text);
  void JoinFinished();

  Handler handler;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::thread> finished;
};

HTTPListener::HTTPListener(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HTTPListener::~HTTPListener() {
  Shutdown(Context::Background());
  impl_->JoinFinished();
}

const Error& HTTPListener::ErrServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

int HTTPListener::Port() const { return impl_->port; }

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
    auto conn = std::make_shared<Impl::Conn>();
    conn->fd = sock.native_handle();
    const uint64_t id = s.next_id++;
    try {
      // Made under the lock: the thread touches `conn->thread` only under it, at its end.
      conn->thread = std::thread(&Impl::ServeConn, &s, id, conn, std::move(sock));
      s.conns.emplace(id, conn);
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
    for (auto& [id, conn] : s.conns) {
      if (conn->idle) ::shutdown(conn->fd, SHUT_RDWR);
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

void HTTPListener::Impl::ServeConn(uint64_t id, std::shared_ptr<Conn> conn, tcp::socket sock) {
  beast::flat_buffer buf;
  while (Exchange(conn, sock, buf)) {
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
  std::lock_guard lock(mu);
  finished.push_back(std::move(conn->thread));
  conns.erase(id);
  cv.notify_all();
}

void HTTPListener::Impl::WriteError(tcp::socket& sock, int status, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, std::string(kContentTypeText));
  res.keep_alive(false);
  res.body() = std::string(text);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
}

// Reads one request, answers it, and tells whether the connection stays open.
bool HTTPListener::Impl::Exchange(const std::shared_ptr<Conn>& conn, tcp::socket& sock,
                                  beast::flat_buffer& buf) {
  boost::system::error_code ec;
  if (buf.size() == 0) {
    // Idle until the first byte of the next request: shut-down may close us here.
    {
      std::lock_guard lock(mu);
      if (shutting_down) return false;
      conn->idle = true;
    }
    size_t n = sock.read_some(buf.prepare(16 * 1024), ec);
    if (ec || n == 0) return false;
    buf.commit(n);
  }
  {
    std::lock_guard lock(mu);
    conn->idle = false;
  }

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  http::read_header(sock, buf, parser, ec);
  if (!ec && !parser.is_done()) {
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock, asio::buffer(kContinue.data(), kContinue.size()), ec);
    }
    if (!ec) http::read(sock, buf, parser, ec);
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      WriteError(sock, 431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      WriteError(sock, 413, "413 Request Entity Too Large");
    } else if (IsHttpError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      WriteError(sock, 400, "400 Bad Request");
    }
    return false;
  }

  http::request<http::string_body> req = parser.release();
  HttpRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  in.headers.reserve(std::distance(req.begin(), req.end()));
  for (const auto& f : req) in.headers.emplace_back(f.name_string(), f.value());
  in.body = std::move(req.body());
  {
    auto ep = sock.remote_endpoint(ec);
    if (!ec) in.remote_addr = EndpointText(ep);
  }

  HttpResponse out;
  try {
    handler(in, out);
  } catch (const std::exception&) {
    // The router's recovery answers handler failures; this catches only its own.
    out = HttpResponse{500, {}, ""};
  }

  bool keep = req.keep_alive();
  {
    std::lock_guard lock(mu);
    if (shutting_down) keep = false;
  }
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
  return !ec && keep;
}

}  // namespace halyx::api
