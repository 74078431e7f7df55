// The state route under the front end's polling: remote commands per node and file transfers
// of one state query without and with the cluster manager, what 20 tabs polling once a second
// cost each host, the route's latency while 20 clients poll it once a second, and the wall
// time of an install on four hosts with that polling against the same install without it.
//
// The polled cluster (a primary and a standby of the database doubles, set up by hand from a
// mkpkg package) lives on hosts 5 and 6; the installs go to hosts 1 to 4. The state route is
// the real one (RouteRegister behind the real HTTP transport) on a free port, its hosts
// reached through a counting executor factory; every client opens a connection per request,
// as the front end's browser tabs do. Installs run through the installer (as install_bench),
// quiet and polled in turn. The hosts share one kernel: what the polling costs the install is
// what the state queries take from the machine.
//
// Uses the lab named by HALYX_LAB_ID (6 direct hosts or more), or brings one up and tears it
// down at the end. Runs inside the lab's network namespace. HALYX_BENCH_ROUNDS sets the
// number of install pairs (default 2), HALYX_BENCH_TAB_SECONDS how long the tabs poll alone
// (default 10).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handler/handler.h"
#include "api/logic/cluster/shared.h"
#include "api/router.h"
#include "api/transport.h"
#include "bench/common/bench_common.h"
#include "bench/common/bench_install.h"
#include "internal/clusterinfo/cluster.h"
#include "internal/clusterinfo/instance.h"
#include "internal/console.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/logger/logger.h"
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

constexpr size_t kInstallHosts = 4;
constexpr size_t kPolled[] = {4, 5};  // the polled cluster's hosts (by index)
constexpr int kClients = 20;
constexpr int kPort = 26100;
constexpr int kHA = 26101;
constexpr const char* kApp = "/opt/fpb/app";
constexpr const char* kData = "/opt/fpb/data";
constexpr const char* kPolledName = "polled";

using bench::Commands;
using bench::Enc;
using bench::Journal;
using bench::RecordingFactory;

// The polled cluster: a primary and a standby started by hand, stored in the metadata home;
// its configuration.
v1::Config SetUpPolled(const lab::Lab& l, const std::string& pkg) {
  const lab::Host& p = l.Direct(kPolled[0]);
  const lab::Host& s = l.Direct(kPolled[1]);
  for (int i = 0; i < 2; ++i) {
    const lab::Host& h = i == 0 ? p : s;
    const lab::Host& other = i == 0 ? s : p;
    auto out =
        l.Exec(h, bench::ServerSetUpScript(pkg, "/opt/fpb", i + 1, kPort,
                                           {bench::ReplConnInfo(h.address, other.address, kHA)}));
    if (!out.ok()) Die(h.name + ": " + out.error().Message());
  }
  auto gs_ctl = [&](const lab::Host& h, const std::string& args) {
    auto out = l.Exec(
        h, "su - omm -c " +
               executor::ShellQuote(std::string(kApp) + "/bin/gs_ctl -D " + kData + " " + args));
    if (!out.ok()) Die(h.name + ": " + out.error().Message());
  };
  gs_ctl(p, "start -M primary -t 10");
  gs_ctl(s, "build -b auto -M standby -t 10");

  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  c.Global->ClusterName = kPolledName;
  c.Global->User = "omm";
  c.Global->UserPassword = Enc("Omm@pass123");
  c.Global->DBPassword = Enc("Gauss@123");
  c.Global->DBPort = kPort;
  c.Global->BaseDir = "/opt/fpb";
  c.Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey, l);
  for (int i = 0; i < 2; ++i) {
    auto d = std::make_shared<v1::DBServer>();
    d->Host = l.Direct(kPolled[i]).address;
    d->HostName = l.Direct(kPolled[i]).name;
    d->Role = i == 0 ? "primary" : "standby";
    d->HAPort = kHA;
    c.DBServers.push_back(d);
  }
  if (Error e = c.Tidy()) Die("tidy: " + e.Message());
  if (Error e = metadata::SaveConfig(&c)) Die("save: " + e.Message());
  // An install stores the package's version, which the state answer then reads from the
  // store rather than from the primary; so does this cluster.
  auto cfg = l.Exec(p, std::string("cat ") + kApp + "/version.cfg");
  if (!cfg.ok()) Die(p.name + ": " + cfg.error().Message());
  auto version = clusterinfo::ParseVersionCfg(*cfg);
  if (!version.ok()) Die("version.cfg: " + version.error().Message());
  if (Error e = metadata::SaveVersion(kPolledName, *version)) Die("save: " + e.Message());
  return c;
}

