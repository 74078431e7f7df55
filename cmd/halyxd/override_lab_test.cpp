// Overrides of an installed cluster that its install refuses, through the HTTP API: the port,
// the base directory and the user changed in turn. After each the stored cluster is still the
// one on the hosts: its configuration, list entry, state, stop and start; and the uninstall at
// the end leaves the hosts as they were before the first install.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/halyxd/road_lab_test.h"

namespace halyx {
namespace {

using namespace daemontest;
using namespace roadtest;

using OverrideLabTest = RoadFixture;

TEST_F(OverrideLabTest, RefusedOverridesKeepTheInstalledCluster) {
  const Plan p{"tv", "tvu", "/opt/tv", 27800, {"primary", "standby"}};
  const std::string one = "/api/clusters/" + p.name;
  std::vector<std::map<std::string, std::string>> before;
  for (size_t i = 0; i < p.roles.size(); ++i) before.push_back(Changes(i));
  Start();
  ASSERT_EQ(Call("POST", "/api/clusters", CreateBody(p).dump()).code(), 1);
  Json status = AwaitDeployed(p.name);
  ASSERT_EQ(status.value("status", ""), "success") << status.dump(1);
  Json state = AwaitState(p.name, "Normal");
  ASSERT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  const auto installed = Instances(state);
  Answer config = Call("GET", one + "/config");
  ASSERT_EQ(config.code(), 1) << config.body;

  struct Row {
    const char* what;
    std::function<void(Json& global)> change;
    std::string code, refusal;  // why the install refuses it: the code and its text
  } rows[] = {
      {"port", [](Json& g) { g["db_port"] = 27850; }, "[HALYX-50301]", "user tvu already exist"},
      {"base directory", [](Json& g) { g["base_dir"] = "/opt/tv2"; }, "[HALYX-50301]",
       "user tvu already exist"},
      {"user", [](Json& g) { g["user"] = "tvw"; }, "[HALYX-4013]",
       "port 27800 already in use (db_port)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Json body = CreateBody(p);
    row.change(body["config"]["global"]);
    Answer over = Call("POST", "/api/clusters?override=true", body.dump());
    ASSERT_EQ(over.code(), 1) << over.body;
    status = AwaitDeployed(p.name);
    EXPECT_EQ(status.value("status", ""), "failed");
    // The refusal names the host it met first, either of the two, in the coded error's own
    // form: the code, then the host.
    const std::string error = status.value("error", "");
    const std::string kept =
        "override refused before any host was changed; cluster \"tv\" is kept as it was: ";
    EXPECT_EQ(error.substr(0, kept.size()), kept) << error;
    bool named = false;
    for (size_t i = 0; i < p.roles.size(); ++i) {
      named |= Contains(error, row.code + " [HOST:" + Addr(i) + "] " + row.refusal);
    }
    EXPECT_TRUE(named) << error;

    EXPECT_EQ(Call("GET", one + "/config").body, config.body);
    Answer list = Call("GET", "/api/clusters");
    ASSERT_EQ(list.body["data"]["total"], 1) << list.body;
    const Json& item = list.body["data"]["list"][0];
    EXPECT_EQ(item["user"], p.user);
    for (size_t i = 0; i < p.roles.size(); ++i) {
      EXPECT_EQ(item["instances"][i],
                (Json{{"host", Addr(i)}, {"port", p.port}, {"role", p.roles[i]}}));
    }
    state = AwaitState(p.name, "Normal", 0s);
    EXPECT_EQ(Instances(state), installed) << state.dump(1);

    ASSERT_EQ(Call("PUT", one + "/stop").body,
              (Json{{"code", 1}, {"error", ""}, {"data", Json::object()}}));
    state = AwaitState(p.name, "Stopped", 0s);
    EXPECT_EQ(state["cluster_state"], "Stopped") << state.dump(1);
    for (size_t i = 0; i < p.roles.size(); ++i) EXPECT_FALSE(UserRuns(i, p.user)) << Addr(i);
    ASSERT_EQ(Call("PUT", one + "/start").code(), 1);
    state = AwaitState(p.name, "Normal");
    EXPECT_EQ(Instances(state), installed) << state.dump(1);
  }

  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  Answer un = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
  EXPECT_EQ(Call("GET", "/api/clusters").body["data"]["total"], 0);
  ExpectHostsAsBefore(p.roles.size(), p.user, before);
}

}  // namespace
}  // namespace halyx
