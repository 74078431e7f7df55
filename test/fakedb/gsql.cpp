// gsql double: sends SQL (-c, -f or standard input) to the server double over its Unix
// socket (-h DIR) or TCP (-h ADDRESS) and prints the rows unaligned ("a|b|c").

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test/fakedb/common.h"
#include "test/fakedb/tools.h"

namespace fakedb {
namespace {

// Splits at ";" outside single quotes; empty statements dropped.
std::vector<std::string> Statements(const std::string& text) {
  // Walks the text once, toggling `quoted` on every single quote, so a ';' inside a literal stays
  // in the statement. For example, "SELECT 'a;b'; SHOW x;" yields "SELECT 'a;b'" and "SHOW x".
  // Each piece is trimmed, and pieces that are only whitespace are skipped.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == ';' && !quoted) {
      if (!strings::TrimSpace(cur).empty()) out.push_back(strings::TrimSpace(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!strings::TrimSpace(cur).empty()) out.push_back(strings::TrimSpace(cur));
  return out;
}

}  // namespace

int GsqlMain(const Self& self, const std::vector<std::string>& args) {
  std::string host, sql, file;
  bool have_sql = false, tuples_only = false;
  int port = 5432;
  // A PGPORT value that does not parse falls back to 5432. A later -p still overrides it.
  if (const char* p = std::getenv("PGPORT")) port = ParseInt(p).value_or(5432);
  if (const char* h = std::getenv("PGHOST")) host = h;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the option's value by advancing the loop index past it. It exits with status 1 when
    // the option is the last argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size())
        Die(1, "gsql: option requires an argument -- '" + a.substr(1) + "'");
      return args[++i];
    };
    if (a == "-c") {
      sql = value();
      have_sql = true;
    } else if (a == "-f") {
      file = value();
    } else if (a == "-h") {
      host = value();
    } else if (a == "-p") {
      std::string v = value();
      auto n = ParseInt(v);
      if (!n) Die(1, "gsql: invalid port number: \"" + v + "\"");
      port = *n;
    } else if (a == "-U" || a == "-d" || a == "-W" || a == "-v") {
      // These options take a value that is read and ignored.
      value();
    } else if (a == "-t") {
      tuples_only = true;
    } else if (a == "-A" || a == "-q" || a == "-X" || a == "-r") {
    } else {
      Die(1, "gsql: invalid option \"" + a + "\"\nTry \"gsql --help\" for more information.");
    }
  }
  // -c takes precedence over -f, and standard input is read only when neither is given.
  if (!have_sql) {
    std::stringstream ss;
    if (!file.empty()) {
      auto text = ReadFile(file);
      if (!text) Die(1, "gsql: " + file + ": No such file or directory");
      sql = *text;
    } else {
      ss << std::cin.rdbuf();
      sql = ss.str();
    }
  }
  std::vector<std::string> stmts = Statements(sql);
  // The verb is the lowercased first word of the first statement, for example "select". It is
  // empty when there are no statements.
  std::string verb = stmts.empty() || strings::Fields(stmts[0]).empty()
                         ? ""
                         : strings::ToLower(strings::Fields(stmts[0])[0]);
  const char* pgdata = std::getenv("PGDATA");
  // Runs before any connection, with PGDATA (empty if unset), the double's own directory, the tool
  // name and the verb.
  CheckFail({pgdata ? pgdata : "", self.dir}, "gsql", verb);

  int fd;
  // An empty host or one starting with '/' names a socket directory. For example, -h /opt/fdb/tmp
  // -p 26000 connects to /opt/fdb/tmp/.s.PGSQL.26000, and no -h uses /tmp.
  if (host.empty() || host[0] == '/') {
    std::string path = (host.empty() ? "/tmp" : host) + "/.s.PGSQL." + std::to_string(port);
    fd = ConnectUnix(path, 2000);
    if (fd < 0) {
      Die(2,
          "gsql: could not connect to server: No such file or directory\n"
          "\tIs the server running locally and accepting\n"
          "\tconnections on Unix domain socket \"" +
              path + "\"?");
    }
  } else {
    fd = ConnectTCP(host, port, 2000);
    if (fd < 0) {
      Die(2,
          "gsql: could not connect to server: Connection refused\n"
          "\tIs the server running on host \"" +
              host +
              "\" and accepting\n"
              "\tTCP/IP connections on port " +
              std::to_string(port) + "?");
    }
  }
  for (const std::string& s : stmts) {
    Reply r;
    if (!Request(fd, "SQL " + Escape(s), &r, 10000)) {
      Die(2, "gsql: server closed the connection unexpectedly");
    }
    close(fd);
    // A failed statement prints the server's status as the error and exits 1, so later statements
    // are not sent.
    if (!r.ok) Die(1, r.status);
    for (const std::string& row : r.lines) std::printf("%s\n", row.c_str());
    // Statuses starting with SELECT, or exactly SHOW, are treated as queries and get a row count.
    // Any other status is printed as its own line after the rows.
    bool select = strings::HasPrefix(r.status, "SELECT") || r.status == "SHOW";
    if (!select) {
      std::printf("%s\n", r.status.c_str());
    } else if (!tuples_only) {
      // Prints "(1 row)" for one line and "(3 rows)" for three. -t suppresses this footer.
      std::printf("(%zu row%s)\n", r.lines.size(), r.lines.size() == 1 ? "" : "s");
    }
    // One request per connection: the server closes after answering.
    if (&s != &stmts.back()) {
      // Opens a fresh connection for the next statement, chosen by the same host rule as the
      // first. The check compares element addresses, so the last statement never reconnects.
      fd = host.empty() || host[0] == '/'
               ? ConnectUnix((host.empty() ? "/tmp" : host) + "/.s.PGSQL." + std::to_string(port),
                             2000)
               : ConnectTCP(host, port, 2000);
      if (fd < 0) Die(2, "gsql: could not connect to server");
    }
  }
  // With no statements the loop never runs, so the connection opened above is closed here.
  if (stmts.empty()) close(fd);
  return 0;
}

}  // namespace fakedb
