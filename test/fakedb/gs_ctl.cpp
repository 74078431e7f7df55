// gs_ctl double: start, stop, restart, status, query, build, switchover and failover of the
// server double in one data directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/tools.h"

namespace fakedb {
namespace {

// Holds the parsed command line; stop mode "fast", build mode "auto" and a 60-second timeout apply
// when the flags are absent.
struct Opts {
  std::string verb, datadir, mode, stop_mode = "fast", build_mode = "auto", logfile;
  std::vector<std::string> server_opts;
  int timeout = 60;
};

// Each flag is matched by its prefix, so its value may be attached ("-t10") or be the next
// argument ("-t 10"); the first bare word becomes the verb, and a second bare word is an error.
Opts Parse(const std::vector<std::string>& args) {
  Opts o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns the text after the flag when the argument is longer than the flag, and otherwise
    // consumes the next argument, advancing the loop index past it.
    auto value = [&](const std::string& flag) -> std::string {
      if (a.size() > flag.size()) return a.substr(flag.size());
      if (i + 1 >= args.size())
        Die(1, "gs_ctl: option requires an argument -- '" + flag.substr(1) + "'");
      return args[++i];
    };
    if (strings::HasPrefix(a, "-D")) {
      o.datadir = value("-D");
    } else if (strings::HasPrefix(a, "-M")) {
      o.mode = value("-M");
    } else if (strings::HasPrefix(a, "-m")) {
      o.stop_mode = value("-m");
    } else if (strings::HasPrefix(a, "-b")) {
      o.build_mode = value("-b");
    } else if (strings::HasPrefix(a, "-t")) {
      std::string t = value("-t");
      auto n = ParseInt(t);
      if (!n) Die(1, "gs_ctl: invalid timeout \"" + t + "\"");
      // A zero or negative timeout falls back to 60 seconds, so "-t 0" waits as long as giving no
      // -t at all.
      o.timeout = *n > 0 ? *n : 60;
    } else if (strings::HasPrefix(a, "-o")) {
      // The -o value is split on blanks into separate server arguments: "-o '-p 5433'" passes "-p"
      // and "5433".
      for (const std::string& w : strings::Fields(value("-o"))) o.server_opts.push_back(w);
    } else if (strings::HasPrefix(a, "-l")) {
      o.logfile = value("-l");
    } else if (strings::HasPrefix(a, "-Z") || strings::HasPrefix(a, "-U") ||
               strings::HasPrefix(a, "-P")) {
      // -Z, -U and -P are accepted and their values consumed, but nothing is kept.
      value(a.substr(0, 2));
    } else if (a == "-w" || a == "-W" || a == "-s") {
    } else if (!a.empty() && a[0] == '-') {
      Die(1, "gs_ctl: invalid option -- '" + a.substr(1) +
                 "'\nTry \"gs_ctl --help\" for more information.");
    } else if (o.verb.empty()) {
      o.verb = a;
    } else {
      Die(1, "gs_ctl: too many command-line arguments (first is \"" + a + "\")");
    }
  }
  // PGDATA is consulted only when no -D was given.
  if (o.datadir.empty()) {
    const char* env = std::getenv("PGDATA");
    if (env) o.datadir = env;
  }
  if (o.datadir.empty())
    Die(1, "gs_ctl: no database directory specified and environment variable PGDATA unset");
  // The directory is made absolute once here, so every later path built from it and every message
  // shows the same absolute path.
  o.datadir = Absolute(o.datadir);
  return o;
}

// The modes that start accepts for -M; an empty mode is allowed separately and passes no -M to the
// server.
bool ValidRole(const std::string& m) {
  return m == "primary" || m == "standby" || m == "cascade_standby" || m == "pending";
}

// Asks the server of `datadir` over its Unix socket.
bool Ask(const std::string& datadir, const std::string& request, Reply* reply, int timeout_ms) {
  // The connect is capped at one second; the caller's timeout bounds only the request and its
  // answer.
  int fd = ConnectUnix(EndpointOf(datadir).SocketPath(), 1000);
  if (fd < 0) return false;
  bool ok = Request(fd, request, reply, timeout_ms);
  close(fd);
  return ok;
}

// PING -> role, pid and db_state of the running server.
bool Ping(const std::string& datadir, std::string* role, std::string* state, int* pid = nullptr) {
  Reply r;
  // A reply that arrives but is not "OK" counts as no answer.
  if (!Ask(datadir, "PING", &r, 2000) || !r.ok) return false;
  // "<role> <sysid> <lsn> <pid> <db_state, may hold blanks>"
  size_t p = 0;
  // Steps past four blanks so that p lands on the fifth field; db_state is taken from there to the
  // end, keeping its blanks: "standby 7 0/0 4711 Need repair" gives role standby, pid 4711 and
  // state "Need repair".
  for (int k = 0; k < 4; ++k) {
    p = r.status.find(' ', p);
    if (p == std::string::npos) return false;
    ++p;
  }
  *role = strings::Fields(r.status)[0];
  // A pid field that is not a number reports 0.
  if (pid) *pid = ParseInt(strings::Fields(r.status)[3]).value_or(0);
  *state = r.status.substr(p);
  return true;
}

// An explicit -l path wins; otherwise an absolute log_directory that can be created is used, and a
// relative one such as 'pg_log' falls back to "<datadir>/pg_log". The file is named after the
// server executable plus "-fakedb.log".
std::string LogPath(const std::string& datadir, const std::string& exe, const std::string& given) {
  if (!given.empty()) return Absolute(given);
  std::string dir = Unquote(ReadConf(datadir + "/postgresql.conf")["log_directory"]);
  if (dir.empty() || dir[0] != '/' || !MakeDirs(dir, 0700)) {
    dir = datadir + "/pg_log";
    MakeDirs(dir, 0700);
  }
  return dir + "/" + exe + "-fakedb.log";
}

// A directory counts as a cluster only when its state file holds a non-empty sysid, which
// gs_initdb writes and build rewrites.
void RequireCluster(const std::string& datadir) {
  if (!IsDir(datadir)) Die(1, "gs_ctl: directory \"" + datadir + "\" does not exist");
  if (ReadKV(StatePath(datadir))["sysid"].empty()) {
    Die(1, "gs_ctl: directory \"" + datadir + "\" is not a database cluster directory");
  }
}

// Starts the server detached (its own session, no terminal, stdio on /dev/null and its
// log) and waits until it answers with a settled state.
int Start(const Self& self, const Opts& o) {
  if (!o.mode.empty() && !ValidRole(o.mode)) {
    Die(1, "gs_ctl: invalid server mode \"" + o.mode + "\"");
  }
  RequireCluster(o.datadir);
  // A live pid in postmaster.pid stops a second start; restart stops the server first for this
  // reason.
  if (RunningPid(o.datadir)) {
    Die(1, "gs_ctl: another server might be running; Please use the restart command");
  }
  std::string exe = ServerExe(self.dir);
  if (exe.empty()) Die(1, "gs_ctl: could not find the server executable in \"" + self.dir + "\"");
  std::string log = LogPath(o.datadir, exe, o.logfile);
  struct stat st;
  // The log size before the start is kept so that a failed start shows only the lines this run
  // added.
  off_t offset = stat(log.c_str(), &st) == 0 ? st.st_size : 0;
  // The log is opened for appending, so repeated starts accumulate; close-on-exec applies only to
  // this descriptor, not to the copies the server gets on its stdout and stderr.
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logfd < 0) Die(1, "gs_ctl: could not open log file \"" + log + "\": " + std::strerror(errno));

