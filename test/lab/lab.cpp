/*
 * Reads a lab's description from its lab.conf under the state root, keeps it as the process-wide
 * current lab, and runs programs, the lab script and commands inside a lab host. RunProgram is the
 * one place a child is spawned: RunScript runs the lab script through it, and Exec runs a command
 * through it inside the host's namespaces. RestoreCpuFlags, SetCpuFlags, Darken and Lighten are
 * commands sent through Exec. RestartSSHD and ChangeHostKey hand the work to the script. Changes
 * reads the host's overlay upper directory straight from this side, without entering the host.
 */
#include "test/lab/lab.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/lab/timing.h"

extern char** environ;

namespace halyx::build {
// This checkout's lab script (halyx_build_strings in CMakeLists.txt).
const char* LabScript();
}  // namespace halyx::build

namespace halyx::lab {
namespace {

// A function-local static, built on first use; Current hands out references to it, and SetCurrent
// replaces its contents in place, so a reference taken earlier sees the new lab.
Lab& CurrentLab() {
  static Lab lab;
  return lab;
}

// A variable that is set but empty counts as unset, so the fallback is used.
std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// readlink writes no terminating NUL, so its returned length bounds the string; at most 256 bytes
// are kept, and an error yields an empty string, which Exec treats as a host that is not running.
std::string ReadLink(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Ends the process rather than returning, because Direct and Hidden hand out references and have
// no error value to return.
[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "halyx::lab: %s\n", message.c_str());
  std::abort();
}

}  // namespace

// The HALYX_LAB_STATE variable overrides the default root, and RunProgram passes that variable on,
// so the script sees the same root.
std::string StateRoot() { return Env("HALYX_LAB_STATE", "/run/halyx-lab"); }

std::string Script() { return Env("HALYX_LAB_SCRIPT", build::LabScript()); }

const Lab& Current() { return CurrentLab(); }

void detail::SetCurrent(Lab lab) { CurrentLab() = std::move(lab); }

// Aborts when i is at or past DirectCount(), with the lab id and both numbers in the message,
// instead of reading past the hosts.
const Host& Lab::Direct(size_t i) const {
  if (i >= DirectCount()) {
    Abort("lab " + id + " has no direct host " + std::to_string(i) + " (it has " +
          std::to_string(DirectCount()) + ")");
  }
  return hosts[i];
}

// The hidden host is the last entry of hosts; an empty list aborts.
const Host& Lab::Hidden() const {
  if (hosts.empty()) Abort("lab " + id + " has no hosts");
  return hosts.back();
}

// Returns the first host with that exact name, or nullptr when none matches.
const Host* Lab::Find(const std::string& name) const {
  for (const Host& h : hosts) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Builds a shell snippet that retries test every 0.1 s, up to seconds*10 times; with seconds=3
// that is 30 tries, about 3 s. It exits 0 as soon as test succeeds, and 1 once the tries run out.
std::string WaitCmd(const std::string& test, int seconds) {
  return "i=0; w=0; until " + test + "; do if [ $i -ge " + std::to_string(seconds * 10) +
         " ]; then w=1; break; fi; sleep 0.1; i=$((i+1)); done; [ $w = 0 ]";
}

// Runs argv with stdin from /dev/null and both stdout and stderr in one pipe, and returns
// everything written. The exit code goes to *status when status is given: a signal maps to 128
// plus its number, so SIGKILL gives 137. posix_spawn does no PATH search, so argv[0] must be a
// path.
Result<std::string> RunProgram(const std::vector<std::string>& argv, int* status) {
  if (argv.empty()) return Error::New("run: no program");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 onto 1 and 2, which
  // clears the flag on those copies.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::New(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A clean environment, but the lab's own settings pass through to the script.
  std::vector<std::string> env_store = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  for (const char* name : {"HALYX_LAB_STATE", "LAB_NO_DEFAULT", "LAB_QUIET"}) {
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  // The pointers point into env_store's strings, so env_store must not change or go away before
  // posix_spawn.
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end whatever happens; otherwise read would never see end of file
  // after the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error::New("run " + argv[0] + ": " + strerror(rc));
  }
  std::string out;
  char buf[65536];
  // Reads to end of file and retries on EINTR; any other read error ends the loop with the output
  // gathered so far.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  // Waiting comes after the pipe is drained, so a child that fills the pipe cannot block forever
  // while the parent waits.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Error::New("wait for " + argv[0] + ": " + strerror(errno));
  }
  int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (status != nullptr) *status = code;
  return out;
}

// The script always runs through /bin/bash, so it needs no execute bit; the timer is labelled with
// the first argument, the action.
Result<std::string> RunScript(const std::vector<std::string>& args, int* status) {
  StepTimer timer("lab " + (args.empty() ? std::string("script") : args[0]));
  std::vector<std::string> argv = {"/bin/bash", Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, status);
}

// Host lines give eight whitespace-separated fields, and a via of "-" means none. Other lines are
// key=value split at the first '=', so values may contain '='. Unknown keys and lines without '='
// are skipped. The result is refused unless its id matches, it has at least two hosts and
// lab_netns is set.
Result<Lab> Load(const std::string& id) {
  std::string path = StateRoot() + "/" + id + "/lab.conf";
  std::ifstream in(path);
  if (!in) return Error::New("lab " + id + ": cannot read " + path);
  Lab lab;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("host ", 0) == 0) {
      std::istringstream fields(line.substr(5));
      Host h;
      std::string unshare_pid;
      if (!(fields >> h.name >> h.address >> h.port >> h.via >> h.upper_dir >> h.netns >>
            unshare_pid >> h.init_pid)) {
        return Error::New("lab " + id + ": bad host line in " + path + ": " + line);
      }
      if (h.via == "-") h.via.clear();
      lab.hosts.push_back(std::move(h));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "id")
      lab.id = value;
    else if (key == "dir")
      lab.dir = value;
    else if (key == "lab_netns")
      lab.lab_netns = value;
    else if (key == "lab_address")
      lab.lab_address = value;
    else if (key == "root_key")
      lab.root_key = value;
    else if (key == "sudo_user")
      lab.sudo_user = value;
    else if (key == "sudo_password")
      lab.sudo_password = value;
    else if (key == "sudo_key")
      lab.sudo_key = value;
    else if (key == "sudo_key_pp")
      lab.sudo_key_pp = value;
    else if (key == "sudo_key_passphrase")
      lab.sudo_key_passphrase = value;
  }
  if (lab.id != id || lab.hosts.size() < 2 || lab.lab_netns.empty()) {
    return Error::New("lab " + id + ": incomplete description in " + path);
  }
  return lab;
}

