#pragma once
// Package-internal: the removal of one logic node (one OS user on one host) as a list of
// steps, each safe to run again, and what the parallel jobs of one uninstall share: the
// answer's notes and the record each job notes its progress in.
//
// Thread safety: Notes and RunRecord may be used from every job at once.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errx/error.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/task/taskv2/files.h"
#include "pkg/uninstall/uninstall.h"

namespace halyx::uninstall {

// Lines for the answer, from the parallel jobs.
struct Notes {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(line));
  }
};

// The directories the removal of `ln` takes whole, as `opt` asks and the record `rec` names
// them, less those RefuseRemoval refuses: what the host shows decides nothing here.
std::vector<std::string> WholeDirs(const clusterinfo::LogicNode& ln, const Option& opt,
                                   const metadata::HostChanges& rec);

// The record as this run notes in it what it finished (a node's removal, a directory given
// back, a uid read back), so that a later run finds it done; written at once.
class RunRecord {
 public:
  RunRecord(std::string cluster, const metadata::HostChanges* rec)
      : cluster_(std::move(cluster)),
        on_(rec != nullptr),
        done_(rec ? *rec : metadata::HostChanges()) {}
  Error Update(const std::function<void(metadata::HostChanges&)>& change) {
    if (!on_) return {};
    std::lock_guard<std::mutex> g(mu_);
    change(done_);
    return metadata::SaveHostChanges(cluster_, done_);
  }

 private:
  const std::string cluster_;
  const bool on_;
  std::mutex mu_;
  metadata::HostChanges done_;
};

// Whether `at`, a directory the install took over on `host`, is back at the owner and mode it
// had before, as a finished removal leaves it: noted as given back in the record, or shown so
// by the host (where that owner is not `user`, whose directory it still is).
bool GivenBack(const metadata::HostChanges& rec, const std::string& host, const std::string& user,
               const taskv2::HostPath& at);

// Removes the logic node `ln` from its host (its processes, directories, user or what the
// install put in its home, its lines of the host's shared files), as `opt` asks and `rec`
// (the install's record, settled; none for a cluster stored before records) says; what a
// run finished goes into `record`, and what the answer says into `notes`.
Error UninstallLogicNode(const Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                         const clusterinfo::LogicNode& ln, const Option& opt,
                         const metadata::HostChanges* rec, RunRecord& record, Notes& notes);

}  // namespace halyx::uninstall
