// The database-tool task kinds of the set-up chain.
#include "pkg/install/dbtasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/command/command.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/util/file/file.h"

namespace halyx::install {

using executor::ShellQuote;

// Fails with the no-executor error before reading inst_. Otherwise it runs gs_initdb through the
// command package, with node name dn_<ID> and the task's options.
Error TaskInitDB::Execute(const Context& ctx, const taskv2::LoggerPtr&) {
  if (!exec()) return taskv2::NoExecutorError("init db");
  const auto& s = *inst_->DBServer;
  command::GsInitDBCmdCfg cfg;
  cfg.AppDir = s.AppDir;
  cfg.DataDir = s.DataDir;
  cfg.NodeName = Sprintf("dn_%d", inst_->ID);
  cfg.XlogDir = s.XLogDir;
  cfg.OSUser = s.User;
  cfg.DBPassword = inst_->DBPassword;
  cfg.Opts = opts_;
  auto cmd = command::NewGsInitDBCmd(std::move(cfg));
  if (!cmd) return cmd.error();
  return cmd->Execute(ctx, *exec()).err;
}

namespace {

// Wraps gs_guc set on the instance's data directory in a su to the instance's OS user. The data
// directory is quoted here; args must arrive already quoted.
std::string gsGucSet(const clusterinfo::Instance& inst, const std::string& args) {
  const auto& s = *inst.DBServer;
  return executor::SuDouble(
      s.User, Sprintf("%s/bin/gs_guc set -D %s %s", s.AppDir, ShellQuote(s.DataDir), args));
}

}  // namespace

std::string TaskSetGUC::Command() const {
  if (conf_.empty()) return "";
  std::string args;
  // std::map iterates by key, so parameters appear in name order. Each name=value pair is quoted
  // as one word after -c, e.g. port=26000.
  for (const auto& [k, v] : conf_) {
    if (!args.empty()) args += " ";
    args += "-c " + ShellQuote(k + "=" + v);
  }
  return gsGucSet(*inst_, args);
}

Error TaskSetGUC::Execute(const Context& ctx, const taskv2::LoggerPtr&) {
  // No parameters means nothing is run, so Run never receives the empty string Command returns.
  if (conf_.empty()) return {};
  return Run(ctx, Command()).err;
}

std::string TaskSetHBA::Command() const {
  if (auths_.empty()) return "";
  std::string args;
  for (const std::string& line : auths_) {
    if (!args.empty()) args += " ";
    args += "-h " + ShellQuote(line);
  }
  return gsGucSet(*inst_, args);
}

Error TaskSetHBA::Execute(const Context& ctx, const taskv2::LoggerPtr&) {
  if (auths_.empty()) return {};
  return Run(ctx, Command()).err;
}

Error TaskMakeStaticConfig::Execute(const Context& ctx, const taskv2::LoggerPtr&) {
  if (!exec()) return taskv2::NoExecutorError("generate cluster_static_config file");
  auto bytes = cinfo_->GenerateStaticConfig(node_id_);
  if (!bytes) return Wrap(bytes.error(), "failed to generate static config");
  auto dir = file::TempDir();
  if (!dir) return dir.error();
  std::string path = *dir + "/cluster_static_config";
  // The file is written with mode 0600 in a fresh temporary directory and sent only if the write
  // succeeded. File and directory are removed on every path, and err carries the first failure.
  Error err = file::WriteFileAtomic(path, *bytes, 0600);
  if (!err) err = exec()->Transfer(ctx, path, target_, false);
  ::unlink(path.c_str());
  ::rmdir(dir->c_str());
  return err;
}

}  // namespace halyx::install
