/*
 * Builds the server's global middleware as closures that hold only read-only state: a recovery
 * wrapper that turns an escaping exception into a report on standard error and a 500, a logger
 * that times the rest of the chain and writes one info entry, a header white-list, and CORS
 * handling. Each closure either runs the rest of the chain through c.Next() or stops it with Abort
 * or AbortWithStatus. The fixed parts (the hostname, the joined method and header lists) are
 * computed once, when the middleware is built, not on each request.
 */
#include "api/middleware.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "internal/context/duration.h"
#include "internal/util/strings/strings.h"

namespace halyx::api {
namespace {

std::string Hostname() {
  // The buffer starts zeroed and gethostname may fill at most size minus one bytes, so the last
  // byte stays NUL even when a long name is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknow";
  return buf;
}

void ReportPanic(const Ctx& c, std::string_view what) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // "YYYY/MM/DD - HH:MM:SS" is 21 characters, so the 32-byte stamp always has room.
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d - %H:%M:%S", &tm);
  std::string text = std::string("[Recovery] ") + stamp + " panic recovered:\n" + c.Method() + " " +
                     c.RequestURI() + "\n\n" + std::string(what) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

HandlerFunc Recovery() {
  return [](Ctx& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      ReportPanic(c, e.what());
      // Once a body has been written, the status and headers have already gone out, so the chain
      // is only aborted.
      if (!c.Written()) c.AbortWithStatus(500);
      c.Abort();
    } catch (...) {
      ReportPanic(c, "unknown exception");
      if (!c.Written()) c.AbortWithStatus(500);
      c.Abort();
    }
  };
}

Duration LogLatency(Duration measured) {
  // The test is strictly greater, so exactly 60 s keeps its full precision; 61.7 s is logged as 61
  // s.
  if (measured > std::chrono::seconds(60)) {
    return std::chrono::duration_cast<std::chrono::seconds>(measured);
  }
  return measured;
}

HandlerFunc LoggerMiddleware(logger::FieldLoggerPtr logger) {
  auto hostname = std::make_shared<const std::string>(Hostname());
  return [logger = std::move(logger), hostname](Ctx& c) {
    std::string path = c.RequestURI();
    // The latency spans c.Next(), and with it every handler after this one.
    const auto start = std::chrono::steady_clock::now();
    c.Next();
    const Duration latency = LogLatency(std::chrono::steady_clock::now() - start);
    // The level is checked after the chain has run, so the request is served either way; only the
    // building of the fields is skipped when info is off.
    if (!logger->Enabled(logger::Level::kInfo)) return;
    // The path and the two headers are the client's own texts: marked, so that the text
    // layouts quote them where they could pass for more fields or another line.
    logger->LogWith(logger::Level::kInfo, "finished",
                    {{"hostname", *hostname},
                     {"status", c.StatusCode()},
                     {"latency", FormatDuration(latency)},
                     {"client", c.ClientIP()},
                     {"method", logger::Untrusted(c.Method())},
                     {"path", logger::Untrusted(std::move(path))},
                     {"referer", logger::Untrusted(c.GetHeader("Referer"))},
                     {"user_agent", logger::Untrusted(c.GetHeader("User-Agent"))}});
  };
}

bool WhiteListAdmits(const std::vector<std::string>& names, const HeaderList& headers) {
  // An absent header reads as "", so an empty entry in `names` would admit requests that carry no
  // header.
  const std::string app = FindHeader(headers, "x-app-name");
  return std::find(names.begin(), names.end(), app) != names.end();
}

HandlerFunc WhiteListMiddleware(std::vector<std::string> names) {
  return [names = std::move(names)](Ctx& c) {
    if (WhiteListAdmits(names, c.Request().headers)) return;
    c.String(403, "Forbidden");
    c.Abort();
  };
}

CORSConfig DefaultCORSConfig() {
  CORSConfig cfg;
  cfg.allow_all_origins = true;
  cfg.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  cfg.allow_headers = {"Origin", "Content-Length", "Content-Type"};
  cfg.allow_credentials = false;
  cfg.max_age = std::chrono::hours(12);
  return cfg;
}

HandlerFunc CORSMiddleware(CORSConfig config) {
  auto cfg = std::make_shared<const CORSConfig>(std::move(config));
  // Joined once: {"GET", "POST"} becomes "GET,POST" in every preflight answer.
  const std::string methods = strings::Join(cfg->allow_methods, ",");
  const std::string headers = strings::Join(cfg->allow_headers, ",");
  return [cfg, methods, headers](Ctx& c) {
    const std::string origin = c.GetHeader("Origin");
    if (origin.empty()) return;  // not a cross-origin request
    if (!cfg->allow_all_origins && std::find(cfg->allow_origins.begin(), cfg->allow_origins.end(),
                                             origin) == cfg->allow_origins.end()) {
      c.AbortWithStatus(403);
      return;
    }
    c.Header("Access-Control-Allow-Origin", cfg->allow_all_origins ? "*" : origin);
    // The echoed origin differs from one request to the next, so caches are told that the answer
    // depends on Origin.
    if (!cfg->allow_all_origins) c.Header("Vary", "Origin");
    if (cfg->allow_credentials) c.Header("Access-Control-Allow-Credentials", "true");
    if (c.Method() != "OPTIONS") return;
    if (!methods.empty()) c.Header("Access-Control-Allow-Methods", methods);
    if (!headers.empty()) c.Header("Access-Control-Allow-Headers", headers);
    // A zero age sends no header; the default of 12 hours is sent as "43200".
    if (cfg->max_age.count() > 0) {
      c.Header("Access-Control-Max-Age", std::to_string(cfg->max_age.count()));
    }
    // The 204 ends the chain, so a preflight never reaches the route handlers.
    c.AbortWithStatus(204);
  };
}

}  // namespace halyx::api
