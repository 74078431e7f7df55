// The builders on real hosts: passwords with every shell character arrive intact, through
// the uploaded scripts, and never stand in a process's arguments while the commands run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/command/command.h"
#include "internal/executor/shell.h"
#include "internal/executor/ssh_executor.h"
#include "internal/logger/logger.h"
#include "internal/util/homedir/homedir.h"
#include "internal/util/strings/strings.h"
#include "test/lab/lab.h"
#include "test/lab/login.h"
#include "test/testing/testing.h"

namespace halyx::command {
namespace {

using executor::ShellQuote;

// $ ` ' " \ and a blank; "Zq9" marks it in process lists.
const std::string kPw = "Zq9 $a`b'c\"d\\e f";
const std::string kPw2 = "Zq9-second $x";
// Made by the process-list poll once it has seen a wrapper run.
constexpr const char* kSeenFile = "/tmp/halyx-watch-seen";
constexpr const char* kChpasswd = "/usr/local/sbin/chpasswd";

struct Login {
  const char* name;
  bool root;
};
const Login kLogins[] = {{"root by key", true}, {"sudo user by password", false}};

class CommandLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab::SetUpSSH();
    dir_ = new testing::ScopedTempDir();
    // Every command line the executor runs goes to this file at debug level.
    ASSERT_OK(logger::InitLogger(dir_->Join("debug.log"), "debug", "text", true, ""));
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    if (lab::Current().hosts.empty()) GTEST_SKIP() << "no lab hosts";
  }
  const lab::Lab& L() const { return lab::Current(); }
  const lab::Host& H() const { return L().Direct(0); }

  executor::ExecutorPtr Make(bool root) {
    auto ex = lab::Connect(H(), root ? lab::Login::kRootKey : lab::Login::kSudoPassword);
    EXPECT_OK(ex);
    return ex.ok() ? *ex : nullptr;
  }

  std::string Sh(const std::string& cmd) {
    auto r = L().Exec(H(), cmd);
    EXPECT_OK(r);
    return r.ok() ? strings::TrimSpace(*r) : "";
  }

  // Whether `password` matches the user's hash in /etc/shadow (checked without su).
  bool ShadowVerifies(const std::string& user, const std::string& password) {
    Sh("umask 077; printf %s " + ShellQuote(password) + " > /root/.pwcheck");
    const std::string out =
        Sh("python3 -W ignore -c \"import crypt; pw=open('/root/.pwcheck').read(); "
           "h=[l.split(':')[1] for l in open('/etc/shadow') if l.startswith('" +
           user + ":')][0]; print(crypt.crypt(pw, h) == h)\"; rm -f /root/.pwcheck");
    return out == "True";
  }
  std::string ShadowHash(const std::string& user) {
    return Sh("grep '^" + user + ":' /etc/shadow | cut -d: -f2");
  }

  // Installs `path` on the host as a wrapper that waits until the process-list poll has
  // seen it (at most 30 s) before running the rest.
  void SlowWrapper(const std::string& path, const std::string& body) {
    const std::string wait = "n=0; while [ ! -e " + std::string(kSeenFile) +
                             " ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; ";
    Sh("mkdir -p \"$(dirname " + ShellQuote(path) + ")\" && printf '%s\\n' '#!/bin/bash' " +
       ShellQuote(wait + body) + " > " + ShellQuote(path) + " && chmod 755 " + ShellQuote(path));
  }

  static testing::ScopedTempDir* dir_;
};
testing::ScopedTempDir* CommandLab::dir_ = nullptr;

// What the host's process-list poll saw while a run went on.
struct Watched {
  std::vector<std::string> lines;
  bool saw_wrapper = false;  // the wrapper at `path` was seen running
};

