// The cluster routes at the service's limits, against the real halyxd: oversized and deep
// bodies, the open-file limit, a damaged store, clients that go away and large invalid text.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/handler/cluster_fixture_test.h"

namespace halyx {
namespace {

using namespace apitest;

// A configuration value longer than 64 KiB, or a form larger than 1 MiB, is refused with
// code 2 naming the field, before anything is stored: the name keeps no form, no status and
// no metadata.
TEST_F(ClusterAPITest, OversizedConfigurationsAreRefusedBeforeAnythingIsStored) {
  Start();
  const std::string value(64 * 1024 + 1, 'v');
  auto with_conf = [](const std::string& name, Json conf) {
    Json body = CreateBody(name);
    body["config"]["db_servers"][0]["db_conf"] = std::move(conf);
    return body;
  };
  Json many = Json::object();
  for (int i = 0; i < 20; ++i) many["p" + std::to_string(i)] = std::string(60 * 1024, 'x');
  Json long_pkg = CreateBody("c4");
  long_pkg["control"]["pkg"] = "/" + value;
  struct Row {
    const char* name;
    std::string path;
    Json body;
    std::string error_prefix;
  } rows[] = {
      {"create: long value", "/api/clusters", with_conf("c1", {{"shared_buffers", value}}),
       "config.db_servers[0].db_conf.shared_buffers: a value of 65537 bytes"},
      {"create: long key", "/api/clusters", with_conf("c2", {{value, "1"}}),
       "config.db_servers[0].db_conf: a key of 65537 bytes"},
      {"create: large form", "/api/clusters", with_conf("c3", many),
       "config.db_servers[0].db_conf: "},
      {"create: long control text", "/api/clusters", long_pkg,
       "control.pkg: a value of 65538 bytes"},
      {"checkos: long value", "/api/clusters/checkos",
       with_conf("c5", {{"shared_buffers", value}})["config"],
       "db_servers[0].db_conf.shared_buffers: a value of 65537 bytes"},
      {"checkos: large form", "/api/clusters/checkos", with_conf("c6", many)["config"],
       "db_servers[0].db_conf: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Call("POST", row.path, row.body.dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.value("code", 0), 2) << a.body.dump().substr(0, 300);
    const std::string error = a.body.value("error", "");
    EXPECT_EQ(error.substr(0, row.error_prefix.size()), row.error_prefix) << error.substr(0, 300);
  }
  for (const char* name : {"c1", "c2", "c3", "c4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deployform").body,
              (Json{{"code", 1}, {"error", ""}, {"data", ""}}));
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deploystatus").body["error"],
              "not exist");
  }
  EXPECT_FALSE(fs::exists(home_ / "data") && !fs::is_empty(home_ / "data"));
}

// `head`, then `item(0)`, `item(1)`, ... separated by commas until the body is at least
// `bytes` long with `tail`, then `tail`.
std::string FillTo(const std::string& head, const std::function<std::string(size_t)>& item,
                   const std::string& tail, size_t bytes) {
  std::string body = head;
  for (size_t i = 0; body.size() + tail.size() < bytes; ++i) (body += i ? "," : "") += item(i);
  return body + tail;
}

// `item` `n` times.
std::string Repeated(const std::string& head, const std::string& item, size_t n,
                     const std::string& tail) {
  std::string body = head;
  for (size_t i = 0; i < n; ++i) (body += i ? "," : "") += item;
  return body + tail;
}

// Bodies whose JSON costs far more than their size once read (lists of empty servers, of
// empty values, maps of tiny entries) are refused by their count with code 2 naming the list
// or the body and the limit, before any server record is made and before anything is
// stored; the name keeps no form, no status and no metadata.
TEST_F(ClusterAPITest, BodiesOfManySmallValuesAreRefusedByTheirCount) {
  StoreCluster(home_, "c0", 1700000000);
  Start();
  const std::string config = R"({"global":{"cluster_name":"%s"},)";
  auto named = [&](const std::string& name) {
    std::string g = config;
    return g.replace(g.find("%s"), 2, name);
  };
  const std::string many_db =
      "db_servers: 5000 servers, a cluster has at most 9: [HALYX-4033] the number of db "
      "servers should be less than 9";
  // A body of 1 MiB (up to 31 bytes more) may hold 32768 values.
  const size_t mib = size_t{1} << 20;
  auto fill = [&](const std::string& head, const std::string& item, const std::string& tail) {
    return FillTo(
        head, [&](size_t) { return item; }, tail, mib);
  };
  const std::string too_many =
      "parse form failed: body: more than 32768 JSON values, the most a "
      "body of 10485";
  const std::string conf =
      FillTo(R"({"config":)" + named("c5") + R"("db_servers":[{"host":"h","db_conf":{)",
             [](size_t i) { return "\"" + std::to_string(i) + "\":\"\""; }, "}}]}}", mib);
  struct Row {
    const char* name;
    std::string path, body;
    long status;
    std::string error_prefix;
  } rows[] = {
      {"create: ten database servers", "/api/clusters",
       Repeated(R"({"config":)" + named("c1") + R"("db_servers":[)", "{}", 10, "]}}"), 200,
       "db_servers: 10 servers, a cluster has at most 9: [HALYX-4033]"},
      {"create: many empty database servers", "/api/clusters",
       Repeated(R"({"config":)" + named("c2") + R"("db_servers":[)", "{}", 5000, "]}}"), 200,
       many_db},
      {"create: many empty CM servers", "/api/clusters",
       Repeated(R"({"config":)" + named("c3") + R"("db_servers":[{"host":"h"}],"cm_servers":[)",
                "{}", 5000, "]}}"),
       200, "cm_servers: 5000 servers, more than the 64 a configuration may list"},
      {"checkos: many empty database servers", "/api/clusters/checkos",
       Repeated(named("c4") + R"("db_servers":[)", "{}", 5000, "]}"), 200, many_db},
      // A body of 300 KB may hold 16384 values.
      {"create: more empty database servers than values", "/api/clusters",
       Repeated(R"({"config":)" + named("c7") + R"("db_servers":[)", "{}", 100000, "]}}"), 400,
       "parse form failed: body: more than 16384 JSON values, the most a body of 300"},
      {"create: a map of tiny entries", "/api/clusters", conf, 400, too_many},
      {"create: an array of empty arrays", "/api/clusters", fill("[", "[]", "]"), 400, too_many},
      {"checkos: an array of empty strings", "/api/clusters/checkos", fill("[", R"("")", "]"), 400,
       too_many},
      {"create: zeros under an unknown key", "/api/clusters",
       fill(R"({"config":)" + named("c6") + R"("x":[)", "0", "]}}"), 400, too_many},
      {"encrypt: empty arrays beside the text", "/api/encrypt",
       fill(R"({"text":"x","o":[)", "[]", "]}"), 400, too_many.substr(19)},
      {"uninstall: empty arrays beside the switches", "/api/clusters/c0/uninstall",
       fill(R"({"delete_data":true,"o":[)", "[]", "]}"), 400, too_many.substr(19)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a =
        Call(row.path == "/api/clusters/c0/uninstall" ? "DELETE" : "POST", row.path, row.body);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body.value("code", 0), 2) << a.body.dump().substr(0, 300);
    const std::string error = a.body.value("error", "");
    EXPECT_EQ(error.substr(0, row.error_prefix.size()), row.error_prefix) << error.substr(0, 300);
    ASSERT_TRUE(daemon_->Running()) << daemon_->Err();
  }
  for (const char* name : {"c1", "c2", "c3", "c4", "c5", "c6", "c7"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deployform").body,
              (Json{{"code", 1}, {"error", ""}, {"data", ""}}));
    EXPECT_EQ(Call("GET", std::string("/api/clusters/") + name + "/deploystatus").body["error"],
              "not exist");
    EXPECT_FALSE(fs::exists(home_ / "data" / name));
  }
  // The stored cluster the uninstall named is still there.
  EXPECT_EQ(Call("GET", "/api/clusters/c0/config").body.value("code", 0), 1);
}

// The lowest descriptor number that process `pid` has free, once it holds no more sockets
// than its listener (the connections of earlier requests are closed).
int LowestFreeFd(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<int> open;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    open.clear();
    int sockets = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      open.insert(std::stoi(e.path().filename().string()));
      if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++sockets;
    }
    if (sockets <= 1) break;  // the listener alone
  }
  int fd = 0;
  while (open.count(fd) != 0) ++fd;
  return fd;
}

