#include "internal/clusterinfo/instance.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "hack/hack.h"
#include "internal/clusterinfo/words.h"
#include "internal/config/v1/osname.h"
#include "internal/encrypt/encrypt.h"
#include "internal/errx/errx.h"
#include "internal/executor/new.h"
#include "internal/executor/shell.h"
#include "internal/util/net.h"
#include "internal/util/strings/strings.h"

namespace halyx::clusterinfo {

using executor::ExecResult;

namespace {

std::string SSHOptionDebugStringAt(const v1::SSHOptionPtr& o, int depth) {
  if (!o) return "<nil>";
  std::string proxy =
      depth >= v1::kMaxProxyDepth ? "..." : SSHOptionDebugStringAt(o->Proxy, depth + 1);
  return Sprintf("&{Host:%s Port:%d User:%s KeyFile:%s ConnTimeout:%s ExecTimeout:%s Proxy:%s}",
                 o->Host, o->Port, o->User, o->KeyFile, FormatDuration(o->ConnTimeout),
                 FormatDuration(o->ExecTimeout), proxy);
}

// The text between the first ":" of `line` and the next one (or the end), trimmed; none when
// the line has no ":".
std::optional<std::string> FieldAfterColon(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(':');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return strings::TrimSpace(rest);
}

}  // namespace

std::string HostOfAddress(std::string_view address) {
  std::string word = strings::TrimSpace(address);
  word = word.substr(0, word.find_first_of(" \t"));
  if (word.starts_with('[')) {
    size_t close = word.find(']');
    return close == std::string::npos ? "" : word.substr(1, close - 1);
  }
  // The port follows the last colon: an IPv6 host holds colons of its own.
  size_t colon = word.rfind(':');
  return colon == std::string::npos ? word : word.substr(0, colon);
}

bool IsRoleWord(std::string_view role) {
  return role == kRolePrimary || role == kRoleStandby || role == kRoleCascadeStandby;
}

std::string ConvertRole(std::string_view role) {
  std::string r = strings::ToLower(role);
  if (r == "normal") return std::string(kRolePrimary);
  if (r.find("cascade") != std::string::npos) return std::string(kRoleCascadeStandby);
  return r;
}

void ParseQueryOutput(std::string_view output, DBState& state) {
  for (const std::string& raw : strings::SplitLines(output)) {
    std::string line = strings::TrimSpace(raw);
    if (line.starts_with("local_role")) {
      if (auto v = FieldAfterColon(line)) state.Role = ConvertRole(*v);
    } else if (line.starts_with("db_state")) {
      if (auto v = FieldAfterColon(line)) state.State = *v;
    } else if (line.starts_with("detail_information")) {
      if (auto v = FieldAfterColon(line)) state.Detail = *v;
    } else if (state.Role == kRoleCascadeStandby) {
      size_t arrow = line.find("<--");
      if (arrow == std::string::npos) continue;
      state.Upstream = HostOfAddress(std::string_view(line).substr(arrow + 3));
    }
  }
}

std::vector<std::vector<std::string>> ParseGsqlRows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  if (output.empty()) return rows;
  for (const std::string& line : strings::SplitLines(output))
    rows.push_back(strings::Split(line, "|"));
  return rows;
}

Result<dbversion::VersionCfg> ParseVersionCfg(std::string_view output) {
  std::string text = strings::TrimSpace(output);
  std::vector<std::string> lines = strings::SplitLines(text);
  if (lines.size() != 3) return Errorf("bad version.cfg content: %s", std::string(output));
  for (auto& l : lines) l = strings::TrimSpace(l);
  std::vector<std::string> parts = strings::Split(lines[0], "-");
  if (parts.size() < 2) return Errorf("bad db version format in version.cfg: %s", lines[0]);
  dbversion::VersionCfg cfg;
  cfg.Vendor = parts[0];
  cfg.Version = parts[1];
  cfg.Number = lines[1];
  cfg.CommitID = lines[2];
  return cfg;
}

