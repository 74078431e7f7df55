// What an install and its uninstall do to files that were there before them: the home of a
// user the install creates over a home that was left on the host (the DBA's own files,
// authorized keys and SSH client configuration), and a user made in advance whose home has
// no start-up files and whose line of /etc/cron.allow was there. After the uninstall each
// is byte for byte as before the install.

#include "pkg/cluster/manager.h"
#include "pkg/install/install_lab_test.h"
#include "pkg/uninstall/uninstall.h"

namespace halyx::install::labtest {
namespace {

class HomeLabTest : public InstallLabTest {
 protected:
  static void SetUpTestSuite() {
    InstallLabTest::SetUpTestSuite();
    UseDebianProfile(9912020);
  }
  static Option Opts(const std::string& pkg, bool skip_create_user) {
    Option opt;
    opt.SkipCheckOS = true;
    opt.PkgPath = pkg;
    opt.SkipCreateUser = skip_create_user;
    return opt;
  }

  // Every entry of the home with its mode, owner (numeric: the user may be gone) and size,
  // then every file's digest.
  static std::string Home(const std::string& user) {
    return Sh("cd /home/" + user +
              " && find . -printf '%p %m %U:%G %s\\n' | sort && find . -type f -print0 | sort -z "
              "| xargs -0 -r sha256sum");
  }

