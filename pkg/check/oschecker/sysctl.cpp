// Item A6: kernel parameters against the compiled-in rules, the core-file pattern and the
// login manager's RemoveIPC setting.
#include <map>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/i18n/i18n.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "pkg/check/oschecker/checks.h"
#include "pkg/check/oschecker/kinds.h"
#include "pkg/check/recommend/recommend.h"

namespace halyx::oschecker {

// Returned by getProcSysValue when the /proc/sys file is absent; callers compare against it with
// errx::Is to skip that parameter instead of failing the whole check.
const Error errKeyNotFound = Error::New("key not found");

namespace {

constexpr const char* kSysctlConf = "/etc/sysctl.conf";
constexpr const char* kLogindConf = "/etc/systemd/logind.conf";

// Builds a two-line shell fix that deletes every line of the file matching the name used as a sed
// pattern, then appends "name = value". For example, ("kernel.shmall", "1073741824") gives "sed -i
// '/kernel.shmall/d' /etc/sysctl.conf", a newline, and "echo kernel.shmall = 1073741824  >>
// /etc/sysctl.conf".
std::string sysctlFix(const std::string& name, const std::string& value, const char* file) {
  return Sprintf("sed -i '/%[1]s/d' %[3]s\necho %[1]s = %[2]s  >> %[3]s", name, value, file);
}

class SysctlParamsChecker : public baseChecker {
 public:
  SysctlParamsChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_SysCtl_Parameter", std::move(inst), std::move(lg)) {}

  // Any Error from check discards the messages gathered so far and yields a single error result;
  // failures caught per rule inside checkProcSysValue become messages instead.
  CheckResult Check(const Context& ctx, const CheckOption&) override {
    CheckResult result{name_, {}};
    if (Error err = check(ctx, result); err) {
      lg_->Errorf("failed to check sysctl configs, error: %s", err.Message());
      return ErrResult(name_, err);
    }
    return result;
  }

 private:
  Error check(const Context& ctx, CheckResult& result) {
    // The rules come from static/sysctl.yaml, and the order of Entries sets the order of the
    // messages.
    auto rules = recommend::GetCmperCfgMap("static/sysctl.yaml");
    if (!rules.ok()) return rules.error();
    auto distro = inst_->GetDistro(ctx);
    if (!distro.ok()) return distro.error();
    std::string skipped;
    // SUSE releases ending in ".1", such as "15.1", skip vm.extfrag_threshold entirely, so that
    // file is never read.
    if (distro->IsSuseSeries() && distro->Release.size() >= 2 &&
        strings::HasSuffix(distro->Release, ".1")) {
      skipped = "vm.extfrag_threshold";
    }

    // Holds the values read during this run, keyed by parameter name, for both dependencies and
    // rules; a rule whose value was already read as a dependency is graded from here without
    // another read.
    std::map<std::string, std::string> cache;
    for (auto& [name, rule] : rules->Entries()) {
      if (name == skipped) {
        logger::Infof("skip check sysctl param '%s'", name);
        continue;
      }
      if (auto hit = cache.find(name); hit != cache.end()) {
        result.Append(checkProcSysValue(ctx, name, rule, hit->second));
        continue;
      }
      bool applies = true;
      // Every DependsOn key must equal its value for the rule to apply. A dependency whose file is
      // missing is passed over rather than blocking the rule, and the warning names the rule. Any
      // other read error ends the check.
      for (const recommend::KV& kv : rule.DependsOn) {
        std::string value;
        if (auto hit = cache.find(kv.Key); hit != cache.end()) {
          value = hit->second;
        } else {
          auto got = getProcSysValue(ctx, kv.Key);
          if (!got.ok() && errx::Is(got.error(), errKeyNotFound)) {
            lg_->Warnf("not found %s, skip", name);
            continue;
          }
          if (!got.ok()) return got.error();
          // The chained assignment stores the value in both the cache and the local variable.
          value = cache[kv.Key] = *got;
        }
        if (value != kv.Value) {
          applies = false;
          break;
        }
      }
      if (!applies) continue;
      // A missing parameter is logged and skipped without any message, which lowers the message
      // count by one.
      auto value = getProcSysValue(ctx, name);
      if (!value.ok() && errx::Is(value.error(), errKeyNotFound)) {
        lg_->Warnf("not found %s, skip", name);
        continue;
      }
      if (!value.ok()) return value.error();
      cache[name] = *value;
      result.Append(checkProcSysValue(ctx, name, rule, *value));
    }

    // The core-pattern and RemoveIPC results are appended after all rules, so when the check
    // succeeds they are its last two messages.
    auto core = checkCorePattern(ctx);
    if (!core.ok()) return core.error();
    result.Append(*core);
    auto ipc = checkRemoveIPC(ctx);
    if (!ipc.ok()) return ipc.error();
    result.Append(*ipc);
    return {};
  }