std::string FindNICInIfconfig(std::string_view output, std::string_view ip) {
  std::string card;
  for (const std::string& raw : strings::SplitLines(output)) {
    if (raw.empty()) continue;
    if (!std::isspace(static_cast<unsigned char>(raw[0]))) {
      // "eth0: flags=..." (net-tools 2) or "eth0      Link encap:..." (older): the name is
      // the first word, up to the colon that follows it in the newer form. A labelled
      // address ("eth1:1", "lo:1") belongs to the device before the label: the label has no
      // /sys/class/net entry, and a device name never holds a colon.
      std::string_view line(raw);
      std::string_view word = line.substr(0, line.find_first_of(" \t"));
      card = std::string(word.substr(0, word.find(':')));
      continue;
    }
    if (card.empty()) continue;
    std::vector<std::string> words = strings::Fields(raw);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "inet" && words[i] != "inet6") continue;
      // "inet 10.0.0.1", "inet addr:10.0.0.1", "inet6 fe80::1", "inet6 addr: fe80::1/64".
      std::string_view addr = words[i + 1];
      if (addr == "addr:" && i + 2 < words.size()) addr = words[i + 2];
      if (addr.starts_with("addr:")) addr.remove_prefix(5);
      addr = addr.substr(0, addr.find('/'));
      if (!addr.empty() && util::SameIP(addr, ip)) return card;
    }
  }
  return "";
}

std::string SSHOptionDebugString(const v1::SSHOptionPtr& option) {
  return SSHOptionDebugStringAt(option, 0);
}

Result<executor::ExecutorPtr> MakeExecutor(const ExecutorFactory& factory, const std::string& host,
                                           const v1::SSHOptionPtr& option) {
  if (factory) return factory(host, option);
  return executor::New(host, option);
}

Error CheckSSHConnection(executor::Executor& exec) {
  if (hack::UnitTesting) return {};
  ExecResult r = exec.Exec(Context::Background(), "pwd");
  if (r.err) return r.err;
  if (exec.GetUser() != "root" && !exec.CheckSudo(Context::Background())) {
    return errx::ErrNoSudo.WithArgs(exec.GetUser());
  }
  return {};
}

Result<InstancePtr> NewInstance(const v1::Global& global, const v1::DBServerPtr& server,
                                bool check_ssh, ExecutorFactory factory) {
  if (!server) return Errorf("nil db server");
  if (logger::Default()->Enabled(logger::Level::kDebug)) {
    logger::Debugf("new db server SSHOption: %v", SSHOptionDebugString(server->SSHOption));
  }
  auto exec = MakeExecutor(factory, server->Host, server->SSHOption);
  if (!exec.ok()) return exec.error();
  if (!server->UserPassword.empty()) {
    auto plain = encrypt::Decrypt(server->UserPassword);
    if (!plain.ok()) return plain.error();
    server->UserPassword = *plain;
  } else {
    server->UserPassword = global.UserPassword;
  }
  if (check_ssh) {
    if (Error e = CheckSSHConnection(**exec)) return e;
    const v1::SSHOptionPtr& o = server->SSHOption;
    logger::Debugf("ssh connect to %s:%d success", o ? o->Host : server->Host,
                   o ? o->Port : v1::kDefaultSSHPort);
  }
  auto inst = std::make_shared<Instance>();
  inst->factory_ = std::move(factory);
  inst->exec_ = *exec;
  inst->lg_ = logger::WrapHostUser(logger::Default(), server->Host, server->User);
  inst->ID = server->ID;
  inst->DBServer = server;
  inst->ClusterName = global.ClusterName;
  inst->CoreFileDir = global.CoreFileDir;
  inst->DBPassword = global.DBPassword;
  return inst;
}

logger::LoggerPtr Instance::L() {
  std::lock_guard lock(lg_mu_);
  if (!lg_) lg_ = logger::WrapHostUser(logger::Default(), DBServer->Host, DBServer->User);
  return lg_;
}

Result<executor::ExecutorPtr> Instance::executorLocked() {
  if (!exec_) {
    auto made = MakeExecutor(factory_, DBServer->Host, DBServer->SSHOption);
    if (!made.ok()) return made.error();
    exec_ = *made;
  }
  return exec_;
}

