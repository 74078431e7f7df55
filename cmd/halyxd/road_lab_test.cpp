// A cluster's whole life through the HTTP API only: halyxd runs as its own process in the
// lab's network namespace, with its own metadata home, and installs a primary, a standby and
// a cascade standby from a package of the database doubles onto lab hosts.
//
// Every answer body is kept, so the passwords of the requests can be looked for in all of
// them, and in everything the service printed and logged, at the end of each test.

#include "cmd/halyxd/road_lab_test.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/util/strings/strings.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"

namespace halyx {
namespace {

using namespace daemontest;
using namespace roadtest;
using Json = nlohmann::json;
using lab::Current;

// After an install cut short, the uninstall deletes a user it made only where the record
// holds the uid the user got: one made just before the service's end is kept, and the
// answer's notes say so. Either way nothing of the user runs; a kept one goes by hand here.
void ExpectUserGoneOrKeptWithANote(const Json& uninstall, const std::string& user,
                                   const std::string& addr, const lab::Host& host) {
  if (!Current().Exec(host, "id " + user).ok()) return;
  std::string notes;
  if (uninstall.contains("data") && uninstall["data"].is_object() &&
      uninstall["data"].contains("notes")) {
    notes = uninstall["data"]["notes"].dump();
  }
  EXPECT_TRUE(Contains(notes, "user " + user + " on " + addr) &&
              Contains(notes, "is not known to be the one the install created: kept"))
      << addr << ": the user is left without a note: " << uninstall;
  // userdel refuses while a killed process of the user has not ended yet.
  ASSERT_TRUE(Current()
                  .Exec(host, "pkill -KILL -u " + user + "; " +
                                  lab::WaitCmd("! pgrep -u " + user + " >/dev/null") +
                                  "; userdel -r " + user)
                  .ok());
}

using RoadLabTest = RoadFixture;

TEST_F(RoadLabTest, ClusterLifeThroughTheAPI) {
  const Plan p{"road", "roadu", "/opt/road", 27300, {"primary", "standby", "cascade_standby"}};
  std::vector<std::map<std::string, std::string>> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(Changes(i));
  Start();
  const std::string body = CreateBody(p).dump();
  const std::string one = "/api/clusters/" + p.name;

  // Two creates of one name at once: one install starts, the other is refused.
  auto first = std::async(std::launch::async, [&] { return Call("POST", "/api/clusters", body); });
  auto second = std::async(std::launch::async, [&] { return Call("POST", "/api/clusters", body); });
  std::vector<Answer> creates = {first.get(), second.get()};
  std::sort(creates.begin(), creates.end(),
            [](const Answer& a, const Answer& b) { return a.code() < b.code(); });
  ASSERT_EQ(creates[0].code(), 1) << creates[0].body;
  EXPECT_EQ(creates[0].body["data"], (Json{{"status", "submitted"}, {"cluster_name", "road"}}));
  EXPECT_EQ(creates[1].code(), 2) << creates[1].body;
  EXPECT_EQ(creates[1].error(), "[HALYX-4012] cluster name 'road' already exist");
  // Even with override, no second install of a name runs while one does.
  Answer during = Call("POST", "/api/clusters?override=true", body);
  EXPECT_EQ(during.error(), "[HALYX-4012] cluster name 'road' already exist") << during.body;

  // The deploy form holds the request with its passwords encrypted.
  Answer form = Call("GET", one + "/deployform");
  ASSERT_EQ(form.code(), 1) << form.body;
  Json stored = Json::parse(form.body["data"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << form.body;
  EXPECT_EQ(stored["config"]["global"]["user_password"].get<std::string>().rfind("hLx6", 0), 0u);
  EXPECT_EQ(
      stored["config"]["global"]["ssh_option"]["password"].get<std::string>().rfind("hLx6", 0), 0u);

  Json status = AwaitDeployed(p.name);
  ASSERT_EQ(status.value("status", ""), "success") << status.dump(1);
  EXPECT_EQ(status["error"], "");
  EXPECT_NE(status.value("log", ""), "");

  Json state = AwaitState(p.name, "Normal");
  EXPECT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  auto inst = Instances(state);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inst[Addr(i)], std::pair(p.roles[i], std::string("Normal"))) << Addr(i);
  }

  // One host: stopped, started, restarted.
  ASSERT_EQ(Call("PUT", one + "/stop?host=" + Addr(1)).code(), 1);
  state = AwaitState(p.name, "Degraded", 0s);
  EXPECT_EQ(state["cluster_state"], "Degraded") << state.dump(1);
  EXPECT_EQ(Instances(state)[Addr(1)].second, "Stopped");
  EXPECT_EQ(Instances(state)[Addr(0)], std::pair(std::string("primary"), std::string("Normal")));
  ASSERT_EQ(Call("PUT", one + "/start?host=" + Addr(1)).code(), 1);
  state = AwaitState(p.name, "Normal");
  EXPECT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  EXPECT_EQ(Instances(state)[Addr(1)].first, "standby");
  ASSERT_EQ(Call("PUT", one + "/restart?host=" + Addr(2)).code(), 1);
  state = AwaitState(p.name, "Normal");
  EXPECT_EQ(Instances(state), inst) << state.dump(1);

  // The whole cluster.
  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  state = AwaitState(p.name, "Stopped", 0s);
  EXPECT_EQ(state["cluster_state"], "Stopped") << state.dump(1);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(UserRuns(i, p.user)) << Addr(i);
  ASSERT_EQ(Call("PUT", one + "/start").code(), 1);
  state = AwaitState(p.name, "Normal");
  EXPECT_EQ(Instances(state), inst) << state.dump(1);
  ASSERT_EQ(Call("PUT", one + "/restart").code(), 1);
  state = AwaitState(p.name, "Normal");
  EXPECT_EQ(Instances(state), inst) << state.dump(1);

  auto expect_listed = [&](const char* when) {
    SCOPED_TRACE(when);
    Answer list = Call("GET", "/api/clusters");
    ASSERT_EQ(list.code(), 1) << list.body;
    EXPECT_EQ(list.body["data"]["total"], 1);
    ASSERT_EQ(list.body["data"]["list"].size(), 1u) << list.body;
    const Json& item = list.body["data"]["list"][0];
    EXPECT_EQ(item["cluster_name"], "road");
    EXPECT_EQ(item["user"], "roadu");
    EXPECT_EQ(item["deploy_status"]["status"], "success") << item;
    EXPECT_EQ(item["deploy_status"]["log"], status["log"]);  // the whole record, log included
    EXPECT_EQ(item["db_version"].get<std::string>().rfind("Vorelin 3.0.3 (build ", 0), 0u) << item;
    ASSERT_EQ(item["instances"].size(), 3u) << item;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(item["instances"][i],
                (Json{{"host", Addr(i)}, {"port", p.port}, {"role", p.roles[i]}}));
    }
  };
  expect_listed("running");

