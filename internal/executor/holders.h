#pragma once
// Owners of libssh sessions, keys, events and channels, OpenSSL digest contexts and file
// descriptors: each frees its resource once, on every way out. Private to this folder.
//
// Thread safety: as the resource's; a holder is used by one thread at a time.

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace halyx::executor {

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

struct EventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// Closes and frees; the session must outlive it.
struct ChannelFree {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// Frees a channel whose open was never confirmed (still pending, refused or failed). It has
// no number on the server yet, so nothing may be sent for it: closing it would send EOF and
// CLOSE for whatever channel the unset number names, another command's as likely as none.
inline void FreeUnopened(ChannelPtr& ch) {
  if (ch) ssh_channel_free(ch.release());
}

struct SshCharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using SshCharPtr = std::unique_ptr<char, SshCharFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// One file descriptor, closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd`. Returns close's result.
  int Reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace halyx::executor