// With status given, a non-zero exit comes back through *status together with the output. Without
// it, a non-zero exit becomes an error that carries the output.
Result<std::string> Lab::Exec(const Host& host, const std::string& command, int* status) const {
  // The target must still be the host's init: a live process in a PID namespace of its own,
  // never a reused pid of the machine's.
  std::string proc = "/proc/" + std::to_string(host.init_pid);
  std::string ns = ReadLink(proc + "/ns/pid");
  // A pid of 0 or 1 is rejected. An unreadable namespace link means the process is gone. A PID
  // namespace equal to ours means the pid now belongs to one of the machine's own processes.
  if (host.init_pid <= 1 || ns.empty() || ns == ReadLink("/proc/self/ns/pid")) {
    return Error::New("lab " + id + ": host " + host.name + " is not running");
  }
  StepTimer timer("lab exec");
  int code = 0;
  // The command travels in the environment, not in bash's command line, so a
  // `pkill -f PATTERN` in it does not match (and kill) its own shell.
  std::vector<std::string> argv = {
      "/usr/bin/nsenter",
      "-t",
      std::to_string(host.init_pid),
      "-m",
      "-u",
      "-i",
      "-p",
      "-n",
      "-r",
      "-w",
      "--",
      "/usr/bin/env",
      "-i",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "USER=root",
      "LOGNAME=root",
      "SHELL=/bin/bash",
      "LANG=C.UTF-8",
      "HALYX_LAB_COMMAND=" + command,
      "/bin/bash",
      "-c",
      "c=$HALYX_LAB_COMMAND; unset HALYX_LAB_COMMAND; eval \"$c\""};
  // nsenter takes the init's mount, UTS, IPC, PID and network namespaces plus its root and working
  // directory; env -i then gives the shell only the variables listed.
  auto out = RunProgram(argv, &code);
  if (!out.ok()) return Wrap(out.error(), "exec on " + host.name);
  if (status != nullptr) {
    *status = code;
  } else if (code != 0) {
    return Error::New("exec on " + host.name + ": exit status " + std::to_string(code) + ": " +
                      *out);
  }
  return out;
}

