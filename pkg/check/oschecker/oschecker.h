#pragma once
// One host-check run over a planned cluster: the tools precheck, then every check of every
// asked item on all distinct database hosts at once, graded and composed into one result
// row per check, with the fix script and the printed report.
//
// Calling order: `NewOSChecker`, `Run` once, then `GetResults` as often as wanted. Checks
// run one after another; the hosts of one check run at the same time, one thread each.
// A context that ends stops the run after the check that was running.
//
// Thread safety: one run is driven by one thread; the checks' own threads touch only their
// host's result.

#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/clusterinfo/cluster.h"
#include "internal/stats/timer/timer.h"
#include "pkg/check/oschecker/checker.h"

namespace halyx::oschecker {

// The options of one run, filled by the caller.
struct CmdOption {
  std::string ConfigFile;  // carried for callers, not read here
  std::vector<CheckItemNumber> ItemNumbers;
  std::shared_ptr<v1::Config> Config;  // required; completed in place
  bool Detail = false;                 // the standard-output report shows the message column
  bool OnlyAbnormalDetail = false;     // host texts keep Abnormal and above (else Warning)
  std::string OutputPath;              // file the report is appended to (0600); empty for none
  bool GenerateWarningFix = false;     // collect fixes of Warning and above (else Abnormal)
  bool SkipGenerateFix = false;        // write no fix script
  bool SkipPrintResults = false;       // print no report
};

class OSChecker {
 public:
  // Runs the precheck and the checks: no error when every check ran, whatever it found;
  // 4010 when the precheck found missing tools; the context's error when it ended.
  Error Run(const Context& ctx);
  // Rows of label ("A9.Check_Logical_Block"), coloured level name and text.
  std::vector<std::array<std::string, 3>> GetResults() const;
  // The rows that must stop an install, as GetResults gives them: every row of level
  // Abnormal and every row in which any host has an Abnormal finding, whatever else the row
  // holds (a host whose command failed raises the row to ExecuteError, which alone does not
  // stop an install, but must not hide the other hosts' findings).
  std::vector<std::array<std::string, 3>> AbnormalResults() const;
  // The report; `plain` writes it without colours.
  void PrintResults(std::ostream& out, bool detail, bool plain) const;
  // The fix script "root_fix_os.<time>.sh" in the working directory (nothing without
  // fixes), and its text.
  Error DumpFixCmdsToFile();
  Error DumpFixCmds(std::ostream& out) const;

  // The cluster model the checks run on.
  const clusterinfo::ClusterInfoPtr& ClusterInfo() const { return cinfo_; }
  // The fix script file written last, "" when none.
  const std::string& FixScriptPath() const { return fix_script_; }

 private:
  friend Result<std::unique_ptr<OSChecker>> NewOSChecker(CmdOption option, logger::LoggerPtr lg,
                                                         clusterinfo::ExecutorFactory factory);
  struct Row {
    std::string label;
    MsgLevel level;
    std::string text;
    bool abnormal;  // the row level, or a finding of any host, is Abnormal
  };
  using HostResults = std::map<std::string, CheckResult>;

  void precheck(const Context& ctx);
  void runChecks(const Context& ctx);
  HostResults runOnHosts(const Context& ctx, const std::string& name, const factory& make);
  void takeFixes(const HostResults& results, MsgLevel level);
  std::vector<Row> rows(bool color) const;
  Row row(CheckItemNumber item, const std::string& name, const HostResults& results,
          bool color) const;
  void finish();

  clusterinfo::ClusterInfoPtr cinfo_;
  CmdOption cmdOpt_;
  CheckOption checkOpt_;
  std::vector<std::pair<clusterinfo::InstancePtr, std::string>> hosts_;  // distinct, in order
  std::map<std::string, std::vector<std::string>> fixCmdsMap_;
  MsgLevel detailLvl_ = MsgLevel::Warning;
  MsgLevel fixCmdLvl_ = MsgLevel::Abnormal;
  std::map<CheckItemNumber, std::vector<std::pair<std::string, factory>>> itemMap_;
  std::map<CheckItemNumber, std::map<std::string, HostResults>> resultMap_;
  logger::LoggerPtr lg_;
  timer::Timer timer_;
  Error err_;
  std::string fix_script_;
};

// A run over `option.Config` (completed in place). No configuration: "only support to check
// linux system, local is %s"; a completion or model error comes back unchanged. A null
// logger means the process logger. `factory` makes the executors (tests hand in fakes).
Result<std::unique_ptr<OSChecker>> NewOSChecker(CmdOption option, logger::LoggerPtr lg,
                                                clusterinfo::ExecutorFactory factory = {});

}  // namespace halyx::oschecker
