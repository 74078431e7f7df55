// The process-wide pool of connections and the pool key.

#include <map>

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

struct Entry {
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;
};

std::mutex g_pool_mu;
std::map<std::string, std::shared_ptr<Entry>>& PoolMap() {
  static auto* m = new std::map<std::string, std::shared_ptr<Entry>>();
  return *m;
}

std::shared_ptr<Entry> EntryFor(const std::string& key) {
  std::lock_guard<std::mutex> g(g_pool_mu);
  auto& e = PoolMap()[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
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
  auto entry = EntryFor(key);
  std::shared_ptr<Conn> conn;
  std::vector<std::shared_ptr<Conn>> gone;  // destroyed outside the lock: they join threads
  {
    std::lock_guard<std::mutex> g(entry->mu);
    for (auto& c : entry->conns) {
      if (c->Broken()) gone.push_back(c);
    }
    std::erase_if(entry->conns, [](const std::shared_ptr<Conn>& c) { return c->Broken(); });
    for (auto& c : entry->conns) {
      if (!session || (c->used_.load() < kSessionsPerConn && !c->SessionsPaused())) {
        conn = c;
        break;
      }
    }
    if (!conn) {
      conn = Conn::Start(cfg, key);
      entry->conns.push_back(conn);
    }
    if (session) conn->used_.fetch_add(1);
  }
  gone.clear();
  Slot slot(conn, session);
  if (Error e = conn->WaitReady(ctx)) return e;
  return slot;
}

void Pool::Drop(const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> g(g_pool_mu);
    auto it = PoolMap().find(conn->key());
    if (it == PoolMap().end()) return;
    entry = it->second;
  }
  std::lock_guard<std::mutex> g(entry->mu);
  std::erase_if(entry->conns, [&](const std::shared_ptr<Conn>& c) { return c == conn; });
}

void Pool::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> g(g_pool_mu);
    all.swap(PoolMap());
  }
  std::vector<std::shared_ptr<Conn>> conns;
  for (auto& [k, e] : all) {
    std::lock_guard<std::mutex> g(e->mu);
    for (auto& c : e->conns) c->Close();
    conns.insert(conns.end(), e->conns.begin(), e->conns.end());
    e->conns.clear();
  }
  // Each connection's thread is joined as its last reference goes; the jump hosts' last.
  while (!conns.empty()) conns.pop_back();
}

int Pool::Count(const ClientConfig& cfg) {
  auto entry = EntryFor(PoolKey(cfg));
  std::lock_guard<std::mutex> g(entry->mu);
  int n = 0;
  for (auto& c : entry->conns) n += c->Broken() ? 0 : 1;
  return n;
}

}  // namespace halyx::executor
