#include "internal/util/homedir/homedir.h"

#include <vector>

#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/util/strings/strings.h"

namespace halyx::homedir {

namespace {

// The field before the last of a passwd entry, or "" when the text has fewer than two
// ":"-separated fields.
std::string HomeField(const std::string& entry) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t pos; (pos = entry.find(':', start)) != std::string::npos; start = pos + 1) {
    fields.push_back(entry.substr(start, pos - start));
  }
  fields.push_back(entry.substr(start));
  return fields.size() >= 2 ? fields[fields.size() - 2] : "";
}

std::string LastLine(const std::string& text) {
  size_t nl = text.find_last_of('\n');
  return strings::TrimSpace(nl == std::string::npos ? text : text.substr(nl + 1));
}

}  // namespace

Result<std::string> GetUserHome(const Context& ctx, executor::Executor& exec,
                                const std::string& user) {
  const std::string u = executor::ShellQuote(user);
  auto r = exec.Exec(ctx, Sprintf("id -u %[1]s > /dev/null 2>&1 && command -v getent >/dev/null "
                                  "2>&1 && getent passwd %[1]s || echo \"\"",
                                  u));
  if (r.err) return r.err;
  // getent answers one line; a longer answer (a hook's chatter) ends with the entry.
  // Only an absolute path is a home: anything else (an error text, an odd answer) would
  // make later commands act relative to the connection user's directory.
  if (std::string home = HomeField(LastLine(r.output)); home.rfind('/', 0) == 0) return home;

  r = exec.Exec(ctx, Sprintf("id -u %[1]s > /dev/null 2>&1 && sudo -Hiu %[1]s sh -c \"cd && "
                             "pwd\" || echo \"\"",
                             u));
  if (r.err) return r.err;
  if (std::string home = LastLine(r.output); home.rfind('/', 0) == 0) return home;
  return "/home/" + user;
}

}  // namespace halyx::homedir
