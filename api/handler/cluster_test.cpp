// The cluster routes over HTTP, against the real halyxd with its own metadata home.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "api/handler/cluster_fixture_test.h"
#include "api/handler/forms_test.h"
#include "api/httptest.h"
#include "api/storage/lmdb.h"
#include "cmd/halyxd/daemon_test.h"
#include "internal/config/v1/config.h"
#include "internal/encrypt/encrypt.h"

namespace halyx {
namespace {

using namespace apitest;

// Runs every request in the table and checks its HTTP status, its code, and the start of its error
// text. Then it checks that no refused request reached the disk. Refusals made while reading the
// body answer HTTP 400. Refusals the handler makes after reading the body answer 200 with code 2.
TEST_F(ClusterAPITest, ErrorAnswers) {
  StoreCluster(home_, "c1", 1700000000);
  Start();
  // c1 is stored before Start, so every create or host check that names c1 must get this text as
  // its whole error.
  const std::string exists = "[HALYX-4012] cluster name 'c1' already exist";
  // One byte more than a directory entry takes.
  const std::string kLong(256, 'n');
  // error_prefix is compared only as a prefix. Rows ending in "parse form failed: " fix just that
  // opening, and an empty prefix matches any text, so those rows rely on the non-empty check in
  // the loop.
  struct Row {
    const char* name;
    std::string method, path, body;
    long status;
    int code;
    std::string error_prefix;  // the whole error when it does not end in ':'
  } rows[] = {
      {"create: not JSON", "POST", "/api/clusters", "{nope", 400, 2, "parse form failed: "},
      {"create: empty body", "POST", "/api/clusters", "", 400, 2, "parse form failed: "},
      {"create: body is an array", "POST", "/api/clusters", "[1]", 400, 2, "parse form failed: "},
      {"create: global of the wrong type", "POST", "/api/clusters", R"({"config":{"global":5}})",
       400, 2, "parse form failed: "},
      {"create: control switch of the wrong type", "POST", "/api/clusters",
       R"({"control":{"skip_check_os":"yes"},"config":{}})", 400, 2, "parse form failed: "},
      {"create: no configuration", "POST", "/api/clusters", "{}", 200, 2,
       "the request has no cluster configuration"},
      {"create: no global section", "POST", "/api/clusters", R"({"config":{"db_servers":[]}})", 200,
       2, "the cluster configuration has no global section"},
      {"create: null server entry", "POST", "/api/clusters",
       R"({"config":{"global":{"cluster_name":"n"},"db_servers":[null]}})", 200, 2,
       "the cluster configuration has an empty entry in db_servers"},
      {"create: null CM server entry", "POST", "/api/clusters",
       R"({"config":{"global":{"cluster_name":"n"},"db_servers":[{"host":"h"}],"cm_servers":[null]}})",
       200, 2, "the cluster configuration has an empty entry in cm_servers"},
      {"create: stored name", "POST", "/api/clusters", CreateBody("c1").dump(), 200, 2, exists},
      {"create: override in capitals is none", "POST", "/api/clusters?override=TRUE",
       CreateBody("c1").dump(), 200, 2, exists},
      {"create: hostile name", "POST", "/api/clusters", CreateBody("../../etc").dump(), 200, 2,
       "[HALYX-4017] invalid name '../../etc'"},
      {"create: package missing", "POST", "/api/clusters",
       CreateBody("c2", "/nonexistent/pkg.tar.gz").dump(), 200, 2,
       "not found file: /nonexistent/pkg.tar.gz"},
      {"checkos: not JSON", "POST", "/api/clusters/checkos", "x", 400, 2, "parse form failed: "},
      {"checkos: stored name", "POST", "/api/clusters/checkos", CreateBody("c1")["config"].dump(),
       200, 2, exists},
      {"encrypt: not JSON", "POST", "/api/encrypt", "x", 400, 2, ""},
      {"encrypt: text of the wrong type", "POST", "/api/encrypt", R"({"text":5})", 400, 2,
       "text: want a string"},
      {"deploystatus: never created", "GET", "/api/clusters/c9/deploystatus", "", 200, 2,
       "not exist"},
      {"deploystatus: hostile name", "GET", "/api/clusters/%2e%2e/deploystatus", "", 200, 2,
       "not exist"},
      {"config: unknown cluster", "GET", "/api/clusters/c9/config", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},
      {"config: dot-dot name", "GET", "/api/clusters/%2e%2e/config", "", 200, 2,
       "[HALYX-50209] not found cluster '..'"},
      {"state: unknown cluster", "GET", "/api/clusters/c9/state", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},
      {"version: unknown cluster", "GET", "/api/clusters/c9/version", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},
      {"start: unknown cluster", "PUT", "/api/clusters/c9/start", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},
      {"stop: hostile name", "PUT", "/api/clusters/%24%28id%29/stop", "", 200, 2,
       "[HALYX-50209] not found cluster '$(id)'"},
      {"restart: unknown cluster", "PUT", "/api/clusters/c9/restart?host=10.250.0.11", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},
      {"uninstall: no body", "DELETE", "/api/clusters/c1/uninstall", "", 400, 2, ""},
      {"uninstall: switch of the wrong type", "DELETE", "/api/clusters/c1/uninstall",
       R"({"delete_data":"yes"})", 400, 2, "delete_data: want a boolean"},
      {"metadata: unknown cluster", "DELETE", "/api/clusters/c9/metadata", "", 200, 2,
       "[HALYX-50209] not found cluster 'c9'"},

      // Wrong JSON types and nulls in a body.
      {"create: string for a number", "POST", "/api/clusters",
       R"({"config":{"global":{"cluster_name":"n","db_port":"26000"}}})", 400, 2,
       "parse form failed: config: json: cannot unmarshal string into field global.db_port"},
      {"create: object for an array", "POST", "/api/clusters",
       R"({"config":{"global":{"cluster_name":"n"},"db_servers":{}}})", 400, 2,
       "parse form failed: config: json: cannot unmarshal object into field db_servers"},
      {"create: array for a string", "POST", "/api/clusters",
       R"({"config":{"global":{"cluster_name":["n"]}}})", 400, 2,
       "parse form failed: config: json: cannot unmarshal array into field global.cluster_name"},
      {"create: array for the control part", "POST", "/api/clusters",
       R"({"control":[],"config":{}})", 400, 2, "parse form failed: control: want an object"},
      {"create: number for the package", "POST", "/api/clusters",
       R"({"control":{"pkg":5},"config":{}})", 400, 2,
       "parse form failed: control: pkg: want a string"},
      {"create: body is null", "POST", "/api/clusters", "null", 400, 2,
       "parse form failed: want a JSON object, got null"},
      {"create: null configuration", "POST", "/api/clusters", R"({"config":null})", 200, 2,
       "the request has no cluster configuration"},
      {"create: null global section", "POST", "/api/clusters", R"({"config":{"global":null}})", 200,
       2, "the cluster configuration has no global section"},
      {"checkos: string for a number", "POST", "/api/clusters/checkos",
       R"({"global":{"cluster_name":"n","db_port":"x"}})", 400, 2,
       "parse form failed: json: cannot unmarshal string into field global.db_port"},
      {"checkos: object for an array", "POST", "/api/clusters/checkos",
       R"({"global":{"cluster_name":"n"},"db_servers":{}})", 400, 2,
       "parse form failed: json: cannot unmarshal object into field db_servers"},
      {"checkos: null server entry", "POST", "/api/clusters/checkos",
       R"({"global":{"cluster_name":"n"},"db_servers":[{"host":"h"},null]})", 200, 2,
       "the cluster configuration has an empty entry in db_servers"},
      {"checkos: body is null", "POST", "/api/clusters/checkos", "null", 400, 2,
       "parse form failed: want a JSON object, got null"},
      {"checkos: no global section", "POST", "/api/clusters/checkos", "{}", 200, 2,
       "the cluster configuration has no global section"},
      {"encrypt: object for the text", "POST", "/api/encrypt", R"({"text":{}})", 400, 2,
       "text: want a string, got object"},
      {"encrypt: body is null", "POST", "/api/encrypt", "null", 400, 2,
       "want a JSON object, got null"},
      {"uninstall: body is an array", "DELETE", "/api/clusters/c1/uninstall", "[]", 400, 2,
       "want a JSON object, got array"},
      {"uninstall: body is null", "DELETE", "/api/clusters/c1/uninstall", "null", 400, 2,
       "want a JSON object, got null"},
      {"uninstall: object for a switch", "DELETE", "/api/clusters/c1/uninstall",
       R"({"delete_user":{}})", 400, 2, "delete_user: want a boolean, got object"},
      {"uninstall: unknown cluster", "DELETE", "/api/clusters/c9/uninstall",
       R"({"delete_data":true})", 200, 2, "[HALYX-50209] not found cluster 'c9'"},

      // Hostile names, in the body and in the path.
      {"create: name with a semicolon", "POST", "/api/clusters", CreateBody("a;b").dump(), 200, 2,
       "[HALYX-4017] invalid name 'a;b'"},
      {"create: over-long name", "POST", "/api/clusters", CreateBody(kLong).dump(), 200, 2,
       "[HALYX-4017] invalid name '" + kLong + "'"},
      {"checkos: hostile name", "POST", "/api/clusters/checkos",
       CreateBody("../../etc")["config"].dump(), 200, 2, "[HALYX-4017] invalid name '../../etc'"},
      {"deploystatus: semicolon", "GET", "/api/clusters/a;b/deploystatus", "", 200, 2, "not exist"},
      {"deploystatus: over-long name", "GET", "/api/clusters/" + kLong + "/deploystatus", "", 200,
       2, "not exist"},
      {"deploystatus: NUL byte", "GET", "/api/clusters/a%00b/deploystatus", "", 200, 2,
       "not exist"},
      {"config: semicolon", "GET", "/api/clusters/a;b/config", "", 200, 2,
       "[HALYX-50209] not found cluster 'a;b'"},
      {"config: over-long name", "GET", "/api/clusters/" + kLong + "/config", "", 200, 2,
       "[HALYX-50209] not found cluster '" + kLong + "'"},
      {"config: dot", "GET", "/api/clusters/%2e/config", "", 200, 2,
       "[HALYX-50209] not found cluster '.'"},
      {"state: dot-dot", "GET", "/api/clusters/%2e%2e/state", "", 200, 2,
       "[HALYX-50209] not found cluster '..'"},
      {"version: over-long name", "GET", "/api/clusters/" + kLong + "/version", "", 200, 2,
       "[HALYX-50209] not found cluster '" + kLong + "'"},
      {"start: semicolon", "PUT", "/api/clusters/c1;id/start", "", 200, 2,
       "[HALYX-50209] not found cluster 'c1;id'"},
      {"restart: blank and quote", "PUT", "/api/clusters/c1%20'x/restart", "", 200, 2,
       "[HALYX-50209] not found cluster 'c1 'x'"},
      {"uninstall: dot-dot", "DELETE", "/api/clusters/%2e%2e/uninstall", R"({"delete_data":true})",
       200, 2, "[HALYX-50209] not found cluster '..'"},
      {"metadata: dot-dot", "DELETE", "/api/clusters/%2e%2e/metadata", "", 200, 2,
       "[HALYX-50209] not found cluster '..'"},
      {"metadata: over-long name", "DELETE", "/api/clusters/" + kLong + "/metadata", "", 200, 2,
       "[HALYX-50209] not found cluster '" + kLong + "'"},
      {"metadata: semicolon", "DELETE", "/api/clusters/c1;rm/metadata", "", 200, 2,
       "[HALYX-50209] not found cluster 'c1;rm'"},
  };
  // Call also adds a failure when an answer is not JSON, so every route in the table must answer
  // in the JSON envelope even when it refuses.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Call(row.method, row.path, row.body);
    EXPECT_EQ(a.status, row.status) << a.body;
    // value("code", 0) yields 0 when the key is absent, so an answer without a code fails here
    // against the expected 2.
    EXPECT_EQ(a.body.value("code", 0), row.code) << a.body;
    std::string error = a.body.value("error", "");
    // substr(0, n) on an error shorter than the prefix returns the whole error rather than
    // throwing, so a short text fails the comparison instead of stopping the test.
    EXPECT_EQ(error.substr(0, row.error_prefix.size()), row.error_prefix) << a.body;
    // Needed for rows whose prefix is empty, which the comparison above accepts for any error,
    // even an empty one.
    EXPECT_FALSE(error.empty()) << a.body;
    // ASSERT rather than EXPECT, because the checkos check below indexes data and must not run on
    // an answer that lacks it.
    ASSERT_TRUE(a.body.contains("data"));
    // Only host check rows carry this extra shape: a refused host check still answers data as an
    // object whose detail is empty.
    if (row.path.find("checkos") != std::string::npos) {
      EXPECT_EQ(a.body["data"], (Json{{"detail", ""}})) << a.body;
    }
  }
  // A percent-encoded slash splits the decoded path, so these match no route: the router
  // answers 404 and no handler sees the name.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/clusters/..%2Fx/config"},
           {"GET", "/api/clusters/a%2Fb/deploystatus"},
           {"GET", "/api/clusters/%2Fetc/deployform"},
           {"PUT", "/api/clusters/..%2F..%2Fc1/stop"},
           {"DELETE", "/api/clusters/..%2Fdata%2Fc1/metadata"},
           {"DELETE", "/api/clusters/c1%2F../uninstall"}}) {
    // These paths decode to an extra path segment, so the router finds no route for them.
    SCOPED_TRACE(method + " " + path);
    // Fetch is used instead of Call because a 404 body may not be JSON, which Call would report as
    // a failure. The body "{}" means routes that take a body are not refused for lacking one.
    auto r = Fetch(port_, method, path, kApp, "{}", 60000);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // Nothing a refused request named was made or removed on the disk: the data directory
  // still holds c1 alone.
  std::vector<std::string> data;
  // With a single entry left, the unspecified order of directory_iterator does not matter to the
  // comparison.
  for (const auto& e : fs::directory_iterator(home_ / "data")) data.push_back(e.path().filename());
  EXPECT_EQ(data, std::vector<std::string>{"c1"});
  EXPECT_TRUE(fs::exists(home_ / "data" / "c1" / "topology.yml"));
  // The "../../etc" create must not have written a topology outside the data directory.
  EXPECT_FALSE(fs::exists(home_ / "data" / ".." / ".." / "etc" / "topology.yml"));
  // Every hostile name above must leave the service running.
  EXPECT_TRUE(daemon_->Running());
}

