// gs_guc double: set/reload parameters in postgresql.conf (-c "name=value") and access
// lines in pg_hba.conf (-h "line"), check parameters, and write key cipher files (encrypt).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/sha256.h"
#include "test/fakedb/tools.h"

namespace fakedb {
namespace {

// Only letters, digits, '_' and '.' are allowed: "log_directory" passes and "log-dir" fails.
bool ValidName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

// The key fields of an access line: type, database, user and (for host lines) address.
std::vector<std::string> HbaKey(const std::vector<std::string>& f) {
  size_t n = f[0] == "local" ? 3 : 4;
  return std::vector<std::string>(f.begin(), f.begin() + std::min(n, f.size()));
}

std::string ValidateHba(const std::string& line) {
  static const std::set<std::string> kTypes = {"local", "host", "hostssl", "hostnossl"};
  static const std::set<std::string> kMethods = {"trust", "reject", "md5",   "sha256", "sm3",
                                                 "cert",  "gss",    "ident", "peer"};
  std::vector<std::string> f = strings::Fields(line);
  if (f.empty() || !kTypes.count(f[0])) return "invalid connection type in \"" + line + "\"";
  size_t min = f[0] == "local" ? 4 : 5;
  if (f.size() < min) return "missing fields in \"" + line + "\"";
  const std::string& method = f[min - 1];
  if (!kMethods.count(method) && !(f.size() > min && kMethods.count(f[min]))) {
    return "invalid authentication method in \"" + line + "\"";
  }
  return "";
}

// Echoes the arguments as given, each preceded by a blank.
void Header(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += " " + a;
  std::printf("The gs_guc run with the following arguments: [gs_guc%s ].\n", joined.c_str());
}

}  // namespace

// Every option takes its value as the next argument; unlike gs_ctl, attached values are not
// accepted.
int GsGucMain(const Self& self, const std::vector<std::string>& args) {
  std::string verb, datadir, mode, key;
  std::vector<std::string> params, hbas;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) Die(1, "gs_guc: option \"" + a + "\" requires an argument");
      return args[++i];
    };
    if (a == "-D") {
      datadir = value();
    } else if (a == "-c") {
      params.push_back(value());
    } else if (a == "-h") {
      hbas.push_back(value());
    } else if (a == "-M") {
      mode = value();
    } else if (a == "-K") {
      key = value();
    } else if (a == "-N" || a == "-I" || a == "-U" || a == "-Z") {
      value();
    } else if (!a.empty() && a[0] == '-') {
      Die(1, "gs_guc: invalid option \"" + a + "\"\nTry \"gs_guc --help\" for more information.");
    } else if (verb.empty()) {
      verb = a;
    } else {
      Die(1, "gs_guc: too many command-line arguments (first is \"" + a + "\")");
    }
  }
  if (datadir.empty()) {
    const char* env = std::getenv("PGDATA");
    if (env) datadir = env;
  }
  if (!datadir.empty()) datadir = Absolute(datadir);
  // Fail files are checked before the verb and directory are validated, so a fail file also
  // overrides usage errors.
  CheckFail({datadir, self.dir}, "gs_guc", verb);
  if (verb.empty()) Die(1, "gs_guc: no operation specified");
  if (datadir.empty()) Die(1, "gs_guc: the data directory must be given with -D");

  if (verb == "encrypt") {
    if (mode != "server" && mode != "client")
      Die(1, "gs_guc: encrypt needs -M server or -M client");
    if (key.empty()) Die(1, "gs_guc: encrypt needs a key (-K)");
    if (!IsDir(datadir)) Die(1, "gs_guc: directory \"" + datadir + "\" does not exist");
    // Sixteen random bytes; the cipher file holds the hex SHA-256 of the key followed by those
    // bytes, and the bytes themselves go to "<mode>.key.rand".
    std::string rand(16, '\0');
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, rand.data(), rand.size()) != static_cast<ssize_t>(rand.size())) {
      Die(1, "gs_guc: could not read random bytes");
    }
    close(fd);
    std::string cipher = Sha256Hex(key + rand);
    if (!WriteFileAtomic(datadir + "/" + mode + ".key.cipher", cipher, 0600) ||
        !WriteFileAtomic(datadir + "/" + mode + ".key.rand", rand, 0600)) {
      Die(1, "gs_guc: could not write the cipher files in \"" + datadir + "\"");
    }
    std::printf("gs_guc encrypt %s: [%s/%s.key.cipher]\nencrypt success.\n", mode.c_str(),
                datadir.c_str(), mode.c_str());
    return 0;
  }

  std::string conf_path = datadir + "/postgresql.conf", hba_path = datadir + "/pg_hba.conf";
  if (verb == "check") {
    if (params.empty()) Die(1, "gs_guc: check needs at least one -c name");
    KV conf = ReadConf(conf_path);
    if (!Exists(conf_path)) Die(1, "gs_guc: could not open \"" + conf_path + "\"");
    for (const std::string& p : params) {
      // Only the part before '=' counts, so "-c port" and "-c port=1" both check port; an unset
      // name prints NULL.
      std::string name = strings::TrimSpace(p.substr(0, p.find('=')));
      auto it = conf.find(name);
      std::printf("gs_guc check: %s=%s: [%s]\n", name.c_str(),
                  it == conf.end() ? "NULL" : it->second.c_str(), conf_path.c_str());
    }
    return 0;
  }
  // reload changes the files exactly as set does.
  if (verb != "set" && verb != "reload") Die(1, "gs_guc: unrecognized operation \"" + verb + "\"");
  if (params.empty() && hbas.empty()) Die(1, "gs_guc: set needs -c or -h");

  // Check everything before changing anything: a bad parameter leaves both files as they were.
  std::vector<std::pair<std::string, std::string>> sets;
  for (const std::string& p : params) {
    size_t eq = p.find('=');
    if (eq == std::string::npos) Die(1, "ERROR: The form of parameter \"" + p + "\" is incorrect.");
    std::string name = strings::TrimSpace(p.substr(0, eq)),
                value = strings::TrimSpace(p.substr(eq + 1));
    if (!ValidName(name)) Die(1, "ERROR: The name of parameter \"" + name + "\" is incorrect.");
    // An empty value is rejected, so "-c port=" dies before any file is touched.
    if (value.find('\n') != std::string::npos || value.empty()) {
      Die(1, "ERROR: The value of parameter \"" + name + "\" is incorrect.");
    }
    sets.emplace_back(name, value);
  }
  for (const std::string& h : hbas) {
    std::string err = ValidateHba(h);
    if (!err.empty()) Die(1, "ERROR: " + err);
  }
  Header(args);
  if (!sets.empty()) {
    auto text = ReadFile(conf_path);
    if (!text) Die(1, "gs_guc: could not open \"" + conf_path + "\"");
    std::printf("expected instance path: [%s]\n", conf_path.c_str());
    // The settings are applied in order to the same text, so a name given twice ends with the
    // later value.
    for (const auto& [name, value] : sets) {
      *text = SetConfLine(*text, name, value);
      std::printf("gs_guc %s: %s=%s: [%s]\n", verb.c_str(), name.c_str(), value.c_str(),
                  conf_path.c_str());
    }
    if (!WriteFileAtomic(conf_path, *text, 0600))
      Die(1, "gs_guc: could not write \"" + conf_path + "\"");
  }
  if (!hbas.empty()) {
    auto text = ReadFile(hba_path);
    if (!text) Die(1, "gs_guc: could not open \"" + hba_path + "\"");
    std::printf("expected instance path: [%s]\n", hba_path.c_str());
    // The final newline would leave an empty last element; dropping it keeps the rewrite from
    // adding a blank line.
    std::vector<std::string> lines = strings::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& h : hbas) {
      std::vector<std::string> f = strings::Fields(h);
      bool replaced = false;
      for (std::string& l : lines) {
        std::vector<std::string> lf = strings::Fields(l);
        // Comment lines are skipped; every uncommented line with the same key is replaced, and a
        // line with a new key is appended.
        if (!lf.empty() && lf[0][0] != '#' && HbaKey(lf) == HbaKey(f)) {
          l = h;
          replaced = true;
        }
      }
      if (!replaced) lines.push_back(h);
      std::printf("gs_guc sethba: %s: [%s]\n", h.c_str(), hba_path.c_str());
    }
    std::string out;
    // Every line, including the last, is written with a terminating newline.
    for (const std::string& l : lines) out += l + "\n";
    if (!WriteFileAtomic(hba_path, out, 0600))
      Die(1, "gs_guc: could not write \"" + hba_path + "\"");
  }
  std::printf("\nTotal instances: 1. Failed instances: 0.\nSuccess to perform gs_guc!\n\n");
  return 0;
}

}  // namespace fakedb
