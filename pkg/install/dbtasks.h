#pragma once
// The database-tool task kinds of the set-up chain: initialise the data directory, set
// parameters and access lines with gs_guc, write the cluster's static configuration file.
// None has a rollback of its own: the directory tasks before them remove what they made.
//
// Every value reaches gs_guc as one single-quoted word inside the su command, so a value
// such as '$libdir' or one holding blanks arrives unchanged.
//
// Thread safety: as every task, run by one thread.

#include <map>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/task/taskv2/task.h"

namespace halyx::install {

class TaskInitDB : public taskv2::Attachment {
 public:
  TaskInitDB(std::vector<std::string> opts, clusterinfo::InstancePtr inst)
      : opts_(std::move(opts)), inst_(std::move(inst)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr& lg) override;
  Error Rollback(const Context&, const taskv2::LoggerPtr&) override { return {}; }
  std::string String() const override {
    return "the database is initializing, please wait a few minutes";
  }

 private:
  std::vector<std::string> opts_;
  clusterinfo::InstancePtr inst_;
};

class TaskSetGUC : public taskv2::Attachment {
 public:
  TaskSetGUC(clusterinfo::InstancePtr inst, std::map<std::string, std::string> conf)
      : inst_(std::move(inst)), conf_(std::move(conf)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr& lg) override;
  Error Rollback(const Context&, const taskv2::LoggerPtr&) override { return {}; }
  std::string String() const override { return "config postgresql.conf"; }
  // The command line (empty for no parameters).
  std::string Command() const;

 private:
  clusterinfo::InstancePtr inst_;
  std::map<std::string, std::string> conf_;
};

class TaskSetHBA : public taskv2::Attachment {
 public:
  TaskSetHBA(clusterinfo::InstancePtr inst, std::vector<std::string> auths)
      : inst_(std::move(inst)), auths_(std::move(auths)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr& lg) override;
  Error Rollback(const Context&, const taskv2::LoggerPtr&) override { return {}; }
  std::string String() const override { return "config pg_hba.conf"; }
  std::string Command() const;

 private:
  clusterinfo::InstancePtr inst_;
  std::vector<std::string> auths_;
};

class TaskMakeStaticConfig : public taskv2::Attachment {
 public:
  TaskMakeStaticConfig(std::string target, int64_t local_node_id, clusterinfo::ClusterInfoPtr cinfo)
      : target_(std::move(target)), node_id_(local_node_id), cinfo_(std::move(cinfo)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr& lg) override;
  Error Rollback(const Context&, const taskv2::LoggerPtr&) override { return {}; }
  std::string String() const override { return "generate cluster_static_config file"; }

 private:
  std::string target_;
  int64_t node_id_;
  clusterinfo::ClusterInfoPtr cinfo_;
};

}  // namespace halyx::install
