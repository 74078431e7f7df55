/*
 * Downloads an HTTP or HTTPS URL with libcurl into a file. DownloadFile writes the body into a
 * temporary file beside the destination and renames it only after a 200 response has been fully
 * written, synced and closed; otherwise the temporary file is removed. libcurl hands headers to
 * OnHeader, which keeps the last status line, and body chunks to OnBody, which passes them through
 * ChunkSource and, when possible, a progress-bar proxy reader before writing them. A cancel shuts
 * the sockets tracked in Sockets, OnProgress notices deadlines, and the outcome is mapped to errx
 * errors in a fixed order.
 */
#include "internal/util/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/errx/errx.h"
#include "internal/logger/logger.h"
#include "internal/progressbar/progressbar.h"
#include "internal/util/file/file.h"

namespace halyx::util {

namespace {

// Go's http.StatusText, so an answer without a reason phrase (every HTTP/2 answer) reads
// "404 Not Found" as over HTTP/1.1.
std::string StatusText(long code) {
  static const std::map<long, const char*> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  // A code without an entry gives the number and a trailing space, for example "599 ".
  return std::to_string(code) + " " + (it == kTexts.end() ? "" : it->second);
}

// path.Base of the URL's path: the last element, "/" for the root, "." when empty.
std::string LastElement(std::string path) {
  // For example, "/a/b/" gives "b", "///" gives "/", and "file" stays "file".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hands the chunks libcurl delivers to a progress-bar reader that pulls from it.
class ChunkSource : public progressbar::Reader {
 public:
  // Keeps only a view of libcurl's buffer, so it must be drained within the same OnBody call,
  // before libcurl reuses that memory.
  void Set(const char* data, size_t n) { pending_ = std::string_view(data, n); }
  // Copies at most n pending bytes and returns 0 once the chunk is used up, which ends OnBody's
  // read loop.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view pending_;
};

// The connection's sockets, so that the end of the context can cut the one in use at once;
// libcurl closes them through OnCloseSocket, which forgets them first. Once the transfer
// has finished, `finished` keeps a late cancel from touching descriptors that may have
// been reused.
struct Sockets {
  std::mutex mu;
  std::vector<curl_socket_t> fds;
  bool cut = false;
  bool finished = false;
};

struct Transfer {
  const Context* ctx = nullptr;
  std::string name;  // of the bar: the URL path's last element
  std::shared_ptr<ChunkSource> source;
  progressbar::ReaderPtr reader;  // the source, through a progress bar when bars are on
  CURL* curl = nullptr;
  int fd = -1;
  std::string tmp;
  std::string status;    // of the last response, as its status line gives it
  bool refused = false;  // a status other than 200: the body is not wanted
  bool body_started = false;
  Error write_err;

  // The connection's sockets, shared with the context's cancel callback, which may still
  // run after the call returned.
  std::shared_ptr<Sockets> sockets = std::make_shared<Sockets>();
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<Sockets*>(user);
  // Created close-on-exec, so child processes do not inherit the connection.
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  std::lock_guard<std::mutex> lock(s->mu);
  // A socket opened after a cancel is shut down at once, so a connection that libcurl starts late
  // fails immediately instead of waiting.
  if (s->cut) ::shutdown(fd, SHUT_RDWR);
  s->fds.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* s = static_cast<Sockets*>(user);
  std::lock_guard<std::mutex> lock(s->mu);
  // The socket is removed under the lock before it is closed, so CutSockets never shuts down a
  // descriptor number that has been closed and reused.
  s->fds.erase(std::remove(s->fds.begin(), s->fds.end(), fd), s->fds.end());
  return ::close(fd);
}

void CutSockets(Sockets* s) {
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->finished) return;
  s->cut = true;
  // shutdown rather than close: libcurl still owns the descriptors and closes them through
  // OnCloseSocket, while pending reads and writes fail at once.
  for (curl_socket_t fd : s->fds) ::shutdown(fd, SHUT_RDWR);
}

void Finish(Sockets* s) {
  std::lock_guard<std::mutex> lock(s->mu);
  // Taken under the same lock as CutSockets, so a cancel either completed before this point or
  // sees finished and does nothing.
  s->finished = true;
}

// Called for every header line of every response, redirects included, so the status of the final
// response wins.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found"; HTTP/2 answers "HTTP/2 404 " without a reason phrase.
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    size_t sp = line.find(' ');
    // Keeps everything after the protocol: "HTTP/1.1 404 Not Found" gives "404 Not Found", and
    // "HTTP/2 404 " gives "404". A line without a space gives an empty status.
    t->status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  // Returning the full length accepts the header; any other value would abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Checked for each chunk, so a deadline stops the body between chunks even though it cuts no
  // sockets.
  if (t->ctx->Done()) return CURL_WRITEFUNC_ERROR;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  // The body of any other status is not written. Setting refused lets DownloadFile report the
  // status rather than the write abort.
  if (code != 200) {
    t->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->body_started) {
    t->body_started = true;
    // The total stays at -1 when the length is unknown and is passed to the bar that way.
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->source = std::make_shared<ChunkSource>();
    auto proxy = progressbar::NewProxyReader(t->name, t->source, total);
    // A failed progress bar is only logged; the chunks then go straight from the source.
    if (proxy.ok()) {
      t->reader = *proxy;
    } else {
      logger::Warnf("[ignore] new progressbar failed, err: %s", proxy.error());
      t->reader = t->source;
    }
  }
  t->source->Set(data, size * n);
  char buf[64 * 1024];
  while (true) {
    // The reader may return fewer bytes than asked, so the loop keeps reading until Read gives 0.
    Result<size_t> got = t->reader->Read(buf, sizeof buf);
    if (!got.ok()) {
      t->write_err = got.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (*got == 0) break;
    const char* p = buf;
    size_t left = *got;
    while (left > 0) {
      // Partial writes are continued and EINTR is retried; the file offset advances with each
      // write.
      ssize_t w = ::write(t->fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->write_err = file::MakeSysError("write", t->tmp, errno);
        return CURL_WRITEFUNC_ERROR;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Returning the chunk length tells libcurl that the whole chunk was taken.
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer. This is how a deadline, which cuts no
  // sockets, ends it.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process, before the first handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Error DownloadFile(const Context& ctx, const std::string& url, const std::string& destination) {
  GlobalInit();
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  // The URL is parsed only to check it and to take its path for the bar's name; the transfer
  // itself uses the original string.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return errx::ErrInvalidURL.WithArgs(url);
  }
  std::string url_path;
  if (char* p = nullptr; curl_url_get(parsed.get(), CURLUPART_PATH, &p, 0) == CURLUE_OK) {
    url_path = p;
    curl_free(p);
  }
  std::string name = LastElement(url_path);

  // The body goes to a temporary name beside the destination, renamed when complete.
  size_t slash = destination.find_last_of('/');
  // "/srv/x.tgz" gives dir "/srv" and base "x.tgz", so the template is
  // "/srv/.x.tgz.download-XXXXXX". A bare "x.tgz" uses "." as its directory, and "/x" uses "/".
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : destination.substr(0, slash);
  std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".download-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  Transfer t;
  t.ctx = &ctx;
  t.name = name;
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively. Keeping it
  // in the destination's directory puts the later rename on the same file system.
  t.fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (t.fd < 0) {
    return errx::ErrCreateFile.WithArgs(destination,
                                        file::MakeSysError("open", destination, errno));
  }
  t.tmp = buf.data();
  bool keep = false;
  // Runs on every return after this point. It is destroyed after the curl handle declared below
  // and before t, so libcurl's cleanup can still reach t.sockets through OnCloseSocket.
  struct Cleanup {
    Transfer& t;
    bool& keep;
    ~Cleanup() {
      if (t.reader)
        (void)t.reader->Close();  // finishes the bar; the download's error is the answer
      if (t.fd >= 0) ::close(t.fd);
      // keep becomes true only after the rename, so any failure removes the partial file.
      if (!keep) ::unlink(t.tmp.c_str());
    }
  } cleanup{t, keep};

  logger::Infof("downloading %s ...", name);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errx::ErrRequestURL.WithArgs(url, "cannot start the HTTP client");
  t.curl = curl.get();
  // libcurl fills this with a detailed message. It must outlive curl_easy_perform, which it does
  // as a local of this frame.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only HTTP and HTTPS are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals are turned off, so libcurl can be used from threads other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls must stay on, or OnProgress could never abort the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, t.sockets.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, t.sockets.get());

  // A cancel cuts the connection at once; a deadline is seen by the progress callback.
  // The callback holds the socket state itself: a cancel running on another thread may
  // call it after RemoveOnDone, when this frame is gone.
  uint64_t watch = ctx.OnDone([sockets = t.sockets] { CutSockets(sockets.get()); });
  CURLcode rc = curl_easy_perform(c);
  // The callback is removed before the sockets are marked finished. A cancel that still runs
  // afterwards sees finished and leaves the descriptors alone.
  ctx.RemoveOnDone(watch);
  Finish(t.sockets.get());
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // The error buffer's detail is preferred over the generic text for the return code.
  std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);

  // A non-200 answer is reported as its status, even when OnBody aborted the transfer because of
  // it. For example, an HTTP/2 404 stores status "404", which has no space, so StatusText gives
  // "404 Not Found".
  if (code != 0 && code != 200 && (rc == CURLE_OK || t.refused)) {
    std::string status = t.status;
    if (status.find(' ') == std::string::npos) status = StatusText(code);
    return errx::ErrRequestURL.WithArgs(url, status);
  }
  // After a cancel or deadline, a transfer that already got a 200 or started its body counts as a
  // body read error; otherwise the request itself failed.
  if (ctx.Done()) {
    std::string why = ctx.Err().Message();
    if (t.body_started || code == 200) return errx::ErrReadHTTPBody.WithArgs(why);
    return errx::ErrRequestURL.WithArgs(url, why);
  }
  // A failed disk write or progress-bar read takes precedence over libcurl's own write-abort code.
  if (!t.write_err.ok()) return errx::ErrReadHTTPBody.WithArgs(t.write_err.Message());
  if (rc != CURLE_OK) {
    if (code == 200) return errx::ErrReadHTTPBody.WithArgs(reason);
    return errx::ErrRequestURL.WithArgs(url, reason);
  }
  // Reached only with code 0, when libcurl succeeded without recording an HTTP status; the message
  // is then "0 ".
  if (code != 200) return errx::ErrRequestURL.WithArgs(url, StatusText(code));

  // Both results are taken before reporting, so the descriptor is closed even when fsync fails. fd
  // is then set to -1 so Cleanup does not close it again.
  int synced = ::fsync(t.fd) == 0 ? 0 : errno;
  int closed = ::close(t.fd) == 0 ? 0 : errno;
  t.fd = -1;
  if (synced != 0 || closed != 0) {
    return errx::ErrReadHTTPBody.WithArgs(
        file::MakeSysError("write", t.tmp, synced != 0 ? synced : closed));
  }
  // rename replaces an existing destination in one step, so readers see either the old file or the
  // complete new one.
  if (::rename(t.tmp.c_str(), destination.c_str()) != 0) {
    return errx::ErrCreateFile.WithArgs(destination,
                                        file::MakeSysError("rename", destination, errno));
  }
  keep = true;
  logger::Info("download successfully");
  return {};
}

}  // namespace halyx::util