  // One rule against the host's value. A value the rule cannot compare (not a number where
  // one is needed) grades this parameter only.
  message checkProcSysValue(const Context& ctx, const std::string& name, recommend::Cmper& rule,
                            const std::string& value) {
    lg_->Debugf("check key: %s, value: %s, cmp: %s", name, value, rule.Cmp);
    auto failed = [&](const Error& err) {
      return message{MsgLevel::ExecuteError, Sprintf("%s: %s", name, err.Message()), ""};
    };
    // Macros in Soft and Hard are expanded and written back into the rule, which is held by
    // reference.
    auto soft = replaceMacro(ctx, rule.Soft);
    if (!soft.ok()) return failed(soft.error());
    rule.Soft = *soft;
    auto hard = replaceMacro(ctx, rule.Hard);
    if (!hard.ok()) return failed(hard.error());
    rule.Hard = *hard;

    // The soft value is preferred, so a hard failure still reports the soft target and the fix
    // sets it; for example, kernel.shmall=1000000 is graded Abnormal but shows "expect
    // 1073741824".
    const std::string shown = rule.Soft.empty() ? rule.Hard : rule.Soft;
    const std::string fix = sysctlFix(name, shown, kSysctlConf);
    auto cmp = rule.CmpFunc();
    // Hard is checked first and a failure there is Abnormal; only when Hard passes or is empty is
    // Soft checked, where a failure is a Warning; with both empty the result is OK.
    if (!rule.Hard.empty()) {
      auto ok = cmp(rule.Hard, value);
      if (!ok.ok()) return failed(ok.error());
      lg_->Debugf("hard: %q, value: %q, result: %v", rule.Hard, value, *ok);
      if (!*ok) {
        std::string msg = Sprintf("%s=%s, expect %s", name, value, shown);
        lg_->Errorf("%s", msg);
        return {MsgLevel::Abnormal, msg, fix};
      }
    }
    if (!rule.Soft.empty()) {
      auto ok = cmp(rule.Soft, value);
      if (!ok.ok()) return failed(ok.error());
      lg_->Debugf("soft: %q, value: %q, result: %v", rule.Soft, value, *ok);
      if (!*ok) {
        std::string msg = Sprintf("%s=%s, expect %s", name, value, rule.Soft);
        lg_->Warnf("%s", msg);
        return {MsgLevel::Warning, msg, fix};
      }
    }
    return {MsgLevel::OK, "", ""};
  }

  Result<std::string> replaceMacro(const Context& ctx, const std::string& text) {
    // Total memory in kB is fetched only through this callback, and a negative value is rejected
    // before the cast to uint64_t.
    return recommend::ReplaceMacro(text, [&]() -> Result<uint64_t> {
      auto kb = inst_->GetKBMemory(ctx);
      if (!kb.ok()) return kb.error();
      if (*kb < 0) return Errorf("invalid total memory %d kB", *kb);
      return static_cast<uint64_t>(*kb);
    });
  }

