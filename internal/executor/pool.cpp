// The process-wide pool of connections and the pool key.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/consts/consts.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/holders.h"
#include "internal/executor/sshconn.h"

namespace halyx::executor {
namespace {

std::string Digest(const std::vector<std::string>& parts) {
  MdCtxPtr md(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
  for (const auto& p : parts) {
    uint64_t n = p.size();
    EVP_DigestUpdate(md.get(), &n, sizeof n);
    EVP_DigestUpdate(md.get(), p.data(), p.size());
  }
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < 8 && i < len; ++i) {  // 64 bits tell logins apart in one process
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

using Clock = std::chrono::steady_clock;
using Conns = std::vector<std::shared_ptr<Conn>>;

struct PoolState {
  std::mutex mu;
  std::map<std::string, Conns> conns;  // no key without a connection
  Duration idle = consts::EnvDuration("HALYX_SSH_IDLE_TIMEOUT", kDefaultIdleTimeout);
  Keepalive keepalive{kKeepaliveQuiet, kKeepaliveAnswer};
  std::condition_variable wake;  // the reaper's
  std::condition_variable reaper_ended;
  bool reaper_running = false;
  std::thread reaper;  // joined by the one that starts the next, or by CloseAll
};

PoolState& S() {
  static auto* s = new PoolState();  // never destroyed: connection threads may outlive main
  return *s;
}

// How often the reaper looks: often enough that a connection closes within a fifth of its
// idle time-out past it, never more than once a second.
Duration ReaperTick(Duration idle) {
  return std::clamp<Duration>(idle / 5, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// Whether nothing but the pool holds `c` (under the pool's lock): no executor, job or
// connection through it can reach it except by the pool.
bool Unused(const std::shared_ptr<Conn>& c) { return c.use_count() == 1 && c->Used() == 0; }

// Takes out of the pool (under its lock) the connections that broke and those unused for
// the idle time-out; forgets keys left without connections. The caller closes and drops them
// outside the lock: dropping the last reference joins a thread.
Conns SweepLocked(PoolState& s, Clock::time_point now) {
  Conns gone;
  for (auto it = s.conns.begin(); it != s.conns.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<Conn>& c) {
      bool drop = c->Broken();
      // A dial still under way is left to end: closing it would wait for it.
      if (!drop && Unused(c) && c->Ready()) {
        drop = c->UnusedFor(now, s.idle);
      } else {
        c->InUse();
      }
      if (drop) gone.push_back(c);
      return drop;
    });
    it = it->second.empty() ? s.conns.erase(it) : std::next(it);
  }
  return gone;
}

void ReaperLoop() {
  PoolState& s = S();
  std::unique_lock<std::mutex> lk(s.mu);
  while (true) {
    Conns gone = SweepLocked(s, Clock::now());
    const bool last = s.conns.empty();
    if (last) s.reaper_running = false;  // the last touch of the shared state when it ends
    lk.unlock();
    if (last) s.reaper_ended.notify_all();
    for (auto& c : gone) c->Close();
    gone.clear();
    if (last) return;
    lk.lock();
    s.wake.wait_for(lk, ReaperTick(s.idle));
  }
}

// Starts the reaper unless it runs (under the pool's lock); the ended one it replaces is
// handed back to be joined outside the lock.
std::thread StartReaperLocked(PoolState& s) {
  if (s.reaper_running) return {};
  std::thread ended = std::move(s.reaper);
  s.reaper_running = true;
  s.reaper = std::thread(ReaperLoop);
  return ended;
}

// Takes `conn` out of the pool, and its key when it was the last (under the pool's lock).
void RemoveLocked(PoolState& s, const std::shared_ptr<Conn>& conn, Conns& gone) {
  auto it = s.conns.find(conn->key());
  if (it == s.conns.end()) return;
  std::erase_if(it->second, [&](const std::shared_ptr<Conn>& c) {
    if (c != conn) return false;
    gone.push_back(c);
    return true;
  });
  if (it->second.empty()) s.conns.erase(it);
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string PoolKey(const ClientConfig& c) {
  std::string key = Sprintf("%s:%d-%s", c.host, c.port, c.user);
  key += "#" + Digest({c.password, c.key_file, c.passphrase});
  if (c.jump) {
    ClientConfig j = *c.jump;
    j.jump = nullptr;
    key += "@" + PoolKey(j);
  }
  return key;
}

Result<Slot> Pool::Acquire(const Context& ctx, const ClientConfig& cfg, bool session) {
  const std::string key = PoolKey(cfg);
  PoolState& s = S();
  std::shared_ptr<Conn> conn;
  Conns gone;  // dropped outside the lock: they join threads
  {
    std::lock_guard<std::mutex> g(s.mu);
    Conns& conns = s.conns[key];
    std::erase_if(conns, [&](const std::shared_ptr<Conn>& c) {
      if (c->Broken()) gone.push_back(c);
      return c->Broken();
    });
    for (auto& c : conns) {
      if (!session || (c->used_.load() < kSessionsPerConn && !c->SessionsPaused())) {
        conn = c;
        break;
      }
    }
    if (!conn) {
      conn = Conn::Start(cfg, key);
      conns.push_back(conn);
    }
    conn->Touch();
    if (session) conn->used_.fetch_add(1);
  }
  gone.clear();
  Slot slot(conn, session);
  Error err = conn->WaitReady(ctx);
  // A dial that failed leaves the pool now; its thread is joined with the last reference,
  // this caller's or that of another waiter on the same dial.
  if (err && conn->DialFailed()) {
    std::lock_guard<std::mutex> g(s.mu);
    RemoveLocked(s, conn, gone);
    return err;
  }
  // The connection stays (up, or still dialling for a caller that gave up): the reaper
  // watches it.
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.conns.empty()) ended = StartReaperLocked(s);
  }
  if (ended.joinable()) ended.join();
  if (err) return err;
  return slot;
}

void Pool::Drop(const std::shared_ptr<Conn>& conn) {
  PoolState& s = S();
  Conns gone;
  std::lock_guard<std::mutex> g(s.mu);
  RemoveLocked(s, conn, gone);
  // `gone` holds no last reference: the caller has one.
}

void Pool::CloseAll() {
  PoolState& s = S();
  std::map<std::string, Conns> all;
  std::thread reaper;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    all.swap(s.conns);
    s.wake.notify_all();
    s.reaper_ended.wait(lk, [&] { return !s.reaper_running; });
    reaper = std::move(s.reaper);
  }
  if (reaper.joinable()) reaper.join();
  Conns conns;
  for (auto& [k, cs] : all) {
    for (auto& c : cs) c->Close();
    conns.insert(conns.end(), cs.begin(), cs.end());
  }
  all.clear();
  // Each connection's thread is joined as its last reference goes; the jump hosts' last.
  while (!conns.empty()) conns.pop_back();
}

int Pool::Count(const ClientConfig& cfg) {
  PoolState& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.conns.find(PoolKey(cfg));
  if (it == s.conns.end()) return 0;
  int n = 0;
  for (auto& c : it->second) n += c->Broken() ? 0 : 1;
  return n;
}

int Pool::Keys() {
  PoolState& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return static_cast<int>(s.conns.size());
}

Duration Pool::IdleTimeout() {
  PoolState& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.idle;
}

void Pool::SetIdleTimeout(Duration d) {
  PoolState& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.idle = d;
  }
  s.wake.notify_all();
}

void Pool::Nudge() { S().wake.notify_all(); }

Keepalive Pool::KeepaliveTimes() {
  PoolState& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.keepalive;
}

void Pool::SetKeepalive(Keepalive k) {
  PoolState& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.keepalive = k;
}

}  // namespace halyx::executor