// A create that names no cluster is answered with the name it is installed under, and its
// form and status are stored under that name, where the routes read them.
TEST_F(ClusterAPITest, EmptyNameIsAnsweredWithTheGeneratedName) {
  // Nothing is stored beforehand, so the generated name can collide with no cluster.
  Start();
  Answer a = Call("POST", "/api/clusters", CreateBody("", "", "127.0.0.1").dump());
  // Any answer but a refusal is accepted here. Another test shows the create may answer code 3
  // once the install fails early.
  ASSERT_NE(a.body.value("code", 0), 2) << a.body;
  ASSERT_TRUE(a.body["data"].contains("cluster_name")) << a.body;
  // The name the service chose is read back from the answer and used for every route below.
  const std::string name = a.body["data"]["cluster_name"];
  ASSERT_FALSE(name.empty()) << a.body;
  Answer status = Call("GET", "/api/clusters/" + name + "/deploystatus");
  // Code 1 means a status is stored under the generated name.
  EXPECT_EQ(status.body.value("code", 0), 1) << status.body;
  Answer form = Call("GET", "/api/clusters/" + name + "/deployform");
  // deployform serves the stored form as a JSON string, so its text is parsed a second time below.
  ASSERT_EQ(form.body.value("code", 0), 1) << form.body;
  ASSERT_TRUE(form.body["data"].is_string()) << form.body;
  Json stored = Json::parse(form.body["data"].get<std::string>(), nullptr, false);
  // The stored form carries the generated name, not the empty one that was sent.
  EXPECT_EQ(stored["config"]["global"]["cluster_name"], name) << stored;
  // Nothing is kept under the empty name, which no route can read.
  Stop();
  // The store is opened on the same home the daemon used.
  storage::LMDBStore store([this] { return home_.string(); });
  ASSERT_TRUE(store.Init(Context::Background()).ok());
  // Keys follow "/<name>/<record>", as the other tests write them, so an empty name would land
  // under "//deploystatus".
  EXPECT_EQ(store.Get("//deploystatus").value_or("?"), "");
  EXPECT_EQ(store.Get("//deployform").value_or("?"), "");
  store.Close();
}

