// Item A15 and the tools precheck: required packages and tools through the host's package
// manager, with the install command of each that is missing or too old.
#include "pkg/check/oschecker/packages.h"

#include "internal/errx/gofmt.h"
#include "internal/platform/distro.h"
#include "internal/platform/platform.h"
#include "internal/util/strings/strings.h"
#include "internal/util/version.h"
#include "pkg/check/oschecker/checks.h"
#include "pkg/check/oschecker/kinds.h"

namespace halyx::oschecker {

namespace {

// The second part of a yum or dpkg line: the text after an epoch's ":" (up to a further
// ":"), then before the first "-".
std::string reduceVersion(std::string v) {
  if (size_t colon = v.find(':'); colon != std::string::npos) {
    size_t next = v.find(':', colon + 1);
    v = v.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  }
  // Only the first dash counts, so "2.5.37-6.el7" gives "2.5.37"; text without a dash comes back
  // unchanged.
  if (size_t dash = v.find('-'); dash != std::string::npos) v = v.substr(0, dash);
  return v;
}

// The name replacements for Debian's package names.
std::string debianName(const std::string& name) {
  // An epoch before the first colon is dropped and a second colon ends the kept text: "1:2.7.6-11"
  // keeps "2.7.6-11", and the dash cut below then leaves "2.7.6". Text with no colon goes straight
  // on to that cut.
  if (name == "libaio") return "libaio1";
  if (name == "glibc-devel") return "glibc";
  if (name == "ncurses-devel") return "libncurses5";
  return name;
}

// Builds the text of an ExecuteError finding with the name quoted, as in the test's invalid
// package name "-v".
std::string invalidName(std::string_view what, std::string_view name) {
  return Sprintf("invalid %s name %q", std::string(what), std::string(name));
}

// One checker serves two modes chosen by CheckOption::precheck: the tools precheck probes commands
// on the path, and the package check queries the package manager for each required software.
class DependentPkgChecker : public baseChecker {
 public:
  DependentPkgChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Dependent_Package", std::move(inst), std::move(lg)) {}

  // A failure to run any command turns the whole run into one error result. Otherwise every
  // Abnormal finding is also written to the error log, which is where the test finds "not found
  // package: numactl".
  CheckResult Check(const Context& ctx, const CheckOption& option) override {
    CheckResult result{name_, {}};
    if (Error err = check(ctx, option, result); err) return ErrResult(name_, err);
    for (const message& m : result.Messages) {
      if (m.Level == MsgLevel::Abnormal) lg_->Errorf("%s", consts::Colorize(31, m.Msg));
    }
    return result;
  }

 private:
  // Resolves the dialect first and stores it in pm_, which checkSoftware and checkTools read, so
  // this must run before either. A profile for the detected OS replaces both default lists whole,
  // not entry by entry.
  Error check(const Context& ctx, const CheckOption& option, CheckResult& result) {
    auto distro = inst_->GetDistro(ctx);
    if (!distro.ok()) return distro.error();
    const std::string pmName = distro->GetPkgManagerName();
    auto it = pkgManagers().find(pmName);
    // A manager name outside the five dialects, or no name at all, stops the check with an error
    // before any query runs.
    if (pmName.empty() || it == pkgManagers().end()) {
      lg_->Errorf("not found available package manager");
      return Errorf("not found available package manager");
    }
    pm_ = &it->second;
    std::vector<platform::Software> softwares = platform::Default().DefaultRequires.Softwares;
    std::vector<platform::Software> tools = platform::Default().DefaultRequires.Tools;
    if (auto profile = distro->GetOSProfile()) {
      softwares = profile->RequiredSoftwares;
      tools = profile->RequiredTools;
    }
    if (option.precheck) return checkTools(ctx, *distro, tools, result);
    return checkSoftwares(ctx, *distro, softwares, result);
  }

  Error checkSoftwares(const Context& ctx, const platform::Distro& distro,
                       const std::vector<platform::Software>& list, CheckResult& result) {
    // Debian naming follows the distro's own manager field, so both apt and dpkg hosts query
    // libaio1, glibc and libncurses5.
    const bool debian = distro.PackageManger == "apt" || distro.PackageManger == "dpkg";
    // Each entry is taken by value so the rename touches only a copy; the shared default list
    // keeps "libaio", as the test checks.
    for (platform::Software entry : list) {
      if (debian) entry.Name = debianName(entry.Name);
      auto m = checkSoftware(ctx, entry);
      // A query that fails to run aborts the list and the findings made so far are dropped for the
      // error result; a package that is merely missing is a finding, not an error.
      if (!m.ok()) return m.error();
      result.Append(*m);
    }
    return {};
  }

