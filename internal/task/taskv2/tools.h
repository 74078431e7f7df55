#pragma once
// Task kinds that repair the unpacked software (missing shared libraries, the psutil build
// for the host's python) and that set the cluster manager's configuration parameters.
//
// Thread safety: as every task, run and rolled back by one thread.

#include <map>
#include <string>

#include "internal/task/taskv2/task.h"

namespace halyx::taskv2 {

// Links a compatible library into `libdir` for every library the executable misses.
// Warns and succeeds when none is found. No rollback.
class TaskFixLdLib : public Attachment {
 public:
  TaskFixLdLib(std::string binary, std::string user, std::string libdir);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string binary_, user_, libdir_;
};

// Puts the psutil build for python 3.6 or 3.7 in place of the generic names. Never fails:
// every problem is a warning. No rollback.
class TaskFixPsutil : public Attachment {
 public:
  explicit TaskFixPsutil(std::string pylibdir) : pylibdir_(std::move(pylibdir)) {}
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override { return "try to fix psutil python lib"; }

 private:
  std::string pylibdir_;
};

// Sets each parameter in the configuration file: an absent one is appended after an empty
// line, a present one replaced keeping its "#" comment. Names must match
// ^[A-Za-z0-9_.]+$; values arrive literally. Each change is one rewrite of the file
// (command/edit.h). No rollback.
class TaskSetCMConf : public Attachment {
 public:
  TaskSetCMConf(std::string filepath, std::map<std::string, std::string> kv_map);
  Error Execute(const Context& ctx, const LoggerPtr& lg) override;
  Error Rollback(const Context& ctx, const LoggerPtr& lg) override { return {}; }
  std::string String() const override;

 private:
  std::string filepath_;
  std::map<std::string, std::string> kv_;
};

// The command of TaskSetCMConf for one parameter (`name` one that it accepts, `value` without
// a line break); a missing file fails it.
std::string SetCMConfCmd(const std::string& file, const std::string& name,
                         const std::string& value);

std::unique_ptr<TaskFixLdLib> NewTaskFixLdLib(std::string binary, std::string user,
                                              std::string libdir);
std::unique_ptr<TaskFixPsutil> NewTaskFixPsutil(std::string pylibdir);
std::unique_ptr<TaskSetCMConf> NewTaskSetCMConf(std::string filepath,
                                                std::map<std::string, std::string> kv_map);

}  // namespace halyx::taskv2
