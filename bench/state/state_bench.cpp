// QueryClusterState of a cluster of 8 instances on 8 lab hosts against one instance on one
// host, interleaved in one run, next to OpenSSH running the same commands on the same hosts.
//
// The hosts run the database doubles (a primary and seven standbys, set up by hand from a
// mkpkg package). halyxd's side is the state query of a cluster model; OpenSSH's side runs,
// for every instance at once, the same gs_ctl commands one after another through a client
// multiplexed on a ControlMaster socket per host. The hosts share one kernel, so the raw 8/1
// is bound by them; the quotient of the two 8/1 figures is what the query itself adds.
//
// Uses the lab named by HALYX_LAB_ID (8 direct hosts or more), or brings one up and tears it
// down at the end. Runs inside the lab's network namespace. HALYX_BENCH_ROUNDS sets the
// number of timed rounds (default 40).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/common/bench_install.h"
#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/state.h"
#include "internal/console.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/metadata/metadata.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/recording_executor.h"

using namespace halyx;
using bench::Clock;
using bench::Die;
using bench::Env;
using bench::Median;
using bench::Ms;

namespace {

constexpr size_t kHosts = 8;
constexpr int kPort = 26000;
constexpr int kHA = 26001;
constexpr const char* kApp = "/opt/fdb/app";
constexpr const char* kData = "/opt/fdb/data";

// A primary on the first host and a standby on each other one, built from the primary.
void SetUpHosts(const lab::Lab& l, const std::string& pkg) {
  std::vector<std::thread> ts;
  std::vector<std::string> errors(kHosts);
  for (size_t i = 0; i < kHosts; ++i) {
    ts.emplace_back([&, i] {
      const lab::Host& h = l.Direct(i);
      std::vector<std::string> peers;
      for (size_t p = 0; p < kHosts; ++p) {
        if (p == i || (i != 0 && p != 0)) continue;
        peers.push_back(bench::ReplConnInfo(h.address, l.Direct(p).address, kHA));
      }
      const std::string script =
          bench::ServerSetUpScript(pkg, "/opt/fdb", static_cast<int>(i) + 1, kPort, peers);
      auto out = l.Exec(h, script);
      if (!out.ok()) errors[i] = h.name + ": " + out.error().Message();
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) Die(e);
  }
  auto as_omm = [&](size_t i, const std::string& args) {
    auto out = l.Exec(l.Direct(i),
                      "su - omm -c " + executor::ShellQuote(std::string(kApp) + "/bin/gs_ctl -D " +
                                                            kData + " " + args));
    if (!out.ok()) Die(l.Direct(i).name + ": " + out.error().Message());
  };
  as_omm(0, "start -M primary -t 10");
  for (size_t i = 1; i < kHosts; ++i) as_omm(i, "build -b auto -M standby -t 10");
}

void StopHosts(const lab::Lab& l) {
  for (size_t i = 0; i < kHosts; ++i) {
    (void)l.Exec(l.Direct(i), "su - omm -c '" + std::string(kApp) + "/bin/gs_ctl -D " + kData +
                                  " stop -m immediate' >/dev/null 2>&1 || true");
  }
}

v1::Config Config(const lab::Lab& l, const std::string& name, size_t n) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = name;
  c.Global->User = "omm";
  c.Global->DBPort = kPort;
  c.Global->BaseDir = "/opt/fdb";
  c.Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey, l);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = l.Direct(i).address;
    s->HostName = l.Direct(i).name;
    s->Role = i == 0 ? "primary" : "standby";
    s->HAPort = kHA;
    c.DBServers.push_back(s);
  }
  return c;
}

// OpenSSH: per host one ControlMaster; a round runs each instance's commands in order, all
// instances at once.
class OpenSSH {
 public:
  OpenSSH(const lab::Lab& l, const std::string& dir, std::vector<std::vector<std::string>> cmds)
      : l_(l), dir_(dir), cmds_(std::move(cmds)) {}

  std::vector<std::string> Argv(size_t host, const std::string& command) const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-i",
            l_.root_key,
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=" + dir_ + "/openssh_known_hosts",
            "-o",
            "ControlMaster=auto",
            "-o",
            "ControlPath=" + dir_ + "/ctl-" + std::to_string(host),
            "-o",
            "ControlPersist=300",
            "root@" + l_.Direct(host).address,
            command};
  }

  // Every instance of the first `n` hosts; false when a command failed.
  bool Round(size_t n) const {
    std::vector<std::thread> ts;
    std::vector<int> ok(n, 1);
    for (size_t i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        for (const std::string& c : cmds_[i]) {
          int status = 0;
          auto out = lab::RunProgram(Argv(i, c), &status);
          if (!out.ok() || status != 0) ok[i] = 0;
        }
      });
    }
    for (auto& t : ts) t.join();
    return std::all_of(ok.begin(), ok.end(), [](int v) { return v == 1; });
  }

  void Stop() const {
    for (size_t i = 0; i < cmds_.size(); ++i) {
      int status = 0;
      (void)lab::RunProgram({"/usr/bin/ssh", "-F", "/dev/null", "-o",
                             "ControlPath=" + dir_ + "/ctl-" + std::to_string(i), "-O", "exit",
                             "root@" + l_.Direct(i).address},
                            &status);
    }
  }

 private:
  const lab::Lab& l_;
  std::string dir_;
  std::vector<std::vector<std::string>> cmds_;
};

