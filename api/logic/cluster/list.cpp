// The paged cluster list. Ordering by time needs the creation time of every stored
// cluster; what the list shows of each is kept while its topology file stays unchanged.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/logic/cluster/cluster.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/kept.h"
#include "internal/metadata/metadata.h"
#include "internal/util/strings/strings.h"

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

Summary Summarise(const std::string& name, const v1::Config& cfg) {
  Summary s;
  s.Name = name;
  for (const auto& server : cfg.DBServers) {
    if (server) s.Instances.push_back({server->Host, server->DBPort, server->Role});
  }
  if (cfg.Global) {
    s.User = cfg.Global->User;
    s.EnableCM = cfg.Global->EnableCM;
  }
  s.CreateTime = cfg.CreateTime;
  s.Comment = cfg.Comment;
  return s;
}

// Every stored cluster whose configuration can be read, in ascending name order. One that
// cannot be read is left out, and the log says which and why: it must not hide the others.
Result<std::vector<SummaryPtr>> Summaries() {
  static auto* kept = new metadata::Kept<Summary>(Summarise);
  std::vector<metadata::Kept<Summary>::Unreadable> unreadable;
  auto all = kept->Read(metadata::DefaultManager(), &unreadable);
  for (const auto& [name, err] : unreadable) {
    logger::WithField("error", err.Message())
        ->Errorf("cluster list: left out a stored cluster whose configuration cannot be read");
  }
  return all;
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
  const std::string lowered = strings::ToLower(order);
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
