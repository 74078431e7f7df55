// Helpers of the lab tests that install two clusters on the same hosts: install options,
// a CM port, the operator's stop and uninstall, and the clean-up between rounds.
#pragma once

#include "pkg/cluster/manager.h"
#include "pkg/install/install_lab_test.h"
#include "pkg/uninstall/uninstall.h"

namespace halyx::install::labtest {

class TwoClustersFixture : public InstallLabTest {
 protected:
  static Option Opts(const std::string& pkg) {
    Option opt;
    opt.SkipCheckOS = true;
    opt.InstallCm = true;
    opt.PkgPath = pkg;
    return opt;
  }
  static std::function<void(v1::Config&)> CMPort(int port) {
    return [port](v1::Config& c) {
      c.Global->CMOption = std::make_shared<v1::CMOption>();
      c.Global->CMOption->CmServerPort = port;
      c.Global->CMOption->CmServerLevel = 1;
      // Two CM servers decide who leads through a third address.
      c.Global->CMOption->CmServerConf["third_party_gateway_ip"] = Current().lab_address;
    };
  }

  // Stops the cluster as an operator does first, then uninstalls it; both in a child
  // process, as the installs run. The error's text, "" when none.
  static std::string StopAndUninstall(const std::string& name, bool data, bool user) {
    return InChild([&]() -> Error {
      auto cfg = metadata::GetConfig(name);
      if (!cfg) return cfg.error();
      v1::Config for_stop = cfg->Copy();
      auto m = cluster::NewManager(&for_stop, nullptr);
      if (!m) return m.error();
      cluster::StopOption stop;
      if (Error e = (*m)->Stop(Context::Background(), stop)) return errx::Wrap(e, "stop");
      return uninstall::Uninstall({name, data, user, &*cfg, true});
    });
  }

  // Whatever the cluster of `p` left on the first two hosts, removed as an operator would
  // before the next round.
  static void CleanPlan(const Plan& p) {
    const std::string u = p.user;
    for (size_t i = 0; i < 2; ++i) {
      (void)Current().Exec(
          Current().Direct(i),
          "crontab -u " + u + " -r 2>/dev/null; pkill -KILL -u " + u + " 2>/dev/null; " +
              lab::WaitCmd("! pgrep -u " + u + " >/dev/null 2>&1") + "; userdel -r " + u +
              " 2>/dev/null; rm -rf " + p.base + "; sed -i '/^" + u +
              "$/d' /etc/cron.allow; sed -i '/^" + u + "\t/d' /etc/security/limits.conf; true");
    }
    (void)metadata::Remove(p.name);
  }
};

}  // namespace halyx::install::labtest
