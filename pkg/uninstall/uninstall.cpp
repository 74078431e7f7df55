#include "pkg/uninstall/uninstall.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>

#include "internal/cctx/cctx.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/task/taskv2/chain.h"
#include "internal/task/taskv2/files.h"
#include "internal/task/taskv2/system.h"
#include "internal/tui/tui.h"
#include "internal/util/net.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"
#include "internal/util/waitgroup.h"
#include "pkg/uninstall/node.h"

namespace halyx::uninstall {
namespace {

using clusterinfo::LogicNodePtr;
using executor::ShellQuote;

// Every logic node of every host, with the key of its job: host and user kept apart, so two
// hosts or two users never share a key ("10.0.0.1"+"2omm" and "10.0.0.12"+"omm" would).
std::vector<std::pair<std::string, LogicNodePtr>> Jobs(const clusterinfo::ClusterInfo& cinfo) {
  std::vector<std::pair<std::string, LogicNodePtr>> out;
  for (const auto& [host, node] : cinfo.NodeMap) {
    if (!node) continue;
    for (const auto& [user, ln] : node->LogicNodeMap) {
      if (ln) out.emplace_back(host + "/" + user, ln);
    }
  }
  return out;
}

// Gives each logic node with only a cluster manager the stand-in database instance its install
// set up (from the global directories), so that its directories and processes go as any
// node's do.
Error StandInDBs(const clusterinfo::ClusterInfo& ci) {
  if (!ci.Global || !ci.Global->EnableCM) return {};
  for (const auto& [name, ln] : Jobs(ci)) {
    if (ln->DBInst || !ln->CMInst) continue;
    auto fake = ln->MakeFakeDB(*ci.Global);
    if (!fake.ok()) {
      return Wrap(fake.error(),
                  Sprintf("make the stand-in db of user %s on %s", ln->User, ln->Host));
    }
    ln->DBInst = *fake;
  }
  return {};
}

std::string Parent(const std::string& clean) {
  const size_t slash = clean.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : clean.substr(0, slash);
}

// Adds to `way` `dir` (with `self`) and its parents that the record says an install made on
// its host (this one, or an earlier cluster's that this one's found), each once.
void AddMadeOnTheWay(const metadata::HostChanges& rec, const std::string& host,
                     const std::string& dir, bool self, std::vector<std::string>& way) {
  std::string d = util::CleanPath(dir);
  if (!self) d = Parent(d);
  for (; d != "/" && rec.MadeByAnInstall(host, d); d = Parent(d)) {
    if (RefuseRemoval(d)) return;
    if (std::find(way.begin(), way.end(), d) == way.end()) way.push_back(d);
  }
}

// Whether the record `rec` takes `at`, a directory of the node that the host shows owned by
// another than its user, as the install's all the same: owned by the uid the install's user
// had, now that the user is gone (deleted by an earlier run), or a taken-over directory back
// at the owner and mode it had before (given back by an earlier run).
bool EarlierRunLeft(const metadata::HostChanges* rec, const clusterinfo::LogicNode& ln,
                    const taskv2::HostPath& at, bool user_gone) {
  if (!rec) return false;
  if (user_gone && at.Owner == "UNKNOWN" && !at.Uid().empty() &&
      at.Uid() == rec->RecordedUid(ln.Host, ln.User)) {
    return true;
  }
  return GivenBack(*rec, ln.Host, ln.User, at);
}

Error PrecheckLogicNode(const Context& ctx, const clusterinfo::LogicNode& ln, const Option& opt,
                        const metadata::HostChanges* rec) {
  auto lg = logger::WithField("host", ln.Host);
  auto exec = ln.GetExecutor();
  if (!exec.ok()) return exec.error();
  // Whether the host has the user: asked once, when needed.
  std::optional<bool> gone;
  auto user_gone = [&]() -> Result<bool> {
    if (gone) return *gone;
    lg->Infof("check user and group");
    auto r = (*exec)->Exec(ctx, Sprintf("id -u %[1]s >/dev/null 2>&1 && id -ng %[1]s || echo -n 1",
                                        ShellQuote(ln.User)));
    if (r.err) return r.err;
    gone = r.output == "1";
    return *gone;
  };
  if (!opt.RemoveUser) {
    auto g = user_gone();
    if (!g.ok()) return g.error();
    // A user the install created that an earlier run deleted is gone: the rest is finished.
    if (*g && !(rec && rec->CreatedUser(ln.Host, ln.User))) {
      return Error(errx::ErrUserNotExist.WithArgs(ln.User).WithHost(ln.Host));
    }
  }
  if (!ln.DBInst) return {};
  const v1::DBServer& s = *ln.DBInst->DBServer;
  lg->Infof("check db dirs owner");
  // Each as the removal will find it: a link's own owner decides nothing.
  for (const std::string& dir : {s.AppDir, s.DataDir}) {
    auto at = taskv2::ResolveOnHost(ctx, **exec, dir);
    if (!at.ok()) return Wrap(at.error(), "check the owner of " + dir);
    if (at->Real.empty() || at->Owner == s.User) continue;
    if (rec) {
      auto g = user_gone();
      if (!g.ok()) return g.error();
      if (EarlierRunLeft(rec, ln, *at, *g)) continue;
    }
    const Error coded = errx::ErrPathOwner.WithArgs(dir, s.User).WithHost(ln.Host);
    const std::string owner =
        at->Ids.empty() ? at->Owner : Sprintf("%s (%s, mode %s)", at->Owner, at->Ids, at->Mode);
    return errx::WrapRaw(
        coded,
        Sprintf("%s: %s%s belongs to %s; if it is the cluster's, give it back to %s (chown -R "
                "%s %s) and run the uninstall again; or forget the cluster with DELETE "
                "/api/clusters/%s/metadata, which leaves its hosts as they are (users, "
                "directories and lines the install made stay)",
                coded.Message(), at->Real, at->Real == dir ? "" : " (" + dir + ")", owner, s.User,
                ShellQuote(s.User), ShellQuote(at->Real), opt.ClusterName));
  }
  lg->Infof("check db process status");
  return CheckDBPID(ctx, *ln.DBInst);
}

// Refuses, naming them, the hosts and users the record says the install changed and the
// configuration has no logic node for: their removal would be skipped, and the uninstall
// would answer success with their users, servers and directories still on the hosts.
Error RefuseUnreached(const clusterinfo::ClusterInfo& ci, const metadata::HostChanges& rec) {
  std::vector<std::string> unreached;
  for (const auto& [host, change] : rec.Hosts) {
    auto node = ci.NodeMap.find(host);
    std::vector<std::string> users = change.Nodes;
    for (const std::string& u : change.Users) {
      if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
    }
    auto reached = [&](const std::string& user) {
      if (node == ci.NodeMap.end() || !node->second) return false;
      auto ln = node->second->LogicNodeMap.find(user);
      return ln != node->second->LogicNodeMap.end() && ln->second != nullptr;
    };
    for (const std::string& user : users) {
      if (!reached(user)) unreached.push_back(Sprintf("user %s on %s", user, host));
    }
  }
  if (unreached.empty()) return {};
  return Errorf(
      "uninstall refused, nothing removed: the record of what the install changed names %s, "
      "which the stored configuration does not reach",
      strings::Join(unreached, ", "));
}

// What another stored cluster has on one host: its directories there (clean) and its core
// directory, as its configuration says, and its record's core settings there.
struct OtherOnHost {
  std::string Cluster;
  Error Err;  // its configuration or record could not be read
  std::vector<std::string> Paths;
  std::string CoreDir;
  std::optional<metadata::CoreSetting> Core;
};

// The configured directories of `cfg` on `host`, clean; its core directory among them.
std::vector<std::string> PathsOnHost(const v1::Config& cfg, const std::string& host,
                                     std::string* core) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(util::CleanPath(p));
  };
  bool on = false;
  for (const auto& s : cfg.DBServers) {
    if (!s || !util::SameIP(s->Host, host)) continue;
    on = true;
    for (const std::string* p :
         {&s->BaseDir, &s->AppDir, &s->DataDir, &s->LogDir, &s->ToolDir, &s->TmpDir, &s->XLogDir}) {
      add(*p);
    }
  }
  for (const auto& s : cfg.CMServers) {
    if (!s || !util::SameIP(s->Host, host)) continue;
    on = true;
    if (s->CMOption) add(s->CMOption->Dir);
  }
  if (on && cfg.Global) {
    add(cfg.Global->BaseDir);
    for (const std::string& p : cfg.Global->Dirs()) add(p);
    if (!cfg.Global->CoreFileDir.empty()) *core = util::CleanPath(cfg.Global->CoreFileDir);
  }
  return out;
}

