// The paged cluster list.
//
// Ordering by time needs the creation time of every stored cluster, and parsing every
// topology.yml on each request costs about a millisecond per cluster. So the fields the
// list shows are kept per topology file, with the file's identity (device, inode, size,
// modification and change times) taken before it was read; a file whose identity is
// unchanged is not read again. Any write to the file changes its change time, and a
// replacement by rename changes its inode, so a changed file is always read afresh. A file
// changed within the two seconds before it was looked at is not kept: a second write within
// the same timestamp tick could leave its identity unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/logic/cluster/cluster.h"
#include "internal/errx/gofmt.h"
#include "internal/metadata/metadata.h"

namespace halyx::logic {
namespace {

// What the list shows of one stored configuration.
struct Summary {
  std::string Name;
  std::string User;
  bool EnableCM = false;
  std::vector<ListItemInst> Instances;
  v1::Time CreateTime;
  std::string Comment;
};
using SummaryPtr = std::shared_ptr<const Summary>;

struct FileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{};
  timespec CTime{};

  bool operator==(const FileStamp& o) const {
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
           MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
           CTime.tv_nsec == o.CTime.tv_nsec;
  }
};

// Changed long enough before `now` that a later write shows in the stamp.
bool Settled(const FileStamp& s, const timespec& now) {
  auto before = [&](const timespec& t) { return t.tv_sec + 1 < now.tv_sec; };
  return before(s.MTime) && before(s.CTime);
}

struct Cached {
  FileStamp Stamp;
  SummaryPtr Summary;
};

std::mutex list_mu;
// By cluster name, for the data directory below; a change of the data directory (tests
// only) empties it.
std::map<std::string, Cached> list_cache;
std::string list_cache_dir;

SummaryPtr Summarise(const std::string& name, const v1::Config& cfg) {
  auto s = std::make_shared<Summary>();
  s->Name = name;
  for (const auto& server : cfg.DBServers) {
    if (server) s->Instances.push_back({server->Host, server->DBPort, server->Role});
  }
  if (cfg.Global) {
    s->User = cfg.Global->User;
    s->EnableCM = cfg.Global->EnableCM;
  }
  s->CreateTime = cfg.CreateTime;
  s->Comment = cfg.Comment;
  return s;
}

struct Stored {
  std::string Name;
  std::optional<FileStamp> Stamp;  // none: read the topology afresh
};

// The metadata store's own listing, without stamps: its answer and its error texts.
Result<std::vector<Stored>> ListStoredPlain() {
  auto names = metadata::List();
  if (!names.ok()) return names.error();
  std::vector<Stored> out;
  for (auto& name : *names) out.push_back({std::move(name), std::nullopt});
  return out;
}

// The stored clusters as metadata::List gives them (names under the data directory that
// could address a cluster and hold a topology.yml, in ascending byte order), each with the
// stamp of its topology. One stat per cluster, relative to the open data directory: the
// path walks were most of a request's cost.
Result<std::vector<Stored>> ListStored(const std::string& data) {
  int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ListStoredPlain();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return ListStoredPlain();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return ListStoredPlain();
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || !metadata::ValidateClusterName(n).ok()) continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  const std::string topology = "/" + std::string(metadata::kTopologyFile);
  std::vector<Stored> out;
  out.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, (name + topology).c_str(), &st, 0) != 0) continue;
    out.push_back(
        {std::move(name), FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}});
  }
  return out;
}

