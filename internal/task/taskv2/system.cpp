#include "internal/task/taskv2/system.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "internal/command/command.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

// "sed -i '/^LINE$/d' FILE": deletes the lines equal to `line`.
std::string DeleteLineCmd(const std::string& line, const std::string& file) {
  return Sprintf("sed -i %s %s", ShellQuote("/^" + RegexEscape(line) + "$/d"), ShellQuote(file));
}

// Removes `file` when nothing is left in it, saying so.
std::string DropIfEmptyCmd(const std::string& file) {
  return Sprintf("if [ -f %[1]s ] && [ ! -s %[1]s ]; then rm -f %[1]s && echo removed; fi",
                 ShellQuote(file));
}

// How long the processes of a user being deleted get to end after SIGTERM, and then to
// vanish after SIGKILL, in tenths of a second.
constexpr int kTermGraceTenths = 30;
constexpr int kKillWaitTenths = 20;

// Polls while `test` (a command) succeeds, every tenth of a second, `tenths` times at most.
std::string WaitWhileCmd(const std::string& test, int tenths) {
  return Sprintf("i=0; while %s && [ $i -lt %d ]; do sleep 0.1; i=$((i+1)); done", test, tenths);
}

const std::string& MarkerPattern() {
  static const std::string p = "/  " + RegexEscape(kMarker) + "$/d";
  return p;
}

