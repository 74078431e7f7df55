/*
 * Builds and runs the database tasks: initialising an instance with gs_initdb, setting parameters
 * and access lines through one gs_guc set command, and uploading the generated static
 * configuration. Each task checks its inputs before anything reaches the host: an instance with a
 * database server and a valid OS user name, one-line values, and parameter names from a fixed
 * character set. GsGucSetCommand is the shared step that turns already quoted arguments into one
 * command run as the instance's OS user, and it is used by both the parameter and access-line
 * tasks.
 */
#include "internal/task/taskv2/database.h"

#include <re2/re2.h>

#include "internal/command/command.h"
#include "internal/config/v1/osname.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/files.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

// Shared precondition for the tasks. A null instance or server gives an error prefixed with the
// task's description, and the server's OS user name must pass IsValidOSName.
Error CheckInstance(const clusterinfo::InstancePtr& inst, const std::string& task) {
  if (!inst || !inst->DBServer) return Errorf("%s: no database instance", task);
  if (!v1::IsValidOSName(inst->DBServer->User)) {
    return Errorf("invalid os user name %q of db server %s", inst->DBServer->User,
                  inst->DBServer->Host);
  }
  return {};
}

// One line of a configuration file cannot carry a line break (or a NUL, which cuts it).
bool OneLine(const std::string& s) { return s.find_first_of(std::string("\n\r\0", 3)) == s.npos; }

}  // namespace

// Dereferences DBServer without a check, so callers must pass an instance that has one; both tasks
// here run CheckInstance first. The gs_guc path and the data directory are quoted here, while args
// is inserted verbatim and must already be quoted words.
Result<std::string> GsGucSetCommand(const clusterinfo::Instance& inst, const std::string& args) {
  const auto& s = *inst.DBServer;
  if (!v1::IsValidOSName(s.User)) {
    return Errorf("invalid os user name %q of db server %s", s.User, s.Host);
  }
  return executor::SuDouble(ShellQuote(s.User),
                            Sprintf("%s set -D %s %s", ShellQuote(s.AppDir + "/bin/gs_guc"),
                                    ShellQuote(s.DataDir), args));
}

// ---------------------------------------------------------------------------------------

TaskInitDB::TaskInitDB(std::vector<std::string> opts, clusterinfo::InstancePtr inst)
    : opts_(std::move(opts)), inst_(std::move(inst)) {}

Error TaskInitDB::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (Error e = CheckInstance(inst_, String())) return e;
  // The instance is checked before the executor, so a missing instance is reported even when no
  // executor is attached.
  if (!exec_) return NoExecutorError(String());
  const auto& s = *inst_->DBServer;
  // The node name is "dn_" followed by the instance ID, so ID 3 gives "dn_3". The password goes to
  // the command builder as a separate field, not into this format string.
  auto cmd = command::NewGsInitDBCmd({s.AppDir, s.DataDir, Sprintf("dn_%d", inst_->ID), s.XLogDir,
                                      s.User, inst_->DBPassword, opts_});
  if (!cmd.ok()) return cmd.error();
  return cmd->Execute(ctx, *exec_).err;
}

// ---------------------------------------------------------------------------------------

TaskSetGUC::TaskSetGUC(clusterinfo::InstancePtr inst, std::map<std::string, std::string> conf)
    : inst_(std::move(inst)), conf_(std::move(conf)) {}

Error TaskSetGUC::Execute(const Context& ctx, const LoggerPtr& lg) {
  // An empty map succeeds without touching the host, and even without checking the instance.
  if (conf_.empty()) return {};
  if (Error e = CheckInstance(inst_, String())) return e;
  // A name holding "=" or a blank would set a different parameter than the one named.
  static const RE2 kName("[A-Za-z0-9_.]+");
  std::string args;
  // std::map iterates in name order. {"port":"5432","max_connections":"200"} gives -c with the
  // quoted max_connections=200, then -c with the quoted port=5432, all in one command. The first
  // bad name or value aborts before anything runs.
  for (const auto& [name, value] : conf_) {
    if (!RE2::FullMatch(name, kName)) return Errorf("invalid database parameter name %q", name);
    if (!OneLine(value)) return Errorf("value of database parameter %s holds a line break", name);
    args += (args.empty() ? "-c " : " -c ") + ShellQuote(name + "=" + value);
  }
  auto cmd = GsGucSetCommand(*inst_, args);
  if (!cmd.ok()) return cmd.error();
  // Attachment::Run checks for an executor, so a missing one surfaces here as NoExecutorError.
  return Run(ctx, *cmd).err;
}

// ---------------------------------------------------------------------------------------

TaskSetHBA::TaskSetHBA(clusterinfo::InstancePtr inst, std::vector<std::string> auths)
    : inst_(std::move(inst)), auths_(std::move(auths)) {}

Error TaskSetHBA::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (auths_.empty()) return {};
  if (Error e = CheckInstance(inst_, String())) return e;
  std::string args;
  // Unlike the parameters, access lines keep the order they were given, each one passed as its own
  // -h word.
  for (const auto& line : auths_) {
    if (!OneLine(line)) return Errorf("access line %q holds a line break", line);
    args += (args.empty() ? "-h " : " -h ") + ShellQuote(line);
  }
  auto cmd = GsGucSetCommand(*inst_, args);
  if (!cmd.ok()) return cmd.error();
  return Run(ctx, *cmd).err;
}

// ---------------------------------------------------------------------------------------

TaskMakeStaticConfig::TaskMakeStaticConfig(std::string target_path, int64_t local_node_id,
                                           clusterinfo::ClusterInfoPtr cinfo)
    : target_(std::move(target_path)), local_node_id_(local_node_id), cinfo_(std::move(cinfo)) {}

Error TaskMakeStaticConfig::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!cinfo_) return Errorf("%s: no cluster model", String());
  if (!exec_) return NoExecutorError(String());
  // The configuration is generated for the local node id and its bytes are uploaded to target_. A
  // generation error is wrapped with context; a transfer error is returned as is.
  auto bytes = cinfo_->GenerateStaticConfig(local_node_id_);
  if (!bytes.ok()) return errx::Wrap(bytes.error(), "failed to generate static config");
  return TransferBytes(ctx, *exec_, *bytes, target_);
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<TaskInitDB> NewTaskInitDB(std::vector<std::string> opts,
                                          clusterinfo::InstancePtr inst) {
  return std::make_unique<TaskInitDB>(std::move(opts), std::move(inst));
}
std::unique_ptr<TaskSetGUC> NewTaskSetGUC(clusterinfo::InstancePtr inst,
                                          std::map<std::string, std::string> conf) {
  return std::make_unique<TaskSetGUC>(std::move(inst), std::move(conf));
}
std::unique_ptr<TaskSetHBA> NewTaskSetHBA(clusterinfo::InstancePtr inst,
                                          std::vector<std::string> auths) {
  return std::make_unique<TaskSetHBA>(std::move(inst), std::move(auths));
}
std::unique_ptr<TaskMakeStaticConfig> NewTaskMakeStaticConfig(std::string target_path,
                                                              int64_t local_node_id,
                                                              clusterinfo::ClusterInfoPtr cinfo) {
  return std::make_unique<TaskMakeStaticConfig>(std::move(target_path), local_node_id,
                                                std::move(cinfo));
}

}  // namespace halyx::taskv2
