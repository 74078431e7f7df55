#pragma once
// Test-only: small HTTP clients for the tests of the server: libcurl for ordinary requests, and a
// raw socket for exact control over one keep-alive connection.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/router.h"

namespace halyx::api::testing {

struct Reply {
  long status = 0;
  std::string body;
  HeaderList headers;
  std::string error;  // curl's error; empty on success
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The default header list is replaced, not extended, by one the caller passes, so a test can leave
// the header out.
inline Reply Fetch(int port, const std::string& method, const std::string& path,
                   const std::vector<std::string>& headers = {"x-app-name: halyxd-frontend"},
                   const std::string& body = "", long timeout_ms = 30000) {
  Reply r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without NOBODY, curl would wait for a body that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // POST and PUT get a body even when it is empty, so curl sends a zero Content-Length.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The + turns each lambda without captures into a plain function pointer, the form curl's
  // variadic setter needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        // The status line and the blank end line have no colon and are skipped. Names keep their
        // case, and values lose leading spaces and the trailing CR LF.
        std::string line(p, s * n);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
          static_cast<HeaderList*>(ud)->emplace_back(line.substr(0, colon), value);
        }
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // This is read even after a failed transfer, so a request that got no answer reports status 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// One TCP connection to 127.0.0.1 that sends raw bytes and reads answers framed by their
// Content-Length.
class RawConn {
 public:
  // A failed connect is only recorded in connected_. The receive time-out bounds each Fill, so
  // ReadAnswer and PeerClosed end after timeout_s silent seconds.
  explicit RawConn(int port, int timeout_s = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Ends the sending side (the peer reads its end) or the whole connection.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& data) {
    // True only when one send took the whole string. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of SIGPIPE.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads one whole answer: head and body. "" when the peer closed first.
  std::string ReadAnswer() {
    // Loops until the buffer holds a whole head and as many body bytes as its Content-Length,
    // which is 0 when absent. For example, a head that ends at end=96 with a Content-Length of 5
    // needs 105 bytes. Any bytes after that stay buffered for the next answer.
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        std::string head = buf_.substr(0, end);
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The search runs on a lowercase copy, so any case matches. The number is read from the
        // original at the same offset, past the 15 characters of the name and colon.
        size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) len = std::stoul(head.substr(cl + 15));
        if (buf_.size() >= end + 4 + len) {
          std::string answer = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return answer;
        }
      }
      // End of stream, an error or a time-out gives "", even with part of an answer buffered.
      if (!Fill()) return "";
    }
  }
  // True when the peer closed the connection (reads end) within the receive time-out.
  bool PeerClosed() {
    // Drains until recv returns 0 or fails. A time-out ends this with closed_ still false.
    while (Fill()) {
    }
    return closed_;
  }

 private:
  // Adds one recv to buf_. Returns false on end of stream, which also sets closed_, on an error,
  // or on a time-out.
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

}  // namespace halyx::api::testing
