// Items A11 and A13: MTU and ring sizes of the host's network card and its bonded cards, and
// the firewall service.
#include "pkg/check/oschecker/network.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "internal/util/util.h"
#include "pkg/check/oschecker/checks.h"
#include "pkg/check/oschecker/kinds.h"
#include "pkg/check/recommend/recommend.h"

namespace halyx::oschecker {

namespace {

// Grades the host's card and every card bonded under it against the rules of static/net.yaml. MTU
// is graded for every card, RX/TX ring sizes only with ethtool and a speed of at least 10000. A
// passing value is still appended, as an OK message with empty text.
class networkChecker : public baseChecker {
 public:
  networkChecker(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Network_Configure", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    lg_->Debugf("checking network card configuration");
    auto cards = cardList(ctx);
    // A failure to list cards, load rules or look up ethtool ends the whole check as one
    // ExecuteError result.
    if (!cards.ok()) return ErrResult(name_, cards.error());
    auto rules = recommend::GetCmperCfgMap("static/net.yaml");
    if (!rules.ok()) return ErrResult(name_, rules.error());
    // The echo fallback turns a missing ethtool into an empty answer rather than a failed command,
    // so the check goes on with MTU only.
    auto tool = exec(ctx, "command -v ethtool || echo -n ''");
    if (!tool.ok()) return ErrResult(name_, tool.error());
    // Kept as a member because cardInfo builds its command from it; it must be set before the card
    // loop.
    ethtool_ = *tool;
    if (ethtool_.empty()) lg_->Warnf("not found ethtool, skip check net card RX/TX value");

    CheckResult result{name_, {}};
    for (const std::string& card : *cards) {
      // A bad name grades only that card, and the loop goes on to the others.
      if (card.empty() || card.front() == '-') {
        // A word from the host that the tools (ethtool, ifconfig) would take for an option;
        // neither ends its options with "--".
        result.Append({MsgLevel::ExecuteError, Sprintf("invalid network card name %q", card), ""});
        continue;
      }
      std::optional<networkInfo> info;
      if (!ethtool_.empty()) {
        auto got = cardInfo(ctx, card);
        // A failed command on any card ends the check, dropping the messages already gathered for
        // earlier cards.
        if (!got.ok()) return ErrResult(name_, got.error());
        info = *got;
      }
      for (auto& [rule_name, rule] : rules->Entries()) {
        // Soft wins as the expected value when both are set, yet grade still reads Abnormal from
        // Hard's presence.
        const std::string expect = rule.Soft.empty() ? rule.Hard : rule.Soft;
        if (rule_name == "mtu") {
          // The whole path goes through fixWord, so a card name with shell characters is quoted
          // rather than run.
          auto mtu = exec(ctx, Sprintf("cat %s", fixWord("/sys/class/net/" + card + "/mtu")));
          if (!mtu.ok()) return ErrResult(name_, mtu.error());
          result.Append(grade(card, rule_name, rule, expect, *mtu,
                              Sprintf("ifconfig %s mtu %s", fixWord(card), expect)));
          continue;
        }
        // Ring rules are skipped without a message when there is no ethtool, no parsable info, or
        // a Speed under 10000; 1000 skips, 10000 is graded.
        if (!info || info->Speed < 10000) continue;
        const std::string fix = Sprintf("ethtool -G %s %s %s", fixWord(card), rule_name, expect);
        if (rule_name == "rx") {
          result.Append(grade(card, rule_name, rule, expect, info->RX, fix));
        } else if (rule_name == "tx") {
          result.Append(grade(card, rule_name, rule, expect, info->TX, fix));
        } else {
          // Any rule name other than mtu, rx or tx is only logged.
          lg_->Infof("skip check network metric: %s", rule_name);
        }
      }
    }
    // Reached when no rule produced a message, for example with an empty rule map.
    if (result.Messages.empty()) return NormalResult(name_);
    return result;
  }