void StopPolled(const lab::Lab& l) {
  for (size_t i : kPolled) {
    (void)l.Exec(l.Direct(i), "su - omm -c '" + std::string(kApp) + "/bin/gs_ctl -D " + kData +
                                  " stop -m immediate' >/dev/null 2>&1 || true");
  }
}

// One GET over a connection of its own; the HTTP status, 0 when the exchange failed.
int Get(int port, const std::string& path, std::string* body = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: localhost\r\nx-app-name: halyxd-frontend\r\n"
                            "Connection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    }
  }
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  if (body) {
    size_t at = got.find("\r\n\r\n");
    *body = at == std::string::npos ? "" : got.substr(at + 4);
  }
  return std::atoi(got.c_str() + 9);
}

const std::string kStatePath = std::string("/api/clusters/") + kPolledName + "/state";

// 20 clients polling the state route once a second each, until stopped.
class Pollers {
 public:
  explicit Pollers(int port) : port_(port) {
    for (int i = 0; i < kClients; ++i) {
      ts_.emplace_back([this, i] {
        // Spread over the first second, as tabs opened one after another.
        auto next = Clock::now() + std::chrono::milliseconds(50 * i);
        while (!stop_.load()) {
          std::this_thread::sleep_until(next);
          if (stop_.load()) break;
          auto t0 = Clock::now();
          int status = Get(port_, kStatePath);
          double ms = Ms(t0, Clock::now());
          {
            std::lock_guard<std::mutex> g(mu_);
            ms_.push_back(ms);
            failed_ += status == 200 ? 0 : 1;
          }
          next = std::max(next + std::chrono::seconds(1), Clock::now());
        }
      });
    }
  }
  ~Pollers() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : ts_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> g(mu_);
    return ms_;
  }
  int Failed() {
    std::lock_guard<std::mutex> g(mu_);
    return failed_;
  }

 private:
  int port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> ts_;
  std::mutex mu_;
  std::vector<double> ms_;
  int failed_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Turns the cluster manager on for the polled cluster: its tools on the primary, whose cm_ctl
// reads the cluster's static file beside it, as an install writes it, and the stored
// configuration says so.
void EnableCM(const lab::Lab& l, v1::Config& c, const std::string& dir) {
  const lab::Host& p = l.Direct(kPolled[0]);
  auto tools =
      l.Exec(p, std::string("tar -xzf /opt/fpb/tool/Vorelin-3.0.3-Debian12-64bit-cm.tar.gz -C ") +
                    kApp + " --strip-components=1 && chown -R omm:omm " + kApp);
  if (!tools.ok()) Die(p.name + ": " + tools.error().Message());
  c.Global->EnableCM = true;
  if (Error e = c.Tidy()) Die("tidy: " + e.Message());
  auto ci = clusterinfo::NewClusterInfo(&c);
  if (!ci.ok()) Die("cluster model: " + ci.error().Message());
  clusterinfo::InstancePtr primary = (*ci)->GetPrimary();
  auto bytes = (*ci)->GenerateStaticConfig(primary->DBServer->NodeID);
  if (!bytes.ok()) Die("static config: " + bytes.error().Message());
  const std::string local = dir + "/cluster_static_config";
  std::ofstream(local, std::ios::binary) << *bytes;
  const std::string remote = std::string(kApp) + "/bin/cluster_static_config";
  if (Error e = primary->Upload(Context::Background(), local, remote)) Die(e.Message());
  if (Error e = primary->Execute(Context::Background(), "chown omm:omm " + remote).err) {
    Die(e.Message());
  }
  if (Error e = metadata::SaveConfig(&c)) Die("save: " + e.Message());
}

// What single state queries, one after another and each reading the hosts, cost.
struct QueryCost {
  double per_node = 0;   // commands (and scripts) per node and query
  double primary = 0;    // on the primary's host, per query
  double standby = 0;    // on the standby's host, per query
  double transfers = 0;  // files moved per query (an uploaded script is one)
  double version = 0;    // version reads per query
  double median_ms = 0;
  bool cm_states = false;  // the answers held the CM servers' states
};