ExecResult Instance::Execute(const Context& ctx, const std::string& command) {
  std::lock_guard lock(exec_mu_);
  auto exec = executorLocked();
  if (!exec.ok()) return {"", exec.error()};
  ExecResult r = (*exec)->Exec(ctx, command);
  if (r.err) r.err = Wrap(r.err, Sprintf("[%s][%s]", DBServer->Host, DBServer->User));
  return r;
}

ExecResult Instance::ExecScript(const Context& ctx, const std::string& user,
                                const std::string& script) {
  if (!user.empty() && !v1::IsValidOSName(user)) {
    return {"", Errorf("invalid os user name %q of db server %s", user, DBServer->Host)};
  }
  std::lock_guard lock(exec_mu_);
  auto exec = executorLocked();
  if (!exec.ok()) return {"", exec.error()};
  ExecResult r = (*exec)->ExecScript(ctx, user, script);
  if (r.err) r.err = Wrap(r.err, Sprintf("[%s][%s]", DBServer->Host, DBServer->User));
  return r;
}

Error Instance::Upload(const Context& ctx, const std::string& local, const std::string& remote) {
  std::lock_guard lock(exec_mu_);
  auto exec = executorLocked();
  if (!exec.ok()) return exec.error();
  return (*exec)->Transfer(ctx, local, remote, false);
}

Error Instance::Download(const Context& ctx, const std::string& remote, const std::string& local,
                         bool progress) {
  std::lock_guard lock(exec_mu_);
  auto exec = executorLocked();
  if (!exec.ok()) return exec.error();
  return (*exec)->Download(ctx, remote, local, progress);
}

executor::ExecutorPtr Instance::GetExecutor() const { return exec_; }

std::string Instance::tool(std::string_view name) const {
  return DBServer->AppDir + "/bin/" + std::string(name);
}

Result<std::string> Instance::suCommand(const std::string& command) const {
  if (!v1::IsValidOSName(DBServer->User)) {
    return Errorf("invalid os user name %q of db server %s", DBServer->User, DBServer->Host);
  }
  return executor::SuDouble(DBServer->User, command);
}

Result<std::string> Instance::GsCtlCommand(const std::string& args) const {
  return suCommand(Word(tool("gs_ctl")) + " -D " + Word(DBServer->DataDir) + " " + args);
}

Result<std::string> Instance::GsqlCommand(const std::string& sql) const {
  return suCommand(Sprintf("%s -U %s -d postgres -p %d -h %s -t -A -c %s", Word(tool("gsql")),
                           DBServer->User, DBServer->DBPort, Word(DBServer->TmpDir),
                           executor::ShellQuote(sql)));
}

Result<std::vector<std::vector<std::string>>> Instance::Gsql(const Context& ctx,
                                                             const std::string& sql) {
  auto cmd = GsqlCommand(sql);
  if (!cmd.ok()) return cmd.error();
  ExecResult r = Execute(ctx, *cmd);
  if (r.err) return r.err;
  return ParseGsqlRows(r.output);
}

ExecResult Instance::Start(const Context& ctx, const std::string& mode,
                           const std::vector<std::string>& extra) {
  if (!IsRoleWord(mode)) return {"", errx::ErrInvalidDBRole.WithArgs(mode)};
  std::string args = "start -M " + mode + " ";
  for (size_t i = 0; i < extra.size(); ++i) {
    if (i > 0) args += " ";
    args += extra[i];
  }
  auto cmd = GsCtlCommand(args);
  if (!cmd.ok()) return {"", cmd.error()};
  return Execute(ctx, *cmd);
}

ExecResult Instance::Stop(const Context& ctx, const std::string& mode) {
  std::string m = mode;
  if (m != "fast" && m != "immediate") {
    L()->Debugf("unrecognized stop mode %q, use default 'immediate'", mode);
    m = "immediate";
  }
  auto cmd = GsCtlCommand("stop -m " + m);
  if (!cmd.ok()) return {"", cmd.error()};
  return Execute(ctx, *cmd);
}

