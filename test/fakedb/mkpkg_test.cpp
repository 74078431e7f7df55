// Every mkpkg variant, unpacked and checked the way the install reads a package: the kernel
// candidate, the checksum files, version.cfg, the tools in bin/, the -om and -cm tarballs,
// the one-directory layout at both levels, and each kind of breakage.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/testkit.h"

namespace fakedb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::Exec;
using testkit::Read;

// Returns the names sorted so that checks do not depend on directory iteration order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strips only the first matching suffix, so a tarball and its checksum file share a stem. For
// example, both "Vorelin-3.0.3-Debian12-64bit.tar.bz2" and "Vorelin-3.0.3-Debian12-64bit.sha256"
// give "Vorelin-3.0.3-Debian12-64bit".
std::string Stem(const std::string& name) {
  for (const char* ext : {".tar.gz", ".tar.bz2", ".sha256"}) {
    if (EndsWith(name, ext)) return name.substr(0, name.size() - std::string(ext).size());
  }
  return name;
}

// Unpacks `tarball` into `into`, one leading directory stripped when `depth` is 1.
testkit::Run Untar(const std::string& tarball, const std::string& into, int depth) {
  // The target directory is created first because tar -C needs an existing directory.
  fs::create_directories(into);
  return Exec(
      {"/usr/bin/tar", "-xf", tarball, "-C", into, "--strip-components=" + std::to_string(depth)});
}

// Holds the values passed to mkpkg's --layout, --broken, --product and --version.
struct Variant {
  std::string layout, broken, product, version;
};