  Result<message> checkSoftware(const Context& ctx, const platform::Software& entry) {
    // PkgName, when set, is what is queried and suggested for install, while messages use Name: on
    // SUSE "libaio" is reported with "zypper install libaio1".
    const std::string pkg = entry.PkgName.empty() ? entry.Name : entry.PkgName;
    // The name stands bare in the query's grep: only package-name characters reach it.
    if (!isPackageName(pkg))
      return message{MsgLevel::ExecuteError, invalidName("package", pkg), ""};
    auto out = exec(ctx, Sprintf(pm_->CmdFmt, pkg));
    if (!out.ok()) return out.error();
    // The output is split into lines and handed, with the queried name, to the dialect's parser,
    // which reports whether the package is installed and at what version.
    auto [version, found] = pm_->Parser(pkg, strings::Split(*out, "\n"));
    const std::string fix = Sprintf(pm_->SuggestionFmt, pkg);
    if (!found) return message{level(entry), Sprintf("not found package: %s", entry.Name), fix};
    // With no required version, presence alone is enough and the installed version text is never
    // compared.
    if (entry.Version.empty()) return message{MsgLevel::OK, "", ""};
    auto cmp = util::CompareVersion(version, entry.Version);
    if (!cmp.ok()) {
      // A version the host printed oddly grades this package only.
      return message{MsgLevel::ExecuteError,
                     Sprintf("package '%s': %s", entry.Name, cmp.error().Message()), ""};
    }
    // Only an older version is a finding: bison 2.6 against 2.7 compares negative and gets the
    // install command as fix; an equal or newer version is OK.
    if (*cmp < 0) {
      return message{level(entry),
                     Sprintf("package '%s' version=%s, expect %s or newer", entry.Name, version,
                             entry.Version),
                     fix};
    }
    return message{MsgLevel::OK, "", ""};
  }

  Error checkTools(const Context& ctx, const platform::Distro& distro,
                   const std::vector<platform::Software>& tools, CheckResult& result) {
    // Findings follow the order of the list. A probe that fails to run aborts the loop with an
    // error, while an absent tool only adds a finding.
    for (const platform::Software& tool : tools) {
      // On non-Debian hosts ufw is skipped, so no command for it is run there.
      if (tool.Name == "ufw" && !distro.IsDebianSeries()) continue;
      if (tool.Name == "python3") {
        // Either interpreter satisfies the requirement. The trailing echo keeps the probe
        // succeeding with empty output when neither is on the path, and that empty output marks it
        // missing.
        auto out = exec(ctx, "command -v python3.6 || command -v python3.7 || echo ''");
        if (!out.ok()) return out.error();
        if (!out->empty()) continue;
        // The suggested package depends on the family: SUSE gets python36-base, Debian python3.6,
        // and every other family python36.
        std::string pkg = distro.IsSuseSeries()     ? "python36-base"
                          : distro.IsDebianSeries() ? "python3.6"
                                                    : "python36";
        result.Append(
            {level(tool), "not found python3.6 or python3.7", Sprintf(pm_->SuggestionFmt, pkg)});
        continue;
      }
      const std::string pkg = tool.PkgName.empty() ? tool.Name : tool.PkgName;
      // Name goes into the command -v probe and pkg into the suggested install command, so both
      // are checked. The finding names Name when Name is the bad one, otherwise pkg, as with
      // ifconfig whose package is given as "net tools".
      if (!isPackageName(tool.Name) || !isPackageName(pkg)) {
        result.Append({MsgLevel::ExecuteError,
                       invalidName("tool", isPackageName(tool.Name) ? pkg : tool.Name), ""});
        continue;
      }
      // command -v prints a path when the tool exists; the echo -n keeps a missing tool at exit
      // status zero with empty output.
      auto out = exec(ctx, Sprintf("command -v %s || echo -n ''", tool.Name));
      if (!out.ok()) return out.error();
      if (!out->empty()) continue;
      result.Append({level(tool), Sprintf("not found tool: %s", tool.Name),
                     Sprintf(pm_->SuggestionFmt, pkg)});
    }
    return {};
  }

  // A profile that gives no level grades a finding Warning, so it is never hidden below OK;
  // one above the highest grade is Abnormal, the highest a finding can have, so that it is
  // counted and stops an install instead of showing as no level at all.
  static MsgLevel level(const platform::Software& s) {
    // Traced: 0 and -3 fall below OK and give Warning; 5 and 99 lie above ExecuteError and give
    // Abnormal; 2, 3 and 4 pass through unchanged.
    const int given = static_cast<int>(s.Level);
    if (given < static_cast<int>(MsgLevel::OK)) return MsgLevel::Warning;
    if (given > static_cast<int>(MsgLevel::ExecuteError)) return MsgLevel::Abnormal;
    return s.Level;
  }