ExecResult Instance::Build(const Context& ctx, const std::string& build_mode,
                           const std::string& role) {
  std::string args = "build -b " + (build_mode.empty() ? std::string("auto") : Word(build_mode));
  if (!role.empty()) args += " -M " + Word(role);
  auto cmd = GsCtlCommand(args);
  if (!cmd.ok()) return {"", cmd.error()};
  return Execute(ctx, *cmd);
}

Result<consts::DBStatus> Instance::Status(const Context& ctx) {
  auto cmd = GsCtlCommand("status >/dev/null 2>&1 && echo 0 || echo 3");
  if (!cmd.ok()) return cmd.error();
  ExecResult r = Execute(ctx, *cmd);
  if (r.err) return r.err;
  // A login can print before the answer (a warning of su, a banner): the last line is it.
  std::string out;
  for (const std::string& line : strings::SplitLines(r.output)) {
    if (std::string l = strings::TrimSpace(line); !l.empty()) out = std::move(l);
  }
  if (out == "0") return std::string(kStatusRunning);
  if (out == "3") return std::string(kStatusStopped);
  return Errorf("cannot determine status of database");
}

bool IsServerProgram(std::string_view name) {
  return std::find(kServerPrograms.begin(), kServerPrograms.end(), name) != kServerPrograms.end();
}

namespace {

// The server scan of ServerPidsCmd and ServersThereCmd: the servers of `user` (any user when
// empty) on `data_dir`, or listening on `port` (none when 0). Each match is printed as its
// pid alone, or with `owners` as "<pid> <owner> dir|port <its data directory>".
std::string ServerScanCmd(const std::string& user, const std::string& data_dir, int port,
                          bool owners) {
  // ps -e lists at least itself, so a ps that answers nothing has failed (ps -U answers 1
  // for a user without processes as for an error). Owners by uid: names may be cut short.
  // The program is the file name of the first argument: the server tools start a server by
  // its path, and a server keeps its arguments (its -D is read from them too). A relative
  // -D is read through the process's working directory; every candidate is resolved by one
  // realpath, so a host with many processes answers at once. Each step's output is taken
  // whole first: a failing awk or realpath fails the command (a process substitution's
  // status would be lost).
  std::string programs;
  for (std::string_view p : kServerPrograms) {
    programs += (programs.empty() ? "" : " ") + std::string(p);
  }
  const std::string who =
      user.empty() ? "uid="
                   : Sprintf("uid=$(id -u %s 2>/dev/null) || exit 0", executor::ShellQuote(user));
  // The listeners of the port by pid, " 12 34 ": lsof, else ss; a host with neither cannot
  // tell.
  std::string listeners = "lp=' '; ";
  if (port > 0) {
    listeners = Sprintf(
        "if command -v lsof >/dev/null 2>&1; then lp=$(lsof -nP -t -iTCP:%[1]d -sTCP:LISTEN "
        "2>/dev/null); elif command -v ss >/dev/null 2>&1; then lp=$(ss -Hltnp 'sport = :%[1]d' "
        "| { grep -o 'pid=[0-9]*' || true; } | cut -d= -f2) || exit 1; else exit 1; fi; "
        "lp=\" $(echo $lp) \"; ",
        port);
  }
  const std::string match = port > 0 ? "[ \"${canon[$i]}\" = \"$d\" ] || [[ \"$lp\" == *\" "
                                       "${pids[$i]} \"* ]]"
                                     : "[ \"${canon[$i]}\" = \"$d\" ]";
  const std::string print =
      owners ? "k=port; [ \"${canon[$i]}\" = \"$d\" ] && k=dir; echo \"${pids[$i]} $(stat -c %U "
               "\"/proc/${pids[$i]}\" 2>/dev/null || echo '?') $k ${canon[$i]}\""
             : "echo \"${pids[$i]}\"";
  return Sprintf(
      "set -o pipefail; %s; d=$(realpath -m -- %s) || exit 1; %sprocs=$(ps -e -o uid=,pid=,args=) "
      "&& [ -n \"$procs\" ] || exit 1; cand=$(awk -v u=\"$uid\" -v progs=%s 'BEGIN { n = "
      "split(progs, l, \" \"); for (k = 1; k <= n; k++) srv[l[k]] = 1 } u == \"\" || $1 == u { "
      "prog = $3; sub(/.*\\//, \"\", prog); if (!(prog in srv)) next; for (i = 4; i <= NF; i++) "
      "{ p = \"\"; if ($i == \"-D\" && i < NF) p = $(i + 1); else if (substr($i, 1, 2) == \"-D\" "
      "&& length($i) > 2) p = substr($i, 3); if (p != \"\") { if (substr(p, 1, 1) != \"/\") p = "
      "\"/proc/\" $2 \"/cwd/\" p; print $2, p; break } } }' <<< \"$procs\") || exit 1; [ -z "
      "\"$cand\" ] && exit 0; pids=(); dirs=(); while read -r pid dir; do pids+=(\"$pid\"); "
      "dirs+=(\"$dir\"); done <<< \"$cand\"; canon=$(realpath -m -- \"${dirs[@]}\") || exit 1; "
      "mapfile -t canon <<< \"$canon\"; [ ${#canon[@]} -eq ${#pids[@]} ] || exit 1; for i in "
      "\"${!pids[@]}\"; do if %s; then %s; fi; done",
      who, executor::ShellQuote(data_dir), listeners, executor::ShellQuote(programs), match, print);
}

}  // namespace

