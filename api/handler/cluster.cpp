// The cluster routes of the API: create, list, host check, candidate products, password
// encryption, the service's version and the per-cluster routes.
#include "api/logic/cluster/cluster.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "api/handler/body.h"
#include "api/handler/handler.h"
#include "api/handler/response.h"
#include "api/logic/cluster/shared.h"
#include "internal/clusterinfo/state.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/changes.h"
#include "internal/metadata/metadata.h"
#include "internal/platform/platform.h"
#include "internal/util/strings/strings.h"
#include "pkg/cluster/manager.h"
#include "pkg/uninstall/uninstall.h"
#include "pkg/version/version.h"

namespace halyx::handler {
namespace {

using Json = nlohmann::ordered_json;

const char kClusterConfigKey[] = "cluster_config";
const char kHostsKey[] = "hosts";
const Error errNotExist = Error::New("not exist");

struct Control {
  bool skip_check_os = false;
  bool skip_create_user = false;
  bool skip_launch_db = false;
  bool skip_rollback = false;
  std::string db_version;
  bool default_guc = false;
  std::string config_file;
  bool install_cm = false;
  std::string pkg;
};

struct CreateClusterRequest {
  Control control;
  std::shared_ptr<v1::Config> config;  // null when the request has none

  Json Dump() const {
    Json c = Json::object();
    c["skip_check_os"] = control.skip_check_os;
    c["skip_create_user"] = control.skip_create_user;
    c["skip_launch_db"] = control.skip_launch_db;
    c["skip_rollback"] = control.skip_rollback;
    c["db_version"] = control.db_version;
    c["default_guc"] = control.default_guc;
    c["config_file"] = control.config_file;
    c["install_cm"] = control.install_cm;
    c["pkg"] = control.pkg;
    Json j = Json::object();
    j["control"] = std::move(c);
    j["config"] = config ? v1::ToJSON(*config) : Json(nullptr);
    return j;
  }
};

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The last value whose key names `key` without regard to case; null when none.
const Json* Field(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameKey(it.key(), key)) found = &it.value();
  }
  return found && !found->is_null() ? found : nullptr;
}

Error BindBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Errorf("%s: want a boolean, got %s", key, v->type_name());
  out = v->get<bool>();
  return {};
}

// The same, moving the text out of the body, which is not used again.
Error TakeText(Json& obj, std::string_view key, std::string& out) {
  Json* v = const_cast<Json*>(Field(obj, key));
  if (!v) return {};
  if (!v->is_string()) return Errorf("%s: want a string, got %s", key, v->type_name());
  out = std::move(v->get_ref<std::string&>());
  return {};
}

Error BindText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Errorf("%s: want a string, got %s", key, v->type_name());
  out = v->get<std::string>();
  return {};
}

// Whether the client has gone: the long steps of a route stop there, answered (for the
// request log; nobody reads it) with code 3 and the context's error.
bool Abandoned(api::Ctx& c) {
  Error err = c.RequestContext().Err();
  if (!err) return false;
  fails(c, Wrap(err, "the client has gone"));
  return true;
}

// Answers a body that cannot be decoded: HTTP 400 with the code-2 envelope.
void BadBody(api::Ctx& c, const Error& err, const std::string& wrap, Json data = nullptr) {
  c.AbortWithStatus(400);
  failc(c, wrap.empty() ? err : Wrap(err, wrap), std::move(data));
}

Result<CreateClusterRequest> DecodeCreate(const Json& body) {
  CreateClusterRequest req;
  if (const Json* ctl = Field(body, "control")) {
    if (!ctl->is_object()) return Errorf("control: want an object, got %s", ctl->type_name());
    Control& c = req.control;
    for (auto [key, field] : {std::pair{"skip_check_os", &c.skip_check_os},
                              {"skip_create_user", &c.skip_create_user},
                              {"skip_launch_db", &c.skip_launch_db},
                              {"skip_rollback", &c.skip_rollback},
                              {"default_guc", &c.default_guc},
                              {"install_cm", &c.install_cm}}) {
      if (Error err = BindBool(*ctl, key, *field); err) return Wrap(err, "control");
    }
    for (auto [key, field] : {std::pair{"db_version", &c.db_version},
                              {"config_file", &c.config_file},
                              {"pkg", &c.pkg}}) {
      if (Error err = BindText(*ctl, key, *field); err) return Wrap(err, "control");
    }
  }
  if (const Json* cfg = Field(body, "config")) {
    auto config = std::make_shared<v1::Config>();
    if (Error err = v1::FromJSON(*cfg, *config); err) return Wrap(err, "config");
    req.config = std::move(config);
  }
  return req;
}

