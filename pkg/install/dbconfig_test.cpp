// Database parameters: defaults, the memory-scaled recommendation, replication settings and
// access lines.

#include "pkg/install/dbconfig.h"

#include <gtest/gtest.h>

#include "test/testing/capture_logger.h"
#include "test/testing/testing.h"

namespace halyx::install {
namespace {

// Builds a version record with vendor Vorelin and the given version text; the last two fields are
// left empty in every call here.
dbversion::VersionCfg Vorelin(std::string version) {
  return {"Vorelin", std::move(version), "", ""};
}

// So 5242880 below is 5 * 1048576 kB, that is 5 GB.
constexpr int64_t GB = 1024 * 1024;  // in kB

TEST(OptimizeGucTest, MemoryTiers) {
  struct Row {
    int64_t kb;
    std::string max_connections, process_memory, shared_buffers, work_mem, wal_buffers;
  };
  // The rows sit on both sides of the tier edges. 8 GB still gets the 500-connection values while
  // 9 GB gets 1000, and 64 GB keeps 1000 while 65 GB gets 3000. Inside one tier,
  // max_process_memory and shared_buffers still grow with memory: 3GB at 5 GB, 4GB at 8 GB.
  for (const Row& row : std::vector<Row>{
           {5242880, "500", "3GB", "1GB", "16MB", "128MB"},  // 5 GB
           {8 * GB, "500", "4GB", "1GB", "16MB", "128MB"},
           {9 * GB, "1000", "6GB", "1GB", "32MB", "512MB"},
           {64 * GB, "1000", "44GB", "12GB", "32MB", "512MB"},
           {65 * GB, "3000", "52GB", "19GB", "64MB", "1GB"},
       }) {
    SCOPED_TRACE(row.kb);
    testing::CaptureLogger lg;
    auto guc = OptimizeGucFor(row.kb, Vorelin("3.0.3"), lg);
    ASSERT_OK(guc);
    EXPECT_EQ(guc->at("max_connections"), row.max_connections);
    // max_prepared_transactions is expected to equal max_connections in every tier.
    EXPECT_EQ(guc->at("max_prepared_transactions"), row.max_connections);
    EXPECT_EQ(guc->at("max_process_memory"), row.process_memory);
    EXPECT_EQ(guc->at("shared_buffers"), row.shared_buffers);
    EXPECT_EQ(guc->at("work_mem"), row.work_mem);
    EXPECT_EQ(guc->at("wal_buffers"), row.wal_buffers);
    // With a tier chosen, the 3.0.3 profile yields 53 parameters.
    EXPECT_EQ(guc->size(), 53u);
    EXPECT_EQ(guc->at("wal_level"), "logical");
    EXPECT_EQ(guc->at("log_line_prefix"), "'%m %u %d %r %p %S'");
    // An empty value read from the profile must never reach the result, whatever the tier.
    for (const auto& [name, value] : *guc) EXPECT_FALSE(value.empty()) << name;
  }
}

TEST(OptimizeGucTest, SmallHosts) {
  testing::CaptureLogger lg;
  // 4194303 kB is one kB short of 4 GB. The logged figure is whole GB rounded down, so it reads
  // 3GB, and below 4 GB the whole recommendation is an empty map.
  auto small = OptimizeGucFor(4194303, Vorelin("3.0.3"), lg);  // 3 GB
  ASSERT_OK(small);
  EXPECT_TRUE(small->empty());
  ASSERT_EQ(lg.Messages().size(), 1u);
  EXPECT_EQ(lg.Messages()[0], "total memory(3GB) is less than 4GB, use default db config");

  // 4 GB fits no tier: the profile's other values, and no memory parameter written empty or
  // as zero.
  auto four = OptimizeGucFor(4 * GB, Vorelin("3.0.3"), lg);
  ASSERT_OK(four);
  // 46 is the 53 of a tiered host less the seven names checked next, so the rest of the profile
  // still applies at exactly 4 GB.
  EXPECT_EQ(four->size(), 46u);
  for (const char* name : {"max_connections", "shared_buffers", "max_process_memory", "work_mem",
                           "maintenance_work_mem", "wal_buffers", "max_prepared_transactions"}) {
    EXPECT_EQ(four->count(name), 0u) << name;
  }
  for (const auto& [name, value] : *four) EXPECT_FALSE(value.empty()) << name;
}

TEST(OptimizeGucTest, Versions) {
  struct Row {
    dbversion::VersionCfg version;
    size_t size;
    std::string log;  // the one line logged, or a prefix of it
  };
  // A release with no profile of its own (3.0.5) falls back to 3.0.3 and logs that. A version text
  // with the vendor prefix matches without a log. 3.0.0 has a profile with one parameter more. An
  // older release, or another vendor, gets an empty map and a log line rather than an error.
  for (const Row& row : std::vector<Row>{
           {Vorelin("3.0.5"), 53,
            "not found recommended config for version 3.0.5, fallback to use 3.0.3 recommended "
            "config"},
           {Vorelin("Vorelin-3.0.3"), 53, ""},
           {Vorelin("3.0.0"), 54, ""},  // adds enable_resource_track
           {Vorelin("1.9.9"), 0,
            "not found recommended config for version 1.9.9, use dafault db config"},
           {{"openGauss", "3.0.0", "", ""},
            0,
            "not found recommended config for version 3.0.0 of openGauss, use dafault db config"},
       }) {
    SCOPED_TRACE(row.version.Vendor + " " + row.version.Version);
    testing::CaptureLogger lg;
    auto guc = OptimizeGucFor(16 * GB, row.version, lg);
    ASSERT_OK(guc);
    EXPECT_EQ(guc->size(), row.size);
    if (row.log.empty()) {
      EXPECT_TRUE(lg.Messages().empty());
    } else {
      ASSERT_EQ(lg.Messages().size(), 1u);
      // rfind at position 0 returns 0 only when the message starts with row.log, so a row may give
      // just a prefix.
      EXPECT_EQ(lg.Messages()[0].rfind(row.log, 0), 0u) << lg.Messages()[0];
    }
  }
  testing::CaptureLogger lg;
  // A vendor with no profiles at all also answers with an empty map, not an error.
  auto unknown = OptimizeGucFor(16 * GB, {"NoSuchDB", "1.0.0", "", ""}, lg);
  ASSERT_OK(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST(OptimizeGucTest, MemoryFormulas) {
  GucMap guc = {{"a", "TOTAL_MEMORY * 0.25"}, {"b", "(TOTAL_MEMORY+TOTAL_MEMORY)/4"}, {"c", "7"}};
  // The second argument is total memory in GB. 16 GB is 16384 MB, so "TOTAL_MEMORY * 0.25" gives
  // 4096MB and the doubled sum over 4 gives 32768 / 4 = 8192MB. A value without TOTAL_MEMORY, such
  // as "7", stays as it is.
  ASSERT_OK(ExpandMemoryFormulas(guc, 16));
  EXPECT_EQ(guc["a"], "4096MB");
  EXPECT_EQ(guc["b"], "8192MB");
  EXPECT_EQ(guc["c"], "7");

  // Each formula is refused: a zero product, a product under one MB (16384 * 0.00001 is about
  // 0.16), a negative result, a dangling operator and a division by zero.
  for (const char* bad : {"TOTAL_MEMORY * 0", "TOTAL_MEMORY * 0.00001", "0 - TOTAL_MEMORY",
                          "TOTAL_MEMORY *", "TOTAL_MEMORY/0"}) {
    SCOPED_TRACE(bad);
    GucMap g = {{"shared_buffers", bad}};
    Error err = ExpandMemoryFormulas(g, 16);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("shared_buffers"), std::string::npos) << err.Message();
    // The entry must keep its formula text, not a partly written size.
    EXPECT_EQ(g["shared_buffers"].find("MB"), std::string::npos) << "a size was written";
  }
}

TEST(OptimizeGucTest, ProfileReading) {
  // The comment line is skipped, and an empty quoted value is kept as an empty string; the
  // empty-value checks above expect OptimizeGucFor to drop such entries.
  auto ok = ParseProfile("# memory\nshared_buffers: \"\"\nwal_level: \"logical\"\n");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, (GucMap{{"shared_buffers", ""}, {"wal_level", "logical"}}));
  // Each bad profile must fail with a message containing the given text: a repeated key naming
  // both lines, a top-level list, a value that is not text, and a syntax error, for which only the
  // common prefix is fixed.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"wal_level: \"logical\"\nport: \"1\"\nwal_level: \"minimal\"\n",
       "parameter profile: line 3: mapping key \"wal_level\" already defined at line 1"},
      {"- a\n- b\n", "parameter profile is not a mapping"},
      {"a: [1, 2]\n", "every name and value must be a text"},
      {"a: [1, 2\n", "parameter profile: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseProfile(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

// Builds cluster data by hand. Every instance gets HA port 26001 and database port 26000, which is
// why localport and remoteport read 26001 in the expected lines below.
struct Cluster {
  clusterinfo::ClusterInfo info;
  clusterinfo::InstancePtr Add(int64_t id, std::string host, std::string role,
                               std::vector<std::string> ha = {}, std::string upstream = "") {
    auto inst = std::make_shared<clusterinfo::Instance>();
    inst->ID = id;
    inst->DBServer = std::make_shared<v1::DBServer>();
    inst->DBServer->Host = host;
    inst->DBServer->Role = role;
    inst->DBServer->HAIPs = std::move(ha);
    inst->DBServer->HAPort = 26001;
    inst->DBServer->DBPort = 26000;
    inst->DBServer->UpstreamHost = upstream;
    info.Instances.push_back(inst);
    return inst;
  }
};

TEST(ReplConnInfoTest, PeersInIdOrder) {
  Cluster c;
  auto p = c.Add(1, "10.0.0.1", "primary");
  c.Add(3, "10.0.0.3", "standby");
  c.Add(2, "10.0.0.2", "standby");
  GucMap guc = GetReplConnInfoConfig(*p, c.info);
  // Seven slots are written. The slots with no peer hold two single quotes, an empty quoted value.
  ASSERT_EQ(guc.size(), 7u);
  EXPECT_EQ(guc["replconninfo1"],
            "'localhost=10.0.0.1 localport=26001 localheartbeatport=26005 localservice=26004 "
            "remotehost=10.0.0.2 remoteport=26001 remoteheartbeatport=26005 remoteservice=26004'");
  EXPECT_NE(guc["replconninfo2"].find("remotehost=10.0.0.3 "), std::string::npos);
  for (int n = 3; n <= 7; n++) EXPECT_EQ(guc["replconninfo" + std::to_string(n)], "''");
}

TEST(ReplConnInfoTest, CascadeAndSeveralAddresses) {
  Cluster c;
  auto p = c.Add(1, "10.0.0.1", "primary", {"10.1.0.1", "10.2.0.1"});
  auto s = c.Add(2, "10.0.0.2", "standby", {"10.1.0.2", "10.2.0.2"});
  auto cs = c.Add(3, "10.0.0.3", "cascade_standby", {}, "10.0.0.2");

  // Primary and standby each have two HA addresses, so the pair string holds 2 x 2 = 4 entries
  // joined by 3 commas, and the first entry starts right after the opening quote, at index 1.
  const std::string two_by_two = makeReplconninfo(*p, *s);
  EXPECT_EQ(std::count(two_by_two.begin(), two_by_two.end(), ','), 3);
  EXPECT_EQ(two_by_two.find("localhost=10.1.0.1 "), 1u);
  EXPECT_NE(two_by_two.find("localhost=10.2.0.1 localport=26001 localheartbeatport=26005 "
                            "localservice=26004 remotehost=10.2.0.2 "),
            std::string::npos);

  // The cascade standby has no HA address of its own. Its slot 1 names its upstream standby and
  // slot 2 names the primary, each by that peer's first HA address.
  GucMap own = GetReplConnInfoConfig(*cs, c.info);
  EXPECT_NE(own["replconninfo1"].find("remotehost=10.1.0.2 "), std::string::npos);  // upstream
  EXPECT_NE(own["replconninfo2"].find("remotehost=10.1.0.1 "), std::string::npos);  // primary
  EXPECT_EQ(own["replconninfo3"], "''");

  GucMap of_primary = GetReplConnInfoConfig(*p, c.info);
  const std::string to_cascade = of_primary["replconninfo2"];
  EXPECT_NE(to_cascade.find("remotehost=10.0.0.3 "), std::string::npos);
  // Every entry that points at the cascade standby says so.
  EXPECT_EQ(to_cascade,
            "'localhost=10.1.0.1 localport=26001 localheartbeatport=26005 "
            "localservice=26004 remotehost=10.0.0.3 remoteport=26001 "
            "remoteheartbeatport=26005 remoteservice=26004 iscascade=true,"
            "localhost=10.2.0.1 localport=26001 localheartbeatport=26005 "
            "localservice=26004 remotehost=10.0.0.3 remoteport=26001 "
            "remoteheartbeatport=26005 remoteservice=26004 iscascade=true'");
  EXPECT_EQ(of_primary["replconninfo1"].find("iscascade"), std::string::npos);
}

TEST(DefaultsTest, DefaultDNConfigAndHba) {
  Cluster c;
  auto p = c.Add(6001, "10.0.0.1", "primary");
  p->DBServer->AzName = "AZ1";
  p->DBServer->TmpDir = "/opt/db/tmp";
  p->DBServer->LogDir = "/opt/db/log";
  GucMap d = GetDefaultDNConfig(*p);
  // Fifteen defaults. application_name and both log paths use the name dn_6001, built from the
  // instance ID; the paths append pg_log or pg_audit and that name to LogDir.
  EXPECT_EQ(d.size(), 15u);
  EXPECT_EQ(d["local_bind_address"], "'10.0.0.1'");
  EXPECT_EQ(d["port"], "26000");
  EXPECT_EQ(d["application_name"], "'dn_6001'");
  EXPECT_EQ(d["available_zone"], "'AZ1'");
  EXPECT_EQ(d["unix_socket_directory"], "'/opt/db/tmp'");
  EXPECT_EQ(d["log_directory"], "'/opt/db/log/pg_log/dn_6001'");
  EXPECT_EQ(d["audit_directory"], "'/opt/db/log/pg_audit/dn_6001'");
  EXPECT_EQ(d["listen_addresses"], "'*'");

  auto node = std::make_shared<clusterinfo::Node>();
  node->Host = "10.0.0.1";
  auto ln = std::make_shared<clusterinfo::LogicNode>();
  ln->User = "omm";
  ln->DBInst = p;
  node->LogicNodeMap["omm"] = ln;
  // A CM server's own user without a database instance (CM off: no fake one either) gets
  // no access line.
  auto cm_only = std::make_shared<clusterinfo::LogicNode>();
  cm_only->User = "cmuser";
  cm_only->CMInst = std::make_shared<clusterinfo::CMInstance>();
  node->LogicNodeMap["cmuser"] = cm_only;
  c.info.NodeMap["10.0.0.1"] = node;
  // Expected: a trust line for the database instance's user from the host's /32, then a sha256
  // line for all users from the same address. cmuser has no database instance and adds no line.
  EXPECT_EQ(GetInitialHbaConfig(c.info),
            (std::vector<std::string>{"host    all    omm    10.0.0.1/32    trust",
                                      "host    all    all    10.0.0.1/32    sha256"}));
}

}  // namespace
}  // namespace halyx::install
