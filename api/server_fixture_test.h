// The test server of the API tests: the real router of NewHTTPServer and a few routes of
// its own, on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/handler/response.h"
#include "api/httptest.h"
#include "api/server.h"
#include "api/transport.h"
#include "test/testing/testing.h"

namespace halyx::api::servertest {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RawConn;
using testing::Reply;

const std::vector<std::string> kApp = {"x-app-name: halyxd-frontend"};

// The real router of NewHTTPServer plus a few routes that show the chain's behaviour,
// served on a free loopback port.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NewHTTPServer(HTTPServerOption{0, false, false});
    auto g = server_->router().Group("/api/test");
    g.GET("/throw", [](Ctx&) { throw std::runtime_error("boom"); });
    g.GET("/throw-after-answer", [](Ctx& c) {
      c.String(200, "answered");
      throw std::runtime_error("late boom");
    });
    g.POST("/bind", [](Ctx& c) {
      auto body = c.BindJSON();
      if (!body.ok()) return handler::failc(c, Wrap(body.error(), "parse form failed"));
      handler::ok(c, {{"echo", *body}});
    });
    g.GET("/slow", [this](Ctx& c) {
      ++slow_started_;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.Query("ms"))));
      c.String(200, "slept");
    });
    // Waits for its context up to ?ms=, and tells whether it ended.
    g.GET("/wait", [this](Ctx& c) {
      bool ended = c.RequestContext().WaitFor(std::chrono::milliseconds(std::stoi(c.Query("ms"))));
      wait_ended_ = ended ? 1 : 0;
      c.String(200, ended ? "cancelled" : "waited");
    });
    g.GET("/items/:id", [](Ctx& c) { c.String(200, "param " + c.Param("id")); });
    g.GET("/items/special", [](Ctx& c) { c.String(200, "static"); });
    g.GET("/items/:id/parts/:part",
          [](Ctx& c) { c.String(200, c.Param("id") + "/" + c.Param("part")); });
    g.GET("/query", [](Ctx& c) {
      c.String(200, c.Query("a") + "|" + c.Query("b") + "|" + (c.GetQuery("c") ? "c" : "-"));
    });
    g.GET("/twice", [](Ctx& c) {
      c.String(200, "first");
      c.String(201, "second");
    });
    g.GET("/silent", [](Ctx&) {});
    g.GET("/count", [this](Ctx& c) {
      ++runs_;
      c.String(200, "counted");
    });

    listener_ = std::make_unique<HTTPListener>(
        [s = server_.get()](const HttpRequest& q, HttpResponse& r) { s->ServeHTTP(q, r); },
        Options());
    Error err = listener_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(err.ok()) << err.Message();
    port_ = listener_->Port();
    serving_ = std::thread([this] { serve_result_ = listener_->Serve(); });
  }
  // Polls `done` until it holds; fails naming `what` when 30 s pass first. A test waits on
  // what it needs (a request in its handler) rather than sleeping, since a loaded machine
  // may take far longer than any fixed sleep to get a request there.
  static ::testing::AssertionResult Eventually(const std::function<bool()>& done,
                                               const std::string& what) {
    if (halyx::testing::Eventually(done, 30s, 5ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still not after 30 s: " << what;
  }

  // The server's own settings unless a test narrows them.
  virtual HTTPListener::Options Options() const { return server_->ListenerOptions(); }

  void TearDown() override {
    if (listener_) (void)listener_->Shutdown(Context::Background());
    if (serving_.joinable()) serving_.join();
    listener_.reset();
  }

  std::unique_ptr<HTTPServer> server_;
  std::unique_ptr<HTTPListener> listener_;
  std::thread serving_;
  Error serve_result_;
  int port_ = 0;
  std::atomic<int> runs_{0};
  // How many /slow handlers have begun.
  std::atomic<int> slow_started_{0};
  // Whether the last /wait handler saw its context end (1) or waited it out (0); -1 before.
  std::atomic<int> wait_ended_{-1};
};

}  // namespace halyx::api::servertest
