#pragma once
// The HTTP/1.1 transport under the router: a TCP listener and one thread per connection,
// with no read, write or idle time-outs and no cap on the requests of a keep-alive
// connection (some routes run for minutes). The listening socket sets SO_REUSEADDR only,
// never SO_REUSEPORT, so a second server on a port in use fails to listen.
//
// Hostile input: a request the parser refuses is answered with a 4xx (400, 413, 431, or
// 501 for a transfer coding other than exactly "chunked") and its connection is closed;
// the service goes on. Framing is bounded like a head: a head, and the trailer of a chunked
// body, hold at most kHeaderLimit bytes (else 431); a chunk-size line with its extensions at
// most kChunkLineLimit (else 400). The read buffer holds only framing the parser waits on and
// one read more, never a body (bodies are taken out as they arrive, against the budget). No
// exception leaves a connection thread. The `admit` check runs on the header before any body
// byte is read; a refused request reaches the handler without its body (so the handler's own
// refusal answers and is logged) and its connection is closed. Bodies are bounded one by one
// (`body_limit`, else 413) and together (`bodies_in_flight`: the memory held by every body
// being read or served, taken as its bytes arrive, never for a length only declared; a body
// that outgrows what is left gets 503 and its connection is closed). So a connection that
// sent a head and nothing more holds nothing of it and refuses no one else.
//
// A request's context (HttpRequest::context) is cancelled when its client closes the
// connection while the handler runs: one watcher thread polls the connections of the
// requests that asked for their context.
//
// Graceful shut-down (`Shutdown`): the listener is closed, idle connections (those waiting
// for the first byte of their next request) are closed, and a connection whose request has
// arrived serves it, answers it and is then closed; it waits for them until the context
// ends. Connections decide this themselves, so shut-down never touches their sockets.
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
  // Sees a request without its body; false means the handler refuses it whatever the body.
  using Admit = std::function<bool(const HttpRequest& head)>;

  struct Options {
    Admit admit;  // empty: every request is read whole
    uint64_t body_limit = uint64_t{64} << 20;
    uint64_t bodies_in_flight = uint64_t{128} << 20;
  };

  // Go's net/http limits: heads up to 1 MB, chunk lines up to 4 KiB.
  static constexpr uint64_t kHeaderLimit = 1 << 20;
  static constexpr uint64_t kChunkLineLimit = 4096;

  explicit HTTPListener(Handler handler);
  HTTPListener(Handler handler, Options options);
  // Shuts down (waiting for busy connections as long as they take) and joins every thread.
  ~HTTPListener();
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;

  // Binds `host` ("" for every interface) and `port` (0 for a free one) and listens. The
  // error reads as Go's does: "listen tcp :32300: bind: address already in use".
  Error Listen(const std::string& host, int64_t port);
  // The bound port, after Listen.
  int Port() const;
  // The bytes that the bodies being read or served hold now (of `bodies_in_flight`).
  uint64_t BodiesHeld() const;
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