// Every stored cluster other than `cluster`, as read once for all hosts.
struct OtherCluster {
  std::string Cluster;
  Error Err;  // its configuration or record could not be read
  v1::Config Cfg;
  std::optional<metadata::HostChanges> Rec;
};

Result<std::vector<OtherCluster>> OtherClusters(const std::string& cluster) {
  auto names = metadata::List();
  if (!names.ok()) return Wrap(names.error(), "list the stored clusters");
  std::vector<OtherCluster> out;
  for (const std::string& name : *names) {
    if (name == cluster) continue;
    OtherCluster o{name, {}, {}, std::nullopt};
    auto cfg = metadata::GetConfig(name);
    auto rec = metadata::GetHostChanges(name);
    if (!cfg.ok()) {
      o.Err = cfg.error();
    } else if (!rec.ok()) {
      o.Err = rec.error();
    } else {
      o.Cfg = std::move(*cfg);
      o.Rec = std::move(*rec);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// What each of `others` has on `host`.
std::vector<OtherOnHost> OthersOnHost(const std::vector<OtherCluster>& others,
                                      const std::string& host) {
  std::vector<OtherOnHost> out;
  for (const OtherCluster& c : others) {
    OtherOnHost o{c.Cluster, c.Err, {}, "", std::nullopt};
    if (!c.Err) {
      o.Paths = PathsOnHost(c.Cfg, host, &o.CoreDir);
      if (c.Rec) {
        if (const metadata::HostChange* h = metadata::FindHost(*c.Rec, host)) o.Core = h->Core;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The core pattern and flag an uninstall puts back: those of the latest earlier cluster whose
// settings were in force before this one's and that is still stored with them, else what the
// host had before the first of them.
std::pair<std::string, std::string> CoreToPutBack(const metadata::CoreSetting& cs,
                                                  const std::vector<OtherOnHost>& others) {
  for (auto e = cs.Earlier.rbegin(); e != cs.Earlier.rend(); ++e) {
    for (const OtherOnHost& o : others) {
      if (o.Cluster == e->first && o.Core && o.Core->Pattern == e->second) return {e->second, "1"};
    }
  }
  if (cs.Earlier.empty()) return {cs.PatternBefore, cs.UsesPidBefore};
  return {cs.FirstPatternBefore, cs.FirstUsesPidBefore};
}

// Once every node is done, per host: the kernel's core settings go back (see CoreToPutBack)
// while they are still the ones the install set, unless another cluster uses the core
// directory; then the directories an install made on the way to those the nodes removed, and
// a core directory an install made, go when empty, deepest first, unless another stored
// cluster's directories lie in them. They are found from the configuration and the record, as
// each node is removed now (`opts`) or was by an earlier run, so that a run that failed here
// is finished by the next one too. A stored cluster whose configuration or record cannot be
// read may use any of them: they stay. What stays is named in the notes.
Error FinishHosts(const std::vector<std::pair<std::string, LogicNodePtr>>& jobs, const Option& opt,
                  const std::map<std::string, Option>& opts, const metadata::HostChanges* rec,
                  Notes& notes) {
  if (!rec) return {};
  const std::string core = opt.Cfg && opt.Cfg->Global && !opt.Cfg->Global->CoreFileDir.empty()
                               ? util::CleanPath(opt.Cfg->Global->CoreFileDir)
                               : "";
  std::map<std::string, LogicNodePtr> hosts;
  std::map<std::string, std::vector<std::string>> way;  // by host
  for (const auto& [name, ln] : jobs) {
    hosts.emplace(ln->Host, ln);
    auto asked = opts.find(name);
    Option o = asked != opts.end() ? asked->second : opt;
    o.RemoveData = o.RemoveData || rec->RemovalDone(ln->Host, ln->User, true, false);
    for (const std::string& p : WholeDirs(*ln, o, *rec)) {
      AddMadeOnTheWay(*rec, ln->Host, p, false, way[ln->Host]);
    }
  }
  std::vector<std::string> failed;
  const auto listed = OtherClusters(opt.ClusterName);
  for (const auto& [host, ln] : hosts) {
    auto exec = ln->GetExecutor();
    if (!exec.ok()) {
      failed.push_back(host + ": " + exec.error().Message());
      continue;
    }
    auto lg = logger::WithField("host", host);
    auto run = [&](const std::string& cmd, const std::string& what) -> Result<std::string> {
      auto r = (*exec)->Exec(Context::Background(), cmd);
      if (r.err) {
        lg->Warnf("%s: %s", what, r.err.Message());
        failed.push_back(host + ": " + what + ": " + r.err.Message());
        return r.err;
      }
      return r.output;
    };
    const std::vector<OtherOnHost> others =
        listed.ok() ? OthersOnHost(*listed, host) : std::vector<OtherOnHost>();
    std::vector<std::string> unreadable;
    if (!listed.ok()) unreadable.push_back(listed.error().Message());
    for (const OtherOnHost& o : others) {
      if (o.Err) unreadable.push_back("cluster " + o.Cluster + ": " + o.Err.Message());
    }
    const std::string doubt =
        unreadable.empty() ? ""
                           : "it may be another cluster's, whose record could not be read (" +
                                 strings::Join(unreadable, "; ") + ")";
    auto it = rec->Hosts.find(host);
    if (!core.empty() && it != rec->Hosts.end()) {
      std::vector<std::string> users;
      for (const OtherOnHost& o : others) {
        if (o.CoreDir == core) users.push_back(o.Cluster);
      }
      if (!users.empty() || !doubt.empty()) {
        const std::string why =
            !users.empty() ? "cluster " + strings::Join(users, ", cluster ") + " uses it too"
                           : doubt;
        lg->Warnf("keep the core directory %s and the core pattern: %s", core, why);
        notes.Add(Sprintf("the core directory %s and the kernel's core pattern on %s are kept: %s",
                          core, host, why));
      } else {
        if (const auto& cs = it->second.Core) {
          const auto [pattern, uses_pid] = CoreToPutBack(*cs, others);
          auto out = run(taskv2::PutBackCoreCmd(cs->Pattern, pattern, uses_pid),
                         "put back the core pattern");
          if (out.ok() && *out == "changed") {
            lg->Warnf("the kernel's core settings changed since the install set them: leave them");
            notes.Add(Sprintf(
                "the kernel's core pattern on %s is no longer the one the install set (changed "
                "since): left as it is",
                host));
          }
        }
        AddMadeOnTheWay(*rec, host, core, true, way[host]);
      }
    }
    std::vector<std::string> dirs = way[host];
    std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (const std::string& d : dirs) {
      std::vector<std::string> through;
      for (const OtherOnHost& o : others) {
        bool in = false;
        for (const std::string& p : o.Paths) in = in || util::Within(p, d);
        if (in) through.push_back(o.Cluster);
      }
      if (!through.empty() || !doubt.empty()) {
        const std::string why = !through.empty()
                                    ? "the directories of cluster " +
                                          strings::Join(through, ", cluster ") + " lie in it"
                                    : doubt;
        lg->Warnf("%s, made by an install, stays: %s", d, why);
        notes.Add(Sprintf("%s on %s, made by an install, is kept: %s", d, host, why));
        continue;
      }
      auto out = run(Sprintf("if [ -d %[1]s ] && [ ! -L %[1]s ]; then rmdir %[1]s 2>/dev/null || "
                             "echo left; fi",
                             ShellQuote(d)),
                     "remove " + d);
      if (out.ok() && *out == "left") {
        lg->Warnf("%s, made by the install, is not empty: leave it", d);
        notes.Add(Sprintf("%s on %s, made by the install, is not empty: left as it is", d, host));
      }
    }
  }
  if (failed.empty()) return {};
  return Errorf("not all directories made on the way could be removed: %s",
                strings::Join(failed, "; "));
}

}  // namespace

Error RefuseRemoval(const std::string& path) {
  if (Error err = util::ValidatePath(path); err) return err;
  if (path.empty()) return Errorf("%q is not an absolute path", path);
  return util::RefuseSystemDir(path);
}

Error CheckDBPID(const Context& ctx, clusterinfo::Instance& inst) {
  const v1::DBServer& s = *inst.DBServer;
  // This instance's server, by the test a stop trusts: a host that cannot show its processes
  // refuses, as a running server would.
  auto own = inst.ServerPids(ctx);
  if (!own.ok()) return Wrap(own.error(), "check db process");
  if (!own->empty()) {
    return Errorf("db process still alive (pid[%s]), please stop it first", own->front());
  }
  // Any other server of the user (another data directory, another installation). ps -e
  // lists at least itself, so a failing ps fails the pipeline.
  auto r = inst.Execute(
      ctx, Sprintf("set -o pipefail; uid=$(id -u %s 2>/dev/null) || exit 0; ps -e -o "
                   "uid=,pid=,comm=,args= | awk -v u=\"$uid\" '$1 == u { print $2, $3, $4 }'",
                   ShellQuote(s.User)));
  if (r.err) return Wrap(r.err, "check db process");
  // Lines as they came, "\r" kept for the warning; the empty piece after a last line break
  // is a blank line and skipped.
  for (const std::string& line : strings::SplitLinesAll(r.output)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto f = strings::Fields(line);
    if (f.size() < 3) {
      inst.L()->Warnf("bad process line: %s, skip", line);
      continue;
    }
    if (!clusterinfo::IsServerProgram(f[1])) continue;
    if (f[2].find(s.AppDir) == std::string::npos) {
      return Errorf("other db instance still alive (pid[%s]), please stop it first", f[0]);
    }
    return Errorf("db process still alive (pid[%s]), please stop it first", f[0]);
  }
  return {};
}

Error Uninstall(Option opt, clusterinfo::ExecutorFactory factory) {
  if (!opt.Cfg) return Error::New("no configuration to uninstall");
  auto cinfo = clusterinfo::NewClusterInfoCheckSSH(opt.Cfg, false, std::move(factory));
  if (!cinfo.ok()) return cinfo.error();
  const clusterinfo::ClusterInfo& ci = **cinfo;
  if (Error err = StandInDBs(ci); err) return err;

  if (!opt.SkipConfirm) {
    ci.ConfirmTable();
    if (Error err = tui::PromptForConfirmOrAbortError(
            "Do you really want to uninstall this cluster? Please confirm carefully[Y/N]");
        err) {
      return err;
    }
    opt.RemoveData = tui::PromptForConfirmYes("Do you want to delete db data?[Y/N]").first;
    opt.RemoveUser = tui::PromptForConfirmYes("Do you want to delete os user?[Y/N]").first;
  }

  // The answer carries the run's notes whichever way it ends.
  Notes notes;
  struct GiveNotes {
    Notes& notes;
    std::vector<std::string>* out;
    ~GiveNotes() {
      if (out) *out = notes.lines;
    }
  } give_notes{notes, opt.Notes};
  auto record = metadata::GetHostChanges(opt.ClusterName);
  if (!record.ok()) {
    const Error read = Wrap(record.error(), "read what the install changed on the hosts");
    return errx::WrapRaw(
        read, Sprintf("%s; mend that file and run the uninstall again, or forget the cluster with "
                      "DELETE /api/clusters/%s/metadata, which leaves its hosts as they are "
                      "(users, directories and lines the install made stay)",
                      read.Message(), opt.ClusterName));
  }
  // An intent still in the record (a kill between a change and its record) is taken as made:
  // each directory and line is then checked on the host as any recorded one is.
  std::optional<metadata::HostChanges> settled;
  if (record->has_value()) settled = (*record)->Settled();
  const metadata::HostChanges* rec = settled ? &*settled : nullptr;

  if (rec) {
    if (Error err = RefuseUnreached(ci, *rec); err) return err;
  }
  auto jobs = Jobs(ci);
  if (rec) {
    // A logic node whose set-up never ran has nothing of this cluster on its host.
    std::erase_if(jobs, [&](const auto& job) {
      if (rec->Touched(job.second->Host, job.second->User)) return false;
      logger::WithField("host", job.second->Host)
          ->Infof("the install changed nothing for user %s on this host, skip it",
                  job.second->User);
      return true;
    });
  }
  // The hosts are finished even where every node is done: an earlier run may have removed
  // them all and failed only in finishing a host.
  const auto finish_jobs = jobs;
  // A node an earlier run already removed, asked for at least as much, is done: its host may
  // have given back a taken-over directory and lost the user, which a pre-check would refuse.
  if (rec) {
    std::erase_if(jobs, [&](const auto& job) {
      const clusterinfo::LogicNode& ln = *job.second;
      if (!rec->RemovalDone(ln.Host, ln.User, opt.RemoveData, opt.RemoveUser)) return false;
      logger::WithField("host", ln.Host)
          ->Infof("an earlier run of the uninstall removed user %s's node on this host, skip it",
                  ln.User);
      notes.Add(Sprintf("user %s on %s: already removed by an earlier run of the uninstall",
                        ln.User, ln.Host));
      return true;
    });
  }
  // Each node is removed as asked now and as the runs that began its removal and did not
  // finish it were asked: what they took already is not half left.
  std::map<std::string, Option> node_opts;
  for (const auto& [name, ln] : jobs) {
    Option& o = node_opts[name];
    o = opt;
    if (!rec) continue;
    const auto [data, user] = rec->RemovingAsked(ln->Host, ln->User);
    if ((data && !opt.RemoveData) || (user && !opt.RemoveUser)) {
      const std::string more = data && !opt.RemoveData && user && !opt.RemoveUser
                                   ? "its data and its user"
                               : data && !opt.RemoveData ? "its data"
                                                         : "its user";
      notes.Add(
          Sprintf("user %s on %s: an earlier, unfinished run of the uninstall was asked to "
                  "remove %s as well: finished as it was asked",
                  ln->User, ln->Host, more));
    }
    o.RemoveData = o.RemoveData || data;
    o.RemoveUser = o.RemoveUser || user;
  }
  util::NamedJobs checks;
  for (const auto& [name, ln] : jobs) {
    checks[name] = [ln = ln, o = &node_opts[name], rec] {
      return PrecheckLogicNode(Context::Background(), *ln, *o, rec);
    };
  }
  if (Error err = util::ParallelRun(Context::Background(), checks); err) return err;

  auto exec_map = executor::NewExecMap();
  for (const auto& [name, ln] : jobs) {
    if (auto exec = ln->GetExecutor(); exec.ok()) exec_map->SetExecutor(ln->Host, *exec);
  }
  const Context ctx = cctx::SetExecMap(Context::Background(), exec_map);
  // Each node's finished removal is noted in the record at once, so that when another host
  // fails, the next run takes this one as done.
  RunRecord run_record(opt.ClusterName, rec);
  util::NamedJobs removals;
  for (const auto& [name, ln] : jobs) {
    removals[name] = [&, ln = ln, &o = node_opts[name]] {
      // Noted before it begins, so that a later run finishes what this one was asked.
      if (Error save = run_record.Update([&](metadata::HostChanges& h) {
            h.MarkRemoving(ln->Host, ln->User, o.RemoveData, o.RemoveUser);
          })) {
        return Wrap(save,
                    Sprintf("note the removal of user %s on %s in the record", ln->User, ln->Host));
      }
      Error e = UninstallLogicNode(ctx, ci, *ln, o, rec, run_record, notes);
      if (e || !rec) return e;
      if (Error save = run_record.Update([&](metadata::HostChanges& h) {
            h.MarkRemoved(ln->Host, ln->User, o.RemoveData, o.RemoveUser);
          });
          save) {
        logger::WithField("host", ln->Host)
            ->Warnf("note the finished removal of user %s in the record: %s", ln->User,
                    save.Message());
      }
      return e;
    };
  }
  Error err = util::ParallelRun(ctx, removals);
  // A failure here was logged; a removal that failed already keeps the cluster listed.
  if (Error finish = FinishHosts(finish_jobs, opt, node_opts, rec, notes); finish && !err)
    err = finish;
  if (err) {
    logger::Errorf(
        "error occur when uninstall, maybe there are some dirty file/dir need clean by your self "
        "manually");
    // The cluster stays listed so the operator can see it and run the uninstall again.
    return errx::WrapRaw(err, err.Message() +
                                  "\nthe cluster stays listed, with what was done noted: mend "
                                  "the cause and run the uninstall again to finish what is left");
  }
  if (Error staged = RemoveStagingDirs(ci, opt.ClusterName); staged) return staged;
  return ForgetCluster(opt.ClusterName);
}

Error RemoveStagingDirs(const clusterinfo::ClusterInfo& ci, const std::string& cluster) {
  auto dirs = metadata::StagingDirs(cluster);
  if (!dirs.ok()) return Wrap(dirs.error(), "read staging directories");
  std::vector<std::string> failed;
  for (const auto& [host, dir] : *dirs) {
    auto lg = logger::WithField("host", host);
    auto node = ci.NodeMap.find(host);
    Result<executor::ExecutorPtr> exec = Error::New("not a host of the cluster");
    if (node != ci.NodeMap.end() && node->second) exec = node->second->GetExecutor();
    // Only a directory of the form the install makes (mktemp's "tmp.*"), never a system one.
    Error err = exec.ok() ? RefuseRemoval(dir) : exec.error();
    const std::string clean = util::CleanPath(dir);
    if (!err && !clean.substr(clean.find_last_of('/') + 1).starts_with("tmp.")) {
      err = Errorf("%q is not a staging directory", dir);
    }
    if (!err) {
      lg->Infof("remove staging directory %s", dir);
      err = (*exec)->Exec(Context::Background(), "rm -rf " + ShellQuote(clean)).err;
    }
    if (!err) err = metadata::RemoveStagingDir(cluster, host);
    if (err) {
      lg->Warnf("remove staging directory %s: %s", dir, err.Message());
      failed.push_back(host + ": " + dir);
    }
  }
  if (failed.empty()) return {};
  return Errorf("staging directories not removed: %s", strings::Join(failed, ", "));
}

Error ForgetCluster(const std::string& cluster) {
  Error rm = metadata::Remove(cluster);
  if (!rm) return {};
  logger::WithField("error", rm.Message())->Errorf("failed to remove metadata");
  // The hosts are clean: only the record is left, and the operator is told how to drop it.
  return Errorf(
      "the cluster is removed from its hosts, but its metadata remains (%s); remove it with "
      "DELETE /api/clusters/%s/metadata",
      rm.Message(), cluster);
}

}  // namespace halyx::uninstall