// Eleven stored clusters are listed through the page, page_size and order_by query values. Each
// page lists newest first, and total always counts all eleven.
TEST_F(ClusterAPITest, ListPagesAndOrders) {
  // c00 is the oldest, c10 the newest.
  for (int i = 0; i < 11; ++i) {
    // Eight bytes fit "c" plus two digits and the terminating NUL, with room to spare for i below
    // 11.
    char name[8];
    std::snprintf(name, sizeof(name), "c%02d", i);
    // Creation times 60 s apart make creation order the same as name order, so newest first runs
    // c10 down to c00.
    StoreCluster(home_, name, 1700000000 + i * 60);
  }
  Start();
  // Collects the names of a page in the order the answer lists them.
  auto names = [](const Json& data) {
    std::vector<std::string> out;
    for (const auto& item : data["list"]) out.push_back(item["cluster_name"]);
    return out;
  };
  using V = std::vector<std::string>;
  // The table shows a default page size of 5. Page 2 skips the five newest and lists c05 to c01.
  // Page 3 of size 5 skips ten, leaving only c00. A page past the end, a page or size of 0, and
  // the largest 64-bit values all give an empty list. A page that does not parse counts as page 1,
  // and blanks around the number are ignored. "NAME" and an unknown order_by both list c10 first.
  struct Row {
    std::string query;
    V want;
  } rows[] = {
      {"", {"c10", "c09", "c08", "c07", "c06"}},
      {"?page=2", {"c05", "c04", "c03", "c02", "c01"}},
      {"?page=3&page_size=5", {"c00"}},
      {"?page=4", {}},
      {"?page_size=0", {}},
      {"?page=0", {}},
      {"?page=abc&page_size=2", {"c10", "c09"}},
      {"?page=%202%20&page_size=2", {"c08", "c07"}},
      {"?order_by=NAME&page_size=3", {"c10", "c09", "c08"}},
      {"?order_by=bogus&page_size=2", {"c10", "c09"}},
      {"?page=18446744073709551615&page_size=18446744073709551615", {}},
      {"?page=2&page_size=18446744073709551615", {}},
  };
  // The list is checked for every query, including the empty and out-of-range pages.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    Answer a = Call("GET", "/api/clusters" + row.query);
    ASSERT_EQ(a.body.value("code", 0), 1) << a.body;
    // total counts every stored cluster, whatever page or size was asked for.
    EXPECT_EQ(a.body["data"]["total"], 11);
    EXPECT_EQ(names(a.body["data"]), row.want);
  }
  // A page of size 1 holds only the newest cluster, c10.
  Answer first = Call("GET", "/api/clusters?page_size=1");
  const Json& item = first.body["data"]["list"][0];
  EXPECT_EQ(item["user"], "omm");
  // No version is recorded for a stored cluster, so db_version comes back as this text.
  EXPECT_EQ(item["db_version"], "unknow");
  EXPECT_EQ(item["enable_cm"], false);
  // One instance per stored DB server, with its host, port and role.
  EXPECT_EQ(item["instances"],
            (Json::array({{{"host", "10.250.0.11"}, {"port", 26000}, {"role", "primary"}}})));
  EXPECT_EQ(item["comment"], "stored by the test");
  // c10 was stored at 1700000000 + 600 seconds. The list renders that time as UTC text ending in
  // Z.
  EXPECT_EQ(item["create_time"], "2023-11-14T22:23:20Z");
  // No deploy status was stored for any cluster, so the field is null rather than absent.
  EXPECT_TRUE(item["deploy_status"].is_null());
}

