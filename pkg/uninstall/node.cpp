#include "pkg/uninstall/node.h"

#include <algorithm>
#include <optional>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/chain.h"
#include "internal/task/taskv2/system.h"
#include "internal/util/net.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"

namespace halyx::uninstall {
namespace {

using executor::ShellQuote;

// A task that holds the host's lock of the shared-file task kinds while it runs, so that
// logic nodes of one host never lose each other's edits of one file.
class HostLocked : public taskv2::Task {
 public:
  explicit HostLocked(taskv2::TaskPtr inner) : inner_(std::move(inner)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr& lg) override {
    auto lock = taskv2::HostLock(exec_ ? exec_->GetHost() : std::string());
    return inner_->Execute(ctx, lg);
  }
  Error Rollback(const Context& ctx, const taskv2::LoggerPtr& lg) override {
    auto lock = taskv2::HostLock(exec_ ? exec_->GetHost() : std::string());
    return inner_->Rollback(ctx, lg);
  }
  void SetExecutor(taskv2::ExecutorPtr exec) override {
    exec_ = exec;
    inner_->SetExecutor(std::move(exec));
  }
  std::string String() const override { return inner_->String(); }

 private:
  taskv2::TaskPtr inner_;
  taskv2::ExecutorPtr exec_;
};

taskv2::TaskPtr Locked(std::string cmd, std::string desc) {
  return std::make_unique<HostLocked>(
      taskv2::NewTaskPureCmd(std::move(cmd), "", std::move(desc), ""));
}

// Runs `cmd` only when the (quoted) user exists on the host.
std::string IfUserExists(const std::string& quoted_user, const std::string& cmd) {
  return Sprintf("if id -u %s >/dev/null 2>&1; then %s; fi", quoted_user, cmd);
}
// Whose the node's user is and whether this run deletes it: decided once, before any step.
struct NodeUser {
  bool remove = false;   // this run deletes the user
  bool own = true;       // the install's user (the files it owns outside the cluster's too)
  bool on_host = true;   // as far as is known: asked only with a record
  std::string gone_uid;  // the uid of the install's user that is gone, "" otherwise
};

Result<NodeUser> WhoseUser(const Context& ctx, executor::Executor& exec,
                           const clusterinfo::LogicNode& ln, const Option& opt,
                           const metadata::HostChanges* rec, RunRecord& record, Notes& notes,
                           const logger::LoggerPtr& lg) {
  NodeUser u;
  u.remove = opt.RemoveUser;
  if (u.remove && exec.GetUser() == ln.User) {
    lg->Warnf("detect user %q which to be deleted is manage user, skip delete user", ln.User);
    u.remove = false;
  }
  // A user the install found on the host is not its own to delete, nor are that user's
  // files outside what the install made; nor is a user of the name that someone made since
  // (another uid than the install read back).
  const bool created = !rec || rec->CreatedUser(ln.Host, ln.User);
  u.own = created;
  std::string host_uid;
  if (rec && (created || u.remove)) {
    auto uid = taskv2::UserUid(ctx, exec, ln.User);
    if (!uid.ok()) return uid.error();
    host_uid = *uid;
    u.on_host = !host_uid.empty();
    if (created) u.own = rec->CreatedUserNow(ln.Host, ln.User, host_uid);
    // The install recorded that it was creating the user (none was there when it looked) and
    // was cut short before it read the uid back: the user the host has now is the one it
    // made where what can be compared agrees (its group); its uid is noted now.
    if (created && !u.own && u.on_host && rec->UidUnconfirmed(ln.Host, ln.User)) {
      const std::string group = ln.DBInst ? ln.DBInst->DBServer->Group : "";
      auto r = exec.Exec(ctx, Sprintf("id -ng %s", ShellQuote(ln.User)));
      if (r.err) return r.err;
      u.own = group.empty() || r.output == group;
      if (u.own) {
        lg->Infof("user %q (uid %s): the one the install was creating when it was cut short",
                  ln.User, host_uid);
        if (Error e = record.Update(
                [&](metadata::HostChanges& h) { h.SetUid(ln.Host, ln.User, host_uid); })) {
          lg->Warnf("note the uid of user %s in the record: %s", ln.User, e.Message());
        }
      }
    }
  }
  // The user an earlier run deleted still owns, by its uid, what that run left.
  if (rec && !u.on_host) u.gone_uid = rec->RecordedUid(ln.Host, ln.User);
  if (u.remove && created && !u.own) {
    lg->Warnf("user %q (uid %s) is not known to be the one the install created, keep it", ln.User,
              host_uid);
    notes.Add(
        Sprintf("user %s on %s (uid %s) is not known to be the one the install created: kept, "
                "only the cluster's environment lines removed",
                ln.User, ln.Host, host_uid));
    u.remove = false;
  }
  if (u.remove && !u.own && !u.on_host) {
    // Not the install's, and not there: an install that rolled its user back, say.
    lg->Infof("user %q does not exist on the host: nothing to delete", ln.User);
    notes.Add(Sprintf("user %s does not exist on %s: nothing to delete", ln.User, ln.Host));
    u.remove = false;
  }
  if (u.remove && !u.own) {
    lg->Warnf(
        "user %q existed before the install, keep it: only its environment lines of the "
        "cluster are removed",
        ln.User);
    notes.Add(
        Sprintf("user %s on %s existed before the install: kept, only the cluster's "
                "environment lines removed",
                ln.User, ln.Host));
    u.remove = false;
  }
  return u;
}

// The node's directories as this run removes them: whole (`paths`), emptied and kept
// (`emptied`: taken over by the install), and refused (`refused`: a system directory, say);
// `unnamed`, the configured ones a record names nothing of.
struct NodeDirs {
  std::vector<std::string> configured, paths, emptied, refused, unnamed;
};

// The node's directories as the configuration and the record name them, before the host is
// asked and refusals are made.
NodeDirs NamedDirs(const clusterinfo::LogicNode& ln, const Option& opt,
                   const metadata::HostChanges* rec) {
  NodeDirs d;
  if (ln.DBInst) {
    const v1::DBServer& s = *ln.DBInst->DBServer;
    d.configured = {s.AppDir, s.ToolDir};
    if (util::CleanPath(s.TmpDir) != "/tmp") d.configured.push_back(s.TmpDir);
    if (opt.RemoveData) {
      d.configured.push_back(s.DataDir);
      d.configured.push_back(s.LogDir);
    }
  }
  if (ln.CMInst && ln.CMInst->CMServer->CMOption)
    d.configured.push_back(ln.CMInst->CMServer->CMOption->Dir);
  // With a record, only what it names: a configured directory the install made, else the
  // directories it made inside one that was there before; and of those it found empty and
  // took over, only what the cluster put in them (the directory stays).
  auto add = [](std::vector<std::string>& list, const std::string& p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
  for (const std::string& p : d.configured) {
    if (p.empty()) continue;
    if (!rec || rec->Owns(ln.Host, p)) {
      add(d.paths, p);
      continue;
    }
    const auto inside = rec->Inside(ln.Host, p);
    const auto found = rec->TakenOverWithin(ln.Host, p);
    for (const std::string& x : inside) add(d.paths, x);
    for (const std::string& x : found) add(d.emptied, x);
    if (inside.empty() && found.empty()) add(d.unnamed, p);
  }
  return d;
}

NodeDirs PlanDirs(const Context& ctx, executor::Executor& exec, const clusterinfo::LogicNode& ln,
                  const Option& opt, const metadata::HostChanges* rec, Notes& notes,
                  const logger::LoggerPtr& lg) {
  NodeDirs d = NamedDirs(ln, opt, rec);
  std::vector<std::string> paths = std::move(d.paths), emptied = std::move(d.emptied);
  d.paths.clear();
  d.emptied.clear();
  // A taken-over directory an earlier run emptied and gave back stays as it is: what is in it
  // now is not the install's.
  std::erase_if(emptied, [&](const std::string& x) {
    if (!rec) return false;
    auto at = taskv2::ResolveOnHost(ctx, exec, x);
    if (!at.ok() || at->Real.empty() || !GivenBack(*rec, ln.Host, ln.User, *at)) return false;
    lg->Infof("%s was given back by an earlier run of the uninstall, leave it", x);
    return true;
  });
  // A configured directory the record names nothing of stays whole; the answer names each
  // that is there.
  for (const std::string& p : d.unnamed) {
    auto at = taskv2::ResolveOnHost(ctx, exec, p);
    if (at.ok() && at->Real.empty()) continue;
    lg->Warnf("%s was not made by the install, leave it", p);
    notes.Add(Sprintf("%s on %s was not made by the install: left as it is", p, ln.Host));
  }
  for (auto [from, to] : {std::pair{&paths, &d.paths}, std::pair{&emptied, &d.emptied}}) {
    for (const std::string& p : *from) {
      if (Error why = RefuseRemoval(p); why) {
        lg->Warnf("refuse to remove %s: %s", p, why.Message());
        d.refused.push_back(p);
      } else {
        to->push_back(p);
      }
    }
  }
  return d;
}

// One step of a node's removal. Each is safe to run again: it looks at the host and changes
// only what is still there to change, so that a run stopped at any step (a failed command, a
// killed service) is finished by the next. What a later run must not do again is noted in
// the record once done (a directory given back, the node's removal).
struct NodeStep {
  enum Gate {
    kAlways,    // runs whatever failed before it
    kUserFree,  // only once the user's processes are stopped and its directories are gone
    kAllDone,   // only once every step before it succeeded
  };
  taskv2::TaskPtr task;
  Gate gate = kAlways;
  bool dirs = false;       // removes directories of the user: a failure keeps the user
  bool processes = false;  // stops the user's processes: a failure keeps the user
  std::string given_back;  // the directory a give-back step gives back
  Error err;               // its failure; none while it has not run or when it succeeded
};

// A step that is a function of the host.
class FuncTask : public taskv2::Task {
 public:
  FuncTask(std::string desc, std::function<Error(const Context&, executor::Executor&)> fn)
      : desc_(std::move(desc)), fn_(std::move(fn)) {}
  Error Execute(const Context& ctx, const taskv2::LoggerPtr&) override {
    if (!exec_) return Error::New("no executor for " + desc_);
    return fn_(ctx, *exec_);
  }
  Error Rollback(const Context&, const taskv2::LoggerPtr&) override { return {}; }
  void SetExecutor(taskv2::ExecutorPtr exec) override { exec_ = std::move(exec); }
  std::string String() const override { return desc_; }

 private:
  std::string desc_;
  std::function<Error(const Context&, executor::Executor&)> fn_;
  taskv2::ExecutorPtr exec_;
};

// The steps of a node's removal, in order, with what the run reads back from some of them.
struct NodeSteps {
  std::vector<NodeStep> steps;
  std::vector<const taskv2::TaskRmOwnedDirs*> dir_tasks;
  const taskv2::TaskRmHomeFiles* home_files = nullptr;
  const taskv2::TaskRmProfile* profile = nullptr;
};

NodeStep& AddStep(NodeSteps& plan, taskv2::TaskPtr task, NodeStep::Gate gate = NodeStep::kAlways) {
  plan.steps.push_back(NodeStep{std::move(task), gate});
  return plan.steps.back();
}

// A command run as the login user.
taskv2::TaskPtr RootCmd(std::string cmd, std::string desc) {
  return taskv2::NewTaskPureCmd(std::move(cmd), "", std::move(desc), "");
}

// The processes: the cluster manager's supervisor lines and processes, and (the user going)
// every process of the user.
void PlanProcessSteps(const clusterinfo::ClusterInfo& cinfo, const clusterinfo::LogicNode& ln,
                      const metadata::HostChanges* rec, const NodeUser& user, NodeSteps& plan) {
  // The CM user's supervisor line first, so that it restarts nothing; then the cluster
  // manager's processes, which run from the app directory about to go, whether or not the
  // user goes too. A user an earlier run deleted has no crontab left: the step succeeds.
  const bool cm = ln.CMInst || (cinfo.Global && cinfo.Global->EnableCM);
  std::string app;
  if (ln.DBInst) {
    app = ln.DBInst->DBServer->AppDir;
  } else if (cinfo.Global) {
    app = cinfo.Global->AppDir;
  }
  if (cm) {
    const std::string cm_user = ShellQuote(ln.User);
    // Only the crontab lines the install added, where the record says which (another
    // cluster of the same user has its own supervisor line); none said: every supervisor
    // line of the user.
    const auto cron_lines = rec ? rec->CronAddedOf(ln.Host, ln.User) : std::nullopt;
    if (!cron_lines) {
      AddStep(plan, RootCmd(IfUserExists(cm_user, taskv2::CronRemoveSupervisorCmd(ln.User)),
                            "clean crontab"));
    } else {
      for (const std::string& line : *cron_lines) {
        AddStep(plan, RootCmd(IfUserExists(cm_user, taskv2::CronRemoveLineCmd(ln.User, line)),
                              "clean crontab"));
      }
    }
    if (!app.empty()) {
      AddStep(plan, RootCmd(taskv2::StopCMProcessesCmd(ln.User, util::CleanPath(app)),
                            "stop cm processes"));
    }
  }
  // The user goes only once none of its processes is left (the task fails while one is).
  if (user.remove) AddStep(plan, taskv2::NewTaskKillUserAllProc(ln.User)).processes = true;
}

// The node's directories, then the base directories they lie in.
void PlanDirSteps(const clusterinfo::ClusterInfo& cinfo, const clusterinfo::LogicNode& ln,
                  const metadata::HostChanges* rec, const NodeUser& user, const NodeDirs& dirs,
                  NodeSteps& plan) {
  // The node's directories.
  if (ln.DBInst && util::CleanPath(ln.DBInst->DBServer->TmpDir) == "/tmp" && user.own) {
    AddStep(plan, taskv2::NewTaskRmUserFiles(ln.DBInst->DBServer->User, "/tmp")).dirs = true;
  }
  // Both instances of a logic node run as its user, who owns all of its directories.
  for (const auto* list : {&dirs.paths, &dirs.emptied}) {
    if (list->empty()) continue;
    // Without a record, a configured directory that is not the user's was never the
    // install's: it is left, not refused.
    auto task = taskv2::NewTaskRmOwnedDirs(ln.User, *list, !rec, list == &dirs.emptied);
    task->SetGoneUid(user.gone_uid);
    plan.dir_tasks.push_back(task.get());  // the step keeps it for the removal's life
    AddStep(plan, std::move(task)).dirs = true;
  }
  // The base directories this node's directories lie in, deepest first, each removed only
  // when empty: the server's own, and the global one only where this node uses it.
  std::vector<std::string> bases;
  auto base = [&](const std::string& b) {
    if (b.empty()) return;
    const std::string clean = util::CleanPath(b);
    if (rec && !rec->Owns(ln.Host, clean)) return;
    if (std::find(bases.begin(), bases.end(), clean) == bases.end()) bases.push_back(clean);
  };
  if (ln.DBInst) base(ln.DBInst->DBServer->BaseDir);
  if (cinfo.Global && !cinfo.Global->BaseDir.empty()) {
    const std::string global = util::CleanPath(cinfo.Global->BaseDir);
    bool used = false;
    for (const std::string& p : dirs.configured)
      used = used || (!p.empty() && util::Within(util::CleanPath(p), global));
    if (used) base(global);
  }
  std::sort(bases.begin(), bases.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& b : bases) {
    // Removed only when empty anyway, so a refused base is only worth a warning.
    if (RefuseRemoval(b)) continue;
    AddStep(
        plan,
        RootCmd(Sprintf("if [ -d %[1]s ] && [ 0 == $(ls -A %[1]s|wc -w) ]; then rm -rf %[1]s; fi",
                        ShellQuote(b)),
                "remove base dir if empty: " + b))
        .dirs = true;
  }
}

// What the install put in the home, the user itself, and a kept group that a run cut short
// lost. `keep_home`: the home of a user that goes was there before it and stays.
void PlanUserSteps(const clusterinfo::ClusterInfo& cinfo, const clusterinfo::LogicNode& ln,
                   const Option& opt, const metadata::HostChanges* rec, const NodeUser& user,
                   bool keep_home, Notes& notes, NodeSteps& plan) {
  // A user that stays loses the cluster's environment lines; so does a home that stays. From
  // a home that stays, what the install put in it goes too: the cluster's SSH lines, the key
  // pair and the files it created (a cluster without a record has none recorded). They go as
  // the user: with the user gone (rolled back by the install, or deleted by an earlier run
  // that kept its home) nothing can run as it, and what is left stays.
  const NodeStep::Gate home_gate = user.remove ? NodeStep::kUserFree : NodeStep::kAlways;
  // Only what the install added, where the record says what (another cluster of the same
  // user may have added the rest).
  if (!user.remove || keep_home) {
    auto task = taskv2::NewTaskRmProfile(
        ln.User, rec ? rec->ProfileAddedOf(ln.Host, ln.User) : std::nullopt);
    plan.profile = task.get();  // the step keeps it for the removal's life
    AddStep(plan, std::move(task), home_gate);
  }
  if (rec && user.on_host && (!user.remove || keep_home)) {
    const std::string cluster = cinfo.Global && !cinfo.Global->ClusterName.empty()
                                    ? cinfo.Global->ClusterName
                                    : opt.ClusterName;
    auto task = taskv2::NewTaskRmHomeFiles(ln.User, cluster, rec->HomeFiles(ln.Host, ln.User));
    plan.home_files = task.get();  // the step keeps it for the removal's life
    AddStep(plan, std::move(task), home_gate);
  }
  // The user goes only once every directory of it that was to go is gone: what is left would
  // belong to a uid with no name, which no later uninstall may remove as the user's.
  if (user.remove) {
    // A group of the user's name that was there before the user stays.
    const bool keep_group = rec && rec->GroupFound(ln.Host, ln.User);
    if (keep_group) {
      notes.Add(Sprintf("the group %s on %s was there before the install: kept", ln.User, ln.Host));
    }
    AddStep(plan, taskv2::NewTaskRmUser(ln.User, keep_home, keep_group), NodeStep::kUserFree);
  }
  if (rec && !user.on_host && rec->RemovingAsked(ln.Host, ln.User).second &&
      !rec->GroupFoundGid(ln.Host, ln.User).empty()) {
    // An earlier run, asked to delete the user, was cut short (a kill) between userdel and
    // the making again of the group of the user's name that was there before the install:
    // it is made now with its gid, unless a group of that name or gid is there since.
    const std::string gid = rec->GroupFoundGid(ln.Host, ln.User);
    AddStep(
        plan,
        std::make_unique<FuncTask>("give back the group " + ln.User, [&ln, &notes, gid](
                                                                         const Context& ctx,
                                                                         executor::Executor& exec) {
          auto r = exec.Exec(
              ctx, Sprintf("getent group %[1]s >/dev/null || if getent group %[2]s >/dev/null; "
                           "then echo 'gid taken'; else groupadd -g %[2]s %[1]s && echo made; fi",
                           ShellQuote(ln.User), ShellQuote(gid)));
          if (r.err) return r.err;
          if (r.output == "made") {
            notes.Add(
                Sprintf("the group %s on %s (gid %s), there before the install, was lost "
                        "with its user by an earlier run cut short: made again",
                        ln.User, ln.Host, gid));
          } else if (r.output == "gid taken") {
            notes.Add(
                Sprintf("the group %s on %s, there before the install, was lost with its "
                        "user by an earlier run cut short, and its gid %s is another "
                        "group's since: not made again",
                        ln.User, ln.Host, gid));
          }
          return Error();
        }));
  }
}

// The node's lines of the host's shared files: /etc/cron.allow, limits.conf, /etc/hosts.
void PlanHostFileSteps(const clusterinfo::ClusterInfo& cinfo, const clusterinfo::LogicNode& ln,
                       const metadata::HostChanges* rec, Notes& notes, NodeSteps& plan) {
  // Whole-line matches: omm2 stays when omm goes; limits lines only of this user, marked. A
  // cron.allow line that was there before the install stays.
  if (!rec || rec->CronAllowAdded(ln.Host, ln.User)) {
    AddStep(plan, Locked(taskv2::CronAllowRemoveCmd(ln.User), "clearing /etc/cron.allow"));
  } else {
    AddStep(plan, std::make_unique<FuncTask>(
                      "note a /etc/cron.allow line kept",
                      [&ln, &notes](const Context& ctx, executor::Executor& exec) {
                        auto line = exec.Exec(
                            ctx, Sprintf("grep -qsxF -e %s %s && echo kept || true",
                                         ShellQuote(ln.User), ShellQuote(taskv2::kCronAllowFile)));
                        if (!line.err && line.output == "kept") {
                          notes.Add(Sprintf(
                              "the line of user %s in /etc/cron.allow on %s was there before "
                              "the install: kept",
                              ln.User, ln.Host));
                        }
                        return Error();
                      }));
  }
  // Only the limits lines the install added, where the record says which (another cluster
  // of the same user may have added the others); none said: every marked line of the user.
  const auto limits = rec ? rec->LimitsAddedOf(ln.Host, ln.User) : std::nullopt;
  if (!limits) {
    AddStep(plan,
            Locked(taskv2::RemoveUserLimitsCmd(ln.User), "clearing /etc/security/limits.conf"));
  } else if (!limits->empty()) {
    AddStep(plan,
            Locked(taskv2::UlimitsRemoveCmd(*limits, false), "clearing /etc/security/limits.conf"));
  }
  // The install's /etc/hosts lines name their cluster before the marker (pkg/install
  // trust.cpp); only this cluster's go. A file without them is not rewritten, so a hosts
  // file mounted onto its place (which cannot be renamed over) fails only when it must change.
  if (cinfo.Global && !cinfo.Global->ClusterName.empty()) {
    AddStep(plan,
            Locked(taskv2::RemoveHostsLinesCmd(cinfo.Global->ClusterName), "clearing /etc/hosts"));
  }
}

void PlanGiveBackSteps(const clusterinfo::LogicNode& ln, const metadata::HostChanges* rec,
                       const NodeDirs& dirs, NodeSteps& plan) {
  // Directories that were there before and are empty again get back the owner and mode they
  // had, last and only once the rest of the node is done: until then they stay the user's,
  // so that the next run passes its pre-check and finishes.
  for (const std::string& d : dirs.emptied) {
    const std::string before = rec ? rec->FoundBefore(ln.Host, d) : "";
    const size_t blank = before.find(' ');
    if (blank == std::string::npos) continue;
    AddStep(plan,
            RootCmd(Sprintf("if [ -d %[1]s ]; then chown %[2]s %[1]s && chmod %[3]s %[1]s; fi",
                            ShellQuote(d), ShellQuote(before.substr(0, blank)),
                            ShellQuote(before.substr(blank + 1))),
                    "give back " + d),
            NodeStep::kAllDone)
        .given_back = d;
  }
}

// `keep_home`: the home of a user that goes was there before it and stays.
NodeSteps PlanSteps(const clusterinfo::ClusterInfo& cinfo, const clusterinfo::LogicNode& ln,
                    const Option& opt, const metadata::HostChanges* rec, const NodeUser& user,
                    const NodeDirs& dirs, bool keep_home, Notes& notes) {
  NodeSteps plan;
  PlanProcessSteps(cinfo, ln, rec, user, plan);
  PlanDirSteps(cinfo, ln, rec, user, dirs, plan);
  PlanUserSteps(cinfo, ln, opt, rec, user, keep_home, notes, plan);
  PlanHostFileSteps(cinfo, ln, rec, notes, plan);
  PlanGiveBackSteps(ln, rec, dirs, plan);
  return plan;
}

}  // namespace

std::vector<std::string> WholeDirs(const clusterinfo::LogicNode& ln, const Option& opt,
                                   const metadata::HostChanges& rec) {
  std::vector<std::string> out = NamedDirs(ln, opt, &rec).paths;
  std::erase_if(out, [](const std::string& p) { return static_cast<bool>(RefuseRemoval(p)); });
  return out;
}

// Whether `at`, a directory the install took over on `host`, is back at the owner and mode it
// had before, as a finished removal leaves it: noted as given back in the record, or shown so
// by the host (where that owner is not `user`, whose directory it still is).
bool GivenBack(const metadata::HostChanges& rec, const std::string& host, const std::string& user,
               const taskv2::HostPath& at) {
  if (!rec.TookOver(host, at.Path)) return false;
  if (rec.GivenBack(host, at.Path)) return true;
  const std::string before = rec.FoundBefore(host, at.Path);
  return !at.Ids.empty() && !before.empty() && before == at.Ids + " " + at.Mode && at.Owner != user;
}

Error UninstallLogicNode(const Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                         const clusterinfo::LogicNode& ln, const Option& opt,
                         const metadata::HostChanges* rec, RunRecord& record, Notes& notes) {
  auto exec = ln.GetExecutor();
  if (!exec.ok()) return exec.error();
  auto lg = logger::WithField("host", ln.Host);

  auto user = WhoseUser(ctx, **exec, ln, opt, rec, record, notes, lg);
  if (!user.ok()) return user.error();
  const NodeDirs dirs = PlanDirs(ctx, **exec, ln, opt, rec, notes, lg);
  const bool keep_home = user->remove && rec && rec->HomeFound(ln.Host, ln.User);
  NodeSteps plan = PlanSteps(cinfo, ln, opt, rec, *user, dirs, keep_home, notes);

  // What the processes' stop and the directories' removal left, as the steps run.
  bool dirs_left = !dirs.refused.empty(), procs_left = false;
  // Each step in turn; a failed one is logged and the rest still run, as far as their gates
  // let them: the node is not clean, so the uninstall as a whole reports it.
  bool failed_before = !dirs.refused.empty();  // a step before the give-backs failed
  for (NodeStep& step : plan.steps) {
    if ((step.gate == NodeStep::kUserFree && (dirs_left || procs_left)) ||
        (step.gate == NodeStep::kAllDone && failed_before)) {
      continue;  // left for the next run
    }
    lg->Info(step.task->String());
    step.task->SetExecutor(*exec);
    step.err = step.task->Execute(ctx, lg);
    if (!step.err) {
      if (!step.given_back.empty() && rec) {
        // Noted at once: a later run leaves a directory given back as it is.
        if (Error e = record.Update(
                [&](metadata::HostChanges& h) { h.MarkGivenBack(ln.Host, step.given_back); })) {
          lg->Warnf("note %s as given back in the record: %s", step.given_back, e.Message());
        }
      }
      continue;
    }
    lg->Warnf("ignore error: %s", step.err.Message());
    failed_before = failed_before || step.gate != NodeStep::kAllDone;
    dirs_left = dirs_left || step.dirs;
    procs_left = procs_left || step.processes;
  }
  // What the processes' stop and the directories' removal left.
  for (const taskv2::TaskRmOwnedDirs* task : plan.dir_tasks) {
    for (const taskv2::HostPath& at : task->Left()) {
      const std::string dir = at.Real == at.Path ? at.Path : at.Path + " (" + at.Real + ")";
      lg->Warnf("%s belongs to %s, not %s: leave it", dir, at.Owner, ln.User);
      notes.Add(Sprintf("%s on %s belongs to %s, not %s: left as it is", dir, ln.Host, at.Owner,
                        ln.User));
    }
  }
  if (user->remove) {
    if (procs_left) {
      lg->Warnf(
          "keep user %q: some of its processes survived SIGKILL; stop them and run the "
          "uninstall again",
          ln.User);
      notes.Add(
          Sprintf("user %s on %s kept: some of its processes are still running", ln.User, ln.Host));
    }
    if (dirs_left) {
      lg->Warnf(
          "keep user %q: not all of its directories could be removed; run the uninstall "
          "again once that is mended",
          ln.User);
      notes.Add(Sprintf("user %s on %s kept: not all of its directories could be removed", ln.User,
                        ln.Host));
    }
    if (keep_home && !dirs_left && !procs_left) {
      lg->Warnf("the home directory of user %q was there before the install, keep it", ln.User);
      notes.Add(Sprintf("the home directory of user %s on %s was there before the install: kept",
                        ln.User, ln.Host));
    }
  }
  if (plan.profile && plan.profile->EnvKept()) {
    notes.Add(
        Sprintf("the environment file of user %s on %s holds lines of another install: "
                "kept, with the lines of .bashrc and .profile that read it",
                ln.User, ln.Host));
  }
  if (plan.home_files && !plan.home_files->Removed().empty()) {
    notes.Add(Sprintf("files the install made in the home of user %s on %s removed: %s", ln.User,
                      ln.Host, strings::Join(plan.home_files->Removed(), " ")));
  }
  if (plan.home_files && !plan.home_files->Kept().empty()) {
    notes.Add(
        Sprintf("the key pair the install made in the home of user %s on %s is named by "
                "another cluster's SSH configuration there: kept (%s)",
                ln.User, ln.Host, strings::Join(plan.home_files->Kept(), " ")));
  }

  std::vector<std::string> each;  // the failed steps
  for (const NodeStep& step : plan.steps) {
    if (step.err) each.push_back(step.task->String() + ": " + step.err.Message());
  }
  if (each.empty() && dirs.refused.empty()) return {};
  std::vector<std::string> why;
  if (!each.empty()) {
    why.push_back(Sprintf("%d removal task(s) failed (%s)", static_cast<int>(each.size()),
                          strings::Join(each, "; ")));
  }
  if (!dirs.refused.empty()) why.push_back("refused to remove " + strings::Join(dirs.refused, " "));
  if (user->remove && procs_left) {
    why.push_back(Sprintf(
        "user %s kept while some of its processes run: stop them and run the uninstall again",
        ln.User));
  }
  if (user->remove && dirs_left) {
    why.push_back(
        Sprintf("user %s kept until its directories are gone: mend the failure and "
                "run the uninstall again",
                ln.User));
  }
  return Error::New(strings::Join(why, "; "));
}

}  // namespace halyx::uninstall