// Missing sections would be read by every later step.
Error CheckSections(const std::shared_ptr<v1::Config>& config) {
  if (!config) return Error::New("the request has no cluster configuration");
  if (!config->Global) return Error::New("the cluster configuration has no global section");
  for (const auto& s : config->DBServers) {
    if (!s) return Error::New("the cluster configuration has an empty entry in db_servers");
  }
  for (const auto& s : config->CMServers) {
    if (!s) return Error::New("the cluster configuration has an empty entry in cm_servers");
  }
  return {};
}

// No configuration needs more in one value, nor in the whole form, than these; past them a
// request could fill the store (each create keeps its form) and the hosts' files.
constexpr size_t kMaxValueBytes = size_t{64} << 10;
constexpr size_t kMaxFormBytes = size_t{1} << 20;

std::string FieldPath(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// The first text (value or key) of `j` longer than kMaxValueBytes, named by its path.
Error CheckValueBounds(const Json& j, const std::string& path) {
  auto too_long = [](const std::string& where, const char* what, size_t size) {
    return Errorf("%s: a %s of %d bytes, longer than the %d bytes a configuration %s may hold",
                  where, what, static_cast<uint64_t>(size), static_cast<uint64_t>(kMaxValueBytes),
                  what);
  };
  if (j.is_string()) {
    const size_t size = j.get_ref<const std::string&>().size();
    if (size > kMaxValueBytes) return too_long(path, "value", size);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key().size() > kMaxValueBytes) return too_long(path, "key", it.key().size());
      if (Error err = CheckValueBounds(it.value(), FieldPath(path, it.key())); err) return err;
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error err = CheckValueBounds(j[i], Sprintf("%s[%d]", path, static_cast<uint64_t>(i)));
          err)
        return err;
    }
  }
  return {};
}

size_t DumpSize(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// A form larger than kMaxFormBytes is refused, naming the part that holds the most of it:
// from the top, the largest member is followed down while it is an object or an array.
Error CheckFormBound(const Json& form, size_t size) {
  if (size <= kMaxFormBytes) return {};
  std::string path;
  const Json* at = &form;
  size_t at_size = size;
  for (;;) {
    const Json* largest = nullptr;
    std::string largest_path;
    size_t largest_size = 0;
    auto consider = [&](const Json& child, std::string child_path) {
      if (!child.is_object() && !child.is_array()) return;
      const size_t child_size = DumpSize(child);
      if (largest == nullptr || child_size > largest_size) {
        largest = &child;
        largest_path = std::move(child_path);
        largest_size = child_size;
      }
    };
    if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        consider(it.value(), FieldPath(path, it.key()));
      }
    } else {
      for (size_t i = 0; i < at->size(); ++i) {
        consider((*at)[i], Sprintf("%s[%d]", path, static_cast<uint64_t>(i)));
      }
    }
    if (largest == nullptr) break;
    at = largest;
    path = std::move(largest_path);
    at_size = largest_size;
  }
  std::string part = path.empty() ? std::string("the whole form") : path;
  return Errorf("%s: %d bytes of a form of %d bytes, more than the %d bytes a form may take", part,
                static_cast<uint64_t>(at_size), static_cast<uint64_t>(size),
                static_cast<uint64_t>(kMaxFormBytes));
}

// Every password and pass phrase of the configuration, whatever its depth, is stored only
// in the encrypted form.
Error encryptPasswords(v1::Config& config) { return v1::EncryptSecrets(config); }

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Go's atoi of the API: an unsigned decimal after trimming, else the default.
uint64_t atoi(std::string text, uint64_t def) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return def;
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  text = text.substr(b, e - b + 1);
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return def;
    if (v > (UINT64_MAX - static_cast<uint64_t>(ch - '0')) / 10) return def;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