// Checks that every password in a stored create form, nested jump hosts and CM servers included,
// is kept only in encrypted form, and that the form is still served after the service restarts.
TEST_F(ClusterAPITest, DeployFormKeepsOnlyEncryptedPasswordsAndOutlivesARestart) {
  Start();
  // An accepted create (its install fails at once on the service's own machine) stores the
  // form and a deploy status.
  Answer a = Call("POST", "/api/clusters", CreateBody("c2", "", "127.0.0.1").dump());
  ASSERT_NE(a.body.value("code", 0), 2) << a.body;
  // Waits until the install has stored its final status and released the name. Without this, the
  // next create could be refused as "an install is running" instead of taking the refusal this
  // test needs.
  AwaitInstallEnd("c2");
  // A later create of that name that is refused replaces its form. This one has a jump host
  // behind the jump host (refused by validation) and CM servers with logins of their own.
  Json body = CreateBody("c2", "/nonexistent/pkg.tar.gz");
  // A reference, so the edits below change body itself and not a copy.
  Json& ssh = body["config"]["global"]["ssh_option"];
  // A second-level jump host whose password and passphrase must also be stored encrypted.
  ssh["proxy"]["proxy"] = {
      {"host", "10.250.0.3"}, {"password", "Lvl2Secret"}, {"passphrase", "Lvl2Phrase"}};
  body["config"]["cm_servers"] = {
      {{"host", "10.250.0.11"},
       {"user_password", "Cm_user!plain"},
       {"ssh_option",
        {{"password", "Cm_ssh!plain"},
         {"proxy", {{"host", "10.250.0.2"}, {"password", "Cm_jump!plain"}}}}}}};
  // override=true with a missing package: the create is refused (code 2), yet its form replaces
  // the one stored for c2.
  a = Call("POST", "/api/clusters?override=true", body.dump());
  ASSERT_EQ(a.body.value("code", 0), 2) << a.body;
  // The stop and start below show that the form is read from the store, not from memory.
  Stop();
  Start();
  Answer form = Call("GET", "/api/clusters/c2/deployform");
  ASSERT_EQ(form.body.value("code", 0), 1) << form.body;
  ASSERT_TRUE(form.body["data"].is_string());
  // The form as the route serves it: a JSON text in a string.
  std::string text = form.body["data"];
  const std::vector<std::string> plain = {"User_pw1!plain", "Db_pw123!plain", "Ssh_pw1!plain",
                                          "Jump_pw!plain",  "Lvl2Secret",     "Lvl2Phrase",
                                          "Cm_user!plain",  "Cm_ssh!plain",   "Cm_jump!plain"};
  // Searching the raw text finds a password at any depth of the form.
  for (const std::string& secret : plain) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  Json stored = Json::parse(text);
  const Json& g = stored["config"]["global"];
  const Json& cm = stored["config"]["cm_servers"][0];
  // values is in the same order as plain, so values[i] must decrypt to plain[i].
  const std::vector<Json> values = {g["user_password"],
                                    g["db_password"],
                                    g["ssh_option"]["password"],
                                    g["ssh_option"]["proxy"]["password"],
                                    g["ssh_option"]["proxy"]["proxy"]["password"],
                                    g["ssh_option"]["proxy"]["proxy"]["passphrase"],
                                    cm["user_password"],
                                    cm["ssh_option"]["password"],
                                    cm["ssh_option"]["proxy"]["password"]};
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(plain[i]);
    ASSERT_TRUE(values[i].is_string()) << text;
    // Each stored value decrypts back to what was sent, so the passwords are encrypted, not
    // dropped.
    EXPECT_EQ(*encrypt::Decrypt(values[i].get<std::string>()), plain[i]);
  }
  // The control part is stored as sent, including the package of the refused create.
  EXPECT_EQ(stored["control"]["pkg"], "/nonexistent/pkg.tar.gz");
  EXPECT_EQ(stored["control"]["skip_check_os"], true);

  // A refused create of a name the service keeps nothing for leaves the store as it was: no
  // form, no status.
  a = Call("POST", "/api/clusters", CreateBody("c3", "/nonexistent/pkg.tar.gz").dump());
  ASSERT_EQ(a.body.value("code", 0), 2) << a.body;
  a = Call("POST", "/api/clusters",
           R"({"config":{"global":{"cluster_name":"c5","comment":"x"},"db_servers":[]}})");
  ASSERT_EQ(a.body.value("code", 0), 2) << a.body;
  // "none" was never requested, so it is the answer of a name with no records, which c3 and c5
  // must match.
  for (const char* name : {"c3", "c5", "none"}) {
    SCOPED_TRACE(name);
    // A missing form answers code 1 with an empty data string, not an error.
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deployform").body,
              (Json{{"code", 1}, {"error", ""}, {"data", ""}}));
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deploystatus").body["error"],
              "not exist");
  }
}

