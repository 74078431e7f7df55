#pragma once
// The global middleware of the server, in the order the server adds them: `Recovery`
// (a handler's exception becomes HTTP 500 with an empty body), `LoggerMiddleware` (one
// "finished" entry per answered request), `WhiteListMiddleware` (403 "Forbidden" unless
// "x-app-name" names an admitted application) and `CORSMiddleware` (cross-origin headers
// and preflight answers).
//
// Thread safety: the functions returned hold only read-only state and may run on any
// number of requests at once.

#include <chrono>
#include <string>
#include <vector>

#include "api/router.h"
#include "internal/context/context.h"
#include "internal/context/duration.h"
#include "internal/logger/logger.h"

namespace halyx::api {

// Runs the rest of the chain; an exception thrown there is written to standard error
// with the request line and, unless a body was already written, answered with HTTP 500
// and an empty body. The server goes on serving.
HandlerFunc Recovery();

// After the rest of the chain, logs at info level "finished" with the fields "hostname"
// (read once, "unknow" when it cannot be read), "status", "latency", "client", "method",
// "path" (the request URI, query included), "referer" and "user_agent".
HandlerFunc LoggerMiddleware(logger::FieldLoggerPtr logger);
// The "latency" field: as measured up to 60 s, cut down to whole seconds above.
Duration LogLatency(Duration measured);

// Admits a request whose "x-app-name" header (first value; absent means "") equals one
// of `names` exactly; answers any other with 403 "Forbidden" and aborts the chain.
HandlerFunc WhiteListMiddleware(std::vector<std::string> names);
// The white-list's test, on the headers alone (the transport runs it before reading a body).
bool WhiteListAdmits(const std::vector<std::string>& names, const HeaderList& headers);

struct CORSConfig {
  bool allow_all_origins = false;
  std::vector<std::string> allow_origins;  // used when not all are allowed
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{0};
};

// The service's settings: every origin; GET, POST, PUT, PATCH, DELETE, HEAD and OPTIONS;
// request headers Origin, Content-Length and Content-Type; no credentials; preflight
// answers cached for 12 hours.
CORSConfig DefaultCORSConfig();

// A request without "Origin" passes untouched. One from an origin that is not allowed is
// answered 403. A preflight (OPTIONS) gets the allow headers and 204, and the chain ends;
// any other request gets "Access-Control-Allow-Origin" and goes on.
HandlerFunc CORSMiddleware(CORSConfig config);

}  // namespace halyx::api