// At the open-file limit the service fails, not the request: code 3 on every route, the
// create's validation and the stored cluster's read included.
TEST_F(ClusterAPITest, OpenFileLimitIsAWorkError) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's runtime opens descriptors of its own while the service answers, so at a
  // limit set to the edge the service cannot answer at all.
  GTEST_SKIP() << "the open-file limit is set to the edge; AddressSanitizer needs more";
#endif
  StoreCluster(home_, "c1", 1700000000);
  Start();
  rlimit saved{};
  ASSERT_EQ(::prlimit(daemon_->Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  struct Row {
    const char* name;
    std::string method, path, body;
  } rows[] = {
      {"create", "POST", "/api/clusters", CreateBody("c2", "", "10.250.0.12").dump()},
      {"config of a stored cluster", "GET", "/api/clusters/c1/config", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One free descriptor: the one the request's connection takes.
    ASSERT_EQ(::prlimit(daemon_->Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(LowestFreeFd(daemon_->Pid()) + 1);
    ASSERT_EQ(::prlimit(daemon_->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    Answer a = Call(row.method, row.path, row.body);
    EXPECT_EQ(a.body.value("code", 0), 3) << a.body;
    EXPECT_NE(a.body.value("error", "").find("open files"), std::string::npos) << a.body;
  }
  ASSERT_EQ(::prlimit(daemon_->Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(Call("GET", "/api/clusters/c1/config").body.value("code", 0), 1);
  EXPECT_TRUE(daemon_->Running());
}

// A body nested too deep is refused while it is read, on every route that reads one, below
// a key as at the top; the service goes on.
TEST_F(ClusterAPITest, DeepBodiesAreRefused) {
  StoreCluster(home_, "c1", 1700000000);
  Start();
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/encrypt", R"({"text":"x","o":)" + deep + "}"},
           {"POST", "/api/clusters",
            R"({"config":{"global":{"cluster_name":"n"}},"o":)" + deep + "}"},
           {"POST", "/api/clusters/checkos", R"({"global":{"cluster_name":"n"},"o":)" + deep + "}"},
           {"DELETE", "/api/clusters/c1/uninstall", R"({"delete_data":true,"o":)" + deep + "}"},
           {"POST", "/api/encrypt", deep}}) {
    SCOPED_TRACE(path);
    Answer a = Call(method, path, body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.value("code", 0), 2) << a.body;
    EXPECT_NE(a.body.value("error", "").find("nested deeper than 64 levels"), std::string::npos)
        << a.body;
    ASSERT_TRUE(daemon_->Running()) << daemon_->Err();
  }
}

// The store's pages overwritten under the running service: reads and writes through the
// routes answer code 3 saying the store is damaged, the service goes on, and the next start
// refuses the file.
TEST_F(ClusterAPITest, StoreDamagedWhileRunningIsAWorkError) {
  Start();
  const std::string body = CreateBody("c4", "", "127.0.0.1").dump();
  ASSERT_NE(Call("POST", "/api/clusters", body).body.value("code", 0), 2);
  // Over before the pages are overwritten: the override below is then refused by the store,
  // not by the install's claim on the name.
  AwaitInstallEnd("c4");
  // Every page but the two headers.
  const fs::path file = home_ / "halyxd.db";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = fs::file_size(file);
  ASSERT_GT(size, 2 * page);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(2 * page));
    for (size_t at = 2 * page; at < size; ++at) f.put(static_cast<char>(at * 2654435761u >> 13));
  }
  // The status of an install of this process is still served from memory.
  Answer status = Call("GET", "/api/clusters/c4/deploystatus");
  EXPECT_EQ(status.body.value("code", 0), 1) << status.body;
  EXPECT_EQ(status.body["data"].value("status", ""), "failed") << status.body;
  for (const auto& [method, path, req] :
       {std::tuple<std::string, std::string, std::string>{"GET", "/api/clusters/c4/deployform", ""},
        {"POST", "/api/clusters?override=true", body},
        {"POST", "/api/clusters", CreateBody("c5", "", "127.0.0.1").dump()}}) {
    SCOPED_TRACE(method + " " + path);
    Answer a = Call(method, path, req);
    EXPECT_EQ(a.body.value("code", 0), 3) << a.body;
    EXPECT_NE(a.body.value("error", "").find("the store is damaged"), std::string::npos) << a.body;
  }
  ASSERT_TRUE(daemon_->Running());
  Stop();
  Daemon again(home_, {"--port", "0"});
  EXPECT_EQ(again.ExitCode(), 1);
  EXPECT_TRUE(Contains(again.Err(), "the store is damaged")) << again.Err();
}

// A client that ends its sending side right after a large encrypt body: the route gives up
// reading it and answers (a half-closed client still reads) that the client has gone. One
// that waits gets its value.
TEST_F(ClusterAPITest, EncryptGivesUpWhenTheClientHasGone) {
  Start();
  const std::string body = "{\"text\":\"" + std::string(size_t{16} << 20, '\xff') + "\"}";
  const std::string head =
      "POST /api/encrypt HTTP/1.1\r\nHost: x\r\nx-app-name: halyxd-frontend\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  api::testing::RawConn conn(port_, 120);
  ASSERT_TRUE(conn.Send(head + body));
  conn.CloseWrite();
  const std::string answer = conn.ReadAnswer();
  const size_t at = answer.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << answer;
  Json j = Json::parse(answer.substr(at + 4), nullptr, false);
  EXPECT_EQ(j.value("code", 0), 3) << answer.substr(0, 300);
  EXPECT_EQ(j.value("error", ""), "the client has gone: context canceled");
  EXPECT_TRUE(daemon_->Running());
  Answer waited = Call("POST", "/api/encrypt", R"({"text":"Secret_1"})");
  EXPECT_EQ(waited.body.value("code", 0), 1) << waited.body;
}

// A large body of invalid bytes is answered whole: each byte reads as U+FFFD and the answer
// decrypts to all of them. (What one such request costs in memory is the encrypt benchmark's
// figure.)
TEST_F(ClusterAPITest, LargeInvalidTextIsEncryptedWhole) {
  Start();
  const size_t body_size = size_t{8} << 20;
  const std::string body = "{\"text\":\"" + std::string(body_size - 11, '\xff') + "\"}";
  auto r = Fetch(port_, "POST", "/api/encrypt", kApp, body, 120000);
  ASSERT_EQ(r.status, 200);
  Json answer = Json::parse(r.body, nullptr, false);
  ASSERT_EQ(answer.value("code", 0), 1);
  auto plain = encrypt::Decrypt(answer["data"]["cipher"].get<std::string>());
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->size(), 3 * (body_size - 11));
  EXPECT_EQ(plain->substr(0, 6), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace halyx