// A status left by a service stopped during an install, and one the store cannot decode.
TEST_F(ClusterAPITest, StoredStatusesAfterARestart) {
  // Three clusters 60 s apart; order_by=name below lists them as left, done, broken.
  StoreCluster(home_, "left", 1700000000);
  StoreCluster(home_, "broken", 1700000060);
  StoreCluster(home_, "done", 1700000120);
  {
    // The records are written straight into the store before Start, so the daemon must read them
    // as it finds them.
    storage::LMDBStore store([this] { return home_.string(); });
    ASSERT_TRUE(store.Init(Context::Background()).ok());
    // A status left as "deploying", as a service stopped during an install would leave it.
    ASSERT_TRUE(
        store.Set("/left/deploystatus", R"({"status":"deploying","log":"","error":""})").ok());
    // A record that is not JSON.
    ASSERT_TRUE(store.Set("/broken/deploystatus", "{not json").ok());
    ASSERT_TRUE(
        store.Set("/done/deploystatus", R"({"status":"success","log":"a\nb\n","error":""})").ok());
    store.Close();
  }
  Start();
  Answer left = Call("GET", "/api/clusters/left/deploystatus");
  // After the restart the leftover status is served exactly as stored; nothing turns it into
  // "failed".
  EXPECT_EQ(left.body, (Json{{"code", 1},
                             {"error", ""},
                             {"data", {{"status", "deploying"}, {"log", ""}, {"error", ""}}}}));
  Answer broken = Call("GET", "/api/clusters/broken/deploystatus");
  // An undecodable status answers code 3 on its own route.
  EXPECT_EQ(broken.body.value("code", 0), 3) << broken.body;
  // order_by=name lists by name from last to first, here left, done, broken.
  Answer list = Call("GET", "/api/clusters?order_by=name");
  ASSERT_EQ(list.body.value("code", 0), 1) << list.body;
  ASSERT_EQ(list.body["data"]["list"].size(), 3u);
  EXPECT_EQ(list.body["data"]["list"][0]["cluster_name"], "left");
  EXPECT_EQ(list.body["data"]["list"][0]["deploy_status"]["status"], "deploying");
  // A finished install is listed with its whole record, log included.
  EXPECT_EQ(list.body["data"]["list"][1]["deploy_status"],
            (Json{{"status", "success"}, {"log", "a\nb\n"}, {"error", ""}}));
  // The undecodable status of broken is listed as null, and the list as a whole still answers code
  // 1.
  EXPECT_TRUE(list.body["data"]["list"][2]["deploy_status"].is_null());
  EXPECT_TRUE(daemon_->Running());
}