// Deletes the environment file and every marked line of ".bashrc" and ".profile"; a startup
// file that `created` names is removed when nothing else is left in it.
std::string RemoveProfileCmd(const std::string& home, const std::vector<std::string>& created) {
  std::string cmd = "rm -f " + ShellQuote(home + "/" + kProfileFile);
  for (const char* f : {".bashrc", ".profile"}) {
    const std::string path = ShellQuote(home + "/" + f);
    cmd += Sprintf(" && if test -f %[1]s; then sed -i %[2]s %[1]s; fi", path,
                   ShellQuote(MarkerPattern()));
    for (const auto& c : created) {
      if (c == f) cmd += " && " + DropIfEmptyCmd(home + "/" + f);
    }
  }
  return cmd;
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
    auto& slot = (*locks)[host];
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
  auto r = Run(ctx, Sprintf("if u=$(id -u %[1]s 2>/dev/null); then echo \"uid $u\"; else "
                            "b=$(useradd -D 2>/dev/null | sed -n 's/^HOME=//p'); "
                            "h=\"${b:-/home}\"/%[1]s; if [ -e \"$h\" ] || [ -L \"$h\" ]; then "
                            "echo 'home found'; else echo 'home missing'; fi; fi",
                            name));
  if (r.err) return r.err;
  if (r.output == "home found" || r.output == "home missing") {
    existed_ = false;
    home_found_ = r.output == "home found";
    uid_.clear();
  } else if (r.output.starts_with("uid ") && r.output.size() > 4 &&
             r.output.find_first_not_of("0123456789", 4) == std::string::npos) {
    existed_ = true;
    home_found_ = false;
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
  if (Error e =
          command::NewUserCmd({.Action = "del", .Username = username_, .KeepHome = home_found_})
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
  return command::NewUserCmd({.Action = "del", .Username = user_, .KeepHome = keep_home_})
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
// Shell environment

TaskSetProfile::TaskSetProfile(std::string user, std::vector<std::string> profiles)
    : user_(std::move(user)), profiles_(std::move(profiles)) {}

Error TaskSetProfile::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (profiles_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  auto home = homedir::GetUserHome(ctx, *exec_, user_);
  if (!home.ok()) return home.error();
  home_ = *home;
  created_.clear();
  sourced_.clear();
  newline_.clear();
  env_found_ = false;
  const std::string env = home_ + "/" + kProfileFile;
  const std::string user = ShellQuote(user_);
  // The lines are written as given (printf, not echo, so none is read as an option). The
  // script says what was there and what it added, so that the rollback undoes only that:
  // an earlier set-up's environment lines and source lines (a cluster still installed)
  // stay. A start-up file whose last line has no line break gets one before the source line.
  const std::string script = Sprintf(
      "#!/usr/bin/env bash\n"
      "h=%[2]s; env=%[3]s\n"
      "for f in .bashrc .profile; do [ -e \"$h/$f\" ] || echo \"created $f\"; done\n"
      "[ -e \"$env\" ] && echo 'found env'\n"
      "printf '%%s\\n' %[1]s >> \"$env\" || exit 1\n"
      "for f in .bashrc .profile; do\n"
      "  grep -qsxF -e %[4]s \"$h/$f\" && continue\n"
      "  [ -s \"$h/$f\" ] && [ -n \"$(tail -c 1 \"$h/$f\")\" ] && echo >> \"$h/$f\" && echo "
      "\"newline $f\"\n"
      "  printf '%%s\\n' %[4]s >> \"$h/$f\" || exit 1\n"
      "  echo \"sourced $f\"\n"
      "done\n"
      "chown %[5]s:$(id -gn %[5]s) \"$env\"\n"
      ". \"$env\"\n",
      ShellQuote(strings::Join(profiles_, "\n")), ShellQuote(home_), ShellQuote(env),
      ShellQuote(SourceLine()), user);
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  auto r = RunScript(ctx, user_, script);
  for (const auto& line : strings::SplitLinesAll(r.output)) {
    if (line == "created .bashrc" || line == "created .profile") created_.push_back(line.substr(8));
    if (line == "sourced .bashrc" || line == "sourced .profile") sourced_.push_back(line.substr(8));
    if (line == "newline .bashrc" || line == "newline .profile") newline_.push_back(line.substr(8));
    if (line == "found env") env_found_ = true;
  }
  return r.err;
}

std::string TaskSetProfile::SourceLine() const {
  return Sprintf("[ -f %[1]s ] && . %[1]s  %[2]s", ShellQuote(home_ + "/" + kProfileFile), kMarker);
}

Error TaskSetProfile::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (profiles_.empty() || home_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  const std::string env = ShellQuote(home_ + "/" + kProfileFile);
  std::string script = "#!/usr/bin/env bash\nset -e\n";
  if (env_found_) {
    // Only the block this run appended, and only while it is still the file's end (the
    // "x" keeps the trailing line breaks in the comparison).
    script += Sprintf(
        "p=%[1]s; n=$(printf '%%s' \"$p\" | wc -c)\n"
        "if [ \"$(tail -c \"$n\" %[2]s 2>/dev/null; echo x)\" = \"$(printf '%%s' \"$p\"; echo "
        "x)\" ]; then truncate -s -\"$n\" %[2]s; else echo 'env changed'; fi\n",
        ShellQuote(strings::Join(profiles_, "\n") + "\n"), env);
  } else {
    script += "rm -f " + env + "\n";
  }
  for (const auto& f : sourced_) {
    const std::string path = ShellQuote(home_ + "/" + f);
    const std::string del = DeleteLineCmd(SourceLine(), home_ + "/" + f);
    // The line break added before the source line goes with it, while that line is last.
    if (std::find(newline_.begin(), newline_.end(), f) != newline_.end()) {
      script += Sprintf(
          "if [ \"$(tail -n 1 %[1]s 2>/dev/null)\" = %[3]s ]; then %[2]s && truncate -s -1 "
          "%[1]s; elif test -f %[1]s; then %[2]s; fi\n",
          path, del, ShellQuote(SourceLine()));
    } else {
      script += Sprintf("if test -f %[1]s; then %[2]s; fi\n", path, del);
    }
  }
  for (const auto& f : created_) script += DropIfEmptyCmd(home_ + "/" + f) + "\n";
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  auto r = RunScript(ctx, user_, script);
  if (r.err) return r.err;
  if (r.output.find("env changed") != std::string::npos) {
    lg->Warnf("%s changed since the lines of this set-up were added: they are left in it", env);
  }
  created_.clear();
  sourced_.clear();
  newline_.clear();
  home_.clear();
  return {};
}

std::string TaskSetProfile::String() const { return Sprintf("set user %s profiles", user_); }

Error TaskRmProfile::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  auto home = homedir::GetUserHome(ctx, *exec_, user_);
  if (!home.ok()) return home.error();
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  return Run(ctx, RemoveProfileCmd(*home, {})).err;
}

std::string TaskRmProfile::String() const { return Sprintf("clear user %q profile", user_); }

std::string SSHConfigBegin(const std::string& cluster) {
  return Sprintf("# cluster=%s begin  %s", cluster, kMarker);
}
std::string SSHConfigEnd(const std::string& cluster) {
  return Sprintf("# cluster=%s end  %s", cluster, kMarker);
}
std::string SSHKeyTag(const std::string& cluster) {
  return Sprintf("  # cluster=%s  %s", cluster, kMarker);
}

std::string RemoveSSHConfigBlockCmd(const std::string& path, const std::string& cluster) {
  // A first line without its last keeps what follows it: nothing is cut to the file's end,
  // nor to the next first line, where what was held so far goes back out.
  // The text goes back with cat, so the file keeps its mode and a link stays a link.
  return Sprintf(
      "if [ -f %[1]s ] && grep -qxF -e %[2]s %[1]s; then t=$(mktemp %[1]s.XXXXXX) && awk -v "
      "b=%[2]s -v e=%[3]s '$0 == b { if (hold) printf \"%%s\", buf; hold = 1; buf = \"\" } "
      "hold { buf = buf $0 \"\\n\"; if ($0 == e) { hold = 0; buf = \"\" }; next } { print } END "
      "{ if (hold) printf \"%%s\", buf }' %[1]s > \"$t\" && cat \"$t\" > %[1]s; rm -f \"$t\"; fi",
      path, ShellQuote(SSHConfigBegin(cluster)), ShellQuote(SSHConfigEnd(cluster)));
}

std::string RemoveSSHKeysCmd(const std::string& path, const std::string& cluster) {
  const std::string tag = RegexEscape(SSHKeyTag(cluster)) + "$";
  return Sprintf(
      "if [ -f %[1]s ] && grep -q -e %[2]s %[1]s; then sed -i --follow-symlinks %[3]s %[1]s; fi",
      path, ShellQuote(tag), ShellQuote("/" + tag + "/d"));
}

TaskRmHomeFiles::TaskRmHomeFiles(std::string user, std::string cluster,
                                 std::vector<std::string> made)
    : user_(std::move(user)), cluster_(std::move(cluster)), made_(std::move(made)) {}

Error TaskRmHomeFiles::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  if (Error e = util::ValidateName(cluster_)) return e;
  for (const auto& f : made_) {
    if (f.empty() || f.front() == '/' || f.find("..") != std::string::npos ||
        f.find_first_of("\n'") != std::string::npos) {
      return Errorf("refuse to remove %q from the home of %s", f, user_);
    }
  }
  auto home = homedir::GetUserHome(ctx, *exec_, user_);
  if (!home.ok()) return home.error();
  auto at = [&](const std::string& f) { return ShellQuote(*home + "/" + f); };
  std::string script = "#!/usr/bin/env bash\nset -e\n" +
                       RemoveSSHConfigBlockCmd(at(".ssh/config"), cluster_) + "\n" +
                       RemoveSSHKeysCmd(at(".ssh/authorized_keys"), cluster_) + "\n";
  // Files before directories, so that ".ssh" goes only once it is empty.
  std::vector<std::string> made = made_;
  std::stable_partition(made.begin(), made.end(), [](const std::string& f) { return f != ".ssh"; });
  for (const auto& f : made) {
    if (f == ".ssh") {
      script += Sprintf("if [ -d %s ] && rmdir %s 2>/dev/null; then echo %s; fi\n", at(f), at(f),
                        ShellQuote("removed " + f));
    } else if (f.starts_with(".ssh/halyx_ed25519")) {
      script += Sprintf("if [ -f %[1]s ]; then rm -f %[1]s; echo %[2]s; fi\n", at(f),
                        ShellQuote("removed " + f));
    } else {
      script += Sprintf("if [ -f %[1]s ] && [ ! -s %[1]s ]; then rm -f %[1]s; echo %[2]s; fi\n",
                        at(f), ShellQuote("removed " + f));
    }
  }
  auto r = RunScript(ctx, user_, script);
  removed_.clear();
  for (const auto& line : strings::SplitLinesAll(r.output)) {
    if (line.starts_with("removed ")) removed_.push_back(line.substr(8));
  }
  return r.err;
}

std::string TaskRmHomeFiles::String() const {
  return Sprintf("clear what the install put in the home of user %q", user_);
}

// ---------------------------------------------------------------------------------------
// System settings

std::string UlimitForm::String() const {
  return Sprintf("%s\t%s\t%s\t%s", Domain, Type, Item, Value);
}

TaskSetUlimits::TaskSetUlimits(std::vector<std::shared_ptr<UlimitForm>> forms)
    : forms_(std::move(forms)) {}

namespace {

// Takes the lock of the limits file's directory for the rest of the command, where the host
// has flock: an append that runs on after its caller gave it up and the undo of that append
// take turns on the host. The wait is bounded, so an append that hangs cannot hold the
// rollback behind it.
std::string LockLimitsCmd() {
  const std::string_view file = kLimitsFile;
  return "exec 9<" + ShellQuote(std::string(file.substr(0, file.rfind('/')))) +
         " && { flock -w 60 9 2>/dev/null || true; }";
}

// N of an answer line "<prefix>N" when N is an index below `size`; odd lines give none.
std::optional<size_t> LineIndex(const std::string& line, std::string_view prefix, size_t size) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string n = line.substr(prefix.size());
  if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const size_t i = std::stoul(n);
  if (i >= size) return std::nullopt;
  return i;
}

}  // namespace