std::string ServerPidsCmd(const std::string& user, const std::string& data_dir) {
  return ServerScanCmd(user, data_dir, 0, false);
}

std::string ServersThereCmd(const std::string& data_dir, int port) {
  return ServerScanCmd("", data_dir, port, true);
}

Result<std::vector<std::string>> Instance::ServerPids(const Context& ctx) {
  ExecResult r = Execute(ctx, ServerPidsCmd(DBServer->User, DBServer->DataDir));
  if (r.err) return r.err;
  std::vector<std::string> pids;
  for (const std::string& line : strings::SplitLinesAll(r.output)) {
    std::string pid = strings::TrimSpace(line);
    if (!pid.empty()) pids.push_back(std::move(pid));
  }
  return pids;
}

// An instance that stopped (a stop of the cluster running meanwhile) or whose host went away
// between its status and its query: the state it is in now. The query's error when the
// instance still runs, or when what it is now cannot be learnt.
Result<DBState> Instance::StateAfterFailedQuery(const Context& ctx, const ExecResult& query) {
  clusterinfo::DBState st;
  if (errx::As<executor::ErrSSHConnect>(query.err) != nullptr) {
    st.State = std::string(kStateSSHDisconnect);
    st.Detail = query.err.Message();
    return st;
  }
  st.State = std::string(kStateStopped);
  // gs_ctl's own word for a server that is gone, or going (it no longer answers).
  if (query.output.find("no server running") != std::string::npos) return st;
  if (ctx.Err()) return query.err;
  auto status = Status(ctx);
  if (status.ok() && *status == kStatusStopped) return st;
  return query.err;
}

Result<std::vector<ServerProcess>> Instance::ServersThere(const Context& ctx) {
  ExecResult r =
      Execute(ctx, ServersThereCmd(DBServer->DataDir, static_cast<int>(DBServer->DBPort)));
  if (r.err) return r.err;
  std::vector<ServerProcess> out;
  for (const std::string& line : strings::SplitLinesAll(r.output)) {
    if (strings::TrimSpace(line).empty()) continue;
    // "<pid> <owner> dir|port <data directory>": the directory is last and may hold blanks.
    std::vector<std::string> f;
    size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) {
      const size_t blank = line.find(' ', at);
      f.push_back(line.substr(at, blank == std::string::npos ? blank : blank - at));
      at = blank == std::string::npos ? blank : blank + 1;
    }
    if (at == std::string::npos || (f[2] != "dir" && f[2] != "port")) {
      return Errorf("unexpected answer %q of host %s to the server check", r.output,
                    DBServer->Host);
    }
    out.push_back({f[0], f[1], line.substr(at), f[2] == "dir"});
  }
  return out;
}

