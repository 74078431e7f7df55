// The records' small operations: copies, accessors, identifier allocators and the
// stored-cluster hook.

#include "internal/config/v1/config.h"

#include <atomic>

#include "internal/errx/gofmt.h"

namespace halyx::v1 {

// SaveID returns this one value for every duplicate it refuses, so callers can compare against it.
const Error ErrIDAlreadyExist = Error::New("id already exist");

// Returns the six directories in a fixed order, empty strings included, so each position always
// names the same directory.
std::vector<std::string> Global::Dirs() const {
  return {AppDir, LogDir, ToolDir, CoreFileDir, TmpDir, DataDir};
}

// A step of zero or less becomes 1, so AllocID's search always moves forward. The search starts at
// the base id.
IDAllocator::IDAllocator(std::string name, int64_t base_id, int64_t step)
    : name_(std::move(name)), base_id_(base_id), step_(step > 0 ? step : 1), next_(base_id) {}

int64_t IDAllocator::AllocID() {
  std::lock_guard<std::mutex> guard(lock_);
  // Ids are never given back, so every candidate below next_ stays taken: the search goes on
  // from there instead of from the base, and n allocations cost n steps, not n squared.
  int64_t id = next_;
  while (allocated_.count(id) != 0) id += step_;
  // Because the id is marked before it is returned, a later SaveID of the same id is refused with
  // ErrIDAlreadyExist.
  allocated_.insert(id);
  // Example with base 6001 and step 1: after SaveID(6001), the first AllocID skips 6001, returns
  // 6002 and leaves next_ at 6003.
  next_ = id + step_;
  return id;
}

Error IDAllocator::SaveID(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  // SaveID does not move next_. Ids it records at or above next_ are stepped over later by
  // AllocID's loop.
  if (!allocated_.insert(id).second) return ErrIDAlreadyExist;
  return {};
}

// With step 1, every integer from base_id upward is a candidate.
std::shared_ptr<IDAllocator> NewAllocator(std::string name, int64_t base_id) {
  return NewAllocatorWithStep(std::move(name), base_id, 1);
}

std::shared_ptr<IDAllocator> NewAllocatorWithStep(std::string name, int64_t base_id, int64_t step) {
  return std::make_shared<IDAllocator>(std::move(name), base_id, step);
}

namespace {

// Not owned. It stays null until InitIMeta runs, so GetIMeta returns null before then.
std::atomic<IMeta*> g_meta{nullptr};

// CMOption holds only strings and maps, so a member-wise copy shares nothing with the source. A
// null pointer stays null.
CMOptionPtr CopyCMOption(const CMOptionPtr& o) {
  return o ? std::make_shared<CMOption>(*o) : nullptr;
}
// A null pointer stays null; otherwise SSHOption::Copy copies the whole jump-host chain.
SSHOptionPtr CopySSH(const SSHOptionPtr& o) { return o ? o->Copy() : nullptr; }

}  // namespace

// Null server entries are skipped and repeated pairs are kept, each as (Host, User). Unreadable
// stays empty and FromRecord stays false.
StoredUse StoredUseOf(const std::string& name, const Config& stored) {
  StoredUse use{name, {}};
  for (const auto& s : stored.DBServers) {
    if (s) use.HostUsers.emplace_back(s->Host, s->User);
  }
  return use;
}

// The release store pairs with the acquire load in GetIMeta, so a reader that sees the pointer
// also sees what was written before it was installed.
void InitIMeta(IMeta* meta) { g_meta.store(meta, std::memory_order_release); }
IMeta* GetIMeta() { return g_meta.load(std::memory_order_acquire); }

SSHOptionPtr NewSSHOption() {
  auto o = std::make_shared<SSHOption>();
  o->Port = kDefaultSSHPort;
  o->User = std::string(kDefaultSSHUser);
  return o;
}

SSHOptionPtr SSHOption::Copy() const {
  // Iterative, and bounded: a chain built in code may even be a cycle.
  auto head = std::make_shared<SSHOption>();
  const SSHOption* src = this;
  SSHOption* dst = head.get();
  // Each pass copies one login, and depth counts from 0, so the copy holds the head plus at most
  // kMaxProxyDepth jump hosts. A login that is its own Proxy becomes a chain of nine records, and
  // the last has no Proxy.
  for (int depth = 0;; ++depth) {
    // isDecrypt is left out, so each new record starts with it unset.
    dst->Host = src->Host;
    dst->Port = src->Port;
    dst->User = src->User;
    dst->Password = src->Password;
    dst->KeyFile = src->KeyFile;
    dst->Passphrase = src->Passphrase;
    dst->ConnTimeout = src->ConnTimeout;
    dst->ExecTimeout = src->ExecTimeout;
    if (!src->Proxy || depth >= kMaxProxyDepth) break;
    dst->Proxy = std::make_shared<SSHOption>();
    dst = dst->Proxy.get();
    src = src->Proxy.get();
  }
  return head;
}

Config Config::Copy() const {
  Config c;
  // make_shared first copies the nested pointers, and the next two lines replace them so the copy
  // shares no login or CM settings with this configuration.
  if (Global) {
    c.Global = std::make_shared<v1::Global>(*Global);
    c.Global->SSHOption = CopySSH(Global->SSHOption);
    c.Global->CMOption = CopyCMOption(Global->CMOption);
  }
  c.DBServers.reserve(DBServers.size());
  for (const auto& s : DBServers) {
    // A null entry stays null at the same index, so positions in the two lists still match.
    if (!s) {
      c.DBServers.push_back(nullptr);
      continue;
    }
    auto n = std::make_shared<DBServer>(*s);
    n->SSHOption = CopySSH(s->SSHOption);
    c.DBServers.push_back(std::move(n));
  }
  c.DBServersGiven = DBServersGiven;
  c.CMServersGiven = CMServersGiven;
  c.CMServers.reserve(CMServers.size());
  for (const auto& s : CMServers) {
    if (!s) {
      c.CMServers.push_back(nullptr);
      continue;
    }
    auto n = std::make_shared<CMServer>(*s);
    // Each server's CMOption is copied on its own. CM servers that share the global CMOption here
    // therefore each get a separate one in the copy.
    n->CMOption = CopyCMOption(s->CMOption);
    n->SSHOption = CopySSH(s->SSHOption);
    c.CMServers.push_back(std::move(n));
  }
  c.CreateTime = CreateTime;
  c.UpdateTime = UpdateTime;
  c.Comment = Comment;
  // Allocators and nodeIDMap stay unset in c, so its first Alloc or Save call makes new ones that
  // know none of the ids used here.
  return c;
}

void Config::Prune() {
  for (auto& s : DBServers) {
    // Only the exact role "standby" matches, so "cascade_standby" and other spellings keep their
    // upstream host.
    if (s && s->Role == "standby") s->UpstreamHost.clear();
  }
}

DBServerPtr Config::GetPrimary() const {
  for (const auto& s : DBServers) {
    // Returns the stored pointer itself, so a change made through it changes this configuration.
    if (s && s->Role == "primary") return s;
  }
  return nullptr;
}

std::vector<std::string> Config::Hosts() const {
  std::vector<std::string> out;
  for (const auto& s : DBServers) {
    // Null entries are skipped, so the result can be shorter than DBServers and its indices need
    // not match.
    if (s) out.push_back(s->Host);
  }
  return out;
}

std::vector<std::string> Config::HostPorts() const {
  std::vector<std::string> out;
  for (const auto& s : DBServers) {
    if (s) out.push_back(Sprintf("%s:%d", s->Host, s->DBPort));
  }
  return out;
}

// Only missing members are made, so allocators from Tidy or an earlier call keep the ids they
// already hold. Db ids start at 6001, node and CM ids at 1, all with step 1.
void Config::initIDAllocators() {
  if (!nodeIDAllocator) nodeIDAllocator = NewAllocator("node", 1);
  if (!dbIDAllocator) dbIDAllocator = NewAllocator("db", 6001);
  if (!cmIDAllocator) cmIDAllocator = NewAllocator("cm", 1);
  if (!nodeIDMap) nodeIDMap = std::make_shared<std::map<std::string, int64_t>>();
}

// Each of these calls first makes sure the allocators exist, so they work before Tidy.
int64_t Config::AllocDBID() {
  initIDAllocators();
  return dbIDAllocator->AllocID();
}
int64_t Config::AllocCMID() {
  initIDAllocators();
  return cmIDAllocator->AllocID();
}
int64_t Config::AllocNodeID() {
  initIDAllocators();
  return nodeIDAllocator->AllocID();
}
Error Config::SaveDBID(int64_t id) {
  initIDAllocators();
  return dbIDAllocator->SaveID(id);
}
Error Config::SaveCMID(int64_t id) {
  initIDAllocators();
  return cmIDAllocator->SaveID(id);
}
Error Config::SaveNodeID(int64_t id) {
  initIDAllocators();
  return nodeIDAllocator->SaveID(id);
}

}  // namespace halyx::v1