// One topology.yml broken by hand: the list still shows every other cluster, the broken
// one's routes answer as for a cluster that cannot be used, naming it and its file, and its
// metadata can still be removed. A create that stored no cluster has its records forgotten
// by the same route.
TEST_F(ClusterAPITest, AnUnreadableClusterRecord) {
  // bad gets a host of its own, which the restart below names.
  StoreCluster(home_, "c1", 1700000000);
  StoreCluster(home_, "bad", 1700000060, "10.250.0.12");
  const fs::path broken = home_ / "data" / "bad" / "topology.yml";
  // Truncates bad's topology to YAML with an unclosed flow sequence, so it cannot be parsed.
  std::ofstream(broken, std::ios::trunc) << "global:\n  cluster_name: [bad\n";
  {
    storage::LMDBStore store([this] { return home_.string(); });
    ASSERT_TRUE(store.Init(Context::Background()).ok());
    // Records for "gone", a name that has no directory under data.
    ASSERT_TRUE(store.Set("/gone/deployform", R"({"control":{},"config":null})").ok());
    ASSERT_TRUE(
        store.Set("/gone/deploystatus", R"({"status":"failed","log":"","error":"e"})").ok());
    store.Close();
  }
  Start();
  Answer list = Call("GET", "/api/clusters");
  ASSERT_EQ(list.body.value("code", 0), 1) << list.body;
  // bad is left out of both total and list, so total counts only readable clusters.
  EXPECT_EQ(list.body["data"]["total"], 1);
  ASSERT_EQ(list.body["data"]["list"].size(), 1u) << list.body;
  EXPECT_EQ(list.body["data"]["list"][0]["cluster_name"], "c1");

  // Each refusal for bad opens with the cluster's name, its file's path and this code; the parse
  // detail that follows is not compared.
  const std::string named = "cluster \"bad\", " + broken.string() + ": [HALYX-50102] ";
  // Every route here needs the topology, so each one is refused the same way. That includes the
  // uninstall, which asks to delete data.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/config", ""},
           {"GET", "/state", ""},
           {"PUT", "/start", ""},
           {"PUT", "/restart?host=10.250.0.12", ""},
           {"DELETE", "/uninstall", R"({"delete_data":true})"}}) {
    SCOPED_TRACE(method + " " + path);
    Answer a = Call(method, "/api/clusters/bad" + path, body);
    EXPECT_EQ(a.body.value("code", 0), 2) << a.body;
    EXPECT_EQ(a.body.value("error", "").substr(0, named.size()), named) << a.body;
  }
  // The refused uninstall deleted nothing.
  EXPECT_TRUE(fs::exists(broken));
  Answer removed = Call("DELETE", "/api/clusters/bad/metadata");
  // Removing the metadata does not need the topology: bad's directory goes, and c1 stays.
  EXPECT_EQ(removed.body, (Json{{"code", 1}, {"error", ""}, {"data", Json::object()}}));
  EXPECT_FALSE(fs::exists(home_ / "data" / "bad"));
  EXPECT_TRUE(fs::exists(home_ / "data" / "c1" / "topology.yml"));

  // No cluster, but records to forget: they go, once.
  EXPECT_EQ(Call("GET", "/api/clusters/gone/deploystatus").body.value("code", 0), 1);
  Answer forgot = Call("DELETE", "/api/clusters/gone/metadata");
  EXPECT_EQ(forgot.body.value("code", 0), 1) << forgot.body;
  EXPECT_EQ(Call("GET", "/api/clusters/gone/deploystatus").body.value("error", ""), "not exist");
  EXPECT_EQ(Call("GET", "/api/clusters/gone/deployform").body["data"], "");
  // The first removal forgot both records, so nothing is left under gone and a second removal is
  // refused as not found.
  Answer again = Call("DELETE", "/api/clusters/gone/metadata");
  EXPECT_EQ(again.body.value("code", 0), 2) << again.body;
  EXPECT_EQ(again.body.value("error", ""), "[HALYX-50209] not found cluster 'gone'");
  EXPECT_TRUE(daemon_->Running());
}

// The form of a name that can be no cluster's is the form of one never created: none.
TEST_F(ClusterAPITest, DeployFormOfAnUnusableNameIsEmpty) {
  Start();
  // An encoded blank and semicolon, 256 bytes, an encoded dot-dot, and a name never created: all
  // get the same empty answer.
  for (const std::string& name : {std::string("a%20b%3B"), std::string(256, 'n'),
                                  std::string("%2E%2E"), std::string("never")}) {
    SCOPED_TRACE(name);
    Answer a = Call("GET", "/api/clusters/" + name + "/deployform");
    EXPECT_EQ(a.body, (Json{{"code", 1}, {"error", ""}, {"data", ""}}));
  }
}

// A create of a stored name is refused; when that name's install failed, the refusal says
// what can work, by what its hosts hold: an override where the install changed no host or was
// rolled back; stop and uninstall first where they hold an install of it; nothing after a
// refused override of an installed cluster.
TEST_F(ClusterAPITest, StoredNameRefusalTellsHowToRetryAFailedInstall) {
  // The hint for a failed install that left no install of it on the hosts.
  const std::string override = " (its install failed; a create with ?override=true retries it)";
  // The hint for a failed install whose hosts still hold what it made.
  const std::string uninstall =
      " (its hosts hold what an install of it made: stop the cluster and uninstall it with "
      "delete_data and delete_user, then create it again)";
  // Records of host changes: of an installed cluster, of a rolled-back or refused install.
  const std::string installed =
      "hosts:\n  10.250.0.11:\n    nodes: [omm]\n    users: [omm]\n    dirs: [/opt/halyx/app]\n";
  const std::string undone = "hosts:\n  10.250.0.11:\n    nodes: [omm]\n    users: []\n";
  const std::string unchanged = "hosts: {}\n";
  // Builds a stored "failed" status with the given error text.
  auto failed = [](const std::string& error) {
    return Json{{"status", "failed"}, {"log", ""}, {"error", error}}.dump();
  };
  const std::string launch =
      "the launch failed and is not rolled back, so the set-up stays on the hosts (...): x";
  // The error text of an override that was refused before any host changed.
  const std::string refused =
      "override refused before any host was changed; cluster \"c\" is kept as it was: [HALYX-4013] "
      "[HOST:10.250.0.11] port 26000 already in use (db_port)";
  // Per the table, the hint follows both the error and the record. A rolled-back error still gets
  // the uninstall hint when its record shows an install (overinstc). A refused override gets no
  // hint, unless its record lists no users (refusednc). A success, or no status at all, gets no
  // hint.
  struct Case {
    const char* name;
    std::string status;  // the stored deploy status, "" for none
    std::string record;  // host_changes.yml, "" for none
    std::string hint;    // after the code's text
  } cases[] = {
      {"failedc", failed("setup db failed"), "", override},
      {"rolledc", failed("setup db failed: 10.250.0.11/omm: t: e; rolled back: ..."), undone,
       override},
      {"prechkc", failed("[HALYX-4013] [HOST:10.250.0.11] port 26000 already in use"), unchanged,
       override},
      {"launchc", failed(launch), installed, uninstall},
      {"launchoc", failed(launch), "", uninstall},
      {"overinstc", failed("setup db failed: 10.250.0.11/omm: t: e; rolled back: ..."), installed,
       uninstall},
      {"refusedc", failed(refused), installed, ""},
      {"refusedoc", failed(refused), "", ""},
      {"refusednc", failed(refused), undone, override},
      {"donec", R"({"status":"success","log":"","error":""})", installed, ""},
      {"nonec", "", "", ""},
  };
  {
    storage::LMDBStore store([this] { return home_.string(); });
    ASSERT_TRUE(store.Init(Context::Background()).ok());
    for (const Case& c : cases) {
      // StoreCluster creates the cluster's directory, so it must run before host_changes.yml is
      // written into it.
      StoreCluster(home_, c.name, 1700000000);
      if (!c.record.empty())
        std::ofstream(home_ / "data" / c.name / "host_changes.yml") << c.record;
      if (!c.status.empty()) {
        // Statuses go into the store under "/<name>/deploystatus"; cases whose status is empty
        // store none.
        ASSERT_TRUE(store.Set("/" + std::string(c.name) + "/deploystatus", c.status).ok());
      }
    }
    store.Close();
  }
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A create without override, so each stored name is refused and its hint is compared as the
    // whole error.
    Answer a = Call("POST", "/api/clusters", CreateBody(c.name).dump());
    EXPECT_EQ(a.body.value("code", 0), 2) << a.body;
    EXPECT_EQ(a.body.value("error", ""),
              "[HALYX-4012] cluster name '" + std::string(c.name) + "' already exist" + c.hint);
  }
}

