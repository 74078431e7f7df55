/*
 * Serves requests through a router that has only the logger middleware and checks that the
 * client's path, Referer and User-Agent reach the log quoted and escaped, so that they cannot add
 * fields or start a new line.
 */
#include "api/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/router.h"
#include "internal/logger/logger.h"

namespace halyx::api {
namespace {

// A client's path and headers reach the request log quoted where they could pass for
// more fields or another line.
TEST(RequestLog, ClientTextsCannotForgeFields) {
  auto buffer = std::make_shared<logger::Buffer>();
  Router router;
  router.Use(LoggerMiddleware(logger::NewLogger(buffer)));
  router.GET("/api/ping", [](Ctx& c) { c.String(200, "pong"); });

  struct Case {
    std::string target, referer, agent;
    std::vector<std::string> want;
  } cases[] = {
      {"/api/ping",
       "http://front/page",
       "tester/1",
       {" path=/api/ping ", " referer=http://front/page ", " user_agent=tester/1\n"}},
      {"/api/ping?a=b",
       "",
       "Mozilla/5.0 (X11; Linux)",
       {" path=\"/api/ping?a=b\" ", " referer= ", " user_agent=\"Mozilla/5.0 (X11; Linux)\"\n"}},
      {"/api/ping",
       "x status=500",
       "ua\ntime=x level=error msg=forged",
       {" referer=\"x status=500\" ", " user_agent=\"ua\\ntime=x level=error msg=forged\"\n"}},
      {"/api/ping", "\"q\"", "\x1b[2J", {" referer=\"\\\"q\\\"\" ", " user_agent=\"\\x1b[2J\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // The buffer keeps every earlier entry, so each case reads only what was appended after this
    // offset.
    size_t from = buffer->String().size();
    HttpRequest req{
        "GET", c.target, {{"Referer", c.referer}, {"User-Agent", c.agent}}, "", "10.1.2.3:5555"};
    HttpResponse resp;
    router.ServeHTTP(req, resp);
    std::string line = buffer->String().substr(from);
    // One entry, one line, and the real status field exactly once.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The surrounding spaces keep a forged "status=500" inside a quoted value from counting as the
    // real field.
    EXPECT_NE(line.find(" status=200 "), std::string::npos) << line;
    for (const auto& w : c.want) EXPECT_NE(line.find(w), std::string::npos) << w << " in " << line;
  }
}

}  // namespace
}  // namespace halyx::api
