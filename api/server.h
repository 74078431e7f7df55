#pragma once
// The HTTP server of halyxd.
//
// `NewHTTPServer` builds the router: the global middleware in the order Recovery,
// LoggerMiddleware (process logger), WhiteListMiddleware (`appWhiteList`) and the
// cross-origin middleware, the API routes under "/api" and the profiling routes under
// "/debug/pprof". `Serve` then runs the server until the first SIGINT or SIGTERM (or the
// end of its context):
//   1. watch SIGINT and SIGTERM;
//   2. open the key/value store, waiting while another process holds it (a signal or the
//      context's end gives up; the error is returned);
//   3. put back the stored clusters that overrides of a killed predecessor replaced before
//      their set-up began (logic::RestoreInterruptedOverrides);
//   4. a listener thread logs "start listening on 0.0.0.0:%d ..." and serves on every
//      interface (the white-list's test also runs on each header, so that a refused
//      client's body is never read: ListenerOptions); when listening fails it writes
//      "listen: %s\n" behind a date-and-time prefix on standard error and ends the
//      process with status 1;
//   5. at the first signal: stop watching (a second one ends the process at once), log
//      "shutting down gracefully, press Ctrl+C again to force", shut down within 5 s
//      (past that: fatal "Server forced to shutdown: " and the error, status 1, store left
//      to the system), log "Server exiting", close the store and return.
// Background installs are not waited for: the server owns them (its install group), and
// when one is still running at the end the process ends there, status 0, the store left to
// the system, so that nothing an install uses is destroyed under it.
//
// Thread safety: `NewHTTPServer` and `Serve` run on the main thread; the router is
// read-only once serving starts, and `ServeHTTP` may run on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/logic/cluster/cluster.h"
#include "api/router.h"
#include "api/storage/storage.h"
#include "api/transport.h"
#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::api {

struct HTTPServerOption {
  int64_t Port = 0;
  bool Debug = false;
  bool Silence = false;  // read by the logger set-up, not by the server
};

// The application names the white-list admits.
extern const std::vector<std::string> appWhiteList;

class HTTPServer {
 public:
  HTTPServer(int64_t port, bool debug, std::unique_ptr<Router> router, storage::StoragePtr db);

  // Takes the store (waiting while another process holds it), runs `store_taken` (work
  // that must not race another service on the same home), then serves the port until the
  // context ends or a signal stops it.
  Error Serve(const Context& ctx, const std::function<void()>& store_taken = {});

  // The router, for adding routes before serving (tests add their own).
  Router& router() { return *router_; }
  void ServeHTTP(const HttpRequest& request, HttpResponse& response) const {
    router_->ServeHTTP(request, response);
  }
  bool Debug() const { return debug_; }
  // The transport's settings: the white-list runs on the header, before any body is read.
  HTTPListener::Options ListenerOptions() const;

 private:
  int64_t port_;
  bool debug_;
  std::unique_ptr<Router> router_;
  storage::StoragePtr db_;
  // The background installs started through this server's routes.
  logic::InstallGroupPtr installs_ = std::make_shared<logic::InstallGroup>();
};

// Never fails.
std::unique_ptr<HTTPServer> NewHTTPServer(const HTTPServerOption& option);

}  // namespace halyx::api
