#pragma once
// The service's HTTP router: route groups, `:param` path segments, an ordered middleware
// chain that a handler may abort, and the 404 and 405 answers, which run the global
// middleware first (so the request log records them and the white-list can refuse them).
//
// A request's chain is: the global middleware (`Router::Use`), then the route's group
// middleware, then the route's handlers. Each one calls `Ctx::Next()` to run the rest of
// the chain in place, or returns and lets the chain go on; `Abort()` stops every later
// element. The answer is held in the `Ctx` and sent by the transport once the chain has
// returned, so every request is answered exactly once: the first body written wins, and a
// status committed by `AbortWithStatus` or a failed `BindJSON` stays.
//
// Paths are matched after percent-decoding; a `:name` segment matches one non-empty
// segment, and a static segment is preferred over a parameter at the same place.
//
// Thread safety: routes and middleware are registered before serving starts; after that
// `ServeHTTP` may run on any number of threads at once. A `Ctx` belongs to one request and
// one thread.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the transport read it.
struct HttpRequest {
  std::string method;
  std::string target;  // the request URI as sent: path and query
  HeaderList headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  // True once the peer has closed its side or the connection broke (empty: never). Valid
  // only while the request is being served.
  std::function<bool()> client_gone;
  // The request's context (empty: one that never ends). It is cancelled once the peer has
  // closed its side or the connection broke while the request is served, and when the
  // handler has returned. The connection is watched from the first call on, so a request
  // that never asks costs nothing. Called only on the request's own thread.
  std::function<Context()> context;
};

// The answer the transport sends.
struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// The first value of header `name` (matched without regard to case), "" when absent.
std::string FindHeader(const HeaderList& headers, std::string_view name);

class Ctx;
using HandlerFunc = std::function<void(Ctx&)>;
using HandlersChain = std::vector<HandlerFunc>;

inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";

class Ctx {
 public:
  Ctx(const HttpRequest& request, HttpResponse& response);

  // --- The request.
  const HttpRequest& Request() const { return *req_; }
  const std::string& Method() const { return req_->method; }
  // Path and query as sent.
  const std::string& RequestURI() const { return req_->target; }
  // The decoded path.
  const std::string& Path() const { return path_; }
  // The value of path parameter `name` ("" when the route has none of that name).
  std::string Param(std::string_view name) const;
  // The first value of query parameter `name`, decoded; "" or nullopt when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::string GetHeader(std::string_view name) const { return FindHeader(req_->headers, name); }
  const std::string& Body() const { return req_->body; }
  // The peer's address without the port.
  std::string ClientIP() const;
  // True once the client has gone away; long handlers look at it and give up.
  bool ClientGone() const { return req_->client_gone && req_->client_gone(); }
  // The request's context (HttpRequest::context): long steps look at it and give up once the
  // client has gone. Nothing that outlives the request may keep it.
  const Context& RequestContext();

  // --- Values carried along the chain.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // --- The chain.
  void Next();
  void Abort();
  bool IsAborted() const;

  // --- The answer.
  // Sets (replaces) a response header.
  void Header(std::string_view name, std::string value);
  // Sets the status unless one was committed or a body written.
  void Status(int code);
  // Commits `code` (no later answer changes it) and aborts the chain.
  void AbortWithStatus(int code);
  void String(int code, std::string_view text);
  void JSON(int code, const nlohmann::ordered_json& value);
  void Data(int code, std::string_view content_type, std::string body);
  int StatusCode() const { return resp_->status; }
  // True once a status was committed or a body written.
  bool Written() const { return committed_ || body_written_; }
  // Decodes the body as JSON in document order, as the routes read their bodies: nesting
  // deeper than the configuration's body bound is refused while it is read, invalid UTF-8
  // is replaced, and reading gives up when the client has gone. On failure commits status
  // 400, aborts the chain and returns the decoder's error; the handler then writes its own
  // body for that 400 answer.
  Result<nlohmann::ordered_json> BindJSON();

 private:
  friend class Router;

  const HttpRequest* req_;
  HttpResponse* resp_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any> values_;
  std::vector<const HandlerFunc*> chain_;
  std::optional<Context> context_;
  size_t index_ = 0;  // position of the running element + 1; `kAborted` once aborted
  bool committed_ = false;
  bool body_written_ = false;
};

class Router;

// A prefix and the middleware of routes registered through it. Copies are independent;
// `Use` affects only routes registered afterwards through this group (or groups made from
// it afterwards).
class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {}) const;
  void Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void PATCH(std::string_view path, HandlerFunc h) { Handle("PATCH", path, {std::move(h)}); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string prefix, HandlersChain middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: runs, in the order added, before every route and before the 404
  // and 405 answers.
  void Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {});
  // Registers a route; the same method and pattern twice is a programming error
  // (std::logic_error).
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void PATCH(std::string_view path, HandlerFunc h) { Handle("PATCH", path, {std::move(h)}); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }

  // Answers one request: the matched route, "404 page not found" (404) or "405 method not
  // allowed" (405, with an Allow header), or "400 Bad Request" for a target that cannot
  // be decoded.
  void ServeHTTP(const HttpRequest& request, HttpResponse& response) const;

 private:
  struct Segment {
    std::string text;
    bool param;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HandlersChain handlers;
  };

  static std::vector<Segment> Compile(std::string_view path);
  // Static-over-param score of a match, or nullopt.
  static std::optional<std::vector<bool>> Match(const Route& route,
                                                const std::vector<std::string>& parts);

  HandlersChain global_;
  std::vector<std::unique_ptr<Route>> routes_;
};

// Go's url.PathUnescape / QueryUnescape ('+' is a blank only in a query).
std::optional<std::string> Unescape(std::string_view text, bool query);

}  // namespace halyx::api