// A name from the path that cannot address a stored cluster is never used as a path or a
// store key.
bool UsableName(const std::string& name) { return metadata::ValidateClusterName(name).ok(); }

// Whether the hosts hold what an install of the stored cluster made, as its record of host
// changes tells: a user it created, a directory it made or took over, a file in a home. A
// rolled-back install leaves none of these recorded. Unknown (no record, kept before records
// were, or one that cannot be read): nothing.
std::optional<bool> HostsHoldAnInstall(const std::string& name) {
  auto rec = metadata::GetHostChanges(name);
  if (!rec.ok() || !rec->has_value()) return std::nullopt;
  for (const auto& [host, change] : (*rec)->Hosts) {
    if (!change.Users.empty() || !change.Dirs.empty() || !change.Found.empty() ||
        !change.HomeFiles.empty()) {
      return true;
    }
  }
  return false;
}

// The refusal of a create of a stored name whose install failed, with what can work then,
// after the code's own text so that a reader matching that text still finds it: an override
// where the install changed no host or was rolled back; stop and uninstall first where the
// hosts hold an install of it (a failed launch, a failed override of an installed cluster);
// nothing after a refused override, whose status says that the cluster is as it was.
Error StoredNameExists(const std::string& name) {
  Error coded = errx::ErrClusterNameExists.WithArgs(name);
  auto status = logic::GetDeployStatus(name);
  if (!status.ok() || !*status || (*status)->Status != logic::kStatusFailed) return coded;
  const std::string& error = (*status)->Error;
  const bool refused = error.rfind("override refused", 0) == 0;
  std::optional<bool> held = HostsHoldAnInstall(name);
  if (!held) {
    // Without a record, what the status says of the hosts.
    if (error.find("the launch failed and is not rolled back") != std::string::npos) held = true;
  }
  if (held.value_or(false)) {
    if (refused) return coded;
    return errx::WrapRaw(coded, coded.Message() +
                                    " (its hosts hold what an install of it made: stop the "
                                    "cluster and uninstall it with delete_data and delete_user, "
                                    "then create it again)");
  }
  if (refused && !held) return coded;  // nothing is known of what its hosts hold
  return errx::WrapRaw(coded, coded.Message() +
                                  " (its install failed; a create with ?override=true "
                                  "retries it)");
}

v1::Config* KeptConfig(api::Ctx& c) {
  const std::any* v = c.Get(kClusterConfigKey);
  if (!v) return nullptr;
  auto p = std::any_cast<std::shared_ptr<v1::Config>>(v);
  return p ? p->get() : nullptr;
}

// How the routes reach the hosts: the factory RouteRegister was given, else SSH.
clusterinfo::ExecutorFactory Hosts(api::Ctx& c) {
  const std::any* v = c.Get(kHostsKey);
  if (!v) return {};
  auto* hosts = std::any_cast<clusterinfo::ExecutorFactory>(v);
  return hosts ? *hosts : clusterinfo::ExecutorFactory{};
}

// The first step of a route that changes the cluster or its hosts: the route's work claims
// the name for the rest of the chain, before the stored configuration is read, so that what
// runs under the claim is the cluster as it is stored now. An install still running would go
// on writing hosts and metadata under an uninstall or a removal and leave a cluster no route
// can reach; a start or stop would race the removal of the directories it uses.
api::HandlerFunc Claiming(logic::NameWork work) {
  return [work](api::Ctx& c) {
    logic::NameClaim claim(c.Param("cluster_name"), work);
    if (claim.Refused()) {
      failc(c, claim.Refused());
      return c.Abort();
    }
    c.Next();
  };
}

