/*
 * Routes HTTP requests through an ordered middleware chain. ServeHTTP turns the request target
 * into a decoded path and a raw query, splits the path into segments and tries every registered
 * route with Match. The best route is chosen by where its static segments fall, and routes whose
 * path matches under another method are gathered for the 405 Allow header. A Ctx then receives
 * pointers to the global middleware followed by the route's handlers, or by a 404 or 405 fallback,
 * and Next walks them by index. Ctx writes straight into the HttpResponse it was given, and
 * committed_ and body_written_ keep the first body or committed status.
 */
#include "api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "internal/config/v1/config.h"

namespace halyx::api {
namespace {

// Half the size_t range lies far above any chain length, so Next's loop stops and IsAborted stays
// true.
constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

// Each byte goes through tolower as unsigned char, so bytes above 127 are not passed as negative
// values.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for any non-hex character, which Unescape treats as a decoding failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips the leading '/'. The `<=` yields an empty final part after a trailing slash: "/a/" gives
// ["a", ""], "/" gives [""], and an empty path gives no parts.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Drops one trailing '/' from the prefix and adds one before a relative path. For example,
// ("/api/", "x") gives "/api/x", ("", "items") gives "/items", and ("", "") gives "/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  return out.empty() ? "/" : out;
}

}  // namespace

// Linear scan; the first header whose name matches without regard to case wins.
std::string FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

// Returns nullopt when a '%' is not followed by two hex digits. For example, "%4" fails because i
// + 2 reaches the size.
std::optional<std::string> Unescape(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte may result. A decoded "%2F" becomes a segment separator when ServeHTTP splits the
      // path.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Ctx

Ctx::Ctx(const HttpRequest& request, HttpResponse& response) : req_(&request), resp_(&response) {}

// Linear scan of the names ServeHTTP copied from the matched route; the first match wins.
std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

// Scans the raw query pair by pair and decodes only while comparing. With "a=1&&b&a=2", name "a"
// gives "1" and name "b" gives "", since a key without '=' has an empty value.
std::optional<std::string> Ctx::GetQuery(std::string_view name) const {
  std::string_view q = query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : Unescape(pair.substr(eq + 1), true);
    if (value) return value;  // a pair that does not decode is skipped, as Go does
  }
  return std::nullopt;
}

std::string Ctx::Query(std::string_view name) const { return GetQuery(name).value_or(""); }

