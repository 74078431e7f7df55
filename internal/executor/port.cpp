#include "internal/errx/gofmt.h"
#include "internal/executor/executor.h"
#include "internal/util/strings/strings.h"

namespace halyx::executor {

Result<bool> IsPortFree(Executor& executor, int port) {
  return IsPortFree(Context::Background(), executor, port);
}

Result<bool> IsPortFree(const Context& ctx, Executor& executor, int port) {
  // Each probe counts listeners whose local address ends in exactly ":<port>"; the tools'
  // and grep's complaints go to /dev/null so that only the count is read.
  struct Probe {
    const char* tool;
    std::string cmd;
  };
  const std::vector<Probe> probes = {
      {"lsof", Sprintf("lsof -nP -i :%d 2>/dev/null | grep LISTEN 2>/dev/null | wc -l", port)},
      {"netstat", Sprintf("netstat -ntl 2>/dev/null | awk '{print $4}' | grep -E ':%d$' "
                          "2>/dev/null | wc -l",
                          port)},
      {"ss", Sprintf("ss -ntl 2>/dev/null | awk '{print $4}' | grep -E ':%d$' 2>/dev/null | "
                     "wc -l",
                     port)},
  };
  for (const auto& p : probes) {
    auto r = executor.Exec(
        ctx, Sprintf("if command -v %s >/dev/null 2>&1; then %s; else echo -1; fi", p.tool, p.cmd));
    if (r.err) return r.err;
    const std::string count = strings::TrimSpace(r.output);
    if (count == "-1") continue;
    // Only a count is a verdict: anything else would report a free port as taken.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
      return Errorf("unexpected answer %q of host %s to the %s probe of port %d", r.output,
                    executor.GetHost(), p.tool, port);
    }
    return count.find_first_not_of('0') == std::string::npos;
  }
  return Errorf("no available tool for checking port, attempt: %v",
                std::vector<std::string>{"lsof", "netstat", "ss"});
}

}  // namespace halyx::executor
