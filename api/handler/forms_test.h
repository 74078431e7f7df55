// Test-only: request bodies of the cluster routes at the edges of what the service reads,
// for its tests and its benchmarks (no test framework needed).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halyx::apitest {

// The largest create a real user sends: as many database servers as a cluster can have, a
// CM server on each, every field of every record written out (empty where completion fills
// it, as the front end sends them), a jump host on every login and `params` database
// parameters per server. Valid: it passes completion and validation. SSH goes to
// 127.0.0.1 on `ssh_port`.
inline nlohmann::json LargestCreateBody(const std::string& name, int ssh_port, int params = 200) {
  using nlohmann::json;
  auto login = [&](const std::string& password) {
    json jump = {{"host", "127.0.0.1"},  {"port", ssh_port},  {"user", "root"},
                 {"password", password}, {"key_file", ""},    {"passphrase", ""},
                 {"conn_timeout", 0},    {"exec_timeout", 0}, {"proxy", nullptr}};
    json o = jump;
    o["host"] = "";
    o["proxy"] = jump;
    return o;
  };
  auto conf = [](const std::string& prefix, int n) {
    json c = json::object();
    for (int i = 0; i < n; ++i)
      c[prefix + "_" + std::to_string(i)] = "'value_" + std::to_string(i) + "'";
    return c;
  };
  auto cm_option = [&] {
    return json{{"dir", "/opt/halyx/cm"},
                {"cm_server_port", 15300},
                {"cm_server_level", 1},
                {"db_service_vip", ""},
                {"cm_server_conf", conf("cm_server_param", 20)},
                {"cm_agent_conf", conf("cm_agent_param", 20)}};
  };
  json global = {{"cluster_name", name},
                 {"user", "omm"},
                 {"group", "omm"},
                 {"user_password", "User_pw1!plain"},
                 {"db_password", "Db_pw123!plain"},
                 {"db_port", 26000},
                 {"base_dir", "/opt/halyx"},
                 {"app_dir", "/opt/halyx/app"},
                 {"data_dir", "/opt/halyx/data"},
                 {"log_dir", "/opt/halyx/log"},
                 {"tool_dir", "/opt/halyx/tool"},
                 {"tmp_dir", "/opt/halyx/tmp"},
                 {"core_file_dir", "/opt/halyx/core"},
                 {"ssh_option", login("Ssh_pw1!plain")},
                 {"gs_initdb_opts", json::array({"--locale=C", "--encoding=UTF8"})},
                 {"enable_cm", true},
                 {"cm_option", cm_option()}};
  json db = json::array();
  json cm = json::array();
  constexpr int kServers = 8;  // more do not fit the cluster static configuration file
  for (int i = 0; i < kServers; ++i) {
    const std::string host = "127.0.0." + std::to_string(2 + i);
    db.push_back({{"inst_id", 0},
                  {"node_id", 0},
                  {"host_name", ""},
                  {"host", host},
                  {"user", "omm"},
                  {"group", "omm"},
                  {"user_password", "User_pw1!plain"},
                  {"db_port", 26000},
                  {"base_dir", ""},
                  {"app_dir", ""},
                  {"data_dir", ""},
                  {"log_dir", ""},
                  {"tool_dir", ""},
                  {"tmp_dir", ""},
                  {"ha_ips", json::array({"127.0.1." + std::to_string(2 + i)})},
                  {"ha_port", 26001},
                  {"role", i == 0 ? "primary" : "standby"},
                  {"upstream_host", ""},
                  {"az_name", "AZ1"},
                  {"az_priority", 1},
                  {"xlog_dir", ""},
                  {"db_conf", conf("param", params)},
                  {"ssh_option", login("Ssh_pw1!plain")}});
    cm.push_back({{"id", 0},
                  {"node_id", 0},
                  {"user", "omm"},
                  {"group", "omm"},
                  {"user_password", "User_pw1!plain"},
                  {"host_name", ""},
                  {"host", host},
                  {"port", 15300},
                  {"role", ""},
                  {"cm_option", cm_option()},
                  {"ssh_option", login("Ssh_pw1!plain")}});
  }
  return json{{"control",
               {{"skip_check_os", true},
                {"skip_create_user", false},
                {"skip_launch_db", false},
                {"skip_rollback", false},
                {"db_version", ""},
                {"default_guc", false},
                {"config_file", ""},
                {"install_cm", true},
                {"pkg", ""}}},
              {"config",
               {{"global", std::move(global)},
                {"db_servers", std::move(db)},
                {"cm_servers", std::move(cm)},
                {"comment", "the largest form"}}}};
}

}  // namespace halyx::apitest
