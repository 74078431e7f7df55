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
  if (r.err && BeforeEdit) {
    // Its answer may be lost after the edit, or it may have stopped half way: what the look
    // found missing is taken out again (each part only as the host shows it). The record
    // keeps what the look told it, for the uninstall, should this fail too.
    auto undo = RunScript(
        Context::Background(), user_,
        UnsetProfileScript(home_, profiles_, env_found_, env_added_, created_, sourced_, newline_));
    if (undo.err) lg->Warnf("take back a failed edit of the environment: %s", undo.err.Message());
    return r.err;
  }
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
      // Another cluster of the user that found the pair there uses it too: its block of the
      // client configuration, left once this cluster's is out, names it.
      script += Sprintf(
          "if [ -f %[1]s ]; then if grep -qE %[2]s %[3]s 2>/dev/null; then echo %[4]s; "
          "else rm -f %[1]s; echo %[5]s; fi; fi\n",
          at(f), ShellQuote("^# cluster=[^ ]+ begin  " + RegexEscape(kMarker) + "$"),
          at(".ssh/config"), ShellQuote("kept " + f), ShellQuote("removed " + f));
    } else {
      script += Sprintf("if [ -f %[1]s ] && [ ! -s %[1]s ]; then rm -f %[1]s; echo %[2]s; fi\n",
                        at(f), ShellQuote("removed " + f));
    }
  }
  auto r = RunScript(ctx, user_, script);
  removed_.clear();
  kept_.clear();
  for (const auto& line : strings::SplitLinesAll(r.output)) {
    if (line.starts_with("removed ")) removed_.push_back(line.substr(8));
    if (line.starts_with("kept ")) kept_.push_back(line.substr(5));
  }
  return r.err;
}

std::string TaskRmHomeFiles::String() const {
  return Sprintf("clear what the install put in the home of user %q", user_);
}

}  // namespace halyx::taskv2
