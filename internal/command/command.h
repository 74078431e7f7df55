#pragma once
// Command lines of the host operations that several steps share: the cluster manager's
// control tool, the database initialiser, and the creation and deletion of OS users.
//
// Every value from a configuration enters a command as one single-quoted word, escaped
// again for each su layer it passes (executor/shell.h). Passwords never stand in a command
// line, where ps or a sudo log would show them: the initialiser reads its password from a
// 0600 file and chpasswd its line from a pipe, both inside an uploaded script that only its
// runner may read and that is removed after the run (Executor::ExecScript). `String()` and
// `cmd` never hold a password.
//
// Thread safety: builders are values; Execute may run from any thread (the executor
// serialises its commands).

#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/context/duration.h"
#include "internal/errx/error.h"
#include "internal/executor/executor.h"

namespace halyx::command {

// The fields of one cm_ctl call.
struct CmCtlCmdConfig {
  std::string Action;      // "start", "stop" or "switchover"
  std::string User;        // OS user to run it as; empty: the connection user
  std::string AppDir;      // the tool is AppDir + "/bin/cm_ctl"
  std::string DataDir;     // instance data directory; empty: the whole cluster
  Duration Timeout{};      // handed to the tool; zero or less: none
  int NodeID = 0;          // zero or less: none
  std::string AzName;      // availability zone; empty: none
  bool IgnoreErr = false;  // output discarded, failure ignored
};

class CmCtlCmd {
 public:
  explicit CmCtlCmd(CmCtlCmdConfig cfg);
  const std::string& String() const { return cmd; }
  const CmCtlCmdConfig& Config() const { return cfg; }
  executor::ExecResult Execute(const Context& ctx, executor::Executor& exec) const;

  std::string cmd;
  CmCtlCmdConfig cfg;
};
CmCtlCmd NewCmCtlCmd(CmCtlCmdConfig cfg);

struct GsInitDBCmdCfg {
  std::string AppDir;
  std::string DataDir;
  std::string NodeName;
  std::string XlogDir;  // WAL directory; empty: inside the data directory
  std::string OSUser;   // empty: the connection user
  std::string DBPassword;
  std::vector<std::string> Opts;  // extra gs_initdb options
};

class GsInitDBCmd {
 public:
  // The command line run as the OS user (without the su wrapper); with a password it reads
  // it from "$pwfile", which the script made for the run.
  const std::string& String() const { return cmd; }
  // With a password: a script run as the OS user writes it to a 0600 file in the script's
  // own private directory, runs gs_initdb with --pwfile and removes the file. Without one:
  // the command through Exec, wrapped in su for the OS user.
  executor::ExecResult Execute(const Context& ctx, executor::Executor& exec) const;
  // The script that Execute uploads when there is a password (it holds the password).
  std::string Script() const;

  std::string cmd;
  GsInitDBCmdCfg cfg;
};
// Fails with "nodename cannot be empty" for an empty node name. Options that set what the
// builder sets itself (node name, data and WAL directory, password) are dropped with a
// warning.
Result<GsInitDBCmd> NewGsInitDBCmd(GsInitDBCmdCfg cfg);

struct UserCmdConfig {
  std::string Action;  // "add" or "del"
  std::string Username;
  std::string Group;      // primary group; empty: a group named like the user
  std::string Home;       // empty: the system's default
  std::string Password;   // empty: none
  std::string Shell;      // empty: "/bin/bash"
  bool Sudoer = false;    // password-less sudo
  bool KeepHome = false;  // "del": no -r, so the home directory stays
  // "del": the group of the user's name was there before the user, and stays (with its gid
  // and its other members). Without it that group stays only while it is the primary group
  // of another user (userdel -f would take it).
  bool KeepGroup = false;
};

class UserCmd {
 public:
  const std::string& String() const { return cmd; }
  // Runs the command: "add" with a password as a script (the chpasswd line is piped from a
  // shell built-in inside it), everything else through Exec. The output comes back in every
  // case; a failure is "failed to create os user '%s': <cause>" or "failed to delete os
  // user '%s': <cause>". An invalid user or group name fails before anything runs.
  executor::ExecResult Execute(const Context& ctx, executor::Executor& exec) const;
  // The script Execute runs for an add with a password (it holds the password).
  std::string Script() const;

  UserCmdConfig config;
  // "add": an existing user is left as it is (its password too); only a user created here
  // gets the password. "del": the sudoers file, then the user with home and mail spool
  // (without -r, the home staying, with `KeepHome`); "no such user" counts as success. Any
  // other action: "".
  std::string cmd;
};
UserCmd NewUserCmd(UserCmdConfig cfg);

}  // namespace halyx::command
