#include "internal/task/taskv2/system.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "internal/command/command.h"
#include "internal/command/edit.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/system_lines.h"
#include "internal/util/file/file.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

// How long the processes of a user being deleted get to end after SIGTERM, and then to
// vanish after SIGKILL, in tenths of a second.
constexpr int kTermGraceTenths = 30;
constexpr int kKillWaitTenths = 20;

// Polls while `test` (a command) succeeds, every tenth of a second, `tenths` times at most.
std::string WaitWhileCmd(const std::string& test, int tenths) {
  return Sprintf("i=0; while %s && [ $i -lt %d ]; do sleep 0.1; i=$((i+1)); done", test, tenths);
}

}  // namespace

std::string RegexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.' || c == '*' || c == '[' || c == ']' || c == '^' || c == '$' || c == '\\' ||
        c == '/') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::string StopCMProcessesCmd(const std::string& user, const std::string& app) {
  auto kill = [&](const char* names) {
    return Sprintf(
        "ps -u %s -o pid=,args= 2>/dev/null | awk -v bin=%s -v names=%s 'BEGIN { n = "
        "split(names, w, \" \"); for (i = 1; i <= n; i++) want[bin \"/\" w[i]] = 1 } ($2 in "
        "want) { print $1 }' | xargs -r kill -KILL 2>/dev/null",
        ShellQuote(user), ShellQuote(app + "/bin"), ShellQuote(names));
  };
  return kill("om_monitor") + "; " + kill("cm_agent cm_server") + "; true";
}

