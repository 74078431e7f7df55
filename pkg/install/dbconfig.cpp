/*
 * Builds the parameters an instance gets before its first start. OptimizeGucFor is the main path:
 * it turns the host's memory into whole GB, settles the product version (dropping a "Vendor-"
 * prefix, else falling back to the closest supported one), reads that version's compiled-in
 * profile, parses it with ParseProfile and turns TOTAL_MEMORY formulas into MB sizes with
 * ExpandMemoryFormulas. It then fills empty profile values from MemoryTier and drops those still
 * empty. Each skip case logs and returns an empty map. The defaults, replication values and access
 * lines come separately from instance and cluster data.
 */
#include "pkg/install/dbconfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>

#include "embeds/embeds.h"
#include "internal/errx/gofmt.h"
#include "internal/platform/platform.h"
#include "internal/util/strings/strings.h"
#include "internal/util/version.h"
#include "pkg/check/recommend/recommend.h"

namespace halyx::install {
namespace {

// The seven memory-scaled parameters of a host with `g` GB, or none below 5 GB: a host of
// exactly 4 GB fits no tier, and the first tier's formulas would give it a zero buffer.
GucMap MemoryTier(int64_t g) {
  // Integer division truncates: at g=8 max_process_memory is 8*6/10=4 ("4GB") and shared_buffers
  // 16/10=1 ("1GB").
  auto gb = [](int64_t v) { return Sprintf("%dGB", v); };
  if (g >= 5 && g <= 8) {
    return {{"max_connections", "500"},
            {"max_prepared_transactions", "500"},
            {"max_process_memory", gb(g * 6 / 10)},
            {"shared_buffers", gb(g * 2 / 10)},
            {"work_mem", "16MB"},
            {"maintenance_work_mem", "512MB"},
            {"wal_buffers", "128MB"}};
  }
  // At g=32: max_process_memory 224/10=22GB, shared_buffers 64/10=6GB.
  if (g >= 9 && g <= 64) {
    return {{"max_connections", "1000"},
            {"max_prepared_transactions", "1000"},
            {"max_process_memory", gb(g * 7 / 10)},
            {"shared_buffers", gb(g * 2 / 10)},
            {"work_mem", "32MB"},
            {"maintenance_work_mem", "1GB"},
            {"wal_buffers", "512MB"}};
  }
  // At g=100: max_process_memory 80GB, shared_buffers 30GB.
  if (g > 64) {
    return {{"max_connections", "3000"},
            {"max_prepared_transactions", "3000"},
            {"max_process_memory", gb(g * 8 / 10)},
            {"shared_buffers", gb(g * 3 / 10)},
            {"work_mem", "64MB"},
            {"maintenance_work_mem", "2GB"},
            {"wal_buffers", "1GB"}};
  }
  // From OptimizeGucFor only g == 4 lands here, since smaller hosts return before the tier is
  // asked for.
  return {};
}

}  // namespace

// An empty or null document is no error and gives an empty map.
Result<GucMap> ParseProfile(std::string_view text) {
  GucMap out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return Errorf("parameter profile is not a mapping");
    // Each name mapped to the 1-based line where it first appeared, for the duplicate message.
    std::map<std::string, int> lines;
    for (const auto& item : root) {
      // Nested mappings or sequences as values are rejected; a null value is allowed.
      if (!item.first.IsScalar() || !(item.second.IsScalar() || item.second.IsNull())) {
        return Errorf("parameter profile: every name and value must be a text");
      }
      // The reader takes a key given twice silently (the last value); which of two values
      // was meant is not for the installer to guess.
      const int line = item.first.Mark().line + 1;
      auto [at, fresh] = lines.emplace(item.first.Scalar(), line);
      if (!fresh) {
        return Errorf("parameter profile: line %d: mapping key %q already defined at line %d",
                      static_cast<int64_t>(line), item.first.Scalar(),
                      static_cast<int64_t>(at->second));
      }
      // A null value becomes "", which OptimizeGucFor later fills from the memory tier or removes.
      out[item.first.Scalar()] = item.second.IsNull() ? "" : item.second.Scalar();
    }
  } catch (const std::exception& e) {
    // yaml-cpp reports syntax errors by throwing; they come back as an Error carrying its message.
    return Errorf("parameter profile: %s", e.what());
  }
  return out;
}

