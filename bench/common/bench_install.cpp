/*
 * Builds and runs the installs the lab benchmarks time, and scripts that make database servers by
 * hand. InstallConfig turns an InstallPlan into a configuration with encrypted passwords and the
 * lab's root key. Install hands that configuration to the installer with executors from
 * RecordingFactory, so remote calls land in the journal. ClearInstall undoes the install on each
 * host, and ReplConnInfo values feed ServerSetUpScript.
 */
#include "bench/common/bench_install.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "internal/encrypt/encrypt.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/logger/logger.h"
#include "pkg/install/installer.h"
#include "test/lab/login.h"

namespace halyx::bench {

std::string Enc(const std::string& plain) {
  auto e = encrypt::Encrypt(plain);
  if (!e.ok()) Die("encrypt: " + e.error().Message());
  return *e;
}

long Commands(const Journal& j) {
  // Only command and script calls are counted, not the other kinds the journal records.
  return static_cast<long>(j->Count({testing::Call::kExec, testing::Call::kScript}));
}

clusterinfo::ExecutorFactory RecordingFactory(Journal j) {
  // A null journal gives an empty factory, not one that records.
  if (!j) return {};
  return [j](const std::string& host, const v1::SSHOptionPtr& o) -> Result<executor::ExecutorPtr> {
    auto e = executor::New(host, o);
    if (!e.ok()) return e.error();
    return executor::ExecutorPtr(std::make_shared<testing::RecordingExecutor>(*e, j));
  };
}

v1::Config InstallConfig(const lab::Lab& l, const InstallPlan& p) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = p.name;
  c.Global->User = p.user;
  c.Global->UserPassword = Enc("Omm@pass123");
  c.Global->DBPassword = Enc("Gauss@123");
  c.Global->DBPort = p.port;
  c.Global->BaseDir = p.base;
  c.Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey, l);
  for (size_t i = 0; i < p.hosts; ++i) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = l.Direct(i).address;
    // Host 0 is the primary and each later host a standby; the HA port is the database port plus
    // one, so port 26000 gives 26001.
    s->Role = i == 0 ? "primary" : "standby";
    s->HAPort = p.port + 1;
    c.DBServers.push_back(s);
  }
  return c;
}

bool Install(const lab::Lab& l, const InstallPlan& p, const std::string& pkg,
             const Journal& journal) {
  v1::Config cfg = InstallConfig(l, p);
  auto opt = std::make_shared<install::Option>();
  opt->AssumeYes = true;
  opt->SkipCheckOS = true;  // the host check has a benchmark of its own (checkos_bench)
  opt->SkipPrintResult = true;
  opt->PkgPath = pkg;
  // Only whether HALYX_BENCH_LOG is set is tested, so any value, even empty, turns the log on.
  auto log = std::getenv("HALYX_BENCH_LOG") ? logger::NewLogger(logger::StderrWriter())
                                            : logger::NewLogger(logger::DiscardWriter());
  auto in = install::NewInstaller(&cfg, opt, log, RecordingFactory(journal));
  if (!in.ok()) {
    std::fprintf(stderr, "%s: %s\n", p.name.c_str(), in.error().Message().c_str());
    return false;
  }
  if (Error e = (*in)->Install(Context::Background())) {
    std::fprintf(stderr, "%s: %s\n", p.name.c_str(), e.Message().c_str());
    return false;
  }
  return true;
}

void ClearInstall(const lab::Lab& l, const InstallPlan& p) {
  std::vector<std::thread> ts;
  for (size_t i = 0; i < p.hosts; ++i) {
    // One thread per host, all joined below, clears the hosts at once. Each thread kills the
    // user's processes, waits 0.2 s, then removes the user with its home, the base directory and
    // the user's limits lines. Failures are ignored.
    ts.emplace_back([&, i] {
      (void)l.Exec(l.Direct(i), "pkill -KILL -u " + p.user + " ; sleep 0.2; userdel -r " + p.user +
                                    " >/dev/null 2>&1; rm -rf " + p.base + "; sed -i '/^" + p.user +
                                    "\\s/d' /etc/security/limits.conf");
    });
  }
  for (auto& t : ts) t.join();
}

std::string ReplConnInfo(const std::string& local, const std::string& remote, int ha) {
  const std::string port = std::to_string(ha);
  // Single quotes keep the value one word inside gs_guc's -c; ("a","b",26001) sets both ports to
  // 26001 and the heartbeat and service ports to 0.
  return "'localhost=" + local + " localport=" + port +
         " localheartbeatport=0 localservice=0 remotehost=" + remote + " remoteport=" + port +
         " remoteheartbeatport=0 remoteservice=0'";
}

std::string ServerSetUpScript(const std::string& pkg, const std::string& root, int node, int port,
                              const std::vector<std::string>& conninfos) {
  const std::string app = root + "/app", data = root + "/data";
  std::string guc = app + "/bin/gs_guc set -D " + data + " -c port=" + std::to_string(port) +
                    " -c \"unix_socket_directory='" + root + "/tmp'\" -c \"listen_addresses='*'\"";
  for (size_t k = 0; k < conninfos.size(); ++k) {
    // Peers are numbered from 1: the first conninfo becomes replconninfo1, the second
    // replconninfo2.
    guc += " -c \"replconninfo" + std::to_string(k + 1) + "=" + conninfos[k] + "\"";
  }
  // With set -e the script stops at the first failing step. It makes user omm if absent, unpacks
  // the package and then the kernel tarball, and initialises the data as omm. Last, it runs the
  // shell-quoted gs_guc line through su.
  return "set -e; id omm >/dev/null 2>&1 || useradd -m -s /bin/bash omm; rm -rf " + root +
         "; mkdir -p " + root + "/tool " + app + " " + root + "/tmp " + root + "/log; tar -xzf " +
         pkg + " -C " + root + "/tool --strip-components=1; cd " + root +
         "/tool; tar -xzf Vorelin-3.0.3-Debian12-64bit.tar.gz -C " + app +
         " --strip-components=1; chown -R omm:omm " + root + "; su - omm -c '" + app +
         "/bin/gs_initdb --nodename dn_" + std::to_string(node) + " -D " + data +
         " -w Gauss@123' >/dev/null; su - omm -c " + executor::ShellQuote(guc) + " >/dev/null";
}

}  // namespace halyx::bench
