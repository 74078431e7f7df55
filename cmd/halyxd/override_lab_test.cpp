// The stored cluster stays the one on the hosts, through the HTTP API. Overrides of an
// installed cluster that its install refuses: the port, the base directory and the user
// changed in turn. After each the stored cluster is still the one on the hosts: its
// configuration, list entry, state, stop and start; and the uninstall at the end leaves the
// hosts as they were before the first install. Then a service killed during an override, an
// override rolled back, and two creates at once for one host, port and base directory.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

// A service killed (SIGKILL) at each step of an override before its set-up began, the override
// being one that would pass its pre-checks (another user, port and base directory): after the
// restart the stored cluster is the installed one again, its create is marked failed, its state
// answers, and its stop stops the servers that run.
TEST_F(OverrideLabTest, ServiceKilledBeforeTheSetUpKeepsTheInstalledCluster) {
  const Plan p{"n9", "n9u", "/opt/n9", 27700, {"primary", "standby"}};
  const Plan over{"n9", "n9w", "/opt/n9w", 27750, {"primary", "standby"}};
  const std::string one = "/api/clusters/" + p.name;
  const lab::Host& h0 = Current().Direct(0);
  // The pre-check of the override's user on the first host waits while the hold file is there.
  ASSERT_TRUE(Current()
                  .Exec(h0, R"(cat > /usr/local/bin/id <<'EOF' && chmod 755 /usr/local/bin/id
#!/bin/sh
case " $* " in *" n9w "*)
  if [ -e /etc/halyx-hold-id ]; then
    : > /etc/halyx-held-id
    while [ -e /etc/halyx-hold-id ]; do sleep 0.1; done
  fi;;
esac
exec /usr/bin/id "$@"
EOF)")
                  .ok());
  struct Unwrap {
    const lab::Host& h;
    ~Unwrap() { (void)Current().Exec(h, "rm -f /usr/local/bin/id /etc/halyx-hold-id"); }
  } unwrap{h0};
  Start();
  ASSERT_EQ(Call("POST", "/api/clusters", CreateBody(p).dump()).code(), 1);
  Json status = AwaitDeployed(p.name);
  ASSERT_EQ(status.value("status", ""), "success") << status.dump(1);
  Json state = AwaitState(p.name, "Normal");
  ASSERT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  const auto installed = Instances(state);
  const Answer config = Call("GET", one + "/config");
  ASSERT_EQ(config.code(), 1) << config.body;

  struct Row {
    const char* step;
    std::string hold;  // the service's kill point; "" for the pre-check on the host
  } rows[] = {
      {"before the save", "override-kept"},
      {"after the save", "override-saved"},
      {"as its install starts", "override-deploying"},
      {"during the pre-check of the user", ""},
      {"after the pre-checks, before the set-up", "override-setup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    if (row.hold.empty()) {
      Start();
      ASSERT_TRUE(Current().Exec(h0, "rm -f /etc/halyx-held-id && touch /etc/halyx-hold-id").ok());
    } else {
      Start({"HALYX_TEST_HOLD_AT=" + row.hold});
    }
    // The answer may never come: the kill may fall while the request runs.
    std::thread post([port = port_, body = CreateBody(over).dump()] {
      (void)Fetch(port, "POST", "/api/clusters?override=true", kApp, body, 120000);
    });
    bool held = false;
    if (row.hold.empty()) {
      for (auto end = std::chrono::steady_clock::now() + 60s;
           !held && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        held = Current().Exec(h0, "test -e /etc/halyx-held-id").ok();
      }
    } else {
      held = AwaitOut(*daemon_, "held at " + row.hold, 60s);
    }
    daemon_->Signal(SIGKILL);
    EXPECT_TRUE(daemon_->Wait().has_value());
    post.join();
    ASSERT_TRUE(Current().Exec(h0, "rm -f /etc/halyx-hold-id /etc/halyx-held-id").ok());
    ASSERT_TRUE(held) << daemon_->Out() << daemon_->Err();

    Start();
    EXPECT_EQ(Call("GET", one + "/config").body, config.body);
    EXPECT_FALSE(fs::exists(home_ / "data" / p.name / "replaced.yml"));
    status = AwaitDeployed(p.name, 30s);
    EXPECT_EQ(status.value("status", ""), "failed") << status.dump(1);
    EXPECT_EQ(status.value("error", ""),
              "the service stopped while this override of cluster \"n9\" ran, before its set-up "
              "began: no host was changed, and the cluster is kept as it was installed");
    Answer list = Call("GET", "/api/clusters");
    EXPECT_EQ(list.body["data"]["list"][0]["user"], p.user) << list.body;
    state = AwaitState(p.name, "Normal", 0s);
    EXPECT_EQ(Instances(state), installed) << state.dump(1);
    ASSERT_EQ(Call("PUT", one + "/stop").body,
              (Json{{"code", 1}, {"error", ""}, {"data", Json::object()}}));
    for (size_t i = 0; i < p.roles.size(); ++i) EXPECT_FALSE(UserRuns(i, p.user)) << Addr(i);
    ASSERT_EQ(Call("PUT", one + "/start").code(), 1);
    state = AwaitState(p.name, "Normal");
    EXPECT_EQ(Instances(state), installed) << state.dump(1);
  }

  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  Answer un = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
}