int Run(const lab::Lab& l, int rounds) {
  if (l.DirectCount() < kHosts) Die("the lab needs 8 direct hosts");
  const std::string dir = std::string(build::BenchDir()) + "/run." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  setenv("HALYX_HOME", (dir + "/home").c_str(), 1);
  unsetenv("HALYX_DATA_DIR");
  if (Error e = metadata::InitMetadata()) Die(e.Message());

  int status = 0;
  auto pkg =
      lab::RunProgram({build::MkpkgPath(), "--out", dir + "/pkg", "--layout", "dir"}, &status);
  if (!pkg.ok() || status != 0) Die("mkpkg failed: " + (pkg.ok() ? *pkg : pkg.error().Message()));
  SetUpHosts(l, strings::TrimSpace(*pkg));

  // Counts the commands the model sends.
  auto journal = std::make_shared<testing::CallJournal>();
  clusterinfo::ExecutorFactory counting =
      [&](const std::string& host, const v1::SSHOptionPtr& o) -> Result<executor::ExecutorPtr> {
    auto e = executor::New(host, o);
    if (!e.ok()) return e.error();
    return executor::ExecutorPtr(std::make_shared<testing::RecordingExecutor>(*e, journal));
  };
  v1::Config cfg8 = Config(l, "bench8", kHosts), cfg1 = Config(l, "bench1", 1);
  auto m8 = clusterinfo::NewClusterInfo(&cfg8, counting);
  auto m1 = clusterinfo::NewClusterInfo(&cfg1, counting);
  if (!m8.ok()) Die(m8.error().Message());
  if (!m1.ok()) Die(m1.error().Message());
  auto ctx = Context::Background();

  // Warm up until the standbys have attached (the verdict is Normal) and every connection and
  // version record is in place.
  bool normal = false;
  for (int k = 0; k < 100 && !normal; ++k) {
    auto st = (*m8)->QueryClusterState(ctx);
    if (!st.ok()) Die(st.error().Message());
    normal = st->ClusterState == "Normal";
    if (!normal) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!normal) Die("the cluster did not become Normal");
  if (!(*m1)->QueryClusterState(ctx).ok()) Die("query of one instance failed");

  // The same commands for OpenSSH, as the instances build them.
  std::vector<std::vector<std::string>> cmds;
  for (const auto& inst : (*m8)->Instances) {
    auto status_cmd = inst->GsCtlCommand("status >/dev/null 2>&1 && echo 0 || echo 3");
    auto query_cmd = inst->GsCtlCommand("query");
    if (!status_cmd.ok() || !query_cmd.ok()) Die("command texts");
    cmds.push_back({*status_cmd, *query_cmd});
  }
  OpenSSH ssh(l, dir, cmds);
  for (int k = 0; k < 3; ++k) {
    if (!ssh.Round(kHosts)) Die("openssh warm-up failed");
  }

  journal->Clear();
  std::vector<double> q8, q1, s8, s1;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    if (!(*m8)->QueryClusterState(ctx).ok()) Die("query of 8 failed");
    auto t1 = Clock::now();
    if (!(*m1)->QueryClusterState(ctx).ok()) Die("query of 1 failed");
    auto t2 = Clock::now();
    if (!ssh.Round(kHosts)) Die("openssh round of 8 failed");
    auto t3 = Clock::now();
    if (!ssh.Round(1)) Die("openssh round of 1 failed");
    auto t4 = Clock::now();
    q8.push_back(Ms(t0, t1));
    q1.push_back(Ms(t1, t2));
    s8.push_back(Ms(t2, t3));
    s1.push_back(Ms(t3, t4));
  }
  const double per_instance =
      static_cast<double>(journal->Count({testing::Call::kExec, testing::Call::kScript})) /
      (rounds * (kHosts + 1));
  ssh.Stop();
  StopHosts(l);

  const double ours = Median(q8) / Median(q1), theirs = Median(s8) / Median(s1);
  std::printf("QueryClusterState, %d interleaved rounds (medians):\n", rounds);
  std::printf("  halyxd : 8 instances %.1f ms, 1 instance %.1f ms, 8/1 = %.2f\n", Median(q8),
              Median(q1), ours);
  std::printf("  OpenSSH: 8 instances %.1f ms, 1 instance %.1f ms, 8/1 = %.2f\n", Median(s8),
              Median(s1), theirs);
  std::printf("  quotient halyxd 8/1 / OpenSSH 8/1 = %.2f (goal <= 1.0)\n", ours / theirs);
  std::printf("  SSH commands per instance and query: %.2f\n", per_instance);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();  // as the service does: no spinner
  const int rounds = Env("HALYX_BENCH_ROUNDS", 40);
  lab::Lab l = bench::EnterLab(kHosts, "s");
  int rc = Run(l, rounds);
  bench::DropLab();
  return rc;
}
