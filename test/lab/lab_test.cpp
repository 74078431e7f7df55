// The lab's hosts, seen the way the tool under test sees them: over real SSH from the lab
// namespace, with the lab's keys and credentials.

#include "test/lab/lab.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/util/strings/strings.h"

namespace halyx::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file into a string; a file that cannot be opened gives "", which
// ExpectNothingLeft relies on to see a process that no longer exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Host keys are not checked or remembered because every lab makes fresh keys and ChangeHostKey
// replaces them mid-run; LogLevel=ERROR keeps ssh's warnings out of the combined output that tests
// compare exactly (such as "root\n"), and ConnectTimeout bounds the wait on a host that cannot be
// reached.
const std::vector<std::string> kSSHOptions = {
    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
    "-o", "LogLevel=ERROR",           "-o", "ConnectTimeout=5"};

// Runs `ssh` with the lab's usual options plus `extra`, as `user@address`, running `command`.
std::string Ssh(const std::vector<std::string>& extra, const std::string& destination,
                const std::string& command, int* status) {
  // Order matters: the fixed options, then `extra`, then the destination, and `command` last as a
  // single argument for the remote shell.
  std::vector<std::string> argv = {"/usr/bin/ssh"};
  argv.insert(argv.end(), kSSHOptions.begin(), kSSHOptions.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(destination);
  argv.push_back(command);
  // A program that could not be run is recorded as a non-fatal failure and yields "", so the
  // caller's own expectations still run and report.
  auto out = RunProgram(argv, status);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

// BatchMode makes ssh fail with status 255 instead of prompting, so a refused key or a pass phrase
// key without its phrase ends at once; IdentitiesOnly limits the offer to `key`, so no agent or
// default key can log in instead.
std::string KeySsh(const std::string& key, const std::string& destination,
                   const std::string& command, int* status) {
  return Ssh({"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key}, destination, command,
             status);
}

// The ed25519 host key a host offers, as "ssh-ed25519 AAAA...".
std::string OfferedHostKey(const Host& host) {
  // ssh-keyscan's lines are "address type key"; lines starting with '#' are its banner comments,
  // which end up in the same output because RunProgram combines stdout and stderr.
  int status = 0;
  auto out =
      RunProgram({"/usr/bin/ssh-keyscan", "-t", "ed25519", "-T", "5", host.address}, &status);
  if (!out.ok() || status != 0) return "";
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    // The first key line wins; the address field is dropped, leaving "ssh-ed25519 AAAA...". A
    // failed scan or one with no key line gives "", which callers check for.
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    return sp == std::string::npos ? "" : strings::TrimSpace(line.substr(sp + 1));
  }
  return "";
}

// "ssh-ed25519 AAAA..." of a public key file (its comment dropped).
std::string PublicKey(const std::string& text) {
  // Keeps only the first two whitespace-separated fields, so "ssh-ed25519 AAAA... root@h1" becomes
  // "ssh-ed25519 AAAA...". This makes keys from a .pub file, from ssh-keygen -y and from keyscan
  // comparable.
  std::istringstream fields(text);
  std::string type, blob;
  fields >> type >> blob;
  return type + " " + blob;
}

// A script for SSH_ASKPASS that prints the content of `secret_file`.
std::string AskPass(const std::string& secret_file) {
  // The script lives in the lab's private state directory and is named after the secret file's
  // base name; mkdir's failure on an existing directory is ignored, so repeated calls share it.
  std::string dir = Current().dir + "/askpass";
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + std::filesystem::path(secret_file).filename().string();
  // The secret's path is single-quoted in the script, and the file is rewritten on every call;
  // chmod 0700 makes it executable for ssh.
  std::ofstream(path) << "#!/bin/sh\nexec cat '" << secret_file << "'\n";
  chmod(path.c_str(), 0700);
  return path;
}

// ssh answering a password or pass phrase prompt from `secret_file` (no terminal needed).
std::string AskPassSsh(const std::string& secret_file, const std::vector<std::string>& extra,
                       const std::string& destination, const std::string& command, int* status) {
  // RunProgram starts with a clean environment, so env injects the askpass variables;
  // SSH_ASKPASS_REQUIRE=force makes ssh use the script even with no terminal. BatchMode is left
  // out here because it would suppress the prompt.
  std::vector<std::string> argv = {"/usr/bin/env", "SSH_ASKPASS=" + AskPass(secret_file),
                                   "SSH_ASKPASS_REQUIRE=force", "/usr/bin/ssh"};
  argv.insert(argv.end(), kSSHOptions.begin(), kSSHOptions.end());
  // A single password prompt turns a wrong secret into one failed try and status 255 instead of
  // retries.
  argv.insert(argv.end(), {"-o", "NumberOfPasswordPrompts=1", "-o", "IdentitiesOnly=yes"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(destination);
  argv.push_back(command);
  auto out = RunProgram(argv, status);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

// Every test shares the binary's one lab; when none could be made, Current() is an empty Lab and
// lab_main's SkipAll skips these tests.
class LabTest : public ::testing::Test {
 protected:
  const Lab& lab = Current();
};

TEST_F(LabTest, DescribesItsHosts) {
  ASSERT_GE(lab.DirectCount(), 1u);
  EXPECT_EQ(lab.lab_address, "10.250.0.1");
  for (size_t i = 0; i < lab.DirectCount(); ++i) {
    const Host& h = lab.Direct(i);
    EXPECT_EQ(h.name, "h" + std::to_string(i + 1));
    EXPECT_EQ(h.address, "10.250.0." + std::to_string(11 + i));
    EXPECT_EQ(h.port, 22);
    EXPECT_EQ(h.via, "");
    EXPECT_TRUE(std::filesystem::is_directory(h.upper_dir)) << h.upper_dir;
  }
  EXPECT_EQ(lab.Hidden().via, lab.Direct(0).name);
  EXPECT_EQ(&lab.Hidden(), &lab.hosts.back());
  // Secrets and keys are the lab's own and kept private.
  for (const std::string& f : {lab.root_key, lab.sudo_key, lab.sudo_key_pp}) {
    // Key files must be 0600 and the state directory 0700, the modes that ssh and the secrets'
    // owner expect.
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat(lab.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(lab.sudo_password.empty());
  EXPECT_FALSE(lab.sudo_key_passphrase.empty());
  // The bring-up time is printed and stored as a test property so it appears in GoogleTest's XML
  // report.
  std::printf("lab %s: bring-up of %zu direct hosts + 1 hidden took %.2f s\n", lab.id.c_str(),
              lab.DirectCount(), lab.up_seconds);
  RecordProperty("bring_up_seconds", std::to_string(lab.up_seconds));
}

// The offered key must match the copy in the host's upper directory (so the host wrote its own)
// and differ from the machine's; `seen` catches two hosts offering the same key. The root login's
// output is then compared exactly.
TEST_F(LabTest, EachHostAnswersSSHWithItsOwnHostKey) {
  std::set<std::string> seen;
  for (size_t i = 0; i < lab.DirectCount(); ++i) {
    const Host& h = lab.Direct(i);
    SCOPED_TRACE(h.name);
    std::string offered = OfferedHostKey(h);
    ASSERT_THAT(offered, HasSubstr("ssh-ed25519 "));
    // The key the host offers is the one in its own layer, not the machine's.
    EXPECT_EQ(offered, PublicKey(ReadFile(h.upper_dir + "/etc/ssh/ssh_host_ed25519_key.pub")));
    EXPECT_NE(offered, PublicKey(ReadFile("/etc/ssh/ssh_host_ed25519_key.pub")));
    EXPECT_TRUE(seen.insert(offered).second) << "host key shared with another host";
    int status = -1;
    std::string out = KeySsh(lab.root_key, "root@" + h.address, "hostname; id -un", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, h.name + "\nroot\n");
  }
}

// Uses the last direct host, which is h1 when the lab has only one. Each case runs `sudo -n id
// -un`: -n makes sudo fail instead of asking, so only a NOPASSWD sudo or root prints "root".
TEST_F(LabTest, LoginsOfRootAndTheSudoUser) {
  const Host& h = lab.Direct(lab.DirectCount() - 1);
  const std::string sudo_at = lab.sudo_user + "@" + h.address;
  struct Case {
    const char* name;
    std::string key;
    std::string destination;
    bool ok;
  } cases[] = {
      {"root by key", lab.root_key, "root@" + h.address, true},
      {"sudo user by key", lab.sudo_key, sudo_at, true},
      {"root with the sudo user's key", lab.sudo_key, "root@" + h.address, false},
      {"sudo user with root's key", lab.root_key, sudo_at, false},
      // The pass phrase key cannot be used without its pass phrase.
      {"sudo user by pass phrase key, no pass phrase", lab.sudo_key_pp, sudo_at, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string out = KeySsh(c.key, c.destination, "sudo -n id -un", &status);
    if (c.ok) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "root\n");
    } else {
      // Status 255 is ssh's own failure, so a refusal is told apart from the remote command
      // failing.
      EXPECT_EQ(status, 255) << out;
      EXPECT_THAT(out, HasSubstr("Permission denied"));
    }
  }
}

// The wrong secret is written into the same askpass directory AskPass uses; the right secrets are
// read from files in the lab's state directory.
TEST_F(LabTest, PassPhraseKeyAndPasswordOfTheSudoUser) {
  const Host& h = lab.Direct(0);
  const std::string sudo_at = lab.sudo_user + "@" + h.address;
  std::string secrets = lab.dir + "/askpass";
  mkdir(secrets.c_str(), 0700);
  std::string wrong = secrets + "/wrong";
  std::ofstream(wrong) << "not-the-secret\n";

  // The pass phrase opens the key, and the key is authorised for the sudo user.
  int status = -1;
  // Deriving the public key with the pass phrase proves the phrase opens the key, and the wrong
  // one must not; the derived key must then appear in the sudo user's authorized_keys inside the
  // host.
  auto pub = RunProgram(
      {"/usr/bin/ssh-keygen", "-y", "-P", lab.sudo_key_passphrase, "-f", lab.sudo_key_pp}, &status);
  ASSERT_TRUE(pub.ok());
  ASSERT_EQ(status, 0) << *pub;
  auto bad =
      RunProgram({"/usr/bin/ssh-keygen", "-y", "-P", "wrong", "-f", lab.sudo_key_pp}, &status);
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(status, 0) << *bad;
  auto authorized = lab.Exec(h, "cat /home/" + lab.sudo_user + "/.ssh/authorized_keys");
  ASSERT_TRUE(authorized.ok()) << authorized.error().Message();
  EXPECT_THAT(*authorized, HasSubstr(PublicKey(*pub)));

  // PreferredAuthentications forces one method per case, so a pass phrase case cannot succeed by
  // password or the reverse.
  struct Case {
    const char* name;
    std::string secret_file;
    std::vector<std::string> options;
    bool ok;
  } cases[] = {
      {"pass phrase key",
       lab.dir + "/sudo_key_passphrase",
       {"-o", "PreferredAuthentications=publickey", "-i", lab.sudo_key_pp},
       true},
      {"pass phrase key, wrong pass phrase",
       wrong,
       {"-o", "PreferredAuthentications=publickey", "-i", lab.sudo_key_pp},
       false},
      {"password",
       lab.dir + "/sudo_password",
       {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"},
       true},
      {"wrong password",
       wrong,
       {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = AskPassSsh(c.secret_file, c.options, sudo_at, "sudo -n id -un", &status);
    if (c.ok) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "root\n");
    } else {
      EXPECT_EQ(status, 255) << out;
    }
  }
  // Root has no password login.
  std::string out =
      AskPassSsh(lab.dir + "/sudo_password",
                 {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"},
                 "root@" + h.address, "true", &status);
  EXPECT_EQ(status, 255) << out;
}

// The hidden host is first shown to be unreachable from the lab namespace, then reached with ssh
// -W through the jump host, where the outer ssh fills %h and %p with the hidden address and port.
TEST_F(LabTest, HiddenHostOnlyThroughItsJumpHost) {
  const Host& hidden = lab.Hidden();
  const Host* jump = lab.Find(hidden.via);
  ASSERT_NE(jump, nullptr);
  // Not reachable from the lab namespace.
  int status = -1;
  std::string out = KeySsh(lab.root_key, "root@" + hidden.address, "true", &status);
  EXPECT_EQ(status, 255);
  EXPECT_THAT(out, HasSubstr("unreachable"));
  // Through the jump host, with the same key on both legs.
  std::string proxy =
      "ProxyCommand=/usr/bin/ssh -o StrictHostKeyChecking=no -o "
      "UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -i " +
      lab.root_key + " -W %h:%p root@" + jump->address;
  out = Ssh({"-o", "BatchMode=yes", "-i", lab.root_key, "-o", proxy}, "root@" + hidden.address,
            "hostname", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, hidden.name + "\n");
  // The jump host reaches it, and forwards nothing for the lab.
  auto banner = lab.Exec(*jump, "exec 3<>/dev/tcp/" + hidden.address + "/22; head -c 4 <&3");
  ASSERT_TRUE(banner.ok()) << banner.error().Message();
  EXPECT_EQ(*banner, "SSH-");
  // It has a host key of its own.
  auto scanned = lab.Exec(*jump, "ssh-keyscan -t ed25519 " + hidden.address + " 2>/dev/null");
  ASSERT_TRUE(scanned.ok()) << scanned.error().Message();
  // Drops the address field of the keyscan line; min keeps substr in range when there is no space,
  // giving an empty remainder instead of throwing.
  std::string offered = PublicKey(scanned->substr(std::min(scanned->find(' '), scanned->size())));
  EXPECT_EQ(offered, PublicKey(ReadFile(hidden.upper_dir + "/etc/ssh/ssh_host_ed25519_key.pub")));
  EXPECT_NE(offered, PublicKey(ReadFile(jump->upper_dir + "/etc/ssh/ssh_host_ed25519_key.pub")));
  // With forwarding off in the jump host, packets from the lab are not routed to the hidden host,
  // which is why only ssh's own -W forwarding reaches it.
  auto forward = lab.Exec(*jump, "cat /proc/sys/net/ipv4/ip_forward");
  ASSERT_TRUE(forward.ok());
  EXPECT_EQ(*forward, "0\n");
}

// Stdout and stderr come back combined in order. With `status` the exit code is returned and the
// call succeeds; without it, exit 4 is an error whose message holds the status and the output.
TEST_F(LabTest, ExecReportsOutputAndStatus) {
  const Host& h = lab.Direct(0);
  int status = -1;
  auto out = lab.Exec(h, "hostname; echo to-stderr >&2; exit 3", &status);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(status, 3);
  EXPECT_EQ(*out, h.name + "\nto-stderr\n");
  auto failed = lab.Exec(h, "echo why; exit 4");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("exit status 4"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("why"));
  // A command that kills by its own text does not kill the shell running it.
  out = lab.Exec(h, "pkill -f labprobe-sleeper; echo survived $?", &status);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "survived 1\n");
  EXPECT_EQ(status, 0);
  // The host's own processes carry no script text of the lab that pgrep -f could match.
  out = lab.Exec(h, "pgrep -fc 'sleep|sshd -D -e <' || true");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "0\n");
  // Inside the host: its own PID namespace, whose init is pid 1.
  auto init = lab.Exec(h, "cat /proc/1/comm; id -un");
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(*init, "bash\nroot\n");
  // With init_pid set to this test process, which is no host's pid 1, Exec must return an error.
  Host gone = h;
  gone.init_pid = getpid();
  EXPECT_FALSE(lab.Exec(gone, "true").ok());
}

// When the lab has one direct host, `other` is the same host and the cross-host check is skipped.
TEST_F(LabTest, HostChangesStayInTheHostsUpperLayer) {
  const Host& h = lab.Direct(0);
  const Host& other = lab.Direct(lab.DirectCount() > 1 ? 1 : 0);
  const std::string user = "labprobe";
  std::string machine_passwd = ReadFile("/etc/passwd");
  // Precondition: the machine must not already have the user, or the checks that the machine's
  // file is unchanged would prove nothing.
  ASSERT_THAT(machine_passwd, Not(HasSubstr(user + ":")));
  auto out = lab.Exec(h, "useradd -m " + user + " && id -un " + user);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, user + "\n");
  EXPECT_EQ(ReadFile("/etc/passwd"), machine_passwd);
  EXPECT_THAT(ReadFile(h.upper_dir + "/etc/passwd"), HasSubstr(user + ":"));
  EXPECT_TRUE(std::filesystem::is_directory(h.upper_dir + "/home/" + user));
  EXPECT_FALSE(std::filesystem::exists("/home/" + user));
  if (&other != &h) {
    int status = -1;
    auto there = lab.Exec(other, "id " + user, &status);
    ASSERT_TRUE(there.ok());
    EXPECT_NE(status, 0);
  }
  // Removing the user again keeps later tests, which list the host's changes, from seeing it.
  ASSERT_TRUE(lab.Exec(h, "userdel -r " + user).ok());
  EXPECT_THAT(ReadFile(h.upper_dir + "/etc/passwd"), Not(HasSubstr(user + ":")));
}

// Changes returns a sorted list, which set_difference needs; `added` is what this step left on top
// of whatever earlier tests changed.
TEST_F(LabTest, ChangesListWhatAStepLeftOnTheHost) {
  const Host& h = lab.Direct(0);
  ASSERT_TRUE(std::filesystem::exists("/etc/issue.net"));
  std::vector<std::string> before = lab.Changes(h);
  EXPECT_THAT(before, ::testing::Contains("etc/passwd"));
  ASSERT_TRUE(
      lab.Exec(h, "mkdir -p /opt/labprobe && echo x >/opt/labprobe/f && rm /etc/issue.net").ok());
  std::vector<std::string> after = lab.Changes(h);
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  EXPECT_THAT(added, ::testing::IsSupersetOf(
                         {"opt/labprobe/", "opt/labprobe/f", "etc/issue.net (deleted)"}));
  // The machine's file is still there.
  EXPECT_TRUE(std::filesystem::exists("/etc/issue.net"));
  ASSERT_TRUE(lab.Exec(h, "rm -r /opt/labprobe").ok());
  after = lab.Changes(h);
  EXPECT_THAT(after, Not(::testing::Contains("opt/labprobe/f")));
}

TEST_F(LabTest, KernelSettingsOfTheMachineCannotBeChangedFromAHost) {
  const Host& h = lab.Direct(0);
  const Host& other = lab.Direct(lab.DirectCount() > 1 ? 1 : 0);
  std::string machine_pattern = ReadFile("/proc/sys/kernel/core_pattern");
  // The other host's value is read through /proc/<init_pid>/root, i.e. that host's own root and
  // /proc as the machine sees them.
  std::string other_pattern =
      ReadFile("/proc/" + std::to_string(other.init_pid) + "/root/proc/sys/kernel/core_pattern");
  // The core-dump settings are the host's own, writable, and start as the machine's.
  auto out = lab.Exec(h,
                      "cat /proc/sys/kernel/core_pattern; "
                      "echo /tmp/labprobe-core-%e > /proc/sys/kernel/core_pattern && "
                      "echo 1 > /proc/sys/kernel/core_uses_pid && "
                      "cat /proc/sys/kernel/core_pattern /proc/sys/kernel/core_uses_pid");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The first cat prints the pattern the host started with, which must equal the machine's,
  // followed by the new pattern and core_uses_pid value.
  EXPECT_EQ(*out, machine_pattern + "/tmp/labprobe-core-%e\n1\n");
  EXPECT_EQ(ReadFile("/proc/sys/kernel/core_pattern"), machine_pattern);
  if (&other != &h) {
    auto theirs = lab.Exec(other, "cat /proc/sys/kernel/core_pattern");
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(*theirs, other_pattern);
  }
  // Every other kernel setting is read-only.
  for (const char* file : {"/proc/sys/kernel/pid_max", "/proc/sys/vm/swappiness",
                           "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    SCOPED_TRACE(file);
    int status = -1;
    // Each file's current value is written back to itself, so even a write that succeeded would
    // change nothing; the failed redirection prints the error and makes `echo $?` print 1.
    out = lab.Exec(h,
                   std::string("cat ") + file + " > /tmp/labprobe && cat /tmp/labprobe > " + file +
                       "; echo $?",
                   &status);
    ASSERT_TRUE(out.ok());
    EXPECT_THAT(*out, HasSubstr("Read-only file system"));
    EXPECT_THAT(*out, ::testing::EndsWith("1\n"));
  }
  ASSERT_TRUE(lab.Exec(h, "rm -f /tmp/labprobe").ok());
  // Puts the host's pattern back: the trimmed value is single-quoted and printf adds the newline.
  ASSERT_TRUE(lab.Exec(h, "printf '%s\\n' '" + strings::TrimSpace(machine_pattern) +
                              "' > /proc/sys/kernel/core_pattern")
                  .ok());
}

// The words of the first "flags" line of a cpuinfo text, sorted.
std::set<std::string> FlagsOf(const std::string& cpuinfo) {
  // Only a line whose text before ':' is exactly "flags" after trimming counts; the first one
  // found is used and its words go into a set, so order and duplicates do not matter. No such line
  // gives an empty set.
  std::istringstream lines(cpuinfo);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("flags", 0) != 0 || line.find(':') == std::string::npos) continue;
    if (strings::TrimSpace(line.substr(0, line.find(':'))) != "flags") continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  }
  return {};
}

// A host's CPU flags are the test's to set, over SSH as the tool sees them, while the
// machine and the other hosts keep the real ones, whatever this machine's CPU has.
TEST_F(LabTest, CpuFlagsAreSetPerHost) {
  // Needs two direct hosts so one keeps the real flags. The upper-directory snapshot shows
  // SetCpuFlags leaves the host's diff untouched.
  ASSERT_GE(lab.DirectCount(), 2u);
  const Host& h = lab.Direct(0);
  const Host& other = lab.Direct(1);
  const std::string machine = ReadFile("/proc/cpuinfo");
  std::set<std::string> real = FlagsOf(machine);
  ASSERT_FALSE(real.empty()) << machine.substr(0, 2000);
  const auto changes = lab.Changes(h);
  // The destructor restores the flags even when an ASSERT leaves the test early, so later tests on
  // h see the machine's CPU.
  struct Restore {
    const Lab& lab;
    const Host& h;
    ~Restore() { EXPECT_TRUE(lab.RestoreCpuFlags(h).ok()); }
  } restore{lab, h};
  auto over_ssh = [&](const Host& host) {
    int status = -1;
    std::string out = KeySsh(lab.root_key, "root@" + host.address, "cat /proc/cpuinfo", &status);
    EXPECT_EQ(status, 0) << out;
    return FlagsOf(out);
  };

  // Cases drop two flags, add the same two, and swap a real flag for an invented one. `want` is
  // built from `real` each time; for example with real = {fpu, rdtscp, sse} the first case wants
  // {fpu, sse}, and the second, adding rdtscp and bmi2, wants {fpu, rdtscp, sse, bmi2}.
  struct Case {
    std::vector<std::string> drop, add;
  } cases[] = {{{"rdtscp", "bmi2"}, {}}, {{}, {"rdtscp", "bmi2"}}, {{"fpu"}, {"halyxprobe"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.drop) + " " + ::testing::PrintToString(c.add));
    // A second call replaces the first: the flags always start from the machine's.
    ASSERT_TRUE(lab.SetCpuFlags(h, c.drop, c.add).ok());
    std::set<std::string> want = real;
    for (const std::string& d : c.drop) want.erase(d);
    want.insert(c.add.begin(), c.add.end());
    EXPECT_EQ(over_ssh(h), want);
    EXPECT_EQ(over_ssh(other), real);
    EXPECT_EQ(FlagsOf(ReadFile("/proc/cpuinfo")), real);
  }
  EXPECT_EQ(lab.Changes(h), changes);
  ASSERT_TRUE(lab.RestoreCpuFlags(h).ok());
  EXPECT_EQ(over_ssh(h), real);
}

TEST_F(LabTest, HostsHaveTheirOwnNameAndPlainShells) {
  // Covers every host, the hidden one too; the expected text needs hostname's line directly
  // followed by the /etc/hosts line "address name" with a single space.
  for (const Host& h : lab.hosts) {
    SCOPED_TRACE(h.name);
    auto out = lab.Exec(h, "hostname; grep -w " + h.name + " /etc/hosts; readlink /proc/1/ns/net");
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_THAT(*out, HasSubstr(h.name + "\n" + h.address + " " + h.name));
    // Root's and the users' shell start-up files are the host's own, plain ones.
    for (const std::string& home : {std::string("/root"), "/home/" + lab.sudo_user}) {
      // The start-up files must be in the upper directory, i.e. written by the host, not only
      // inherited from the machine.
      EXPECT_TRUE(std::filesystem::exists(h.upper_dir + home + "/.bashrc")) << home;
      EXPECT_TRUE(std::filesystem::exists(h.upper_dir + home + "/.profile")) << home;
    }
  }
}

TEST_F(LabTest, RestartSSHDAndChangeHostKey) {
  // Uses the last direct host, so with several hosts Direct(0) is left to show that the other
  // hosts keep their keys.
  const Host& h = lab.Direct(lab.DirectCount() - 1);
  std::string before = OfferedHostKey(h);
  ASSERT_FALSE(before.empty());
  auto pid_before = lab.Exec(h, "cat /run/sshd.pid");
  ASSERT_TRUE(pid_before.ok());

  // A restart must leave a live sshd whose key is unchanged; kill -0 only tests that the pid in
  // /run/sshd.pid exists.
  ASSERT_TRUE(lab.RestartSSHD(h).ok());
  auto pid_after = lab.Exec(h, "cat /run/sshd.pid; kill -0 $(cat /run/sshd.pid) && echo alive");
  ASSERT_TRUE(pid_after.ok());
  EXPECT_THAT(*pid_after, HasSubstr("alive"));
  EXPECT_NE(*pid_after, *pid_before);
  EXPECT_EQ(OfferedHostKey(h), before);

  // After the key change root still logs in by key, since the client options accept any host key.
  ASSERT_TRUE(lab.ChangeHostKey(h).ok());
  std::string after = OfferedHostKey(h);
  EXPECT_THAT(after, HasSubstr("ssh-ed25519 "));
  EXPECT_NE(after, before);
  int status = -1;
  std::string out = KeySsh(lab.root_key, "root@" + h.address, "hostname", &status);
  EXPECT_EQ(status, 0) << out;
  // The other hosts keep theirs.
  if (lab.DirectCount() > 1) {
    const Host& other = lab.Direct(0);
    EXPECT_EQ(OfferedHostKey(other),
              PublicKey(ReadFile(other.upper_dir + "/etc/ssh/ssh_host_ed25519_key.pub")));
  }
}

// The records of a lab: "mount PATH", "netns NAME", "pid PID START".
std::map<std::string, std::vector<std::string>> Records(const std::string& dir) {
  // Each line is split into kind and first value, so "pid PID START" keeps PID; values are grouped
  // by kind in file order.
  std::map<std::string, std::vector<std::string>> records;
  std::istringstream lines(ReadFile(dir + "/records"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, value;
    fields >> kind >> value;
    records[kind].push_back(value);
  }
  return records;
}

// Asserts that nothing recorded for a lab is left on the machine.
void ExpectNothingLeft(const std::string& dir,
                       const std::map<std::string, std::vector<std::string>>& records) {
  // No mount line may name the state directory, and each recorded namespace must be gone from both
  // `ip netns list` and /run/netns.
  std::string mounts = ReadFile("/proc/self/mounts");
  EXPECT_THAT(mounts, Not(HasSubstr(dir))) << mounts;
  int status = -1;
  auto netns = RunProgram({"/usr/sbin/ip", "netns", "list"}, &status);
  ASSERT_TRUE(netns.ok());
  for (const std::string& ns : records.at("netns")) {
    EXPECT_THAT(*netns, Not(HasSubstr(ns)));
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns)) << ns;
  }
  for (const std::string& pid : records.at("pid")) {
    // A zombie is gone for good; anything else would be a process left behind.
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    // The state letter follows the last ") ", since the process name in parentheses may itself
    // hold spaces or parentheses; "1234 (sshd) S ..." is alive, state Z or an unreadable stat
    // counts as gone.
    size_t close_paren = stat.rfind(") ");
    bool alive = !stat.empty() && close_paren != std::string::npos &&
                 stat.compare(close_paren + 2, 1, "Z") != 0;
    EXPECT_FALSE(alive) << "pid " << pid << ": " << stat;
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// A second lab is made inside this binary; with --quiet the id is the last line of the output, or
// the whole output when it is one line.
TEST(LabLifecycle, DownLeavesNothingBehind) {
  int status = -1;
  auto up = RunScript({"up", "2", "--quiet"}, &status);
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(status, 0) << *up;
  std::string id = strings::TrimSpace(*up);
  id = id.substr(id.rfind('\n') + 1);
  auto lab = Load(id);
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  std::string dir = lab->dir;
  auto records = Records(dir);
  EXPECT_EQ(records["netns"].size(), 4u);  // the lab's, two hosts, the hidden host
  EXPECT_EQ(records["pid"].size(), 6u);    // unshare and init of each host
  EXPECT_THAT(ReadFile("/proc/self/mounts"), HasSubstr(dir));
  // Its hosts answer inside their own lab network.
  auto out = lab->Exec(lab->Direct(1), "exec 3<>/dev/tcp/10.250.0.11/22; head -c 4 <&3");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "SSH-");

  auto down = RunScript({"down", id}, &status);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(status, 0) << *down;
  ExpectNothingLeft(dir, records);
  // This binary's own lab is untouched.
  const Lab& mine = Current();
  std::string ssh = KeySsh(mine.root_key, "root@" + mine.Direct(0).address, "hostname", &status);
  EXPECT_EQ(status, 0) << ssh;
  EXPECT_EQ(ssh, mine.Direct(0).name + "\n");
  // Idempotent.
  down = RunScript({"down", id}, &status);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(status, 0) << *down;
}

// The private state root must be set before the labs are made so that `down --all` sees only these
// two; it is unset right after the call so later tests use the usual root.
TEST(LabLifecycle, DownAllTakesDownEveryRecordedLab) {
  // A state root of this test's own, so the labs of other test binaries are left alone.
  char root_template[] = "/run/halyx-lab-test-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  std::string root = root_template;
  ASSERT_EQ(setenv("HALYX_LAB_STATE", root.c_str(), 1), 0);
  std::vector<std::pair<std::string, std::map<std::string, std::vector<std::string>>>> labs;
  for (int i = 0; i < 2; ++i) {
    int status = -1;
    auto up = RunScript({"up", "1", "--quiet"}, &status);
    ASSERT_TRUE(up.ok());
    ASSERT_EQ(status, 0) << *up;
    std::string id = strings::TrimSpace(*up);
    id = id.substr(id.rfind('\n') + 1);
    labs.push_back({root + "/" + id, Records(root + "/" + id)});
  }
  int status = -1;
  auto down = RunScript({"down", "--all"}, &status);
  unsetenv("HALYX_LAB_STATE");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(status, 0) << *down;
  for (const auto& [dir, records] : labs) {
    SCOPED_TRACE(dir);
    ExpectNothingLeft(dir, records);
  }
  std::filesystem::remove_all(root);
}

// Run only as the child of the test below: reports its lab, then fails, aborts or waits.
TEST(LabChild, DISABLED_ReportAndWait) {
  // Only runs when asked for with --gtest_also_run_disabled_tests. The READY line is flushed
  // because stdout is a pipe and the parent blocks until it reads it; the 60 s sleep is what a
  // signal case interrupts.
  std::printf("READY %s\n", Current().id.c_str());
  std::fflush(stdout);
  const char* end = std::getenv("LAB_CHILD_END");
  std::string how = end != nullptr ? end : "";
  if (how == "fail") FAIL() << "failing on purpose";
  if (how == "abort") std::abort();
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Run only as shards of the test below: each says which lab it has, then waits until the
// other shard has said so too (so they only pass when they run at once).
void ShardMeets(const std::string& mine, const std::string& other) {
  // Each shard writes a file named for itself holding its lab id, then polls every 20 ms for the
  // other's file for up to 120 s, so shards run one after another would time out.
  const std::string dir =
      std::getenv("LAB_SHARD_DIR") != nullptr ? std::getenv("LAB_SHARD_DIR") : "";
  ASSERT_FALSE(dir.empty());
  std::printf("SHARD %s %s\n", mine.c_str(), Current().id.c_str());
  std::ofstream(dir + "/" + mine) << Current().id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(dir + "/" + other)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "shard " << other << " never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const char* end = std::getenv("LAB_CHILD_END");
  // Only shard b fails, so the "fail" run has exactly one failing shard.
  if (end != nullptr && std::string(end) == "fail" && mine == "b") FAIL() << "failing on purpose";
}
TEST(LabChild, DISABLED_ShardA) { ShardMeets("a", "b"); }
TEST(LabChild, DISABLED_ShardB) { ShardMeets("b", "a"); }

// HALYX_LAB_SHARDS: the cases run in shards at once, each once and with a lab of its own;
// the binary passes only when every shard does, prints every shard's output, and leaves no
// lab behind.
TEST(LabLifecycle, ShardsRunAtOnceEachWithALabOfItsOwn) {
  for (const char* end : {"pass", "fail"}) {
    SCOPED_TRACE(end);
    char meet_template[] = "/tmp/halyx-lab-shards-XXXXXX";
    ASSERT_NE(mkdtemp(meet_template), nullptr);
    const std::string meet = meet_template;
    // The child binary runs with a clean environment, so its settings go through env;
    // HALYX_LAB_STATE is passed on so the children's labs live where StateRoot() looks.
    std::vector<std::string> env = {"HALYX_LAB_HOSTS=1", "HALYX_LAB_SHARDS=2",
                                    std::string("LAB_CHILD_END=") + end, "LAB_SHARD_DIR=" + meet};
    if (const char* state = std::getenv("HALYX_LAB_STATE")) {
      env.push_back(std::string("HALYX_LAB_STATE=") + state);
    }
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_also_run_disabled_tests");
    argv.push_back("--gtest_filter=LabChild.DISABLED_Shard*");
    int status = -1;
    auto out = RunProgram(argv, &status);
    // The meeting directory is removed before any assertion can end the test early.
    std::filesystem::remove_all(meet);
    ASSERT_TRUE(out.ok());
    EXPECT_THAT(*out, HasSubstr("lab: shard 1 of 2"));
    EXPECT_THAT(*out, HasSubstr("lab: shard 2 of 2"));
    std::string ids[2];
    int i = 0;
    for (const char* name : {"a", "b"}) {
      // Each shard's line must appear exactly once; "SHARD a " is 8 characters, so the id runs
      // from at + 8 to the end of the line.
      size_t at = out->find(std::string("SHARD ") + name + " ");
      ASSERT_NE(at, std::string::npos) << *out;
      EXPECT_EQ(out->find(std::string("SHARD ") + name + " ", at + 1), std::string::npos)
          << "shard case " << name << " ran twice:\n"
          << *out;
      size_t from = at + 8;
      ids[i++] = out->substr(from, out->find('\n', from) - from);
    }
    EXPECT_NE(ids[0], ids[1]) << *out;
    // Each shard's main waits for its guardian's tear-down before it exits, so both state
    // directories are gone once the run returns.
    for (const std::string& id : ids) {
      EXPECT_FALSE(std::filesystem::exists(StateRoot() + "/" + id)) << id << " left up";
    }
    if (std::string(end) == "pass") {
      EXPECT_EQ(status, 0) << *out;
    } else {
      EXPECT_NE(status, 0) << *out;
      EXPECT_THAT(*out, HasSubstr("failing on purpose"));
    }
  }
}

TEST(LabLifecycle, TearsDownWhenTheTestBinaryEndsAnyWay) {
  // Each case starts the binary running ReportAndWait, waits for its lab to be up, then ends it in
  // one way and checks that the guardian took the lab down.
  struct Case {
    const char* name;
    const char* end;  // what the child does once its lab is up
    int signal;       // what it is sent then (0: nothing)
  } cases[] = {
      {"SIGTERM", "wait", SIGTERM}, {"SIGINT", "wait", SIGINT}, {"SIGKILL", "wait", SIGKILL},
      {"failed test", "fail", 0},   {"abort", "abort", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // Close-on-exec keeps the pipe out of the child except through the dup2 onto its stdout and
    // stderr, which clears that flag on 1 and 2; the guardian forked by the child inherits those,
    // so EOF waits for it too.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The child gets an explicit environment, with a PATH of its own, plus the state root when one
    // is set.
    std::vector<std::string> env_store = {"HALYX_LAB_HOSTS=1",
                                          std::string("LAB_CHILD_END=") + c.end,
                                          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* state = std::getenv("HALYX_LAB_STATE")) {
      env_store.push_back(std::string("HALYX_LAB_STATE=") + state);
    }
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=LabChild.DISABLED_ReportAndWait"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so the reads below end once the child and its guardian have
    // closed theirs.
    close(fds[1]);

    // Read until the child names its lab.
    std::string out, id;
    char buf[4096];
    // Reads until a whole "READY <id>" line has arrived; the id runs from six characters after
    // "READY" to the line's end. EOF before that leaves the id empty and fails.
    while (id.empty()) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      size_t at = out.find("READY ");
      size_t eol = at == std::string::npos ? at : out.find('\n', at);
      if (eol != std::string::npos) id = out.substr(at + 6, eol - at - 6);
    }
    ASSERT_FALSE(id.empty()) << out;
    std::string dir = StateRoot() + "/" + id;
    auto records = Records(dir);
    // Three namespaces: the lab's, its one direct host and the hidden host.
    ASSERT_EQ(records["netns"].size(), 3u) << dir;
    if (c.signal != 0) kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    // The rest of the output: the child's guardian holds the pipe until it is done.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // A child killed by SIGTERM or SIGINT must die of that very signal, and a failed test or abort
    // must not look like a clean exit.
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << out;
    } else {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
    ExpectNothingLeft(dir, records);
  }
}

}  // namespace
}  // namespace halyx::lab
