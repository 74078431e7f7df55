// gs_initdb double: makes a data directory the server double can run, with the options
// the install passes and records what it was given (options, a digest of the password).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/tools.h"

namespace fakedb {
namespace {

// Compared after uppercasing, so "utf8" is accepted; "UTF-8" is later stored as "UTF8".
const std::set<std::string> kEncodings = {"UTF8", "UTF-8", "SQL_ASCII", "GBK", "GB18030", "LATIN1"};

// Shifting right by two and setting the low bit gives an odd value below 2^62; if /dev/urandom
// cannot be read, v stays 0 and the id is "1".
std::string RandomId() {
  unsigned long long v = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!read(fd, &v, sizeof v);
    close(fd);
  }
  return std::to_string((v >> 2) | 1);
}

// A directory that is missing or cannot be opened counts as empty.
bool EmptyDir(const std::string& dir) {
  bool empty = true;
  if (auto* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") empty = false;
    }
    closedir(d);
  }
  return empty;
}

// The file must be a regular file with no group or other permission bits (0600 passes, 0640 dies);
// the password is its first line without a trailing carriage return, and an empty one dies.
std::string PasswordFromFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Die(1, "gs_initdb: could not open file \"" + path + "\" for reading: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) Die(1, "gs_initdb: password file \"" + path + "\" is not a plain file");
  if (st.st_mode & 077) {
    Die(1, "gs_initdb: password file \"" + path +
               "\" has group or world access; permissions should be u=rw (0600) or less");
  }
  auto text = ReadFile(path);
  if (!text) Die(1, "gs_initdb: could not read password from file \"" + path + "\"");
  std::string pw = text->substr(0, text->find('\n'));
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  if (pw.empty()) Die(1, "gs_initdb: password file \"" + path + "\" is empty");
  return pw;
}

}  // namespace