  std::vector<std::string> argv = {self.dir + "/" + exe, "-D", o.datadir};
  if (!o.mode.empty()) {
    argv.push_back("-M");
    argv.push_back(o.mode);
  }
  argv.insert(argv.end(), o.server_opts.begin(), o.server_opts.end());

  // The pipe carries the server's pid from the grandchild's parent back to gs_ctl.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) Die(1, "gs_ctl: pipe failed");
  // Pending output is flushed before forking so none of it is carried into the forked processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = fork();
  if (child < 0) Die(1, "gs_ctl: could not fork");
  // Double fork: the child becomes a session leader with setsid, forks the server and exits, so
  // the server lives in a session with no controlling terminal and is not a child of gs_ctl.
  if (child == 0) {
    setsid();
    pid_t server = fork();
    if (server == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(logfd, 1);
      dup2(logfd, 2);
      // Drops every inherited descriptor above stderr, including both pipe ends and the original
      // log descriptor.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      sigset_t none;
      sigemptyset(&none);
      // The server starts with no signals blocked and ignores SIGHUP, whatever gs_ctl inherited.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGHUP, SIG_IGN);
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    // Sends the fork result, which is -1 when the second fork failed, and exits 0 or 1 to match.
    std::string pid = std::to_string(server) + "\n";
    (void)!write(pipefd[1], pid.data(), pid.size());
    _exit(server > 0 ? 0 : 1);
  }
  close(pipefd[1]);
  close(logfd);
  int status = 0;
  // Reaps the intermediate process; the server itself is never waited for here.
  waitpid(child, &status, 0);
  std::string buf;
  // Because the parent closed its write end, a child that exits without writing gives EOF at once
  // rather than a five-second wait.
  auto line = ReadLine(pipefd[0], 5000, &buf);
  close(pipefd[0]);
  // Covers a missing line, a non-number and a failed second fork (-1).
  int pid = line ? ParseInt(*line).value_or(0) : 0;
  if (pid <= 0) Die(1, "gs_ctl: could not start server");

  std::printf("[gs_ctl]: gs_ctl started,datadir is %s \nwaiting for server to start...",
              o.datadir.c_str());
  std::fflush(stdout);
  // The timeout is in seconds: "-t 10" gives a deadline 10000 ms away, polled every 100 ms.
  uint64_t deadline = NowMs() + static_cast<uint64_t>(o.timeout) * 1000;
  while (NowMs() < deadline) {
    std::string role, state;
    // A server that exits during the wait has its new log lines, read from the saved offset
    // onward, appended to the error.
    if (!Alive(pid)) {
      std::printf("\n");
      std::string tail = ReadFile(log).value_or("");
      tail = tail.size() > static_cast<size_t>(offset) ? tail.substr(offset) : "";
      Die(1, "gs_ctl: could not start server\nExamine the log output.\n" + tail);
    }
    int answered = 0;
    // Requiring the answering pid to be the one just started keeps a different server on the same
    // socket from counting; "Starting" means it has not settled yet.
    if (Ping(o.datadir, &role, &state, &answered) && answered == pid && state != "Starting") {
      std::printf(".done\nserver started (%s)\n", o.datadir.c_str());
      return 0;
    }
    std::printf(".");
    std::fflush(stdout);
    SleepMs(100);
  }
  Die(1, "\ngs_ctl: server did not start in time");
}

// fast and smart (and "f", "s") send SIGTERM; immediate ("i") sends SIGQUIT; any other mode dies
// before anything is signalled.
int Stop(const Opts& o) {
  int sig;
  if (o.stop_mode == "fast" || o.stop_mode == "f" || o.stop_mode == "smart" || o.stop_mode == "s") {
    sig = SIGTERM;
  } else if (o.stop_mode == "immediate" || o.stop_mode == "i") {
    sig = SIGQUIT;
  } else {
    Die(1, "gs_ctl: unrecognized shutdown mode \"" + o.stop_mode + "\"");
  }
  // A missing pid file and a pid that names no live process both end here.
  auto pid = RunningPid(o.datadir);
  if (!pid) {
    Die(1,
        "gs_ctl: PID file \"" + o.datadir + "/postmaster.pid\" does not exist\nIs server running?");
  }
  kill(*pid, sig);
  std::printf("waiting for server to shut down...");
  uint64_t deadline = NowMs() + static_cast<uint64_t>(o.timeout) * 1000;
  // Polls every 100 ms until the process is gone or the timeout, in seconds, has passed.
  while (Alive(*pid)) {
    if (NowMs() >= deadline) Die(1, " failed\ngs_ctl: server does not shut down");
    std::printf(".");
    std::fflush(stdout);
    SleepMs(100);
  }
  // The pid file is removed only after the process has gone.
  unlink((o.datadir + "/postmaster.pid").c_str());
  std::printf(" done\nserver stopped\n");
  return 0;
}

// Exit codes: 4 when the directory is missing, 3 when no server is running, 0 when one is running,
// printed with its command line.
int Status(const Opts& o) {
  if (!IsDir(o.datadir)) {
    std::printf("gs_ctl: directory \"%s\" does not exist\n", o.datadir.c_str());
    return 4;
  }
  auto pid = RunningPid(o.datadir);
  if (!pid) {
    std::printf("gs_ctl: no server running\n");
    return 3;
  }
  // /proc cmdline separates arguments with NUL bytes; turning them into blanks and trimming yields
  // one readable line.
  std::string cmd = ReadFile("/proc/" + std::to_string(*pid) + "/cmdline").value_or("");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  std::printf("gs_ctl: server is running (PID: %d)\n%s\n", *pid, strings::TrimSpace(cmd).c_str());
  return 0;
}

int Query(const Opts& o) {
  Reply r;
  // Both a live pid and an OK answer to QUERY are required; the data lines of the answer are
  // printed as they came.
  if (!RunningPid(o.datadir) || !Ask(o.datadir, "QUERY", &r, 5000) || !r.ok) {
    Die(1, "gs_ctl: no server running");
  }
  std::printf("[gs_ctl]: gs_ctl query ,datadir is %s \n", o.datadir.c_str());
  for (const std::string& l : r.lines) std::printf("%s\n", l.c_str());
  return 0;
}

// Copies the system identifier of the upstream that the role follows (a primary for a
// standby, a standby for a cascade standby) and starts the instance in that role.
int Build(const Self& self, Opts o) {
  // The build mode is checked against these four names only.
  static const std::vector<std::string> kModes = {"auto", "full", "incremental", "standby_full"};
  bool known = false;
  for (const std::string& m : kModes) known = known || m == o.build_mode;
  if (!known) Die(1, "gs_ctl: invalid build mode \"" + o.build_mode + "\"");
  // Without -M, build makes a standby.
  if (o.mode.empty()) o.mode = "standby";
  if (o.mode != "standby" && o.mode != "cascade_standby") {
    Die(1, "gs_ctl: build is only for a standby or a cascade standby, not \"" + o.mode + "\"");
  }
  if (!Exists(o.datadir + "/postgresql.conf")) {
    Die(1, "gs_ctl: could not read \"" + o.datadir + "/postgresql.conf\"");
  }
  // A standby copies from a primary and a cascade standby from a standby.
  std::string want = o.mode == "standby" ? "primary" : "standby";
  std::string sysid, lsn, tried;
  // Peers are tried in replconninfo number order; the first acceptable one wins, and each one
  // tried is listed in the error if none is.
  for (const ReplPeer& p : ReplPeers(ReadConf(o.datadir + "/postgresql.conf"))) {
    tried += (tried.empty() ? "" : ", ") + p.remotehost + ":" + std::to_string(p.remoteport);
    // An unreachable peer is skipped after at most one second.
    int fd = ConnectTCP(p.remotehost, p.remoteport, 1000);
    if (fd < 0) continue;
    Reply r;
    bool ok = Request(fd, "PING", &r, 2000) && r.ok;
    close(fd);
    // "<role> <sysid> <lsn> <pid> <db_state>": only an upstream that is itself in order
    // can be copied (a standby not yet built from its primary cannot).
    std::vector<std::string> f = strings::Fields(r.status);
    // The fifth field is compared as a single word, so only a db_state that is exactly "Normal"
    // qualifies.
    if (ok && f.size() >= 5 && f[0] == want && f[4] == "Normal") {
      sysid = f[1];
      lsn = f[2];
      break;
    }
  }
  if (sysid.empty()) {
    Die(1, "gs_ctl: build failed: no running " + want +
               " in state Normal among the replication peers (" +
               (tried.empty() ? "none configured" : tried) + ")");
  }
  std::printf("[gs_ctl]: gs_ctl build ,datadir is %s \n", o.datadir.c_str());
  // A running instance is stopped with the fast mode before its state is rewritten.
  if (RunningPid(o.datadir)) {
    Opts stop = o;
    stop.stop_mode = "fast";
    Stop(stop);
  }
  // Other keys of the state file are kept; sysid, role and built_from_lsn are replaced by the
  // upstream's values.
  KV st = ReadKV(StatePath(o.datadir));
  st["sysid"] = sysid;
  st["role"] = o.mode;
  st["built_from_lsn"] = lsn;
  if (st["superuser"].empty()) st["superuser"] = CurrentUser();
  if (!WriteKV(StatePath(o.datadir), st)) Die(1, "gs_ctl: could not write the build result");
  std::printf("[gs_ctl]: build from %s completed\n", want.c_str());
  // o.mode is set by now, so the server is started with -M and the built role.
  return Start(self, o);
}

// Sends SWITCHOVER or PROMOTE to the local server and then waits until that same instance reports
// itself primary in state Normal.
int RoleChange(const Opts& o, const std::string& request) {
  if (!RunningPid(o.datadir)) Die(1, "gs_ctl: no server running");
  Reply r;
  // An unreachable server leaves the status empty, which is reported as "no answer".
  if (!Ask(o.datadir, request, &r, 10000) || !r.ok) {
    Die(1, "gs_ctl: " + strings::ToLower(request) +
               " failed: " + (r.status.empty() ? "no answer" : r.status));
  }
  uint64_t deadline = NowMs() + static_cast<uint64_t>(o.timeout) * 1000;
  std::string role, state;
  while (NowMs() < deadline) {
    if (Ping(o.datadir, &role, &state) && role == "primary" && state == "Normal") {
      std::printf("[gs_ctl]: %s completed (%s)\n", strings::ToLower(request).c_str(),
                  o.datadir.c_str());
      return 0;
    }
    SleepMs(100);
  }
  Die(1, "gs_ctl: " + strings::ToLower(request) + " timeout");
}

}  // namespace

// Parsing comes before the root check, so usage errors are reported first; fail files are looked
// up in the data directory and then the tool directory, keyed by the verb.
int GsCtlMain(const Self& self, const std::vector<std::string>& args) {
  Opts o = Parse(args);
  RefuseRoot("gs_ctl");
  CheckFail({o.datadir, self.dir}, "gs_ctl", o.verb);
  if (o.verb == "start") return Start(self, o);
  if (o.verb == "stop") return Stop(o);
  if (o.verb == "restart") {
    // restart stops only a running server and then starts it with the same options.
    if (RunningPid(o.datadir)) Stop(o);
    return Start(self, o);
  }
  if (o.verb == "status") return Status(o);
  if (o.verb == "query") return Query(o);
  if (o.verb == "build") return Build(self, o);
  if (o.verb == "switchover") return RoleChange(o, "SWITCHOVER");
  if (o.verb == "failover") return RoleChange(o, "PROMOTE");
  Die(1, o.verb.empty() ? "gs_ctl: no operation specified"
                        : "gs_ctl: unrecognized operation mode \"" + o.verb + "\"");
}

}  // namespace fakedb