Error ExpandMemoryFormulas(GucMap& guc, int64_t g) {
  static constexpr std::string_view kMacro = "TOTAL_MEMORY";
  const std::string value = std::to_string(g);
  for (auto& [name, text] : guc) {
    // Values without the macro are left exactly as the profile wrote them.
    if (text.find(kMacro) == std::string::npos) continue;
    for (size_t at = text.find(kMacro); at != std::string::npos;
         at = text.find(kMacro, at + value.size())) {
      text.replace(at, kMacro.size(), value);
    }
    auto result = recommend::EvalFormula(text);
    if (!result.ok()) {
      return Errorf("parse formula '%s' of %s failed, error: %s", text, name,
                    result.error().Message());
    }
    // The formula's result counts as GB: 32*0.2=6.4 gives 6553.6 MB, truncated to 6553 and written
    // "6553MB".
    const double mb = std::trunc(*result * 1024);
    // A size the database cannot take is an error, never the formula's text or a negative.
    if (!std::isfinite(mb) || mb < 1 || mb > 9.0e15) {
      return Errorf("parameter %s: formula '%s' gives no positive size", name, text);
    }
    text = Sprintf("%dMB", static_cast<int64_t>(mb));
  }
  return {};
}

namespace {

std::vector<std::string> HAAddresses(const v1::DBServer& s) {
  // A server without HA addresses replicates over its host address alone.
  if (s.HAIPs.empty()) return {s.Host};
  return s.HAIPs;
}

}  // namespace

std::string wrapSingleQuote(const std::string& s) { return "'" + s + "'"; }

GucMap GetDefaultDNConfig(const clusterinfo::Instance& inst) {
  const v1::DBServer& s = *inst.DBServer;
  // Instance ID 2 gives "dn_2", which names the application and the per-instance log and audit
  // subdirectories.
  const std::string dn = "dn_" + std::to_string(inst.ID);
  return {
      {"local_bind_address", wrapSingleQuote(s.Host)},
      {"port", std::to_string(s.DBPort)},
      {"application_name", wrapSingleQuote(dn)},
      {"available_zone", wrapSingleQuote(s.AzName)},
      {"unix_socket_directory", wrapSingleQuote(s.TmpDir)},
      {"unix_socket_permissions", "0700"},
      {"log_file_mode", "0600"},
      {"ssl", "off"},
      {"ssl_cert_file", "'server.crt'"},
      {"ssl_key_file", "'server.key'"},
      {"ssl_ca_file", "'cacert.pem'"},
      {"log_directory", Sprintf("'%s/pg_log/%s'", s.LogDir, dn)},
      {"audit_directory", Sprintf("'%s/pg_audit/%s'", s.LogDir, dn)},
      {"listen_addresses", "'*'"},
      {"max_wal_senders", "16"},
  };
}

Result<GucMap> GetOptimizeGuc(clusterinfo::Instance& inst, const dbversion::VersionCfg& version) {
  // The memory comes from the instance, and the log lines go to the instance's own logger.
  auto kb = inst.GetKBMemory(Context::Background());
  if (!kb.ok()) return kb.error();
  return OptimizeGucFor(*kb, version, *inst.L());
}

Result<GucMap> OptimizeGucFor(int64_t total_kb, const dbversion::VersionCfg& cfg,
                              logger::Logger& lg) {
  // KB to whole GB, truncated: 16,000,000 KB is 15625 MB, then 15 GB.
  const int64_t g = total_kb / 1024 / 1024;
  if (g < 4) {
    lg.Infof("total memory(%dGB) is less than 4GB, use default db config", g);
    return GucMap{};
  }
  std::string version = cfg.Version;
  // A version written as "<Vendor>-3.0.3" is looked up as "3.0.3".
  if (const std::string prefix = cfg.Vendor + "-"; version.rfind(prefix, 0) == 0) {
    version = version.substr(prefix.size());
  }
  const auto& types = platform::Default().DBTypes;
  auto type = types.find(cfg.Vendor);
  if (type == types.end()) {
    logger::Warnf("not support db type: %s, use dafault db config", cfg.Vendor);
    return GucMap{};
  }
  const auto& supported = type->second.Versions;
  if (std::find(supported.begin(), supported.end(), version) == supported.end()) {
    // An empty answer means no supported version is close enough, so the defaults stand.
    std::string closest = util::FindClosestVersion(supported, version);
    if (closest.empty()) {
      lg.Warnf("not found recommended config for version %s, use dafault db config", version);
      return GucMap{};
    }
    lg.Warnf("not found recommended config for version %s, fallback to use %s recommended config",
             version, closest);
    version = closest;
  }
  auto text =
      embeds::ReadProfiles(Sprintf("profile/db/%s-%s.yaml", strings::ToLower(cfg.Vendor), version));
  if (!text.ok()) {
    // Only a missing profile falls back to defaults; any other read error is returned.
    if (embeds::IsNotExist(text.error())) {
      lg.Warnf("not found recommended config for version %s of %s, use dafault db config", version,
               cfg.Vendor);
      return GucMap{};
    }
    return text.error();
  }
  auto guc = ParseProfile(*text);
  if (!guc.ok()) return guc.error();
  if (Error err = ExpandMemoryFormulas(*guc, g); err) return err;

  // A profile name with an empty value takes the tier's value (a null shared_buffers at g=32 gets
  // "6GB"); tier names absent from the profile are never added, and non-empty profile values win.
  const GucMap tier = MemoryTier(g);
  for (auto it = guc->begin(); it != guc->end();) {
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    if (auto t = tier.find(it->first); t != tier.end()) {
      it->second = t->second;
      ++it;
    } else {
      // Never hand the tool an empty value ("max_connections="): leave the database's own.
      it = guc->erase(it);
    }
  }
  return guc;
}

