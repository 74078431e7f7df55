#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "internal/command/command.h"
#include "internal/command/edit.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/task/taskv2/system.h"
#include "internal/task/taskv2/system_lines.h"
#include "internal/util/file/file.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"
#include "internal/util/validate.h"

namespace halyx::taskv2 {

using executor::ShellQuote;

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
      // They may be there still: they count as added, for the install's record.
      added_ = todo;
      created_ = missing;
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
  if (r.err) {
    // Its answer may be lost after the change, or it may have stopped half way (the flag
    // set, not the pattern): what it found goes back while the host has this set-up's pattern
    // or the one found. Where that cannot be done, it counts as set, so that its record
    // stays for the uninstall.
    auto undo = Run(Context::Background(),
                    Sprintf("p=$(cat /proc/sys/kernel/core_pattern) && if [ \"$p\" = %s ] || [ "
                            "\"$p\" = %s ]; then echo %s > /proc/sys/kernel/core_pattern && echo "
                            "%s > /proc/sys/kernel/core_uses_pid; fi",
                            ShellQuote(pattern), ShellQuote(raw_pattern_), ShellQuote(raw_pattern_),
                            ShellQuote(raw_use_pid_)));
    if (undo.err) {
      lg->Warnf("put back the core settings after a failed set: %s", undo.err.Message());
      saved_ = true;
    }
    return r.err;
  }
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
      // A line the look found missing may be there still: it counts as added, for the
      // install's record.
      added_ = missing;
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

}  // namespace halyx::taskv2
