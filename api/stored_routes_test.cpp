// The real routes over a stored cluster: removals while its install runs, and a full store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "api/logic/cluster/cluster.h"
#include "api/server_fixture_test.h"
#include "api/storage/lmdb.h"
#include "internal/config/v1/config.h"
#include "internal/metadata/metadata.h"

namespace halyx::api {
namespace {

using servertest::kApp;
using servertest::ServerTest;
using testing::Fetch;
using testing::Reply;

// The real routes over a metadata home that holds the cluster c1.
class StoredClusterTest : public ServerTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyx-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HALYX_HOME", home_.c_str(), 1);
    ::unsetenv("HALYX_DATA_DIR");
    ASSERT_TRUE(metadata::InitMetadata().ok());
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = "c1";
    c.Global->User = "omm";
    auto server = std::make_shared<v1::DBServer>();
    server->Host = "10.250.0.11";
    server->DBPort = 26000;
    server->Role = "primary";
    c.DBServers.push_back(server);
    std::filesystem::create_directories(home_ + "/data/c1");
    std::ofstream(home_ + "/data/c1/topology.yml") << *v1::DumpYAML(c);
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::filesystem::remove_all(home_);
  }
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    Reply r = Fetch(port_, method, path, kApp, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::string home_;
};

// While an install of a name runs, its uninstall and the removal of its metadata are
// refused as requests: the install would go on under them and leave a cluster no route
// reaches.
TEST_F(StoredClusterTest, RemovalsWaitForTheInstall) {
  ASSERT_TRUE(logic::ClaimCreate("c1"));
  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, std::string>{
            "DELETE", "/api/clusters/c1/uninstall", R"({"delete_data":true,"delete_user":true})"},
        {"DELETE", "/api/clusters/c1/metadata", ""}}) {
    SCOPED_TRACE(path);
    nlohmann::json a = Call(method, path, body);
    EXPECT_EQ(a.value("code", 0), 2) << a;
    EXPECT_EQ(a.value("error", ""),
              "cluster \"c1\": an install is running, try again once it has ended");
  }
  EXPECT_TRUE(std::filesystem::exists(home_ + "/data/c1/topology.yml"));
  logic::ReleaseCreate("c1");
  EXPECT_EQ(Call("DELETE", "/api/clusters/c1/metadata").value("code", 0), 1);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/data/c1"));
}

// The routes over a store that is full: a create answers code 3 saying so, and the routes
// that read or act on stored clusters go on working.
class FullStoreTest : public StoredClusterTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halyx-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    store_dir_ = tmpl;
    store_ = std::make_shared<storage::LMDBStore>([d = store_dir_] { return d; }, size_t{1} << 20);
    ASSERT_TRUE(store_->Init(Context::Background()).ok());
    ASSERT_TRUE(
        store_->Set("/c1/deploystatus", R"({"status":"success","log":"","error":""})").ok());
    ASSERT_TRUE(store_->Set("/c1/deployform", R"({"config":null})").ok());
    // Filled to the last page: large records first, then ever smaller ones, under keys that
    // are no name's record, so that nothing makes room by dropping them.
    int records = 0;
    for (size_t size = 32 * 1024; size >= 16; size /= 4) {
      const std::string filler(size, 'f');
      while (store_->Set("/filler" + std::to_string(records), filler).ok()) {
        ASSERT_LT(++records, 10000) << "the store never filled";
      }
    }
    logic::SetStore(store_);
    StoredClusterTest::SetUp();
  }
  void TearDown() override {
    StoredClusterTest::TearDown();
    logic::SetStore(nullptr);
    store_->Close();
    std::filesystem::remove_all(store_dir_);
  }

  std::string store_dir_;
  std::shared_ptr<storage::LMDBStore> store_;
};

TEST_F(FullStoreTest, CreateSaysSoAndStoredClustersStayReachable) {
  const nlohmann::json create = {
      {"control", {{"skip_check_os", true}}},
      {"config",
       {{"global",
         {{"cluster_name", "c2"},
          {"user", "omm"},
          {"user_password", "User_pw1!plain"},
          {"db_password", "Db_pw123!plain"},
          {"base_dir", "/opt/halyx"}}},
        {"db_servers", {{{"host", "10.250.0.12"}, {"db_port", 26000}, {"role", "primary"}}}}}}};
  nlohmann::json refused = Call("POST", "/api/clusters", create.dump());
  EXPECT_EQ(refused.value("code", 0), 3) << refused;
  EXPECT_NE(refused.value("error", "").find("the store is full"), std::string::npos) << refused;

  struct Row {
    std::string method, path, body;
  } rows[] = {
      {"GET", "/api/clusters", ""},
      {"GET", "/api/clusters/c1/config", ""},
      {"GET", "/api/clusters/c1/deploystatus", ""},
      {"GET", "/api/clusters/c1/deployform", ""},
      {"DELETE", "/api/clusters/c1/metadata", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    nlohmann::json a = Call(row.method, row.path, row.body);
    EXPECT_EQ(a.value("code", 0), 1) << a;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/data/c1"));
  // Its records went with its metadata, also from a full store.
  for (const char* key : {"/c1/deploystatus", "/c1/deployform"}) {
    EXPECT_EQ(store_->Get(key).value_or("?"), "") << key;
  }
  EXPECT_EQ(Call("GET", "/api/clusters/c1/deploystatus").value("error", ""), "not exist");
}

}  // namespace
}  // namespace halyx::api
