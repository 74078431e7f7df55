#include "internal/task/taskv2/system.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "internal/command/command.h"
#include "internal/command/edit.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/util/file/file.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

namespace {

// The regular expression of the whole line `line`.
std::string LineRegex(const std::string& line) { return "^" + RegexEscape(line) + "$"; }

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

// Any line that ends with the marker.
const std::string& MarkerRegex() {
  static const std::string p = "  " + RegexEscape(kMarker) + "$";
  return p;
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
// Shell environment

TaskSetProfile::TaskSetProfile(std::string user, std::vector<std::string> profiles)
    : user_(std::move(user)), profiles_(std::move(profiles)) {}

std::string ProfileSourceLine(const std::string& home) {
  return Sprintf("[ -f %[1]s ] && . %[1]s  %[2]s", ShellQuote(home + "/" + kProfileFile), kMarker);
}

std::string SetProfileScript(const std::string& user, const std::string& home,
                             const std::vector<std::string>& profiles, bool look_only) {
  const std::string env = home + "/" + kProfileFile;
  // The lines are written as given (printf, not echo, so none is read as an option). The
  // script says what was there and what it added, so that the rollback undoes only that:
  // an earlier set-up's environment lines and source lines (a cluster still installed)
  // stay; an environment file that ends with these lines already (this set-up run before)
  // does not get them again. A start-up file whose last line has no line break gets one
  // before the source line. Each file is edited whole or not at all, through its links
  // (command/edit.h). Looking only, it says the same and changes nothing: the record hears
  // what is about to be added before it is.
  return Sprintf(
      "#!/usr/bin/env bash\n"
      "%[6]s\n"
      "h=%[2]s; env=%[3]s\n"
      "for f in .bashrc .profile; do [ -e \"$h/$f\" ] || echo \"created $f\"; done\n"
      "[ -e \"$env\" ] && echo 'found env'\n"
      "p=%[1]s$'\\n'; n=$(printf '%%s' \"$p\" | wc -c)\n"
      "if [ \"$(tail -c \"$n\" \"$env\" 2>/dev/null; echo x)\" != \"$(printf '%%s' \"$p\"; echo "
      "x)\" ]; "
      "then\n"
      "%[7]s"
      "  echo 'added env'\n"
      "fi\n"
      "for f in .bashrc .profile; do\n"
      "  grep -qsxF -e %[4]s \"$h/$f\" && continue\n"
      "  nl=; [ -s \"$h/$f\" ] && [ -n \"$(tail -c 1 \"$h/$f\")\" ] && nl=1\n"
      "%[8]s"
      "  [ -z \"$nl\" ] || echo \"newline $f\"\n"
      "  echo \"sourced $f\"\n"
      "done\n"
      "%[9]s",
      ShellQuote(strings::Join(profiles, "\n")), ShellQuote(home), ShellQuote(env),
      ShellQuote(ProfileSourceLine(home)), ShellQuote(user),
      look_only ? std::string() : command::EditFuncs(),
      look_only ? std::string()
                : Sprintf("  halyx_edit \"$env\" halyx_lines -A %s || exit 1\n",
                          ShellQuote(strings::Join(profiles, "\n"))),
      look_only ? std::string()
                : Sprintf("  halyx_edit \"$h/$f\" halyx_lines -a %s || exit 1\n",
                          ShellQuote(ProfileSourceLine(home))),
      look_only ? std::string()
                : Sprintf("chown %[1]s:$(id -gn %[1]s) \"$env\"\n. \"$env\"\n", ShellQuote(user)));
}

namespace {

// The script lines that take the source line out of each of `sourced` in `home` (with the
// line break added before it, for those of `newline`, while that line is last). They need
// EditFuncs and halyx_unsource.
std::string UnsourceLines(const std::string& home, const std::vector<std::string>& sourced,
                          const std::vector<std::string>& newline) {
  const std::string source = ProfileSourceLine(home);
  const std::string re = ShellQuote(LineRegex(source));
  std::string script;
  for (const auto& f : sourced) {
    const std::string path = ShellQuote(home + "/" + f);
    if (std::find(newline.begin(), newline.end(), f) != newline.end()) {
      script += Sprintf(
          "if [ \"$(tail -n 1 %[1]s 2>/dev/null)\" = %[3]s ]; then halyx_edit %[1]s "
          "halyx_unsource %[2]s; else halyx_edit %[1]s halyx_lines -d %[2]s; fi\n",
          path, re, ShellQuote(source));
    } else {
      script += Sprintf("halyx_edit %s halyx_lines -d %s\n", path, re);
    }
  }
  return script;
}

// The start of a script that edits the environment: the edit functions and the filter that
// takes the source line out with the line break added before it.
std::string ProfileEditHead() {
  return "#!/usr/bin/env bash\nset -e\n" + command::EditFuncs() +
         "\nhalyx_unsource() { halyx_lines -d \"$1\" | head -c -1; }\n";
}

}  // namespace

std::string UnsetProfileScript(const std::string& home, const std::vector<std::string>& profiles,
                               bool env_found, bool env_added,
                               const std::vector<std::string>& created,
                               const std::vector<std::string>& sourced,
                               const std::vector<std::string>& newline) {
  const std::string env = ShellQuote(home + "/" + kProfileFile);
  std::string script = ProfileEditHead();
  if (env_found && !env_added) {
    // The file ended with the lines already: they are not this run's.
  } else if (env_found) {
    // Only the block this run appended, and only while it is still the file's end (the
    // "x" keeps the trailing line breaks in the comparison).
    script += Sprintf(
        "p=%[1]s; n=$(printf '%%s' \"$p\" | wc -c)\n"
        "if [ \"$(tail -c \"$n\" %[2]s 2>/dev/null; echo x)\" = \"$(printf '%%s' \"$p\"; echo "
        "x)\" ]; then halyx_edit %[2]s head -c -\"$n\"; else echo 'env changed'; fi\n",
        ShellQuote(strings::Join(profiles, "\n") + "\n"), env);
  } else {
    script += "rm -f " + env + "\n";
  }
  script += UnsourceLines(home, sourced, newline);
  for (const auto& f : created) script += DropIfEmptyCmd(home + "/" + f) + "\n";
  return script;
}

Result<metadata::ProfileAdded::Block> ProfileBlock(const std::vector<std::string>& profiles) {
  const std::string text = strings::Join(profiles, "\n");
  auto sum = file::TextDigest(text, "SHA256");
  if (!sum.ok()) return sum.error();
  return metadata::ProfileAdded::Block{
      static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1, *sum};
}

std::string RemoveAddedProfileScript(const std::string& home, const metadata::ProfileAdded& added) {
  const std::string env = ShellQuote(home + "/" + kProfileFile);
  // halyx_unblock N SUM: the text without the last run of N whole lines whose SHA-256
  // (joined by line breaks) is SUM; the text as it was when there is none. Byte offsets, so
  // the rest of the file stays byte for byte.
  std::string script =
      ProfileEditHead() +
      "halyx_unblock() {\n"
      "  local LC_ALL=C t n=$1 sum=$2 i w p\n"
      "  t=$(cat; printf x); t=${t%x}\n"
      "  local -a L; mapfile -t L < <(printf '%s' \"$t\")\n"
      "  for ((i=${#L[@]}-n; i>=0; i--)); do\n"
      "    w=$(printf '%s\\n' \"${L[@]:i:n}\"; printf x); w=${w%$'\\n'x}\n"
      "    [ \"$(printf '%s' \"$w\" | sha256sum)\" = \"$sum  -\" ] || continue\n"
      "    p=; [ \"$i\" -eq 0 ] || { p=$(printf '%s\\n' \"${L[@]:0:i}\"; printf x); p=${p%x}; }\n"
      "    printf '%s%s' \"$p\" \"${t:${#p}+${#w}+1}\"; return 0\n"
      "  done\n"
      "  printf '%s' \"$t\"\n"
      "}\n";
  // The newest block first: it is the one nearest the end.
  for (auto b = added.Blocks.rbegin(); b != added.Blocks.rend(); ++b) {
    script += Sprintf("[ ! -e %[1]s ] || halyx_edit %[1]s halyx_unblock %[2]d %[3]s\n", env,
                      b->Lines, ShellQuote(b->Sha256));
  }
  if (added.EnvMade) script += Sprintf("[ ! -f %[1]s ] || [ -s %[1]s ] || rm -f %[1]s\n", env);
  // The source lines only once the file is gone: while it stays, another install's lines in
  // it are read through them.
  if (added.EnvMade || !added.Sourced.empty()) {
    script += Sprintf("if [ -e %s ]; then echo 'env kept'; else\n", env) +
              UnsourceLines(home, added.Sourced, added.Newline) + ":\nfi\n";
  }
  return script;
}

void TaskSetProfile::readAnswer(const std::string& output) {
  created_.clear();
  sourced_.clear();
  newline_.clear();
  env_found_ = false;
  env_added_ = false;
  for (const auto& line : strings::SplitLinesAll(output)) {
    if (line == "created .bashrc" || line == "created .profile") created_.push_back(line.substr(8));
    if (line == "sourced .bashrc" || line == "sourced .profile") sourced_.push_back(line.substr(8));
    if (line == "newline .bashrc" || line == "newline .profile") newline_.push_back(line.substr(8));
    if (line == "found env") env_found_ = true;
    if (line == "added env") env_added_ = true;
  }
}

Error TaskSetProfile::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (profiles_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  auto home = homedir::GetUserHome(ctx, *exec_, user_);
  if (!home.ok()) return home.error();
  home_ = *home;
  readAnswer("");
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  if (BeforeEdit) {
    // The same script, looking only: under the host's lock what it finds is what the edit
    // then adds.
    auto look = RunScript(ctx, user_, SetProfileScript(user_, home_, profiles_, true));
    if (look.err) return Wrap(look.err, Sprintf("look at the environment of %s", user_));
    readAnswer(look.output);
    if (Error e = BeforeEdit(*this)) return e;
  }
  auto r = RunScript(ctx, user_, SetProfileScript(user_, home_, profiles_));
  readAnswer(r.output);
  return r.err;
}

std::string TaskSetProfile::SourceLine() const { return ProfileSourceLine(home_); }

Error TaskSetProfile::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (profiles_.empty() || home_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  auto r = RunScript(
      ctx, user_,
      UnsetProfileScript(home_, profiles_, env_found_, env_added_, created_, sourced_, newline_));
  if (r.err) return r.err;
  if (r.output.find("env changed") != std::string::npos) {
    lg->Warnf("%s changed since the lines of this set-up were added: they are left in it",
              ShellQuote(home_ + "/" + kProfileFile));
  }
  created_.clear();
  sourced_.clear();
  newline_.clear();
  home_.clear();
  return {};
}

std::string TaskSetProfile::String() const { return Sprintf("set user %s profiles", user_); }

std::string RemoveProfileCmd(const std::string& home, const std::vector<std::string>& created) {
  std::string cmd = command::EditFuncs() + "; rm -f " + ShellQuote(home + "/" + kProfileFile);
  for (const char* f : {".bashrc", ".profile"}) {
    cmd += " && " +
           command::EditCall(ShellQuote(home + "/" + f), command::LinesFilter({MarkerRegex()}, {}));
    for (const auto& c : created) {
      if (c == f) cmd += " && " + DropIfEmptyCmd(home + "/" + f);
    }
  }
  return cmd;
}

Error TaskRmProfile::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  if (added_ && *added_ == metadata::ProfileAdded()) return {};  // the install added nothing
  auto home = homedir::GetUserHome(ctx, *exec_, user_);
  if (!home.ok()) return home.error();
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  if (!added_) return Run(ctx, RemoveProfileCmd(*home, {})).err;
  // As root, as the removal of the marked lines always ran: the home may be held by the uid
  // of a user that is gone (made again since under another uid); each edit keeps the file's
  // owner and mode.
  auto r = RunScript(ctx, "", RemoveAddedProfileScript(*home, *added_));
  if (r.err) return r.err;
  const auto lines = strings::SplitLinesAll(r.output);
  env_kept_ = std::find(lines.begin(), lines.end(), "env kept") != lines.end();
  return {};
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

namespace {

// The filter (awk) that deletes the block of `cluster` from an SSH client configuration:
// a first line without its last keeps what follows it: nothing is cut to the file's end,
// nor to the next first line, where what was held so far goes back out.
std::string SSHBlockFilter(const std::string& cluster) {
  return Sprintf(
      "awk -v b=%[1]s -v e=%[2]s '$0 == b { if (hold) printf \"%%s\", buf; hold = 1; buf = \"\" } "
      "hold { buf = buf $0 \"\\n\"; if ($0 == e) { hold = 0; buf = \"\" }; next } { print } END "
      "{ if (hold) printf \"%%s\", buf }'",
      ShellQuote(SSHConfigBegin(cluster)), ShellQuote(SSHConfigEnd(cluster)));
}

}  // namespace

std::string RemoveSSHConfigBlockCmd(const std::string& path, const std::string& cluster) {
  // Only a file that holds the block is rewritten (awk would give a last line its line
  // break).
  return Sprintf("%[1]s; if [ -f %[2]s ] && grep -qxF -e %[3]s %[2]s; then %[4]s; fi",
                 command::EditFuncs(), path, ShellQuote(SSHConfigBegin(cluster)),
                 command::EditCall(path, SSHBlockFilter(cluster)));
}

std::string SetSSHConfigBlockCmd(const std::string& path, const std::string& cluster,
                                 const std::vector<std::string>& body) {
  std::vector<std::string> block = {SSHConfigBegin(cluster)};
  block.insert(block.end(), body.begin(), body.end());
  block.push_back(SSHConfigEnd(cluster));
  // One rewrite: the earlier block out, this one in at the end.
  return Sprintf("%s; halyx_ssh_block() { %s | %s; }; %s", command::EditFuncs(),
                 SSHBlockFilter(cluster), command::LinesFilter({}, {}, block),
                 command::EditCall(path, "halyx_ssh_block"));
}

std::string RemoveSSHKeysCmd(const std::string& path, const std::string& cluster) {
  return SetSSHKeysCmd(path, cluster, {});
}

std::string SetSSHKeysCmd(const std::string& path, const std::string& cluster,
                          const std::vector<std::string>& keys) {
  std::vector<std::string> lines;
  for (const auto& k : keys) lines.push_back(k + SSHKeyTag(cluster));
  return command::EditCmd(path,
                          command::LinesFilter({RegexEscape(SSHKeyTag(cluster)) + "$"}, {}, lines));
}

std::string HostsTag(const std::string& cluster) {
  return Sprintf("  # cluster=%s  %s", cluster, kMarker);
}

std::string SetHostsLinesCmd(const std::string& cluster,
                             const std::vector<std::pair<std::string, std::string>>& hosts,
                             const std::string& file) {
  // Only this cluster's earlier lines go. Every other line stays, also a marked one that
  // names no cluster (an install's from before the lines named theirs): it was there before
  // this install, and the uninstall, which takes out only this cluster's lines, leaves it as
  // it was. Where it names a host as ours does, the resolver finds the same address twice.
  std::vector<std::string> lines;
  for (const auto& [host, name] : hosts) {
    lines.push_back(Sprintf("%s  %s", host, name) + HostsTag(cluster));
  }
  return command::EditCmd(ShellQuote(file),
                          command::LinesFilter({RegexEscape(HostsTag(cluster)) + "$"}, {}, lines));
}

std::string RemoveHostsLinesCmd(const std::string& cluster, const std::string& file) {
  return command::EditCmd(ShellQuote(file),
                          command::LinesFilter({RegexEscape(HostsTag(cluster)) + "$"}, {}));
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
std::string LockLimitsCmd(std::string_view file) {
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

std::string UlimitsAddCmd(const std::vector<std::string>& lines, const std::string& file) {
  std::string quoted;
  for (const auto& l : lines) quoted += " " + ShellQuote(l);
  // Which lines are missing is asked first, for the answer; the one rewrite adds those.
  return Sprintf(
      "%s; %s; f=%s; [ -e \"$f\" ] || echo created; n=; i=0; for l in%s; do grep -qsxF -e "
      "\"$l\" \"$f\" || n=\"$n $i\"; i=$((i+1)); done; %s || exit 1; for i in $n; do echo "
      "\"added $i\"; done",
      LockLimitsCmd(file), command::EditFuncs(), ShellQuote(file), quoted,
      command::EditCall("\"$f\"", command::LinesFilter({}, lines)));
}

std::string UlimitsRemoveCmd(const std::vector<std::string>& lines, bool drop_empty,
                             const std::string& file) {
  std::vector<std::string> res;
  for (const auto& l : lines) res.push_back(LineRegex(l));
  std::string cmd = command::EditCmd(ShellQuote(file), command::LinesFilter(res, {}));
  if (drop_empty) cmd += " && " + DropIfEmptyCmd(file);
  return cmd;
}

std::string RemoveUserLimitsCmd(const std::string& user, const std::string& file) {
  return command::EditCmd(
      ShellQuote(file),
      command::LinesFilter({"^" + RegexEscape(user) + "\t.*" + RegexEscape(kMarker) + "$"}, {}));
}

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
  auto r = Run(ctx, UlimitsAddCmd(todo));
  if (r.err) {
    // The command may run on after its caller stopped listening (its interrupt came too late):
    // once it has ended, the lines that were missing go, and the file when it made it.
    const std::string undo = LockLimitsCmd(kLimitsFile) + "; " + UlimitsRemoveCmd(todo, missing);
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
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  // A file gone since has no line left to take out: the rollback is done, not failed.
  if (Error err = Run(ctx, UlimitsRemoveCmd(added_, created_)).err) return err;
  added_.clear();
  created_ = false;
  return {};
}

Error TaskSetCoreDir::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (coredir_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  // What the host has now, read at each set-up: another cluster's install, or the host's
  // administrator, may have changed it since any earlier read.
  auto r = Run(ctx, " cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid");
  if (r.err) return r.err;
  auto lines = strings::SplitLinesAll(r.output);
  if (lines.size() < 2) {
    return Errorf("read core settings: want two lines, got %q", r.output);
  }
  raw_pattern_ = lines[0];
  raw_use_pid_ = lines[1];
  if (BeforeSet) {
    if (Error e = BeforeSet(*this)) return e;
  }
  const std::string pattern = Pattern();
  // The limit raised here is only this shell's (the lasting one comes from limits.conf), and
  // root cannot raise a hard limit without CAP_SYS_RESOURCE (a container; sudo since 1.9.13
  // hands its command 0,0): a refusal is reported, and the kernel settings are set anyway.
  r = Run(ctx, Sprintf("{ ulimit -c unlimited && ulimit -c unlimited -S; } 2>&1; echo 1 > "
                       "/proc/sys/kernel/core_uses_pid && echo %s > "
                       "/proc/sys/kernel/core_pattern",
                       ShellQuote(pattern)));
  if (r.err) return r.err;
  if (!r.output.empty()) {
    lg->Warnf(
        "the core file size limit of the shell cannot be raised (%s); the core pattern is "
        "set, and the database user's limit comes from limits.conf",
        r.output);
  }
  saved_ = true;
  return {};
}

std::string PutBackCoreCmd(const std::string& set, const std::string& pattern,
                           const std::string& uses_pid) {
  return Sprintf(
      "if [ \"$(cat /proc/sys/kernel/core_pattern)\" = %[1]s ] && [ \"$(cat "
      "/proc/sys/kernel/core_uses_pid)\" = 1 ]; then echo %[2]s > /proc/sys/kernel/core_pattern "
      "&& echo %[3]s > /proc/sys/kernel/core_uses_pid; else echo changed; fi",
      ShellQuote(set), ShellQuote(pattern), ShellQuote(uses_pid));
}

Error TaskSetCoreDir::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (!saved_) return {};
  if (!exec_) return NoExecutorError(String());
  // Found as this set-up leaves them (an earlier chain's with the same directory): nothing to
  // put back.
  if (raw_pattern_ == Pattern() && raw_use_pid_ == "1") {
    saved_ = false;
    return {};
  }
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  auto r = Run(ctx, PutBackCoreCmd(Pattern(), raw_pattern_, raw_use_pid_));
  if (r.err) return r.err;
  if (r.output == "changed") {
    lg->Warnf(
        "the kernel's core settings changed since this set-up set them (another cluster or "
        "the host's administrator): left as they are");
  }
  saved_ = false;
  return {};
}

std::string TaskSetCoreDir::String() const { return Sprintf("set core_pattern to %s", coredir_); }

TaskSetCLib::TaskSetCLib(std::string conf_filename, std::string libdir)
    : conf_(std::move(conf_filename)), libdir_(std::move(libdir)) {}

std::string TaskSetCLib::ConfPath() const { return "/etc/ld.so.conf.d/" + conf_; }

std::string CLibAddCmd(const std::string& libdir, const std::string& file) {
  // The directory compared as a whole line of text, not as a pattern.
  return Sprintf(
      "%[1]s; if grep -sFx -e %[2]s /etc/ld.so.conf /etc/ld.so.conf.d/*; then echo -n exist; "
      "else %[3]s; fi",
      command::EditFuncs(), ShellQuote(libdir),
      command::EditCall(ShellQuote(file), command::LinesFilter({}, {libdir})));
}

Error TaskSetCLib::Execute(const Context& ctx, const LoggerPtr& lg) {
  // The file name stays inside the configuration directory.
  if (Error e = util::ValidateName(conf_)) return e;
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  auto r = Run(ctx, CLibAddCmd(libdir_, ConfPath()));
  if (r.err) return r.err;
  exist_ = r.output.size() >= 5 && r.output.compare(r.output.size() - 5, 5, "exist") == 0;
  return {};
}

// The line stays, as the uninstall leaves it: another cluster on the host that found it
// there relies on it, and no host records who does.
Error TaskSetCLib::Rollback(const Context& ctx, const LoggerPtr& lg) { return {}; }

// ---------------------------------------------------------------------------------------
// Cron

namespace {

// An awk filter with `line` in its environment as L (as it is: awk's -v would read its
// backslashes), compared as text.
std::string LineAwk(const std::string& line, const std::string& program) {
  return "L=" + ShellQuote(line) + " awk " + ShellQuote("BEGIN { l = ENVIRON[\"L\"] } " + program);
}

}  // namespace

std::string CronEditCmd(const std::string& user, const std::string& filter) {
  // crontab -l fails for a user without a crontab too: only that failure reads as an empty
  // one. A text that did not change is not installed again; one left empty removes the
  // crontab. POSIX shell: the user's login shell runs it.
  const std::string inner = Sprintf(
      "if ! c=$(crontab -l 2>/dev/null); then e=$(LC_ALL=C crontab -l 2>&1 >/dev/null); case $e "
      "in *'no crontab for'*) c= ;; *) echo \"halyx: the crontab of $(id -un) not edited: $e\" "
      ">&2; exit 1 ;; esac; fi; n=$({ [ -z \"$c\" ] || printf '%%s\\n' \"$c\"; } | %s) || { echo "
      "\"halyx: the crontab of $(id -un) not edited: its new text could not be made\" >&2; exit "
      "1; }; [ \"$n\" != \"$c\" ] || exit 0; if [ -n \"$n\" ]; then printf '%%s\\n' \"$n\" | "
      "crontab -; else crontab -r; fi || { echo \"halyx: the crontab of $(id -un) not edited\" "
      ">&2; exit 1; }",
      filter);
  return executor::SuSingle(ShellQuote(user), inner);
}

std::string CronAddLineCmd(const std::string& user, const std::string& line) {
  return CronEditCmd(user, LineAwk(line,
                                   "{ print } $0 \"\" == l \"\" { h = 1 } END { if (!h) "
                                   "print l }"));
}

std::string CronRemoveLineCmd(const std::string& user, const std::string& line) {
  return CronEditCmd(user, LineAwk(line, "$0 \"\" != l \"\""));
}

std::string CronRemoveSupervisorCmd(const std::string& user) {
  return CronEditCmd(user,
                     "awk 'index($0, \". ~/.halyx_vorelin_env;\") == 0 || index($0, "
                     "\"/bin/om_monitor -L \") == 0'");
}

TaskSetCron::TaskSetCron(std::string cron_name, std::string cron_task, std::string user)
    : name_(std::move(cron_name)), task_(std::move(cron_task)), user_(std::move(user)) {}

Error TaskSetCron::Execute(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  return Run(ctx, CronAddLineCmd(user_, task_)).err;
}

Error TaskSetCron::Rollback(const Context& ctx, const LoggerPtr& lg) {
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  return Run(ctx, CronRemoveLineCmd(user_, task_)).err;
}

std::string TaskSetCron::String() const { return Sprintf("set %s cron task: %s", user_, name_); }

std::string CronAllowAddCmd(const std::string& user, const std::string& file,
                            const std::string& made) {
  // A file we create is made readable whatever the session's umask: crontab reads it
  // without root, and an unreadable one refuses every user. The note beside it, made first,
  // says the tool made it, for whichever removal leaves it empty, in this process or a later
  // one. A line that is there already stays as it is, and is not this run's to remove.
  return Sprintf(
      "%[1]s; if grep -qsxF -e %[2]s %[3]s; then echo found; else if [ ! -e %[3]s ]; then "
      "touch %[4]s || exit 1; fi; umask 022; %[5]s && echo added; fi",
      command::EditFuncs(), ShellQuote(user), ShellQuote(file), ShellQuote(made),
      command::EditCall(ShellQuote(file), command::LinesFilter({}, {user})));
}

std::string CronAllowRemoveCmd(const std::string& user, const std::string& file,
                               const std::string& made) {
  const std::string f = ShellQuote(file);
  // Left with no user, a file the tool made would deny crontab to every user of the host:
  // it goes, with its note. One that was there before stays, empty or not.
  return Sprintf(
      "%[1]s && if [ -f %[3]s ] && { [ ! -f %[2]s ] || [ ! -s %[2]s ]; }; then rm -f %[2]s %[3]s "
      "&& echo removed; fi",
      command::EditCmd(f, command::LinesFilter({LineRegex(user)}, {})), f, ShellQuote(made));
}

Error TaskSetCronAllow::Execute(const Context& ctx, const LoggerPtr& lg) {
  added_ = false;
  if (user_.empty()) return {};
  if (!exec_) return NoExecutorError(String());
  std::unique_lock<std::mutex> lock = HostLock(exec_->GetHost());
  bool missing = false;  // the look found no line of the user
  if (BeforeAdd) {
    auto look = Run(ctx, Sprintf("grep -qsxF -e %s %s && echo found || echo missing",
                                 ShellQuote(user_), ShellQuote(kCronAllowFile)));
    if (look.err) return look.err;
    missing = look.output == "missing";
    if (missing) {
      if (Error e = BeforeAdd(*this)) {
        return Wrap(e, Sprintf("record the line of %s in %s", user_, kCronAllowFile));
      }
    }
  }
  auto r = Run(ctx, CronAllowAddCmd(user_));
  if (r.err) {
    // The file is made whole with its line or not at all, but the note goes before it: a
    // note without its file goes again, as does an empty file with the tool's note (an
    // empty one denies crontab to every user). A line the look found missing is this run's
    // when it is there now (the answer lost): it goes too. The cancelled context would not
    // run the removal, so it runs on its own.
    if (Error e = Run(Context::Background(),
                      missing ? CronAllowRemoveCmd(user_)
                              : Sprintf("if [ -f %[2]s ] && { [ ! -e %[1]s ] || { [ -f %[1]s ] "
                                        "&& [ ! -s %[1]s ]; }; }; then rm -f %[1]s %[2]s; fi",
                                        ShellQuote(kCronAllowFile), ShellQuote(kCronAllowMadeFile)))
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
