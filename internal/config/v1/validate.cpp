// Validation of a completed configuration: the first problem found is returned.
//
// Besides the documented rule sets, `ValidateNames` refuses OS users, groups and parameter
// names that would otherwise reach host commands and configuration files unchecked, and
// the path rules also cover every directory derived for a server and the jump-host depth.

#include "internal/util/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "hack/hack.h"
#include "internal/config/v1/config.h"
#include "internal/config/v1/osname.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/logger/logger.h"
#include "internal/util/net.h"
#include "internal/util/password/password.h"
#include "internal/util/path.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"

namespace halyx::v1 {
namespace {

// Validate compares the cluster name against these entries exactly, so case matters: "status" is
// refused while "Status" passes. A listed name is rejected with ErrReservedClusterName before any
// other name rule runs.
const std::vector<std::string> reservedClusterNames = {
    "checkos",
    "install",
    "ls",
    "download",
    "encrypt",
    "env",
    "exec",
    "register",
    "self",
    "upgrade",
    "template",
    "uninstall",
    "docs",
    "distribute",
    "candidate",
    "faliover",
    "switchover",
    "disable-autostart",
    "enable-autostart",
    "install-tavrix",
    "install-plugin",
    "refresh",
    "start",
    "stop",
    "status",
    "restart",
    "scale-out",
    "scale-in",
    "shell",
    "show-config",
    "show-guc",
    "show-hba",
    "modify-comment",
    "set-guc",
    "set-hba",
    "rm-hba",
};

// Both bounds are inclusive in ValidatePort: 1024 and 65534 pass, while 1023, 65535 and any
// negative value are refused.
constexpr int64_t kMinDBPort = 1024;
constexpr int64_t kMaxDBPort = 65534;

// Callers skip loopback hosts before asking this, so it only decides whether a host, HA address or
// upstream is a literal IPv4 or IPv6 address; a host name such as db-2 fails.
bool IsIP(std::string_view host) { return util::IsIPv4(host) || util::IsIPv6(host); }

// The name rules below keep the code of an invalid name (4017) but say what each allows,
// which is not what the cluster-name text says.
const errx::Errx& ErrInvalidOSName() {
  // Built once on first use. It reuses the code of errx::ErrInvalidName, so errx::Is matches it
  // against that error while the text describes the OS-name rule; WithArgs fills the %s with the
  // rejected name.
  static const errx::Errx err{
      errx::ErrInvalidName.Code,
      "invalid name '%s', an OS user or group name should start with a lower-case letter or "
      "underscore (_) and contain only lower-case letters, numbers, underscore (_) and hyphen "
      "(-), at most 32 characters"};
  return err;
}

// Same code as ErrInvalidOSName, with a text for the rule that CheckParamNames enforces.
const errx::Errx& ErrInvalidParamName() {
  static const errx::Errx err{errx::ErrInvalidName.Code,
                              "invalid name '%s', a parameter name should only contain "
                              "alphabets, numbers, underscore (_), and dot (.)"};
  return err;
}

// An empty name is accepted here and only a non-empty one must pass IsValidOSName. The error is
// wrapped with the field, e.g. "global.user" or "10.0.0.2.group".
Error CheckOSName(const std::string& name, const std::string& field) {
  if (name.empty() || IsValidOSName(name)) return {};
  return Wrap(ErrInvalidOSName().WithArgs(name), field);
}

// Only keys are checked, never values. FullMatch with '+' needs the whole key to be one or more
// letters, digits, underscores or dots, so an empty key, "a=b", "x y" and "max-conn" are all
// refused; the first bad key in map order is reported.
Error CheckParamNames(const std::map<std::string, std::string>& params, const std::string& field) {
  static const RE2 kParamName("[A-Za-z0-9_.]+");
  for (const auto& [key, value] : params) {
    if (!RE2::FullMatch(key, kParamName)) return Wrap(ErrInvalidParamName().WithArgs(key), field);
  }
  return {};
}

// One jump host at most: the executor dials one, and nothing deeper is walked.
Error CheckJumpHosts(const SSHOptionPtr& option) {
  // A null option or one without a proxy passes; a proxy whose own Proxy is set is refused, and
  // the message names the first jump host's Host.
  if (option && option->Proxy && option->Proxy->Proxy) {
    return Errorf("jump host %s has a jump host of its own, only one jump host is supported",
                  option->Proxy->Host);
  }
  return {};
}

Error CheckDir(const std::string& dir) {
  // util::ValidatePath's rules run before anything else, then an empty dir passes, then the
  // absolute and comma rules apply. Example: "opt/tool" gets ErrRelativeDir and "/opt/a,b" gets
  // ErrInvalidDirChars.
  if (Error err = util::ValidatePath(dir)) return err;
  if (dir.empty()) return {};
  if (dir.front() != '/') return errx::ErrRelativeDir.WithArgs(dir);
  if (dir.find(',') != std::string::npos) return errx::ErrInvalidDirChars.WithArgs(dir);
  return {};
}

// Plain, uncoded error naming the list and index, e.g. "db_servers[3] is empty"; the index is cast
// to int64_t for the %d format.
Error NilServer(std::string_view list, size_t i) {
  return Errorf("%s[%d] is empty, a server is expected", list, static_cast<int64_t>(i));
}

// The cluster static configuration file that the install writes on every host has room
// for 7 peers per instance and 3 addresses per list, and 1024 bytes per directory; a
// configuration beyond that must be refused here, before an install changes anything,
// not half-way through the set-up when the file is made.
constexpr size_t kStaticMaxPeers = 7;
constexpr size_t kStaticMaxAddresses = 3;
constexpr size_t kStaticDirLen = 1024;

// Counts bytes, not characters: a 1024-byte dir passes and a 1025-byte one is refused, with what
// naming the server and field.
Error CheckStaticDir(const std::string& what, const std::string& dir) {
  if (dir.size() <= kStaticDirLen) return {};
  return Errorf("%s is %d bytes long, the cluster static configuration file holds at most %d", what,
                static_cast<int64_t>(dir.size()), static_cast<int64_t>(kStaticDirLen));
}

Error CheckStaticFileLimits(const Config& c) {
  // Seven peers per instance plus the instance itself allow kStaticMaxPeers + 1 = 8 db servers;
  // nine fail with a plain error.
  if (c.DBServers.size() > kStaticMaxPeers + 1) {
    return Errorf(
        "at most %d db servers fit the cluster static configuration file (%d peers per "
        "instance), got %d",
        static_cast<int64_t>(kStaticMaxPeers + 1), static_cast<int64_t>(kStaticMaxPeers),
        static_cast<int64_t>(c.DBServers.size()));
  }
  for (const auto& s : c.DBServers) {
    // The instance's list holds ha_ips as written, the CM agent's list the host and the
    // ha_ips without repeats.
    std::set<std::string> agent(s->HAIPs.begin(), s->HAIPs.end());
    agent.insert(s->Host);
    size_t n = std::max(s->HAIPs.size(), agent.size());
    if (n > kStaticMaxAddresses) {
      return Errorf(
          "db server %s: at most %d replication addresses (host and ha_ips) fit the cluster "
          "static configuration file, got %d",
          s->Host, static_cast<int64_t>(kStaticMaxAddresses), static_cast<int64_t>(n));
    }
    // Pairs a field label with a pointer into the server, so one loop checks both data_dir and
    // xlog_dir and names the one that fails.
    for (const auto& [what, dir] :
         {std::pair{"data_dir", &s->DataDir}, {"xlog_dir", &s->XLogDir}}) {
      if (Error err = CheckStaticDir(Sprintf("db server %s: %s", s->Host, what), *dir)) {
        return err;
      }
    }
  }
  // The global cm_option.dir and each CM server's own cm_option.dir get the same limit; CM servers
  // without a CMOption are skipped.
  if (c.Global && c.Global->CMOption) {
    if (Error err = CheckStaticDir("cm_option.dir", c.Global->CMOption->Dir)) return err;
  }
  for (const auto& s : c.CMServers) {
    if (!s->CMOption) continue;
    if (Error err =
            CheckStaticDir(Sprintf("cm server %s: cm_option.dir", s->Host), s->CMOption->Dir)) {
      return err;
    }
  }
  return {};
}

// The directories an uninstall removes whole must be ones it may remove: a cluster whose
// app_dir is /usr/local could be installed but never uninstalled safely. A temporary
// directory of exactly /tmp is shared, not removed (only the user's files in it go).
Error CheckSystemDirs(const Config& c) {
  // Empty directories are skipped. The tmp flag exempts only a path that cleans to exactly /tmp,
  // so "/tmp" passes while "/var/tmp" still goes to RefuseSystemDir; any refusal is wrapped with
  // the field label.
  auto check = [](const std::string& field, const std::string& dir, bool tmp) -> Error {
    if (dir.empty() || (tmp && util::CleanPath(dir) == "/tmp")) return {};
    return Wrap(util::RefuseSystemDir(dir), field);
  };
  // Entries hold a field label, a directory and whether it is a tmp_dir. All are collected first
  // and then checked in insertion order, so global directories are reported before any server's.
  std::vector<std::tuple<std::string, std::string, bool>> dirs;
  auto add_server = [&](const std::string& prefix, const std::string& app, const std::string& data,
                        const std::string& log, const std::string& tool, const std::string& tmp) {
    dirs.insert(dirs.end(), {{prefix + "app_dir", app, false},
                             {prefix + "data_dir", data, false},
                             {prefix + "log_dir", log, false},
                             {prefix + "tool_dir", tool, false},
                             {prefix + "tmp_dir", tmp, true}});
  };
  // Global is dereferenced without a check because Validate has already returned when it is null.
  const Global& g = *c.Global;
  add_server("", g.AppDir, g.DataDir, g.LogDir, g.ToolDir, g.TmpDir);
  if (g.CMOption) dirs.emplace_back("cm_option.dir", g.CMOption->Dir, false);
  for (const auto& s : c.DBServers) {
    add_server(Sprintf("db server %s: ", s->Host), s->AppDir, s->DataDir, s->LogDir, s->ToolDir,
               s->TmpDir);
  }
  for (const auto& s : c.CMServers) {
    if (s->CMOption) {
      dirs.emplace_back(Sprintf("cm server %s: cm_option.dir", s->Host), s->CMOption->Dir, false);
    }
  }
  for (const auto& [field, dir, tmp] : dirs) {
    if (Error err = check(field, dir, tmp)) return err;
  }
  return {};
}

}  // namespace

// Runs the structural checks first, then each rule set in a fixed order, then the system-directory
// and static-file limits, and returns the first error. Some rule sets change the configuration:
// ValidateIP clears a standby's upstream and ValidateRole lowers roles, so a caller holds a
// normalised configuration after a pass.
Error Config::Validate(const ValidateOption& option) {
  if (!Global || Global->ClusterName.empty()) return errx::ErrEmptyClusterName;
  const std::string& name = Global->ClusterName;
  if (util::IsContainString(reservedClusterNames, name)) {
    return errx::ErrReservedClusterName.WithArgs(name);
  }
  // The name becomes a directory of the metadata store: "." and ".." would address the
  // store itself or its parent.
  if (Error err = util::ValidateName(name)) return err;
  // util::ValidateName already refuses names such as "../x"; the bare "." and ".." are refused
  // here with ErrInvalidName.
  if (name == "." || name == "..") return errx::ErrInvalidName.WithArgs(name);
  if (DBServers.empty()) return errx::ErrNoDBServer;
  if (DBServers.size() > kMaxDBServers) return errx::ErrTooManyDBServers;
  // Null entries are refused before any rule set runs, because every rule set and both final
  // checks dereference each server pointer without a check.
  for (size_t i = 0; i < DBServers.size(); ++i) {
    if (!DBServers[i]) return NilServer("db_servers", i);
  }
  for (size_t i = 0; i < CMServers.size(); ++i) {
    if (!CMServers[i]) return NilServer("cm_servers", i);
  }
  using RuleSet = Error (Config::*)(const ValidateOption&);
  // Order decides which error is reported. ValidateIP runs before ValidateRole lowers roles, so a
  // role written "Primary" fails there as ErrNoPrimary instead of being accepted.
  static constexpr RuleSet kRuleSets[] = {
      &Config::ValidateNames, &Config::ValidateUser,     &Config::ValidateCM,
      &Config::ValidatePort,  &Config::ValidateIP,       &Config::ValidatePath,
      &Config::ValidateRole,  &Config::ValidatePassword, &Config::ValidateAz,
  };
  for (RuleSet rule : kRuleSets) {
    if (Error err = (this->*rule)(option)) return err;
  }
  // These run only after every rule set has passed, so syntax errors in a path are reported before
  // system-directory or size problems for the same field.
  if (Error err = CheckSystemDirs(*this)) return err;
  return CheckStaticFileLimits(*this);
}

Error Config::ValidateNames(const ValidateOption&) {
  // Global user and group are checked before any server. Each CM server adds its cm_option beside
  // the global one, and parameter names in all cm_options are checked only after every OS name has
  // passed.
  if (Error err = CheckOSName(Global->User, "global.user")) return err;
  if (Error err = CheckOSName(Global->Group, "global.group")) return err;
  for (const auto& s : DBServers) {
    if (Error err = CheckOSName(s->User, s->Host + ".user")) return err;
    if (Error err = CheckOSName(s->Group, s->Host + ".group")) return err;
    if (Error err = CheckParamNames(s->DBConf, s->Host + ".db_conf")) return err;
  }
  std::vector<std::pair<CMOptionPtr, std::string>> cm_options = {
      {Global->CMOption, "global.cm_option"}};
  for (const auto& s : CMServers) {
    if (Error err = CheckOSName(s->User, "cm " + s->Host + ".user")) return err;
    if (Error err = CheckOSName(s->Group, "cm " + s->Host + ".group")) return err;
    cm_options.emplace_back(s->CMOption, "cm " + s->Host + ".cm_option");
  }
  for (const auto& [opt, field] : cm_options) {
    if (!opt) continue;
    if (Error err = CheckParamNames(opt->CmServerConf, field + ".cm_server_conf")) return err;
    if (Error err = CheckParamNames(opt->CmAgentConf, field + ".cm_agent_conf")) return err;
  }
  logger::Debug("name validation pass");
  return {};
}

Error Config::ValidateUser(const ValidateOption& option) {
  // Root is refused whether or not ValidateUserExist is set; the message shows user and group,
  // e.g. [root:omm].
  if (Global->User == "root" || Global->Group == "root") {
    return errx::ErrUserOrGroupIsRoot.WithArgs(Global->User, Global->Group);
  }
  // Without ValidateUserExist the metadata store is never consulted.
  if (!option.ValidateUserExist) return {};
  IMeta* meta = GetIMeta();
  if (meta == nullptr) {
    return errx::Internal(Error::New("stored clusters cannot be read: no metadata store"));
  }
  // Not reading them is the service's own failure, never the configuration's.
  auto stored = meta->GetStoredUses();
  if (!stored.ok()) return errx::Internal(stored.error());
  // With no stored clusters nothing can collide.
  if (stored->empty()) return {};
  // (host as an address value, user) -> name of the stored cluster that uses it. In the
  // service a create of a stored name replaces that cluster, so its own servers alone are
  // not in the way; every other cluster still is.
  std::map<std::pair<std::string, std::string>, std::string> used;
  // Read once, so the whole loop sees one value of the service-mode flag.
  const bool replacing = hack::DaemonMode.load();
  for (const auto& use : *stored) {
    if (replacing && use->Name == Global->ClusterName) continue;
    // An unreadable stored cluster still adds whatever HostUsers it carries; a warning is appended
    // only when the caller passed a Warnings vector.
    if (!use->Unreadable.empty() && option.Warnings != nullptr) {
      option.Warnings->push_back(
          use->FromRecord
              ? Sprintf("stored cluster %q cannot be read (%s): the hosts and users of its "
                        "install record are checked instead",
                        use->Name, use->Unreadable)
              : Sprintf("stored cluster %q cannot be read (%s) and has no readable install "
                        "record: its hosts and users are not checked",
                        use->Name, use->Unreadable));
    }
    for (const auto& [host, user] : use->HostUsers)
      used[{util::CanonicalIP(host), user}] = use->Name;
  }
  // Only db servers' host and user pairs are compared, and the first match is reported with the
  // stored cluster's name.
  for (const auto& s : DBServers) {
    auto it = used.find({util::CanonicalIP(s->Host), s->User});
    if (it != used.end()) return errx::ErrUserInUse.WithArgs(s->User, s->Host, it->second);
  }
  return {};
}

Error Config::ValidateCM(const ValidateOption&) {
  if (!Global->EnableCM) return {};
  if (CMServers.size() < 2) return errx::ErrTooFewCMServers;
  // With exactly two CM servers, a db server whose enable_dcf equals on after surrounding single
  // quotes are stripped is refused. Both "'on'" and "on" match, but "ON" does not.
  if (CMServers.size() == 2) {
    for (const auto& s : DBServers) {
      auto it = s->DBConf.find("enable_dcf");
      if (it == s->DBConf.end()) continue;
      std::string_view v = it->second;
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      if (v == "on") return errx::ErrDCFWithTwoCMServers;
    }
  }
  return {};
}

Error Config::ValidatePort(const ValidateOption&) {
  std::vector<int64_t> ports;
  // A port of 0 counts as unset and is not range-checked.
  if (Global->DBPort != 0) ports.push_back(Global->DBPort);
  for (const auto& s : DBServers) {
    if (s->DBPort != 0) ports.push_back(s->DBPort);
  }
  for (int64_t port : ports) {
    if (port < kMinDBPort || port > kMaxDBPort) return errx::ErrInvalidDBPort.WithArgs(port);
  }
  logger::Debug("port validation pass");
  return {};
}

Error Config::ValidateIP(const ValidateOption&) {
  // If several servers claim primary, the last one's host is kept and ValidateRole later reports
  // the duplicates. The role is compared exactly as written because ValidateRole has not lowered
  // it yet.
  std::string primary;
  bool found = false;
  for (const auto& s : DBServers) {
    if (s->Role == "primary") {
      primary = s->Host;
      found = true;
    }
  }
  if (!found || primary.empty()) return errx::ErrNoPrimary;
  // Computed once for the upstream lookups below.
  const std::vector<std::string> hosts = Hosts();
  for (const auto& s : DBServers) {
    // A loopback host skips every address check for that server, including its ha_ips and
    // upstream.
    if (util::IsLoopbackAddr(s->Host)) continue;
    if (!IsIP(s->Host)) return errx::ErrInvalidHostIP.WithArgs(s->Host);
    // Replication addresses go into the database's configuration as written.
    for (const auto& ip : s->HAIPs) {
      if (!IsIP(ip)) return errx::ErrInvalidHostIP.WithArgs(ip);
    }
    if (s->UpstreamHost.empty()) continue;
    if (s->Role == "standby") {
      s->UpstreamHost.clear();
      continue;
    }
    if (!IsIP(s->UpstreamHost)) return errx::ErrInvalidHostIP.WithArgs(s->UpstreamHost);
    if (s->UpstreamHost == s->Host) return errx::ErrUpstreamIsSelf.WithArgs(s->Host);
    if (s->Role == "cascade_standby" && s->UpstreamHost == primary) {
      return errx::ErrCascadeUpstreamIsPrimary.WithArgs(primary);
    }
    if (!util::IsContainString(hosts, s->UpstreamHost)) {
      return errx::ErrUpstreamNotFound.WithArgs(s->UpstreamHost);
    }
  }
  // CM hosts reach the CM configuration and the SSH pool like database hosts.
  for (const auto& s : CMServers) {
    if (util::IsLoopbackAddr(s->Host)) continue;
    if (!IsIP(s->Host)) return errx::ErrInvalidHostIP.WithArgs(s->Host);
  }
  logger::Debug("host ip validation pass");
  return {};
}

Error Config::ValidatePath(const ValidateOption&) {
  for (const std::string& dir : Global->Dirs()) {
    if (Error err = CheckDir(dir)) return err;
  }
  // This is a substring test, not a prefix test: DataDir /opt/x/app2 contains AppDir /opt/x/app
  // and is refused.
  if (!Global->AppDir.empty() && !Global->DataDir.empty() &&
      Global->DataDir.find(Global->AppDir) != std::string::npos) {
    return errx::ErrDataDirUnderAppDir.WithArgs(Global->DataDir, Global->AppDir);
  }
  // The CM dir only gets ValidatePath's character rules here, not the absolute or comma rules of
  // CheckDir.
  if (Global->CMOption) {
    if (Error err = util::ValidatePath(Global->CMOption->Dir)) return err;
  }
  std::set<std::pair<std::string, std::string>> base_dirs;
  for (const auto& s : DBServers) {
    if (Error err = CheckDir(s->XLogDir)) return err;
    // Prefix test on the raw strings: any xlog dir starting with the global data dir is refused,
    // such as that dir plus "/xlog".
    if (!s->XLogDir.empty() && !Global->DataDir.empty() &&
        s->XLogDir.starts_with(Global->DataDir)) {
      return errx::ErrXlogDirUnderDataDir;
    }
    // A server's derived directories only get ValidatePath's rules; CheckSystemDirs and
    // CheckStaticFileLimits examine them later.
    for (const std::string* dir :
         {&s->BaseDir, &s->AppDir, &s->DataDir, &s->LogDir, &s->ToolDir, &s->TmpDir}) {
      if (Error err = util::ValidatePath(*dir)) return err;
    }
    // Each pair of host and base dir may appear once, so two servers on one host with the same
    // base dir fail, and the message names the host.
    if (!base_dirs.insert({s->Host, s->BaseDir}).second) {
      return errx::ErrDuplicateBaseDir.WithArgs(s->Host);
    }
    // The jump-depth rule runs before SSHOption::Validate, and either error is wrapped with the
    // server's host.
    if (s->SSHOption) {
      Error err = CheckJumpHosts(s->SSHOption);
      if (!err) err = s->SSHOption->Validate();
      if (err) return Wrap(err, Sprintf("validate server %s ssh_option", s->Host));
    }
  }
  // Global and CM SSH options only get the depth rule here.
  if (Error err = CheckJumpHosts(Global->SSHOption)) {
    return Wrap(err, "validate global ssh_option");
  }
  for (const auto& s : CMServers) {
    if (Error err = CheckJumpHosts(s->SSHOption)) {
      return Wrap(err, Sprintf("validate cm server %s ssh_option", s->Host));
    }
  }
  logger::Debug("dir path validation pass");
  return {};
}

Error Config::ValidateRole(const ValidateOption&) {
  // A single server skips these checks, so its role stays as written; ValidateIP has already
  // required it to be exactly primary.
  if (DBServers.size() == 1) return {};
  std::vector<std::string> primaries;
  for (const auto& s : DBServers) {
    // Lowers in place, so "STANDBY" is stored as "standby" and later rules see the lowered value.
    s->Role = strings::ToLower(s->Role);
    if (!util::IsContainString(dbRoles, s->Role)) return errx::ErrInvalidDBRole.WithArgs(s->Role);
    if (s->Role == "primary") primaries.push_back(s->Host);
    if (s->Role == "cascade_standby" && s->UpstreamHost.empty()) {
      return errx::ErrCascadeUpstreamEmpty;
    }
  }
  if (primaries.empty()) return errx::ErrNoPrimary;
  if (primaries.size() > 1) {
    std::string joined;
    for (const auto& h : primaries) joined += (joined.empty() ? "" : ",") + h;
    return errx::ErrMultiplePrimary.WithArgs(joined);
  }
  logger::Debug("database role validation pass");
  return {};
}

Error Config::ValidatePassword(const ValidateOption& option) {
  // Empty values are skipped, and Decrypt must succeed. A value that comes back unchanged is taken
  // as plain text and refused only in StrictMode. Only global.db_password also goes through
  // password::Check on the decrypted text, with its message prefixed by the field name.
  auto check = [&](const std::string& value, const std::string& name) -> Error {
    if (value.empty()) return {};
    auto plain = encrypt::Decrypt(value);
    if (!plain.ok()) return plain.error();
    if (*plain == value && option.StrictMode) return errx::ErrPlainPassword.WithArgs(name);
    if (name == "global.db_password") {
      if (Error err = password::Check(8, 16, 3, *plain)) {
        return Error::New(name + ": " + err.Message());
      }
    }
    return {};
  };
  if (Error err = check(Global->UserPassword, "global.user_password")) return err;
  if (Error err = check(Global->DBPassword, "global.db_password")) return err;
  for (const auto& s : DBServers) {
    if (!s->SSHOption) continue;
    const SSHOption& o = *s->SSHOption;
    if (Error err = check(o.Password, Sprintf("%s.ssh_option.password", s->Host))) return err;
    if (Error err = check(o.Passphrase, Sprintf("%s.ssh_option.passphrase", s->Host))) return err;
    if (o.Proxy) {
      const std::string who = Sprintf("%s.proxy(%s)", s->Host, o.Proxy->Host);
      if (Error err = check(o.Proxy->Password, Sprintf("%s.ssh_option.password", who))) {
        return err;
      }
      if (Error err = check(o.Proxy->Passphrase, Sprintf("%s.ssh_option.passphrase", who))) {
        return err;
      }
    }
  }
  logger::Debug("password validation pass");
  return {};
}

Error Config::ValidateAz(const ValidateOption&) {
  // Each AZ keeps the priority of its first server. A later server of the same AZ with another
  // priority fails, e.g. [1, 2].
  std::vector<std::pair<std::string, int64_t>> zones;  // in order of first appearance
  for (const auto& s : DBServers) {
    auto it = std::find_if(zones.begin(), zones.end(),
                           [&](const auto& z) { return z.first == s->AzName; });
    if (it == zones.end()) {
      zones.emplace_back(s->AzName, s->AzPriority);
    } else if (it->second != s->AzPriority) {
      return Errorf("AZ[%s] has different priority [%d, %d]", s->AzName, it->second, s->AzPriority);
    }
  }
  // Distinct AZs need distinct priorities. Pairs are compared in first-appearance order, so the
  // error names the earlier AZ first.
  for (size_t i = 0; i < zones.size(); ++i) {
    for (size_t k = i + 1; k < zones.size(); ++k) {
      if (zones[i].second == zones[k].second) {
        return Errorf("AZ[%s] and AZ[%s] have same priority [%d], please config different",
                      zones[i].first, zones[k].first, zones[i].second);
      }
    }
  }
  logger::Debug("az validation pass");
  return {};
}

}  // namespace halyx::v1