// Lists the host's overlay upper directory as sorted relative paths: directories end in "/" and
// whiteouts end in " (deleted)". An error from the walk stops it and returns what was gathered,
// and entries that lstat cannot read are skipped.
std::vector<std::string> Lab::Changes(const Host& host) const {
  namespace fs = std::filesystem;
  StepTimer timer("lab changes");
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path base(host.upper_dir);
  for (fs::recursive_directory_iterator it(base, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(base).string();
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      rel += "/";
    } else if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 0 && minor(st.st_rdev) == 0) {
      rel += " (deleted)";  // an overlay whiteout
    }
    out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// A path inside the host, reached from outside through /proc/<init_pid>/root.
constexpr const char* kFixedCpuinfo = "/run/halyx-lab-cpuinfo";

// `cpuinfo` with the word list of every "flags" line less `drop` and plus `add`.
std::string EditFlags(const std::string& cpuinfo, const std::vector<std::string>& drop,
                      const std::vector<std::string>& add) {
  // Duplicate flags are dropped and their first order kept, and flags from add that are missing go
  // at the end; with "flags : a b a c", drop {b} and add {d, a}, the line becomes "flags : a c d".
  // Lines other than the flags line pass through unchanged.
  std::istringstream in(cpuinfo);
  std::string out, line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    std::string key = line.substr(0, colon == std::string::npos ? 0 : colon);
    // The key is trimmed of trailing blanks so that "flags\t" matches; a line without a colon gets
    // an empty key.
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key == "flags") {
      std::istringstream words(line.substr(colon + 1));
      std::vector<std::string> flags;
      for (std::string w; words >> w;) {
        if (std::find(drop.begin(), drop.end(), w) == drop.end() &&
            std::find(flags.begin(), flags.end(), w) == flags.end()) {
          flags.push_back(w);
        }
      }
      for (const std::string& a : add) {
        if (std::find(flags.begin(), flags.end(), a) == flags.end()) flags.push_back(a);
      }
      line = line.substr(0, colon + 1);
      for (const std::string& f : flags) line += " " + f;
    }
    out += line + "\n";
  }
  return out;
}
}  // namespace

// Unmounts in a loop because repeated SetCpuFlags calls can stack bind mounts on /proc/cpuinfo; it
// stops at the first failing umount.
Error Lab::RestoreCpuFlags(const Host& host) const {
  auto r = Exec(host, std::string("while grep -q ' /proc/cpuinfo ' /proc/self/mounts; do "
                                  "umount /proc/cpuinfo || exit 1; done; rm -f ") +
                          kFixedCpuinfo);
  return r.ok() ? Error() : r.error();
}

Error Lab::SetCpuFlags(const Host& host, const std::vector<std::string>& drop,
                       const std::vector<std::string>& add) const {
  // Restoring first makes the cat below read the host's real cpuinfo, not an earlier edited copy.
  if (Error e = RestoreCpuFlags(host)) return e;
  auto cpuinfo = Exec(host, "cat /proc/cpuinfo");
  if (!cpuinfo.ok()) return cpuinfo.error();
  // Accepts a flags line either at the very start or after any newline; without one the edit would
  // change nothing.
  if (cpuinfo->find("\nflags") == std::string::npos && cpuinfo->rfind("flags", 0) != 0) {
    return Error::New("lab " + id + ": " + host.name + "'s /proc/cpuinfo has no flags line");
  }
  // Written through the host's root as its init sees it: the host's /run is a tmpfs of its
  // own, so nothing lands in the upper directory (a here-document would leave bash's
  // temporary file's trace in the host's /tmp).
  const std::string file = "/proc/" + std::to_string(host.init_pid) + "/root" + kFixedCpuinfo;
  {
    // The stream is closed at the end of this block, before the bind mount makes the file visible.
    std::ofstream out(file, std::ios::trunc);
    out << EditFlags(*cpuinfo, drop, add);
    if (!out.flush()) return Error::New("lab " + id + ": cannot write " + file);
  }
  auto r = Exec(host, std::string("mount --bind ") + kFixedCpuinfo + " /proc/cpuinfo");
  return r.ok() ? Error() : r.error();
}

namespace {
// Runs the lab script as "action lab-id host-name"; a non-zero exit becomes an error that includes
// the script's output.
Error ScriptOnHost(const Lab& lab, const std::string& action, const Host& host) {
  int code = 0;
  auto out = RunScript({action, lab.id, host.name}, &code);
  if (!out.ok()) return out.error();
  if (code != 0) {
    return Error::New("lab " + action + " " + host.name + ": exit status " + std::to_string(code) +
                      ": " + *out);
  }
  return {};
}
}  // namespace

// Input and output chains at priority -300 with policy drop and no rules drop every packet of the
// host, in both directions.
Error Lab::Darken(const Host& host) const {
  auto r = Exec(host,
                "nft add table inet halyx_dark && "
                "nft add chain inet halyx_dark in '{ type filter hook input priority -300; "
                "policy drop; }' && "
                "nft add chain inet halyx_dark out '{ type filter hook output priority -300; "
                "policy drop; }'");
  return r.ok() ? Error() : r.error();
}

Error Lab::Lighten(const Host& host) const {
  // Deletes the table only if it exists, so calling this on a host that was never darkened still
  // succeeds.
  auto r = Exec(host,
                "if nft list table inet halyx_dark >/dev/null 2>&1; then nft delete table inet "
                "halyx_dark; fi");
  return r.ok() ? Error() : r.error();
}

Error Lab::RestartSSHD(const Host& host) const { return ScriptOnHost(*this, "sshd-restart", host); }

Error Lab::ChangeHostKey(const Host& host) const { return ScriptOnHost(*this, "rekey", host); }

}  // namespace halyx::lab
