#pragma once
// Test hosts: real Linux hosts made on this machine in namespaces and reached over real SSH.
//
// A lab is a network namespace holding a bridge with the lab's own address (10.250.0.1/24)
// and N hosts on it (10.250.0.11, .12, ...), each with its own network, mount, UTS and PID
// namespaces and a root that is an overlay of the machine's "/" with a per-host upper
// directory (the host's diff). Every host runs Debian's sshd on port 22 with its own host
// keys; root logs in by key, `sudo_user` (NOPASSWD sudo) by password, by key and by a key
// with a pass phrase. One more host, last in `hosts`, is reachable only through the first
// host (`via`), for the jump-host path.
//
// A test binary linked with `halyx_lab_main` gets one lab for its whole run: it is brought
// up before any test, the test process is moved into the lab's network namespace (so the
// hosts' addresses are reachable and nothing else is), and it is torn down at the end, also
// when the binary fails or is killed. `Current()` is that lab. The `lab` script in this
// folder does the work (`lab up N`, `lab down`), so a lab can also be made by hand.
//
// Thread safety: a `Lab` is immutable once loaded; `Exec`, `RestartSSHD` and
// `ChangeHostKey` may be called from any number of threads (each runs its own process).

#include <string>
#include <vector>

#include "internal/errx/error.h"

namespace halyx::lab {

struct Host {
  std::string name;     // "h1"
  std::string address;  // "10.250.0.11"
  int port = 22;
  std::string via;        // name of the jump host when reachable only through it, else ""
  std::string upper_dir;  // the host's overlay upper directory (what changed on the host)
  std::string netns;      // the host's network namespace ("halyx-<id>-h1", in /run/netns)
  int init_pid = 0;       // pid 1 of the host's PID namespace, as the machine sees it
};

struct Lab {
  std::string id;
  std::string dir;          // the lab's state directory (tmpfs, 0700)
  std::string lab_netns;    // the lab namespace, holding the bridge
  std::string lab_address;  // the test process's own address in the lab, 10.250.0.1
  std::vector<Host> hosts;  // directly reachable hosts, then the jump-only host last
  std::string root_key;     // private key file, no pass phrase, authorised for root
  std::string sudo_user;    // "halyx": NOPASSWD sudo
  std::string sudo_password;
  std::string sudo_key;     // private key, no pass phrase, for sudo_user
  std::string sudo_key_pp;  // private key with pass phrase, for sudo_user
  std::string sudo_key_passphrase;
  double up_seconds = 0;  // how long the bring-up took (0 when not brought up here)

  // Number of directly reachable hosts.
  size_t DirectCount() const { return hosts.empty() ? 0 : hosts.size() - 1; }
  // The i-th directly reachable host; aborts with a message when there is none.
  const Host& Direct(size_t i) const;
  // The jump-only host; aborts with a message when the lab has no hosts.
  const Host& Hidden() const;
  // The host named `name`, or nullptr.
  const Host* Find(const std::string& name) const;

  // Runs `command` with bash as root inside `host` (not over SSH: nsenter into the host's
  // namespaces and root), for test set-up and assertions. Returns the combined output.
  // With `status`, the exit status is stored there and a non-zero status is no error;
  // without it, a non-zero status is an error that carries the output.
  Result<std::string> Exec(const Host& host, const std::string& command,
                           int* status = nullptr) const;
  // What the host changed: every entry of its upper directory relative to it, sorted
  // ("etc/passwd", "home/u/" for a directory, "tmp/x (deleted)" for an entry of the
  // machine's tree that the host removed). Compare two calls to see what a step left.
  std::vector<std::string> Changes(const Host& host) const;
  // Makes the host show CPU flags of the test's choosing: its /proc/cpuinfo becomes the
  // machine's with every "flags" line less `drop` and plus `add` (in that order, each once),
  // by a bind mount inside the host's own mount namespace. The machine's file and the host's
  // upper directory are untouched; `RestoreCpuFlags` (or the host's end) undoes it. The hosts
  // share the machine's CPU, which differs between machines: a test that expects a CPU fact
  // sets it here instead of assuming it.
  Error SetCpuFlags(const Host& host, const std::vector<std::string>& drop,
                    const std::vector<std::string>& add) const;
  // The machine's /proc/cpuinfo again.
  Error RestoreCpuFlags(const Host& host) const;
  // Makes the host go dark: every packet it receives or sends is dropped (nftables inside its
  // own network namespace), as with a host that lost power or its network; open connections
  // to it stay open and hear nothing. `Lighten` lets its packets pass again. Needs Debian's
  // `nftables` on the machine.
  Error Darken(const Host& host) const;
  Error Lighten(const Host& host) const;
  // Kills the host's sshd and starts it again; returns once the new one answers.
  Error RestartSSHD(const Host& host) const;
  // New host keys for the host, then an sshd restart.
  Error ChangeHostKey(const Host& host) const;
};

// The lab of this test binary (brought up by halyx_lab_main). Without one (the machine
// cannot make namespaces and every test is skipped) it is an empty Lab.
const Lab& Current();

// The directory that holds every lab's state directory (HALYX_LAB_STATE, default
// /run/halyx-lab).
std::string StateRoot();
// The `lab` script.
std::string Script();

// Reads the description of lab `id` from its state directory.
Result<Lab> Load(const std::string& id);

// Runs the `lab` script with these arguments; combined output, status in `status`.
Result<std::string> RunScript(const std::vector<std::string>& args, int* status = nullptr);

// Runs a program (argv[0] is its path) with a clean environment and standard input from
// /dev/null; combined output, exit status (128 + signal when killed) in `status`.
Result<std::string> RunProgram(const std::vector<std::string>& argv, int* status);

// Shell for a host: polls `test` (a command) every tenth of a second until it succeeds or
// `seconds` have passed; the snippet ends with status 0 once it succeeded (a condition that
// flickers, such as a short process of a loop, is not asked again) and 1 on time-out. For
// what a host does in its own time (a process that ends, a file that appears), which a
// loaded machine may delay by many seconds.
std::string WaitCmd(const std::string& test, int seconds = 60);

namespace detail {
// Set by halyx_lab_main.
void SetCurrent(Lab lab);
}  // namespace detail

}  // namespace halyx::lab
