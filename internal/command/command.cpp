#include "internal/command/command.h"

#include <chrono>

#include "internal/command/words.h"
#include "internal/config/v1/osname.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/logger/logger.h"
#include "internal/util/strings/strings.h"

namespace halyx::command {

using executor::ShellQuote;
using strings::TrimSpace;

namespace {

// A secret cannot travel as one line of a line-based file when it holds a line break (and
// a NUL would cut it short): such a password would set a different one, or a second
// user's.
Error CheckLineSecret(std::string_view secret, std::string_view what) {
  if (secret.find('\n') != std::string_view::npos || secret.find('\0') != std::string_view::npos) {
    return Errorf("%s holds a line break or NUL character", what);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// cm_ctl

CmCtlCmd::CmCtlCmd(CmCtlCmdConfig c) : cfg(std::move(c)) {
  std::string s = Sprintf("%s %s", ShellQuote(cfg.AppDir + "/bin/cm_ctl"), cfg.Action);
  if (!cfg.DataDir.empty()) s += " -D " + ShellQuote(cfg.DataDir);
  if (cfg.NodeID > 0) s += Sprintf(" -n %d", cfg.NodeID);
  if (cfg.Timeout.count() > 0) {
    s += Sprintf(" -t %.0f", std::chrono::duration<double>(cfg.Timeout).count());
  }
  if (!cfg.AzName.empty()) s += " -z " + ShellQuote(cfg.AzName);
  if (cfg.IgnoreErr) s += "  > /dev/null 2>&1 || true";
  if (!cfg.User.empty()) s = executor::SuDouble(ShellQuote(cfg.User), s);
  cmd = std::move(s);
}

CmCtlCmd NewCmCtlCmd(CmCtlCmdConfig cfg) { return CmCtlCmd(std::move(cfg)); }

executor::ExecResult CmCtlCmd::Execute(const Context& ctx, executor::Executor& exec) const {
  return exec.Exec(ctx, cmd);
}

// ---------------------------------------------------------------------------------------
// gs_initdb

Result<GsInitDBCmd> NewGsInitDBCmd(GsInitDBCmdCfg cfg) {
  if (cfg.NodeName.empty()) return Error::New("nodename cannot be empty");
  // Settings the builder makes itself; --pwfile too, since the password arrives through one.
  static const char* const kOwn[] = {"--nodename", "-D", "--pgdata",   "-X",
                                     "--xlogdir",  "-w", "--pwpasswd", "--pwfile"};
  std::vector<std::string> kept;
  bool locale = false, encoding = false;
  for (const auto& opt : cfg.Opts) {
    const std::string t = TrimSpace(opt);
    bool own = false;
    for (const char* p : kOwn) own = own || strings::HasPrefix(t, p);
    if (own) {
      logger::Warnf("initdb: ignore option (%s) in config file", opt);
      continue;
    }
    locale = locale || strings::HasPrefix(t, "--locale");
    encoding = encoding || strings::HasPrefix(t, "--encoding");
    // Each option text may hold several words ("-E UTF8"); each becomes one quoted word.
    for (const auto& w : SplitWords(opt)) kept.push_back(ShellQuote(w));
  }
  if (!locale) kept.push_back("--no-locale");
  if (!encoding) kept.push_back("--encoding=UTF-8");
  std::string joined;
  for (const auto& k : kept) joined += (joined.empty() ? "" : " ") + k;

  std::string s = Sprintf("%s --nodename %s %s", ShellQuote(cfg.AppDir + "/bin/gs_initdb"),
                          ShellQuote(cfg.NodeName), joined);
  if (!cfg.DataDir.empty()) s += " -D " + ShellQuote(cfg.DataDir);
  if (!cfg.XlogDir.empty()) s += " -X " + ShellQuote(cfg.XlogDir);
  if (!cfg.DBPassword.empty()) s += " --pwfile \"$pwfile\"";
  GsInitDBCmd out;
  out.cmd = std::move(s);
  out.cfg = std::move(cfg);
  return out;
}

std::string GsInitDBCmd::Script() const {
  // The file lies in the script's own directory (0700, its runner's alone, removed by the
  // executor after the run whatever the outcome); the trap removes it as soon as possible.
  // printf is a shell built-in: the password reaches no process's arguments.
  return Sprintf(
      "#!/usr/bin/env bash\n"
      "umask 077\n"
      "pwfile=$(mktemp \"$(dirname \"$0\")/pw.XXXXXX\") || exit 1\n"
      "trap 'rm -f \"$pwfile\"' EXIT\n"
      "printf '%%s\\n' %s > \"$pwfile\" || exit 1\n"
      "%s\n",
      ShellQuote(cfg.DBPassword), cmd);
}

executor::ExecResult GsInitDBCmd::Execute(const Context& ctx, executor::Executor& exec) const {
  if (cfg.DBPassword.empty()) {
    return exec.Exec(ctx,
                     cfg.OSUser.empty() ? cmd : executor::SuSingle(ShellQuote(cfg.OSUser), cmd));
  }
  if (Error e = CheckLineSecret(cfg.DBPassword, "database password")) return {"", e};
  return exec.ExecScript(ctx, cfg.OSUser, Script());
}

// ---------------------------------------------------------------------------------------
// OS users

namespace {
constexpr char kSetPassword[] = "halyx_set_password";
}

UserCmd NewUserCmd(UserCmdConfig cfg) {
  UserCmd u;
  const std::string name = ShellQuote(cfg.Username);
  if (cfg.Action == "add") {
    if (cfg.Group.empty()) cfg.Group = cfg.Username;
    std::string useradd = "useradd -m";
    if (!cfg.Home.empty()) useradd += " -d" + ShellQuote(cfg.Home);
    useradd += " -s " + ShellQuote(cfg.Shell.empty() ? std::string("/bin/bash") : cfg.Shell);
    useradd += Sprintf(" -g %s %s", ShellQuote(cfg.Group), name);
    const std::string groupadd = "groupadd -f " + ShellQuote(cfg.Group);
    // Only a user made here gets the password: an existing user keeps its own.
    std::string create = Sprintf("%s && %s", groupadd, useradd);
    if (!cfg.Password.empty()) create += Sprintf(" && %s", kSetPassword);
    std::string s = Sprintf("id -u %s > /dev/null 2>&1 || (%s)", name, create);
    if (cfg.Sudoer) {
      s += Sprintf(" && echo %s > %s", ShellQuote(cfg.Username + " ALL=(ALL) NOPASSWD:ALL"),
                   ShellQuote("/etc/sudoers.d/" + cfg.Username));
    }
    u.cmd = std::move(s);
  } else if (cfg.Action == "del") {
    const std::string sudoers = ShellQuote("/etc/sudoers.d/" + cfg.Username);
    // The user's sudo rule goes first: one that cannot be removed keeps the user, for the
    // next run, rather than leave a rule for whoever gets the name next.
    // The group is read before userdel takes it, and made again as it was when it is one
    // to keep (a kill in between loses it: it is not known to the next run).
    std::string keep = Sprintf("k=$(getent group %s | cut -d: -f3,4)", name);
    if (!cfg.KeepGroup) {
      keep += Sprintf(
          "; if [ -n \"$k\" ] && ! getent passwd | awk -F: -v g=\"${k%%%%:*}\" -v u=%s '$4 == g "
          "&& $1 != u { f = 1 } END { exit !f }'; then k=; fi",
          name);
    }
    const std::string restore = Sprintf(
        "if [ -n \"$k\" ] && ! getent group %[1]s >/dev/null; then m=$(printf '%%s' \"${k#*:}\" | "
        "tr , '\\n' | grep -vxF -e %[1]s | paste -sd, -); groupadd -g \"${k%%%%:*}\" %[1]s && if [ "
        "-n \"$m\" ]; then gpasswd -M \"$m\" %[1]s >/dev/null; fi; fi",
        name);
    u.cmd = Sprintf(
        "{ [ ! -f %[1]s ] || rm -f %[1]s; } && { %[4]s; } && { userdel %[3]s %[2]s || [ $? -eq 6 "
        "]; } && "
        "%[5]s",
        sudoers, name, cfg.KeepHome ? "-f" : "-rf", keep, restore);
  }
  u.config = std::move(cfg);
  return u;
}

std::string UserCmd::Script() const {
  // The pipe's left side is a built-in in a forked shell, so the password never reaches a
  // process's arguments.
  return Sprintf(
      "#!/usr/bin/env bash\n"
      "%s() {\n"
      "  printf '%%s\\n' %s | chpasswd\n"
      "}\n"
      "%s\n",
      kSetPassword, ShellQuote(config.Username + ":" + config.Password), cmd);
}

executor::ExecResult UserCmd::Execute(const Context& ctx, executor::Executor& exec) const {
  const bool add = config.Action == "add";
  const bool del = config.Action == "del";
  auto wrap = [&](Error e) {
    if (add) return errx::Wrap(e, Sprintf("failed to create os user '%s'", config.Username));
    if (del) return errx::Wrap(e, Sprintf("failed to delete os user '%s'", config.Username));
    return e;
  };
  if (add || del) {
    if (!v1::IsValidOSName(config.Username)) {
      return {"", wrap(Errorf("invalid os user name %q", config.Username))};
    }
    if (add && !v1::IsValidOSName(config.Group)) {
      return {"", wrap(Errorf("invalid os group name %q", config.Group))};
    }
  }
  executor::ExecResult r;
  if (add && !config.Password.empty()) {
    if (Error e = CheckLineSecret(config.Password, "password")) return {"", wrap(e)};
    r = exec.ExecScript(ctx, "", Script());
  } else {
    r = exec.Exec(ctx, cmd);
  }
  r.err = wrap(r.err);
  return r;
}

}  // namespace halyx::command