  // Stops the cluster, then uninstalls it with its data and user, in a child process as the
  // installs run; the uninstall's notes are written to `notes`.
  static std::string StopAndUninstall(const std::string& name, const std::string& notes) {
    return InChild([&]() -> Error {
      auto cfg = metadata::GetConfig(name);
      if (!cfg) return cfg.error();
      v1::Config for_stop = cfg->Copy();
      auto m = cluster::NewManager(&for_stop, nullptr);
      if (!m) return m.error();
      cluster::StopOption stop;
      if (Error e = (*m)->Stop(Context::Background(), stop)) return errx::Wrap(e, "stop");
      std::vector<std::string> lines;
      Error e = uninstall::Uninstall({name, true, true, &*cfg, true, &lines});
      std::ofstream(notes) << strings::Join(lines, "\n");
      return e;
    });
  }
};

TEST_F(HomeLabTest, HomeThatWasThereIsAsItWasAfterTheUninstall) {
  const Plan p{"t40h", "thu40", "/opt/t40h", 28600, {"primary"}};
  // A user that once had the name left its home: the DBA's own file, a key and a client
  // configuration, and a .bashrc but no .profile. The install's useradd takes the uid back.
  Sh("useradd -m -s /bin/bash thu40 && cd /home/thu40 && rm .profile && echo mine > own.txt && "
     "mkdir -m 700 .ssh && printf 'ssh-ed25519 "
     "AAAAC3NzaC1lZDI1NTE5AAAAIHhhbHl4ZGJhbGFwdG9wa2V5Zm9ydGVzdHM dba@laptop\\n' > "
     ".ssh/authorized_keys && printf 'Host backup\\n    HostName 10.250.0.99\\n' > .ssh/config "
     "&& chmod 600 .ssh/* && chown -R thu40: . && userdel thu40");
  const std::string before = Home("thu40");
  ASSERT_NE(before.find("./.ssh/config 600"), std::string::npos) << before;

  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  Outcome oc = Run(p, Opts(pkg, false));
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  // The DBA's lines are kept beside the cluster's, which are marked.
  EXPECT_EQ(Sh("cd /home/thu40/.ssh && grep -c 'dba@laptop$' authorized_keys; grep -c "
               "'^ssh-ed25519 [^ ]*  # cluster=t40h  # halyx added$' authorized_keys; head -n 2 "
               "config; grep -x -e '# cluster=t40h begin  # halyx added' -e '# cluster=t40h end  "
               "# halyx added' config; ls halyx_ed25519.pub; ls ../.profile"),
            "1\n1\nHost backup\n    HostName 10.250.0.99\n# cluster=t40h begin  # halyx added\n# "
            "cluster=t40h end  # halyx added\nhalyx_ed25519.pub\n../.profile\n");

  const std::string notes = dir_->Join("t40h.notes");
  EXPECT_EQ(StopAndUninstall(p.name, notes), "");
  EXPECT_EQ(Sh("id -u thu40 >/dev/null 2>&1 || echo gone"), "gone\n");
  EXPECT_EQ(Home("thu40"), before);
  EXPECT_NE(testing::ReadFile(notes).find("files the install made in the home of user thu40"),
            std::string::npos)
      << testing::ReadFile(notes);
  Sh("rm -rf /home/thu40 /opt/t40h; sed -i '/^thu40\\t/d' /etc/security/limits.conf");
}

TEST_F(HomeLabTest, UserMadeInAdvanceKeepsItsCronAllowLineAndHome) {
  const Plan p{"t40d", "tdu40", "/opt/t40d", 28620, {"primary"}};
  // The user's own crontab, which its line of cron.allow lets it keep using; a home without
  // start-up files.
  Sh("cp -a /etc/cron.allow /root/cron.allow.t40 2>/dev/null; useradd -m -s /bin/bash tdu40 && "
     "rm /home/tdu40/.bashrc /home/tdu40/.profile && printf 'root\\ntdu40\\n' > /etc/cron.allow "
     "&& echo '0 1 * * * /bin/true' | crontab -u tdu40 -");
  auto state = [] {
    return Sh("sha256sum /etc/cron.allow; su - tdu40 -c 'crontab -l' 2>&1") + Home("tdu40");
  };
  const std::string before = state();
  ASSERT_NE(before.find("0 1 * * * /bin/true"), std::string::npos) << before;

  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  Outcome oc = Run(p, Opts(pkg, true));
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  EXPECT_EQ(Sh("cd /home/tdu40 && ls .bashrc .profile .halyx_vorelin_env"),
            ".bashrc\n.halyx_vorelin_env\n.profile\n");

  const std::string notes = dir_->Join("t40d.notes");
  EXPECT_EQ(StopAndUninstall(p.name, notes), "");
  EXPECT_EQ(state(), before);
  const std::string said = testing::ReadFile(notes);
  EXPECT_NE(said.find("the line of user tdu40 in /etc/cron.allow"), std::string::npos) << said;
  EXPECT_NE(said.find("removed: .bashrc .profile"), std::string::npos) << said;
  Sh("crontab -u tdu40 -r; userdel -r tdu40; rm -rf /opt/t40d; rm -f /etc/cron.allow; cp -a "
     "/root/cron.allow.t40 /etc/cron.allow 2>/dev/null; rm -f /root/cron.allow.t40; true");
}

// Two clusters of one OS user made in advance on a host: the first is forgotten (its metadata
// removed), the second is installed beside it and then uninstalled (both servers stopped
// first: the uninstall refuses while a server of its user runs). The first's lines of the
// user's environment file, and the .bashrc line that reads the file, stay.
TEST_F(HomeLabTest, TheEnvironmentOfAForgottenClusterOfTheUserStays) {
  const Plan first{"t40s", "tsu40", "/opt/t40s", 28640, {"primary"}};
  const Plan second{"t40b", "tsu40", "/opt/t40b", 28660, {"primary"}};
  Sh("useradd -m -s /bin/bash tsu40");
  const std::string pkg = Mkpkg({"--version", "3.1.0"});
  Outcome oc = Run(first, Opts(pkg, true));
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  ASSERT_OK(uninstall::ForgetCluster(first.name));
  oc = Run(second, Opts(pkg, true));
  ASSERT_FALSE(oc.crashed);
  ASSERT_EQ(oc.error, "");
  const std::string env = "/home/tsu40/.halyx_vorelin_env";
  const std::string look = "grep -c '^export PGPORT=2864' " + env +
                           "; grep -c '^export PGPORT=2866' " + env +
                           "; grep -c 'halyx_vorelin_env.*# halyx added$' /home/tsu40/.bashrc";
  ASSERT_EQ(Sh(look), "1\n1\n1\n");

  Sh("pkill -KILL -u tsu40; " + lab::WaitCmd("! pgrep -u tsu40 >/dev/null"));
  const std::string notes = dir_->Join("t40b.notes");
  EXPECT_EQ(StopAndUninstall(second.name, notes), "");
  EXPECT_EQ(Sh(look + "; true"), "1\n0\n1\n");
  Sh("pkill -KILL -u tsu40; " + lab::WaitCmd("! pgrep -u tsu40 >/dev/null") +
     "; userdel -r tsu40; rm -rf /opt/t40s /opt/t40b; sed -i '/^tsu40\\t/d' "
     "/etc/security/limits.conf; sed -i '/cluster=t40s  # halyx added$/d' /etc/hosts; true");
}

}  // namespace
}  // namespace halyx::install::labtest
