// The pre-checks: host checks, one platform on every host, the OS users, free ports. They
// change nothing on any host.
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/consts/consts.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/parallelizer/parallelizer.h"
#include "internal/platform/distro.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"
#include "pkg/check/oschecker/oschecker.h"
#include "pkg/install/installer.h"

namespace halyx::install {

void Installer::PreCheck(const Context& ctx) {
  if (err_) return;
  timer_.StartTimer("PreCheck");
  for (auto check : {&Installer::CheckOS, &Installer::CheckDistro, &Installer::CheckUser,
                     &Installer::CheckPort, &Installer::CheckDirs}) {
    if (Error e = (this->*check)(ctx)) {
      setErr(e);
      break;
    }
  }
  timer_.StopTimer("PreCheck");
}

Error Installer::CheckOS(const Context& ctx) {
  if (Opt->SkipCheckOS) {
    lg_->Info("skip check os");
    return {};
  }
  timer::Stage stage(timer_, "CheckOS");
  lg_->Info("start check os ...");
  oschecker::CmdOption o;
  o.ItemNumbers.assign(consts::AllCheckItems.begin(), consts::AllCheckItems.end());
  o.Config = std::make_shared<v1::Config>(Cfg->Copy());
  o.Detail = true;
  o.SkipGenerateFix = true;
  o.SkipPrintResults = true;
  auto checker = oschecker::NewOSChecker(std::move(o), lg_, factory_);
  if (!checker) return checker.error();
  if (Error e = (*checker)->Run(ctx)) return e;
  const std::vector<std::array<std::string, 3>> bad = (*checker)->AbnormalResults();
  if (!bad.empty()) {
    lg_->Errorf("There are %d abnormal items, please fix them first or skip check os",
                static_cast<int64_t>(bad.size()));
    lg_->Info("==========");
    for (const auto& row : bad) lg_->Errorf("[%s]:\n%s", row[0], row[2]);
    lg_->Info("==========");
    return Error::New("check os failed, installation terminated");
  }
  lg_->Info("check os success");
  return {};
}

Error Installer::CheckDistro(const Context& ctx) {
  if (Opt->SkipCheckDistro) {
    lg_->Info("skip check distro");
    return {};
  }
  timer::Stage stage(timer_, "CheckDistro");
  lg_->Info("start check distro ...");
  std::optional<platform::Distro> ref;
  std::string ref_host;
  for (const auto& inst : Cinfo->Instances) {
    auto d = inst->GetDistro(ctx);
    if (!d) return d.error();
    if (!ref) {
      ref = *d;
      ref_host = inst->DBServer->Host;
      continue;
    }
    if (!ref->SimilarTo(*d)) {
      lg_->Errorf("distro is different: \n[%s]\n\t%s\n[%s]\n\t%s", ref_host, ref->String(),
                  inst->DBServer->Host, d->String());
      return errx::ErrDistroMismatch;
    }
  }
  lg_->Info("check distro success");
  return {};
}

Error Installer::CheckUser(const Context& ctx) {
  timer::Stage stage(timer_, "CheckUser");
  lg_->Info("start check user ...");
  auto group = parallelizer::NewGroup();
  const bool must_exist = Opt->SkipCreateUser;
  auto q = resultChan_;
  auto lg = lg_;
  for (const auto& inst : Cinfo->Instances) {
    Error add = group->Add([inst, q, must_exist, ctx, lg]() -> Error {
      const auto& s = *inst->DBServer;
      Result r{s.Host, s.User, std::to_string(s.DBPort), kPrecheckFailed, {}};
      auto out =
          inst->Execute(ctx, Sprintf("id -u %s > /dev/null 2>&1 && echo -n yes || echo -n no",
                                     executor::ShellQuote(s.User)));
      if (out.err) {
        r.Error = out.err;
      } else if (out.output != "yes" && out.output != "no") {
        // Anything else (a login banner, a broken shell) says nothing about the user, so the
        // install must not go on as if it did.
        r.Error = Errorf("unexpected answer %q of host %s to the user check", out.output, s.Host);
      } else if (out.output == "no" && must_exist) {
        r.Error = errx::ErrUserNotExist.WithArgs(s.User).WithHost(s.Host);
      } else if (out.output == "yes" && !must_exist) {
        // Said after the code's own text, so that a reader matching that text still finds it.
        Error coded = errx::ErrUserExists.WithArgs(s.User).WithHost(s.Host);
        r.Error = errx::WrapRaw(
            coded, coded.Message() + " (control.skip_create_user installs for an existing user)");
      } else {
        r.Status = kPrecheckSuccess;
      }
      if (r.Error) logger::WrapHostUser(lg, s.Host, s.User)->Error(r.Error.Message());
      Error e = r.Error;
      (void)q->Send(std::move(r));  // the queue closes only after every check has ended
      return e;
    });
    if (add) return add;
  }
  // Every host's answer reaches the result table, the slower ones after a failure too.
  if (Error e = group->Wait(parallelizer::WithContext(ctx), parallelizer::WithWaitAll())) return e;
  lg_->Info("check user success");
  return {};
}

namespace {

// What one logic node's check runs on its host; empty where the node has nothing to check.
using NodeCheck = std::function<Error(executor::Executor&)>;

// Runs each logic node's check at once. Every host's answer reaches the result table, the
// slower ones after a failure too; the first failure is returned once all have ended.
Error CheckEachNode(const Context& ctx, const ResultQueuePtr& q,
                    const std::vector<clusterinfo::LogicNodePtr>& nodes,
                    const std::function<NodeCheck(const clusterinfo::LogicNode&)>& plan) {
  auto group = parallelizer::NewGroup();
  for (const auto& ln : nodes) {
    NodeCheck run = plan(*ln);
    if (!run) continue;
    Error add = group->Add([ln, q, run]() -> Error {
      Result r{ln->Host, ln->User, "", kPrecheckFailed, {}};
      if (ln->DBInst) r.Port = std::to_string(ln->DBInst->DBServer->DBPort);
      auto exec = ln->GetExecutor();
      r.Error = exec ? run(**exec) : exec.error();
      if (!r.Error) r.Status = kPrecheckSuccess;
      Error e = r.Error;
      (void)q->Send(std::move(r));  // the queue closes only after every check has ended
      return e;
    });
    if (add) return add;
  }
  return group->Wait(parallelizer::WithContext(ctx), parallelizer::WithWaitAll());
}

}  // namespace

Error Installer::CheckPort(const Context& ctx) {
  timer::Stage stage(timer_, "CheckPort");
  lg_->Info("start check port ...");
  auto lg = lg_;
  const bool cm = Cinfo->Global->EnableCM;
  Error e = CheckEachNode(
      ctx, resultChan_, Cinfo->LogicNodes(), [&](const clusterinfo::LogicNode& ln) -> NodeCheck {
        // Each port with the configuration field it comes from, for the refusal to name.
        std::vector<std::pair<std::string, int64_t>> ports;
        if (ln.DBInst) {
          ports.push_back({"db_port", ln.DBInst->DBServer->DBPort});
          ports.push_back({"ha_port", ln.DBInst->DBServer->HAPort});
        }
        if (cm && ln.CMInst) ports.push_back({"cm_server_port", ln.CMInst->CMServer->Port});
        if (ports.empty()) return {};
        auto node_lg = logger::WrapHostUser(lg, ln.Host, ln.User);
        return [ports, lg, node_lg, host = ln.Host](executor::Executor& exec) -> Error {
          for (const auto& [field, port] : ports) {
            auto free = executor::IsPortFree(exec, static_cast<int>(port));
            if (!free) return free.error();
            if (!*free) {
              node_lg->Errorf("port %d already in use (%s)", port, field);
              // The field after the code's own text, so that a reader matching it finds it.
              Error coded = errx::ErrPortInUse.WithArgs(port).WithHost(host);
              return errx::WrapRaw(coded, coded.Message() + " (" + field + ")");
            }
            lg->Debugf("[%s]port %d is free", host, port);
          }
          return {};
        };
      });
  if (e) return e;
  lg_->Info("check port success");
  return {};
}

namespace {

// What the host shows of `dir`: "" when nothing is there, else its resolved path, its owner's
// name and "full" or "empty", one a line.
std::string DirStateCmd(const std::string& dir) {
  return Sprintf(
      "if [ -e %[1]s ]; then r=$(realpath -e -- %[1]s) && printf '%%s\\n' \"$r\" && stat -c "
      "'%%U' -- \"$r\" && if [ -n \"$(find \"$r\" -mindepth 1 -maxdepth 1 -print -quit)\" ]; "
      "then echo full; else echo empty; fi; fi",
      executor::ShellQuote(dir));
}

// One directory the install uses: its configuration field, its path, the user it is for, and
// whether the install takes it over (changes the owner of it and everything inside) rather
// than only making directories of its own in it.
struct UsedDir {
  std::string field, dir, user;
  bool takeover = false;
};

// Whether the install may use `d.dir`: it is missing, or it resolves to no system directory
// and, when the install takes it over, is empty or already the user's: it never takes over a
// tree that is someone else's.
Error CheckDir(const Context& ctx, executor::Executor& exec, const UsedDir& d) {
  const std::string &field = d.field, &dir = d.dir, &user = d.user;
  if (dir.empty()) return {};
  auto r = exec.Exec(ctx, DirStateCmd(dir));
  if (r.err) return errx::Wrap(r.err, Sprintf("check %s %s", field, dir));
  if (r.output.empty()) return {};
  const auto lines = strings::SplitLinesAll(r.output);
  if (lines.size() != 3 || (lines[2] != "full" && lines[2] != "empty")) {
    return Errorf("%s %s: unexpected answer %q of host %s", field, dir, r.output, exec.GetHost());
  }
  if (Error e = util::RefuseSystemDir(lines[0])) {
    return Errorf("%s %s is %s: %s", field, dir, lines[0], e.Message());
  }
  if (d.takeover && lines[2] == "full" && lines[1] != user) {
    return Errorf(
        "%s %s on host %s is not empty and belongs to %s, not %s: the install does not take it "
        "over",
        field, dir, exec.GetHost(), lines[1], user);
  }
  return {};
}

}  // namespace

Error Installer::CheckDirs(const Context& ctx) {
  timer::Stage stage(timer_, "CheckDirs");
  lg_->Info("start check dirs ...");
  const bool cm = Cinfo->Global->EnableCM;
  Error e = CheckEachNode(
      ctx, resultChan_, Cinfo->LogicNodes(), [&](const clusterinfo::LogicNode& ln) -> NodeCheck {
        // The set-up changes the owner of the tool, application and data directories with
        // all inside (chown -R); in the others it only makes directories of its own.
        std::vector<UsedDir> dirs;
        if (ln.DBInst) {
          const auto& s = *ln.DBInst->DBServer;
          dirs = {{"app_dir", s.AppDir, s.User, true},
                  {"data_dir", s.DataDir, s.User, true},
                  {"log_dir", s.LogDir, s.User, false},
                  {"tool_dir", s.ToolDir, s.User, true}};
          if (util::CleanPath(s.TmpDir) != "/tmp") dirs.push_back({"tmp_dir", s.TmpDir, s.User});
          if (!s.XLogDir.empty()) dirs.push_back({"xlog_dir", s.XLogDir, s.User});
        }
        if (cm && ln.CMInst && ln.CMInst->CMServer->CMOption) {
          dirs.push_back(
              {"cm_option.dir", ln.CMInst->CMServer->CMOption->Dir, ln.CMInst->CMServer->User});
        }
        if (dirs.empty()) return {};
        return [dirs, ctx](executor::Executor& exec) -> Error {
          for (const UsedDir& d : dirs) {
            if (Error e = CheckDir(ctx, exec, d)) return e;
          }
          return {};
        };
      });
  if (e) return e;
  lg_->Info("check dirs success");
  return {};
}

}  // namespace halyx::install