// Polls the host's process list while `fn` runs. Once the wrapper at `path` shows, the poll
// lets it go on (kSeenFile), so a slow machine cannot miss it.
Watched WatchProcesses(const lab::Lab& lab, const lab::Host& h, const std::string& path,
                       const std::function<void()>& fn) {
  EXPECT_TRUE(lab.Exec(h, "rm -f " + std::string(kSeenFile)).ok());
  const std::string sign = "/bin/bash " + path;
  std::atomic<bool> stop{false};
  Watched w;
  std::thread poller([&] {
    while (!stop) {
      auto r = lab.Exec(h, "ps -eww -o args");
      if (!r.ok()) continue;
      size_t start = 0;
      for (size_t nl; (nl = r->find('\n', start)) != std::string::npos; start = nl + 1) {
        w.lines.push_back(r->substr(start, nl - start));
        if (!w.saw_wrapper && w.lines.back().rfind(sign, 0) == 0) {
          w.saw_wrapper = true;
          EXPECT_TRUE(lab.Exec(h, "touch " + std::string(kSeenFile)).ok());
        }
      }
    }
  });
  fn();
  stop = true;
  poller.join();
  return w;
}

// Nor does the debug log, which holds every command line that ran.
void ExpectNoPasswordLogged(const std::string& log_file) {
  const std::string log = testing::ReadFile(log_file);
  EXPECT_NE(log.find("ssh execute"), std::string::npos) << "nothing was logged";
  EXPECT_EQ(log.find("Zq9"), std::string::npos) << "password in the log";
}

void ExpectNoPassword(const Watched& seen, const std::string& path) {
  for (const auto& line : seen.lines) {
    EXPECT_EQ(line.find("Zq9"), std::string::npos) << "password in a process list: " << line;
  }
  EXPECT_TRUE(seen.saw_wrapper) << "the poll never saw " << path << " running";
}

TEST_F(CommandLab, UserPasswordArrivesIntactUnseenAndAnExistingUserKeepsHis) {
  SlowWrapper(kChpasswd, "exec /usr/sbin/chpasswd \"$@\"");
  for (const Login& login : kLogins) {
    SCOPED_TRACE(login.name);
    const std::string user = login.root ? "halyxpw1" : "halyxpw2";
    auto ex = Make(login.root);
    ASSERT_TRUE(ex);
    auto add = NewUserCmd({.Action = "add", .Username = user, .Password = kPw});
    executor::ExecResult r;
    auto seen =
        WatchProcesses(L(), H(), kChpasswd, [&] { r = add.Execute(Context::Background(), *ex); });
    ASSERT_OK(r.err);
    ExpectNoPassword(seen, kChpasswd);
    EXPECT_TRUE(ShadowVerifies(user, kPw));
    EXPECT_EQ(Sh("id -gn " + user), user);

    // The user logs in over SSH with it (no sudo wrapper: the user has no sudo).
    executor::PHSSHExecutor as_user(
        executor::ClientConfig{.user = user, .host = H().address, .password = kPw});
    auto id = as_user.Exec(Context::Background(), "id -un");
    ASSERT_OK(id.err);
    EXPECT_EQ(id.output, user);

    // Adding again with another password changes nothing: the user keeps the first one.
    const std::string hash = ShadowHash(user);
    auto again = NewUserCmd({.Action = "add", .Username = user, .Password = kPw2});
    ASSERT_OK(again.Execute(Context::Background(), *ex).err);
    EXPECT_EQ(ShadowHash(user), hash);
    EXPECT_TRUE(ShadowVerifies(user, kPw));

    // Deleting twice: the second finds no user and still succeeds.
    auto del = NewUserCmd({.Action = "del", .Username = user});
    ASSERT_OK(del.Execute(Context::Background(), *ex).err);
    ASSERT_OK(del.Execute(Context::Background(), *ex).err);
    int status = 0;
    ASSERT_OK(L().Exec(H(), "id -u " + user, &status));
    EXPECT_NE(status, 0);
    EXPECT_EQ(Sh("test -e /home/" + user + " && echo left || echo gone"), "gone");
  }
  Sh("rm -f " + std::string(kChpasswd));
  ExpectNoPasswordLogged(dir_->Join("debug.log"));
}