QueryCost MeasureQueries(const lab::Lab& l, int port, const Journal& journal) {
  constexpr int kSingle = 10;
  logic::SetAnswerReuse(Duration::zero());  // every query reads the hosts
  journal->Clear();
  std::vector<double> ms;
  QueryCost q;
  for (int k = 0; k < kSingle; ++k) {
    auto t0 = Clock::now();
    std::string body;
    if (Get(port, kStatePath, &body) != 200) Die("state route failed: " + body);
    ms.push_back(Ms(t0, Clock::now()));
    q.cm_states = body.find("\"cm_states\":[{") != std::string::npos;
  }
  logic::SetAnswerReuse(logic::kDefaultAnswerReuse);
  q.median_ms = Median(ms);
  q.per_node = static_cast<double>(Commands(journal)) / (kSingle * 2);
  for (const testing::Call& c : journal->Calls()) {
    const bool command = c.kind == testing::Call::kExec || c.kind == testing::Call::kScript;
    if (command && c.host == l.Direct(kPolled[0]).address) q.primary += 1.0 / kSingle;
    if (command && c.host == l.Direct(kPolled[1]).address) q.standby += 1.0 / kSingle;
    if (c.kind == testing::Call::kScript || c.kind == testing::Call::kTransfer ||
        c.kind == testing::Call::kDownload) {
      q.transfers += 1.0 / kSingle;
    }
    q.version += (c.line.find("/version.cfg") != std::string::npos) * 1.0 / kSingle;
  }
  return q;
}

void PrintCost(const char* what, const QueryCost& q) {
  std::printf(
      "  %s: remote commands per node of one state query %.2f (primary's host %.1f, "
      "standby's %.1f; goal <= 2 when running), file transfers %.1f (goal 0), version reads "
      "%.1f; median %.1f ms%s\n",
      what, q.per_node, q.primary, q.standby, q.transfers, q.version, q.median_ms,
      q.cm_states ? "; CM states read" : "");
}

// What 20 tabs polling once a second cost each host, over `seconds`, with answers given
// again while young.
void MeasureTabs(const lab::Lab& l, int port, const Journal& journal, int seconds) {
  journal->Clear();
  Pollers pollers(port);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  pollers.Stop();
  const double took = Ms(t0, Clock::now()) / 1000;
  std::map<std::string, long> per_host;
  long queries = 0;  // each query asks the standby's status once
  for (const testing::Call& c : journal->Calls()) {
    if (c.kind == testing::Call::kExec || c.kind == testing::Call::kScript) ++per_host[c.host];
    queries +=
        c.host == l.Direct(kPolled[1]).address && c.line.find(" status ") != std::string::npos;
  }
  const auto ms = pollers.Latencies();
  std::printf(
      "  %d tabs polling once a second for %.1f s, with the cluster manager: %zu requests (%d "
      "failed), %ld queries of the hosts (one every %.2f s; an answer is given again while "
      "younger than %.1f s); p50 %.1f ms, p99 %.1f ms\n",
      kClients, took, ms.size(), pollers.Failed(), queries, queries ? took / queries : 0.0,
      std::chrono::duration<double>(logic::kDefaultAnswerReuse).count(), Percentile(ms, 0.5),
      Percentile(ms, 0.99));
  std::printf(
      "    remote commands a second: primary's host %.1f, standby's host %.1f (goal <= 4)\n",
      per_host[l.Direct(kPolled[0]).address] / took, per_host[l.Direct(kPolled[1]).address] / took);
}

using Plan = bench::InstallPlan;

Plan MakePlan(int n) {
  Plan p;
  p.name = "pollinst" + std::to_string(n);
  p.user = "pi" + std::to_string(n);
  p.base = "/opt/" + p.user;
  p.port = 27500 + n * 10;
  p.hosts = kInstallHosts;
  return p;
}

void Clear(const lab::Lab& l, const Plan& p) {
  bench::ClearInstall(l, p);
  (void)metadata::Remove(p.name);
}