// Every stored cluster in ascending name order; the first configuration that cannot be
// read fails the whole listing.
Result<std::vector<SummaryPtr>> Summaries() {
  const std::string data = metadata::DefaultMetadata().DataDir;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto stored = ListStored(data);
  if (!stored.ok()) return stored.error();
  std::vector<SummaryPtr> out(stored->size());
  {
    std::lock_guard lock(list_mu);
    if (list_cache_dir != data) {
      list_cache.clear();
      list_cache_dir = data;
    }
    for (size_t i = 0; i < stored->size(); ++i) {
      const Stored& s = (*stored)[i];
      auto it = s.Stamp ? list_cache.find(s.Name) : list_cache.end();
      if (it != list_cache.end() && it->second.Stamp == *s.Stamp) out[i] = it->second.Summary;
    }
  }
  // The stamps were taken before these reads, so a write after them shows at the next look.
  std::vector<std::pair<std::string, Cached>> fresh;
  for (size_t i = 0; i < stored->size(); ++i) {
    if (out[i]) continue;
    const Stored& s = (*stored)[i];
    auto cfg = metadata::GetConfig(s.Name);
    if (!cfg.ok()) return cfg.error();
    out[i] = Summarise(s.Name, *cfg);
    if (s.Stamp && Settled(*s.Stamp, now)) fresh.push_back({s.Name, {*s.Stamp, out[i]}});
  }
  std::lock_guard lock(list_mu);
  if (list_cache_dir != data) return out;
  for (auto& [name, entry] : fresh) list_cache[name] = std::move(entry);
  // Clusters no longer stored leave the cache (both lists are in ascending order).
  auto next = stored->begin();
  for (auto it = list_cache.begin(); it != list_cache.end();) {
    while (next != stored->end() && next->Name < it->first) ++next;
    bool listed = next != stored->end() && next->Name == it->first;
    it = listed ? std::next(it) : list_cache.erase(it);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ListItem::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cluster_name"] = ClusterName;
  j["user"] = User;
  j["db_version"] = DBVersion;
  j["enable_cm"] = EnableCM;
  nlohmann::ordered_json insts = nlohmann::ordered_json::array();
  for (const auto& i : Instances) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["host"] = i.Host;
    e["port"] = i.Port;
    e["role"] = i.Role;
    insts.push_back(std::move(e));
  }
  j["instances"] = std::move(insts);
  j["create_time"] = CreateTime.Format();
  j["comment"] = Comment;
  j["deploy_status"] = Status ? Status->ToJSON() : nlohmann::ordered_json(nullptr);
  return j;
}

Result<ListPage> List(const std::string& order, uint64_t page, uint64_t page_size) {
  auto all = Summaries();
  if (!all.ok()) return all.error();
  std::vector<SummaryPtr>& items = *all;
  ListPage out;
  out.Total = static_cast<int64_t>(items.size());
  std::string lowered = order;
  for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lowered == "name") {
    std::sort(items.begin(), items.end(),
              [](const SummaryPtr& a, const SummaryPtr& b) { return a->Name > b->Name; });
  } else if (lowered == "time") {
    auto instant = [](const v1::Time& t) { return std::pair(t.UnixSeconds, t.Nanos); };
    std::sort(items.begin(), items.end(), [&](const SummaryPtr& a, const SummaryPtr& b) {
      return instant(a->CreateTime) > instant(b->CreateTime);
    });
  }
  // Page 0 and sizes whose products overflow give an empty page.
  uint64_t n = items.size();
  if (page == 0 || page_size == 0 || page - 1 > n / page_size) return out;
  uint64_t begin = (page - 1) * page_size;
  if (begin >= n) return out;
  uint64_t end = std::min(n, begin + std::min(page_size, n - begin));
  for (uint64_t i = begin; i < end; ++i) {
    const Summary& s = *items[i];
    ListItem item;
    item.ClusterName = s.Name;
    item.User = s.User;
    item.EnableCM = s.EnableCM;
    item.Instances = s.Instances;
    item.CreateTime = s.CreateTime;
    item.Comment = s.Comment;
    auto version = metadata::GetVersion(item.ClusterName);
    item.DBVersion = version.ok() ? Sprintf("%s %s (build %s)", version->Vendor, version->Version,
                                            version->CommitID)
                                  : "unknow";
    auto status = GetDeployStatus(item.ClusterName);
    if (status.ok()) item.Status = *status;
    out.Items.push_back(std::move(item));
  }
  return out;
}

}  // namespace halyx::logic
