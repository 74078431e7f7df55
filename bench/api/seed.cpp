// Fills a metadata home with N clusters as finished installs leave them, through the
// service's own code: the topology saved by the cluster model (passwords encrypted, every
// directory filled in, a backup of nothing yet), the version record, the deploy form and
// a "success" deploy status with the install's log in the key/value store.
//
//   api_seed HOME N
//
// Each cluster has a primary, a standby and a cascade standby on hosts of its own, so the
// stored topologies are the size a three-node cluster's are. Creation times follow the
// order of creation, as they would on a real service.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/logic/cluster/cluster.h"
#include "api/storage/lmdb.h"
#include "hack/hack.h"
#include "internal/clusterinfo/cluster.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "test/testing/fake_executor.h"

using namespace halyx;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_seed: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Three hosts of its own per cluster.
std::string Host(int cluster, int node) {
  int idx = cluster * 3 + node;
  return Sprintf("10.%d.%d.%d", 20 + idx / 62500, idx / 250 % 250, idx % 250 + 1);
}

// The create request as the front end sends it (before the service encrypts it).
v1::Config Request(int i) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>();
  auto& g = *c.Global;
  g.ClusterName = Sprintf("cluster-%05d", i);
  g.User = "omm";
  g.Group = "omm";
  g.UserPassword = "User_pw1!x";
  g.DBPassword = "Db_pw123!x";
  g.DBPort = 26000;
  g.BaseDir = "/opt/halyx";
  g.SSHOption = v1::NewSSHOption();
  g.SSHOption->User = "root";
  g.SSHOption->Password = "Ssh_pw1!x";
  const char* roles[] = {"primary", "standby", "cascade_standby"};
  for (int n = 0; n < 3; ++n) {
    auto s = std::make_shared<v1::DBServer>();
    s->Host = Host(i, n);
    s->DBPort = 26000;
    s->Role = roles[n];
    if (n == 2) s->UpstreamHost = Host(i, 1);
    c.DBServers.push_back(s);
  }
  c.Comment = "three-node cluster for the list bench";
  return c;
}

// A log of the length and kind the install writes: its steps, per host.
std::string InstallLog(const v1::Config& c) {
  auto buffer = std::make_shared<logger::Buffer>();
  auto lg = logger::NewLogger(buffer);
  const std::string& name = c.Global->ClusterName;
  lg->Infof("install cluster %q, %d db servers", name, c.DBServers.size());
  for (const auto& s : c.DBServers) {
    for (const char* step :
         {"check os", "create user", "prepare directories", "upload package", "unpack kernel",
          "unpack tools", "set resource limits", "set kernel parameters", "write environment",
          "generate certificates", "exchange ssh keys", "update /etc/hosts", "init database",
          "set database parameters", "write static config", "start database"}) {
      lg->Infof("[%s] %s done", s->Host, step);
    }
    lg->Infof("db product: %s, version: %s, number: %s, commit_id: %s", "vorelin", "3.0.3", "92",
              "0a1b2c3d");
  }
  lg->Infof("wait dn state to normal, current role %s, state %s", "Primary", "Normal");
  lg->Infof("install cluster %q success", name);
  return buffer->String();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: api_seed HOME N");
  const std::string home = argv[1];
  const int n = std::atoi(argv[2]);
  if (n < 0) Die("N must not be negative");
  setenv("HALYX_HOME", home.c_str(), 1);
  hack::UnitTesting = true;
  Check(metadata::InitMetadata(), "init metadata");

  auto store = std::make_shared<storage::LMDBStore>([home] { return home; });
  Check(store->Init(Context::Background()), "open the store");
  logic::SetStore(store);

  // No host is reached: the model is built without its SSH check, and each host answers
  // only its name.
  clusterinfo::ExecutorFactory factory = [](const std::string& host, const v1::SSHOptionPtr&) {
    auto fake = std::make_shared<testing::FakeExecutor>(host);
    std::string name = "db-" + host;
    std::replace(name.begin(), name.end(), '.', '-');
    fake->On("^hostname$", name + "\n");
    return Result<executor::ExecutorPtr>(executor::ExecutorPtr(fake));
  };
  for (int i = 0; i < n; ++i) {
    v1::Config config = Request(i);
    // As the create route does: passwords encrypted, the form stored before completion.
    auto& g = *config.Global;
    for (std::string* v : {&g.UserPassword, &g.DBPassword, &g.SSHOption->Password}) {
      auto cipher = encrypt::Encrypt(*v);
      if (!cipher.ok()) Die("encrypt: " + cipher.error().Message());
      *v = *cipher;
    }
    nlohmann::ordered_json form = nlohmann::ordered_json::object();
    form["control"] = {{"skip_check_os", false},
                       {"skip_create_user", false},
                       {"skip_launch_db", false},
                       {"skip_rollback", false},
                       {"db_version", ""},
                       {"default_guc", false},
                       {"config_file", ""},
                       {"install_cm", false},
                       {"pkg", "/srv/packages/vorelin-3.0.3-x86_64.tar.gz"}};
    form["config"] = v1::ToJSON(config);
    Check(logic::SaveDeployForm(g.ClusterName, form.dump()), "save deploy form");

    auto model = clusterinfo::NewClusterInfoCheckSSH(&config, false, factory);
    if (!model.ok()) Die("cluster model: " + model.error().Message());
    Check((*model)->SaveConfig(), "save config");
    Check(metadata::SaveVersion(g.ClusterName, {"vorelin", "3.0.3", "92", "0a1b2c3d"}),
          "save version");

    logic::Installer reporter;
    reporter.ClusterName = g.ClusterName;
    reporter.Store = store;
    reporter.Status = {logic::kStatusSuccess, InstallLog(config), ""};
    Check(reporter.UpdateState(), "store deploy status");
  }
  store->Close();
  std::printf("seeded %d clusters in %s\n", n, home.c_str());
  return 0;
}
