// cm_ctl and the CM processes (om_monitor, cm_agent, cm_server).
//
// cm_ctl knows the cluster from the cluster_static_config beside it, as the real one does,
// and acts on each instance with gs_ctl: on this host directly, on another host over SSH
// as the same OS user (the install's SSH trust between the hosts), which is why the real
// tool needs that trust too. A started standby whose system identifier does not match is
// built from its upstream, as the cluster manager's agent would.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/static_config.h"
#include "test/fakedb/tools.h"

namespace fakedb {
namespace {

// Wraps s in single quotes for the remote shell, closing and reopening the quote around each
// embedded quote: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::set<std::string> LocalAddresses() {
  std::set<std::string> out = {"127.0.0.1", "localhost"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.insert(buf);
  }
  freeifaddrs(list);
  char host[256];
  if (gethostname(host, sizeof host) == 0) out.insert(host);
  return out;
}

// Runs argv with combined output captured; returns the exit status.
int Run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  // A pipe failure gives 127, the same status as a command that could not be run.
  if (pipe(fds) != 0) return 127;
  pid_t pid = fork();
  if (pid == 0) {
    // One pipe takes both stdout and stderr, so output holds them interleaved as they were
    // written.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> c;
    for (const std::string& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    // execvp searches PATH, which is how a bare "ssh" is found; if exec fails, the child exits
    // 127.
    execvp(c[0], c.data());
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file once the child exits.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, as a shell does: SIGKILL gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One data node instance to act on: its node id, the first host listed for it, its data directory,
// the gs_ctl -M word and the numeric role it came from.
struct Target {
  uint32_t node_id;
  std::string host, datadir, mode;
  uint32_t role;
};

// Maps the static config's role code to gs_ctl's mode word: 0 is primary, 3 is cascade_standby,
// and every other code is standby.
std::string ModeOf(uint32_t code) {
  if (code == 0) return "primary";
  if (code == 3) return "cascade_standby";
  return "standby";
}

// Load must run before Targets or Query, which read cfg_; local_ decides per target whether gs_ctl
// runs here or over SSH.
class CmCtl {
 public:
  explicit CmCtl(const Self& self) : self_(self), local_(LocalAddresses()) {}

  // Reads cluster_static_config from cm_ctl's own directory; a missing or unparsable file ends the
  // process with status 1.
  void Load() {
    std::string path = self_.dir + "/cluster_static_config";
    auto bytes = ReadFile(path);
    if (!bytes) Die(1, "cm_ctl: could not open the cluster static config file \"" + path + "\"");
    std::string err;
    if (!ParseStaticConfig(*bytes, &cfg_, &err)) {
      Die(1, "cm_ctl: invalid cluster static config \"" + path + "\": " + err);
    }
  }

  // gs_ctl with `args` for the instance of `t`, here or over SSH.
  int GsCtl(const Target& t, const std::vector<std::string>& args, std::string* out) {
    // The gs_ctl beside cm_ctl is named on both sides, so a remote host needs it at the same path.
    std::vector<std::string> argv = {self_.dir + "/gs_ctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (local_.count(t.host)) return Run(argv, out);
    std::string cmd;
    // The arguments are joined into one quoted line because the remote shell splits the command
    // again.
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + Quote(a);
    // BatchMode makes ssh fail instead of asking for a password when there is no key trust; a host
    // key not seen before is accepted and recorded.
    return Run({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                "StrictHostKeyChecking=accept-new", t.host, cmd},
               out);
  }

  // node > 0 keeps only that node id, and a non-empty datadir keeps only that directory. Nodes
  // without a data node or a host are skipped.
  std::vector<Target> Targets(const std::string& datadir, int node) {
    std::vector<Target> out;
    for (const StaticNode& n : cfg_.nodes) {
      if (!n.dn.present || n.dn.hosts.empty()) continue;
      if (node > 0 && n.node_id != static_cast<uint32_t>(node)) continue;
      if (!datadir.empty() && n.dn.datadir != datadir) continue;
      out.push_back({n.node_id, n.dn.hosts[0], n.dn.datadir, ModeOf(n.dn.role), n.dn.role});
    }
    // Orders role 0, then 1, then 3, then any other code, e.g. roles [3, 0, 1] become [0, 1, 3];
    // stable_sort keeps config order within a rank.
    auto rank = [](uint32_t r) { return r == 0 ? 0 : r == 1 ? 1 : r == 3 ? 2 : 3; };
    std::stable_sort(out.begin(), out.end(),
                     [&](const Target& a, const Target& b) { return rank(a.role) < rank(b.role); });
    return out;
  }

  int Start(const std::vector<Target>& targets, int timeout, bool whole) {
    // A timeout of 0 or less becomes 600 seconds.
    std::string t = std::to_string(timeout > 0 ? timeout : 600);
    // Goes in Targets' order, so a primary starts before the standbys that follow it.
    for (const Target& x : targets) {
      std::printf("cm_ctl: starting the node [%u] instance [%s] on %s ...\n", x.node_id,
                  x.datadir.c_str(), x.host.c_str());
      std::string out;
      int rc = GsCtl(x, {"start", "-D", x.datadir, "-M", x.mode, "-t", t}, &out);
      // Output saying another server might be running is not a failure, so a repeated start goes
      // on; any other failure ends cm_ctl with status 1 and gs_ctl's output.
      if (rc != 0 && out.find("another server might be running") == std::string::npos) {
        Die(1, out + "cm_ctl: start " + std::string(whole ? "cluster" : "instance") + " failed.");
      }
      if (x.mode == "primary") continue;
      std::string q;
      // The query's exit status is ignored; only its text decides whether the standby is rebuilt
      // from its upstream with build -b auto.
      GsCtl(x, {"query", "-D", x.datadir}, &q);
      if (q.find("System id not matched") != std::string::npos) {
        std::string b;
        if (GsCtl(x, {"build", "-D", x.datadir, "-b", "auto", "-M", x.mode, "-t", t}, &b) != 0) {
          Die(1, b + "cm_ctl: build of the node [" + std::to_string(x.node_id) + "] failed.");
        }
      }
    }
    std::printf("cm_ctl: start %s successfully.\n", whole ? "cluster" : "instance");
    return 0;
  }

  int Stop(std::vector<Target> targets, bool whole) {
    // Reverses the primary-first order, so standbys stop before their primary; targets is a copy,
    // so the caller's order is unchanged.
    std::reverse(targets.begin(), targets.end());
    for (const Target& x : targets) {
      std::string out;
      int rc = GsCtl(x, {"stop", "-D", x.datadir, "-m", "fast"}, &out);
      // Output containing "does not exist" is taken as already stopped, so a repeated stop still
      // succeeds.
      if (rc != 0 && out.find("does not exist") == std::string::npos) {
        Die(1, out + "cm_ctl: stop " + std::string(whole ? "cluster" : "instance") + " failed.");
      }
    }
    std::printf("cm_ctl: stop %s successfully.\n", whole ? "cluster" : "instance");
    return 0;
  }

  int Switchover(const std::vector<Target>& targets, int timeout) {
    // -n and -D must narrow the config to exactly one instance.
    if (targets.size() != 1) Die(1, "cm_ctl: switchover needs -n and -D of one instance");
    std::string out;
    std::vector<std::string> args = {"switchover", "-D", targets[0].datadir};
    // -t is passed only for a positive timeout.
    if (timeout > 0) {
      args.push_back("-t");
      args.push_back(std::to_string(timeout));
    }
    if (GsCtl(targets[0], args, &out) != 0) Die(1, out + "cm_ctl: switchover failed.");
    std::printf("cm_ctl: switchover successfully.\n");
    return 0;
  }

  // The tables come straight from the static config, not from running processes. The only liveness
  // check is om_monitor's pid file, and only when GAUSSLOG is set.
  int Query() {
    // Without a running om_monitor (found through the environment file's GAUSSLOG) there is
    // no cluster manager to ask.
    if (const char* log = std::getenv("GAUSSLOG")) {
      auto pid = ReadFile(std::string(log) + "/cm/om_monitor/om_monitor.pid");
      // The pid is the file's first line, with an unparsable line taken as 0. A missing file or a
      // pid that is not alive gives the can't-connect text and status 1.
      if (!pid || !Alive(ParseInt(strings::Split(*pid, "\n")[0]).value_or(0))) {
        std::printf(
            "cm_ctl: can't connect to cm_server.\n"
            "Maybe cm_server is not running, or timeout expired. Please try again.\n");
        return 1;
      }
    }
    std::printf("[  CMServer State   ]\n\nnode        node_ip         instance state\n");
    std::printf("-------------------------------------------------------------\n");
    for (const StaticNode& n : cfg_.nodes) {
      if (!n.cm.present || n.cm.hosts.empty()) continue;
      // Role code 0 prints as Primary, any other as Standby.
      std::printf("%u  %s %s %u %s\n", n.node_id, n.host_name.c_str(), n.cm.hosts[0].c_str(),
                  n.cm.id, n.cm.role == 0 ? "Primary" : "Standby");
    }
    std::printf("\n[   Cluster State   ]\n\n[  Datanode State   ]\n\n");
    for (const StaticNode& n : cfg_.nodes) {
      if (!n.dn.present || n.dn.hosts.empty()) continue;
      std::printf("%u  %s %s %u %s %s\n", n.node_id, n.host_name.c_str(), n.dn.hosts[0].c_str(),
                  n.dn.id, n.dn.datadir.c_str(), RoleTitle(ModeOf(n.dn.role)).c_str());
    }
    return 0;
  }

 private:
  Self self_;
  std::set<std::string> local_;
  StaticConfig cfg_;
};

}  // namespace

// Parses the command line, loads the config and dispatches. query needs no targets; start, stop
// and switchover need at least one match for -n/-D.
int CmCtlMain(const Self& self, const std::vector<std::string>& args) {
  std::string verb, datadir;
  int node = 0, timeout = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it; an option with nothing
    // after it is fatal.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) Die(1, "cm_ctl: option \"" + a + "\" requires an argument");
      return args[++i];
    };
    if (a == "-D") {
      datadir = value();
    } else if (a == "-n") {
      std::string v = value();
      if (!ParseInt(v)) Die(1, "cm_ctl: invalid node id \"" + v + "\"");
      node = *ParseInt(v);
    } else if (a == "-t") {
      std::string v = value();
      if (!ParseInt(v)) Die(1, "cm_ctl: invalid timeout \"" + v + "\"");
      timeout = *ParseInt(v);
    } else if (a == "-z" || a == "-m" || a == "-I") {
      value();
    } else if (a == "-v" || a == "-C" || a == "-i" || a == "-a") {
    } else if (!a.empty() && a[0] == '-') {
      Die(1, "cm_ctl: invalid option \"" + a + "\"");
    } else if (verb.empty()) {
      verb = a;
    } else {
      Die(1, "cm_ctl: too many command-line arguments (first is \"" + a + "\")");
    }
  }
  CheckFail({datadir, self.dir}, "cm_ctl", verb);
  if (verb.empty()) Die(1, "cm_ctl: no operation specified");
  CmCtl cm(self);
  cm.Load();
  if (verb == "query") return cm.Query();
  // Without -D or -n the operation covers the whole cluster, which changes only the wording of the
  // messages.
  bool whole = datadir.empty() && node == 0;
  std::vector<Target> targets = cm.Targets(datadir, node);
  if (targets.empty()) Die(1, "cm_ctl: no instance of the cluster matches -n/-D");
  if (verb == "start") return cm.Start(targets, timeout, whole);
  if (verb == "stop") return cm.Stop(targets, whole);
  if (verb == "switchover") return cm.Switchover(targets, timeout);
  Die(1, "cm_ctl: unrecognized operation \"" + verb + "\"");
}

namespace {

// Starts `bin`/`name` -L `logdir` detached; it finds a copy of itself already running and
// leaves.
pid_t Spawn(const std::string& bin, const std::string& name, const std::string& logdir) {
  pid_t pid = fork();
  if (pid == 0) {
    const std::string path = bin + "/" + name;
    // The child becomes the named program with -L logdir, or exits 127 if exec fails. The parent
    // does not wait; the supervising loop reaps it.
    execl(path.c_str(), path.c_str(), "-L", logdir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // fork failing returns -1, which the loop treats as not started and tries again on its next
  // pass.
  return pid;
}

}  // namespace

// om_monitor -L DIR (and cm_agent, cm_server): a process that stays up, one per log
// directory; a second start (the cron line runs every minute) finds it and leaves.
// om_monitor supervises: it starts cm_agent and cm_server from its own directory, each with
// a log directory beside its own (DIR/../cm_agent, DIR/../cm_server), and starts again
// whichever of them ends. Like the real one, it leaves them running when it is stopped.
int OmMonitorMain(const Self& self, const std::vector<std::string>& args) {
  std::string logdir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-L" && i + 1 < args.size()) logdir = args[++i];
  }
  if (logdir.empty()) Die(1, self.name + ": the log directory must be given with -L");
  // Made absolute so that the pid file path and Dirname(logdir) do not depend on the working
  // directory.
  logdir = Absolute(logdir);
  CheckFail({logdir, self.dir}, self.name, "");
  if (!MakeDirs(logdir, 0700)) Die(1, self.name + ": could not create \"" + logdir + "\"");
  std::string pidfile = logdir + "/" + self.name + ".pid";
  if (auto text = ReadFile(pidfile)) {
    // A live pid in the pid file means a copy already runs; this one exits 0 and leaves the file
    // as it is.
    if (Alive(ParseInt(strings::Split(*text, "\n")[0]).value_or(0))) return 0;
  }
  // setsid leaves the starter's session, and SIGHUP is ignored, so closing the starting terminal
  // does not end the process.
  setsid();
  prctl(PR_SET_NAME, self.name.c_str(), 0, 0, 0);
  signal(SIGHUP, SIG_IGN);
  // Written atomically so a concurrent start never reads a partial pid.
  if (!WriteFileAtomic(pidfile, std::to_string(getpid()) + "\n", 0600)) {
    Die(1, self.name + ": could not write \"" + pidfile + "\"");
  }
  // Static because a signal handler lambda cannot capture; SIGTERM unlinks this path and exits 0,
  // so the pid file goes with the process.
  static std::string removal;
  removal = pidfile;
  signal(SIGTERM, [](int) {
    unlink(removal.c_str());
    _exit(0);
  });
  // cm_agent and cm_server only stay up until a signal; only om_monitor goes on to supervise.
  if (self.name != "om_monitor") {
    while (true) pause();
  }
  // A log directory /x/om_monitor gives the children /x/cm_agent and /x/cm_server.
  const std::string parent = Dirname(logdir);
  std::map<std::string, pid_t> started;
  while (true) {
    // Reaps ended children without blocking, so they leave no zombies.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (const char* name : {"cm_agent", "cm_server"}) {
      // A child this loop started that is still alive is kept. Otherwise the child's own pid file
      // is checked, so a copy running from elsewhere is not started twice.
      if (started[name] > 0 && Alive(started[name])) continue;
      const std::string dir = parent + "/" + name;
      auto text = ReadFile(dir + "/" + name + ".pid");
      if (text && Alive(ParseInt(strings::Split(*text, "\n")[0]).value_or(0))) continue;
      started[name] = Spawn(self.dir, name, dir);
    }
    // Polls once a second, so a child that ends is started again within about a second.
    sleep(1);
  }
}

}  // namespace fakedb
