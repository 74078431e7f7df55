// A fixture for install tests on lab hosts with packages of the database doubles.
//
// Each install runs in a child process that exits when it is done, as the service would:
// what it started must outlive it. Tests use their own OS user, ports and directories, so
// they share the lab's hosts without meeting each other.
#pragma once

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "internal/console.h"
#include "internal/encrypt/encrypt.h"
#include "internal/initialize/load_platform.h"
#include "internal/metadata/metadata.h"
#include "internal/platform/distro.h"
#include "internal/util/strings/strings.h"
#include "pkg/install/installer.h"
#include "test/fakedb/testkit.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/lab/timing.h"
#include "test/testing/testing.h"

namespace halyx::install::labtest {

using lab::Current;
using lab::Host;

inline std::string Enc(const std::string& plain) {
  auto e = encrypt::Encrypt(plain);
  EXPECT_OK(e);
  return e.ok() ? *e : "";
}

// One planned cluster of a test.
struct Plan {
  std::string name;
  std::string user;
  std::string base;
  int port = 0;
  std::vector<std::string> roles;  // one per lab host, in host order
};

// What the child process of one install reports.
struct Outcome {
  std::string error;  // "" on success
  std::vector<Result> rows;
  bool crashed = false;
};

// A file of one host, in place while it lives (its directory is made if missing).
class HostFile {
 public:
  HostFile(size_t host, std::string path, const std::string& text, const char* mode)
      : host_(host), path_(std::move(path)) {
    EXPECT_OK(Current().Exec(Current().Direct(host),
                             "mkdir -p -m 755 \"$(dirname " + path_ + ")\" && cat > " + path_ +
                                 " <<'HALYX_EOF'\n" + text + "\nHALYX_EOF\nchmod " + mode + " " +
                                 path_));
  }
  ~HostFile() { (void)Current().Exec(Current().Direct(host_), "rm -f " + path_); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

 private:
  size_t host_;
  std::string path_;
};

// Replaces a program of one host (in its /usr/local/bin, first on every PATH) with a shell
// script while it lives.
struct HostWrapper : HostFile {
  HostWrapper(size_t host, const std::string& name, const std::string& script)
      : HostFile(host, "/usr/local/bin/" + name, script, "755") {}
};

class InstallLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Current().DirectCount() < 2) return;
    lab::SetUpSSH();
    internal::DisableProgressBar();
    dir_ = new testing::ScopedTempDir();
    ::setenv("HALYX_HOME", dir_->Join("home").c_str(), 1);
    ASSERT_OK(metadata::InitMetadata());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (Current().DirectCount() < 2) GTEST_SKIP() << "needs two lab hosts";
  }

  // The lab hosts run Debian 12, for which the operator adds an OS profile that takes the
  // packages of `vendor`, on this machine's architecture. The profile's directory.
  static std::string DebianProfile(int seq_id, const std::string& vendor) {
    std::string os = dir_->Join("os");
    std::filesystem::create_directories(os);
    std::ofstream(os + "/debian12.yaml")
        << "seq_id: " << seq_id << "\nos_id: debian\nmajor_version: \"12\"\narch: " << Arch()
        << "\npretty_name: Debian 12\npkg_manager: dpkg\navailable_vendor:\n  os: " << vendor
        << "\n  arch: " << Arch() << "\n";
    return os;
  }
  // Loads the profile of DebianProfile, for a suite whose lab has hosts.
  static void UseDebianProfile(int seq_id) {
    if (!dir_) return;
    ASSERT_OK(initialize::LoadPlatformFrom(DebianProfile(seq_id, "CentOS")));
  }
  // Runs `cmd` as root on lab host `host`; its output ("" and a failure when it fails).
  static std::string Sh(const std::string& cmd, size_t host = 0) {
    auto out = Current().Exec(Current().Direct(host), cmd);
    EXPECT_OK(out) << cmd;
    return out.ok() ? *out : "";
  }
  static std::string Arch() {
    utsname u{};
    ::uname(&u);
    auto a = platform::NormalizeArch(u.machine);
    return a.ok() ? *a : std::string(u.machine);
  }

  static std::string Mkpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {fakedb::testkit::Mkpkg(), "--out", dir_->Join("pkg")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = fakedb::testkit::Exec(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return strings::TrimSpace(r.out);
  }

  static v1::Config Config(const Plan& p) {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = p.name;
    c.Global->User = p.user;
    c.Global->UserPassword = Enc("Omm@pass123");
    c.Global->DBPassword = Enc("Gauss@123");
    c.Global->DBPort = p.port;
    c.Global->BaseDir = p.base;
    c.Global->SSHOption = lab::SSHLogin(lab::Login::kRootKey);
    for (size_t i = 0; i < p.roles.size(); ++i) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = Current().Direct(i).address;
      s->Role = p.roles[i];
      s->HAPort = p.port + 1;
      c.DBServers.push_back(s);
    }
    return c;
  }

  // Runs `fn` in a child process that exits afterwards, as Run does an install: this
  // process then starts no connection threads, whose locks a later fork would inherit held.
  // The text of fn's error, "" when none.
  static std::string InChild(const std::function<Error()>& fn) {
    lab::StepTimer timer("fixture child");
    std::string out = dir_->Join("child.outcome");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(600);
      Error e = fn();
      std::ofstream(out) << (e ? e.Message() : std::string());
      ::_exit(e ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    return WEXITSTATUS(status) == 0 ? "" : text.str();
  }

  // Runs NewInstaller and Install in a child process that exits afterwards.
  // `tweak` adjusts the configuration before the install sees it. `forked` runs in this
  // process once the child is forked: a thread that runs commands on the hosts while the
  // install runs is started there, since a child forked while such a command is being
  // started would hold its pipe open and keep the thread waiting until the install ended.
  static Outcome Run(const Plan& p, Option opt, const std::function<void(v1::Config&)>& tweak = {},
                     const std::function<void()>& forked = {}) {
    lab::StepTimer timer("fixture install");
    std::string out = dir_->Join(p.name + ".outcome");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(600);  // a hung install fails the test instead of holding it
      v1::Config cfg = Config(p);
      if (tweak) tweak(cfg);
      opt.AssumeYes = true;
      opt.PersistMetaOnError = true;
      auto o = std::make_shared<Option>(opt);
      std::ofstream f(out);
      auto in = NewInstaller(&cfg, o, nullptr);
      if (!in) {
        f << "E" << in.error().Message() << "\n";
        f.close();
        ::_exit(1);
      }
      (*in)->ErrLogDir = dir_->path();
      Error e = (*in)->Install(Context::Background());
      for (const Result& r : (*in)->Results()) {
        f << "R" << r.Host << "\t" << r.User << "\t" << r.Port << "\t" << r.Status << "\t"
          << (r.Error ? r.Error.Message().substr(0, r.Error.Message().find('\n')) : "") << "\n";
      }
      if (e) f << "E" << e.Message().substr(0, e.Message().find('\n')) << "\n";
      f.close();
      std::cout.flush();  // the result table, which _exit would drop
      ::_exit(e ? 1 : 0);
    }
    if (forked) forked();
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome oc;
    oc.crashed = !WIFEXITED(status);
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      if (line[0] == 'E') oc.error = line.substr(1);
      if (line[0] == 'R') {
        std::vector<std::string> parts;
        std::stringstream ss(line.substr(1));
        std::string part;
        while (std::getline(ss, part, '\t')) parts.push_back(part);
        parts.resize(5);
        oc.rows.push_back(Result{parts[0], parts[1], parts[2], parts[3],
                                 parts[4].empty() ? Error() : Error::New(parts[4])});
      }
    }
    return oc;
  }

  // The host's changes, without what any SSH login or the lab itself touches.
  static std::set<std::string> Changes(const Host& h) {
    std::set<std::string> out;
    for (const std::string& c : Current().Changes(h)) {
      if (c.rfind("var/log/", 0) == 0 || c.rfind("run/", 0) == 0 ||
          c.rfind("var/lib/sudo", 0) == 0 || c.rfind("root/.ssh", 0) == 0 ||
          c.rfind("var/cache/", 0) == 0) {
        continue;
      }
      out.insert(c);
    }
    return out;
  }
  static std::vector<std::set<std::string>> Snapshot(size_t n) {
    std::vector<std::set<std::string>> s;
    for (size_t i = 0; i < n; ++i) s.push_back(Changes(Current().Direct(i)));
    return s;
  }
  static void ExpectSameAs(const std::vector<std::set<std::string>>& before) {
    for (size_t i = 0; i < before.size(); ++i) {
      auto after = Changes(Current().Direct(i));
      std::vector<std::string> added, gone;
      std::set_difference(after.begin(), after.end(), before[i].begin(), before[i].end(),
                          std::back_inserter(added));
      std::set_difference(before[i].begin(), before[i].end(), after.begin(), after.end(),
                          std::back_inserter(gone));
      // A directory of the machine's tree copied up because a file was made and removed in it
      // (the host check's temporary files in /tmp) is no change: which ones are already copied
      // up depends on the tests that ran before.
      std::erase_if(added, [](const std::string& c) {
        return !c.empty() && c.back() == '/' && std::filesystem::is_directory("/" + c);
      });
      std::string a, g;
      for (const auto& x : added) a += x + "\n";
      for (const auto& x : gone) g += x + "\n";
      EXPECT_TRUE(added.empty() && gone.empty()) << Current().Direct(i).name << " left:\n"
                                                 << a << "lost:\n"
                                                 << g;
    }
  }
  static bool Running(size_t host, const std::string& user, const std::string& exe) {
    int status = 0;
    auto out = Current().Exec(Current().Direct(host), "pgrep -u " + user + " -x " + exe, &status);
    return out.ok() && status == 0;
  }

  static inline testing::ScopedTempDir* dir_ = nullptr;
};

}  // namespace halyx::install::labtest