void checkClusterExist(api::Ctx& c) {
  std::string name = c.Param("cluster_name");
  if (!UsableName(name)) {
    failc(c, errx::ErrClusterNotFound.WithArgs(name));
    return c.Abort();
  }
  auto cfg = metadata::GetConfig(name);
  if (!cfg.ok()) {
    // A stored cluster whose file does not decode is answered as one that is not stored; its
    // error names the cluster and the file, and DELETE .../metadata still removes it. A file
    // the service could not read (no descriptor left, an I/O error) is the service's fault:
    // the same request passes once it has recovered.
    const Error& err = cfg.error();
    if (errx::Is(err, errx::ErrClusterNotFound) || errx::Is(err, errx::ErrUnmarshalConfig)) {
      failc(c, err);
    } else {
      fails(c, err);
    }
    return c.Abort();
  }
  c.Set(kClusterConfigKey, std::make_shared<v1::Config>(std::move(*cfg)));
}

void CreateClusterHandler(api::Ctx& c) {
  bool override_meta = c.Query("override") == "true";
  auto body = BodyObject(c);
  if (Abandoned(c)) return;
  if (!body.ok()) return BadBody(c, body.error(), "parse form failed");
  // Before a record is made of each server.
  if (const Json* cfg = Field(*body, "config"))
    if (Error err = v1::CheckServerCounts(*cfg); err) return failc(c, err);
  auto req = DecodeCreate(*body);
  *body = Json();  // the request holds what it needs of it
  if (!req.ok()) return BadBody(c, req.error(), "parse form failed");
  if (Error err = CheckSections(req->config); err) return failc(c, err);
  // Bounded before anything is stored or sent anywhere: values as submitted, the form as it
  // would be stored.
  if (Error err = CheckValueBounds(req->Dump(), ""); err) return failc(c, err);
  if (Error err = encryptPasswords(*req->config); err) return fails(c, err);
  {
    const Json dumped = req->Dump();
    if (Error err = CheckFormBound(dumped, DumpSize(dumped)); err) return failc(c, err);
  }
  std::string name = req->config->Global->ClusterName;
  // A create that names no cluster is given a free name now, so that its answer, its form
  // and its status all name the cluster that is installed.
  const bool generated = name.empty();
  if (generated) {
    auto claimed = logic::ClaimGeneratedName();
    if (!claimed.ok()) return fails(c, claimed.error());
    name = *claimed;
    req->config->Global->ClusterName = name;
  } else if (Error err = metadata::ValidateClusterName(name); err) {
    return failc(c, err);
  }
  logger::Debugf("request to create cluster %q", name);

  // Held until the install ends: a second create of this name meanwhile is refused, and so
  // is any other change of the cluster; nor does a create start under an uninstall.
  if (!generated) {
    if (auto held = logic::ClaimName(name, logic::NameWork::kCreate)) {
      if (*held == logic::NameWork::kCreate)
        return failc(c, errx::ErrClusterNameExists.WithArgs(name));
      return failc(c, logic::NameBusy(name, *held));
    }
  }
  bool started = false;
  struct Release {
    const std::string& name;
    const bool& started;
    ~Release() {
      if (!started) logic::ReleaseCreate(name);
    }
  } release{name, started};

  if (!override_meta && !generated) {
    auto exist = metadata::Exist(name);
    if (!exist.ok()) return fails(c, exist.error());
    if (*exist) return failc(c, StoredNameExists(name));
  }
  // The form as submitted, passwords encrypted, before completion changes the configuration.
  std::string form = req->Dump().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A refused request leaves the store as it was, so refused requests cannot fill it; only a
  // name the service already keeps records for has its form replaced, as the front end may
  // read it back to show what was last submitted.
  auto refuse = [&](const Error& err) {
    auto kept = logic::HasDeployRecords(name);
    if (kept.ok() && *kept) {
      if (Error serr = logic::SaveDeployForm(name, form); serr)
        return fails(c, Wrap(serr, "save deploy form"));
    }
    failc(c, err);
  };
  if (Error err = req->config->Tidy(); err) return refuse(err);
  if (Abandoned(c)) return;
  if (Error err = req->config->Validate(v1::ValidateOption{true, false}); err) return refuse(err);
  // Nothing is started for a client that is no longer there to learn of it.
  if (Abandoned(c)) return;
  const Control& ctl = req->control;
  if (!ctl.pkg.empty() && !PathExists(ctl.pkg))
    return refuse(Errorf("not found file: %s", ctl.pkg));
  if (Error err = logic::SaveDeployForm(name, form); err)
    return fails(c, Wrap(err, "save deploy form"));

  install::Option opt;
  opt.ConfigFile = ctl.config_file;
  opt.PkgPath = ctl.pkg;
  opt.PkgVersion = ctl.db_version;
  opt.SkipCheckOS = ctl.skip_check_os;
  opt.SkipCreateUser = ctl.skip_create_user;
  opt.SkipRollback = ctl.skip_rollback;
  opt.SkipLaunchDB = ctl.skip_launch_db;
  opt.InstallCm = ctl.install_cm;
  opt.DefaultGuc = ctl.default_guc;
  opt.AssumeYes = true;
  opt.PersistMetaOnError = true;
  opt.OverrideMeta = override_meta;
  // The claim passes to the install, which releases it when it ends or fails to start.
  started = true;
  if (Error err = logic::AsyncInstallCluster(name, req->config, std::move(opt), Hosts(c)); err) {
    // A generated name is told even so: its "failed" status is stored under it.
    Json data = nullptr;
    if (generated) data = Json{{"cluster_name", name}};
    // A create beside it that took the host and user first fails here too: the check ran
    // again while the configuration was saved.
    return fails(c, err, std::move(data));
  }
  Json data = Json::object();
  data["status"] = "submitted";
  data["cluster_name"] = name;
  ok(c, std::move(data));
}

