#include "internal/util/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/errx/errx.h"
#include "internal/util/file/file.h"

namespace halyx::util {
namespace {

namespace fs = std::filesystem;

// A tiny HTTP/1.1 server on 127.0.0.1: one thread per connection, one request each.
class TestServer {
 public:
  // Writes the whole answer for a request path on the socket (and may linger).
  using Handler = std::function<void(const std::string& path, int fd)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<bool> stopping_{false};
  // The request heads received so far.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  static void Send(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      workers_.emplace_back([this, fd] {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        handler_(path, fd);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = file::TempDir();
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Names in the directory (temporary leftovers included).
  std::vector<std::string> Names() const { return file::ListDir(dir_).value_or({}); }

  std::string dir_;
};

const std::string kBody = [] {
  std::string s(200000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 % 251);
  return s;
}();

// Waits until the download to `dir`/out has written body bytes to its temporary file, so a
// cancel lands mid-body and not, on a loaded machine, before the answer arrived (which is a
// failed request, not a failed body). False after 30 s.
bool BodyArriving(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->path().filename().string().rfind(".out.download-", 0) == 0 &&
          fs::file_size(it->path(), size_ec) > 0 && !size_ec) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Serve(const std::string& path, int fd, TestServer* self) {
  if (path == "/pkg/halyx-1.0.tar.gz") {
    TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                             "\r\nConnection: close\r\n\r\n" + kBody);
  } else if (path == "/moved") {
    TestServer::Send(fd,
                     "HTTP/1.1 302 Found\r\nLocation: /pkg/halyx-1.0.tar.gz\r\nContent-Length: "
                     "0\r\nConnection: close\r\n\r\n");
  } else if (path == "/short") {
    // Promises more than it sends, then hangs up.
    TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kBody.substr(0, 100));
  } else if (path == "/slow") {
    // Sends part of the body, then stalls until the server stops.
    TestServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                             "\r\n\r\n" + kBody.substr(0, 1000));
    while (!self->stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else if (path == "/no-reason") {
    // A status line without a reason phrase, as every HTTP/2 answer is given to us.
    TestServer::Send(fd, "HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (path == "/teapot") {
    TestServer::Send(fd, "HTTP/1.1 418\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    TestServer::Send(
        fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  }
}

TEST_F(DownloadTest, WholeBodyAndRedirect) {
  TestServer* srv = nullptr;
  TestServer server([&](const std::string& p, int fd) { Serve(p, fd, srv); });
  srv = &server;
  for (const char* path : {"/pkg/halyx-1.0.tar.gz", "/moved"}) {
    SCOPED_TRACE(path);
    std::string dest = dir_ + "/pkg.tar.gz";
    fs::remove(dest);
    Error err = DownloadFile(Context::Background(), server.URL(path), dest);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(file::ReadContent(dest).value_or(""), kBody);
    EXPECT_EQ(Names(), std::vector<std::string>{"pkg.tar.gz"});
  }
  // The package is asked for as it is stored: no compressed transfer.
  ASSERT_FALSE(server.Requests().empty());
  for (const auto& req : server.Requests()) {
    std::string lower = req;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("accept-encoding"), std::string::npos) << req;
  }
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  TestServer* srv = nullptr;
  TestServer server([&](const std::string& p, int fd) { Serve(p, fd, srv); });
  srv = &server;
  std::string dest = dir_ + "/out";

  Error err = DownloadFile(Context::Background(), server.URL("/missing"), dest);
  EXPECT_TRUE(errx::Is(err, errx::ErrRequestURL)) << err.Message();
  EXPECT_EQ(err.Message(), "[HALYX-506001] failed to request url '" + server.URL("/missing") +
                               "', because 404 Not Found");
  EXPECT_TRUE(Names().empty());

  // The status is named with its text also when the answer gives none.
  for (auto [path, status] :
       {std::pair{"/no-reason", "404 Not Found"}, std::pair{"/teapot", "418 I'm a teapot"}}) {
    SCOPED_TRACE(path);
    err = DownloadFile(Context::Background(), server.URL(path), dest);
    EXPECT_EQ(err.Message(),
              "[HALYX-506001] failed to request url '" + server.URL(path) + "', because " + status);
  }

  err = DownloadFile(Context::Background(), server.URL("/short"), dest);
  EXPECT_TRUE(errx::Is(err, errx::ErrReadHTTPBody)) << err.Message();
  EXPECT_TRUE(Names().empty());

  err = DownloadFile(Context::Background(), "http://[::1", dest);
  EXPECT_TRUE(errx::Is(err, errx::ErrInvalidURL)) << err.Message();

  err = DownloadFile(Context::Background(), server.URL("/pkg/halyx-1.0.tar.gz"),
                     dir_ + "/no-such-dir/out");
  EXPECT_TRUE(errx::Is(err, errx::ErrCreateFile)) << err.Message();

  // A failed download leaves a file that was already there untouched.
  std::ofstream(dest) << "previous";
  err = DownloadFile(Context::Background(), server.URL("/missing"), dest);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(file::ReadContent(dest).value_or(""), "previous");
}

TEST_F(DownloadTest, CancelledMidBody) {
  TestServer* srv = nullptr;
  TestServer server([&](const std::string& p, int fd) { Serve(p, fd, srv); });
  srv = &server;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  bool arriving = false;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    arriving = BodyArriving(dir_);
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  Error err = DownloadFile(ctx, server.URL("/slow"), dir_ + "/out");
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(arriving) << "no body bytes in 30 s";
  EXPECT_TRUE(errx::Is(err, errx::ErrReadHTTPBody)) << err.Message();
  EXPECT_NE(err.Message().find("context canceled"), std::string::npos) << err.Message();
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(3));
  EXPECT_TRUE(Names().empty());

  // A deadline that passes mid-body ends the download too. The body stalls until the server
  // stops, so the deadline can be wide enough for the answer to arrive on a loaded machine.
  auto [timed, cancel_timed] = context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  err = DownloadFile(timed, server.URL("/slow"), dir_ + "/out");
  EXPECT_TRUE(errx::Is(err, errx::ErrReadHTTPBody)) << err.Message();
  EXPECT_NE(err.Message().find("context deadline exceeded"), std::string::npos) << err.Message();
  EXPECT_TRUE(Names().empty());

  // A context that has already ended downloads nothing.
  auto [done, cancel2] = context::WithCancel(Context::Background());
  cancel2();
  err = DownloadFile(done, server.URL("/pkg/halyx-1.0.tar.gz"), dir_ + "/out");
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Names().empty());
}