TEST(MkpkgTest, EveryVariantUnpacksAsTheInstallReadsIt) {
  ASSERT_FALSE(testkit::Mkpkg().empty()) << "HALYX_MKPKG is not set";
  setenv("FAKEDB_ALLOW_ROOT", "1", 1);
  testkit::TempDir tmp;
  // Covers each layout, each product, each breakage kind, and a version below 3.0.0 for the grpc
  // certificate check.
  const std::vector<Variant> variants = {
      {"flat", "none", "Vorelin", "3.0.3"},
      {"dir", "none", "Vorelin", "3.0.3"},
      {"flat", "none", "openGauss", "2.1.0"},
      {"dir", "none", "Zyndar", "1.1.0"},
      {"flat", "no-kernel", "Vorelin", "3.0.3"},
      {"dir", "bad-sha256", "Vorelin", "3.0.3"},
      {"flat", "bad-sha256", "Vorelin", "3.1.0"},
      {"flat", "bad-version-cfg", "Vorelin", "3.0.3"},
      {"dir", "bad-version-cfg", "Vorelin", "3.0.3"},
      {"flat", "truncated", "Vorelin", "3.0.3"},
  };
  // Maps each product to the server executable name expected in bin/.
  const std::map<std::string, std::string> exe = {
      {"Vorelin", "vorelin"}, {"openGauss", "gaussdb"}, {"Zyndar", "zyndar"}};
  int n = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.layout + " " + v.broken + " " + v.product + " " + v.version);
    // Each variant gets its own output and extraction directory, numbered by n.
    std::string out = tmp / ("out" + std::to_string(n)), x = tmp / ("x" + std::to_string(n));
    ++n;
    auto r = Exec({testkit::Mkpkg(), "--out", out, "--product", v.product, "--version", v.version,
                   "--layout", v.layout, "--broken", v.broken});
    ASSERT_EQ(r.status, 0) << r.out;
    // mkpkg prints the path of the package it wrote on standard output.
    std::string pkg = strings::TrimSpace(r.out);
    ASSERT_TRUE(Exists(pkg)) << pkg;
    EXPECT_EQ(Dirname(pkg), out);
    EXPECT_TRUE(EndsWith(pkg, ".tar.gz"));

    r = Untar(pkg, x, 0);
    // A truncated package must make tar fail with "Unexpected EOF", and nothing else is checked
    // for it.
    if (v.broken == "truncated") {
      EXPECT_NE(r.status, 0);
      EXPECT_THAT(r.out, HasSubstr("Unexpected EOF"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    int depth = 0;
    std::string dir = x;
    std::vector<std::string> top = Entries(x);
    // A single top-level directory marks the dir layout. Its depth of 1 is then used to unpack
    // every inner tarball as well.
    if (top.size() == 1 && fs::is_directory(x + "/" + top[0])) {
      depth = 1;
      dir = x + "/" + top[0];
    }
    EXPECT_EQ(depth, v.layout == "dir" ? 1 : 0);

    std::string kernel, om, cm;
    std::map<std::string, std::vector<std::string>> stems;
    for (const std::string& e : Entries(dir)) {
      // Any .tar.bz2, or a .tar.gz containing "-64bit.tar.", counts as the kernel. This excludes
      // names like "...-64bit-cm.tar.gz".
      if (EndsWith(e, ".tar.bz2") ||
          (EndsWith(e, ".tar.gz") && e.find("-64bit.tar.") != std::string::npos)) {
        kernel = e;
      }
      if (EndsWith(e, "-om.tar.gz")) om = e;
      if (EndsWith(e, "-cm.tar.gz")) cm = e;
      stems[Stem(e)].push_back(e);
    }
    ASSERT_FALSE(om.empty());
    ASSERT_FALSE(cm.empty());
    EXPECT_EQ(kernel.empty(), v.broken == "no-kernel");
    // Every tarball has its checksum file; only the kernel's is wrong in bad-sha256.
    for (const auto& [stem, names] : stems) {
      SCOPED_TRACE(stem);
      // Each stem must pair exactly one data file with one checksum file.
      ASSERT_EQ(names.size(), 2u);
      std::string data = EndsWith(names[0], ".sha256") ? names[1] : names[0];
      // The expected digest is the first whitespace-separated field of the checksum file.
      std::string sum = strings::Fields(Read(dir + "/" + stem + ".sha256"))[0];
      bool want_match = !(v.broken == "bad-sha256" && data == kernel);
      EXPECT_EQ(Sha256Hex(Read(dir + "/" + data)) == sum, want_match);
    }
    // Without a kernel there is nothing further to unpack.
    if (kernel.empty()) continue;

    // The kernel, as the install unpacks it into the application directory.
    std::string app = x + "-app";
    ASSERT_EQ(Untar(dir + "/" + kernel, app, depth).status, 0);
    // In the dir layout the kernel's own entries sit under its stem, for example
    // "Vorelin-3.0.3-Debian12-64bit/version.cfg".
    if (depth == 1) {
      testkit::Run list = Exec({"/usr/bin/tar", "-tf", dir + "/" + kernel});
      EXPECT_THAT(list.out, HasSubstr(Stem(kernel) + "/version.cfg"));
    }
    std::vector<std::string> cfg =
        strings::Split(strings::TrimSpace(Read(app + "/version.cfg")), "\n");
    // version.cfg has three lines, or two when broken. The first line must read product-version,
    // for example "Vorelin-3.0.3".
    ASSERT_EQ(cfg.size(), v.broken == "bad-version-cfg" ? 2u : 3u);
    EXPECT_EQ(cfg[0], v.product + "-" + v.version);
    for (const std::string& tool :
         {std::string("gs_initdb"), std::string("gs_ctl"), std::string("gs_guc"),
          std::string("gsql"), exe.at(v.product)}) {
      EXPECT_EQ(access((app + "/bin/" + tool).c_str(), X_OK), 0) << tool;
      EXPECT_FALSE(fs::is_symlink(app + "/bin/" + tool)) << "packages carry files, not links";
    }
    EXPECT_TRUE(Exists(app + "/share/sslcert/om/openssl.cnf"));
    // The grpc config is expected only below 3.0.0. The versions are compared as strings, which
    // orders the listed versions correctly.
    EXPECT_EQ(Exists(app + "/share/sslcert/grpc/openssl.cnf"), v.version < "3.0.0");
    // The cm tarball is unpacked on top of the kernel in the same application directory. The om
    // tarball goes into a separate tool directory.
    ASSERT_EQ(Untar(dir + "/" + cm, app, depth).status, 0);
    for (const char* f : {"bin/cm_ctl", "bin/om_monitor", "share/config/cm_server.conf.sample",
                          "share/config/cm_agent.conf.sample"}) {
      EXPECT_TRUE(Exists(app + "/" + f)) << f;
    }
    std::string tool = x + "-tool";
    ASSERT_EQ(Untar(dir + "/" + om, tool, depth).status, 0);
    EXPECT_TRUE(IsDir(tool + "/script"));
    EXPECT_TRUE(IsDir(tool + "/lib"));
    // The packed doubles run.
    r = Exec({app + "/bin/gs_ctl", "-D", x + "/nowhere", "status"});
    // gs_ctl status on a data directory that does not exist must exit with status 4.
    EXPECT_EQ(r.status, 4) << r.out;
  }
}

// A package unpacked as the install does it runs its product's server executable.
TEST(MkpkgTest, UnpackedPackageRunsItsServer) {
  testkit::TempDir tmp;
  setenv("FAKEDB_ALLOW_ROOT", "1", 1);
  auto r = Exec({testkit::Mkpkg(), "--out", tmp.path(), "--product", "Zyndar", "--version", "1.1.0",
                 "--layout", "dir"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string tool = tmp / "tool", app = tmp / "app";
  ASSERT_EQ(Untar(strings::TrimSpace(r.out), tool, 1).status, 0);
  // The kernel of a Zyndar 1.1.0 package in the dir layout is a .tar.gz named after the product
  // and version, and is unpacked with one level stripped.
  ASSERT_EQ(Untar(tool + "/Zyndar-1.1.0-Debian12-64bit.tar.gz", app, 1).status, 0);
  std::string data = tmp / "data";
  // A free port keeps this server from colliding with other servers on the machine.
  int port = testkit::FreePort();
  ASSERT_EQ(
      Exec({app + "/bin/gs_initdb", "--nodename", "dn_1", "-D", data, "-w", "Gauss@123"}).status,
      0);
  ASSERT_EQ(Exec({app + "/bin/gs_guc", "set", "-D", data, "-c", "port=" + std::to_string(port),
                  "-c", "unix_socket_directory='" + tmp.path() + "'"})
                .status,
            0);
  r = Exec({app + "/bin/gs_ctl", "-D", data, "start", "-M", "primary", "-t", "10"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto pid = RunningPid(data);
  ASSERT_TRUE(pid);
  // /proc/<pid>/comm holds the process name, which shows the running server is the product's own
  // executable.
  EXPECT_EQ(strings::TrimSpace(Read("/proc/" + std::to_string(*pid) + "/comm")), "zyndar");
  EXPECT_EQ(ReadKV(data + "/fakedb.state")["product"], "Zyndar");
  EXPECT_EQ(Exec({app + "/bin/gs_ctl", "-D", data, "stop", "-m", "fast"}).status, 0);
}

// The packed openssl.cnf carries the certificate steps: a CA made after CA:FALSE became
// CA:TRUE, then a server certificate signed by it after the switch back.
TEST(MkpkgTest, OpensslConfigSignsServerCertificates) {
  testkit::TempDir tmp;
  // With only --out given, the package is flat and holds a Vorelin 3.0.3 .tar.bz2 kernel, as the
  // unpacking below relies on.
  auto r = Exec({testkit::Mkpkg(), "--out", tmp.path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string tool = tmp / "tool", app = tmp / "app";
  ASSERT_EQ(Untar(strings::TrimSpace(r.out), tool, 0).status, 0);
  ASSERT_EQ(Untar(tool + "/Vorelin-3.0.3-Debian12-64bit.tar.bz2", app, 0).status, 0);
  const std::string subj = "/C=CN/ST=Beijing/L=Beijing/O=Dorvask/OU=vorelin/CN=";
  // The CA is self-signed only after CA:FALSE is switched to CA:TRUE. The config is switched back,
  // and index.txt.attr is written, before the server request is signed. openssl verify then prints
  // "server.crt: OK".
  r = testkit::Sh(
      "set -e; cd " + app +
      "/share/sslcert/om; P=pass:Gabc1234~; "
      "mkdir -p demoCA/private demoCA/newcerts; touch demoCA/index.txt; echo 01 > demoCA/serial; "
      "openssl genrsa -aes256 -passout $P -out demoCA/private/cakey.pem 2048 2>/dev/null; "
      "openssl req -config openssl.cnf -new -key demoCA/private/cakey.pem -passin $P "
      "-out demoCA/careq.pem -subj '" +
      subj +
      "root'; "
      "sed -i 's/CA:FALSE/CA:TRUE/' openssl.cnf; "
      "openssl ca -config openssl.cnf -batch -selfsign -keyfile demoCA/private/cakey.pem -passin "
      "$P "
      "-out demoCA/cacert.pem -infiles demoCA/careq.pem 2>/dev/null; "
      "openssl genrsa -aes256 -passout $P -out server.key 2048 2>/dev/null; "
      "openssl req -config openssl.cnf -new -key server.key -passin $P -out server.req "
      "-subj '" +
      subj +
      "server'; "
      "sed -i 's/CA:TRUE/CA:FALSE/' openssl.cnf; echo 'unique_subject = no' > "
      "demoCA/index.txt.attr; "
      "openssl ca -config openssl.cnf -batch -in server.req -out server.crt -days 3650 -md sha256 "
      "-passin $P 2>/dev/null; openssl verify -CAfile demoCA/cacert.pem server.crt");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("server.crt: OK"));
}

TEST(MkpkgTest, RefusesBadArguments) {
  testkit::TempDir tmp;
  // The cases are: no --out, an unknown product, a two-part version, an unknown layout, an unknown
  // breakage, and an unknown flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--product", "Vorelin"},
           {"--out", tmp.path(), "--product", "Postgres"},
           {"--out", tmp.path(), "--version", "3.0"},
           {"--out", tmp.path(), "--layout", "nested"},
           {"--out", tmp.path(), "--broken", "everything"},
           {"--out", tmp.path(), "--bogus"},
       }) {
    std::vector<std::string> argv = {testkit::Mkpkg()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Exec(argv);
    EXPECT_EQ(r.status, 2) << r.out;
    // A refused call exits 2 and leaves the output directory empty.
    EXPECT_TRUE(Entries(tmp.path()).empty());
  }
}

}  // namespace
}  // namespace fakedb