TEST_F(CommandLab, InitDBReadsThePasswordFromAPrivateFileGoneAfterTheRun) {
  const std::string app = "/opt/halyx-initdb-test";
  // The tool records who ran it, its arguments, and the password file's mode and content.
  SlowWrapper(app + "/bin/gs_initdb",
              "out=/tmp/halyx-initdb.out; { id -un; for a in \"$@\"; do printf '[%s]' \"$a\"; "
              "done; echo; while [ $# -gt 0 ]; do if [ \"$1\" = --pwfile ]; then echo \"$2\"; "
              "stat -c '%a %U' \"$2\"; cat \"$2\"; fi; shift; done; } > $out");
  auto admin = Make(true);
  ASSERT_TRUE(admin);
  ASSERT_OK(NewUserCmd({.Action = "add", .Username = "halyxdb"})
                .Execute(Context::Background(), *admin)
                .err);
  for (const Login& login : kLogins) {
    SCOPED_TRACE(login.name);
    auto ex = Make(login.root);
    ASSERT_TRUE(ex);
    Sh("rm -f /tmp/halyx-initdb.out");
    auto cmd = NewGsInitDBCmd({.AppDir = app,
                               .DataDir = "/tmp/halyx data",
                               .NodeName = "dn_1",
                               .OSUser = "halyxdb",
                               .DBPassword = kPw});
    ASSERT_OK(cmd);
    executor::ExecResult r;
    auto seen = WatchProcesses(L(), H(), app + "/bin/gs_initdb",
                               [&] { r = cmd->Execute(Context::Background(), *ex); });
    ASSERT_OK(r.err);
    ExpectNoPassword(seen, app + "/bin/gs_initdb");

    const std::string out = Sh("cat /tmp/halyx-initdb.out");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    lines.push_back(out.substr(start));
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "halyxdb");
    EXPECT_EQ(lines[1],
              "[--nodename][dn_1][--no-locale][--encoding=UTF-8][-D][/tmp/halyx data]"
              "[--pwfile][" +
                  lines[2] + "]");
    EXPECT_EQ(lines[3], "600 halyxdb");
    EXPECT_EQ(lines[4], kPw);
    EXPECT_EQ(Sh("test -e " + ShellQuote(lines[2]) + " && echo left || echo gone"), "gone");
    // Nor is the script's directory left.
    const std::string dir = lines[2].substr(0, lines[2].rfind('/'));
    EXPECT_EQ(Sh("test -e " + ShellQuote(dir) + " && echo left || echo gone"), "gone");
  }
  ASSERT_OK(NewUserCmd({.Action = "del", .Username = "halyxdb"})
                .Execute(Context::Background(), *admin)
                .err);
  Sh("rm -rf " + app + " /tmp/halyx-initdb.out");
  ExpectNoPasswordLogged(dir_->Join("debug.log"));
}