 private:
  // The host's card, then the cards bonded under it.
  Result<std::vector<std::string>> cardList(const Context& ctx) {
    auto nic = inst_->GetNIC(ctx);
    if (!nic.ok()) return nic.error();
    const std::string card = *nic;
    auto distro = inst_->GetDistro(ctx);
    if (!distro.ok()) return distro.error();
    auto file = inst_->GetNetWorkConfFile(ctx, card);
    // With no configuration file the bonding check is skipped and only the host's card is graded.
    if (!file.ok()) {
      lg_->Warnf("%s, skip check bonding", file.error().Message());
      return std::vector<std::string>{card};
    }
    const std::string bonding = "/proc/net/bonding/" + card;
    auto exists = exec(ctx, Sprintf("[ -f %s ] && echo 1 || echo 0", fixWord(bonding)));
    if (!exists.ok()) return exists.error();
    auto lines = exec(ctx, Sprintf("grep -iE 'BONDING_OPTS|BONDING_MODULE_OPTS' %s || echo -n ''",
                                   fixWord(*file)));
    // A failed grep or no BONDING_OPTS line means no bonding, so only the host's card is listed.
    if (!lines.ok() || lines->empty()) return std::vector<std::string>{card};
    // Bonding options without "mode", or with no /proc/net/bonding file for the card, become
    // ErrNICBonding carrying the matched lines, which fails the whole check.
    if (!strings::Contains(*lines, "mode") || *exists != "1") {
      return Error(errx::ErrNICBonding.WithArgs(*lines));
    }
    // %[1]s repeats the one quoted path. awk keeps the text after the last ':', so "Slave
    // Interface: eth1" gives " eth1", which is trimmed below.
    auto slaves = exec(ctx, Sprintf("[ -f %[1]s ] && grep -w 'Slave Interface' %[1]s | awk  -F "
                                    "':' '{print $NF}' || echo -n ''",
                                    fixWord(bonding)));
    if (!slaves.ok()) return Error(errx::ErrNICBonding.WithArgs(slaves.error().Message()));
    std::vector<std::string> cards{card};
    // The host's card comes first, then the slaves in file order; blank lines are dropped and
    // duplicates kept.
    for (const std::string& line : strings::SplitLines(*slaves)) {
      if (!strings::TrimSpace(line).empty()) cards.push_back(strings::TrimSpace(line));
    }
    return cards;
  }

  Result<std::optional<networkInfo>> cardInfo(const Context& ctx, const std::string& card) {
    lg_->Debugf("obtain network card %s information", card);
    // Prints three lines: the speed, or 0 when ethtool shows no Speed line, then the last RX: and
    // TX: values of `ethtool -g`, which lists current settings after pre-set maximums. White space
    // is stripped from each value.
    auto out = exec(
        ctx, Sprintf("%[1]s %[2]s | grep Speed >/dev/null 2>&1 && %[1]s %[2]s | grep Speed | awk "
                     "-F':' '{print $2}' | sed s/[[:space:]]//g || echo 0; %[1]s -g %[2]s | grep "
                     "RX: | tail -n 1 | awk -F':' '{print $2}'| sed s/[[:space:]]//g; %[1]s -g "
                     "%[2]s | grep TX: | tail -n 1 | awk -F':' '{print $2}'| sed "
                     "s/[[:space:]]//g",
                     fixWord(ethtool_), fixWord(card)));
    if (!out.ok()) return out.error();
    auto info = ParseNetworkInfo(*out);
    // Unparsable output is no error: an empty optional comes back and the card is graded on MTU
    // alone.
    if (!info) {
      std::string flat = *out;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      lg_->Warnf("invalid network card info, skip check rx/tx: %s", flat);
      return std::optional<networkInfo>();
    }
    lg_->Debugf("network card info: %s", strings::SplitLines(*out));
    return info;
  }

  message grade(const std::string& card, const std::string& rule_name, const recommend::Cmper& rule,
                const std::string& expect, const std::string& value, const std::string& fix) {
    // An error from the comparison becomes an ExecuteError for this value only, and the other
    // rules still run.
    auto ok = rule.CmpFunc()(expect, value);
    if (!ok.ok()) {
      // A value the card shows oddly grades this value only.
      return {MsgLevel::ExecuteError,
              Sprintf("network card(%s): %s: %s", card, rule_name, ok.error().Message()), ""};
    }
    const std::string msg =
        Sprintf("network card(%s): %s=%s, expect %s", card, rule_name, value, expect);
    // A failing Hard rule gives Abnormal; a failing rule with only Soft set gives Warning. Both
    // carry the fix.
    if (!rule.Hard.empty() && !*ok) {
      lg_->Errorf("%s", msg);
      return {MsgLevel::Abnormal, msg, fix};
    }
    if (!rule.Soft.empty() && !*ok) {
      lg_->Warnf("%s", msg);
      return {MsgLevel::Warning, msg, fix};
    }
    // A pass, or a failing rule with neither Hard nor Soft, gives OK with no text and no fix.
    return {MsgLevel::OK, "", ""};
  }

