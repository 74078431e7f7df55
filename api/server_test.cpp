#include "api/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "api/handler/response.h"
#include "api/httptest.h"
#include "api/middleware.h"
#include "api/server_fixture_test.h"
#include "api/transport.h"
#include "internal/logger/logger.h"

namespace halyx::api {
namespace {

using namespace std::chrono_literals;
using servertest::kApp;
using servertest::ServerTest;
using testing::Fetch;
using testing::RawConn;
using testing::Reply;

TEST_F(ServerTest, AnswersOfTheChain) {
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string content_type;
  } rows[] = {
      {"ping", "GET", "/api/ping", kApp, 200, "pong", "text/plain; charset=utf-8"},
      {"header name in any case",
       "GET",
       "/api/ping",
       {"X-App-Name: halyxd-frontend"},
       200,
       "pong",
       "text/plain; charset=utf-8"},
      {"no app header", "GET", "/api/ping", {}, 403, "Forbidden", "text/plain; charset=utf-8"},
      {"other app", "GET", "/api/ping", {"x-app-name: other"}, 403, "Forbidden", ""},
      {"app name in other case",
       "GET",
       "/api/ping",
       {"x-app-name: Halyxd-Frontend"},
       403,
       "Forbidden",
       ""},
      {"unknown path refused first", "GET", "/nope", {}, 403, "Forbidden", ""},
      {"unknown path", "GET", "/api/nope", kApp, 404, "404 page not found",
       "text/plain; charset=utf-8"},
      {"trailing slash is another path", "GET", "/api/ping/", kApp, 404, "404 page not found", ""},
      {"method not allowed", "POST", "/api/ping", kApp, 405, "405 method not allowed",
       "text/plain; charset=utf-8"},
      {"method not allowed refused first", "DELETE", "/api/ping", {}, 403, "Forbidden", ""},
      {"handler throws", "GET", "/api/test/throw", kApp, 500, "", ""},
      {"throw after the answer keeps it", "GET", "/api/test/throw-after-answer", kApp, 200,
       "answered", ""},
      {"first answer wins", "GET", "/api/test/twice", kApp, 200, "first", ""},
      {"no answer is an empty 200", "GET", "/api/test/silent", kApp, 200, "", ""},
      {"param", "GET", "/api/test/items/abc", kApp, 200, "param abc", ""},
      {"param decoded", "GET", "/api/test/items/a%20b", kApp, 200, "param a b", ""},
      {"static beats param", "GET", "/api/test/items/special", kApp, 200, "static", ""},
      {"two params", "GET", "/api/test/items/x/parts/y", kApp, 200, "x/y", ""},
      {"empty param segment", "GET", "/api/test/items//parts/y", kApp, 404, "404 page not found",
       ""},
      {"query", "GET", "/api/test/query?a=1+2&b=%41&c", kApp, 200, "1 2|A|c", ""},
      {"query first value, bad pair skipped", "GET", "/api/test/query?a=%zz&a=x&a=y", kApp, 200,
       "x||-", ""},
      {"memory figures", "GET", "/debug/pprof/memory", kApp, 200, "",
       "application/json; charset=utf-8"},
      {"profiling refused without header", "GET", "/debug/pprof/memory", {}, 403, "Forbidden", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Reply got = Fetch(port_, r.method, r.path, r.headers);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, r.status);
    if (r.path != "/debug/pprof/memory" || r.status != 200) {
      EXPECT_EQ(got.body, r.body);
    }
    if (!r.content_type.empty()) {
      EXPECT_EQ(got.Header("Content-Type"), r.content_type);
    }
  }
  // 405 names what the path does allow.
  EXPECT_EQ(Fetch(port_, "POST", "/api/ping", kApp).Header("Allow"), "GET");
  // The server still serves after the recovered throws.
  EXPECT_EQ(Fetch(port_, "GET", "/api/ping").body, "pong");
}

TEST_F(ServerTest, EnvelopeAndUndecodableBody) {
  Reply good = Fetch(port_, "POST", "/api/test/bind", kApp, R"({"a":[1,2]})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"({"code":1,"error":"","data":{"echo":{"a":[1,2]}}})");
  EXPECT_EQ(good.Header("Content-Type"), "application/json; charset=utf-8");

  for (const std::string body : {"{not json", ""}) {
    SCOPED_TRACE(body);
    Reply bad = Fetch(port_, "POST", "/api/test/bind", kApp, body);
    EXPECT_EQ(bad.status, 400);
    auto j = nlohmann::json::parse(bad.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << bad.body;
    EXPECT_EQ(j["code"], 2);
    EXPECT_EQ(j["data"], nlohmann::json::object());
    EXPECT_EQ(j["error"].get<std::string>().rfind("parse form failed: ", 0), 0u) << bad.body;
    // Keys in the envelope's order.
    EXPECT_EQ(bad.body.rfind("{\"code\":2,\"error\":", 0), 0u) << bad.body;
  }
}

// A body nested past the bound is refused as it is read, under a key as at the top, so
// nothing copies or walks it; one at the bound is bound as ever.
TEST_F(ServerTest, BoundBodyNestingIsLimited) {
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
  };
  struct Row {
    const char* name;
    std::string body;
    long status;
  } rows[] = {{"at the bound, under a key", R"({"o":)" + nested(63) + "}", 200},
              {"one past, under a key", R"({"o":)" + nested(64) + "}", 400},
              {"far past, under a key", R"({"o":)" + nested(200000) + "}", 400},
              {"far past, at the top", nested(200000), 400}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Reply got = Fetch(port_, "POST", "/api/test/bind", kApp, r.body);
    EXPECT_EQ(got.status, r.status) << got.error;
    if (r.status == 400) {
      EXPECT_NE(got.body.find("nested deeper than 64 levels"), std::string::npos) << got.body;
    }
  }
  EXPECT_EQ(Fetch(port_, "GET", "/api/ping").body, "pong");
}

TEST_F(ServerTest, LargeBodyWithExpectContinue) {
  // curl sends "Expect: 100-continue" for a body this size and waits 1 s for the answer to it.
  std::string big = "{\"pad\":\"" + std::string(200000, 'x') + "\"}";
  Reply r = Fetch(port_, "POST", "/api/test/bind", {kApp[0], "Expect: 100-continue"}, big);
  EXPECT_EQ(r.status, 200);
  // The interim answer comes before any of the body is sent, so a client never has to wait
  // out its own delay.
  RawConn conn(port_, 5);
  ASSERT_TRUE(conn.Send(fmt::format(
      "POST /api/test/bind HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      big.size())));
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  ASSERT_TRUE(conn.Send(big));
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_F(ServerTest, CrossOrigin) {
  Reply pre =
      Fetch(port_, "OPTIONS", "/api/ping",
            {kApp[0], "Origin: http://front.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "43200");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "");

  // The white-list runs first, so a preflight without the header is refused.
  Reply refused = Fetch(port_, "OPTIONS", "/api/ping",
                        {"Origin: http://front.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "");

  Reply simple = Fetch(port_, "GET", "/api/ping", {kApp[0], "Origin: http://front.example"});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.body, "pong");
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(simple.Header("Access-Control-Allow-Methods"), "");

  Reply same = Fetch(port_, "GET", "/api/ping", kApp);
  EXPECT_EQ(same.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(ServerTest, FiftyRequestsOnOneConnection) {
  RawConn conn(port_);
  ASSERT_TRUE(conn.connected());
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(
        conn.Send("GET /api/ping HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
    std::string answer = conn.ReadAnswer();
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 4), "pong");
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(
      conn.Send("GET /api/nope HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"
                "GET /api/ping HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200", 0), 0u);
  // An HTTP/1.0 request without keep-alive closes the connection after its answer.
  ASSERT_TRUE(conn.Send("GET /api/ping HTTP/1.0\r\nx-app-name: halyxd-frontend\r\n\r\n"));
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_TRUE(conn.PeerClosed());
}

TEST_F(ServerTest, MalformedRequests) {
  struct Row {
    const char* name;
    std::string raw;
    std::string status_line;
  } rows[] = {
      {"bad escape in path", "GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not http", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"target without slash", "GET api/ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(r.raw));
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(0, r.status_line.size()), r.status_line) << answer;
    EXPECT_TRUE(conn.PeerClosed());
  }
}

// The target of an absolute form is read as a URI: its scheme in any case, its authority
// ending at the first "/", "?" or "#", and without a path it is "/". An HTTP/1.1 request states its
// host exactly once.
TEST_F(ServerTest, TargetsAndHostHeaders) {
  const std::string app = "x-app-name: halyxd-frontend\r\n";
  struct Row {
    const char* name;
    std::string raw;
    std::string status_line;
    std::string body;  // "" when not looked at
  } rows[] = {
      {"path inside the query", "GET https://evil?x=/api/ping HTTP/1.1\r\nHost: evil\r\n" + app,
       "HTTP/1.1 404 ", "404 page not found"},
      {"path inside a fragment", "GET http://evil#/api/ping HTTP/1.1\r\nHost: evil\r\n" + app,
       "HTTP/1.1 404 ", "404 page not found"},
      {"no path", "GET http://evil HTTP/1.1\r\nHost: evil\r\n" + app, "HTTP/1.1 404 ",
       "404 page not found"},
      {"a path", "GET http://evil/api/ping?x=1 HTTP/1.1\r\nHost: evil\r\n" + app, "HTTP/1.1 200 ",
       "pong"},
      {"scheme in capitals", "GET HTTP://evil/api/ping HTTP/1.1\r\nHost: evil\r\n" + app,
       "HTTP/1.1 200 ", "pong"},
      {"scheme in mixed case", "GET hTtPs://evil/api/ping HTTP/1.1\r\nHost: evil\r\n" + app,
       "HTTP/1.1 200 ", "pong"},
      {"scheme in capitals, no path", "GET HTTPS://evil HTTP/1.1\r\nHost: evil\r\n" + app,
       "HTTP/1.1 404 ", "404 page not found"},
      {"no host", "GET /api/ping HTTP/1.1\r\n" + app, "HTTP/1.1 400 ", ""},
      {"two hosts", "GET /api/ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + app, "HTTP/1.1 400 ", ""},
      {"no host in HTTP/1.0", "GET /api/ping HTTP/1.0\r\n" + app, "HTTP/1.0 200 ", "pong"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn conn(port_, 5);
    ASSERT_TRUE(conn.Send(r.raw + "\r\n"));
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(0, r.status_line.size()), r.status_line) << answer;
    if (!r.body.empty()) {
      ASSERT_GE(answer.size(), r.body.size());
      EXPECT_EQ(answer.substr(answer.size() - r.body.size()), r.body) << answer;
    }
  }
}

// Requests the parser or the framing rules refuse: each gets its 4xx or 501 alone (what
// follows on the connection is never read as a request of its own), and the service goes
// on serving.
TEST_F(ServerTest, RefusedRequestsAreAnsweredAndTheServiceGoesOn) {
  const std::string app = "x-app-name: halyxd-frontend\r\n";
  const std::string huge(65534, 'a');
  const std::string smuggled = "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + app + "\r\n";
  struct Row {
    const char* name;
    std::string raw;
    std::string status_line;
  } rows[] = {
      {"header value of 65534 bytes",
       "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", "HTTP/1.1 431 "},
      {"header name of 65534 bytes", "GET /api/ping HTTP/1.1\r\nHost: x\r\n" + huge + ": v\r\n\r\n",
       "HTTP/1.1 431 "},
      {"chunked trailer field of 65534 bytes",
       "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " + huge + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"unknown transfer coding",
       "POST /api/ping HTTP/1.1\r\nHost: x\r\n" + app + "Transfer-Encoding: gzip\r\n\r\n" +
           smuggled,
       "HTTP/1.1 501 "},
      {"chunked twice in one field",
       "POST /api/ping HTTP/1.1\r\nHost: x\r\n" + app +
           "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"chunked in two fields",
       "POST /api/ping HTTP/1.1\r\nHost: x\r\n" + app +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},  // the parser's own refusal
      {"a coding before chunked",
       "POST /api/ping HTTP/1.1\r\nHost: x\r\n" + app +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"chunked beside a length",
       "POST /api/ping HTTP/1.1\r\nHost: x\r\n" + app +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn conn(port_, 5);
    ASSERT_TRUE(conn.Send(r.raw));
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(0, r.status_line.size()), r.status_line) << answer.substr(0, 200);
    EXPECT_EQ(conn.ReadAnswer(), "");  // the smuggled request got no answer
    EXPECT_TRUE(conn.PeerClosed());
    EXPECT_EQ(Fetch(port_, "GET", "/api/ping").body, "pong");
  }

  // The sound forms beside them pass: "chunked" in any case, with a trailer.
  RawConn conn(port_, 5);
  ASSERT_TRUE(conn.Send("POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app +
                        "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n"));
  std::string answer = conn.ReadAnswer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("echo":{})"), std::string::npos) << answer;
}

// Framing that never ends is bounded like a head: each client sends a little more than the
// bound and then waits, and the refusal must come without another byte (a server that buffers
// on waits for the end forever, its memory growing with what the client sends).
TEST_F(ServerTest, FramingPastItsBoundIsRefused) {
  const std::string app = "x-app-name: halyxd-frontend\r\n";
  const std::string head =
      "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string long_ext(2 * HTTPListener::kChunkLineLimit, 'a');
  // Lines of a head or a trailer, past the head limit by more than one read.
  std::string lines;
  while (lines.size() <= HTTPListener::kHeaderLimit + 128 * 1024) {
    lines += "X-T: " + std::string(90, 't') + "\r\n";
  }
  struct Row {
    const char* name;
    std::string raw;
    std::string status_line;
  } rows[] = {
      {"chunk line without its end", head + "1;e=" + long_ext, "HTTP/1.1 400 "},
      {"chunk line after a chunk", head + "2\r\n{}\r\n1;e=" + long_ext, "HTTP/1.1 400 "},
      {"last chunk line without its end", head + "0;e=" + long_ext, "HTTP/1.1 400 "},
      {"chunk line of leading zeros", head + std::string(long_ext.size(), '0'), "HTTP/1.1 400 "},
      {"long chunk extension, line ended", head + "1;e=" + long_ext + "\r\n{\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"long extension of the last chunk, trailer ended",
       head + "2\r\n{}\r\n0;e=" + long_ext + "\r\n\r\n", "HTTP/1.1 400 "},
      {"trailer without its end", head + "2\r\n{}\r\n0\r\n" + lines, "HTTP/1.1 431 "},
      {"head without its end", "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + lines,
       "HTTP/1.1 431 "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn conn(port_, 10);
    (void)conn.Send(r.raw);  // the server may close before taking it all
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(0, r.status_line.size()), r.status_line) << answer.substr(0, 200);
    EXPECT_TRUE(conn.PeerClosed());
    EXPECT_EQ(listener_->BodiesHeld(), 0u);
  }
  EXPECT_EQ(Fetch(port_, "GET", "/api/ping").body, "pong");
}

// Chunked bodies within the bounds are served, however their framing is cut into reads:
// extensions, a trailer of many fields up to near the head limit, and a request sent a few
// bytes at a time.
TEST_F(ServerTest, ChunkedFramingWithinItsBoundIsServed) {
  const std::string app = "x-app-name: halyxd-frontend\r\n";
  const std::string head =
      "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string ext(HTTPListener::kChunkLineLimit - 100, 'e');
  std::string trailer;
  while (trailer.size() < HTTPListener::kHeaderLimit - 128 * 1024) {
    trailer += "X-T: " + std::string(90, 't') + "\r\n";
  }
  struct Row {
    const char* name;
    std::string raw;
    size_t piece;  // bytes per send
  } rows[] = {
      {"extensions", head + "4;a=1;b=\"x y\"\r\n{\"a\"\r\n3;c\r\n:1}\r\n0;d=2\r\n\r\n", 1 << 20},
      {"extensions near the bound",
       head + "4;e=" + ext + "\r\n{\"a\"\r\n3\r\n:1}\r\n0;e=" + ext + "\r\n\r\n", 1 << 20},
      {"short trailer", head + "7\r\n{\"a\":1}\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", 1 << 20},
      {"trailer near the head limit", head + "7\r\n{\"a\":1}\r\n0\r\n" + trailer + "\r\n",
       64 * 1024},
      {"sent in pieces", head + "4;a=1\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nX-A: 1\r\n\r\n", 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RawConn conn(port_, 10);
    for (size_t at = 0; at < r.raw.size(); at += r.piece) {
      ASSERT_TRUE(conn.Send(r.raw.substr(at, r.piece)));
      if (r.piece < 16) std::this_thread::sleep_for(1ms);  // let the server read each piece
    }
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"("echo":{"a":1})"), std::string::npos) << answer.substr(0, 200);
    // The connection serves its next request.
    ASSERT_TRUE(conn.Send("GET /api/ping HTTP/1.1\r\nHost: x\r\n" + app + "\r\n"));
    answer = conn.ReadAnswer();
    EXPECT_EQ(answer.substr(answer.size() - 4), "pong") << answer;
  }
}

// A client without the white-list header is refused on its header: its body is never
// read, and "100 Continue" is never promised to it.
TEST_F(ServerTest, WhiteListRunsBeforeTheBody) {
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawConn conn(port_, 5);
    ASSERT_TRUE(
        conn.Send("POST /api/test/bind HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n" +
                  expect + "\r\n{\"pad\":\""));
    std::string answer = conn.ReadAnswer();
    ASSERT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 9), "Forbidden");
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(conn.PeerClosed());
  }
}

// A transport with small body limits, to show how bodies in flight are bounded together.
class BodyBudgetTest : public ServerTest {
 protected:
  HTTPListener::Options Options() const override {
    HTTPListener::Options o = server_->ListenerOptions();
    o.body_limit = 64 * 1024;
    o.bodies_in_flight = 100 * 1024;
    return o;
  }
};

TEST_F(BodyBudgetTest, BodiesTogetherStayWithinTheBudget) {
  const std::string app = "x-app-name: halyxd-frontend\r\n";
  auto head = [&](size_t len) {
    return "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app +
           "Content-Length: " + std::to_string(len) + "\r\n\r\n";
  };
  const std::string body = "{\"pad\":\"" + std::string(60000 - 10, 'x') + "\"}";
  ASSERT_EQ(body.size(), 60000u);

  // Heads that declare bodies and send nothing more hold nothing: a body that the budget
  // has room for beside them is served.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(port_, 5));
    ASSERT_TRUE(idle.back()->Send(head(body.size())));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Reply served = Fetch(port_, "POST", "/api/test/bind", kApp, body);
    EXPECT_EQ(served.status, 200) << served.body.substr(0, 200);
  }
  EXPECT_EQ(listener_->BodiesHeld(), 0u);

  // What has arrived counts: the first holds most of the budget once its 50000 bytes are
  // read, and a second body that outgrows the rest is refused while it arrives.
  RawConn first(port_, 5);
  ASSERT_TRUE(first.Send(head(body.size()) + body.substr(0, 50000)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listener_->BodiesHeld() < 50000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(listener_->BodiesHeld(), 50000u);
  EXPECT_LE(listener_->BodiesHeld(), body.size());  // never more than the declared length
  RawConn second(port_, 5);
  (void)second.Send(head(body.size()) + body);  // the server may close before taking it all
  std::string refused = second.ReadAnswer();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused.substr(0, 200);

  // A chunked body is counted as it grows.
  RawConn chunked(port_, 5);
  std::string chunks =
      "POST /api/test/bind HTTP/1.1\r\nHost: x\r\n" + app + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) chunks += "2710\r\n" + std::string(10000, ' ') + "\r\n";
  (void)chunked.Send(chunks);
  std::string grown = chunked.ReadAnswer();
  EXPECT_EQ(grown.rfind("HTTP/1.1 503 ", 0), 0u) << grown;

  // One body alone over its own limit.
  RawConn large(port_, 5);
  ASSERT_TRUE(large.Send(head(70000)));
  std::string too_large = large.ReadAnswer();
  EXPECT_EQ(too_large.rfind("HTTP/1.1 413 ", 0), 0u) << too_large;

  // The first completes, and what it held is free again.
  ASSERT_TRUE(first.Send(body.substr(50000)));
  std::string answer = first.ReadAnswer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Reply again = Fetch(port_, "POST", "/api/test/bind", kApp, body);
    EXPECT_EQ(again.status, 200);
  }
}

TEST_F(ServerTest, SlowRequestsDoNotHoldBackOthers) {
  // Each lasts long enough that on a loaded machine all twenty start and the ping is answered
  // before the first of them ends (the last may start seconds after the first).
  std::vector<std::future<Reply>> slow;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::async(std::launch::async,
                              [this] { return Fetch(port_, "GET", "/api/test/slow?ms=8000"); }));
  }
  ASSERT_TRUE(Eventually([this] { return slow_started_ == 20; }, "20 slow requests running"))
      << slow_started_ << " running";
  Reply ping = Fetch(port_, "GET", "/api/ping");
  EXPECT_EQ(ping.body, "pong");
  for (auto& f : slow) {
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready) << "the ping waited for a slow one";
  }
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slept");
  // In parallel: all twenty take about one handler's time, not twenty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

// A handler's context ends when its client closes the connection (or only its sending side)
// while the handler runs; a client that waits for its answer leaves it running.
TEST_F(ServerTest, RequestContextEndsWhenTheClientGoes) {
  struct Row {
    const char* name;
    int ms;
    int close;  // 0 stays, 1 closes its sending side, 2 closes the connection
    bool ended;
  } rows[] = {{"client waits", 300, 0, false},
              {"client closes", 20000, 2, true},
              {"client closes its sending side", 20000, 1, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    wait_ended_ = -1;
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send("GET /api/test/wait?ms=" + std::to_string(r.ms) +
                          " HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);  // in the handler
    if (r.close == 1) conn.CloseWrite();
    if (r.close == 2) conn.Close();
    if (r.close != 2) {
      const std::string answer = conn.ReadAnswer();
      const std::string want = r.ended ? "cancelled" : "waited";
      ASSERT_GE(answer.size(), want.size());
      EXPECT_EQ(answer.substr(answer.size() - want.size()), want);
    }
    // The handler ends soon after its client, not at the end of its wait.
    while (wait_ended_ < 0 && std::chrono::steady_clock::now() - start < 15s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(wait_ended_.load(), r.ended ? 1 : 0);
    if (r.ended) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
  // A request that never asks for its context is served as ever.
  EXPECT_EQ(Fetch(port_, "GET", "/api/ping").body, "pong");
}

// ---------------------------------------------------------------------------------------
// Shut-down of the transport.

class ShutdownTest : public ServerTest {};

TEST_F(ShutdownTest, ClosesIdleAndWaitsForBusy) {
  RawConn idle(port_);
  ASSERT_TRUE(
      idle.Send("GET /api/ping HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
  ASSERT_NE(idle.ReadAnswer(), "");  // now idle on keep-alive

  RawConn busy(port_);
  ASSERT_TRUE(busy.Send(
      "GET /api/test/slow?ms=800 HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n\r\n"));
  // Busy only once its request has arrived; before that it is closed as idle.
  ASSERT_TRUE(Eventually([this] { return slow_started_ == 1; }, "the slow request running"));

  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 5s);
  Error err = listener_->Shutdown(ctx);
  EXPECT_TRUE(err.ok()) << err.Message();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 300ms);   // waited for the busy one
  EXPECT_LT(took, 4500ms);  // not the five seconds the context allows

  EXPECT_TRUE(idle.PeerClosed());
  std::string answer = busy.ReadAnswer();
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 5), "slept");
  EXPECT_TRUE(busy.PeerClosed());

  serving_.join();
  EXPECT_TRUE(errx::Is(serve_result_, HTTPListener::ErrServerClosed()));
  // No longer accepting.
  EXPECT_NE(Fetch(port_, "GET", "/api/ping").error, "");
}

// Keep-alive clients that go on sending while the server shuts down: every request that
// ran was answered, whether it arrived just before the shut-down or while it went on.
TEST_F(ShutdownTest, EveryRequestThatRanIsAnswered) {
  constexpr int kClients = 16;
  std::atomic<int> answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConn conn(port_, 10);
      if (!conn.connected()) return;
      for (;;) {
        if (!conn.Send("GET /api/test/count HTTP/1.1\r\nHost: x\r\n"
                       "x-app-name: halyxd-frontend\r\n\r\n")) {
          return;
        }
        std::string answer = conn.ReadAnswer();
        if (answer.empty()) return;
        if (answer.substr(answer.size() - 7) == "counted") ++answers;
      }
    });
  }
  // Shut down while they go on, once they have been served about two requests a client
  // (EXPECT: the shut-down below also ends the clients, which are joined).
  EXPECT_TRUE(Eventually([&] { return runs_ >= 2 * kClients; }, "requests served"))
      << runs_ << " served";
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 5s);
  Error err = listener_->Shutdown(ctx);
  EXPECT_TRUE(err.ok()) << err.Message();
  for (auto& t : clients) t.join();
  EXPECT_GT(runs_.load(), kClients);
  EXPECT_EQ(answers.load(), runs_.load());
}

TEST_F(ShutdownTest, DeadlineWithABusyRequest) {
  auto slow = std::async(std::launch::async,
                         [this] { return Fetch(port_, "GET", "/api/test/slow?ms=1500"); });
  ASSERT_TRUE(Eventually([this] { return slow_started_ == 1; }, "the slow request running"));
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 200ms);
  Error err = listener_->Shutdown(ctx);
  EXPECT_TRUE(errx::Is(err, context::DeadlineExceeded())) << err.Message();
  // The request still completes; the destructor waits for it.
  EXPECT_EQ(slow.get().body, "slept");
}

TEST(Listener, PortInUse) {
  HTTPListener first([](const HttpRequest&, HttpResponse&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
  HTTPListener second([](const HttpRequest&, HttpResponse&) {});
  Error err = second.Listen("127.0.0.1", first.Port());
  EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                               ": bind: address already in use");
}

// ---------------------------------------------------------------------------------------
// Request log.

TEST(RequestLog, OneEntryPerAnsweredRequest) {
  auto buffer = std::make_shared<logger::Buffer>();
  auto log = logger::NewLogger(buffer);
  Router router;
  router.Use(Recovery());
  router.Use(LoggerMiddleware(log));
  router.Use(WhiteListMiddleware(appWhiteList));
  router.GET("/api/ping", [](Ctx& c) { c.String(200, "pong"); });
  router.GET("/api/throw", [](Ctx&) { throw std::runtime_error("boom"); });

  auto serve = [&](std::string target, HeaderList headers) {
    HttpRequest req{"GET", std::move(target), std::move(headers), "", "10.1.2.3:5555"};
    HttpResponse resp;
    router.ServeHTTP(req, resp);
    return resp;
  };
  serve("/api/nope?x=1", {{"x-app-name", "halyxd-frontend"},
                          {"Referer", "http://front/page"},
                          {"User-Agent", "tester/1"}});
  std::string text = buffer->String();
  for (const char* want :
       {"msg=finished", "status=404", "method=GET", "path=\"/api/nope?x=1\"", "client=10.1.2.3",
        "referer=http://front/page", "user_agent=tester/1", "hostname=", "latency="}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  serve("/api/ping", {});
  EXPECT_NE(buffer->String().find("status=403"), std::string::npos);
  // A request that ends in the recovery leaves no entry.
  size_t before = buffer->String().size();
  EXPECT_EQ(serve("/api/throw", {{"x-app-name", "halyxd-frontend"}}).status, 500);
  EXPECT_EQ(buffer->String().size(), before);
}

TEST(RequestLog, LatencyAboveAMinuteIsCutToSeconds) {
  struct {
    Duration measured;
    Duration logged;
  } rows[] = {
      {std::chrono::milliseconds(75400), std::chrono::seconds(75)},
      {std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)},
      {std::chrono::seconds(60), std::chrono::seconds(60)},
      {std::chrono::nanoseconds(60'000'000'001), std::chrono::seconds(60)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(FormatDuration(r.measured));
    EXPECT_EQ(LogLatency(r.measured), r.logged);
  }
}

TEST(RouterSetup, DuplicateRouteIsAProgrammingError) {
  Router router;
  router.GET("/a/:x", [](Ctx&) {});
  EXPECT_THROW(router.GET("/a/:y", [](Ctx&) {}), std::logic_error);
  EXPECT_NO_THROW(router.POST("/a/:x", [](Ctx&) {}));
  EXPECT_THROW(router.GET("no-slash", [](Ctx&) {}), std::logic_error);
}

TEST(RouterSetup, GroupMiddlewareRunsInOrderAndAborts) {
  Router router;
  std::string trace;
  router.Use([&](Ctx& c) {
    trace += "g<";
    c.Next();
    trace += ">g";
  });
  auto grp = router.Group("/v", {[&](Ctx&) { trace += "m1"; }});
  grp.Use([&](Ctx& c) {
    trace += "m2";
    if (c.Query("stop") == "1") c.AbortWithStatus(401);
  });
  grp.GET("/x", [&](Ctx& c) {
    trace += "h";
    c.String(200, "x");
  });
  HttpResponse resp;
  router.ServeHTTP({"GET", "/v/x", {}, "", ""}, resp);
  EXPECT_EQ(trace, "g<m1m2h>g");
  EXPECT_EQ(resp.body, "x");
  trace.clear();
  router.ServeHTTP({"GET", "/v/x?stop=1", {}, "", ""}, resp);
  EXPECT_EQ(trace, "g<m1m2>g");
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "");
}

}  // namespace
}  // namespace halyx::api