// Overwrites the stack below the caller, where a returned call's frame was.
[[gnu::noinline]] void ScribbleStack() {
  volatile char scratch[64 * 1024];
  for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = static_cast<char>(0xA5);
}

// A cancel runs the context's callbacks on the cancelling thread, one after the other: the
// download's own callback may run after DownloadFile has returned and its frame is gone.
// Under AddressSanitizer a callback that reached into that frame is reported here.
TEST_F(DownloadTest, CancelCallbackOutlivesTheCall) {
  TestServer* srv = nullptr;
  TestServer server([&](const std::string& p, int fd) { Serve(p, fd, srv); });
  srv = &server;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;
    // Registered first, so it runs first and holds the later callbacks back until the
    // download has returned.
    ctx.OnDone([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return returned; });
    });
    bool arriving = false;
    std::thread canceller([&, cancel = cancel] {
      arriving = BodyArriving(dir_);
      cancel();
    });
    Error err = DownloadFile(ctx, server.URL("/slow"), dir_ + "/out");
    ScribbleStack();
    {
      std::lock_guard<std::mutex> lock(mu);
      returned = true;
    }
    cv.notify_all();
    canceller.join();
    EXPECT_TRUE(arriving) << "no body bytes in 30 s";
    EXPECT_TRUE(errx::Is(err, errx::ErrReadHTTPBody)) << err.Message();
    EXPECT_TRUE(Names().empty());
  }
}

}  // namespace
}  // namespace halyx::util