void GetClustersHandler(api::Ctx& c) {
  std::string order = strings::ToLower(c.Query("order_by"));
  if (order != "name" && order != "time") order = "time";
  uint64_t page = atoi(c.Query("page"), 1);
  uint64_t size = atoi(c.Query("page_size"), 5);
  auto list = logic::List(order, page, size);
  if (!list.ok()) return fails(c, list.error());
  Json items = Json::array();
  for (const auto& item : list->Items) items.push_back(item.ToJSON());
  Json data = Json::object();
  data["total"] = list->Total;
  data["list"] = std::move(items);
  ok(c, std::move(data));
}

void CheckOSHandler(api::Ctx& c) {
  auto detail = [](const std::string& text) {
    Json d = Json::object();
    d["detail"] = text;
    return d;
  };
  bool override_meta = c.Query("override") == "true";
  auto body = BodyObject(c);
  if (Abandoned(c)) return;
  if (!body.ok()) return BadBody(c, body.error(), "parse form failed", detail(""));
  if (Error err = v1::CheckServerCounts(*body); err) return failc(c, err, detail(""));
  auto config = std::make_shared<v1::Config>();
  Error bound = v1::FromJSON(*body, *config);
  *body = Json();
  if (bound) return BadBody(c, bound, "parse form failed", detail(""));
  if (Error err = CheckSections(config); err) return failc(c, err, detail(""));
  {
    const Json dumped = v1::ToJSON(*config);
    if (Error err = CheckValueBounds(dumped, ""); err) return failc(c, err, detail(""));
    if (Error err = CheckFormBound(dumped, DumpSize(dumped)); err) return failc(c, err, detail(""));
  }
  if (Error err = encryptPasswords(*config); err) return fails(c, err, detail(""));
  if (Error err = config->Tidy(); err) return failc(c, err, detail(""));
  if (Abandoned(c)) return;
  if (Error err = config->Validate(v1::ValidateOption{false, false}); err)
    return failc(c, err, detail(""));
  if (Abandoned(c)) return;
  if (!override_meta) {
    const std::string& name = config->Global->ClusterName;
    auto exist = metadata::Exist(name);
    if (!exist.ok()) return fails(c, exist.error(), detail(""));
    if (*exist) return failc(c, errx::ErrClusterNameExists.WithArgs(name), detail(""));
  }
  logic::CheckOSResult r = logic::CheckOS(config);
  if (!r.Err.ok()) return failc(c, r.Err, detail(r.Log));
  ok(c);
}

void CandidateHandler(api::Ctx& c) {
  Json data = Json::object();
  for (const auto& [name, type] : platform::Default().DBTypes) data[name] = type;
  ok(c, std::move(data));
}

