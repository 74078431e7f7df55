// The field tables of the stored configuration format.

#include "internal/config/v1/schema.h"

namespace halyx::v1::schema {

namespace {
// One-letter aliases keep each table row on one line. N writes the field always, and E drops it
// when empty in both formats.
constexpr Omit N = Omit::kNever;
constexpr Omit E = Omit::kWhenEmpty;
// Y drops an empty field from YAML only and J from JSON only, so the other format still carries
// it.
constexpr Omit Y = Omit::kYAMLOnly;
constexpr Omit J = Omit::kJSONOnly;
}  // namespace

// Row order is the written field order, and each row gives the YAML key, JSON key, omission rule
// and member pointer. A zero create_time or update_time is left out of YAML but still written in
// JSON, because the emptiness test for a Time is IsZero.
template <>
const std::vector<Field<Config>>& Fields<Config>() {
  using R = Config;
  // A function-local static is built once, on the first call, even with concurrent callers, and
  // returned by reference, so every caller shares one table.
  static const std::vector<Field<R>> f = {
      {"global", "global", N, &R::Global},
      {"db_servers", "db_servers", N, &R::DBServers},
      {"cm_servers", "cm_servers", N, &R::CMServers},
      {"create_time", "create_time", Y, &R::CreateTime},
      {"update_time", "update_time", Y, &R::UpdateTime},
      {"comment", "comment", E, &R::Comment},
  };
  return f;
}

// The user_password and db_password rows carry the secret flag, so ForEachSecret hands them to the
// encrypt and collect walks. enable_cm is the only key in this table whose JSON name differs
// (EnableCM). As a bool under the YAML-only rule, a false value is dropped from YAML but written
// in JSON.
template <>
const std::vector<Field<Global>>& Fields<Global>() {
  using R = Global;
  static const std::vector<Field<R>> f = {
      {"cluster_name", "cluster_name", N, &R::ClusterName},
      {"user", "user", E, &R::User},
      {"group", "group", E, &R::Group},
      {"user_password", "user_password", E, &R::UserPassword, true},
      {"db_password", "db_password", E, &R::DBPassword, true},
      {"db_port", "db_port", E, &R::DBPort},
      {"base_dir", "base_dir", E, &R::BaseDir},
      {"app_dir", "app_dir", E, &R::AppDir},
      {"data_dir", "data_dir", E, &R::DataDir},
      {"log_dir", "log_dir", E, &R::LogDir},
      {"tool_dir", "tool_dir", E, &R::ToolDir},
      {"tmp_dir", "tmp_dir", E, &R::TmpDir},
      {"core_file_dir", "core_file_dir", E, &R::CoreFileDir},
      {"ssh_option", "ssh_option", E, &R::SSHOption},
      {"gs_initdb_opts", "gs_initdb_opts", E, &R::GsInitdbOpts},
      {"enable_cm", "EnableCM", Y, &R::EnableCM},
      {"cm_option", "cm_option", E, &R::CMOption},
  };
  return f;
}

// Only host is always written here; every other field is dropped from both formats when empty.
// xlog_dir is named x_log_dir in JSON. user_password is the one secret, and ssh_option is the
// nested record the secret walk descends into.
template <>
const std::vector<Field<DBServer>>& Fields<DBServer>() {
  using R = DBServer;
  static const std::vector<Field<R>> f = {
      {"inst_id", "inst_id", E, &R::ID},
      {"node_id", "node_id", E, &R::NodeID},
      {"host_name", "host_name", E, &R::HostName},
      {"host", "host", N, &R::Host},
      {"user", "user", E, &R::User},
      {"group", "group", E, &R::Group},
      {"user_password", "user_password", E, &R::UserPassword, true},
      {"db_port", "db_port", E, &R::DBPort},
      {"base_dir", "base_dir", E, &R::BaseDir},
      {"app_dir", "app_dir", E, &R::AppDir},
      {"data_dir", "data_dir", E, &R::DataDir},
      {"log_dir", "log_dir", E, &R::LogDir},
      {"tool_dir", "tool_dir", E, &R::ToolDir},
      {"tmp_dir", "tmp_dir", E, &R::TmpDir},
      {"ha_ips", "ha_ips", E, &R::HAIPs},
      {"ha_port", "ha_port", E, &R::HAPort},
      {"role", "role", E, &R::Role},
      {"upstream_host", "upstream_host", E, &R::UpstreamHost},
      {"az_name", "az_name", E, &R::AzName},
      {"az_priority", "az_priority", E, &R::AzPriority},
      {"xlog_dir", "x_log_dir", E, &R::XLogDir},
      {"db_conf", "db_conf", E, &R::DBConf},
      {"ssh_option", "ssh_option", E, &R::SSHOption},
  };
  return f;
}

// host, port and role are always written, so a zero port or an empty role still appears in both
// formats. cm_option and ssh_option point to nested records that the secret walk enters.
template <>
const std::vector<Field<CMServer>>& Fields<CMServer>() {
  using R = CMServer;
  static const std::vector<Field<R>> f = {
      {"id", "id", E, &R::ID},
      {"node_id", "node_id", E, &R::NodeID},
      {"user", "user", E, &R::User},
      {"group", "group", E, &R::Group},
      {"user_password", "user_password", E, &R::UserPassword, true},
      {"host_name", "host_name", E, &R::HostName},
      {"host", "host", N, &R::Host},
      {"port", "port", N, &R::Port},
      {"role", "role", N, &R::Role},
      {"cm_option", "cm_option", E, &R::CMOption},
      {"ssh_option", "ssh_option", E, &R::SSHOption},
  };
  return f;
}

// dir and db_service_vip follow the JSON-only rule: when empty they are left out of JSON but still
// written in YAML. No row here is secret, so the secret walk finds nothing in this record.
template <>
const std::vector<Field<CMOption>>& Fields<CMOption>() {
  using R = CMOption;
  static const std::vector<Field<R>> f = {
      {"dir", "dir", J, &R::Dir},
      {"cm_server_port", "cm_server_port", E, &R::CmServerPort},
      {"cm_server_level", "cm_server_level", E, &R::CmServerLevel},
      {"db_service_vip", "db_service_vip", J, &R::DBServiceVIP},
      {"cm_server_conf", "cm_server_conf", E, &R::CmServerConf},
      {"cm_agent_conf", "cm_agent_conf", E, &R::CmAgentConf},
  };
  return f;
}

// password and passphrase are the secrets. proxy holds the next jump host as another SSHOption, so
// this table is applied again at each login along the chain, and ForEachSecret counts those logins
// against kMaxProxyDepth.
template <>
const std::vector<Field<SSHOption>>& Fields<SSHOption>() {
  using R = SSHOption;
  static const std::vector<Field<R>> f = {
      {"host", "host", E, &R::Host},
      {"port", "port", E, &R::Port},
      {"user", "user", E, &R::User},
      {"password", "password", E, &R::Password, true},
      {"key_file", "key_file", E, &R::KeyFile},
      {"passphrase", "passphrase", E, &R::Passphrase, true},
      {"conn_timeout", "conn_timeout", E, &R::ConnTimeout},
      {"exec_timeout", "exec_timeout", E, &R::ExecTimeout},
      {"proxy", "proxy", E, &R::Proxy},
  };
  return f;
}

}  // namespace halyx::v1::schema
