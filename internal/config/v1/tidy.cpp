// Completion of a configuration: identifiers, defaults, derived directories, roles, CM
// servers and SSH logins. Repeatable: a second run on a completed configuration changes
// nothing (except decrypting a server password that the first run took over from the
// global section in its stored form).

#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/util/net.h"
#include "internal/util/path.h"
#include "internal/util/random.h"
#include "internal/util/util.h"

namespace halyx::v1 {
namespace {

constexpr std::string_view kDefaultUser = "omm";
constexpr int64_t kDefaultDBPort = 26000;
constexpr std::string_view kDefaultBaseDir = "/opt/vorelin";
constexpr int64_t kDefaultCMServerPort = 15300;
constexpr int64_t kDefaultCMServerLevel = 1;
constexpr std::string_view kDefaultAzName = "AZ1";
constexpr int64_t kDefaultAzPriority = 1;

std::string TrimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An absolute directory in its one spelling ("/opt/./db", "/opt//db" and "/opt/db/" are
// "/opt/db"), so that task records, process checks and removals compare the same text; the
// root alone becomes "" as a trimmed "/" always did. A relative one (validation refuses it)
// only loses one trailing "/".
std::string CleanDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return TrimOneSlash(dir);
  std::string out = util::CleanPath(dir);
  return out == "/" ? std::string() : out;
}

// A base directory is cleaned too, but keeps a trailing "/" it was written with: whether a
// server's base directory equals the global one decides which directories it gets, and
// configurations stored before were completed with that text.
std::string CleanBase(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return dir;
  std::string out = util::CleanPath(dir);
  if (dir.back() == '/' && out != "/") out += "/";
  return out;
}

// A directory named `name` below `base` unless `value` is given.
std::string fixdir(std::string_view name, const std::string& value, const std::string& base) {
  std::string out;
  if (!value.empty()) {
    out = value;
  } else if (!base.empty()) {
    out = TrimOneSlash(base) + "/" + std::string(name);
  } else {
    out = std::string(kDefaultBaseDir) + "/" + std::string(name);
  }
  return CleanDir(out);
}

SSHOptionPtr fixSSHOpt(const std::string& host, SSHOptionPtr own, const SSHOptionPtr& global) {
  if (!own) {
    own = global ? global->Copy() : NewSSHOption();
  }
  if (own->Port == 0) own->Port = kDefaultSSHPort;
  if (own->User.empty()) own->User = std::string(kDefaultSSHUser);
  own->Host = host;
  if (own->Proxy && own->Proxy->Host.empty()) {
    logger::Debug("proxy host is empty, ignore");
    own->Proxy = nullptr;
  }
  return own;
}

// The loopback names stand for the service's own machine.
Error ReplaceLoopback(std::string& host) {
  if (!util::IsLoopbackAddr(host)) return {};
  auto ip = util::GetLocalIP();
  if (!ip.ok()) return ip.error();
  host = *ip;
  return {};
}

// A server's own password is kept plain in memory; one that cannot be decrypted is an
// error (an empty password would silently replace the one the user gave).
Error DecryptUserPassword(std::string& password, std::string_view what, const std::string& host) {
  if (password.empty()) return {};
  auto plain = encrypt::Decrypt(password);
  if (!plain.ok()) {
    return Wrap(plain.error(), Sprintf("decrypt user_password of %s %s", what, host));
  }
  password = std::move(*plain);
  return {};
}

// Whether `body` may stand between single quotes as it is: each of its single quotes is one
// of a doubled pair, as the database writes a quote inside a quoted value.
bool DoubledQuotes(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\'') continue;
    if (i + 1 >= body.size() || body[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

// A parameter value that is not a number is written single-quoted, as the database reads it
// back. A pair of quotes that wraps the whole value is taken off when the text between holds
// no quote of that kind, so a value quoted before comes back the same; otherwise the quotes
// are the value's own, as in "$user", "public". A single quote inside is doubled. A value
// already in that form ('it''s') is left as it is, so completing twice changes nothing.
std::string QuoteParam(const std::string& value) {
  if (util::IsNum(value)) return value;
  std::string_view v = value;
  while (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.find(v.front()) == std::string_view::npos) {
      v = inner;
      continue;
    }
    if (v.front() == '\'' && DoubledQuotes(inner)) return std::string(v);
    break;
  }
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Error NilServer(std::string_view list, size_t i) {
  return Errorf("%s[%d] is empty, a server is expected", list, static_cast<int64_t>(i));
}

}  // namespace

Error Config::Tidy() {
  for (size_t i = 0; i < DBServers.size(); ++i) {
    if (!DBServers[i]) return NilServer("db_servers", i);
  }
  for (size_t i = 0; i < CMServers.size(); ++i) {
    if (!CMServers[i]) return NilServer("cm_servers", i);
  }
  initIDAllocators();
  // Given ids are recorded first so allocation skips them; a repeated one stays as written.
  for (const auto& s : DBServers) {
    if (s->ID != 0) (void)dbIDAllocator->SaveID(s->ID);
    if (s->NodeID != 0) {
      (void)nodeIDAllocator->SaveID(s->NodeID);
      (*nodeIDMap)[s->Host] = s->NodeID;
    }
  }
  for (const auto& s : CMServers) {
    if (s->ID != 0) (void)cmIDAllocator->SaveID(s->ID);
    if (s->NodeID != 0) {
      (void)nodeIDAllocator->SaveID(s->NodeID);
      (*nodeIDMap)[s->Host] = s->NodeID;
    }
  }
  tidyGlobal();
  if (Error err = tidyDBServes()) return err;
  if (Error err = tidyCMServers()) return err;
  Prune();
  logger::Debug("tidy config successfully");
  return {};
}

void Config::tidyGlobal() {
  if (!Global) Global = std::make_shared<v1::Global>();
  v1::Global& g = *Global;
  if (g.ClusterName.empty()) g.ClusterName = util::RandomClusterName();
  if (g.User.empty()) g.User = std::string(kDefaultUser);
  if (g.Group.empty()) g.Group = g.User;
  if (g.DBPort == 0) g.DBPort = kDefaultDBPort;
  if (g.BaseDir.empty()) g.BaseDir = std::string(kDefaultBaseDir);
  g.BaseDir = CleanBase(g.BaseDir);
  g.AppDir = fixdir("app", g.AppDir, g.BaseDir);
  g.DataDir = fixdir("data", g.DataDir, g.BaseDir);
  g.LogDir = fixdir("log", g.LogDir, g.BaseDir);
  g.ToolDir = fixdir("tool", g.ToolDir, g.BaseDir);
  if (!g.CMOption) {
    g.CMOption = std::make_shared<v1::CMOption>();
    g.CMOption->Dir = fixdir("cm", "", g.BaseDir);
    g.CMOption->CmServerPort = kDefaultCMServerPort;
    g.CMOption->CmServerLevel = kDefaultCMServerLevel;
  }
  if (g.CMOption->Dir.empty()) g.CMOption->Dir = fixdir("cm", "", g.BaseDir);
  if (g.CMOption->CmServerPort == 0) g.CMOption->CmServerPort = kDefaultCMServerPort;
  g.CMOption->Dir = CleanDir(g.CMOption->Dir);
  if (g.TmpDir.empty()) g.TmpDir = TrimOneSlash(g.BaseDir) + "/tmp";
  g.TmpDir = CleanDir(g.TmpDir);
  g.CoreFileDir = CleanDir(g.CoreFileDir);
}

Error Config::tidyDBServes() {
  for (const auto& s : DBServers) {
    if (Error err = s->Tidy(*this)) return err;
  }
  fillDBRoles();
  return {};
}

void Config::fillDBRoles() {
  if (DBServers.size() == 1) {
    DBServers[0]->Role = "primary";
    return;
  }
  bool has_primary = false;
  for (const auto& s : DBServers) has_primary = has_primary || s->Role == "primary";
  for (const auto& s : DBServers) {
    if (!s->Role.empty()) continue;
    s->Role = has_primary ? "standby" : "primary";
    has_primary = true;
  }
}

Error Config::tidyCMServers() {
  if (Global->EnableCM && CMServers.empty()) {
    logger::Info("cm enabled but cm_servers is empty, use db servers as cm servers");
    for (const auto& db : DBServers) {
      auto cm = std::make_shared<CMServer>();
      cm->User = db->User;
      cm->Group = db->Group;
      cm->UserPassword = db->UserPassword;
      cm->Host = db->Host;
      cm->SSHOption = db->SSHOption;  // the same login object, on purpose
      CMServers.push_back(std::move(cm));
    }
  }
  if (CMServers.empty()) return {};
  for (const auto& cm : CMServers) {
    if (Error err = cm->Tidy(*this)) return err;
  }
  for (size_t i = 0; i < CMServers.size(); ++i) CMServers[i]->Role = i == 0 ? "primary" : "standby";
  return {};
}

Result<int64_t> Config::getNodeID(int64_t node_id, const std::string& host) {
  initIDAllocators();
  auto it = nodeIDMap->find(host);
  if (node_id != 0) {
    if (it == nodeIDMap->end()) {
      (*nodeIDMap)[host] = node_id;
      return node_id;
    }
    if (it->second == node_id) return node_id;
    return Errorf("multiple node ids(%d,%d) for host %q", it->second, node_id, host);
  }
  if (it != nodeIDMap->end()) return it->second;
  const int64_t id = nodeIDAllocator->AllocID();
  (*nodeIDMap)[host] = id;
  return id;
}

Error DBServer::Tidy(Config& config) {
  if (!config.Global) return Error::New("tidy db server: the global section is missing");
  const Global& g = *config.Global;
  if (ID == 0) ID = config.AllocDBID();
  auto node = config.getNodeID(NodeID, Host);
  if (!node.ok()) return node.error();
  NodeID = *node;
  if (Error err = ReplaceLoopback(Host)) return err;

  if (HAIPs.empty()) {
    HAIPs = {Host};
  } else if (!util::IsContainString(HAIPs, Host)) {
    HAIPs.push_back(Host);
  }
  std::erase_if(HAIPs, [](const std::string& ip) { return ip.empty(); });

  const bool own_user = !User.empty();
  if (User.empty()) User = g.User;
  if (Group.empty()) Group = own_user ? User : g.Group;
  if (!UserPassword.empty()) {
    if (Error err = DecryptUserPassword(UserPassword, "db server", Host)) return err;
  } else {
    UserPassword = g.UserPassword;
  }
  if (DBPort == 0) DBPort = g.DBPort;
  if (BaseDir.empty()) BaseDir = fixdir("", "", g.BaseDir);
  if (CleanBase(BaseDir) == g.BaseDir) {
    BaseDir = g.BaseDir;
    AppDir = fixdir("app", g.AppDir, BaseDir);
    DataDir = fixdir("data", g.DataDir, BaseDir);
    LogDir = fixdir("log", g.LogDir, BaseDir);
    ToolDir = fixdir("tool", g.ToolDir, BaseDir);
  } else {
    BaseDir = CleanDir(BaseDir);
    AppDir = BaseDir + "/app";
    DataDir = BaseDir + "/data";
    LogDir = BaseDir + "/log";
    ToolDir = BaseDir + "/tool";
  }
  TmpDir = CleanDir(TrimOneSlash(BaseDir) + "/tmp");
  XLogDir = CleanDir(XLogDir);
  if (HAPort == 0) HAPort = DBPort + 1;
  if (AzName.empty()) AzName = std::string(kDefaultAzName);
  if (AzPriority == 0) AzPriority = kDefaultAzPriority;
  for (auto& [key, value] : DBConf) value = QuoteParam(value);
  SSHOption = fixSSHOpt(Host, SSHOption, g.SSHOption);
  return {};
}

Error CMServer::Tidy(Config& config) {
  if (!config.Global) return Error::New("tidy cm server: the global section is missing");
  const Global& g = *config.Global;
  if (ID == 0) ID = config.AllocCMID();
  auto node = config.getNodeID(NodeID, Host);
  if (!node.ok()) return node.error();
  NodeID = *node;
  if (Error err = ReplaceLoopback(Host)) return err;
  const bool own_user = !User.empty();
  if (User.empty()) User = g.User;
  if (Group.empty()) Group = own_user ? User : g.Group;
  if (!UserPassword.empty()) {
    if (Error err = DecryptUserPassword(UserPassword, "cm server", Host)) return err;
  } else {
    UserPassword = g.UserPassword;
  }
  if (Port == 0 && g.CMOption) Port = g.CMOption->CmServerPort;
  CMOption = g.CMOption;
  SSHOption = fixSSHOpt(Host, SSHOption, g.SSHOption);
  return {};
}

}  // namespace halyx::v1
