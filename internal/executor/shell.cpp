#include "internal/executor/shell.h"

#include "internal/errx/gofmt.h"
#include "internal/util/mask.h"

namespace halyx::executor {

std::string SafeCmdString(std::string_view command) {
  std::string out;
  out.reserve(command.size() + 8);
  for (char c : command) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string SuDouble(std::string_view user, std::string_view command) {
  return Sprintf("su - %s -c \"%s\"", user, SafeCmdString(command));
}

std::string SuSingle(std::string_view user, std::string_view command) {
  std::string inner;
  for (char c : command) {
    if (c == '\'') {
      inner += "'\\''";
    } else {
      inner.push_back(c);
    }
  }
  return Sprintf("su - %s -c '%s'", user, inner);
}

std::string CommandLine(std::string_view command, bool sudo, const std::vector<std::string>& envs) {
  std::string wrapped = sudo ? Sprintf("/usr/bin/sudo -H bash -c \"%s\"", SafeCmdString(command))
                             : Sprintf("bash -c \"%s\"", SafeCmdString(command));
  std::string line = Sprintf("PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin %s", wrapped);
  for (const auto& env : envs) line = Sprintf("%s %s", env, line);
  return line;
}

std::string EndProcessTreeCommand(long pid) {
  // awk gathers, from "pid ppid sid state" lines, the processes of the tree and of the
  // sessions known so far (`s`), and prints the sessions, a bar and the processes. Pid 1,
  // session 0 or 1 (init, and what entered the host's namespaces from outside) and zombies
  // (already ended, waiting for a parent that may never reap them) are never taken.
  static const char* kGather =
      "BEGIN { m[r] = 1; k = split(s, a, \" \"); for (i = 1; i <= k; i++) ss[a[i]] = 1 } "
      "$1 > 1 && $4 !~ /^Z/ { p[NR] = $1; q[NR] = $2; d[NR] = $3 } "
      "END { do { c = 0; for (i in p) { "
      "if (!(p[i] in m) && ((q[i] in m) || (d[i] in ss))) { m[p[i]] = 1; c = 1 } "
      "if ((p[i] in m) && d[i] > 1 && !(d[i] in ss)) { ss[d[i]] = 1; c = 1 } } } while (c); "
      "t = \"\"; for (x in ss) t = t \" \" x; o = \"\"; "
      "for (i in p) if (p[i] in m) o = o \" \" p[i]; print t \"|\" o }";
  return Sprintf(
      "r=%d; s=\" $r \"; n=0; while :; do "
      "l=$(ps -e -o pid= -o ppid= -o sid= -o stat= 2>/dev/null | awk -v r=\"$r\" -v s=\"$s\" "
      "'%s'); "
      "case $l in *'|'*) s=${l%%%%'|'*}; p=${l#*'|'} ;; *) p= ;; esac; "
      "[ -z \"${p// /}\" ] && [ $n -gt 0 ] && exit 0; "
      "if [ $n -ge 6 ]; then kill -KILL -- -$r $p 2>/dev/null; "
      "elif [ $((n %% 2)) -eq 0 ]; then kill -INT -- -$r $p 2>/dev/null; fi; "
      "n=$((n + 1)); [ $n -ge 10 ] && exit 0; sleep 0.5; done",
      static_cast<int64_t>(pid), kGather);
}

std::string ExitErrorText(int status, std::string_view output, std::string_view command) {
  if (!output.empty()) return Sprintf("exit status %d.err: %s", status, output);
  return Sprintf("exit status %d.cmd: %s", status, util::MaskSensitiveString(std::string(command)));
}

}  // namespace halyx::executor