void EncryptHandler(api::Ctx& c) {
  std::string text;
  {
    // Only the text is kept: the rest of the body is freed before the work starts.
    auto body = BodyObject(c);
    if (Abandoned(c)) return;
    if (!body.ok()) return BadBody(c, body.error(), "");
    if (Error err = TakeText(*body, "text", text); err) return BadBody(c, err, "");
  }
  // A text that passes as it is may need escaping; it is its own answer.
  if (text.empty() || encrypt::IsEncrypted(text)) {
    Json data = Json::object();
    data["cipher"] = std::move(text);
    return ok(c, std::move(data));
  }
  // Anything else is encrypted straight into the answer: beside the text, the one copy of a
  // value that may be several times the size of the body.
  Error err = okText(c, "cipher", encrypt::EncryptedSize(text.size()), [&](std::string& out) {
    return encrypt::AppendEncrypted(text, out, c.RequestContext());
  });
  if (err && !Abandoned(c)) fails(c, err);
}

void VersionHandler(api::Ctx& c) {
  Json data = Json::object();
  data["version"] = version::VersionText();
  data["commit"] = version::GitHash;
  data["build_time"] = version::BuildDate;
  ok(c, std::move(data));
}

void GetCluserDeployStatusHandler(api::Ctx& c) {
  std::string name = c.Param("cluster_name");
  if (!UsableName(name)) return failc(c, errNotExist);
  auto status = logic::GetDeployStatus(name);
  if (!status.ok()) return fails(c, status.error());
  if (!*status) return failc(c, errNotExist);
  ok(c, (*status)->ToJSON());
}

void GetClusterDeployFormHandler(api::Ctx& c) {
  std::string name = c.Param("cluster_name");
  // A name that cannot be a store key has no form, as a name never created has none.
  if (!UsableName(name)) return ok(c, Json(""));
  auto form = logic::GetDeployForm(name);
  if (!form.ok()) return fails(c, form.error());
  ok(c, Json(*form));
}

void GetClusterConfigHandler(api::Ctx& c) { ok(c, v1::ToJSON(*KeptConfig(c))); }

// Roles refreshed and the state read in one reading of every instance. Queries of one
// cluster that arrive while one runs share its answer; one stops when every client waiting
// for it has gone.
void GetClusterStateHandler(api::Ctx& c) {
  v1::Config* cfg = KeptConfig(c);
  clusterinfo::ExecutorFactory hosts = Hosts(c);
  auto answer = logic::Shared(c.RequestContext(), c.Param("cluster_name"),
                              [cfg, &hosts](const Context& ctx) -> logic::SharedAnswer {
                                auto mgr = cluster::NewManager(cfg, nullptr, hosts);
                                if (!mgr.ok()) return mgr.error();
                                auto state = (*mgr)->Cinfo->RefreshAndQueryState(ctx);
                                if (!state.ok()) return state.error();
                                return clusterinfo::ToJSON(*state);
                              });
  if (!answer.ok()) return fails(c, answer.error());
  ok(c, *answer);
}

void GetClusterVersionHandler(api::Ctx& c) {
  auto v = metadata::GetVersion(c.Param("cluster_name"));
  if (!v.ok()) return fails(c, v.error());
  ok(c, dbversion::ToJSON(*v));
}

template <class F>
void Operate(api::Ctx& c, F run) {
  auto mgr = cluster::NewManager(KeptConfig(c), nullptr, Hosts(c));
  if (!mgr.ok()) return fails(c, mgr.error());
  cluster::StartOption start{c.Query("host"), {}, false};
  if (Error err = run(**mgr, start); err) return fails(c, err);
  ok(c);
}

void StartClusterHandler(api::Ctx& c) {
  Operate(c, [](cluster::Manager& m, cluster::StartOption& o) {
    return m.Start(Context::Background(), o);
  });
}

void StopClusterHandler(api::Ctx& c) {
  Operate(c, [](cluster::Manager& m, cluster::StartOption& o) {
    cluster::StopOption stop{o.Host, o.Timeout};
    return m.Stop(Context::Background(), stop);
  });
}

void RestartClusterHandler(api::Ctx& c) {
  Operate(c, [](cluster::Manager& m, cluster::StartOption& o) {
    return m.Restart(Context::Background(), cluster::RestartOption{&o});
  });
}

