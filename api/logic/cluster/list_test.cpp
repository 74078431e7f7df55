// The cluster list keeps what it read of each topology file while the file is unchanged;
// its answers must be those of reading every stored configuration afresh, and every change
// to the stored clusters must show at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/logic/cluster/cluster.h"
#include "api/storage/lmdb.h"
#include "internal/errx/gofmt.h"
#include "internal/logger/logger.h"
#include "internal/metadata/metadata.h"
#include "test/testing/testing.h"

namespace halyx::logic {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The list as read from every stored configuration on each call: what the list answered
// before it kept anything between calls.
Result<Json> Reference(const std::string& order, uint64_t page, uint64_t page_size) {
  auto all = metadata::GetAllClusters();
  if (!all.ok()) return all.error();
  std::vector<ListItem> items;
  for (const auto& [name, cfg] : *all) {
    ListItem item;
    item.ClusterName = name;
    for (const auto& s : cfg.DBServers) item.Instances.push_back({s->Host, s->DBPort, s->Role});
    item.User = cfg.Global->User;
    item.EnableCM = cfg.Global->EnableCM;
    item.CreateTime = cfg.CreateTime;
    item.Comment = cfg.Comment;
    items.push_back(std::move(item));
  }
  if (order == "name") {
    std::sort(items.begin(), items.end(),
              [](const ListItem& a, const ListItem& b) { return a.ClusterName > b.ClusterName; });
  } else if (order == "time") {
    auto instant = [](const v1::Time& t) { return std::pair(t.UnixSeconds, t.Nanos); };
    std::sort(items.begin(), items.end(), [&](const ListItem& a, const ListItem& b) {
      return instant(a.CreateTime) > instant(b.CreateTime);
    });
  }
  Json list = Json::array();
  for (uint64_t i = (page - 1) * page_size; i < std::min<uint64_t>(items.size(), page * page_size);
       ++i) {
    ListItem& item = items[i];
    auto v = metadata::GetVersion(item.ClusterName);
    item.DBVersion =
        v.ok() ? Sprintf("%s %s (build %s)", v->Vendor, v->Version, v->CommitID) : "unknow";
    auto status = GetDeployStatus(item.ClusterName);
    if (status.ok()) item.Status = *status;
    list.push_back(item.ToJSON());
  }
  return Json{{"total", items.size()}, {"list", std::move(list)}};
}

Result<Json> Listed(const std::string& order, uint64_t page, uint64_t page_size) {
  auto got = List(order, page, page_size);
  if (!got.ok()) return got.error();
  Json list = Json::array();
  for (const auto& item : got->Items) list.push_back(item.ToJSON());
  return Json{{"total", got->Total}, {"list", std::move(list)}};
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HALYX_HOME", home_.path().c_str(), 1);
    unsetenv("HALYX_DATA_DIR");
    ASSERT_OK(metadata::InitMetadata());
    store_ = std::make_shared<storage::LMDBStore>([this] { return home_.path(); });
    ASSERT_OK(store_->Init(Context::Background()));
    SetStore(store_);
  }
  void TearDown() override {
    SetStore(nullptr);
    store_->Close();
  }

  // A topology as the metadata store writes it, with a chosen creation time.
  void Store(const std::string& name, int64_t created, const std::string& comment = "c") {
    v1::Config c;
    c.Global = std::make_shared<v1::Global>();
    c.Global->ClusterName = name;
    c.Global->User = "omm";
    c.Global->EnableCM = created % 2 == 0;
    for (const char* role : {"primary", "standby"}) {
      auto s = std::make_shared<v1::DBServer>();
      s->Host = "10.250.0." + std::to_string(11 + (created % 7));
      s->DBPort = 26000 + created % 3;
      s->Role = role;
      c.DBServers.push_back(s);
    }
    c.CreateTime.UnixSeconds = created;
    c.Comment = comment;
    fs::path dir = fs::path(home_.path()) / "data" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "topology.yml", std::ios::trunc) << *v1::DumpYAML(c);
  }

  fs::path Topology(const std::string& name) const {
    return fs::path(home_.path()) / "data" / name / "topology.yml";
  }

  // Every order and a spread of pages, against the reference.
  void ExpectSameAnswers() {
    const std::vector<std::pair<uint64_t, uint64_t>> pages = {
        {1, 5}, {2, 5}, {3, 5}, {7, 5}, {9, 5}, {2, 7}, {1, 1000}, {1, 0}, {0, 5}};
    for (const char* order : {"time", "name", "other"}) {
      for (auto [page, size] : pages) {
        SCOPED_TRACE(Sprintf("order %s, page %d of %d", order, page, size));
        auto got = Listed(order, page, size);
        ASSERT_OK(got);
        if (page == 0 || size == 0) {
          EXPECT_TRUE((*got)["list"].empty()) << *got;
          continue;
        }
        auto want = Reference(order, page, size);
        ASSERT_OK(want);
        EXPECT_EQ(*got, *want);
      }
    }
  }

  // Past the window in which a just-written file is read again on every call, so that
  // what follows runs against kept entries.
  static void LetFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

  testing::ScopedTempDir home_;
  testing::ScopedEnv env_home_{"HALYX_HOME"};
  testing::ScopedEnv env_data_{"HALYX_DATA_DIR"};
  std::shared_ptr<storage::LMDBStore> store_;
};