  Result<std::string> getProcSysValue(const Context& ctx, const std::string& name) {
    // The name becomes a path of a command: refuse anything but a parameter name.
    if (!isSysctlName(name)) return Errorf("invalid kernel parameter name %q", name);
    std::string path = "/proc/sys/" + name;
    // Turns the dotted name into a path, so net.ipv4.tcp_sack becomes /proc/sys/net/ipv4/tcp_sack.
    for (char& c : path) {
      if (c == '.') c = '/';
    }
    // When the file is absent the shell prints "not found" and exits normally, so exec fails only
    // on other errors.
    auto out = exec(ctx, Sprintf("[ -f %[1]s ] && cat %[1]s || echo 'not found'", path));
    if (!out.ok()) {
      lg_->Errorf("error occur during get sysctl param '%s', err: %s", name, out.error().Message());
      return out.error();
    }
    if (*out == "not found") {
      // An absent tcp_tw_recycle is reported as "1" instead of being skipped.
      if (name == "net.ipv4.tcp_tw_recycle") return std::string("1");
      return errKeyNotFound;
    }
    return *out;
  }

  Result<message> checkCorePattern(const Context& ctx) {
    lg_->Infof("check kernel.core_pattern");
    // The "|| echo -n ''" turns a grep with no match into an empty answer rather than a failed
    // command.
    auto conf = exec(ctx, Sprintf("grep kernel.core_pattern %s || echo -n ''", kSysctlConf));
    if (!conf.ok()) return conf.error();
    const message bad{
        MsgLevel::Abnormal,
        Error(errx::ErrBadSysctl.WithArgs("kernel.core_pattern",
                                          i18n::T("can not combine with 'abrt-hook-ccpp'")))
            .Message(),
        sysctlFix("kernel.core_pattern", "/var/log/coredump/%e.%p.%u.%t.core", kSysctlConf)};
    // Only a pipe together with abrt-hook-ccpp counts; a plain path that merely contains the name
    // is fine.
    auto pipesToAbrt = [](std::string_view s) {
      return strings::Contains(s, "|") && strings::Contains(s, "abrt-hook-ccpp");
    };
    // The lines from sysctl.conf are tested first, then the live /proc value.
    for (const std::string& line : strings::SplitLines(*conf)) {
      if (pipesToAbrt(line)) return bad;
    }
    auto proc = exec(ctx, "cat /proc/sys/kernel/core_pattern");
    if (!proc.ok()) return proc.error();
    if (pipesToAbrt(*proc)) return bad;
    return message{MsgLevel::OK, "", ""};
  }

  Result<message> checkRemoveIPC(const Context& ctx) {
    lg_->Infof("check removeIPC value");
    // awk splits on '=' and prints the key and value separated by a space; the uninitialised awk
    // variable d is empty, so lines come out as, for example, "#RemoveIPC yes".
    auto out = exec(ctx, Sprintf("test -f %[1]s && grep RemoveIPC %[1]s | awk -F'=' '{print "
                                 "$1,d$2}' || echo -n ''",
                                 kLogindConf));
    if (!out.ok()) return out.error();
    auto distro = inst_->GetDistro(ctx);
    if (!distro.ok()) return distro.error();
    const message bad{MsgLevel::Abnormal, Error(errx::ErrRemoveIPC).Message(),
                      Sprintf("\nsed -i '/%[1]s/d' %[3]s\necho %[1]s=%[2]s  >> %[3]s", "RemoveIPC",
                              "no", kLogindConf)};
    // On RHEL or CentOS 7.2, a file with no RemoveIPC line at all is graded Abnormal; elsewhere no
    // line means OK.
    if (out->empty() && (distro->Vendor == "rhel" || distro->Vendor == "centos") &&
        distro->Version == "7.2") {
      return bad;
    }
    // A later line overwrites an earlier one of the same kind; the active value decides, and a
    // commented value is used only when no active line exists.
    std::optional<std::string> active, commented;
    for (const std::string& line : strings::SplitLines(*out)) {
      if (strings::TrimSpace(line).empty()) continue;
      std::vector<std::string> f = strings::Fields(line);
      // A line without exactly two fields, such as a bare "RemoveIPC", is logged and ignored.
      if (f.size() != 2) {
        lg_->Warnf("invalid RemoveIPC config line: %s", line);
        continue;
      }
      (strings::HasPrefix(f[0], "#") ? commented : active) = f[1];
    }
    const std::optional<std::string>& inForce = active ? active : commented;
    if (inForce && *inForce == "yes") return bad;
    return message{MsgLevel::OK, "", ""};
  }
};

}  // namespace

factory newSysctlParamsChecker() { return makeFactory<SysctlParamsChecker>(); }

}  // namespace halyx::oschecker