  // A restarted service answers the deploy status and the list from its store.
  const std::string log = status["log"];
  Stop();
  Start();
  Answer again = Call("GET", one + "/deploystatus");
  ASSERT_EQ(again.code(), 1) << again.body;
  EXPECT_EQ(again.body["data"]["status"], "success");
  EXPECT_EQ(again.body["data"]["log"], log);
  expect_listed("after a restart of the service");

  // A running cluster is not uninstalled; stopped, it is, with its data and its user.
  Answer refused = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
  EXPECT_EQ(refused.code(), 3) << refused.body;
  EXPECT_NE(refused.error().find("db process still alive"), std::string::npos) << refused.body;
  ASSERT_EQ(Call("PUT", one + "/stop").code(), 1);
  Answer un = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
  ASSERT_EQ(un.code(), 1) << un.body;
  // The uninstall forgot the cluster too: there is no metadata left to remove.
  Answer meta = Call("DELETE", one + "/metadata");
  EXPECT_EQ(meta.code(), 2) << meta.body;
  EXPECT_EQ(meta.error(), "[HALYX-50209] not found cluster 'road'");
  // And its deploy form and status, in the store and in memory.
  EXPECT_EQ(Call("GET", one + "/deployform").body["data"], "");
  Answer gone = Call("GET", one + "/deploystatus");
  EXPECT_EQ(gone.error(), "not exist") << gone.body;
  Answer list = Call("GET", "/api/clusters");
  EXPECT_EQ(list.body["data"], (Json{{"total", 0}, {"list", Json::array()}})) << list.body;
  EXPECT_FALSE(fs::exists(home_ / "data" / "road"));