// An override whose set-up fails and is rolled back on every host leaves the hosts as the
// installed cluster had them: the installed configuration comes back, and the state, the list
// and a start act on the installed cluster, its data intact. Without the rollback the
// override's configuration stays.
TEST_F(OverrideLabTest, OverrideRolledBackOnEveryHostKeepsTheInstalledCluster) {
  const Plan p{"rb", "rbu", "/opt/rb", 27900, {"primary", "standby"}};
  const std::string one = "/api/clusters/" + p.name;
  for (size_t i = 0; i < p.roles.size(); ++i) {
    ASSERT_TRUE(Current().Exec(Current().Direct(i), "useradd -m -s /bin/bash rbu").ok());
  }
  struct Cleanup {
    size_t hosts;
    ~Cleanup() {
      for (size_t i = 0; i < hosts; ++i) {
        (void)Current().Exec(Current().Direct(i),
                             "rm -f /etc/fakedb/.fakedb_fail_gs_initdb; pkill -u rbu; "
                             "userdel -r rbu; rm -rf /opt/rb");
      }
    }
  } cleanup{p.roles.size()};
  Json body = CreateBody(p);
  body["control"]["skip_create_user"] = true;
  Start();
  ASSERT_EQ(Call("POST", "/api/clusters", body.dump()).code(), 1);
  Json status = AwaitDeployed(p.name);
  ASSERT_EQ(status.value("status", ""), "success") << status.dump(1);
  ASSERT_EQ(AwaitState(p.name, "Normal")["cluster_state"], "Normal");
  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  ASSERT_EQ(AwaitState(p.name, "Stopped")["cluster_state"], "Stopped");
  const Answer config = Call("GET", one + "/config");
  ASSERT_EQ(config.code(), 1) << config.body;

  // The set-up fails: where the installed cluster's files are in its way, else at the
  // standby's initdb.
  ASSERT_TRUE(Current()
                  .Exec(Current().Direct(1),
                        "mkdir -p /etc/fakedb && echo 'initdb: disk on fire' > "
                        "/etc/fakedb/.fakedb_fail_gs_initdb && chmod 644 "
                        "/etc/fakedb/.fakedb_fail_gs_initdb")
                  .ok());
  Json over = body;
  over["config"]["global"]["db_port"] = 27950;
  for (Json& s : over["config"]["db_servers"]) s["ha_port"] = 27951;
  ASSERT_EQ(Call("POST", "/api/clusters?override=true", over.dump()).code(), 1);
  status = AwaitDeployed(p.name);
  EXPECT_EQ(status.value("status", ""), "failed");
  const std::string error = status.value("error", "");
  const std::string kept =
      "override failed and was rolled back on every host; cluster \"rb\" is kept as it was: ";
  EXPECT_EQ(error.substr(0, kept.size()), kept) << error;
  const std::string log = status.value("log", "");
  EXPECT_TRUE(Contains(log, "rollback success")) << log;

  EXPECT_EQ(Call("GET", one + "/config").body, config.body);
  Answer list = Call("GET", "/api/clusters");
  ASSERT_EQ(list.body["data"]["total"], 1) << list.body;
  for (size_t i = 0; i < p.roles.size(); ++i) {
    EXPECT_EQ(list.body["data"]["list"][0]["instances"][i]["port"], p.port) << list.body;
  }
  EXPECT_EQ(AwaitState(p.name, "Stopped", 0s)["cluster_state"], "Stopped");
  ASSERT_TRUE(Current().Exec(Current().Direct(1), "rm -f /etc/fakedb/.fakedb_fail_gs_initdb").ok());
  ASSERT_EQ(Call("PUT", one + "/start").code(), 1);
  Json state = AwaitState(p.name, "Normal");
  ASSERT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  for (size_t i = 0; i < p.roles.size(); ++i) {
    auto listens = Current().Exec(Current().Direct(i), "ss -Hltn 'sport = :27900' | wc -l");
    ASSERT_TRUE(listens.ok());
    EXPECT_NE(strings::TrimSpace(*listens), "0") << Addr(i);
  }

  // Not rolled back, the same failure leaves the hosts changed: the override's configuration
  // stays, and its status says so and what to do.
  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  over["control"]["skip_rollback"] = true;
  ASSERT_EQ(Call("POST", "/api/clusters?override=true", over.dump()).code(), 1);
  status = AwaitDeployed(p.name);
  EXPECT_EQ(status.value("status", ""), "failed");
  const std::string changed =
      "the override's set-up changed the hosts and was not rolled back whole, so cluster \"rb\" "
      "now has the override's configuration; see the log for what each host holds, mend the "
      "hosts, then create the cluster again with override: ";
  EXPECT_EQ(status.value("error", "").substr(0, changed.size()), changed) << status.dump(1);
  EXPECT_EQ(Call("GET", one + "/config").body["data"]["global"]["db_port"], 27950);
  Answer forgot = Call("DELETE", one + "/metadata");
  ASSERT_EQ(forgot.code(), 1) << forgot.body;
}