TEST_F(ListTest, KeptEntriesGiveTheAnswersOfAFreshRead) {
  // Equal creation times in groups of three, so the order among equal keys counts too.
  for (int i = 0; i < 40; ++i) Store(Sprintf("c%02d", (i * 17) % 40), 1700000000 + i / 3);
  for (int i = 0; i < 40; i += 4) {
    ASSERT_OK(metadata::SaveVersion(Sprintf("c%02d", i), {"vorelin", "3.0.3", "92", "ab"}));
  }
  // Entries of the data directory that are no stored cluster.
  Store("bad name", 1800000000);
  fs::create_directories(fs::path(home_.path()) / "data" / "no-topology");
  std::ofstream(fs::path(home_.path()) / "data" / "plain-file") << "x";
  ASSERT_OK(store_->Set("/c01/deploystatus", R"({"status":"success","log":"l","error":""})"));
  ASSERT_OK(store_->Set("/c02/deploystatus", R"({"status":"deploying","log":"l","error":""})"));
  {
    SCOPED_TRACE("files just written");
    ExpectSameAnswers();
  }
  LetFilesSettle();
  {
    SCOPED_TRACE("first read of settled files");
    ExpectSameAnswers();
  }
  {
    SCOPED_TRACE("kept entries");
    ExpectSameAnswers();
  }
}

TEST_F(ListTest, ChangesToKeptClustersShowAtOnce) {
  for (int i = 0; i < 12; ++i) Store(Sprintf("c%02d", i), 1700000000 + i * 60);
  LetFilesSettle();
  ASSERT_OK(Listed("time", 1, 100));  // keeps every entry

  struct Row {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"saved by the metadata store (a new file renamed over the old)",
       [&] {
         auto cfg = metadata::GetConfig("c03");
         ASSERT_OK(cfg);
         cfg->Comment = "saved again";
         ASSERT_OK(metadata::SaveConfig(&*cfg));
       }},
      {"rewritten in place with the same size",
       [&] {
         uintmax_t size = fs::file_size(Topology("c05"));
         Store("c05", 1700000000 + 5 * 60, "d");
         ASSERT_EQ(fs::file_size(Topology("c05")), size);
       }},
      {"created time moved back", [&] { Store("c11", 1600000000); }},
      {"removed", [&] { ASSERT_OK(metadata::Remove("c07")); }},
      {"added", [&] { Store("c20", 1800000000); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    ExpectSameAnswers();
  }
  auto by_time = Listed("time", 1, 100);
  ASSERT_OK(by_time);
  const Json& list = (*by_time)["list"];
  EXPECT_EQ((*by_time)["total"], 12);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front()["cluster_name"], "c20");
  EXPECT_EQ(list.back()["cluster_name"], "c11");
  for (const auto& item : list) {
    EXPECT_NE(item["cluster_name"], "c07");
    if (item["cluster_name"] == "c03") {
      EXPECT_EQ(item["comment"], "saved again");
    } else if (item["cluster_name"] == "c05") {
      EXPECT_EQ(item["comment"], "d");
    }
  }
}

// A topology that no longer decodes, kept before or never read, leaves the list to the
// others; the log says which cluster was left out and why.
TEST_F(ListTest, AnUnreadableTopologyIsLeftOutAndLogged) {
  const std::string log = home_.Join("process.log");
  ASSERT_OK(logger::InitLogger(log, "info", "text", true, ""));
  for (int i = 0; i < 4; ++i) Store(Sprintf("c%02d", i), 1700000000 + i * 60);
  LetFilesSettle();
  ASSERT_OK(Listed("time", 1, 100));  // keeps every entry
  std::ofstream(Topology("c01"), std::ios::trunc) << "global: [\n";
  fs::create_directories(Topology("new").parent_path());
  std::ofstream(Topology("new")) << "db_servers: 5\n";
  auto got = Listed("time", 1, 100);
  ASSERT_OK(got);
  EXPECT_EQ((*got)["total"], 3);
  std::vector<std::string> names;
  for (const auto& item : (*got)["list"]) names.push_back(item["cluster_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"c03", "c02", "c00"}));
  logger::Flush();
  const std::string logged = testing::ReadFile(log);
  for (const std::string name : {"c01", "new"}) {
    SCOPED_TRACE(name);
    const std::string why = Sprintf("cluster %q, %s: [HALYX-50102]", name, Topology(name).string());
    EXPECT_NE(logged.find(why), std::string::npos) << logged;
  }
  EXPECT_NE(logged.find("left out a stored cluster whose configuration cannot be read"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace halyx::logic