std::unique_lock<std::mutex> HostLock(const std::string& host) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::mutex* m;
  {
    std::lock_guard<std::mutex> g(mu);
    // By address, as validation compares hosts: "10.0.0.1" and "::ffff:10.0.0.1" are one
    // machine, whose shared files are edited one at a time.
    auto& slot = (*locks)[util::CanonicalIP(host)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

// ---------------------------------------------------------------------------------------
// Users and processes

Result<std::string> UserUid(const Context& ctx, executor::Executor& exec, const std::string& user) {
  auto r = exec.Exec(ctx, Sprintf("id -u %s 2>/dev/null || true", ShellQuote(user)));
  if (r.err) return r.err;
  if (r.output.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("uid of os user %s: unexpected answer %q", user, r.output);
  }
  return r.output;
}

TaskAddUser::TaskAddUser(std::string username, std::string group, std::string password, bool sudoer)
    : username_(std::move(username)),
      group_(std::move(group)),
      password_(std::move(password)),
      sudoer_(sudoer) {}

Error TaskAddUser::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  // useradd -m adopts a home directory that is already there: whether one is, is asked
  // before the user exists, at the path useradd will take (no -d is given, so its default
  // base and the name).
  const std::string name = ShellQuote(username_);
  // So is whether a group of the user's name is there (groupadd -f takes it as it is, and
  // userdel would take it with the user), with its gid.
  auto r = Run(ctx, Sprintf("if u=$(id -u %[1]s 2>/dev/null); then echo \"uid $u\"; else "
                            "b=$(useradd -D 2>/dev/null | sed -n 's/^HOME=//p'); "
                            "h=\"${b:-/home}\"/%[1]s; if [ -e \"$h\" ] || [ -L \"$h\" ]; then "
                            "echo 'home found'; else echo 'home missing'; fi; "
                            "g=$(getent group %[1]s | cut -d: -f3) && [ -n \"$g\" ] && echo "
                            "\"group $g\"; fi; true",
                            name));
  if (r.err) return r.err;
  const auto look = strings::SplitLinesAll(r.output);
  const std::string first = look.empty() ? "" : look[0];
  std::string group_gid;
  if (look.size() == 2 && look[1].starts_with("group ") && look[1].size() > 6 &&
      look[1].find_first_not_of("0123456789", 6) == std::string::npos) {
    group_gid = look[1].substr(6);
  }
  if ((first == "home found" || first == "home missing") &&
      (look.size() == 1 || !group_gid.empty())) {
    existed_ = false;
    home_found_ = first == "home found";
    group_gid_ = group_gid;
    uid_.clear();
  } else if (r.output.starts_with("uid ") && r.output.size() > 4 &&
             r.output.find_first_not_of("0123456789", 4) == std::string::npos) {
    existed_ = true;
    home_found_ = false;
    group_gid_.clear();
    uid_ = r.output.substr(4);
  } else {
    return Errorf("look for os user %s: unexpected answer %q", username_, r.output);
  }
  looked_ = true;
  if (home_found_) {
    lg->Warnf("the home directory of os user %s is there before the user: it stays the host's",
              username_);
  }
  if (!existed_ && BeforeCreate) {
    if (Error e = BeforeCreate(*this)) {
      looked_ = false;  // nothing created: nothing for the rollback
      return Wrap(e, Sprintf("record the creation of os user %s", username_));
    }
  }
  auto cmd = command::NewUserCmd({.Action = "add",
                                  .Username = username_,
                                  .Group = group_,
                                  .Password = password_,
                                  .Sudoer = sudoer_});
  Error err = cmd.Execute(ctx, *exec_).err;
  if (existed_) return err;
  // Read back whatever the add's outcome: a user that is there now was made by it (a step
  // after useradd, the password say, may be what failed).
  auto uid = UserUid(ctx, *exec_, username_);
  if (uid.ok()) {
    uid_ = *uid;
  } else if (!err) {
    err = Wrap(uid.error(), Sprintf("read the uid of os user %s", username_));
  }
  // Missing when it looked, and the task failed after (the answer lost, the uid not read,
  // the password refused): a failed task is not rolled back by its chain, so it undoes
  // itself, as the others do; a user the add never made leaves userdel nothing to do.
  if (err) {
    if (Error undo = Rollback(Context::Background(), lg)) {
      lg->Warnf("delete os user %s, made by the failed creation: %s", username_, undo.Message());
    } else {
      uid_.clear();
    }
  }
  return err;
}

Error TaskAddUser::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (existed_) return {};  // never delete a user this task did not create
  if (!exec_) return NoExecutorError(String());
  // Every process of a user this install made is the install's (a supervisor a later task
  // started, say): stopped first, so none runs on under a uid that no longer has a name.
  if (Error e =
          Run(ctx, Sprintf("pkill -KILL -u %s 2>/dev/null || true", ShellQuote(username_))).err) {
    return e;
  }
  if (Error e = command::NewUserCmd({.Action = "del",
                                     .Username = username_,
                                     .KeepHome = home_found_,
                                     .KeepGroup = !group_gid_.empty()})
                    .Execute(ctx, *exec_)
                    .err) {
    return e;
  }
  if (home_found_) {
    lg->Infof("os user %s deleted; its home directory, there before the user, is kept", username_);
  }
  looked_ = false;
  return {};
}

std::string TaskAddUser::String() const {
  return Sprintf("create os user %s, group %s", username_, group_);
}

Error TaskRmUser::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  return command::NewUserCmd(
             {.Action = "del", .Username = user_, .KeepHome = keep_home_, .KeepGroup = keep_group_})
      .Execute(ctx, *exec_)
      .err;
}

std::string TaskRmUser::String() const { return Sprintf("delete user %q", user_); }