Result<DBState> Instance::DBState(const Context& ctx) { return DBState(ctx, "", nullptr); }

namespace {

// `also` run by bash right after a query that succeeded, in the same command: its output
// between two marks, its exit status after the second.
std::string AlsoAfterQuery(const std::string& also) {
  const std::string mark(kAlsoMark);
  return Sprintf(" && { echo; echo %s; bash -c %s; echo \"%s $?\"; }", mark,
                 executor::ShellQuote(also), mark);
}

// Splits the output of a query run with AlsoAfterQuery into the query's output and the
// result of `also`; none for `also` when the marks are not there as written.
std::pair<std::string, std::optional<ExecResult>> SplitAlso(const std::string& output) {
  const std::string open = "\n" + std::string(kAlsoMark) + "\n";
  const std::string close = std::string(kAlsoMark) + " ";
  size_t at = output.find(open);
  if (at == std::string::npos) return {output, std::nullopt};
  std::string query = output.substr(0, at);
  std::string rest = output.substr(at + open.size());
  size_t end = rest.rfind(close);
  if (end == std::string::npos || (end > 0 && rest[end - 1] != '\n')) return {query, std::nullopt};
  const std::string code = strings::TrimSpace(rest.substr(end + close.size()));
  int status = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (code.empty() || ec != std::errc() || ptr != code.data() + code.size()) {
    return {query, std::nullopt};
  }
  std::string out = strings::TrimSpace(rest.substr(0, end));
  ExecResult r{out, {}};
  if (status != 0) r.err = Error::New(executor::ExitErrorText(status, out, ""));
  return {query, std::move(r)};
}

}  // namespace

Result<DBState> Instance::DBState(const Context& ctx, const std::string& also,
                                  std::optional<ExecResult>* also_result) {
  clusterinfo::DBState st;
  auto status = Status(ctx);
  if (!status.ok()) {
    if (errx::As<executor::ErrSSHConnect>(status.error()) == nullptr) return status.error();
    st.State = std::string(kStateSSHDisconnect);
    st.Detail = status.error().Message();
  } else if (*status == kStatusStopped) {
    st.State = std::string(kStateStopped);
  } else {
    auto cmd = GsCtlCommand(also.empty() ? "query" : "query" + AlsoAfterQuery(also));
    if (!cmd.ok()) return cmd.error();
    ExecResult r = Execute(ctx, *cmd);
    if (!r.err) {
      st.IsRunning = true;
      auto [query, after] = SplitAlso(r.output);
      ParseQueryOutput(query, st);
      if (after && after->err) {
        after->err = Wrap(after->err, Sprintf("[%s][%s]", DBServer->Host, DBServer->User));
      }
      if (also_result && !also.empty()) *also_result = std::move(after);
      return st;
    }
    auto now = StateAfterFailedQuery(ctx, r);
    if (!now.ok()) return now.error();
    st = std::move(*now);
  }
  st.Role = DBServer->Role;
  st.Upstream = DBServer->UpstreamHost;
  return st;
}

std::string Instance::NodeName() const { return Sprintf("dn_%d", ID); }
bool Instance::IsPrimary() const { return strings::ToLower(DBServer->Role) == kRolePrimary; }
bool Instance::IsStandby() const { return strings::ToLower(DBServer->Role) == kRoleStandby; }
bool Instance::IsCacadeStandby() const {
  return strings::ToLower(DBServer->Role) == kRoleCascadeStandby;
}

InstancesByRole SeperateInstanceByRole(const std::vector<InstancePtr>& instances) {
  InstancesByRole out;
  for (const InstancePtr& inst : instances) {
    if (inst->IsPrimary()) {
      out.primary = inst;
    } else if (inst->IsStandby()) {
      out.standbys.push_back(inst);
    } else if (inst->IsCacadeStandby()) {
      out.cascades.push_back(inst);
    }
  }
  return out;
}

}  // namespace halyx::clusterinfo