int GsInitdbMain(const Self& self, const std::vector<std::string>& args) {
  std::string nodename, datadir, xlogdir, password, encoding, locale, superuser, compat;
  bool no_locale = false, have_password = false;
  std::vector<std::string> recorded;  // the options without the password
  // Options that take a value, given as "--x=v", "--x v", "-Xv" or "-X v".
  static const std::set<std::string> kLong = {"--nodename",
                                              "--pgdata",
                                              "--xlogdir",
                                              "--pwpasswd",
                                              "--pwfile",
                                              "--encoding",
                                              "--locale",
                                              "--username",
                                              "--auth",
                                              "--auth-host",
                                              "--auth-local",
                                              "--dbcompatibility",
                                              "--lc-collate",
                                              "--lc-ctype",
                                              "--lc-messages",
                                              "--lc-monetary",
                                              "--lc-numeric",
                                              "--lc-time",
                                              "--text-search-config"};
  // "-w" takes the password as its value; the prompting forms "-W" and "--pwprompt" always die, as
  // there is no terminal.
  static const std::set<std::string> kShort = {"-D", "-X", "-w", "-E", "-U", "-A", "-T", "-C"};
  static const std::set<std::string> kFlags = {"--no-locale", "-k",        "--data-checksums",
                                               "-n",          "--noclean", "-N",
                                               "--nosync",    "-S",        "--sync-only"};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], name, value;
    bool takes = false;
    if (strings::HasPrefix(a, "--")) {
      // For "--x=v" the name is the text before '='; a flag written with '=' does not match kFlags
      // and is rejected.
      size_t eq = a.find('=');
      name = a.substr(0, eq);
      if (kLong.count(name)) {
        takes = true;
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          Die(1, "gs_initdb: option '" + name + "' requires an argument");
        }
      } else if (!kFlags.count(a)) {
        Die(1, "gs_initdb: invalid option \"" + a +
                   "\"\nTry \"gs_initdb --help\" for more information.");
      }
    } else if (a.size() >= 2 && a[0] == '-' && kShort.count(a.substr(0, 2))) {
      name = a.substr(0, 2);
      takes = true;
      // The value may be attached ("-D/data") or be the next argument, and a leading '=' is
      // dropped, so "-E=UTF-8" gives "UTF-8".
      if (a.size() > 2) {
        value = a.substr(2);
        if (value[0] == '=') value = value.substr(1);  // "-E=UTF-8"
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        Die(1, "gs_initdb: option requires an argument -- '" + a.substr(1) + "'");
      }
    } else if (kFlags.count(a)) {
      name = a;
    } else if (a == "-W" || a == "--pwprompt") {
      Die(1, "gs_initdb: could not read password: no terminal");
    } else {
      Die(1, "gs_initdb: invalid option \"" + a +
                 "\"\nTry \"gs_initdb --help\" for more information.");
    }
    if (name == "--nodename") nodename = value;
    if (name == "-D" || name == "--pgdata") datadir = value;
    if (name == "-X" || name == "--xlogdir") xlogdir = value;
    if (name == "-w" || name == "--pwpasswd") {
      password = value;
      have_password = true;
    }
    if (name == "--pwfile") {
      password = PasswordFromFile(value);
      have_password = true;
    }
    if (name == "-E" || name == "--encoding") encoding = value;
    if (name == "--locale") locale = value;
    if (name == "--no-locale") no_locale = true;
    if (name == "-U" || name == "--username") superuser = value;
    if (name == "--dbcompatibility") compat = value;
    // A password given on the command line is recorded as "***"; --pwfile records only the file's
    // path.
    bool secret = name == "-w" || name == "--pwpasswd";
    // Options with values are recorded as name=value whatever form they were given in: "-D /d"
    // becomes "-D=/d" and "-k" stays "-k".
    recorded.push_back(takes ? name + "=" + (secret ? std::string("***") : value) : name);
  }
  RefuseRoot("gs_initdb");
  if (!datadir.empty()) datadir = Absolute(datadir);
  CheckFail({datadir, self.dir}, "gs_initdb", "");
  if (nodename.empty()) Die(1, "gs_initdb: the node name must be given with --nodename");
  if (datadir.empty()) Die(1, "gs_initdb: no data directory specified (-D)");
  if (!have_password) Die(1, "gs_initdb: no password given (use --pwfile, -w or --pwpasswd)");
  // "--pwpasswd=" counts as given but empty, which this rejects.
  if (password.empty()) Die(1, "gs_initdb: the password must not be empty");
  if (no_locale && !locale.empty())
    Die(1, "gs_initdb: --locale and --no-locale cannot be given together");
  // With no encoding given, SQL_ASCII is used.
  if (encoding.empty()) encoding = "SQL_ASCII";
  std::string upper_enc = strings::ToUpper(encoding);
  if (!kEncodings.count(upper_enc))
    Die(1, "gs_initdb: \"" + encoding + "\" is not a valid server encoding name");
  if (upper_enc == "UTF-8") upper_enc = "UTF8";

  // An existing directory must be empty; a missing one is created.
  if (IsDir(datadir) && !EmptyDir(datadir)) {
    Die(1, "gs_initdb: directory \"" + datadir +
               "\" exists but is not empty\nIf you want to create a "
               "new database system, either remove or empty the directory \"" +
               datadir + "\".");
  }
  // chmod forces 0700 even on a directory that already existed with wider permissions.
  if (!MakeDirs(datadir, 0700) || chmod(datadir.c_str(), 0700) != 0) {
    Die(1, "gs_initdb: could not create directory \"" + datadir + "\": " + std::strerror(errno));
  }
  if (!xlogdir.empty()) {
    xlogdir = Absolute(xlogdir);
    if (IsDir(xlogdir) && !EmptyDir(xlogdir)) {
      Die(1, "gs_initdb: directory \"" + xlogdir + "\" exists but is not empty");
    }
    // A separate WAL directory must also be empty and is reached through a pg_xlog symlink inside
    // the data directory.
    if (!MakeDirs(xlogdir, 0700) || symlink(xlogdir.c_str(), (datadir + "/pg_xlog").c_str()) != 0) {
      Die(1, "gs_initdb: could not create the WAL directory \"" + xlogdir +
                 "\": " + std::strerror(errno));
    }
  } else {
    mkdir((datadir + "/pg_xlog").c_str(), 0700);
  }
  if (superuser.empty()) superuser = CurrentUser();
  std::string product;
  // The product is the first line of version.cfg up to its first '-': "Vorelin-lite" gives
  // "Vorelin".
  if (auto cfg = ReadFile(self.dir + "/../version.cfg"))
    product = strings::Split(strings::TrimSpace(strings::Split(*cfg, "\n")[0]), "-")[0];

  // Most settings are present only as commented lines, so gs_guc's SetConfLine replaces these
  // lines in place rather than appending new ones.
  std::string conf =
      "# Database configuration file written by gs_initdb.\n"
      "#port = 5432\t\t\t\t# (change requires restart)\n"
      "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on\n"
      "#local_bind_address = '0.0.0.0'\n"
      "#unix_socket_directory = ''\t\t# (change requires restart)\n"
      "#unix_socket_permissions = 0700\n"
      "max_connections = 200\t\t\t# (change requires restart)\n"
      "shared_buffers = 32MB\t\t\t# min 128kB\n"
      "#max_wal_senders = 4\t\t# max number of walsender processes\n"
      "#replconninfo1 = ''\t\t# replication connection information\n"
      "#replconninfo2 = ''\n"
      "#most_available_sync = off\n"
      "#log_directory = 'pg_log'\n"
      "#application_name = ''\n";
  std::string hba =
      "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
      "local   all             all                                     trust\n"
      "host    all             all             127.0.0.1/32            trust\n";
  // The locale is "C" unless --locale names another; the password is kept only as its SHA-256 hex
  // digest.
  KV st = {{"sysid", RandomId()},
           {"nodename", nodename},
           {"superuser", superuser},
           {"encoding", upper_enc},
           {"locale", no_locale ? "C" : (locale.empty() ? "C" : locale)},
           {"dbcompatibility", compat},
           {"xlogdir", xlogdir},
           {"product", product},
           {"password_sha256", Sha256Hex(password)},
           {"initdb_options", ""}};
  // The recorded options are joined with single blanks, in the order they were given.
  for (const std::string& r : recorded)
    st["initdb_options"] += (st["initdb_options"].empty() ? "" : " ") + r;
  // The files are written one at a time; the first write that fails ends the run, leaving any
  // files already written in place.
  if (!WriteFileAtomic(datadir + "/PG_VERSION", "9.2\n", 0600) ||
      !WriteFileAtomic(datadir + "/postgresql.conf", conf, 0600) ||
      !WriteFileAtomic(datadir + "/pg_hba.conf", hba, 0600) || !WriteKV(StatePath(datadir), st)) {
    Die(1, "gs_initdb: could not write the files of \"" + datadir + "\"");
  }
  std::printf(
      "The files belonging to this database system will be owned by user \"%s\".\n"
      "This user must also own the server process.\n\n"
      "The database cluster will be initialized with locale \"%s\".\n"
      "The default database encoding has accordingly been set to \"%s\".\n\n"
      "fixing permissions on existing directory %s ... ok\n"
      "creating subdirectories ... ok\n"
      "creating configuration files ... ok\n\n"
      "Success. You can now start the database server of single node using:\n\n"
      "    gs_ctl start -D %s -Z single_node -l logfile\n\n",
      superuser.c_str(), st["locale"].c_str(), upper_enc.c_str(), datadir.c_str(), datadir.c_str());
  return 0;
}

}  // namespace fakedb
