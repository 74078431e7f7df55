#pragma once
// Values derived from the stored configurations, kept per cluster while its topology file
// stays unchanged: reading every topology.yml costs about a millisecond per cluster, and
// the cluster list and create's validation need all of them on every request.
//
// A value is kept with the file's stamp (Manager::ListStamped) taken before the file was
// read, and used again only while the stamp is the same. Any write changes the change time
// and a replacement by rename changes the inode, so a changed file is always read afresh. A
// file changed within the two seconds before it was looked at is not kept: a second write
// within the same timestamp tick could leave its stamp unchanged.
//
// Thread safety: Read may be called from any thread at once.

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/metadata/metadata.h"

namespace halyx::metadata {

template <class T>
class Kept {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Derive = std::function<T(const std::string& name, const v1::Config& stored)>;

  explicit Kept(Derive derive) : derive_(std::move(derive)) {}

  // A stored cluster whose configuration cannot be read, and why.
  struct Unreadable {
    std::string Name;
    Error Err;
  };

  // The value of every cluster `m` stores, in ascending name order. The first configuration
  // that cannot be read fails the whole answer; with `unreadable` given, it is passed over
  // and added there instead.
  Result<std::vector<Ptr>> Read(const Manager& m, std::vector<Unreadable>* unreadable = nullptr) {
    const std::string data = m.Meta->DataDir;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto stored = m.ListStamped();
    if (!stored.ok()) return stored.error();
    std::vector<Ptr> out(stored->size());
    {
      std::lock_guard lock(mu_);
      if (dir_ != data) {  // another data directory (tests only): nothing kept applies
        kept_.clear();
        dir_ = data;
      }
      for (size_t i = 0; i < stored->size(); ++i) {
        const StoredCluster& s = (*stored)[i];
        auto it = kept_.find(s.Name);
        if (it != kept_.end() && it->second.first == s.Stamp) out[i] = it->second.second;
      }
    }
    // The stamps were taken before these reads, so a write after them shows at the next look.
    std::vector<std::pair<std::string, std::pair<FileStamp, Ptr>>> fresh;
    for (size_t i = 0; i < stored->size(); ++i) {
      if (out[i]) continue;
      const StoredCluster& s = (*stored)[i];
      auto cfg = m.GetConfig(s.Name);
      if (!cfg.ok() && !unreadable) return cfg.error();
      if (!cfg.ok()) {
        unreadable->push_back({s.Name, cfg.error()});
        continue;
      }
      out[i] = std::make_shared<const T>(derive_(s.Name, *cfg));
      if (s.Stamp.SettledBefore(now)) fresh.push_back({s.Name, {s.Stamp, out[i]}});
    }
    std::erase(out, nullptr);  // the unreadable ones
    std::lock_guard lock(mu_);
    if (dir_ != data) return out;
    for (auto& [name, entry] : fresh) kept_[name] = std::move(entry);
    // Clusters no longer stored are let go (both lists are in ascending order).
    auto next = stored->begin();
    for (auto it = kept_.begin(); it != kept_.end();) {
      while (next != stored->end() && next->Name < it->first) ++next;
      bool listed = next != stored->end() && next->Name == it->first;
      it = listed ? std::next(it) : kept_.erase(it);
    }
    return out;
  }

 private:
  Derive derive_;
  std::mutex mu_;
  std::string dir_;  // the data directory the kept values came from
  std::map<std::string, std::pair<FileStamp, Ptr>> kept_;
};

}  // namespace halyx::metadata
