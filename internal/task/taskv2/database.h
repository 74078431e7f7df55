#pragma once
// Task kinds that initialise a database instance, set its parameters and its client-access
// lines, and write the cluster's static configuration file.
//
// The database password never stands in a command line: gs_initdb reads it from a 0600 file
// made inside an uploaded script (command::GsInitDBCmd). Parameter values and access lines
// reach gs_guc literally, each one single-quoted word escaped once more for the su layer; a
// value or line holding a line break is refused, since it would add a second setting to the
// file.
//
// Thread safety: as every task, run and rolled back by one thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/instance.h"
#include "internal/task/taskv2/task.h"

namespace halyx::taskv2 {

// Runs gs_initdb for the instance as its OS user. No rollback: the data directory is the
// directory task's to remove.
class TaskInitDB : public Attachment {
 public:
  TaskInitDB(std::vector<std::string> opts, clusterinfo::InstancePtr inst);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override {
    return "the database is initializing, please wait a few minutes";
  }

 private:
  std::vector<std::string> opts_;
  clusterinfo::InstancePtr inst_;
};

// gs_guc set -c "name=value" for every parameter, in one call. No rollback.
class TaskSetGUC : public Attachment {
 public:
  TaskSetGUC(clusterinfo::InstancePtr inst, std::map<std::string, std::string> conf);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override { return "config postgresql.conf"; }

 private:
  clusterinfo::InstancePtr inst_;
  std::map<std::string, std::string> conf_;
};

// gs_guc set -h "line" for every access line, in order, in one call. No rollback.
class TaskSetHBA : public Attachment {
 public:
  TaskSetHBA(clusterinfo::InstancePtr inst, std::vector<std::string> auths);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override { return "config pg_hba.conf"; }

 private:
  clusterinfo::InstancePtr inst_;
  std::vector<std::string> auths_;
};

// Writes the static configuration of node `localNodeID` to `targetPath`. No rollback.
class TaskMakeStaticConfig : public Attachment {
 public:
  TaskMakeStaticConfig(std::string target_path, int64_t local_node_id,
                       clusterinfo::ClusterInfoPtr cinfo);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override { return "generate cluster_static_config file"; }

 private:
  std::string target_;
  int64_t local_node_id_;
  clusterinfo::ClusterInfoPtr cinfo_;
};

// The gs_guc set command of the instance with `args` (already quoted words), as its OS user.
Result<std::string> GsGucSetCommand(const clusterinfo::Instance& inst, const std::string& args);

std::unique_ptr<TaskInitDB> NewTaskInitDB(std::vector<std::string> opts,
                                          clusterinfo::InstancePtr inst);
std::unique_ptr<TaskSetGUC> NewTaskSetGUC(clusterinfo::InstancePtr inst,
                                          std::map<std::string, std::string> conf);
std::unique_ptr<TaskSetHBA> NewTaskSetHBA(clusterinfo::InstancePtr inst,
                                          std::vector<std::string> auths);
std::unique_ptr<TaskMakeStaticConfig> NewTaskMakeStaticConfig(std::string target_path,
                                                              int64_t local_node_id,
                                                              clusterinfo::ClusterInfoPtr cinfo);

}  // namespace halyx::taskv2