  std::string ethtool_;
};

// Reports Abnormal when the firewall service is active. It checks ufw on Debian-series hosts,
// SuSEfirewall2 on SUSE 12 and firewalld on every other host.
class firewallService : public baseChecker {
 public:
  firewallService(clusterinfo::InstancePtr inst, logger::LoggerPtr lg)
      : baseChecker("Check_Firewall_Status", std::move(inst), std::move(lg)) {}

  CheckResult Check(const Context& ctx, const CheckOption&) override {
    // Inside Docker the check passes without running any host command.
    if (inDockerProbe()()) {
      lg_->Infof("skip check firewalld due to running in docker");
      return NormalResult(name_);
    }
    auto d = inst_->GetDistro(ctx);
    if (!d.ok()) {
      lg_->Errorf("%s", d.error().Message());
      return ErrResult(name_, d.error());
    }
    distName_ = d->UpperName();
    std::string pattern, command, fix;
    if (d->IsDebianSeries()) {
      auto ufw = exec(ctx, "command -v ufw");
      // A missing ufw, whether the command fails or prints nothing, is an ExecuteError rather than
      // a pass.
      if (!ufw.ok() || ufw->empty()) {
        Error err = errx::ErrCommandNotFound.WithArgs("ufw");
        lg_->Errorf("%s", err.Message());
        return ErrResult(name_, err);
      }
      pattern = "Status: active";
      command = "sudo ufw status";
      fix = "sudo ufw disable";
    } else if (d->IsSuseSeries() && d->Version == "12") {
      pattern = "Active: active";
      command = "systemctl status SuSEfirewall2 | grep 'Active'";
      fix = "systemctl disable SuSEfirewall2\nsystemctl stop SuSEfirewall2";
    } else {
      // The pattern needs "(running)", so a unit shown active but not running counts as disabled.
      pattern = "Active: active (running)";
      command = "systemctl status firewalld | grep 'Active'";
      fix = "systemctl disable firewalld\nsystemctl stop firewalld";
    }
    auto out = exec(ctx, command);
    if (!out.ok()) {
      lg_->Errorf("%s", out.error().Message());
      return ErrResult(name_, out.error());
    }
    // A plain substring test on the command's output; any other text reads as disabled.
    status_ = strings::Contains(*out, pattern) ? "enabled" : "disabled";
    if (!status_.empty() && status_ != "disabled") {
      std::string msg = Sprintf("firewall status='%s', expect '%s'.", status_, "disabled");
      lg_->Errorf("%s", msg);
      return {name_, {{MsgLevel::Abnormal, msg, fix}}};
    }
    return NormalResult(name_);
  }

 private:
  std::string status_;
  std::string distName_;
};

}  // namespace

// Keeps non-blank single-word lines and needs exactly three. For example "10000\n4096\n4096" gives
// Speed 10000 and RX and TX "4096"; a fourth such line, or a ring size that is no count, rejects
// the whole output.
std::optional<networkInfo> ParseNetworkInfo(std::string_view output) {
  // The pipeline strips white space from the values it prints, so a line with a blank is a
  // tool's complaint on standard error ("netlink error: Operation not supported"), never a
  // value; the ring sizes must be counts.
  static const re2::RE2 count("[0-9]+");
  std::vector<std::string> lines;
  for (const std::string& line : strings::SplitLines(output)) {
    std::string t = strings::TrimSpace(line);
    if (!t.empty() && strings::Fields(t).size() == 1) lines.push_back(std::move(t));
  }
  if (lines.size() != 3 || !re2::RE2::FullMatch(lines[1], count) ||
      !re2::RE2::FullMatch(lines[2], count)) {
    return std::nullopt;
  }
  networkInfo info;
  // A decimal number only: no "nan", "inf" or hexadecimal, which strtod would take.
  static const re2::RE2 decimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  // A speed that is no decimal number leaves Speed at its default and still accepts the rings.
  if (re2::RE2::FullMatch(lines[0], decimal)) {
    double v = std::strtod(lines[0].c_str(), nullptr);
    // An overflowing text such as "1e999" parses to infinity and is stored as 0.
    info.Speed = std::isfinite(v) ? v : 0;
  }
  info.RX = lines[1];
  info.TX = lines[2];
  return info;
}

std::function<bool()>& inDockerProbe() {
  // Function-local static: every call returns the same object, so replacing it changes every later
  // firewall check.
  static std::function<bool()> probe = [] { return util::IsInDocker(); };
  return probe;
}

factory newNetworkChecker() { return makeFactory<networkChecker>(); }
factory newFirewallService() { return makeFactory<firewallService>(); }

}  // namespace halyx::oschecker
