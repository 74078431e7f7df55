// The documentation of every configuration record: field descriptions (in Chinese, for
// the tool family's users), shown types, since-versions, allowed values and examples.
// Built once, on first use, and read-only afterwards.

#include "internal/config/v1/doc.h"

#include "internal/encrypt/encrypt.h"

namespace halyx::v1 {
namespace {

using encoder::Doc;

// An example password: an obvious dummy, encrypted once per process.
std::string ExamplePassword() {
  // The lambda runs once, on the first call, under the language's guarantee for function-local
  // statics; later calls return a copy of the stored string. When Encrypt fails, the stored value
  // is an empty string for the rest of the process and is not retried.
  static const std::string value = [] {
    auto v = encrypt::Encrypt("Example@123");
    return v.ok() ? *v : std::string();
  }();
  return value;
}

// Builds a documented field. Comments[1] takes the description up to its first newline: a
// description "A\nB" gives "A". When there is no newline, find gives npos and substr keeps the
// whole text. doc_test checks this rule for every documented field.
Doc Entry(std::string key, std::string type, std::string since, std::string description) {
  Doc d;
  d.Name = std::move(key);
  d.Type = std::move(type);
  d.SupportedFrom = std::move(since);
  d.Description = std::move(description);
  d.Comments[1] = d.Description.substr(0, d.Description.find('\n'));
  return d;
}

// An entry without documentation: every text empty.
Doc Undocumented() { return Doc{}; }

// Builds the node of a whole record. Name stays empty and Type is the record name. The one-line
// description starts with that name and a space, which doc_test checks. AppearsIn pairs each
// parent record with the field that holds this one. Fields are positional: the builders below
// reach entries by index, so adding or removing an entry, undocumented ones included, shifts every
// later index.
Doc RecordNode(std::string name, std::string phrase, std::vector<encoder::Appearance> in,
               std::vector<Doc> fields) {
  Doc d;
  d.Type = name;
  d.Description = name + " " + phrase;
  d.Comments[1] = d.Description;
  d.AppearsIn = std::move(in);
  d.Fields = std::move(fields);
  return d;
}

// One map serves as the example of every free-form parameter field, in CMOption and DBServer
// alike.
const std::map<std::string, std::string> kConfExample = {{"key", "value"}};

Doc BuildSSHOption() {
  Doc d = RecordNode(
      "SSHOption", "SSH 登录选项",
      {{"Global", "ssh_option"},
       {"CMServer", "ssh_option"},
       {"DBServer", "ssh_option"},
       {"SSHOption", "proxy"}},
      {
          Entry("host", "string", "v0.1", "SSH 登录的主机地址"),
          Entry("port", "int", "v0.1", "SSH 端口\n默认 22"),
          Entry("user", "string", "v0.1", "SSH 登录用户\n默认 root"),
          Entry("password", "string", "v0.1",
                "SSH 登录密码\n只能填写由本工具 encrypt 命令生成的加密形式"),
          Entry("key_file", "string", "v0.1", "SSH 私钥文件路径\n优先于密码使用"),
          Entry("passphrase", "string", "v0.1",
                "私钥的密码短语\n只能填写由本工具 encrypt 命令生成的加密形式"),
          Entry("conn_timeout", "Duration", "v0.1",
                "建立 SSH 连接的超时时间\n默认 1m，单位可写 m 或 s"),
          Entry("exec_timeout", "Duration", "v0.1",
                "执行命令的超时时间\n默认 10m，单位可写 m 或 s"),
          Entry("proxy", "SSHOption", "v0.1", "跳板机的 SSH 登录选项\n通过它连接目标主机"),
      });
  // Index 3 is password and 4 is key_file in the list above. The password example is the encrypted
  // dummy, so the shown value has the form the field demands.
  d.Fields[3].AddExample("加密后的密码示例", ExamplePassword());
  d.Fields[4].AddExample("私钥文件示例", std::string("~/.ssh/id_rsa"));
  // The record example leaves Password empty. doc_test shows Populate filling it from the password
  // field's example, on the first call only.
  auto login = std::make_shared<SSHOption>();
  login->Host = "192.168.0.11";
  login->Port = 22;
  login->User = "root";
  login->KeyFile = "~/.ssh/id_rsa";
  // The record example has an empty name, as doc_test expects for this record.
  d.AddExample("", login);
  return d;
}

Doc BuildCMOption() {
  Doc d =
      RecordNode("CMOption", "集群管理（CM）选项", {{"Global", "cm_option"}},
                 {
                     Entry("dir", "string", "v0.4", "CM 的安装目录\n仅适用于数据库 3.0 及以后版本"),
                     Entry("cm_server_port", "int", "v0.4", "CM server 的端口"),
                     Undocumented(),
                     Entry("db_service_vip", "string", "v0.4", "数据库服务的虚拟 IP 地址"),
                     Entry("cm_server_conf", "map[string]string", "v0.4",
                           "CM server 的参数\n原样传递，不做校验"),
                     Entry("cm_agent_conf", "map[string]string", "v0.4",
                           "CM agent 的参数\n原样传递，不做校验"),
                 });
  // Index 2 is an undocumented entry, so the two parameter maps sit at 4 and 5.
  d.Fields[4].AddExample("cm server conf", kConfExample);
  d.Fields[5].AddExample("cm agent conf", kConfExample);
  return d;
}

Doc BuildGlobal() {
  Doc d =
      RecordNode("Global", "集群的全局配置", {{"Config", "global"}},
                 {
                     Entry("cluster_name", "string", "v0.1", "集群名称"),
                     Entry("user", "string", "v0.1",
                           "数据库的操作系统用户\n默认 "
                           "omm\n同一主机上的多个实例需要使用不同的用户、端口或安装目录"),
                     Entry("group", "string", "v0.1", "数据库用户的用户组\n默认与用户同名"),
                     Entry("user_password", "string", "v0.1",
                           "操作系统用户的密码\n只能填写由本工具 encrypt 命令生成的加密形式"),
                     Entry("db_password", "string", "v0.1",
                           "数据库初始用户的密码\n只能填写由本工具 encrypt 命令生成的加密形式"),
                     Entry("db_port", "int", "v0.1", "数据库端口\n默认 26000"),
                     Entry("base_dir", "string", "v0.1", "安装的基础目录\n默认 /opt/vorelin"),
                     Entry("app_dir", "string", "v0.1", "程序目录\n默认在基础目录下"),
                     Entry("data_dir", "string", "v0.1", "数据目录\n默认在基础目录下"),
                     Entry("log_dir", "string", "v0.1", "日志目录\n默认在基础目录下"),
                     Entry("tool_dir", "string", "v0.1", "工具目录\n默认在基础目录下"),
                     Entry("tmp_dir", "string", "v0.1", "临时文件目录\n默认在基础目录下"),
                     Entry("core_file_dir", "string", "v0.1", "core 文件目录\n默认在基础目录下"),
                     Entry("ssh_option", "SSHOption", "v0.1", "所有主机共用的 SSH 登录选项"),
                     Entry("gs_initdb_opts", "[]string", "v0.3", "数据库初始化的附加参数"),
                     Undocumented(),
                     Entry("cm_option", "CMOption", "v0.4",
                           "集群管理（CM）选项\n仅适用于数据库 3.0 及以后版本"),
                 });
  // Index 14 is gs_initdb_opts: thirteen string entries and ssh_option come before it.
  d.Fields[14].AddExample("初始化参数示例",
                          std::vector<std::string>{"--locale=LOCALE", "-E=UTF-8"});
  return d;
}

Doc BuildDBServer() {
  Doc d = RecordNode(
      "DBServer", "数据库实例的配置", {{"Config", "db_servers"}},
      {
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Entry("host", "string", "v0.1", "实例所在主机的地址"),
          Entry("user", "string", "v0.5", "实例的操作系统用户\n默认使用全局配置"),
          Entry("group", "string", "v0.5", "实例用户的用户组\n默认使用全局配置"),
          Entry("user_password", "string", "v0.5",
                "实例用户的密码\n只能填写由本工具 encrypt 命令生成的加密形式"),
          Entry("db_port", "int", "v0.1", "实例的数据库端口\n默认使用全局配置（26000）"),
          Entry("base_dir", "string", "v0.5", "实例的基础目录\n默认使用全局配置（/opt/vorelin）"),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Entry("ha_ips", "[]string", "v0.1", "用于主备复制的地址列表"),
          Entry("ha_port", "int", "v0.1", "主备复制端口"),
          Entry("role", "string", "v0.1", "实例角色\n可选 primary、standby、cascade_standby"),
          Entry("upstream_host", "string", "v0.1", "级联备机的上游主机地址"),
          Entry("az_name", "string", "v0.1", "可用区名称\n默认 AZ1"),
          Entry("az_priority", "int", "v0.1", "可用区优先级\n默认 1"),
          Entry("xlog_dir", "string", "v0.1", "WAL 日志目录\n不能位于数据目录之下"),
          Entry("db_conf", "map[string]string", "v0.1", "数据库参数\n启动前写入数据库的配置文件"),
          Entry("ssh_option", "SSHOption", "v0.1", "本实例的 SSH 登录选项\n默认使用全局配置"),
      });
  // Index 16 is role and 21 is db_conf, counting the three leading and five middle undocumented
  // entries. role gets the list of allowed values, which doc_test compares with dbRoles.
  d.Fields[16].Values = dbRoles;
  d.Fields[21].AddExample("db config example", kConfExample);
  return d;
}

// Unlike the other builders, this one adds no field or record examples.
Doc BuildCMServer() {
  return RecordNode(
      "CMServer", "CM 实例的配置", {{"Config", "cm_servers"}},
      {
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Undocumented(),
          Entry("host", "string", "v0.5", "CM 实例所在主机的地址"),
          Entry("port", "int", "v0.5", "CM server 端口\n默认使用 CM 选项中的端口"),
          Undocumented(),
          Entry("ssh_option", "SSHOption", "v0.5", "本实例的 SSH 登录选项\n默认使用全局配置"),
      });
}

// The smallest shown configuration: a cluster name, the encrypted dummy password and two servers
// with only a host. Everything else stays at the record defaults.
std::shared_ptr<Config> SimpleExample() {
  auto c = std::make_shared<Config>();
  c->Global = std::make_shared<Global>();
  c->Global->ClusterName = "cluster_simple";
  c->Global->DBPassword = ExamplePassword();
  for (const char* host : {"192.168.0.11", "192.168.0.12"}) {
    auto s = std::make_shared<DBServer>();
    s->Host = host;
    c->DBServers.push_back(s);
  }
  return c;
}

// A fuller configuration with an explicit user, group, base directory and CM option. Its three
// servers share a non-default port pair across two availability zones. Only the first two servers
// get their own SSH logins, and the CM servers run on the first two hosts.
std::shared_ptr<Config> ComplexExample() {
  using namespace std::chrono_literals;
  auto c = std::make_shared<Config>();
  auto g = std::make_shared<Global>();
  g->ClusterName = "cluster_complex";
  g->User = "omm";
  g->Group = "omm";
  g->BaseDir = "/opt/vorelin";
  g->DBPassword = ExamplePassword();
  g->CMOption = std::make_shared<CMOption>();
  g->CMOption->Dir = "/opt/vorelin/cm";
  g->CMOption->CmServerPort = 15300;
  c->Global = g;

  struct Server {
    const char* host;
    const char* ha_ip;
    const char* role;
    const char* upstream;
    const char* zone;
    int64_t priority;
  };
  // One row per database server. The cascading standby names the standby's host as its upstream,
  // which doc_test checks, and sits in its own zone with priority 2.
  const Server servers[] = {
      {"192.168.0.11", "192.168.0.11", "primary", "", "BJ", 1},
      {"192.168.0.12", "192.168.0.12", "standby", "", "BJ", 1},
      {"192.168.0.13", "192.168.0.13", "cascade_standby", "192.168.0.12", "SH", 2},
  };
  for (const Server& row : servers) {
    auto s = std::make_shared<DBServer>();
    s->Host = row.host;
    s->DBPort = 27000;
    s->HAIPs = {row.ha_ip};
    s->HAPort = 27001;
    s->Role = row.role;
    s->UpstreamHost = row.upstream;
    s->AzName = row.zone;
    s->AzPriority = row.priority;
    c->DBServers.push_back(s);
  }
  // Two login styles side by side: the first server logs in by password, the second by key file.
  // The third server has no SSHOption of its own, so it stays null.
  auto by_password = NewSSHOption();
  by_password->Password = ExamplePassword();
  by_password->ConnTimeout = 5min;
  by_password->ExecTimeout = 5min;
  c->DBServers[0]->SSHOption = by_password;
  auto by_key = NewSSHOption();
  by_key->KeyFile = "~/.ssh/id_rsa";
  by_key->ConnTimeout = 5min;
  by_key->ExecTimeout = 5min;
  c->DBServers[1]->SSHOption = by_key;

  // The first two rows of servers give the CM hosts. Only the second CM server gets an explicit
  // port, so the first keeps 0, as doc_test expects.
  for (int i = 0; i < 2; i++) {
    auto cm = std::make_shared<CMServer>();
    cm->Host = servers[i].host;
    c->CMServers.push_back(cm);
  }
  c->CMServers[1]->Port = 15400;
  return c;
}

// Config appears in no other record, hence the empty AppearsIn list. Its last three entries are
// undocumented.
Doc BuildConfig() {
  Doc d = RecordNode(
      "Config", "集群配置", {},
      {
          Entry("global", "Global", "v0.1", "集群的全局配置"),
          Entry("db_servers", "[]DBServer", "v0.1", "数据库实例列表\n第一个实例默认为主机"),
          Entry("cm_servers", "[]CMServer", "v0.5", "CM 实例列表"),
          Undocumented(),
          Undocumented(),
          Undocumented(),
      });
  // The order matters: doc_test reads the simple example as index 0 and the complex one as 1.
  d.AddExample("简单配置示例", SimpleExample());
  d.AddExample("复杂配置示例", ComplexExample());
  return d;
}

}  // namespace

// Each record's documentation is a function-local static, built on the first call from any
// instance and shared by all of them. The instance's contents play no part, so two records holding
// different values return the same address.
const encoder::Doc* Config::Doc() const {
  static const encoder::Doc doc = BuildConfig();
  return &doc;
}
const encoder::Doc* Global::Doc() const {
  static const encoder::Doc doc = BuildGlobal();
  return &doc;
}
const encoder::Doc* DBServer::Doc() const {
  static const encoder::Doc doc = BuildDBServer();
  return &doc;
}
const encoder::Doc* CMServer::Doc() const {
  static const encoder::Doc doc = BuildCMServer();
  return &doc;
}
const encoder::Doc* CMOption::Doc() const {
  static const encoder::Doc doc = BuildCMOption();
  return &doc;
}
const encoder::Doc* SSHOption::Doc() const {
  static const encoder::Doc doc = BuildSSHOption();
  return &doc;
}

// Calls each Doc once on a throwaway instance only to run the six builders now; the returned
// pointers are discarded.
void BuildDocs() {
  Config().Doc();
  Global().Doc();
  DBServer().Doc();
  CMServer().Doc();
  CMOption().Doc();
  SSHOption().Doc();
}

}  // namespace halyx::v1