Error TaskSetUlimits::Execute(const Context& ctx, const LoggerPtr& lg) {
  std::vector<std::string> lines;
  for (const auto& f : forms_) {
    if (f) lines.push_back(f->String() + "  " + kMarker);
  }
  added_.clear();
  created_ = false;
  if (lines.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  const std::string file = ShellQuote(kLimitsFile);
  auto quote = [](const std::vector<std::string>& ls) {
    std::string q;
    for (const auto& l : ls) q += " " + ShellQuote(l);
    return q;
  };
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  // A line that is there already (an earlier set-up's, of a cluster still installed) is not
  // added again, so that the rollback takes out only what this run added. What is there is
  // asked before the append, apart from it: an append cut short (the install cancelled) gives
  // no answer, and what it may have added is then what was missing here.
  auto seen =
      Run(ctx, Sprintf("f=%s; [ -e \"$f\" ] || echo missing; i=0; for l in%s; do grep "
                       "-qsxF -e \"$l\" \"$f\" && echo \"found $i\"; i=$((i+1)); done; true",
                       file, quote(lines)));
  if (seen.err) return seen.err;
  std::vector<bool> found(lines.size(), false);
  bool missing = false;
  for (const auto& out : strings::SplitLinesAll(seen.output)) {
    if (out == "missing") missing = true;
    if (auto i = LineIndex(out, "found ", lines.size())) found[*i] = true;
  }
  std::vector<std::string> todo;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!found[i]) todo.push_back(lines[i]);
  }
  if (todo.empty()) return {};
  auto r = Run(ctx, Sprintf("%s; f=%s; [ -e \"$f\" ] || echo created; [ -s \"$f\" ] && [ -n "
                            "\"$(tail -c 1 \"$f\")\" ] && echo >> \"$f\"; i=0; for l in%s; do if ! "
                            "grep -qsxF -e \"$l\" \"$f\"; then printf '%%s\\n' \"$l\" >> \"$f\" || "
                            "exit 1; echo \"added $i\"; fi; i=$((i+1)); done",
                            LockLimitsCmd(), file, quote(todo)));
  if (r.err) {
    // The command may run on after its caller stopped listening (its interrupt came too late):
    // once it has ended, the lines that were missing go, and the file when it made it.
    std::string undo = LockLimitsCmd() + "; if [ -f " + file + " ]; then ";
    for (size_t i = 0; i < todo.size(); ++i) {
      undo += (i == 0 ? "" : " && ") + DeleteLineCmd(todo[i], kLimitsFile);
    }
    if (missing) undo += " && " + DropIfEmptyCmd(kLimitsFile);
    undo += "; fi";
    if (Error e = Run(Context::Background(), undo).err) {
      lg->Warnf("remove the limits lines of the failed append: %s", e.Message());
    }
    return r.err;
  }
  for (const auto& out : strings::SplitLinesAll(r.output)) {
    if (out == "created") created_ = true;
    if (auto i = LineIndex(out, "added ", todo.size())) added_.push_back(todo[*i]);
  }
  return {};
}

