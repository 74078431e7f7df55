#pragma once
// The HTTP/1.1 transport under the router: a TCP listener and one thread per connection,
// with no read, write or idle time-outs and no cap on the requests of a keep-alive
// connection (some routes run for minutes). The listening socket sets SO_REUSEADDR only,
// never SO_REUSEPORT, so a second server on a port in use fails to listen.
//
// Graceful shut-down (`Shutdown`): the listener is closed, idle connections (those waiting
// for the first byte of their next request) are closed at once, and busy ones finish the
// request they are serving and are then closed; it waits for them until the context ends.
//
// The implementation is the only place that includes Boost.Beast.
//
// Thread safety: `Listen` and `Serve` run on one thread (the listener thread);
// `Shutdown` may run on any other thread at any time, also before `Serve` starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/router.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::api {

class HTTPListener {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  explicit HTTPListener(Handler handler);
  // Shuts down (waiting for busy connections as long as they take) and joins every thread.
  ~HTTPListener();
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;

  // Binds `host` ("" for every interface) and `port` (0 for a free one) and listens. The
  // error reads as Go's does: "listen tcp :32300: bind: address already in use".
  Error Listen(const std::string& host, int64_t port);
  // The bound port, after Listen.
  int Port() const;
  // Accepts and serves connections until Shutdown; then returns ErrServerClosed().
  Error Serve();
  // See the file comment. Returns the context's error when busy connections remain at its
  // end (they are left running).
  Error Shutdown(const Context& ctx);

  // What Serve returns after Shutdown: "http: Server closed".
  static const Error& ErrServerClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halyx::api