std::string Ctx::ClientIP() const {
  const std::string& addr = req_->remote_addr;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

const Context& Ctx::RequestContext() {
  // Built on first use and cached, so the request's context function runs at most once per Ctx.
  if (!context_) context_ = req_->context ? req_->context() : Context::Background();
  return *context_;
}

const std::any* Ctx::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// index_ moves past the element before it runs. A nested Next inside h continues from the
// following element, and when h returns this loop finds everything already run, so each element
// runs once.
void Ctx::Next() {
  while (index_ < chain_.size()) {
    const HandlerFunc& h = *chain_[index_];
    ++index_;
    h(*this);
  }
}

void Ctx::Abort() { index_ = kAborted; }

bool Ctx::IsAborted() const { return index_ >= kAborted; }

// Replaces the first header with that name in place, or appends a new one.
void Ctx::Header(std::string_view name, std::string value) {
  for (auto& [k, v] : resp_->headers) {
    if (IEquals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  resp_->headers.emplace_back(std::string(name), std::move(value));
}

void Ctx::Status(int code) {
  if (!Written()) resp_->status = code;
}

// Status must run before committed_ is set, or Written would make it ignore the code.
void Ctx::AbortWithStatus(int code) {
  Status(code);
  committed_ = true;
  Abort();
}

void Ctx::Data(int code, std::string_view content_type, std::string body) {
  // Only the first body is kept. After AbortWithStatus(400), a later String(200, ...) still stores
  // its body, but Status leaves the committed 400 in place.
  if (body_written_) return;
  Status(code);
  Header("Content-Type", std::string(content_type));
  resp_->body = std::move(body);
  body_written_ = true;
}

void Ctx::String(int code, std::string_view text) {
  Data(code, kContentTypeText, std::string(text));
}

void Ctx::JSON(int code, const nlohmann::ordered_json& value) {
  // Compact output that keeps non-ASCII as is; invalid UTF-8 is replaced rather than throwing.
  Data(code, kContentTypeJSON,
       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<nlohmann::ordered_json> Ctx::BindJSON() {
  auto body = v1::ParseJSONValue(req_->body, RequestContext());
  // On failure the 400 is committed and the chain aborted, and the error is still returned so the
  // handler can write the body.
  if (!body.ok()) AbortWithStatus(400);
  return body;
}

// ---------------------------------------------------------------------------------------
// Groups and routes

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  // The child's chain copies this group's middleware and then adds its own, so later Use calls on
  // either group do not affect the other.
  HandlersChain chain = middleware_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(router_, JoinPath(prefix_, prefix), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  HandlersChain chain = middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->Handle(method, JoinPath(prefix_, path), std::move(chain));
}

RouterGroup Router::Group(std::string_view prefix, HandlersChain middleware) {
  // Normalises a prefix such as "api" to "/api".
  return RouterGroup(this, JoinPath("", prefix), std::move(middleware));
}

// Throws std::logic_error when the path does not begin with '/' or has a bare ':' segment. The
// stored text of a parameter drops the ':'.
std::vector<Router::Segment> Router::Compile(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw std::logic_error(fmt::format("route path must begin with '/': {}", path));
  }
  std::vector<Segment> segments;
  for (auto& part : SplitPath(path)) {
    bool param = !part.empty() && part.front() == ':';
    if (param && part.size() == 1) {
      throw std::logic_error(fmt::format("unnamed parameter in route {}", path));
    }
    segments.push_back({param ? part.substr(1) : part, param});
  }
  return segments;
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->segments = Compile(path);
  route->handlers = std::move(handlers);
  // Parameter segments compare equal whatever their names, so "/items/:id" and "/items/:x"
  // conflict under one method. "/items/" differs from "/items" through its extra empty segment.
  for (const auto& r : routes_) {
    if (r->method != route->method || r->segments.size() != route->segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r->segments.size() && same; ++i) {
      const auto &a = r->segments[i], &b = route->segments[i];
      same = a.param == b.param && (a.param || a.text == b.text);
    }
    if (same) {
      throw std::logic_error(fmt::format("route {} {} is already registered", method, path));
    }
  }
  routes_.push_back(std::move(route));
}

std::optional<std::vector<bool>> Router::Match(const Route& route,
                                               const std::vector<std::string>& parts) {
  if (route.segments.size() != parts.size()) return std::nullopt;
  std::vector<bool> statics(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.param) {
      // A parameter never matches an empty part, so "/items/" does not reach "/items/:id".
      if (parts[i].empty()) return std::nullopt;
    } else if (s.text != parts[i]) {
      return std::nullopt;
    }
    statics[i] = !s.param;
  }
  return statics;
}

void Router::ServeHTTP(const HttpRequest& request, HttpResponse& response) const {
  Ctx c(request, response);
  // Reset before anything is written, since Ctx writes through its pointer to this response.
  response = HttpResponse{};

  // The target is a path with an optional query; an absolute URI keeps only those. Its
  // scheme is read in any case (RFC 3986, 3.1); its authority ends at the first "/", "?" or
  // "#"; without a path the path is "/".
  std::string_view target = request.target;
  std::string absolute;
  if (IEquals(target.substr(0, 7), "http://") || IEquals(target.substr(0, 8), "https://")) {
    size_t end = target.find_first_of("/?#", target.find("//") + 2);
    if (end == std::string_view::npos) {
      target = "/";
    } else if (target[end] == '/') {
      target = target.substr(end);
    } else {
      absolute = "/" + std::string(target.substr(end));
      target = absolute;
    }
  }
  size_t qmark = target.find('?');
  std::optional<std::string> path = Unescape(target.substr(0, qmark), false);
  // Answered directly; no middleware runs for an undecodable target.
  if (target.empty() || target.front() != '/' || !path) {
    response.status = 400;
    response.headers = {{"Content-Type", std::string(kContentTypeText)}, {"Connection", "close"}};
    response.body = "400 Bad Request";
    return;
  }
  c.path_ = std::move(*path);
  if (qmark != std::string_view::npos) c.query_ = std::string(target.substr(qmark + 1));

  const std::vector<std::string> parts = SplitPath(c.path_);
  const Route* best = nullptr;
  std::vector<bool> best_score;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    auto score = Match(*r, parts);
    if (!score) continue;
    if (r->method != request.method) {
      if (std::find(allowed.begin(), allowed.end(), r->method) == allowed.end()) {
        allowed.push_back(r->method);
      }
      continue;
    }
    // vector<bool> compares lexicographically with true above false, and a tie keeps the route
    // registered first. For "/api/test/items/special", "/items/:id" scores [1,1,1,0] and
    // "/items/special" scores [1,1,1,1], so the static route wins.
    if (best == nullptr || *score > best_score) {
      best = r.get();
      best_score = std::move(*score);
    }
  }

  // The chain holds pointers into global_, the route's handlers and the local fallback, all of
  // which outlive the Next call below.
  for (const auto& h : global_) c.chain_.push_back(&h);
  // The 404 and 405 answers are written only when no middleware answered first.
  HandlerFunc fallback;
  if (best != nullptr) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      if (best->segments[i].param) c.params_.emplace_back(best->segments[i].text, parts[i]);
    }
    for (const auto& h : best->handlers) c.chain_.push_back(&h);
  } else if (!allowed.empty()) {
    std::string allow;
    // Methods are joined in the order first seen, for example "GET, POST".
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    // Set before the chain runs so middleware can read the 404 or 405 through StatusCode. The
    // fallback writes a body only if no middleware has answered.
    response.status = 405;
    fallback = [allow](Ctx& ctx) {
      if (ctx.Written()) return;
      ctx.Header("Allow", allow);
      ctx.String(405, "405 method not allowed");
    };
    c.chain_.push_back(&fallback);
  } else {
    response.status = 404;
    fallback = [](Ctx& ctx) {
      if (!ctx.Written()) ctx.String(404, "404 page not found");
    };
    c.chain_.push_back(&fallback);
  }
  c.Next();
}

}  // namespace halyx::api
