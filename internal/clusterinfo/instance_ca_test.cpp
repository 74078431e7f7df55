// Certificates of an instance: the filled script, and what is fetched and handed out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "internal/clusterinfo/fixtures_test.h"
#include "internal/clusterinfo/instance.h"
#include "internal/executor/shell.h"

namespace halyx::clusterinfo {
namespace {

using testutil::Fakes;
using testutil::MakeInstance;
using testutil::Server;

// The copy that follows every successful generation or upload with the fixture's paths: the five
// server files, in kServerFiles order.
const std::string kCopy =
    "cp -p /opt/halyx/app/share/sslcert/om/server.crt /opt/halyx/data && "
    "cp -p /opt/halyx/app/share/sslcert/om/server.key /opt/halyx/data && "
    "cp -p /opt/halyx/app/share/sslcert/om/cacert.pem /opt/halyx/data && "
    "cp -p /opt/halyx/app/share/sslcert/om/server.key.cipher /opt/halyx/data && "
    "cp -p /opt/halyx/app/share/sslcert/om/server.key.rand /opt/halyx/data";

// Runs the script through the local bash as one quoted word and returns its standard output. The
// exit status is not looked at.
std::string RunBash(const std::string& script) {
  std::string cmd = "bash -c " + executor::ShellQuote(script);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The password holds quotes, a command substitution, backquotes and a trailing newline, each of
// which would change or split the value if it were not one quoted word.
TEST(GenerateCATest, PlaceholdersAreExactValuesInTheScript) {
  Fakes fakes;
  v1::Global g = testutil::Global();
  g.DBPassword = "it's a \"pass\" $(id) `x`\n";
  auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"), g);
  ASSERT_OK(inst->GenerateCA(Context::Background(), {"h1", "h2"}));

  auto cmds = fakes.Of("192.0.2.10")->Commands();
  // The generation script, then the copy into the data directory.
  ASSERT_EQ(cmds.size(), 2u);
  // The fake records a script run with this prefix, naming the user it runs as.
  const std::string prefix = "script[omm]: ";
  ASSERT_TRUE(cmds[0].starts_with(prefix));
  std::string script = cmds[0].substr(prefix.size());
  // The assignments of the script, run by bash, give back every value unchanged.
  size_t from = script.find("binDir=");
  // The cut ends just before subjectBase=, so only the assignments run. Printing each variable
  // followed by | makes any split or altered value visible in the joined string.
  size_t to = script.find("\nsubjectBase=");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string values = RunBash(script.substr(from, to - from) +
                               "\nprintf '%s|' \"$binDir\" \"$dbPassword\" \"$serverDir\" "
                               "\"$grpcDir\" \"$altNames\"");
  // The host names come back as one value, with their newline kept and numbering from DNS.2.
  EXPECT_EQ(values, "/opt/halyx/app/bin|" + g.DBPassword +
                        "|/opt/halyx/app/share/sslcert/om|/opt/halyx/app/share/sslcert/grpc|"
                        "DNS.2 = h1\nDNS.3 = h2|");
  EXPECT_EQ(cmds[1], kCopy);
}

// A script that exits 1 fails the call with the host and user in the message. Only that one
// command was sent, so no copy ran.
TEST(GenerateCATest, ScriptFailureCopiesNothing) {
  Fakes fakes;
  auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
  fakes.Of("192.0.2.10")->On("^script", "file /x/openssl.cnf not found", 1);
  Error e = inst->GenerateCA(Context::Background(), {"h1"});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Message().find("[192.0.2.10][omm]: exit status 1."), std::string::npos)
      << e.Message();
  EXPECT_EQ(fakes.Of("192.0.2.10")->Commands().size(), 1u);
}

// The om directory check gets its own answer, and other directory tests answer 1. Downloads are
// mapped back to the module whose local subdirectory they land in, and consecutive repeats are
// collapsed, which gives the order in which modules were fetched.
TEST(DownloadCATest, ModulesByVersion) {
  struct Case {
    const char* version;
    bool om_exists;
    std::vector<std::string> modules;  // fetched, in order
  } cases[] = {
      {"3.0.3", true, {"bin", "om"}},
      {"2.1.1", true, {"grpc", "bin", "om"}},
      {"3.0.3", false, {"bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.om_exists ? "" : " without om"));
    testing::ScopedTempDir dir;
    Fakes fakes;
    auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
    auto& f = *fakes.Of("192.0.2.10");
    f.On("version.cfg", std::string("Vorelin-") + c.version + "\n1\nabc");
    f.On("sslcert/om \\]", c.om_exists ? "1" : "0").On("-d ", "1");
    f.On("^download", "bytes");
    ASSERT_OK(inst->DownloadCA(Context::Background(), dir.path()));

    std::vector<std::string> fetched;
    for (const std::string& cmd : f.Commands()) {
      if (!cmd.starts_with("download ")) continue;
      std::string local = cmd.substr(cmd.rfind(' ') + 1);
      // The path below the temporary directory, whose first component is the module name:
      // .../bin/server.key.rand gives bin.
      std::string module = local.substr(dir.path().size() + 1);
      module = module.substr(0, module.find('/'));
      if (fetched.empty() || fetched.back() != module) fetched.push_back(module);
    }
    EXPECT_EQ(fetched, c.modules);
    struct stat st {};
    // The bin subdirectory exists in every case and is created with mode 0700.
    ASSERT_EQ(stat(dir.Join("bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(
        std::find(f.Commands().begin(), f.Commands().end(),
                  "download /opt/halyx/app/bin/server.key.rand " + dir.Join("bin/server.key.rand")),
        f.Commands().end());
  }
}

// An unparsable version fails before any directory is tested. An answer other than 0 or 1 fails
// the walk.
TEST(DownloadCATest, BadVersionAndOddAnswers) {
  struct Case {
    const char* version_cfg;
    const char* dir_answer;
  } cases[] = {{"Vorelin-three\n1\nabc", "1"}, {"Vorelin-3.0.3\n1\nabc", "bash: [: too many"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_cfg);
    testing::ScopedTempDir dir;
    Fakes fakes;
    auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "primary"));
    fakes.Of("192.0.2.10")->On("version.cfg", c.version_cfg).On("-d ", c.dir_answer);
    EXPECT_FALSE(inst->DownloadCA(Context::Background(), dir.path()).ok());
  }
}

// Four local files in three module directories. With version 3.0.3 the grpc directory is no module
// and is ignored, files missing locally are not sent, each module gets one chown after its
// transfers, and the copy closes the run.
TEST(UploadCATest, ExistingFilesOnlyThenOwnershipAndCopy) {
  testing::ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.Join("bin").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Join("om").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Join("grpc").c_str(), 0700), 0);  // not used from 3.0.0 on
  for (const char* f :
       {"bin/server.key.cipher", "om/server.crt", "om/server.key", "grpc/openssl.cnf"}) {
    std::ofstream(dir.Join(f)) << f;
  }
  Fakes fakes;
  auto inst = MakeInstance(fakes, Server("192.0.2.10", 1, "standby"));
  auto& f = *fakes.Of("192.0.2.10");
  f.On("version.cfg", "Vorelin-3.0.3\n1\nabc");
  ASSERT_OK(inst->UploadCA(Context::Background(), dir.path()));

  // The version read comes first, then each module's transfers followed by its single ownership
  // command, in module order bin, om.
  std::vector<std::string> want = {
      "[ -f /opt/halyx/app/version.cfg ] && cat /opt/halyx/app/version.cfg || echo '1'",
      "transfer " + dir.Join("bin/server.key.cipher") + " /opt/halyx/app/bin/server.key.cipher",
      "chown omm:$(id -g -n omm) /opt/halyx/app/bin/server.key.cipher && chmod 600 "
      "/opt/halyx/app/bin/server.key.cipher",
      "transfer " + dir.Join("om/server.crt") + " /opt/halyx/app/share/sslcert/om/server.crt",
      "transfer " + dir.Join("om/server.key") + " /opt/halyx/app/share/sslcert/om/server.key",
      "chown omm:$(id -g -n omm) /opt/halyx/app/share/sslcert/om/server.crt "
      "/opt/halyx/app/share/sslcert/om/server.key && chmod 600 "
      "/opt/halyx/app/share/sslcert/om/server.crt /opt/halyx/app/share/sslcert/om/server.key",
      kCopy,
  };
  EXPECT_EQ(f.Commands(), want);
}

}  // namespace
}  // namespace halyx::clusterinfo