Error TaskKillUserAllProc::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The owner column compared as a whole field: another user whose name holds this one is
  // left alone.
  const std::string u = ShellQuote(user_);
  std::string cmd;
  for (const char* kind : {"s", "m", "q"}) {
    cmd += Sprintf(
        "ipcs -%[1]s|awk -v u=%[2]s '$3==u {print $2}'| xargs -r -n1 ipcrm -%[1]s "
        "2>/dev/null;",
        kind, u);
  }
  // SIGTERM first, with a short grace to end; what ignores it gets SIGKILL. A process still
  // there after that fails the task: its user must not be deleted under it.
  const std::string any = Sprintf("pgrep -u %s >/dev/null 2>&1", u);
  cmd += Sprintf(
      "pkill -u %[1]s 2>/dev/null; %[2]s; if %[4]s; then pkill -KILL -u %[1]s 2>/dev/null; %[3]s; "
      "fi; if %[4]s; then echo \"still running: $(pgrep -u %[1]s | tr '\\n' ' ')\"; exit 1; fi",
      u, WaitWhileCmd(any, kTermGraceTenths), WaitWhileCmd(any, kKillWaitTenths), any);
  if (Error err = Run(ctx, cmd).err; err) {
    return Wrap(err, Sprintf("stop the processes of os user %s", user_));
  }
  return {};
}

std::string TaskKillUserAllProc::String() const { return Sprintf("kill user %q process", user_); }

// ---------------------------------------------------------------------------------------

TaskPureCmd::TaskPureCmd(std::string cmd, std::string user, std::string desc,
                         std::string rollback_cmd)
    : cmd_(std::move(cmd)),
      user_(std::move(user)),
      desc_(std::move(desc)),
      rollback_cmd_(std::move(rollback_cmd)) {}

Error TaskPureCmd::Execute(const Context& ctx, const LoggerPtr& lg) {
  return Run(ctx, user_.empty() ? cmd_ : executor::SuDouble(ShellQuote(user_), cmd_)).err;
}

Error TaskPureCmd::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (rollback_cmd_.empty()) return {};
  return Run(ctx, rollback_cmd_).err;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<TaskAddUser> NewTaskAddUser(std::string username, std::string group,
                                            std::string password, bool sudoer) {
  return std::make_unique<TaskAddUser>(std::move(username), std::move(group), std::move(password),
                                       sudoer);
}
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user, bool keep_home, bool keep_group) {
  return std::make_unique<TaskRmUser>(std::move(user), keep_home, keep_group);
}
std::unique_ptr<TaskKillUserAllProc> NewTaskKillUserAllProc(std::string user) {
  return std::make_unique<TaskKillUserAllProc>(std::move(user));
}
std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::string user,
                                                  std::vector<std::string> profiles) {
  return std::make_unique<TaskSetProfile>(std::move(user), std::move(profiles));
}
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(std::string user,
                                                std::optional<metadata::ProfileAdded> added) {
  return std::make_unique<TaskRmProfile>(std::move(user), std::move(added));
}
std::unique_ptr<TaskRmHomeFiles> NewTaskRmHomeFiles(std::string user, std::string cluster,
                                                    std::vector<std::string> made) {
  return std::make_unique<TaskRmHomeFiles>(std::move(user), std::move(cluster), std::move(made));
}
std::unique_ptr<TaskSetUlimits> NewTaskSetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms) {
  return std::make_unique<TaskSetUlimits>(std::move(forms));
}
std::unique_ptr<TaskSetCoreDir> NewTaskSetCoreDir(std::string coredir) {
  return std::make_unique<TaskSetCoreDir>(std::move(coredir));
}
std::unique_ptr<TaskSetCLib> NewTaskSetCLib(std::string conf_filename, std::string libdir) {
  return std::make_unique<TaskSetCLib>(std::move(conf_filename), std::move(libdir));
}
std::unique_ptr<TaskSetCron> NewTaskSetCron(std::string cron_name, std::string cron_task,
                                            std::string user) {
  return std::make_unique<TaskSetCron>(std::move(cron_name), std::move(cron_task), std::move(user));
}
std::unique_ptr<TaskSetCronAllow> NewTaskSetCronAllow(std::string user) {
  return std::make_unique<TaskSetCronAllow>(std::move(user));
}
std::unique_ptr<TaskPureCmd> NewTaskPureCmd(std::string cmd, std::string user, std::string desc,
                                            std::string rollback_cmd) {
  return std::make_unique<TaskPureCmd>(std::move(cmd), std::move(user), std::move(desc),
                                       std::move(rollback_cmd));
}

}  // namespace halyx::taskv2
