// The memory that one hostile connection costs the transport: framing that never ends (a head,
// a chunk-size line, a chunked body's trailer), sent in 64 KiB pieces up to HALYX_BENCH_MIB
// (default 64) or until the server closes the connection, against a chunked body of the same
// size as the reference that the body budget bounds. Prints per shape the bytes the client got
// sent before the close, the answer's status line, and the peak resident memory of the process
// above its start (the kernel's high-water mark, reset before each shape; the client's own
// buffers are a fixed 64 KiB).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "api/transport.h"
#include "bench/common/proc_memory.h"

using namespace halyx;

using bench::ResetPeak;
using bench::StatusKB;

namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

struct Shape {
  const char* name;
  std::string start;
  // The next piece of the endless part (64 KiB).
  std::function<std::string()> piece;
  std::string end;  // sent after the pieces when the server still reads
};

}  // namespace

int main() {
  const char* env = std::getenv("HALYX_BENCH_MIB");
  const size_t mib = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 64;
  api::HTTPListener listener([](const api::HttpRequest& req, api::HttpResponse& res) {
    res.status = 200;
    res.body = std::to_string(req.body.size());
  });
  if (Error err = listener.Listen("127.0.0.1", 0); err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)listener.Serve(); });

  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string line = "X-T: " + std::string(90, 't') + "\r\n";
  auto lines = [&] {
    std::string s;
    while (s.size() + line.size() <= 64 * 1024) s += line;
    return s;
  };
  const std::string kib64(64 * 1024, 'a');
  const Shape shapes[] = {
      {"chunked body (budgeted)", head, [&] { return "10000\r\n" + kib64 + "\r\n"; }, "0\r\n\r\n"},
      {"chunk line without end", head + "1;e=", [&] { return kib64; }, ""},
      {"trailer without end", head + "1\r\na\r\n0\r\n", lines, "\r\n"},
      {"head without end", "POST /x HTTP/1.1\r\nHost: x\r\n", lines, "\r\n"},
  };
  std::printf("%-26s %12s  %-28s %s\n", "shape", "sent", "answer", "peak above start");
  for (const Shape& s : shapes) {
    ResetPeak(0);
    const long base_kb = StatusKB(0, "VmRSS");
    const int fd = Connect(listener.Port());
    size_t sent = 0;
    bool open = ::send(fd, s.start.data(), s.start.size(), MSG_NOSIGNAL) > 0;
    while (open && sent < mib << 20) {
      const std::string p = s.piece();
      open = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
      if (open) sent += p.size();
    }
    if (open) (void)::send(fd, s.end.data(), s.end.size(), MSG_NOSIGNAL);
    char buf[256] = {};
    const ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
    std::string answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(none)";
    answer = answer.substr(0, answer.find('\r'));
    const double peak_mib = (StatusKB(0, "VmHWM") - base_kb) / 1024.0;
    std::printf("%-26s %8.1f MiB  %-28s %7.1f MiB\n", s.name, sent / 1048576.0, answer.c_str(),
                peak_mib);
    ::close(fd);
  }
  (void)listener.Shutdown(Context::Background());
  serving.join();
  return 0;
}