Error TaskSetUlimits::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (added_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  std::vector<std::string> cmds;
  for (const auto& l : added_) cmds.push_back(DeleteLineCmd(l, kLimitsFile));
  if (created_) cmds.push_back(DropIfEmptyCmd(kLimitsFile));
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  // A file gone since has no line left to take out: the rollback is done, not failed.
  if (Error err = Run(ctx, "if [ -f " + ShellQuote(kLimitsFile) + " ]; then " +
                               strings::Join(cmds, " && ") + "; fi")
                      .err) {
    return err;
  }
  added_.clear();
  created_ = false;
  return {};
}

namespace {

// The kernel's core settings are one per host: the first chain that changes them saves the
// host's own, the others take their turn, and the last one rolled back puts the host's own
// back, each rollback before it the pattern of a chain still set up. Callers hold the
// host's lock.
struct CoreSettings {
  std::string raw_pattern, raw_use_pid;
  std::vector<std::pair<const void*, std::string>> holders;  // task, its pattern
};

std::map<std::string, CoreSettings>& CoreByHost() {
  static auto* m = new std::map<std::string, CoreSettings>();
  return *m;
}

}  // namespace

Error TaskSetCoreDir::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (coredir_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  const std::string host = exec_->GetHost();
  std::unique_lock<std::mutex> lock = HostLock(host);
  auto& core = CoreByHost();
  auto it = core.find(host);
  if (it == core.end()) {
    auto r = Run(ctx, " cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid");
    if (r.err) return r.err;
    auto lines = strings::SplitLinesAll(r.output);
    if (lines.size() < 2) {
      return Errorf("read core settings: want two lines, got %q", r.output);
    }
    it = core.emplace(host, CoreSettings{lines[0], lines[1], {}}).first;
  }
  raw_pattern_ = it->second.raw_pattern;
  raw_use_pid_ = it->second.raw_use_pid;
  const std::string pattern = Pattern();
  // The limit raised here is only this shell's (the lasting one comes from limits.conf), and
  // root cannot raise a hard limit without CAP_SYS_RESOURCE (a container; sudo since 1.9.13
  // hands its command 0,0): a refusal is reported, and the kernel settings are set anyway.
  auto r = Run(ctx, Sprintf("{ ulimit -c unlimited && ulimit -c unlimited -S; } 2>&1; echo 1 > "
                            "/proc/sys/kernel/core_uses_pid && echo %s > "
                            "/proc/sys/kernel/core_pattern",
                            ShellQuote(pattern)));
  Error err = r.err;
  if (!err && !r.output.empty()) {
    lg->Warnf(
        "the core file size limit of the shell cannot be raised (%s); the core pattern is "
        "set, and the database user's limit comes from limits.conf",
        r.output);
  }
  if (err) {
    if (it->second.holders.empty()) core.erase(it);
    return err;
  }
  it->second.holders.emplace_back(this, pattern);
  saved_ = true;
  return {};
}

