// The install pipeline against lab hosts when things go wrong: a tool failing on one host,
// the skip switches, the pre-checks refusing, a host's sshd dying mid-way. What a failed
// install leaves on a host is judged from the host's upper directory: everything the
// rollback should have removed must be gone, and nothing that was there before may be lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "hack/hack.h"
#include "internal/metadata/changes.h"
#include "pkg/cluster/manager.h"
#include "pkg/install/install_lab_test.h"
#include "pkg/install/removal_lab_test.h"
#include "pkg/uninstall/uninstall.h"

namespace halyx::install::labtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes one host's tool fail while it lives (a fail file in the host-wide directory of the
// database doubles; the host's /etc is its own).
struct HostFail : HostFile {
  HostFail(size_t host, const std::string& tool, const std::string& text)
      : HostFile(host, "/etc/fakedb/.fakedb_fail_" + tool, text, "644") {}
};

// Sends this process's standard output and error to a file while it lives; the install's
// child process inherits them, so its log can be read afterwards.
class CaptureOutput {
 public:
  explicit CaptureOutput(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(1);
    err_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaptureOutput() { Restore(); }
  // Ends the capture; the text captured.
  std::string Text() {
    Restore();
    return ContentOf(path_);
  }

 private:
  void Restore() {
    if (out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;
  }
  std::string path_;
  int out_ = -1, err_ = -1;
};

class InstallRollbackLabTest : public RemovalLabTest {
 protected:
  static void SetUpTestSuite() {
    RemovalLabTest::SetUpTestSuite();
    UseDebianProfile(9912020);
  }

  static bool Exists(size_t host, const std::string& path) {
    return fs::exists(Current().Direct(host).upper_dir + path);
  }
  // The result row of lab host `host` (rows come in the order the hosts first reported).
  static Result Row(const Outcome& oc, size_t host) {
    for (const Result& r : oc.rows) {
      if (r.Host == Current().Direct(host).address) return r;
    }
    ADD_FAILURE() << "no row for " << Current().Direct(host).address;
    return {};
  }
  // Whether `error` (its first line) is that of a set-up step ("setup db failed") that failed
  // for `user` on lab host `host` (any host when none is given) at `task` (any when empty).
  static bool SetupFailed(const std::string& error, const std::string& step,
                          const std::string& user, std::optional<size_t> host = {},
                          const std::string& task = "") {
    const std::string start = step + ": ";
    if (error.rfind(start, 0) != 0) return false;
    std::string node = "/" + user + ": " + task;
    if (host) node = Current().Direct(*host).address + node;
    return error.find(node, start.size()) != std::string::npos;
  }
  static constexpr const char* kInitdb = "the database is initializing, please wait a few minutes";

  static std::string ErrLog(size_t host) {
    return dir_->Join("halyx-install-" + Current().Direct(host).address + ".err.log");
  }
};

// gs_initdb fails on the standby's host: every node is rolled back, the failing host's row
// carries its error (in the per-host error-log file, without the password the tool echoed),
// the stored cluster stays and the temporary directories are gone.
TEST_F(InstallRollbackLabTest, InitdbFailureOnOneHostRollsBackEveryNode) {
  Plan p{"t3", "omm3", "/opt/t3", 27300, {"primary", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.PkgPath = Mkpkg({});
  HostFail fail(1, "gs_initdb",
                "gs_initdb: could not open shared memory segment\n"
                "gs_initdb: the password given was Gauss@123\n"
                "detail: no space left on device\n"
                "hint: free some space and try again");
  std::filesystem::remove(ErrLog(0));
  std::filesystem::remove(ErrLog(1));
  std::vector<Scan> before = {ScanHost(0), ScanHost(1)};

  CaptureOutput capture(dir_->Join("t3.log"));
  Outcome oc = Run(p, opt);
  std::string out = capture.Text();
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm3", 1, kInitdb)) << oc.error;
  ASSERT_EQ(oc.rows.size(), 2u);
  for (const Result& r : oc.rows) EXPECT_EQ(r.Status, kRollbackSuccess) << r.Host;
  Result failed = Row(oc, 1), other = Row(oc, 0);
  ASSERT_TRUE(failed.Error);
  EXPECT_NE(failed.Error.Message().find("could not open shared memory segment"), std::string::npos)
      << failed.Error.Message();
  if (other.Error) {
    EXPECT_EQ(other.Error.Message().find("shared memory"), std::string::npos);
  }
  // The long error went to the per-host file; the file holds it whole, masked.
  EXPECT_NE(out.find("host " + Current().Direct(1).address +
                     " error message too long, store to file " + ErrLog(1)),
            std::string::npos)
      << out;

  ASSERT_TRUE(std::filesystem::exists(ErrLog(1)));
  std::string log = testing::ReadFile(ErrLog(1));
  EXPECT_NE(log.find("could not open shared memory segment"), std::string::npos) << log;
  EXPECT_NE(log.find("hint: free some space"), std::string::npos) << log;
  EXPECT_EQ(log.find("Gauss@123"), std::string::npos) << log;
  EXPECT_EQ(log.find("Omm@pass123"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(ErrLog(0)));

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "omm3"));
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
  auto stored = metadata::Exist("t3");
  ASSERT_OK(stored);
  EXPECT_TRUE(*stored);
}

// With the rollback switched off a failed set-up stays as it was for the operator to look
// at; the temporary directories still go.
TEST_F(InstallRollbackLabTest, SkipRollbackLeavesTheSetUp) {
  Plan p{"t5r", "omm5r", "/opt/t5r", 27500, {"primary", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.SkipRollback = true;
  opt.PkgPath = Mkpkg({});
  HostFail fail(1, "gs_initdb", "gs_initdb: could not open shared memory segment");
  std::vector<Scan> before = {ScanHost(0), ScanHost(1)};

  Outcome oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm5r", 1, kInitdb)) << oc.error;
  ASSERT_EQ(oc.rows.size(), 2u);
  EXPECT_EQ(Row(oc, 1).Status, kSetupDBFailed);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_NE(Row(oc, i).Status, kRollbackSuccess);
    EXPECT_TRUE(UserExists(i, "omm5r"));
    EXPECT_TRUE(Exists(i, "/opt/t5r/app/bin/gs_initdb"));
    EXPECT_TRUE(Exists(i, "/opt/t5r/tool/halyx_tool/bin/pssh"));
    for (const auto& [entry, content] : ScanHost(i)) {
      if (entry.rfind("tmp/", 0) == 0) {
        EXPECT_EQ(before[i].count(entry), 1u) << "left in /tmp: " << entry;
      }
    }
  }
  // The failing tool changed nothing; the data directory it was given stays.
  EXPECT_TRUE(Exists(1, "/opt/t5r/data/"));
  EXPECT_FALSE(Exists(1, "/opt/t5r/data/PG_VERSION"));
}

// The OS users exist already and nothing is started: the install uses the users as they
// are, builds no SSH trust between them, and leaves every row "need_start_manually".
TEST_F(InstallRollbackLabTest, ExistingUsersAndNoLaunch) {
  Plan p{"t5u", "omm5u", "/opt/t5u", 27520, {"primary", "standby"}};
  std::string uid[2];
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_OK(Current().Exec(Current().Direct(i), "useradd -m -s /bin/bash omm5u"));
    auto id = Current().Exec(Current().Direct(i), "id -u omm5u");
    ASSERT_OK(id);
    uid[i] = strings::TrimSpace(*id);
  }
  Option opt;
  opt.SkipCheckOS = true;
  opt.SkipCreateUser = true;
  opt.SkipLaunchDB = true;
  opt.PkgPath = Mkpkg({});
  Outcome oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  ASSERT_EQ(oc.rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    Result row = Row(oc, i);
    EXPECT_EQ(row.Status, kNeedStartManually);
    EXPECT_FALSE(row.Error) << row.Error.Message();
    auto id = Current().Exec(Current().Direct(i), "id -u omm5u");
    ASSERT_OK(id);
    EXPECT_EQ(strings::TrimSpace(*id), uid[i]);
    EXPECT_FALSE(Running(i, "omm5u", "vorelin"));
    EXPECT_TRUE(Exists(i, "/opt/t5u/data/PG_VERSION"));
    EXPECT_FALSE(Exists(i, "/home/omm5u/.ssh/halyx_ed25519"));
  }
}

// Refusals before anything is changed on a host: the host check (the first host is made to
// show a CPU without the instructions the database asks for), the OS user in the wrong state for
// the user switch, and a service install without a database password, which must not wait for a
// console that isn't there.
TEST_F(InstallRollbackLabTest, RefusedBeforeAnyChange) {
  std::string pkg = Mkpkg({});
  struct Case {
    std::string name;
    bool skip_check_os;
    bool skip_create_user;
    bool user_exists;
    bool service_without_db_password;
    std::string error;  // the install's error, exactly
    std::string log;    // part of the install's log, "" for none
  } cases[] = {
      {"host check", false, false, false, false, "check os failed, installation terminated",
       "[A16.Check_CPU_Instruction_Set]:"},
      {"missing user", true, true, false, false, "user omm6b not exist", ""},
      {"existing user", true, false, true, false, "user omm6c already exist", ""},
      {"service without db password", true, false, false, true,
       "db password is not set, and it cannot be asked for in service mode", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string suffix(1, static_cast<char>('a' + n));
    Plan p{
        "t6" + suffix, "omm6" + suffix, "/opt/t6" + suffix, 27600 + 10 * n, {"primary", "standby"}};
    ++n;
    if (c.user_exists) {
      for (size_t i = 0; i < 2; ++i) {
        ASSERT_OK(Current().Exec(Current().Direct(i), "useradd -m " + p.user));
      }
    }
    // The hosts show the machine's CPU, whatever it has; the refusal must not depend on it.
    struct CpuFlags {
      bool set;
      ~CpuFlags() {
        for (size_t i = 0; set && i < 2; ++i)
          EXPECT_OK(Current().RestoreCpuFlags(Current().Direct(i)));
      }
    } flags{!c.skip_check_os};
    if (flags.set) {
      ASSERT_OK(Current().SetCpuFlags(Current().Direct(0), {"bmi2", "rdtscp"}, {}));
      ASSERT_OK(Current().SetCpuFlags(Current().Direct(1), {}, {"bmi2", "rdtscp"}));
    }
    Option opt;
    opt.SkipCheckOS = c.skip_check_os;
    opt.SkipCreateUser = c.skip_create_user;
    opt.PkgPath = pkg;
    auto before = Snapshot(2);
    CaptureOutput capture(dir_->Join(p.name + ".log"));
    Outcome oc = Run(p, opt, [&](v1::Config& cfg) {
      ::alarm(300);  // a refusal that waits (for a console, say) fails the case
      if (c.service_without_db_password) {
        hack::DaemonMode = true;
        cfg.Global->DBPassword.clear();
      }
    });
    std::string log = capture.Text();
    ASSERT_FALSE(oc.crashed) << log;
    EXPECT_NE(oc.error.find(c.error), std::string::npos) << oc.error;
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("[" + Current().Direct(0).address +
                         "] [HALYX-508001] not found cpu instruction set: [rdtscp]"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("[" + Current().Direct(1).address + "] [HALYX-508001]"), std::string::npos)
          << log;
    }
    ExpectSameAs(before);
  }
}

// A host's sshd and its sessions are killed while that host runs its database set-up: the
// install fails instead of waiting, the other hosts are rolled back, and the dead host is
// reported as one to clean by hand.
TEST_F(InstallRollbackLabTest, HostLostDuringSetUp) {
  if (Current().DirectCount() < 3) GTEST_SKIP() << "needs three lab hosts";
  static constexpr int kConnectSeconds = 3;
  Plan p{"t7", "omm7", "/opt/t7", 27700, {"primary", "standby", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.PkgPath = Mkpkg({});
  std::vector<Scan> before = {ScanHost(0), ScanHost(1), ScanHost(2)};

  // The moment: the middle host's set-up has made its tool directory and goes on with the
  // package for many seconds more.
  std::atomic<bool> done{false};
  std::atomic<bool> killed{false};
  Clock::time_point killed_at;
  std::thread killer;
  auto kill_when_reached = [&] {
    const Host& h = Current().Direct(1);
    while (!done) {
      if (fs::exists(h.upper_dir + "/opt/t7/tool/halyx_tool/bin")) {
        // The listener and every process below it, by id.
        auto k =
            Current().Exec(h,
                           "all=; q=$(cat /run/sshd.pid); while [ -n \"$q\" ]; do all=\"$all $q\"; "
                           "q=$(for x in $q; do pgrep -P \"$x\"; done); done; kill -9 $all");
        EXPECT_OK(k);
        killed_at = Clock::now();
        killed = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  struct Restart {
    ~Restart() { EXPECT_OK(Current().RestartSSHD(Current().Direct(1))); }
  } restart;

  Outcome oc = Run(
      p, opt,
      [](v1::Config& cfg) {
        // A hang ends the install's process; the test then fails on `crashed`.
        ::alarm(600);
        cfg.Global->SSHOption->ConnTimeout = std::chrono::seconds(kConnectSeconds);
      },
      [&] { killer = std::thread(kill_when_reached); });
  auto ended = Clock::now();
  done = true;
  if (killer.joinable()) killer.join();
  ASSERT_TRUE(killed) << "the set-up never reached " << Current().Direct(1).name;
  ASSERT_FALSE(oc.crashed);
  // The rollback of two hosts takes its seconds, a minute and more on a loaded machine; a wait
  // for a command or a connection that never answers lasts the command time-out (ten minutes).
  EXPECT_LT(ended - killed_at, std::chrono::seconds(kConnectSeconds + 150));
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm7", 1)) << oc.error;
  ASSERT_EQ(oc.rows.size(), 3u);
  EXPECT_EQ(Row(oc, 0).Status, kRollbackSuccess);
  EXPECT_EQ(Row(oc, 2).Status, kRollbackSuccess);
  Result lost = Row(oc, 1);
  EXPECT_EQ(lost.Status, kNeedRollbackManually);
  ASSERT_TRUE(lost.Error);
  EXPECT_NE(lost.Error.Message().find(Current().Direct(1).address + ":22"), std::string::npos)
      << lost.Error.Message();
  for (size_t i : {0, 2}) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "omm7"));
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
}

// How many processes of the host run a program of `bin`.
int ProgramsOf(size_t host, const std::string& bin) {
  auto out =
      Current().Exec(Current().Direct(host), "ps -eo args= | grep -c '^" + bin + "/' || true");
  return out.ok() ? std::atoi(strings::TrimSpace(*out).c_str()) : -1;
}

// The names of the programs of `bin` that run on the host.
std::set<std::string> ProgramNamesOf(size_t host, const std::string& bin) {
  auto out = Current().Exec(Current().Direct(host),
                            "ps -eo args= | awk -v b='" + bin +
                                "/' 'index($1, b) == 1 { print substr($1, length(b) + 1) }'");
  std::set<std::string> names;
  if (out.ok()) {
    for (const std::string& n : strings::SplitLinesAll(strings::TrimSpace(*out))) names.insert(n);
  }
  return names;
}

// The CM set-up fails late on one host (its crontab refuses, once the first host has
// finished its set-up and started the supervisor, which started cm_agent and cm_server):
// the rollback stops all of them before it removes the user, so nothing runs on under a uid
// that no longer has a name.
TEST_F(InstallRollbackLabTest, LateCMFailureStopsTheStartedSupervisor) {
  if (Current().DirectCount() < 3) GTEST_SKIP() << "needs three lab hosts";
  Plan p{"t8", "omm8", "/opt/t8", 27800, {"primary", "standby", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.InstallCm = true;
  opt.PkgPath = Mkpkg({});
  // The third host's crontab waits until the test has seen the three programs run on the
  // first host (the gate, in the host's own /run), and refuses then; after some minutes
  // without them it refuses all the same, and the test fails on what it never saw.
  const std::string gate = "/run/halyx-t8-refuse";
  struct Gate {
    std::string path;
    ~Gate() { (void)Current().Exec(Current().Direct(2), "rm -f " + path); }
  } gate_cleanup{gate};
  ASSERT_OK(Current().Exec(Current().Direct(2), "rm -f " + gate));
  HostWrapper crontab(2, "crontab",
                      "#!/bin/sh\ni=0\nwhile [ ! -e " + gate +
                          " ] && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\necho "
                          "'crontab: refused' >&2\nexit 1");
  std::vector<Scan> before = {ScanHost(0), ScanHost(1), ScanHost(2)};
  std::atomic<bool> done{false}, seen{false};
  std::thread watch;
  auto watching = [&] {
    while (!done) {
      std::set<std::string> names = ProgramNamesOf(0, "/opt/t8/app/bin");
      if (names.count("om_monitor") && names.count("cm_agent") && names.count("cm_server")) {
        seen = true;
        EXPECT_OK(Current().Exec(Current().Direct(2), "touch " + gate));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  Outcome oc = Run(
      p, opt,
      [](v1::Config& c) {
        ::alarm(600);
        c.Global->CMOption = std::make_shared<v1::CMOption>();
        c.Global->CMOption->CmServerPort = 27850;
        c.Global->CMOption->CmServerLevel = 1;
      },
      [&] { watch = std::thread(watching); });
  done = true;
  if (watch.joinable()) watch.join();
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup cm failed", "omm8", 2)) << oc.error;
  EXPECT_TRUE(seen) << "om_monitor, cm_agent and cm_server never ran together on "
                    << Current().Direct(0).name;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_EQ(Row(oc, i).Status, kRollbackSuccess);
    EXPECT_EQ(ProgramsOf(i, "/opt/t8/app/bin"), 0);
    EXPECT_FALSE(UserExists(i, "omm8"));
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
}

// A node whose extraction is cut short by another node's failure, into a target directory
// that was there before: what the archive had added goes, what was there stays, so the next
// install finds the directory as it was.
TEST_F(InstallRollbackLabTest, CancelledExtractionIntoAnExistingDirectory) {
  Plan p{"t9", "omm9", "/opt/t9", 27900, {"primary", "standby"}};
  Option opt;
  opt.SkipCheckOS = true;
  opt.SkipCreateUser = true;
  opt.PkgPath = Mkpkg({});
  // The directory is the user's own (the install never takes over another user's files).
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_OK(Current().Exec(Current().Direct(i), "useradd -m -s /bin/bash omm9"));
  }
  ASSERT_OK(Current().Exec(Current().Direct(0),
                           "mkdir -p /opt/t9/tool && echo mine > /opt/t9/tool/keep.txt && chown "
                           "-R omm9: /opt/t9"));
  // The first host's tar extracts, then lingers until the install interrupts it: it is
  // still running when the other host's gs_initdb fails, however long that host takes.
  HostWrapper tar(0, "tar", "#!/bin/sh\n/usr/bin/tar \"$@\"\ns=$?\nsleep 600\nexit $s");
  HostFail fail(1, "gs_initdb", "gs_initdb: could not create directory");
  std::vector<Scan> before = {ScanHost(0), ScanHost(1)};
  Outcome oc = Run(p, opt, [](v1::Config&) { ::alarm(600); });
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm9", 1, kInitdb)) << oc.error;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_TRUE(UserExists(i, "omm9"));  // it was there before
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
  (void)Current().Exec(Current().Direct(0), "pkill -f '^sleep 600$'; rm -rf /opt/t9");
  for (size_t i = 0; i < 2; ++i) (void)Current().Exec(Current().Direct(i), "userdel -r omm9");
}

// A user and a base directory that were on the hosts before the install (skip_create_user):
// the install uses them, and its uninstall with delete_user and delete_data removes only what
// the install made. The user stays with its home and files, and so does the directory the
// install found with the file in it; the answer says why the user stayed.
TEST_F(InstallRollbackLabTest, WhatWasThereBeforeOutlivesTheUninstall) {
  Plan p{"t10", "omm10", "/opt/t10", 27950, {"primary", "standby"}};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_OK(Current().Exec(Current().Direct(i),
                             "useradd -m -s /bin/bash omm10 && su - omm10 -c 'echo mine > "
                             "~/own.txt' && mkdir -p /opt/t10 && echo keep > /opt/t10/keep.txt && "
                             "chown -R omm10: /opt/t10"));
  }
  Option opt;
  opt.SkipCheckOS = true;
  opt.SkipCreateUser = true;
  opt.PkgPath = Mkpkg({});
  Outcome oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  auto record = metadata::GetHostChanges("t10");
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  for (size_t i = 0; i < 2; ++i) {
    const std::string host = Current().Direct(i).address;
    EXPECT_TRUE((*record)->Touched(host, "omm10")) << host;
    EXPECT_FALSE((*record)->CreatedUser(host, "omm10")) << host;
    EXPECT_FALSE((*record)->Owns(host, "/opt/t10")) << host;
    EXPECT_TRUE((*record)->Owns(host, "/opt/t10/data")) << host;
  }

  ASSERT_EQ(InChild([]() -> Error {
              auto cfg = metadata::GetConfig("t10");
              if (!cfg) return cfg.error();
              v1::Config for_stop = cfg->Copy();
              auto mgr = cluster::NewManager(&for_stop, nullptr);
              if (!mgr) return mgr.error();
              cluster::StopOption stop;
              if (Error e = (*mgr)->Stop(Context::Background(), stop)) return e;
              std::vector<std::string> notes;
              uninstall::Option u{"t10", true, true, &*cfg, true};
              u.Notes = &notes;
              if (Error e = uninstall::Uninstall(u)) return e;
              // One note a host: why its user stayed.
              if (notes.size() != 2) return Errorf("%d notes: %v", notes.size(), notes);
              return {};
            }),
            "");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_TRUE(UserExists(i, "omm10"));
    auto own = Current().Exec(Current().Direct(i), "cat /home/omm10/own.txt /opt/t10/keep.txt");
    ASSERT_OK(own);
    EXPECT_EQ(*own, "mine\nkeep\n");
    auto left =
        Current().Exec(Current().Direct(i),
                       "ls -A /opt/t10; test ! -e /home/omm10/.halyx_vorelin_env && echo no-env");
    ASSERT_OK(left);
    EXPECT_EQ(*left, "keep.txt\nno-env\n");
  }
  for (size_t i = 0; i < 2; ++i) {
    (void)Current().Exec(Current().Direct(i), "userdel -r omm10; rm -rf /opt/t10");
  }
}

// A home directory that was there before the user (root's, with a file in it): useradd -m
// adopts it, and the set-up then fails, the user unable to write its environment there.
// Neither the rollback of the user nor, after a run that skips the rollback, the uninstall
// with delete_user takes the directory along; the uninstall says so.
TEST_F(InstallRollbackLabTest, AHomeThatWasThereBeforeTheUserStays) {
  Plan p{"t11", "omm11", "/opt/t11", 28100, {"primary", "standby"}};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_OK(Current().Exec(Current().Direct(i),
                             "! id -u omm11 2>/dev/null && mkdir -p /home/omm11 && echo mine > "
                             "/home/omm11/own.txt"));
  }
  Option opt;
  opt.SkipCheckOS = true;
  opt.PkgPath = Mkpkg({});
  std::vector<Scan> before = {ScanHost(0), ScanHost(1)};
  Outcome oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm11")) << oc.error;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "omm11"));
    ExpectRolledBack(before[i], i, kAccountBackups);
  }

  // Again over the stored cluster, the user left as made: the uninstall removes it.
  opt.OverrideMeta = true;
  opt.SkipRollback = true;
  oc = Run(p, opt);
  ASSERT_FALSE(oc.crashed);
  EXPECT_TRUE(SetupFailed(oc.error, "setup db failed", "omm11")) << oc.error;
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(UserExists(i, "omm11"));
  std::string notes;
  ASSERT_EQ(UninstallAll("t11", &notes), "");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(Current().Direct(i).name);
    EXPECT_FALSE(UserExists(i, "omm11"));
    EXPECT_FALSE(Exists(i, "/opt/t11"));
    auto left = Current().Exec(Current().Direct(i), "ls -A /home/omm11; cat /home/omm11/own.txt");
    ASSERT_OK(left);
    EXPECT_EQ(*left, "own.txt\nmine\n");  // nothing of the cluster's is left in it
  }
  for (const std::string& host : {Current().Direct(0).address, Current().Direct(1).address}) {
    EXPECT_NE(notes.find("the home directory of user omm11 on " + host +
                         " was there before the install: kept"),
              std::string::npos)
        << notes;
  }
  for (size_t i = 0; i < 2; ++i) (void)Current().Exec(Current().Direct(i), "rm -rf /home/omm11");
}

// The install made the user; an administrator then made the name again with another uid.
// That user is not the install's: the uninstall with delete_user keeps it there, and says so,
// while the host where the install's own user is left loses it.
TEST_F(InstallRollbackLabTest, AUserMadeAgainWithAnotherUidStays) {
  Plan p{"t12", "omm12", "/opt/t12", 28150, {"primary", "standby"}};
  ASSERT_EQ(InstallPlain(p), "");
  // The database goes down first: its processes hold the user's uid.
  ASSERT_EQ(Stop("t12"), "");
  // Made again on the first host under a uid no one has, the cluster's files given to it.
  auto uid = Current().Exec(Current().Direct(0),
                            "u=$(( $(id -u omm12) + 1 )); while getent passwd $u >/dev/null; do "
                            "u=$((u + 1)); done; echo $u");
  ASSERT_OK(uid);
  const std::string other = strings::TrimSpace(*uid);
  ASSERT_FALSE(other.empty());
  ASSERT_OK(Current().Exec(Current().Direct(0),
                           "pkill -KILL -u omm12; " + lab::WaitCmd("! pgrep -u omm12 >/dev/null") +
                               "; userdel omm12 && useradd -m -s /bin/bash -u " + other +
                               " omm12 && chown -R omm12: /opt/t12"));
  std::string notes;
  ASSERT_EQ(UninstallAll("t12", &notes), "");
  auto id = Current().Exec(Current().Direct(0), "id -u omm12");
  ASSERT_OK(id);
  EXPECT_EQ(strings::TrimSpace(*id), other);
  EXPECT_FALSE(UserExists(1, "omm12"));
  EXPECT_EQ(notes, "user omm12 on " + Current().Direct(0).address + " (uid " + other +
                       ") is not known to be the one the install created: kept, only the "
                       "cluster's environment lines removed");
  (void)Current().Exec(Current().Direct(0), "userdel -r omm12; rm -rf /opt/t12");
}

// One removal of an uninstall fails (a read-only bind mount over the data directory on one
// host): that host's user stays, so that nothing is left to a uid with no name, and the
// cluster stays listed. Once the mount is gone, the uninstall run again finishes: nothing of
// the cluster is left on either host, and nothing that was there before is lost.
TEST_F(InstallRollbackLabTest, UninstallFinishesOnceAFailedRemovalIsMended) {
  Plan p{"t13", "omm13", "/opt/t13", 28200, {"primary", "standby"}};
  const std::vector<Scan> before = {ScanHost(0), ScanHost(1)};
  ASSERT_EQ(InstallPlain(p), "");
  auto stored = metadata::GetConfig("t13");
  ASSERT_OK(stored);
  const std::string data = stored->DBServers[0]->DataDir;
  auto uninstall = [] {
    return InChild([]() -> Error {
      auto cfg = metadata::GetConfig("t13");
      if (!cfg) return cfg.error();
      return uninstall::Uninstall(uninstall::Option{"t13", true, true, &*cfg, true});
    });
  };
  ASSERT_EQ(InChild([]() -> Error {
              auto cfg = metadata::GetConfig("t13");
              if (!cfg) return cfg.error();
              auto mgr = cluster::NewManager(&*cfg, nullptr);
              if (!mgr) return mgr.error();
              cluster::StopOption stop;
              return (*mgr)->Stop(Context::Background(), stop);
            }),
            "");

  const Host& h0 = Current().Direct(0);
  ASSERT_OK(Current().Exec(h0, "mount --bind " + data + " " + data +
                                   " && mount -o remount,ro,bind " + data + " " + data));
  const std::string failed = uninstall();
  EXPECT_NE(failed.find("user omm13 kept"), std::string::npos) << failed;
  EXPECT_TRUE(UserExists(0, "omm13"));
  EXPECT_FALSE(UserExists(1, "omm13"));  // its host's removal succeeded
  auto listed = metadata::Exist("t13");
  ASSERT_OK(listed);
  EXPECT_TRUE(*listed);
  auto owner = Current().Exec(h0, "stat -c %U " + data);
  ASSERT_OK(owner);
  EXPECT_EQ(*owner, "omm13\n");

  ASSERT_OK(Current().Exec(h0, "umount " + data));
  EXPECT_EQ(uninstall(), "");
  listed = metadata::Exist("t13");
  ASSERT_OK(listed);
  EXPECT_FALSE(*listed);
  // The cluster's marked /etc/hosts lines go with it too.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(UserExists(i, "omm13")) << i;
    ExpectRolledBack(before[i], i, kAccountBackups);
  }
}

}  // namespace
}  // namespace halyx::install::labtest