  ExpectHostsAsBefore(3, p.user, before);
}

TEST_F(RoadLabTest, HostCheckOfLabHosts) {
  Start();
  const Plan p{"chk", "chku", "/opt/chk", 27500, {"primary", "standby", "cascade_standby"}};
  Answer ran = Call("POST", "/api/clusters/checkos", CreateBody(p)["config"].dump());
  EXPECT_EQ(ran.body, (Json{{"code", 1}, {"error", ""}, {"data", Json::object()}}));
  // Every check ran on every host over SSH (the findings, whatever they are, are not answered).
  std::vector<std::string> free_lines;
  for (size_t i = 0; i < 3; ++i) {
    free_lines.push_back("msg=[" + Addr(i) + "][chku] port 27500 is free");
  }
  const std::string log = AwaitFileHolds(home_ / "log" / "halyx.log", free_lines, 60s);
  for (const std::string& line : free_lines) EXPECT_TRUE(Contains(log, line)) << line;

  // A host that cannot be reached: the checks do not run, and the log says why.
  Json cfg = CreateBody(Plan{"chk", "chku", "/opt/chk", 27500, {"primary"}})["config"];
  cfg["db_servers"][0]["host"] = "10.250.0.99";
  Answer failed = Call("POST", "/api/clusters/checkos", cfg.dump());
  EXPECT_EQ(failed.code(), 2) << failed.body;
  EXPECT_TRUE(failed.body["data"]["detail"].is_string()) << failed.body;
  EXPECT_TRUE(Contains(failed.error(), "[10.250.0.99][chku]: SSHConnectError: ")) << failed.body;
}

// A service killed while an install runs leaves "deploying" in its store; the next one serves
// it and acts on the half-installed cluster without failing itself.
// A service stopped during an install, by SIGKILL or by SIGTERM: the stored status stays
// "deploying", the cluster is stopped and uninstalled as any other, and no script with a
// password is left on the service's machine. SIGTERM ends the service cleanly while the
// install's threads still run.
TEST_F(RoadLabTest, ServiceStoppedDuringAnInstall) {
  struct Row {
    int signal;
    Plan plan;
  } rows[] = {{SIGKILL, {"cut", "cutu", "/opt/cut", 27400, {"primary", "standby"}}},
              {SIGTERM, {"term", "termu", "/opt/term", 27500, {"primary", "standby"}}}};
  for (const Row& row : rows) {
    const Plan& p = row.plan;
    SCOPED_TRACE(p.name);
    Start();
    ASSERT_EQ(Call("POST", "/api/clusters", CreateBody(p).dump()).code(), 1);
    // Stopped once the install has made its user on the first host.
    auto end = std::chrono::steady_clock::now() + 120s;
    while (!Current().Exec(Current().Direct(0), "id " + p.user).ok() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(Current().Exec(Current().Direct(0), "id " + p.user).ok());
    daemon_->Signal(row.signal);
    if (row.signal == SIGTERM) {
      EXPECT_EQ(daemon_->ExitCode(), 0) << daemon_->Err();
    } else {
      ASSERT_TRUE(daemon_->Wait().has_value());
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();

    Start();
    Answer status = Call("GET", "/api/clusters/" + p.name + "/deploystatus");
    EXPECT_EQ(status.body, (Json{{"code", 1},
                                 {"error", ""},
                                 {"data", {{"status", "deploying"}, {"log", ""}, {"error", ""}}}}));
    Answer list = Call("GET", "/api/clusters");
    ASSERT_EQ(list.body["data"]["list"].size(), 1u) << list.body;
    EXPECT_EQ(list.body["data"]["list"][0]["deploy_status"]["status"], "deploying");
    EXPECT_EQ(Call("POST", "/api/clusters", CreateBody(p).dump()).error(),
              "[HALYX-4012] cluster name '" + p.name + "' already exist");
    // Its state may not be readable (the instances may not exist yet); it is stopped and
    // uninstalled all the same, since the create saved its configuration first.
    Answer state = Call("GET", "/api/clusters/" + p.name + "/state");
    EXPECT_TRUE(state.code() == 1 || state.code() == 3) << state.body;
    EXPECT_EQ(Call("PUT", "/api/clusters/" + p.name + "/stop").body,
              (Json{{"code", 1}, {"error", ""}, {"data", Json::object()}}));
    Answer un = Call("DELETE", "/api/clusters/" + p.name + "/uninstall",
                     R"({"delete_data":true,"delete_user":true})");
    EXPECT_EQ(un.code(), 1) << un.body;
    EXPECT_EQ(Call("GET", "/api/clusters").body["data"]["total"], 0);
    for (size_t i = 0; i < p.roles.size(); ++i) {
      ExpectUserGoneOrKeptWithANote(un.body, p.user, Addr(i), Current().Direct(i));
    }
  }
}

// A service killed at several points of an install and started again on the same home:
// the cluster is listed with the status it had, nothing of the service's own temporary
// files is left on its machine, and the uninstall leaves no trace of the cluster on the
// hosts, the package the install was staging included.
TEST_F(RoadLabTest, ServiceKilledAtPointsOfAnInstall) {
  const std::string base = fs::path(pkg_).filename().string();
  // A staging copy the host itself holds: one in its upper layer. The host's /tmp also shows
  // the machine's (the overlay's lower layer), where other tests build packages of this name.
  auto staged = [&](size_t host) {
    const fs::path upper = Current().Direct(host).upper_dir;
    for (const char* tmp : {"tmp", "var/tmp"}) {
      std::error_code ec;
      for (fs::directory_iterator it(upper / tmp, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("tmp.", 0) == 0 &&
            fs::exists(it->path() / base, ec)) {
          return true;
        }
      }
    }
    return false;
  };
  auto user_made = [](size_t host, const std::string& user) {
    return Current().Exec(Current().Direct(host), "id " + user).ok();
  };
  struct Row {
    const char* point;
    Plan plan;
    std::function<bool()> reached;
  } rows[] = {
      {"the create answered",
       {"kill1", "kill1u", "/opt/kill1", 27600, {"primary", "standby"}},
       [] { return true; }},
      {"the package on its way to the first host",
       {"kill2", "kill2u", "/opt/kill2", 27700, {"primary", "standby"}},
       [&] { return staged(0); }},
      {"the user made on the first host",
       {"kill3", "kill3u", "/opt/kill3", 27800, {"primary", "standby"}},
       [&] { return user_made(0, "kill3u"); }},
  };
  for (const Row& row : rows) {
    const Plan& p = row.plan;
    SCOPED_TRACE(row.point);
    const std::string one = "/api/clusters/" + p.name;
    Start();
    ASSERT_EQ(Call("POST", "/api/clusters", CreateBody(p).dump()).code(), 1);
    // The point is seen once: a staging copy may have landed by a second look.
    auto end = std::chrono::steady_clock::now() + 120s;
    bool reached = false;
    while (!(reached = row.reached()) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reached);
    daemon_->Signal(SIGKILL);
    ASSERT_TRUE(daemon_->Wait().has_value());

    Start();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
    for (const auto& e : fs::recursive_directory_iterator(home_ / "data")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
      EXPECT_NE(name.rfind(".halyx-removed~", 0), 0u) << e.path();
    }
    // The configuration was saved before the status: listed, and still deploying.
    Answer status = Call("GET", one + "/deploystatus");
    EXPECT_EQ(status.body["data"]["status"], "deploying") << status.body;
    Answer list = Call("GET", "/api/clusters");
    ASSERT_EQ(list.body["data"]["total"], 1) << list.body;
    EXPECT_EQ(list.body["data"]["list"][0]["cluster_name"], p.name);

    EXPECT_EQ(Call("PUT", one + "/stop").code(), 1);
    Answer un = Call("DELETE", one + "/uninstall", R"({"delete_data":true,"delete_user":true})");
    EXPECT_EQ(un.code(), 1) << un.body;
    EXPECT_EQ(Call("GET", "/api/clusters").body["data"]["total"], 0);
    EXPECT_FALSE(fs::exists(home_ / "data" / p.name));
    for (size_t i = 0; i < p.roles.size(); ++i) {
      EXPECT_FALSE(staged(i)) << Addr(i) << ": the package is left";
      EXPECT_FALSE(UserRuns(i, p.user)) << Addr(i);
      ExpectUserGoneOrKeptWithANote(un.body, p.user, Addr(i), Current().Direct(i));
    }
  }
}

// An override of a cluster sent while its uninstall runs (its hosts slow to remove its
// directories) is refused, and so is its start; the uninstall then ends as it would have, and
// the cluster beside it on the same hosts is still stored, listed and running.
TEST_F(RoadLabTest, OverrideWaitsForTheUninstall) {
  const Plan kept{"keep", "keepu", "/opt/keep", 28000, {"primary", "standby"}};
  const Plan gone{"gone", "goneu", "/opt/gone", 28100, {"primary", "standby"}};
  Start();
  for (const Plan* p : {&kept, &gone})
    ASSERT_EQ(Call("POST", "/api/clusters", CreateBody(*p).dump()).code(), 1);
  for (const Plan* p : {&kept, &gone}) {
    Json status = AwaitDeployed(p->name);
    ASSERT_EQ(status.value("status", ""), "success") << status.dump(1);
  }
  Json state = AwaitState(kept.name, "Normal");
  ASSERT_EQ(state["cluster_state"], "Normal") << state.dump(1);
  const auto kept_instances = Instances(state);
  ASSERT_EQ(Call("PUT", "/api/clusters/gone/stop").code(), 1);

  // On both hosts a removal of gone's directories waits while the hold file is there (at most
  // two minutes, so that a failing test still ends); the first one leaves a mark.
  const std::string hold = "/tmp/.halyx_hold_rm", reached = "/tmp/.halyx_rm_reached";
  const std::string wrapper = "#!/bin/sh\ncase \"$*\" in\n*" + gone.base + "*)\n  touch " +
                              reached + "\n  n=0\n  while [ -e " + hold +
                              " ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done ;;\n"
                              "esac\nexec /usr/bin/rm \"$@\"\n";
  struct Unhold {
    std::string hold, reached;
    ~Unhold() {
      for (size_t i = 0; i < 2; ++i) {
        (void)Current().Exec(Current().Direct(i),
                             "/usr/bin/rm -f /usr/local/bin/rm " + hold + " " + reached);
      }
    }
  } unhold{hold, reached};
  for (size_t i = 0; i < 2; ++i) {
    auto r = Current().Exec(Current().Direct(i), "touch " + hold +
                                                     " && cat > /usr/local/bin/rm <<'EOF'\n" +
                                                     wrapper + "EOF\nchmod 755 /usr/local/bin/rm");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  auto uninstall = std::async(std::launch::async, [&] {
    return Call("DELETE", "/api/clusters/gone/uninstall",
                R"({"delete_data":true,"delete_user":true})");
  });
  auto removing = [&] {
    for (size_t i = 0; i < 2; ++i) {
      int status = 1;
      auto r = Current().Exec(Current().Direct(i), "test -e " + reached, &status);
      if (r.ok() && status == 0) return true;
    }
    return false;
  };
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !(seen = removing()) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen) << "the uninstall never removed a directory";

  const std::string busy = "cluster \"gone\": an uninstall is running, try again once it has ended";
  Answer over = Call("POST", "/api/clusters?override=true", CreateBody(gone).dump());
  EXPECT_EQ(over.code(), 2) << over.body;
  EXPECT_EQ(over.error(), busy);
  Answer start = Call("PUT", "/api/clusters/gone/start");
  EXPECT_EQ(start.code(), 2) << start.body;
  EXPECT_EQ(start.error(), busy);
  // No install of the name was started.
  EXPECT_EQ(Call("GET", "/api/clusters/gone/deploystatus").body["data"]["status"], "success");

  for (size_t i = 0; i < 2; ++i)
    (void)Current().Exec(Current().Direct(i), "/usr/bin/rm -f " + hold);
  Answer un = uninstall.get();
  EXPECT_EQ(un.code(), 1) << un.body;

  Answer list = Call("GET", "/api/clusters");
  ASSERT_EQ(list.body["data"]["total"], 1) << list.body;
  EXPECT_EQ(list.body["data"]["list"][0]["cluster_name"], kept.name);
  EXPECT_FALSE(fs::exists(home_ / "data" / gone.name));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Addr(i));
    EXPECT_FALSE(Current().Exec(Current().Direct(i), "id " + gone.user).ok());
    EXPECT_FALSE(UserRuns(i, gone.user));
    int status = 0;
    (void)Current().Exec(Current().Direct(i), "test -e " + gone.base, &status);
    EXPECT_NE(status, 0) << gone.base << " is left";
    EXPECT_TRUE(Current().Exec(Current().Direct(i), "id " + kept.user).ok());
  }
  state = AwaitState(kept.name, "Normal");
  EXPECT_EQ(Instances(state), kept_instances) << state.dump(1);

  ASSERT_EQ(Call("PUT", "/api/clusters/keep/stop").code(), 1);
  Answer last =
      Call("DELETE", "/api/clusters/keep/uninstall", R"({"delete_data":true,"delete_user":true})");
  EXPECT_EQ(last.code(), 1) << last.body;
}

}  // namespace
}  // namespace halyx