Error TaskSetCoreDir::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (!saved_) return {};
  if (!exec_) return NoExecutorError(String());
  const std::string host = exec_->GetHost();
  std::unique_lock<std::mutex> lock = HostLock(host);
  auto& core = CoreByHost();
  auto it = core.find(host);
  std::vector<std::pair<const void*, std::string>> rest;
  if (it != core.end()) {
    for (const auto& h : it->second.holders) {
      if (h.first != this) rest.push_back(h);
    }
  }
  std::string cmd;
  if (rest.empty()) {
    cmd = Sprintf(
        "echo %s > /proc/sys/kernel/core_pattern && echo %s > /proc/sys/kernel/core_uses_pid",
        ShellQuote(raw_pattern_), ShellQuote(raw_use_pid_));
  } else {
    cmd = Sprintf("echo %s > /proc/sys/kernel/core_pattern", ShellQuote(rest.back().second));
  }
  if (Error err = Run(ctx, cmd).err) return err;
  saved_ = false;
  if (it != core.end()) {
    if (rest.empty()) {
      core.erase(it);
    } else {
      it->second.holders = std::move(rest);
    }
  }
  return {};
}

std::string TaskSetCoreDir::String() const { return Sprintf("set core_pattern to %s", coredir_); }

TaskSetCLib::TaskSetCLib(std::string conf_filename, std::string libdir)
    : conf_(std::move(conf_filename)), libdir_(std::move(libdir)) {}

