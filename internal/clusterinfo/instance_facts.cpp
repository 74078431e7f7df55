// Host facts of an instance that need no platform record.
#include <charconv>

#include "internal/clusterinfo/instance.h"
#include "internal/clusterinfo/words.h"
#include "internal/errx/errx.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

using executor::ExecResult;

Result<std::string> Instance::GetHostname(const Context& ctx) {
  if (!DBServer->HostName.empty()) return DBServer->HostName;
  ExecResult r = Execute(ctx, "hostname");
  if (r.err) return r.err;
  std::vector<std::string> lines = strings::SplitLines(r.output);
  std::string name = lines.empty() ? "" : strings::TrimSpace(lines.back());
  // An empty name would end up in /etc/hosts and certificates; ask again next time.
  if (name.empty()) return Errorf("empty host name from host %s", DBServer->Host);
  DBServer->HostName = name;
  L()->Debugf("get hostname: %s", name);
  return name;
}

Result<dbversion::VersionCfg> Instance::GetDBVersionCfg(const Context& ctx) {
  {
    std::lock_guard lock(facts_mu_);
    if (db_version_) return *db_version_;
  }
  std::string file = Word(DBServer->AppDir + "/version.cfg");
  ExecResult r = Execute(ctx, Sprintf("[ -f %[1]s ] && cat %[1]s || echo '1'", file));
  if (r.err) return r.err;
  if (strings::TrimSpace(r.output) == "1") {
    return Errorf("not found version.cfg on instance %s", DBServer->Host);
  }
  auto cfg = ParseVersionCfg(r.output);
  if (!cfg.ok()) return cfg.error();
  std::lock_guard lock(facts_mu_);
  db_version_ = *cfg;
  return *cfg;
}

Result<std::vector<std::string>> Instance::GetBlockDevices(const Context& ctx) {
  {
    std::lock_guard lock(facts_mu_);
    if (block_devs_) return *block_devs_;
  }
  ExecResult r = Execute(ctx,
                         "fdisk -l 2>/dev/null | grep 'Disk /dev/' | grep -Ev '/dev/mapper/|loop' "
                         "| awk '{ print $2 }' | awk -F'/' '{ print $NF }' | sed s/:$//g");
  if (r.err) return r.err;
  std::vector<std::string> devs;
  for (const std::string& line : strings::SplitLines(r.output)) {
    std::string d = strings::TrimSpace(line);
    if (!d.empty()) devs.push_back(d);
  }
  std::lock_guard lock(facts_mu_);
  block_devs_ = devs;
  return devs;
}

Result<std::string> Instance::GetNIC(const Context& ctx) {
  // The address blocks are read here rather than with grep: a pattern would take the
  // address as a regular expression and as a substring (10.0.0.1 inside 10.0.0.12) and cut
  // names such as br-0a1b at the first non-word character. Errors of ifconfig are dropped so
  // they can never be read as a card name.
  ExecResult r =
      Execute(ctx, "command -v ifconfig >/dev/null 2>&1 && ifconfig 2>/dev/null || echo -n ''");
  if (r.err) return r.err;
  std::string card = FindNICInIfconfig(r.output, DBServer->Host);
  if (card.empty()) return errx::ErrDetectNIC.WithArgs(DBServer->Host);
  return card;
}

Result<int64_t> Instance::GetKBMemory(const Context& ctx) {
  {
    std::lock_guard lock(facts_mu_);
    if (physic_memory_ != 0) return physic_memory_;
  }
  ExecResult r = Execute(ctx, "cat /proc/meminfo | grep 'MemTotal' | awk '{print $2}'");
  if (r.err) return r.err;
  std::string text = strings::TrimSpace(r.output);
  int64_t kb = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kb);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  std::lock_guard lock(facts_mu_);
  physic_memory_ = kb;
  return kb;
}

Result<bool> Instance::IsPortFree(const Context& ctx, int port) {
  executor::ExecutorPtr exec;
  {
    std::lock_guard lock(exec_mu_);
    auto made = executorLocked();
    if (!made.ok()) return made.error();
    exec = *made;
  }
  return executor::IsPortFree(ctx, *exec, port);
}

}  // namespace halyx::clusterinfo