  // Points into the static table returned by pkgManagers(), which lives for the whole program; it
  // stays null until check() resolves it.
  const PkgManager* pm_ = nullptr;
};

}  // namespace

std::pair<std::string, bool> parseRpmOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines) {
  // The trimmed first field must equal the package exactly, so a bison-devel line never stands for
  // bison. Lines that are not exactly two space-separated fields are skipped, and the first match
  // wins.
  for (const std::string& line : lines) {
    std::vector<std::string> parts = strings::Split(line, " ");
    if (parts.size() == 2 && strings::TrimSpace(parts[0]) == pkg)
      return {strings::TrimSpace(parts[1]), true};
  }
  return {"", false};
}

std::pair<std::string, bool> parseYumOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::vector<std::string> parts = strings::Split(line, " ");
    // A prefix is enough, so "flex.x86_64" matches flex. Any other installed name that begins with
    // the package name matches as well, and the first such line wins.
    if (parts.size() == 2 && strings::HasPrefix(parts[0], pkg))
      return {reduceVersion(parts[1]), true};
  }
  return {"", false};
}

std::pair<std::string, bool> parseDpkgOutput(std::string_view pkg,
                                             const std::vector<std::string>& lines) {
  // dpkg lines have the same "name:arch version" shape, so the same prefix match and version
  // reduction apply: "libncurses5:amd64 6.1-1ubuntu1.18.04" gives 6.1.
  return parseYumOutput(pkg, lines);
}

std::pair<std::string, bool> parseAptOutput(std::string_view pkg,
                                            const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::vector<std::string> parts = strings::Split(line, " ");
    if (parts.size() != 2) continue;
    // The suite after "/" is cut off before an exact comparison, so "libaio1/focal,now" matches
    // libaio1 but "libaio1t64/now" does not.
    std::string name = parts[0].substr(0, parts[0].find('/'));
    if (name == pkg) return {reduceVersion(parts[1]), true};
  }
  return {"", false};
}

std::pair<std::string, bool> parseZypperOutput(std::string_view,
                                               const std::vector<std::string>& lines) {
  // The package name is unused because the query asks zypper about that one package. Lines that
  // split on ':' into anything other than two parts are skipped.
  std::string version;
  bool found = false;
  for (const std::string& line : lines) {
    std::vector<std::string> parts = strings::Split(line, ":");
    if (parts.size() != 2) continue;
    std::string key = strings::TrimSpace(parts[0]);
    if (key == "Version") {
      std::string v = strings::TrimSpace(parts[1]);
      version = v.substr(0, v.find('-'));
    } else if (key == "Installed") {
      // The Installed line decides found, and the version is returned only then, so a package that
      // is listed but not installed gives an empty version.
      found = strings::Contains(parts[1], "Yes");
    }
  }
  return {found ? version : "", found};
}

const std::map<std::string, PkgManager>& pkgManagers() {
  // Built on the first call as a function-local static, whose initialisation C++ makes
  // thread-safe, and never modified afterwards.
  static const std::map<std::string, PkgManager> table = [] {
    std::map<std::string, PkgManager> t;
    // The queries go through Sprintf, so rpm's own %{NAME} tags are written with %% to come out
    // single. Every query ends in || echo '' so that a grep finding nothing still exits zero and
    // reads as not installed rather than as a failed command.
    t["rpm"] = {"rpm", "rpm -qa --queryformat \"%%{NAME} %%{VERSION}\\n\" | grep %s || echo ''",
                parseRpmOutput, "yum install -y %s"};
    t["yum"] = {"yum", "yum list installed | grep ^%s | awk '{print $1,$2}' || echo ''",
                parseYumOutput, "yum install -y %s"};
    // Unlike the yum and apt queries, the dpkg grep is not anchored, and its parser matches by
    // prefix, so libaio1t64 counts as libaio1.
    t["dpkg"] = {"dpkg", "dpkg -l | grep %s | awk '{print $2,$3}' || echo ''", parseDpkgOutput,
                 "apt install -y %s"};
    t["apt"] = {"apt",
                "apt list --installed 2>/dev/null | grep ^%s | awk '{print $1,$2}' || echo ''",
                parseAptOutput, "apt install -y %s"};
    t["zypper"] = {"zypper", "zypper info %s | grep -E 'Version|Installed'  || echo ''",
                   parseZypperOutput, "zypper install %s"};
    return t;
  }();
  return table;
}

factory newDependentPkgChecker() { return makeFactory<DependentPkgChecker>(); }

}  // namespace halyx::oschecker