std::string TaskSetCLib::ConfPath() const { return "/etc/ld.so.conf.d/" + conf_; }

Error TaskSetCLib::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The file name stays inside the configuration directory.
  if (Error e = util::ValidateName(conf_)) return e;
  if (!exec_) return NoExecutorError(String());
  const std::string file = ConfPath();
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  // The directory compared as a whole line of text, not as a pattern.
  auto r = Run(ctx, Sprintf("grep -sFx -e %[1]s /etc/ld.so.conf /etc/ld.so.conf.d/* && echo -n "
                            "exist || printf '%%s\\n' %[1]s >> %[2]s",
                            ShellQuote(libdir_), ShellQuote(file)));
  if (r.err) return r.err;
  exist_ = r.output.size() >= 5 && r.output.compare(r.output.size() - 5, 5, "exist") == 0;
  return {};
}

// The line stays, as the uninstall leaves it: another cluster on the host that found it
// there relies on it, and no host records who does.
Error TaskSetCLib::Rollback(const Context& ctx, const LoggerPtr& lg) { return {}; }

// ---------------------------------------------------------------------------------------
// Cron

TaskSetCron::TaskSetCron(std::string cron_name, std::string cron_task, std::string user)
    : name_(std::move(cron_name)), task_(std::move(cron_task)), user_(std::move(user)) {}

Error TaskSetCron::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  const std::string inner =
      Sprintf("cat <(crontab -l 2>/dev/null) <(printf '%%s\\n' %s) | crontab -", ShellQuote(task_));
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  return Run(ctx, executor::SuSingle(ShellQuote(user_), inner)).err;
}

std::string CronRemoveLineCmd(const std::string& user, const std::string& line) {
  const std::string inner = Sprintf(
      "rest=$(crontab -l 2>/dev/null | grep -vxF -e %s); if [ -n \"$rest\" ]; then printf "
      "'%%s\\n' \"$rest\" | crontab -; else crontab -r 2>/dev/null || true; fi",
      ShellQuote(line));
  return executor::SuSingle(ShellQuote(user), inner);
}

Error TaskSetCron::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  return Run(ctx, CronRemoveLineCmd(user_, task_)).err;
}

std::string TaskSetCron::String() const { return Sprintf("set %s cron task: %s", user_, name_); }

