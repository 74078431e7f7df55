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

std::string ExitErrorText(int status, std::string_view output, std::string_view command) {
  if (!output.empty()) return Sprintf("exit status %d.err: %s", status, output);
  return Sprintf("exit status %d.cmd: %s", status, util::MaskSensitiveString(std::string(command)));
}

}  // namespace halyx::executor