std::string makeReplconninfo(const clusterinfo::Instance& local,
                             const clusterinfo::Instance& remote) {
  const v1::DBServer& l = *local.DBServer;
  const v1::DBServer& r = *remote.DBServer;
  // The flag depends on the remote's role, so each entry towards a cascade standby is marked.
  const bool cascade = strings::ToLower(r.Role) == "cascade_standby";
  std::vector<std::string> entries;
  for (const std::string& la : HAAddresses(l)) {
    for (const std::string& ra : HAAddresses(r)) {
      std::string e = Sprintf(
          "localhost=%s localport=%d localheartbeatport=%d localservice=%d remotehost=%s "
          "remoteport=%d remoteheartbeatport=%d remoteservice=%d",
          la, l.HAPort, l.DBPort + 5, l.DBPort + 4, ra, r.HAPort, r.DBPort + 5, r.DBPort + 4);
      if (cascade) e += " iscascade=true";
      entries.push_back(std::move(e));
    }
  }
  std::string joined;
  // Two local and two remote addresses give four comma-separated entries inside one pair of
  // quotes.
  for (size_t i = 0; i < entries.size(); i++) joined += (i ? "," : "") + entries[i];
  return wrapSingleQuote(joined);
}

GucMap GetReplConnInfoConfig(const clusterinfo::Instance& inst,
                             const clusterinfo::ClusterInfo& cluster) {
  std::vector<clusterinfo::InstancePtr> peers;
  const v1::DBServer& s = *inst.DBServer;
  // A cascade standby with an upstream replicates with its upstream first, then the primary; any
  // other instance lists its peers.
  if (strings::ToLower(s.Role) == "cascade_standby" && !s.UpstreamHost.empty()) {
    peers = {cluster.GetUpstream(inst), cluster.GetPrimary()};
  } else {
    peers = cluster.PeerInstances(inst.ID);
  }
  GucMap out;
  int n = 1;
  for (const auto& peer : peers) {
    // At most seven peers get a slot; later ones are ignored.
    if (n > 7) break;
    if (peer && peer->DBServer) out[Sprintf("replconninfo%d", n)] = makeReplconninfo(inst, *peer);
    // The counter moves on even when a peer is skipped, so each peer keeps the slot number of its
    // position.
    n++;
  }
  // The slots after the last peer are given an empty quoted value.
  for (; n <= 7; n++) out[Sprintf("replconninfo%d", n)] = "''";
  return out;
}

std::vector<std::string> GetInitialHbaConfig(const clusterinfo::ClusterInfo& cluster) {
  std::vector<std::string> lines;
  for (const auto& [host, node] : cluster.NodeMap) {
    if (!node) continue;
    for (const auto& [user, ln] : node->LogicNodeMap) {
      // Only users of database instances; a CM-only node has its fake one when CM is on,
      // and with CM off its user runs nothing that logs in.
      if (!ln || !ln->DBInst) continue;
      // Each qualifying logic node gives its user trusted access from the node's address and every
      // user sha256 access from it; two such logic nodes on one host repeat the "all" line.
      lines.push_back(Sprintf("host    all    %s    %s/32    %s", ln->User, node->Host, "trust"));
      lines.push_back(Sprintf("host    all    %s    %s/32    %s", "all", node->Host, "sha256"));
    }
  }
  return lines;
}

}  // namespace halyx::install