TEST_F(ClusterAPITest, ServiceRoutes) {
  StoreCluster(home_, "c1", 1700000000);
  Start();
  // Each candidate is keyed by its product_name and lists its versions as an array.
  Answer cand = Call("GET", "/api/candidate");
  ASSERT_EQ(cand.body.value("code", 0), 1);
  ASSERT_TRUE(cand.body["data"].is_object());
  ASSERT_FALSE(cand.body["data"].empty());
  for (const auto& [name, type] : cand.body["data"].items()) {
    EXPECT_EQ(type["product_name"], name);
    EXPECT_TRUE(type["versions"].is_array());
  }
  // Of the two keys, only the lowercase "text" is encrypted; the answer decrypts to its value.
  Answer enc = Call("POST", "/api/encrypt", R"({"TEXT":"first","text":"Secret_1"})");
  ASSERT_EQ(enc.body.value("code", 0), 1) << enc.body;
  std::string cipher = enc.body["data"]["cipher"];
  EXPECT_EQ(*encrypt::Decrypt(cipher), "Secret_1");
  // Encrypting a cipher returns that same cipher, so a value already encrypted is not encrypted
  // twice.
  EXPECT_EQ(Call("POST", "/api/encrypt", Json{{"text", cipher}}.dump()).body["data"]["cipher"],
            cipher);
  // An empty text gives an empty cipher.
  EXPECT_EQ(Call("POST", "/api/encrypt", R"({"text":""})").body["data"]["cipher"], "");
  // A text is encrypted straight into its answer: the answer is still the envelope, byte for
  // byte, and its value decrypts to the text as read (escapes undone, invalid bytes replaced).
  std::string replaced;
  // One U+FFFD for each 0xff byte sent below.
  for (int i = 0; i < 100001; ++i) replaced += "\uFFFD";
  struct Row {
    std::string in_body, plain;
  } rows[] = {{std::string(300000, 'q'), std::string(300000, 'q')},
              {std::string(100001, '\xff'), replaced},
              {R"(a\"b\\c\u0001)", "a\"b\\c\x01"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plain.substr(0, 10));
    // Fetch is used so the raw bytes of the answer can be checked, not just the parsed JSON.
    auto r =
        Fetch(port_, "POST", "/api/encrypt", kApp, "{\"text\":\"" + row.in_body + "\"}", 60000);
    ASSERT_EQ(r.status, 200);
    // The envelope must begin with exactly these bytes. The cipher then lies between them and the
    // closing three bytes, so its length is body size minus head size minus 3.
    const std::string head = R"({"code":1,"error":"","data":{"cipher":")";
    ASSERT_EQ(r.body.substr(0, head.size()), head) << r.body.substr(0, 100);
    ASSERT_EQ(r.body.substr(r.body.size() - 3), "\"}}");
    auto plain = encrypt::Decrypt(r.body.substr(head.size(), r.body.size() - head.size() - 3));
    // ok() is checked first, so the dereference below only runs on a decrypted value.
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    // The plain texts are compared with == so that a failure prints two sizes instead of 300000
    // bytes.
    EXPECT_TRUE(*plain == row.plain) << plain->size() << " bytes, want " << row.plain.size();
  }
  Answer ver = Call("GET", "/api/version");
  EXPECT_EQ(ver.body.value("code", 0), 1);
  for (const char* key : {"version", "commit", "build_time"})
    EXPECT_TRUE(ver.body["data"][key].is_string()) << key;
  Answer cfg = Call("GET", "/api/clusters/c1/config");
  ASSERT_EQ(cfg.body.value("code", 0), 1) << cfg.body;
  EXPECT_EQ(cfg.body["data"]["global"]["cluster_name"], "c1");
  // rfind(prefix, 0) == 0 is a prefix test. The password is served as stored, encrypted, not in
  // plain text.
  EXPECT_EQ(cfg.body["data"]["global"]["db_password"].get<std::string>().rfind("hLx6", 0), 0u);
  // No version record: a work failure, not a crash.
  EXPECT_EQ(Call("GET", "/api/clusters/c1/version").body.value("code", 0), 3);
  // Removing the metadata deletes c1's directory, which leaves the list empty.
  Answer meta = Call("DELETE", "/api/clusters/c1/metadata");
  EXPECT_EQ(meta.body.value("code", 0), 1) << meta.body;
  EXPECT_FALSE(fs::exists(home_ / "data" / "c1"));
  EXPECT_EQ(Call("GET", "/api/clusters").body["data"]["total"], 0);
}