void UninstallClusterHandler(api::Ctx& c) {
  auto body = BodyObject(c);
  if (Abandoned(c)) return;
  if (!body.ok()) return BadBody(c, body.error(), "");
  uninstall::Option opt;
  if (Error err = BindBool(*body, "delete_data", opt.RemoveData); err) return BadBody(c, err, "");
  if (Error err = BindBool(*body, "delete_user", opt.RemoveUser); err) return BadBody(c, err, "");
  opt.ClusterName = c.Param("cluster_name");
  opt.Cfg = KeptConfig(c);
  opt.SkipConfirm = true;
  std::vector<std::string> notes;
  opt.Notes = &notes;
  // A failed run's notes say what it did and what it left, as a finished run's do.
  if (Error err = uninstall::Uninstall(opt, Hosts(c)); err) {
    if (notes.empty()) return fails(c, err);
    return fails(c, err, nlohmann::ordered_json{{"notes", notes}});
  }
  if (Error err = logic::ForgetDeployRecords(opt.ClusterName); err)
    logger::Warnf("%s", err.Message());
  if (notes.empty()) return ok(c);
  ok(c, nlohmann::ordered_json{{"notes", notes}});
}

// Without reading the configuration: one that cannot be read is removed too, and nothing on
// the hosts is touched. A name with no stored cluster has only its deploy records forgotten
// (a create that stored none); not found when it had none either.
void DeleteClusterMetadataHandler(api::Ctx& c) {
  const std::string name = c.Param("cluster_name");
  if (!UsableName(name)) return failc(c, errx::ErrClusterNotFound.WithArgs(name));
  auto stored = metadata::Exist(name);
  if (!stored.ok()) return failc(c, stored.error());
  if (*stored) {
    if (Error err = metadata::Remove(name); err) return fails(c, err);
  }
  bool had = false;
  Error forgot = logic::ForgetDeployRecords(name, &had);
  if (!*stored) {
    if (forgot) return fails(c, forgot);
    if (!had) return failc(c, errx::ErrClusterNotFound.WithArgs(name));
  } else if (forgot) {
    logger::Warnf("%s", forgot.Message());
  }
  ok(c);
}

}  // namespace

void RouteRegister(api::RouterGroup& group, clusterinfo::ExecutorFactory hosts) {
  api::RouterGroup api = group;
  if (hosts) api = group.Group("", {[hosts](api::Ctx& c) { c.Set(kHostsKey, hosts); }});
  api.GET("/ping", PingHandler);
  api.POST("/clusters", CreateClusterHandler);
  api.GET("/clusters", GetClustersHandler);
  api.POST("/clusters/checkos", CheckOSHandler);
  api.GET("/candidate", CandidateHandler);
  api.POST("/encrypt", EncryptHandler);
  api.GET("/version", VersionHandler);
  const std::string one = "/clusters/:cluster_name";
  api.GET(one + "/deploystatus", GetCluserDeployStatusHandler);
  api.GET(one + "/deployform", GetClusterDeployFormHandler);
  auto stored = [&](const char* method, const std::string& path, api::HandlerFunc h) {
    api.Handle(method, one + path, {checkClusterExist, std::move(h)});
  };
  stored("GET", "/config", GetClusterConfigHandler);
  stored("GET", "/state", GetClusterStateHandler);
  stored("GET", "/version", GetClusterVersionHandler);
  auto changing = [&](const char* method, const std::string& path, logic::NameWork work,
                      api::HandlerFunc h) {
    api.Handle(method, one + path, {Claiming(work), checkClusterExist, std::move(h)});
  };
  changing("PUT", "/start", logic::NameWork::kStart, StartClusterHandler);
  changing("PUT", "/stop", logic::NameWork::kStop, StopClusterHandler);
  changing("PUT", "/restart", logic::NameWork::kRestart, RestartClusterHandler);
  changing("DELETE", "/uninstall", logic::NameWork::kUninstall, UninstallClusterHandler);
  api.Handle("DELETE", one + "/metadata",
             {Claiming(logic::NameWork::kRemoveMetadata), DeleteClusterMetadataHandler});
}

}  // namespace halyx::handler