TEST_F(CommandLab, InitDBToolDoubleReadsThePasswordBack) {
  const char* bin = std::getenv("HALYX_FAKEDB_BIN");
  if (bin == nullptr) GTEST_SKIP() << "HALYX_FAKEDB_BIN not set";
  const std::string app = "/opt/halyx-fdb";
  Sh("mkdir -p " + app + "/bin && cp " + ShellQuote(std::string(bin) + "/../fakedb") + " " + app +
     "/bin/gs_initdb && chmod 755 " + app + "/bin/gs_initdb");
  auto admin = Make(true);
  ASSERT_TRUE(admin);
  ASSERT_OK(NewUserCmd({.Action = "add", .Username = "halyxfdb"})
                .Execute(Context::Background(), *admin)
                .err);
  for (const Login& login : kLogins) {
    SCOPED_TRACE(login.name);
    auto ex = Make(login.root);
    ASSERT_TRUE(ex);
    const std::string data = "/home/halyxfdb/data";
    Sh("rm -rf " + data);
    auto cmd = NewGsInitDBCmd({.AppDir = app,
                               .DataDir = data,
                               .NodeName = "dn_1",
                               .OSUser = "halyxfdb",
                               .DBPassword = kPw});
    ASSERT_OK(cmd);
    ASSERT_OK(cmd->Execute(Context::Background(), *ex).err);
    Sh("umask 077; printf %s " + ShellQuote(kPw) + " > /root/.pwcheck");
    EXPECT_EQ(Sh("grep '^password_sha256=' " + data + "/fakedb.state | cut -d= -f2"),
              Sh("sha256sum < /root/.pwcheck | cut -d' ' -f1; rm -f /root/.pwcheck"));
    EXPECT_EQ(Sh("grep -c Zq9 " + data + "/fakedb.state || true"), "0") << "stored in the clear";
  }
  ASSERT_OK(NewUserCmd({.Action = "del", .Username = "halyxfdb"})
                .Execute(Context::Background(), *admin)
                .err);
  Sh("rm -rf " + app);
}

TEST_F(CommandLab, UserHome) {
  for (const Login& login : kLogins) {
    SCOPED_TRACE(login.name);
    auto ex = Make(login.root);
    ASSERT_TRUE(ex);
    auto home = homedir::GetUserHome(Context::Background(), *ex, L().sudo_user);
    ASSERT_OK(home);
    EXPECT_EQ(*home, Sh("getent passwd " + L().sudo_user + " | cut -d: -f6"));
    auto missing = homedir::GetUserHome(Context::Background(), *ex, "halyxnobody");
    ASSERT_OK(missing);
    EXPECT_EQ(*missing, "/home/halyxnobody");
  }
}

// A group of the user's name made in advance: the user's deletion leaves it, with its gid and
// its other members, when it was there before the user, or when another user has it as its
// primary group (userdel -f would take it anyway). A group the add made goes with the user.
TEST_F(CommandLab, UserDeletionKeepsAGroupThatWasThere) {
  auto ex = Make(true);
  ASSERT_TRUE(ex);
  struct Row {
    const char* name;
    std::string before;  // what the host has before the add
    bool keep_group;     // the deletion is told the group was there
    bool kept;           // the group is there after the deletion
  };
  const Row rows[] = {
      {"another user's primary group, not known to be there before",
       "groupadd -g 4321 hxg1 && useradd -g 4321 hxo1", false, true},
      {"there before, used by no other user", "groupadd -g 4322 hxg2", true, true},
      {"there before, with another member",
       "groupadd -g 4323 hxg3 && useradd hxo3 && gpasswd -a hxo3 hxg3 >/dev/null", true, true},
      {"made by the add", "true", false, false},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string user = "hxg" + std::to_string(i + 1);
    const std::string other = "hxo" + std::to_string(i + 1);
    Sh(row.before);
    const std::string group_before = Sh("getent group " + user + " || true");
    ASSERT_OK(
        NewUserCmd({.Action = "add", .Username = user}).Execute(Context::Background(), *ex).err);
    EXPECT_EQ(Sh("id -gn " + user), user);
    auto del = NewUserCmd({.Action = "del", .Username = user, .KeepGroup = row.keep_group});
    ASSERT_OK(del.Execute(Context::Background(), *ex).err);
    int status = 0;
    ASSERT_OK(L().Exec(H(), "id -u " + user, &status));
    EXPECT_NE(status, 0);
    EXPECT_EQ(Sh("getent group " + user + " || true"), row.kept ? group_before : "");
    if (i == 0) {
      EXPECT_EQ(Sh("id -gn " + other), user);
    }
    Sh("userdel -r " + other + " 2>/dev/null; groupdel " + user + " 2>/dev/null; true");
  }
}

}  // namespace
}  // namespace halyx::command
