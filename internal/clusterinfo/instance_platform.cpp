// Host facts of an instance that rest on its platform record.
#include <cctype>

#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/instance.h"
#include "internal/clusterinfo/words.h"
#include "internal/executor/shell.h"
#include "internal/platform/distro.h"
#include "internal/platform/platform.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

namespace {

// Card names as ifconfig prints them; anything else never reaches a find pattern.
bool IsCardName(std::string_view card) {
  if (card.empty() || card.size() > 64) return false;
  for (char c : card) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("._:@-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<platform::Distro> Instance::distroLocked(const Context& ctx) {
  {
    std::lock_guard lock(facts_mu_);
    if (distro_) return *distro_;
  }
  executor::ExecutorPtr exec;
  {
    std::lock_guard lock(exec_mu_);
    auto made = executorLocked();
    if (!made.ok()) return made.error();
    exec = *made;
  }
  auto d = platform::GetDistro(ctx, *exec);
  if (!d.ok()) return d.error();
  std::lock_guard lock(facts_mu_);
  // The instance's own copy: a CPU flavour set here never reaches the process-wide cache.
  if (!distro_) distro_ = std::make_shared<platform::Distro>(*d);
  return *distro_;
}

Result<platform::Distro> Instance::GetDistro(const Context& ctx) { return distroLocked(ctx); }

Error Instance::SetCPUModel(const std::string& name) {
  // An empty name means the common flavour (the table names CPU models only, so "common"
  // itself is no key of it).
  std::string flavour = "common";
  if (!name.empty()) {
    const auto& models = platform::Default().CPUModels;
    auto it = models.find(name);
    if (it == models.end()) return Errorf("unknow cpu model name: %s", name);
    flavour = it->second;
  }
  auto d = distroLocked(Context::Background());
  if (!d.ok()) return d.error();
  std::lock_guard lock(facts_mu_);
  distro_->CPUModel = flavour;
  return {};
}

Result<std::string> Instance::GetNetWorkConfFile(const Context& ctx, const std::string& card) {
  if (!IsCardName(card)) return Errorf("invalid network card name %q", card);
  auto d = distroLocked(ctx);
  if (!d.ok()) return d.error();
  std::string dir = d->GetNetWorkConfDir();
  // The file of exactly this card (ifcfg-eth0) first, so ifcfg-veth0 never stands in for
  // it; else one named after a connection (ifcfg-System_eth0). The patterns are quoted, so
  // the globs are find's, not the shell's. A missing directory is "not found", and an error
  // of find is an error, never a file name.
  executor::ExecResult r = Execute(
      ctx, Sprintf("[ -d %[1]s ] || exit 0; f=$(find %[1]s -iname %[2]s -print) || exit; "
                   "[ -n \"$f\" ] || f=$(find %[1]s -iname %[3]s -print) || exit; echo \"$f\"",
                   Word(dir), executor::ShellQuote("ifcfg-" + card),
                   executor::ShellQuote("ifcfg-*" + card)));
  if (r.err) return r.err;
  std::vector<std::string> lines = strings::SplitLines(strings::TrimSpace(r.output));
  if (lines.empty() || lines.front().empty()) {
    return Errorf("not found network conf file for %s in dir %s", card, dir);
  }
  return lines.front();
}

Error ClusterInfo::SetCPUModel(const std::string& name) {
  for (const InstancePtr& inst : Instances) {
    if (Error e = inst->SetCPUModel(name)) return e;
  }
  return {};
}

}  // namespace halyx::clusterinfo
