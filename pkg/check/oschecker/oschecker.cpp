/*
 * Runs one host-check pass over a cluster and turns it into a report and a fix script.
 * NewOSChecker completes the configuration, maps each asked item to the registered checks named
 * for it, builds the cluster model and keeps one instance per distinct database host. Run first
 * runs the dependent-package check, whose missing tools set err_ and stop the rest; then each
 * check of each item runs on all hosts in parallel, its fixes are collected per host and its
 * results stored by item, check and host. rows() grades each stored check into one row, comparing
 * hosts for items that must agree; PrintResults, GetResults and AbnormalResults all read those
 * rows.
 */
#include "pkg/check/oschecker/oschecker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"
#include "internal/executor/shell.h"
#include "internal/i18n/i18n.h"
#include "internal/tui/tui.h"
#include "internal/util/strings/strings.h"
#include "internal/util/waitgroup.h"

namespace halyx::oschecker {
namespace {

std::string LocalOS() {
  struct utsname u {};
  // Only used in the error text of NewOSChecker; a failing uname gives "unknown".
  if (uname(&u) != 0) return "unknown";
  return strings::ToLower(u.sysname);
}

// Local time as "2023.0118.154502".
std::string FixScriptTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm, so concurrent callers do not share a static buffer.
  localtime_r(&now, &tm);
  char buf[32];
  // The result is 16 characters, well within the buffer.
  std::strftime(buf, sizeof buf, "%Y.%m%d.%H%M%S", &tm);
  return buf;
}

// A host text fit for a comment line of the script.
std::string OneLine(std::string s) {
  // A host text with a newline would end the "# fix suggestions" comment line and put the rest on
  // a line of its own in the script.
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

}  // namespace

Result<std::unique_ptr<OSChecker>> NewOSChecker(CmdOption option, logger::LoggerPtr lg,
                                                clusterinfo::ExecutorFactory factory) {
  // A null configuration is the sign the run cannot go on; the error names the local system from
  // uname.
  if (!option.Config) return Errorf("only support to check linux system, local is %s", LocalOS());
  if (Error err = option.Config->Tidy(); err) return err;

  std::unique_ptr<OSChecker> c(new OSChecker());
  c->lg_ = lg ? std::move(lg) : logger::LoggerPtr(logger::Default());
  const auto& factories = checkerFactories();
  for (CheckItemNumber item : option.ItemNumbers) {
    // operator[] creates the item's entry even when none of its names has a registered factory, so
    // such an item runs no checks and shows no rows.
    auto& checks = c->itemMap_[item];
    for (const std::string& name : consts::CheckNamesOf(item)) {
      // Names without a factory are skipped silently; the order of checks is that of CheckNamesOf.
      if (auto it = factories.find(name); it != factories.end()) {
        checks.emplace_back(name, it->second);
      }
    }
  }
  auto cinfo = clusterinfo::NewClusterInfoCheckSSH(option.Config.get(), false, std::move(factory));
  if (!cinfo.ok()) return cinfo.error();
  c->cinfo_ = *cinfo;

  // Dedup keeps the first instance per host, in Instances order, and that instance's DBServer user
  // is used for its logger; instances without a DBServer are skipped.
  std::set<std::string> seen;
  for (const auto& inst : c->cinfo_->Instances) {
    if (!inst || !inst->DBServer) continue;
    if (seen.insert(inst->DBServer->Host).second)
      c->hosts_.emplace_back(inst, inst->DBServer->Host);
  }
  c->checkOpt_.cfg = option.Config.get();
  // Host texts keep Abnormal and above only when asked, otherwise Warning and above; fixes follow
  // the opposite option, taking Warning fixes only when asked.
  c->detailLvl_ = option.OnlyAbnormalDetail ? MsgLevel::Abnormal : MsgLevel::Warning;
  c->fixCmdLvl_ = option.GenerateWarningFix ? MsgLevel::Warning : MsgLevel::Abnormal;
  // Moved last because the lines above still read `option`; moving the shared_ptr keeps the same
  // config object, so checkOpt_.cfg stays valid.
  c->cmdOpt_ = std::move(option);
  return c;
}

// A failed precheck skips the checks and the script here, but finish still stops the timer and
// prints whatever rows exist (none, since resultMap_ stays empty).
Error OSChecker::Run(const Context& ctx) {
  timer_.StartTimer("Total");
  precheck(ctx);
  if (!err_) {
    runChecks(ctx);
    // The fix script is a help beside the report; it logs its own failure.
    if (!cmdOpt_.SkipGenerateFix) (void)DumpFixCmdsToFile();
  }
  finish();
  return err_;
}

void OSChecker::finish() {
  timer_.StopTimer("Total");
  timer_.LogSummary(*lg_);
  if (cmdOpt_.SkipPrintResults) return;
  if (!cmdOpt_.OutputPath.empty()) {
    // O_APPEND lets several runs add to one report file; the mode 0600 only applies when the file
    // is created.
    int fd = ::open(cmdOpt_.OutputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      lg_->Errorf("write to %s: %s", cmdOpt_.OutputPath, std::string(std::strerror(errno)));
    } else {
      std::ostringstream report;
      // The file gets the full detail and no colour codes, while standard output follows the
      // Detail option.
      PrintResults(report, true, true);
      const std::string text = report.str();
      size_t done = 0;
      // write may accept fewer bytes than asked, so the loop resumes at `done`; a zero or failing
      // write logs and abandons the rest.
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
          lg_->Errorf("write to %s: %s", cmdOpt_.OutputPath, std::string(std::strerror(errno)));
          break;
        }
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  PrintResults(std::cout, cmdOpt_.Detail, false);
}

// checkOpt_.precheck is true only while the package check runs, so checks can tell this pass
// apart. Its results are not kept in resultMap_, and its fixes are taken at Abnormal whatever
// GenerateWarningFix says. Without a registered "Check_Dependent_Package" nothing is checked and
// err_ stays clear.
void OSChecker::precheck(const Context& ctx) {
  checkOpt_.precheck = true;
  lg_->Infof("prechecking dependent tools...");
  const auto& factories = checkerFactories();
  auto it = factories.find("Check_Dependent_Package");
  if (it != factories.end()) {
    HostResults results = runOnHosts(ctx, it->first, it->second);
    bool missing = false;
    for (const auto& [inst, host] : hosts_) {
      auto r = results.find(host);
      if (r == results.end()) continue;
      std::string fix = r->second.getFixCmd(MsgLevel::Abnormal);
      if (fix.empty()) continue;
      fixCmdsMap_[host].push_back(std::move(fix));
      missing = true;
    }
    if (missing) {
      lg_->Errorf("%s", consts::Colorize(
                            31, i18n::T("please install the above missing packages first before do "
                                        "other operations")));
      // The script written here holds only the package fixes, since no other check has run; Run
      // will not write it again because err_ is set.
      if (!fixCmdsMap_.empty() && !cmdOpt_.SkipGenerateFix) (void)DumpFixCmdsToFile();
      err_ = Error(errx::ErrCheckOSNotSatisfied);
    }
  }
  checkOpt_.precheck = false;
}

void OSChecker::runChecks(const Context& ctx) {
  // itemMap_ is ordered, so items run in ascending order, and checks within an item in
  // CheckNamesOf order.
  for (const auto& [item, checks] : itemMap_) {
    auto& stored = resultMap_[item];
    for (const auto& [name, make] : checks) {
      HostResults results = runOnHosts(ctx, name, make);
      // When the context has ended, the fixes of the check that was running are taken but its
      // results are dropped, and Run writes no script because err_ is set.
      takeFixes(results, fixCmdLvl_);
      if (Error done = ctx.Err(); done) {
        err_ = done;
        return;
      }
      stored[name] = std::move(results);
    }
  }
  lg_->Infof("all checkers finished");
}

OSChecker::HostResults OSChecker::runOnHosts(const Context& ctx, const std::string& name,
                                             const factory& make) {
  HostResults results;
  // Once err_ is set, every later call returns no results without touching the hosts.
  if (err_) return results;
  std::mutex mu;
  util::WaitGroup wg;
  for (const auto& [inst, host] : hosts_) {
    // inst and host are copied into each thread; the rest is captured by reference, which holds
    // because wg.Wait returns before any of it leaves scope.
    wg.Wrap([&, inst = inst, host = host] {
      CheckResult result;
      try {
        // DBServer is never null here, since NewOSChecker only keeps instances that have one.
        auto lg = logger::WrapHostUser(lg_, host, inst->DBServer->User);
        CheckerPtr checker = make(inst, lg);
        // A factory may give no checker, which leaves a result with only the check's name.
        result = checker ? checker->Check(ctx, checkOpt_) : CheckResult{name, {}};
      } catch (const std::exception& e) {
        // A check must never take its thread down; what it threw is its finding.
        result = ErrResult(name, Errorf("recovered panic: %s", e.what()));
      }
      // A result with no messages gets a single OK message, so every host that ran has something
      // to grade and to show.
      if (result.Item.empty()) result.Item = name;
      if (result.Messages.empty()) result.Append({MsgLevel::OK, "", ""});
      // The map is shared by all host threads; each thread writes only its own host's key.
      std::lock_guard lock(mu);
      results[host] = std::move(result);
    });
  }
  wg.Wait();
  return results;
}

void OSChecker::takeFixes(const HostResults& results, MsgLevel level) {
  // hosts_ order makes the script's per-host fix list follow check order, one entry per check that
  // had a fix.
  for (const auto& [inst, host] : hosts_) {
    auto r = results.find(host);
    if (r == results.end()) continue;
    std::string fix = r->second.getFixCmd(level);
    if (!fix.empty()) fixCmdsMap_[host].push_back(std::move(fix));
  }
}

namespace {

// A host's text as the row shows it: every line after the host's name, so that a finding of
// several lines still says whose it is where several hosts are checked.
std::string HostLines(const std::string& host, const std::string& text) {
  std::string out;
  for (const std::string& line : strings::Split(text, "\n")) {
    if (!out.empty()) out += "\n";
    out += Sprintf("[%s] %s", host, line);
  }
  return out;
}

}  // namespace

// The row level is the highest of all hosts' levels, and `abnormal` records any single Abnormal
// message, even when another host's level is higher.
OSChecker::Row OSChecker::row(CheckItemNumber item, const std::string& name,
                              const HostResults& results, bool color) const {
  MsgLevel level = MsgLevel::OK;
  bool abnormal = false;
  struct Host {
    const std::string* host;
    const CheckResult* result;
    std::string text;
  };
  std::vector<Host> shown;  // in host order
  for (const auto& [inst, host] : hosts_) {
    auto r = results.find(host);
    if (r == results.end()) continue;
    level = std::max(level, r->second.Level());
    for (const message& m : r->second.Messages) abnormal |= m.Level == MsgLevel::Abnormal;
    shown.push_back({&host, &r->second, HostText(r->second, detailLvl_, color)});
  }
  std::string text;
  // For an item whose hosts must agree, the hosts that reported a value are compared even
  // when another host failed: its error must not hide a difference between them.
  std::optional<std::pair<const Host*, const Host*>> differ;
  // Comparison only happens when no host reached Warning or Abnormal; only hosts whose level is OK
  // take part.
  if (IsConsistentItem(item) && (level == MsgLevel::OK || level == MsgLevel::ExecuteError)) {
    std::vector<const Host*> reported;
    for (const Host& h : shown) {
      if (h.result->Level() == MsgLevel::OK) reported.push_back(&h);
    }
    const bool clocks =
        !reported.empty() && std::all_of(reported.begin(), reported.end(), [](const Host* h) {
          return h->result->ClockOffset.has_value();
        });
    // With clock offsets on every reporting host, only the two extremes are compared: offsets +3,
    // -1 and +0.5 compare the -1 host with the +3 host.
    if (clocks) {
      // The two clocks furthest apart, in host order.
      auto [lo, hi] =
          std::minmax_element(reported.begin(), reported.end(), [](const Host* a, const Host* b) {
            return *a->result->ClockOffset < *b->result->ClockOffset;
          });
      if (!SameReport(*(*lo)->result, (*lo)->text, *(*hi)->result, (*hi)->text)) {
        // lo and hi point into `reported`, which follows host order, so the pair is named with the
        // earlier host first.
        differ = lo < hi ? std::pair(*lo, *hi) : std::pair(*hi, *lo);
      }
    } else {
      // Without offsets, each host is compared with the first one, and the first difference found
      // is the one reported.
      for (const Host* h : reported) {
        const Host* first = reported.front();
        if (!SameReport(*first->result, first->text, *h->result, h->text)) {
          differ = std::pair(first, h);
          break;
        }
      }
    }
  }
  if (differ) {
    // What a host reported, as the row names it when the hosts differ.
    auto value = [](const Host& h) { return h.result->Value ? *h.result->Value : h.text; };
    const auto& [a, b] = *differ;
    // A difference makes the row Abnormal even when each host alone was OK; hosts that failed are
    // listed after the two differing values.
    level = MsgLevel::Abnormal;
    text = "not consistent value\n" + HostLines(*a->host, value(*a)) + "\n" +
           HostLines(*b->host, value(*b));
    for (const Host& h : shown) {
      if (h.result->Level() != MsgLevel::OK) text += "\n" + HostLines(*h.host, h.text);
    }
  } else if (level >= MsgLevel::Warning) {
    std::vector<std::string> lines;
    for (const Host& h : shown) lines.push_back(HostLines(*h.host, h.text));
    text = strings::Join(lines, "\n");
  }
  abnormal |= level == MsgLevel::Abnormal;
  return Row{consts::String(item) + "." + name, level, text, abnormal};
}

std::vector<OSChecker::Row> OSChecker::rows(bool color) const {
  std::vector<Row> out;
  if (resultMap_.empty()) return out;
  // The items are sorted from the options, and checks follow CheckNamesOf, so rows have a fixed
  // order regardless of how results were stored.
  std::vector<CheckItemNumber> items = cmdOpt_.ItemNumbers;
  std::sort(items.begin(), items.end());
  for (CheckItemNumber item : items) {
    auto stored = resultMap_.find(item);
    if (stored == resultMap_.end()) continue;
    for (const std::string& name : consts::CheckNamesOf(item)) {
      auto r = stored->second.find(name);
      if (r != stored->second.end()) out.push_back(row(item, name, r->second, color));
    }
  }
  return out;
}

std::vector<std::array<std::string, 3>> OSChecker::GetResults() const {
  std::vector<std::array<std::string, 3>> out;
  for (const Row& r : rows(true)) out.push_back({r.label, consts::String(r.level), r.text});
  return out;
}

std::vector<std::array<std::string, 3>> OSChecker::AbnormalResults() const {
  std::vector<std::array<std::string, 3>> out;
  // `abnormal` also covers rows raised to ExecuteError by one host while another host had an
  // Abnormal finding.
  for (const Row& r : rows(true)) {
    if (r.abnormal) out.push_back({r.label, consts::String(r.level), r.text});
  }
  return out;
}

void OSChecker::PrintResults(std::ostream& out, bool detail, bool plain) const {
  const bool color = !plain;
  std::vector<Row> all = rows(color);
  if (all.empty()) return;
  std::vector<std::string> header = {"Item", "Level"};
  if (detail) header.push_back("Message");
  std::vector<std::vector<std::string>> table;
  int abnormal = 0, warning = 0;
  for (const Row& r : all) {
    std::string level = color ? consts::String(r.level) : consts::RawString(r.level);
    std::vector<std::string> cells = {r.label, level};
    if (detail) cells.push_back(r.text);
    table.push_back(std::move(cells));
    // ExecuteError counts as abnormal here, so a failed command alone prints the failure notice.
    if (r.level == MsgLevel::Abnormal || r.level == MsgLevel::ExecuteError) abnormal++;
    if (r.level == MsgLevel::Warning) warning++;
  }
  out << "# Check Results\n";
  tui::PrintTableTo(out, header, table);
  out << Sprintf("Total count %d, abnormal count %d, warning count %d\n",
                 static_cast<int>(all.size()), abnormal, warning);
  if (abnormal > 0) {
    out << "Failed to check os, can\u2019t perform installation unless fix all the abnormal "
           "items\nYou can use 'halyx checkos -i ITEM --detail' to get detail message\nPlease "
           "check root_fix_os.[TIMESTAMP].sh for commands to resolve.\n";
  }
}

Error OSChecker::DumpFixCmds(std::ostream& out) const {
  // The script is meant to be the same on every host: local_ips lists the host's own IPv4
  // addresses, skipping loopback.
  out << "#!/usr/bin/env bash\n\nlocal_ips=$(ip addr | grep 'inet' | grep -v 'inet6\\|127.0.0.1' "
         "| grep -v grep | awk -F '/' '{print $1}' | awk '{print $2}')\n\n";
  for (const auto& [inst, host] : hosts_) {
    auto fixes = fixCmdsMap_.find(host);
    if (fixes == fixCmdsMap_.end()) continue;
    // The host is quoted as one shell word, so a host text cannot become script code.
    out << Sprintf(
        "\n# fix suggestions for host: %[1]s\nfor ip in ${local_ips}; do\nif [[ \"${ip}\" == "
        "%[3]s ]]; then\n%[2]s\nexit 0\nfi\ndone\n",
        OneLine(host), strings::Join(fixes->second, "\n"), executor::ShellQuote(host));
  }
  // Flushing first lets the stream state catch a failed write before success is reported.
  out.flush();
  if (!out) return Errorf("write fix script failed");
  return {};
}

Error OSChecker::DumpFixCmdsToFile() {
  // No fixes means no file and no error, and fix_script_ keeps its earlier value.
  if (fixCmdsMap_.empty()) return {};
  const std::string name = Sprintf("root_fix_os.%s.sh", FixScriptTime());
  // Meant to be run as root: readable and runnable by its owner only.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    Error err = Errorf("%s", std::string(std::strerror(errno)));
    lg_->Errorf("create fix os script file, err: %s", err.Message());
    return err;
  }
  ::fchmod(fd, 0700);
  std::ostringstream text;
  Error err = DumpFixCmds(text);
  const std::string body = text.str();
  size_t done = 0;
  // Text that DumpFixCmds failed to compose is not written; partial writes resume at `done` as in
  // finish.
  while (!err && done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n <= 0) {
      err = Errorf("%s", std::string(std::strerror(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) {
    lg_->Errorf("dump fix os script, err: %s", err.Message());
    return err;
  }
  // Set only after the whole text was written.
  fix_script_ = name;
  lg_->Infof("write fix os script to %s success", name);
  return {};
}

}  // namespace halyx::oschecker
