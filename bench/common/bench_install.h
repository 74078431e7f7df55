#pragma once
// What the lab benchmarks that set up database servers share: the plan of one install, its
// configuration, the install itself with its remote calls recorded, the clean-up after, and
// servers of the database doubles made by hand.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/config/v1/config.h"
#include "test/lab/lab.h"
#include "test/testing/recording_executor.h"

namespace halyx::bench {

// The encrypted form of `plain`, as a stored configuration holds a password; dies on failure.
std::string Enc(const std::string& plain);

// What the installs sent to their hosts.
using Journal = std::shared_ptr<testing::CallJournal>;
long Commands(const Journal& j);  // commands and scripts
// Executors that record each call in `j`; a null `j` records nothing.
clusterinfo::ExecutorFactory RecordingFactory(Journal j);

// One install: its own name, OS user, base directory and ports, on the lab's first `hosts`
// direct hosts (a primary, then standbys).
struct InstallPlan {
  std::string name, user, base;
  int port = 0;
  size_t hosts = 1;
};
v1::Config InstallConfig(const lab::Lab& l, const InstallPlan& p);

// Installs `p` from `pkg`, the lab's root key as its login and without the OS check; its
// remote calls go to `journal` when one is given. False, with the reason on stderr, when it
// failed. HALYX_BENCH_LOG=1 shows the install's log on stderr.
bool Install(const lab::Lab& l, const InstallPlan& p, const std::string& pkg,
             const Journal& journal = nullptr);

// Removes what the install of `p` made, as root inside the hosts (not over SSH, untimed).
void ClearInstall(const lab::Lab& l, const InstallPlan& p);

// The replconninfo value of a server at `local` for its peer at `remote`, both on port `ha`.
std::string ReplConnInfo(const std::string& local, const std::string& remote, int ha);

// A root shell script that makes a server of the database doubles from `pkg` for OS user
// omm under `root` (tools in root/tool, binaries in root/app, data in root/data, sockets in
// root/tmp), named node `node`, on `port`, with the replication peers `conninfos`.
std::string ServerSetUpScript(const std::string& pkg, const std::string& root, int node, int port,
                              const std::vector<std::string>& conninfos);

}  // namespace halyx::bench