// An install that cannot start (the service's own machine refuses every command) ends as a
// stored "failed" status whose texts carry no password, and the name is free again.
TEST_F(ClusterAPITest, FailedInstallIsStoredWithoutSecrets) {
  Start();
  // The body is kept so the same create can be sent again below.
  std::string body = CreateBody("c4", "", "127.0.0.1").dump();
  Answer a = Call("POST", "/api/clusters", body);
  ASSERT_NE(a.body.value("code", 0), 2) << a.body;
  Json status = AwaitInstallEnd("c4");
  // The deploystatus answer itself succeeds; the failure is carried in data.status.
  ASSERT_EQ(status.value("code", 0), 1) << status;
  EXPECT_EQ(status["data"]["status"], "failed") << status;
  EXPECT_FALSE(status["data"]["error"].get<std::string>().empty()) << status;
  // When the create answers code 3 itself, its error must be the same text that was stored as the
  // install's error.
  if (a.body.value("code", 0) == 3) {
    EXPECT_EQ(a.body["error"], status["data"]["error"]);
  }
  // Both answers are searched together, so a password in either one fails the test.
  std::string served = status.dump() + a.body.dump();
  for (const char* secret : {"User_pw1!plain", "Db_pw123!plain", "Ssh_pw1!plain", "Jump_pw!plain"})
    EXPECT_EQ(served.find(secret), std::string::npos) << secret << " in " << served;
  // The first create has released its claim on the name (AwaitInstallEnd fails the test
  // otherwise): a second one is not refused as running.
  Answer again = Call("POST", "/api/clusters?override=true", body);
  // The retry must not be refused as already existing. Whatever else it answers is not checked.
  EXPECT_NE(again.body.value("error", ""), "[HALYX-4012] cluster name 'c4' already exist");
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace halyx

namespace halyx {
namespace {

// A TCP port on `ip` that refuses connections for as long as the returned socket is open: it
// is bound and never listened on.
std::pair<int, int> RefusingPort(const char* ip) {
  // Binds to port 0 on ip and never listens, so the kernel picks a free port, and connections to
  // it are refused while fd stays open. It returns the fd with port 0 on failure. The caller
  // closes the fd.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  // getsockname needs the length of the address buffer and may write the actual length back.
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {fd, 0};
  }
  // The port is returned in host byte order.
  return {fd, ntohs(a.sin_port)};
}

// A host check whose host refuses the SSH connection answers the run's error together with the
// log that explains it, every password masked.
TEST_F(ClusterAPITest, CheckOSOfAnUnreachableHostExplainsItself) {
  auto [fd, port] = RefusingPort("127.0.0.2");
  ASSERT_NE(port, 0) << std::strerror(errno);
  Start();
  Json config = CreateBody("c5", "", "127.0.0.2")["config"];
  // The proxy is removed so that SSH goes straight to the refusing port instead of through a jump
  // host.
  config["global"]["ssh_option"].erase("proxy");
  config["global"]["ssh_option"]["port"] = port;
  Answer a = Call("POST", "/api/clusters/checkos", config.dump());
  ::close(fd);
  EXPECT_EQ(a.status, 200);
  // The check's failure is answered inside the envelope, with HTTP 200 and code 2.
  EXPECT_EQ(a.body.value("code", 0), 2) << a.body;
  const std::string error = a.body.value("error", "");
  EXPECT_NE(error.find("127.0.0.2"), std::string::npos) << a.body;
  ASSERT_TRUE(a.body["data"].is_object()) << a.body;
  const std::string detail = a.body["data"].value("detail", "");
  EXPECT_NE(detail.find("prepare the host check: "), std::string::npos) << a.body;
  // The log in detail contains the exact error text, so the error can be traced in it.
  EXPECT_NE(detail.find(error), std::string::npos) << "the log names the error: " << a.body;
  for (const char* secret : {"User_pw1!plain", "Db_pw123!plain", "Ssh_pw1!plain"})
    EXPECT_EQ(a.body.dump().find(secret), std::string::npos) << secret << " in " << a.body;
  EXPECT_TRUE(daemon_->Running());
}

// The largest form a real user sends passes every bound of the body and every check: the
// create goes as far as the hosts (whose jump host refuses the connection) with its form
// stored, and so does the host check of its configuration.
TEST_F(ClusterAPITest, TheLargestRealFormPassesTheBodyBounds) {
  // The refusing port stands in the way of the jump host of the largest form.
  auto [fd, port] = RefusingPort("127.0.0.1");
  ASSERT_NE(port, 0) << std::strerror(errno);
  Start();
  const Json body = LargestCreateBody("big", port);
  Answer a = Call("POST", "/api/clusters", body.dump());
  // Past every check of the request: submitted, or stopped where the install meets the hosts.
  const int64_t code = a.body.value("code", int64_t{0});
  // Code 3 counts only when it failed connecting to the jump host, that is, after every check of
  // the request had passed.
  const bool at_hosts = code == 3 && a.body.value("error", "").find("SSHConnectError: jump host") !=
                                         std::string::npos;
  EXPECT_TRUE(code == 1 || at_hosts) << a.body.dump().substr(0, 500);
  // The form is stored in both cases, so it is read back and its size checked.
  Answer form = Call("GET", "/api/clusters/big/deployform");
  const Json stored = Json::parse(form.body.value("data", ""), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << form.body;
  EXPECT_EQ(stored["config"]["db_servers"].size(), 8u);
  // The eighth server's db_conf keeps all 200 of its entries.
  EXPECT_EQ(stored["config"]["db_servers"][7]["db_conf"].size(), 200u);
  // A name different from the create above, so the host check is run for the largest
  // configuration.
  Json config = LargestCreateBody("big2", port)["config"];
  Answer check = Call("POST", "/api/clusters/checkos", config.dump());
  ::close(fd);
  EXPECT_EQ(check.body.value("code", 0), 2) << check.body;
  // The host check also reaches the hosts: its detail carries the log opened by "prepare the host
  // check: ".
  EXPECT_NE(check.body["data"].value("detail", "").find("prepare the host check: "),
            std::string::npos)
      << check.body.dump().substr(0, 500);
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace halyx