// Two creates of different names and users on one host, port and base directory, sent at once:
// one is accepted and installs whole; the other is refused before it changes a host, naming the
// cluster whose install holds them, and stores nothing.
TEST_F(OverrideLabTest, CreatesAtOnceOnOneHostPortAndBaseDirectoryInstallOne) {
  const Plan plans[] = {{"ca", "cau", "/opt/cc", 28100, {"primary"}},
                        {"cb", "cbu", "/opt/cc", 28100, {"primary"}}};
  Start();
  Answer answers[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i, body = CreateBody(plans[i]).dump()] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      answers[i] = Call("POST", "/api/clusters", body);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(answers[0].code() == 1, answers[1].code() == 1) << answers[0].body << "\n"
                                                            << answers[1].body;
  const int won = answers[0].code() == 1 ? 0 : 1;
  const Plan& first = plans[won];
  const Plan& second = plans[1 - won];
  EXPECT_EQ(answers[1 - won].code(), 3) << answers[1 - won].body;
  EXPECT_TRUE(Contains(answers[1 - won].error(), "on host " + Addr(0) +
                                                     " is in use by the install of cluster \"" +
                                                     first.name + "\", which is running"))
      << answers[1 - won].body;

  Json status = AwaitDeployed(first.name);
  EXPECT_EQ(status.value("status", ""), "success") << status.dump(1);
  Json state = AwaitState(first.name, "Normal");
  EXPECT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  EXPECT_TRUE(UserRuns(0, first.user));
  EXPECT_FALSE(Current().Exec(Current().Direct(0), "id " + second.user).ok());
  Answer list = Call("GET", "/api/clusters");
  ASSERT_EQ(list.body["data"]["total"], 1) << list.body;
  EXPECT_EQ(list.body["data"]["list"][0]["cluster_name"], first.name);

  const std::string one = "/api/clusters/" + first.name;
  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  Answer un = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
}

}  // namespace
}  // namespace halyx