std::string CronAllowRemoveCmd(const std::string& user) {
  const std::string f = ShellQuote(kCronAllowFile);
  const std::string made = ShellQuote(kCronAllowMadeFile);
  // Left with no user, a file the tool made would deny crontab to every user of the host:
  // it goes, with its note. One that was there before stays, empty or not.
  return Sprintf(
      "if [ -f %[1]s ]; then %[3]s; fi; if [ -f %[2]s ] && { [ ! -f %[1]s ] || [ ! -s %[1]s ]; "
      "}; then rm -f %[1]s %[2]s && echo removed; fi",
      f, made, DeleteLineCmd(user, kCronAllowFile));
}

Error TaskSetCronAllow::Execute(const Context& ctx, const LoggerPtr& lg) {
  added_ = false;
  if (user_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  const std::string f = ShellQuote(kCronAllowFile);
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  bool missing = false;  // the look found no line of the user
  if (BeforeAdd) {
    auto look = Run(
        ctx, Sprintf("grep -qsxF -e %s %s && echo found || echo missing", ShellQuote(user_), f));
    if (look.err) return look.err;
    missing = look.output == "missing";
    if (missing) {
      if (Error e = BeforeAdd(*this)) {
        return Wrap(e, Sprintf("record the line of %s in %s", user_, kCronAllowFile));
      }
    }
  }
  // A file we create is made readable whatever the session's umask: crontab reads it
  // without root, and an unreadable one refuses every user. The note beside it says the
  // tool made it, for whichever removal leaves it empty, in this process or a later one. A
  // line that is there already stays as it is, and is not this run's to remove.
  auto r = Run(ctx, Sprintf("{ [ -f %[1]s ] || { touch %[1]s && chmod 644 %[1]s && touch %[3]s; "
                            "}; } && if grep -qxF -e %[2]s %[1]s; then echo found; else { [ -s "
                            "%[1]s ] && [ -n \"$(tail -c 1 %[1]s)\" ] && echo >> %[1]s; "
                            "printf '%%s\\n' %[2]s >> %[1]s; } && echo added; fi",
                            f, ShellQuote(user_), ShellQuote(kCronAllowMadeFile)));
  if (r.err) {
    // Cut short after making the file, the add would leave it empty, and an empty one
    // denies crontab to every user. Only an empty file with the tool's note goes; the
    // cancelled context would not run the removal, so it runs on its own.
    // A line the look found missing is this run's when it is there now (the answer lost):
    // it goes too, with a file the tool made that it leaves empty.
    const std::string made = ShellQuote(kCronAllowMadeFile);
    if (Error e = Run(Context::Background(),
                      missing ? CronAllowRemoveCmd(user_)
                              : Sprintf("if [ -f %[1]s ] && [ ! -s %[1]s ] && [ -f %[2]s ]; then "
                                        "rm -f %[1]s %[2]s; fi",
                                        f, made))
                      .err) {
      lg->Warnf("remove the cron.allow left empty by the failed add: %s", e.Message());
    }
    return r.err;
  }
  // Any other answer leaves the line to the host: not known to be this run's.
  added_ = strings::HasSuffix(r.output, "added");
  return {};
}

Error TaskSetCronAllow::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (!added_) return {};
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  if (Error err = Run(ctx, CronAllowRemoveCmd(user_)).err) return err;
  added_ = false;
  return {};
}

std::string TaskSetCronAllow::String() const { return Sprintf("add user %s to cron.allow", user_); }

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
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user, bool keep_home) {
  return std::make_unique<TaskRmUser>(std::move(user), keep_home);
}
std::unique_ptr<TaskKillUserAllProc> NewTaskKillUserAllProc(std::string user) {
  return std::make_unique<TaskKillUserAllProc>(std::move(user));
}
std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::string user,
                                                  std::vector<std::string> profiles) {
  return std::make_unique<TaskSetProfile>(std::move(user), std::move(profiles));
}
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(std::string user) {
  return std::make_unique<TaskRmProfile>(std::move(user));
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
