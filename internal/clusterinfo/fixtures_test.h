#pragma once
// Fixtures shared by the tests of this package: configuration records and instances whose
// executors are fakes.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "internal/clusterinfo/instance.h"
#include "internal/config/v1/config.h"
#include "internal/metadata/metadata.h"
#include "internal/util/file/file.h"
#include "test/testing/fake_executor.h"
#include "test/testing/forwarding_executor.h"
#include "test/testing/testing.h"

namespace halyx::clusterinfo::testutil {

inline v1::Global Global() {
  v1::Global g;
  g.ClusterName = "c1";
  g.User = "omm";
  g.Group = "omm";
  g.DBPort = 26000;
  g.BaseDir = "/opt/halyx";
  g.AppDir = "/opt/halyx/app";
  g.DataDir = "/opt/halyx/data";
  g.LogDir = "/opt/halyx/log";
  g.ToolDir = "/opt/halyx/tool";
  g.TmpDir = "/opt/halyx/tmp";
  g.DBPassword = "Db@pass123";
  g.UserPassword = "Us@pass123";
  return g;
}

inline v1::DBServerPtr Server(const std::string& host, int64_t id, const std::string& role) {
  auto s = std::make_shared<v1::DBServer>();
  s->ID = id;
  s->NodeID = id;
  s->Host = host;
  s->HostName = "node" + std::to_string(id);
  s->User = "omm";
  s->Group = "omm";
  s->DBPort = 26000;
  s->HAPort = 26001;
  s->AppDir = "/opt/halyx/app";
  s->DataDir = "/opt/halyx/data";
  s->TmpDir = "/opt/halyx/tmp";
  s->LogDir = "/opt/halyx/log";
  s->ToolDir = "/opt/halyx/tool";
  s->Role = role;
  s->AzName = "AZ1";
  s->AzPriority = 1;
  s->SSHOption = v1::NewSSHOption();
  s->SSHOption->Host = host;
  return s;
}

// Hands out one fake per host, made on first use.
class Fakes {
 public:
  std::shared_ptr<testing::FakeExecutor> Of(const std::string& host) {
    auto& f = fakes_[host];
    if (!f) f = std::make_shared<testing::FakeExecutor>(host, "root");
    return f;
  }
  ExecutorFactory Factory() {
    return
        [this](const std::string& host, const v1::SSHOptionPtr&) -> Result<executor::ExecutorPtr> {
          return executor::ExecutorPtr(Of(host));
        };
  }

 private:
  std::map<std::string, std::shared_ptr<testing::FakeExecutor>> fakes_;
};

// A host whose instance stops while it is read (a stop of the cluster running meanwhile): its
// status says running the first `running` times and stopped after that; every call also
// goes to the fake, which answers all but the status commands after those.
class StopsWhileRead : public testing::ForwardingExecutor {
 public:
  StopsWhileRead(executor::ExecutorPtr fake, int running)
      : ForwardingExecutor(std::move(fake)), running_(running) {}
  executor::ExecResult Exec(const Context& ctx, const std::string& command) override {
    executor::ExecResult r = ForwardingExecutor::Exec(ctx, command);
    if (command.find(" status ") != std::string::npos && running_-- <= 0) return {"3", {}};
    return r;
  }

 private:
  std::atomic<int> running_;
};

// The answer of a running primary's query that also asks the CM state (with the cluster
// manager): the query's output, then the CM script's output and exit status between the
// marks. A fake matches that command by "query && ".
inline std::string QueryAndCM(const std::string& query, const std::string& cm, int status = 0) {
  const std::string mark(kAlsoMark);
  return query + "\n\n" + mark + "\n" + cm + "\n" + mark + " " + std::to_string(status);
}

// An instance of `server` on the fake of its host.
inline InstancePtr MakeInstance(Fakes& fakes, const v1::DBServerPtr& server,
                                const v1::Global& global = Global()) {
  auto inst = NewInstance(global, server, false, fakes.Factory());
  EXPECT_OK(inst);
  return inst.ok() ? *inst : nullptr;
}

}  // namespace halyx::clusterinfo::testutil

namespace halyx::clusterinfo::testutil {

// A metadata home of its own for the test (HALYX_HOME), set up as at start.
class MetadataHome {
 public:
  MetadataHome() { EXPECT_OK(metadata::InitMetadata()); }
  std::string TopologyPath(const std::string& cluster) const {
    return dir_.path() + "/data/" + cluster + "/topology.yml";
  }
  // How many backups of the cluster's topology there are.
  size_t Backups(const std::string& cluster) const {
    auto names = file::ListDir(dir_.path() + "/data/" + cluster + "/backup");
    return names.ok() ? names->size() : 0;
  }

 private:
  testing::ScopedTempDir dir_;
  testing::ScopedEnv home_{"HALYX_HOME", dir_.path()};
  testing::ScopedEnv data_{"HALYX_DATA_DIR", std::nullopt};
};

// A configuration of these database servers (and CM servers) around the fixture's global
// section.
inline v1::Config MakeConfig(std::vector<v1::DBServerPtr> db,
                             std::vector<v1::CMServerPtr> cm = {}) {
  v1::Config c;
  c.Global = std::make_shared<v1::Global>(Global());
  c.DBServers = std::move(db);
  c.CMServers = std::move(cm);
  c.Comment = "made by a test";
  return c;
}

inline v1::CMServerPtr CMServer(const std::string& host, int64_t id,
                                const std::string& user = "omm") {
  auto s = std::make_shared<v1::CMServer>();
  s->ID = id;
  s->Host = host;
  s->User = user;
  s->Group = user;
  s->Port = 15300;
  return s;
}

}  // namespace halyx::clusterinfo::testutil
