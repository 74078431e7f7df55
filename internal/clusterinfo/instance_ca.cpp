// The database user's environment lines and the certificates of an instance.
#include "embeds/embeds.h"
#include "internal/clusterinfo/instance.h"
#include "internal/clusterinfo/words.h"
#include "internal/config/v1/osname.h"
#include "internal/executor/shell.h"
#include "internal/util/file/file.h"
#include "internal/util/strings/strings.h"
#include "internal/util/version.h"

namespace halyx::clusterinfo {

using executor::ExecResult;

namespace {

// The thirty names become the single unset line that opens the profile, so none of them left in
// the user's environment stays in effect. The Profiles test counts the 30 spaces of that line.
constexpr const char* kUnsetNames =
    "PGPASSWORD PGPASSFILE PGCHANNELBINDING PGSERVICE PGSERVICEFILE PGOPTIONS PGAPPNAME "
    "PGSSLMODE PGREQUIRESSL PGSSLCOMPRESSION PGSSLCERT PGSSLKEY PGSSLROOTCERT PGSSLCRL "
    "PGSSLCRLDIR PGSSLSNI PGREQUIREPEER PGSSLMINPROTOCOLVERSION PGSSLMAXPROTOCOLVERSION "
    "PGGSSENCMODE PGKRBSRVNAME PGGSSLIB PGCONNECT_TIMEOUT PGCLIENTENCODING "
    "PGTARGETSESSIONATTRS PGDATESTYLE PGTZ PGGEQO PGSYSCONFDIR PGLOCALEDIR";

// The server files that the database reads from its data directory.
const std::vector<std::string> kServerFiles = {"server.crt", "server.key", "cacert.pem",
                                               "server.key.cipher", "server.key.rand"};

}  // namespace

// The order is fixed and pinned by index in the Profiles test. Unset comes first so the exports
// survive it, and GPHOME and GAUSSHOME are exported before the PATH and library lines that expand
// them.
std::vector<std::string> Instance::GetDBProfiles() const {
  const v1::DBServer& s = *DBServer;
  return {
      Sprintf("unset %s", kUnsetNames),
      Sprintf("export PGDATA=%s", s.DataDir),
      Sprintf("export PGHOST=%s", s.TmpDir),
      Sprintf("export PGUSER=%s", s.User),
      Sprintf("export PGPORT=%d", s.DBPort),
      "export PGDATABASE=postgres",
      Sprintf("export GAUSSHOME=%s", s.AppDir),
      Sprintf("export GPHOME=%s", s.ToolDir),
      Sprintf("export GAUSSLOG=%s", s.LogDir),
      Sprintf("export GS_CLUSTER_NAME=%s", ClusterName),
      Sprintf("export PATH=$GPHOME/%s/bin:$GAUSSHOME/bin:$GPHOME/script:$PATH", "halyx_tool"),
      "export PYTHONPATH=$GPHOME/lib",
      "export LD_LIBRARY_PATH=$GAUSSHOME/lib:$GPHOME/lib:$GPHOME/script/gspylib/clib:"
      "$LD_LIBRARY_PATH",
      "export GAUSS_ENV=2",
      "umask 077",
  };
}

// Below 3.0.0 the grpc module comes first, so 2.1.1 yields grpc, bin, om and 3.0.3 yields bin, om.
// A version that cannot be read or compared, such as "three", is returned as the error.
Result<std::vector<CAModule>> Instance::CAModules(const Context& ctx) {
  auto version = GetDBVersionCfg(ctx);
  if (!version.ok()) return version.error();
  auto cmp = util::CompareVersion(version->Version, "3.0.0");
  if (!cmp.ok()) return cmp.error();
  const std::string& app = DBServer->AppDir;
  std::vector<CAModule> modules;
  if (*cmp < 0) {
    modules.push_back({"grpc",
                       Sprintf("%s/%s", app, "share/sslcert/grpc"),
                       {"clientnew.crt", "clientnew.key", "cacertnew.pem", "servernew.crt",
                        "servernew.key", "openssl.cnf", "client.key.cipher", "client.key.rand",
                        "server.key.cipher", "server.key.rand"}});
  }
  modules.push_back({"bin", Sprintf("%s/bin", app), {"server.key.cipher", "server.key.rand"}});
  modules.push_back({"om",
                     Sprintf("%s/%s", app, "share/sslcert/om"),
                     {"client.crt", "client.key", "cacert.pem", "server.crt", "server.key",
                      "openssl.cnf", "client.key.cipher", "client.key.rand", "server.key.cipher",
                      "server.key.rand", "client.key.pk8"}});
  return modules;
}

// Builds one cp -p per server file from the om directory into the data directory and joins them
// with &&, so the chain stops at the first failing copy and the one command's error is returned.
Error Instance::copyServerCerts(const Context& ctx) {
  std::string om = Sprintf("%s/%s", DBServer->AppDir, "share/sslcert/om");
  std::vector<std::string> copies;
  for (const std::string& f : kServerFiles) {
    copies.push_back(Sprintf("cp -p %s %s", Word(om + "/" + f), Word(DBServer->DataDir)));
  }
  return Execute(ctx, strings::Join(copies, " && ")).err;
}

// Host names are numbered from 2 in order: {"h1", "h2"} becomes "DNS.2 = h1\nDNS.3 = h2".
Error Instance::GenerateCA(const Context& ctx, const std::vector<std::string>& host_names) {
  std::vector<std::string> alt;
  for (size_t i = 0; i < host_names.size(); ++i) {
    alt.push_back(Sprintf("DNS.%d = %s", static_cast<int64_t>(i + 2), host_names[i]));
  }
  const std::string& app = DBServer->AppDir;
  // Each value is one single-quoted word of the script, so no character of the password or
  // of a host name can change what the script does.
  std::string script = Sprintf(embeds::CertScript(), executor::ShellQuote(Sprintf("%s/bin", app)),
                               executor::ShellQuote(DBPassword),
                               executor::ShellQuote(Sprintf("%s/%s", app, "share/sslcert/om")),
                               executor::ShellQuote(Sprintf("%s/%s", app, "share/sslcert/grpc")),
                               executor::ShellQuote(strings::Join(alt, "\n")));
  // A failed script returns before the copy, so nothing reaches the data directory.
  if (Error e = ExecScript(ctx, DBServer->User, script).err) return e;
  return copyServerCerts(ctx);
}

// A module whose directory is missing on the host is skipped. For an existing one, every listed
// file is fetched into a local subdirectory named after the module, so one absent file fails the
// call, and the first error stops the walk.
Error Instance::DownloadCA(const Context& ctx, const std::string& local_dir) {
  auto modules = CAModules(ctx);
  if (!modules.ok()) return modules.error();
  for (const CAModule& m : *modules) {
    ExecResult r = Execute(ctx, Sprintf("[ -d %s ] && echo 1 || echo 0", Word(m.dir)));
    if (r.err) return r.err;
    std::string answer = strings::TrimSpace(r.output);
    if (answer == "0") continue;
    // Any other answer, such as a shell error, fails instead of being taken as either.
    if (answer != "1") return Errorf("check directory %s: unexpected answer %q", m.dir, answer);
    std::string local = local_dir + "/" + m.name;
    // Keys land here: private to the service's user.
    if (Error e = file::MkdirAll(local, 0700)) return e;
    for (const std::string& f : m.files) {
      if (Error e = Download(ctx, m.dir + "/" + f, local + "/" + f, false)) return e;
    }
  }
  return {};
}

// For each module, only files present locally are uploaded, and then one command hands all of that
// module's uploaded paths to the user and its primary group with mode 600. The server files are
// copied into the data directory even when nothing was uploaded.
Error Instance::UploadCA(const Context& ctx, const std::string& local_dir) {
  auto modules = CAModules(ctx);
  if (!modules.ok()) return modules.error();
  // Checked before anything is sent, since the name goes unquoted into the chown command and its
  // group lookup.
  if (!v1::IsValidOSName(DBServer->User)) {
    return Errorf("invalid os user name %q of db server %s", DBServer->User, DBServer->Host);
  }
  for (const CAModule& m : *modules) {
    std::string local = local_dir + "/" + m.name;
    if (!file::IsDir(local)) continue;
    std::vector<std::string> uploaded;
    for (const std::string& f : m.files) {
      if (!file::IsFile(local + "/" + f)) continue;
      std::string remote = m.dir + "/" + f;
      if (Error e = Upload(ctx, local + "/" + f, remote)) return e;
      uploaded.push_back(Word(remote));
    }
    if (uploaded.empty()) continue;
    std::string paths = strings::Join(uploaded, " ");
    ExecResult r = Execute(ctx, Sprintf("chown %[1]s:$(id -g -n %[1]s) %[2]s && chmod 600 %[2]s",
                                        DBServer->User, paths));
    if (r.err) return r.err;
  }
  return copyServerCerts(ctx);
}

}  // namespace halyx::clusterinfo