int Run(const lab::Lab& l, int rounds) {
  if (l.DirectCount() < 6) Die("the lab needs 6 direct hosts");
  if (rounds < 1) Die("HALYX_BENCH_ROUNDS must be at least 1");
  const std::string dir = std::string(build::BenchDir()) + "/run." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  executor::SetKnownHostsFile(dir + "/known_hosts");
  setenv("HALYX_HOME", (dir + "/home").c_str(), 1);
  unsetenv("HALYX_DATA_DIR");
  if (Error e = metadata::InitMetadata()) Die(e.Message());
  (void)logger::InitLogger("", "error", "text", true, "");

  int status = 0;
  auto made = lab::RunProgram({build::MkpkgPath(), "--out", dir + "/pkg"}, &status);
  if (!made.ok() || status != 0) Die("mkpkg failed");
  const std::string pkg = strings::TrimSpace(*made);
  auto dir_pkg =
      lab::RunProgram({build::MkpkgPath(), "--out", dir + "/pkgdir", "--layout", "dir"}, &status);
  if (!dir_pkg.ok() || status != 0) Die("mkpkg --layout dir failed");
  v1::Config polled_cfg = SetUpPolled(l, strings::TrimSpace(*dir_pkg));

  Journal journal = std::make_shared<testing::CallJournal>();
  api::Router router;
  auto group = router.Group("/api");
  handler::RouteRegister(group, RecordingFactory(journal));
  api::HTTPListener listener(
      [&router](const api::HttpRequest& q, api::HttpResponse& r) { router.ServeHTTP(q, r); });
  if (Error e = listener.Listen("127.0.0.1", 0)) Die(e.Message());
  std::thread serving([&] { (void)listener.Serve(); });
  const int port = listener.Port();

  // Warm up until the standby has attached, then count the commands of single queries.
  bool normal = false;
  for (int k = 0; k < 100 && !normal; ++k) {
    std::string body;
    if (Get(port, kStatePath, &body) != 200) Die("state route failed: " + body);
    normal = body.find("\"cluster_state\":\"Normal\"") != std::string::npos;
    if (!normal) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!normal) Die("the polled cluster did not become Normal");
  const QueryCost plain = MeasureQueries(l, port, journal);
  EnableCM(l, polled_cfg, dir);
  const QueryCost with_cm = MeasureQueries(l, port, journal);
  const int tab_seconds = Env("HALYX_BENCH_TAB_SECONDS", 10);
  std::printf("state route of a 2-instance cluster (a primary and a standby):\n");
  PrintCost("without the cluster manager", plain);
  PrintCost("with the cluster manager", with_cm);
  MeasureTabs(l, port, journal, tab_seconds);

  // Warm-up install, then pairs of quiet and polled installs, the order swapped per pair.
  if (!bench::Install(l, MakePlan(0), pkg)) Die("warm-up install failed");
  Clear(l, MakePlan(0));
  std::vector<double> quiet, polled, latencies;
  long polled_requests = 0, polled_commands = 0;
  int failed = 0;
  for (int r = 1; r <= rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool with_polling = (k == 1) == (r % 2 == 1);
      Plan p = MakePlan(r * 2 + k);
      auto t0 = Clock::now();
      bool ok;
      if (with_polling) {
        journal->Clear();
        Pollers pollers(port);
        ok = bench::Install(l, p, pkg);
        pollers.Stop();
        auto ms = pollers.Latencies();
        polled_requests += static_cast<long>(ms.size());
        polled_commands += Commands(journal);
        latencies.insert(latencies.end(), ms.begin(), ms.end());
        failed += pollers.Failed();
      } else {
        ok = bench::Install(l, p, pkg);
      }
      const double took = Ms(t0, Clock::now());
      if (!ok) Die("install failed in round " + std::to_string(r));
      (with_polling ? polled : quiet).push_back(took);
      Clear(l, p);
    }
  }
  (void)listener.Shutdown(Context::Background());
  serving.join();
  StopPolled(l);

  std::printf(
      "  under polling by %d clients during installs: %ld requests (%d failed), p50 %.1f ms, p99 "
      "%.1f ms; remote commands "
      "per node and request %.2f\n",
      kClients, polled_requests, failed, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
      polled_requests ? static_cast<double>(polled_commands) / (polled_requests * 2) : 0.0);
  const double q = Median(quiet), p = Median(polled);
  std::printf(
      "  install on 4 hosts, %d pairs (medians): quiet %.0f ms, polled %.0f ms, polled/quiet "
      "= %.2f (goal <= 1.5)\n",
      rounds, q, p, p / q);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  internal::DisableProgressBar();  // as the service does: no spinner
  internal::SetSpinnerOutput([](std::string_view) {});
  const int rounds = Env("HALYX_BENCH_ROUNDS", 2);
  lab::Lab l = bench::EnterLab(6, "p");
  int rc = Run(l, rounds);
  bench::DropLab();
  return rc;
}
