// The documentation records of the configuration records.

#include "internal/config/v1/doc.h"

#include <gtest/gtest.h>

#include "internal/encrypt/encrypt.h"

namespace halyx::v1 {
namespace {

using encoder::Doc;

// key, shown type, since-version; an empty key is an entry without documentation.
struct Want {
  std::string key, type, since;
};

// Reduces each field to its key, type and since-version, so a record's whole list compares in one
// EXPECT_EQ and order counts.
std::vector<Want> Entries(const Doc& d) {
  std::vector<Want> out;
  for (const Doc& e : d.Fields) out.push_back({e.Name, e.Type, e.SupportedFrom});
  return out;
}

// Equality and PrintTo live in this namespace so that gtest finds them by argument-dependent
// lookup when comparing and printing vectors of Want.
bool operator==(const Want& a, const Want& b) {
  return a.key == b.key && a.type == b.type && a.since == b.since;
}
void PrintTo(const Want& w, std::ostream* os) { *os << w.key << "/" << w.type << "/" << w.since; }

// Matches the entries made by Undocumented.
const Want kEmpty{"", "", ""};
// Shorthand for the many entries whose shown type is string.
Want S(std::string key, std::string since) { return {std::move(key), "string", std::move(since)}; }

TEST(DocTest, EveryRecordListsItsEntries) {
  struct Row {
    std::string record;
    const Doc* doc;
    std::vector<encoder::Appearance> appears_in;
    std::vector<Want> entries;
  };
  // The rows repeat each builder's list entry by entry. The table must change along with the
  // builders, undocumented placeholders included.
  const std::vector<Row> rows = {
      {"Config",
       Config().Doc(),
       {},
       {{"global", "Global", "v0.1"},
        {"db_servers", "[]DBServer", "v0.1"},
        {"cm_servers", "[]CMServer", "v0.5"},
        kEmpty,
        kEmpty,
        kEmpty}},
      {"Global",
       Global().Doc(),
       {{"Config", "global"}},
       {S("cluster_name", "v0.1"),
        S("user", "v0.1"),
        S("group", "v0.1"),
        S("user_password", "v0.1"),
        S("db_password", "v0.1"),
        {"db_port", "int", "v0.1"},
        S("base_dir", "v0.1"),
        S("app_dir", "v0.1"),
        S("data_dir", "v0.1"),
        S("log_dir", "v0.1"),
        S("tool_dir", "v0.1"),
        S("tmp_dir", "v0.1"),
        S("core_file_dir", "v0.1"),
        {"ssh_option", "SSHOption", "v0.1"},
        {"gs_initdb_opts", "[]string", "v0.3"},
        kEmpty,
        {"cm_option", "CMOption", "v0.4"}}},
      {"CMOption",
       CMOption().Doc(),
       {{"Global", "cm_option"}},
       {S("dir", "v0.4"),
        {"cm_server_port", "int", "v0.4"},
        kEmpty,
        S("db_service_vip", "v0.4"),
        {"cm_server_conf", "map[string]string", "v0.4"},
        {"cm_agent_conf", "map[string]string", "v0.4"}}},
      {"CMServer",
       CMServer().Doc(),
       {{"Config", "cm_servers"}},
       {kEmpty,
        kEmpty,
        kEmpty,
        kEmpty,
        kEmpty,
        kEmpty,
        S("host", "v0.5"),
        {"port", "int", "v0.5"},
        kEmpty,
        {"ssh_option", "SSHOption", "v0.5"}}},
      {"DBServer",
       DBServer().Doc(),
       {{"Config", "db_servers"}},
       {kEmpty,
        kEmpty,
        kEmpty,
        S("host", "v0.1"),
        S("user", "v0.5"),
        S("group", "v0.5"),
        S("user_password", "v0.5"),
        {"db_port", "int", "v0.1"},
        S("base_dir", "v0.5"),
        kEmpty,
        kEmpty,
        kEmpty,
        kEmpty,
        kEmpty,
        {"ha_ips", "[]string", "v0.1"},
        {"ha_port", "int", "v0.1"},
        S("role", "v0.1"),
        S("upstream_host", "v0.1"),
        S("az_name", "v0.1"),
        {"az_priority", "int", "v0.1"},
        S("xlog_dir", "v0.1"),
        {"db_conf", "map[string]string", "v0.1"},
        {"ssh_option", "SSHOption", "v0.1"}}},
      {"SSHOption",
       SSHOption().Doc(),
       {{"Global", "ssh_option"},
        {"CMServer", "ssh_option"},
        {"DBServer", "ssh_option"},
        {"SSHOption", "proxy"}},
       {S("host", "v0.1"),
        {"port", "int", "v0.1"},
        S("user", "v0.1"),
        S("password", "v0.1"),
        S("key_file", "v0.1"),
        S("passphrase", "v0.1"),
        {"conn_timeout", "Duration", "v0.1"},
        {"exec_timeout", "Duration", "v0.1"},
        {"proxy", "SSHOption", "v0.1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    const Doc& d = *row.doc;
    // A record node carries no key of its own; only its entries do.
    EXPECT_EQ(d.Name, "");
    EXPECT_EQ(d.Type, row.record);
    // rfind with position 0 can only match at the start, so this checks that the description
    // begins with the record name and a space.
    EXPECT_EQ(d.Description.rfind(row.record + " ", 0), 0u) << d.Description;
    EXPECT_EQ(d.Description.find('\n'), std::string::npos);
    EXPECT_EQ(d.Comments[1], d.Description);
    // ASSERT rather than EXPECT, because the loop below indexes both lists by the expected length.
    ASSERT_EQ(d.AppearsIn.size(), row.appears_in.size());
    for (size_t i = 0; i < row.appears_in.size(); i++) {
      EXPECT_EQ(d.AppearsIn[i].TypeName, row.appears_in[i].TypeName);
      EXPECT_EQ(d.AppearsIn[i].FieldName, row.appears_in[i].FieldName);
    }
    EXPECT_EQ(Entries(d), row.entries);
    for (const Doc& e : d.Fields) {
      SCOPED_TRACE(e.Name);
      // Only slot 1 of Comments is ever filled, for a field as for its record.
      EXPECT_TRUE(e.Note.empty());
      EXPECT_TRUE(e.Comments[0].empty() && e.Comments[2].empty());
      // Entries from Undocumented must hold no text and no examples. Documented ones must follow
      // Entry's first-line rule.
      if (e.Name.empty()) {
        EXPECT_TRUE(e.Description.empty() && e.Comments[1].empty() && e.Examples.empty());
      } else {
        EXPECT_FALSE(e.Description.empty());
        EXPECT_EQ(e.Comments[1], e.Description.substr(0, e.Description.find('\n')));
      }
    }
  }
}

// Two instances with different contents share one record, and distinct types have distinct
// records.
TEST(DocTest, SameObjectOnEveryCall) {
  Global a, b;
  a.ClusterName = "a";
  EXPECT_EQ(a.Doc(), b.Doc());
  EXPECT_EQ(Config().Doc(), Config().Doc());
  EXPECT_EQ(SSHOption().Doc(), NewSSHOption()->Doc());
  EXPECT_NE(static_cast<const void*>(Global().Doc()), static_cast<const void*>(Config().Doc()));
}

// Describe gives the whole description, or only its first line when asked for the short form. An
// unknown key gives an empty text, and an index one past the end gives a null field.
TEST(DocTest, DescribeGivesTheFirstLineWhenShort) {
  const Doc& g = *Global().Doc();
  const std::string full = g.Describe("user", false);
  EXPECT_NE(full.find('\n'), std::string::npos);
  EXPECT_EQ(g.Describe("user", true), full.substr(0, full.find('\n')));
  EXPECT_NE(full.find("omm"), std::string::npos);  // the default is stated
  EXPECT_EQ(g.Describe("no_such_key", true), "");
  EXPECT_EQ(g.Field(static_cast<int>(g.Fields.size())), nullptr);
}

TEST(DocTest, ValuesAndFieldExamples) {
  // Of all the entries the builders make, only role is given allowed values.
  EXPECT_EQ(DBServer().Doc()->Entry("role")->Values, dbRoles);
  const std::map<std::string, std::string> conf = {{"key", "value"}};
  struct Row {
    const Doc* record;
    std::string key;
    std::string example_name;
  };
  for (const Row& row : std::vector<Row>{{CMOption().Doc(), "cm_server_conf", "cm server conf"},
                                         {CMOption().Doc(), "cm_agent_conf", "cm agent conf"},
                                         {DBServer().Doc(), "db_conf", "db config example"}}) {
    SCOPED_TRACE(row.key);
    // Each map example is stored once, under the name its builder gave, and reads back as the
    // shared map.
    const Doc* e = row.record->Entry(row.key);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Examples.size(), 1u);
    EXPECT_EQ(e->Examples[0]->Name, row.example_name);
    using Conf = std::map<std::string, std::string>;
    EXPECT_EQ(encoder::getExample<Conf>(e, 0), conf);
  }
  const std::vector<std::string> opts = {"--locale=LOCALE", "-E=UTF-8"};
  EXPECT_EQ(
      encoder::getExample<std::vector<std::string>>(Global().Doc()->Entry("gs_initdb_opts"), 0),
      opts);
  EXPECT_EQ(encoder::getExample<std::string>(SSHOption().Doc()->Entry("key_file"), 0),
            "~/.ssh/id_rsa");

  // The example password is in the encrypted form and an obvious dummy.
  auto password = encoder::getExample<std::string>(SSHOption().Doc()->Entry("password"), 0);
  ASSERT_TRUE(password.has_value());
  // The length is checked as it stands. Decrypting the value must give back the dummy text the
  // builder encrypted.
  EXPECT_EQ(password->size(), 84u);
  EXPECT_TRUE(encrypt::IsEncrypted(*password));
  auto plain = encrypt::Decrypt(*password);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, "Example@123");
}

TEST(DocTest, ConfigExamples) {
  const Doc& d = *Config().Doc();
  // There are two examples, in the order BuildConfig added them: simple at 0, complex at 1.
  ASSERT_EQ(d.Examples.size(), 2u);
  for (const auto& e : d.Examples) EXPECT_FALSE(e->Name.empty());
  auto simple = encoder::getExample<Config>(&d, 0);
  auto complex = encoder::getExample<Config>(&d, 1);
  ASSERT_TRUE(simple && complex);
  EXPECT_EQ(simple->Global->ClusterName, "cluster_simple");
  EXPECT_TRUE(encrypt::IsEncrypted(simple->Global->DBPassword));
  ASSERT_EQ(simple->DBServers.size(), 2u);

  const Config& c = *complex;
  EXPECT_EQ(c.Global->ClusterName, "cluster_complex");
  EXPECT_EQ(c.Global->User, "omm");
  EXPECT_EQ(c.Global->CMOption->Dir, "/opt/vorelin/cm");
  ASSERT_EQ(c.DBServers.size(), 3u);
  EXPECT_EQ(c.DBServers[2]->Role, "cascade_standby");
  EXPECT_EQ(c.DBServers[2]->UpstreamHost, c.DBServers[1]->Host);
  EXPECT_EQ(c.DBServers[2]->SSHOption, nullptr);
  ASSERT_EQ(c.CMServers.size(), 2u);
  // Only the second CM server was given a port, so the first reads 0.
  EXPECT_EQ(c.CMServers[0]->Port, 0);
  EXPECT_NE(c.CMServers[1]->Port, 0);
  // The examples are configurations the format can write and read back.
  auto yaml = DumpYAML(c);
  // The already-encrypted example password must read back equal to the one written.
  ASSERT_TRUE(yaml.ok()) << yaml.error().Message();
  auto back = ParseYAML(*yaml);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->DBServers[0]->SSHOption->Password, c.DBServers[0]->SSHOption->Password);
}

TEST(DocTest, NestedExamplesAreFilledOnce) {
  // The record example of an SSH login gets its password from the field's example.
  const Doc& d = *SSHOption().Doc();
  ASSERT_EQ(d.Examples.size(), 1u);
  EXPECT_EQ(d.Examples[0]->Name, "");
  // The example holds a shared pointer to the record, so Populate changes the very object held
  // here.
  auto login = std::any_cast<SSHOptionPtr>(d.Examples[0]->GetValue());
  ASSERT_NE(login, nullptr);
  // Populate with index 0 fills empty fields from the entries' first examples, so the password
  // comes from the password field.
  d.Examples[0]->Populate(0);
  EXPECT_EQ(login->Port, 22);
  EXPECT_EQ(login->User, "root");
  EXPECT_EQ(login->KeyFile, "~/.ssh/id_rsa");
  EXPECT_TRUE(encrypt::IsEncrypted(login->Password));
  // After the password is cleared, a second Populate leaves it empty: the record example is filled
  // only once.
  login->Password.clear();
  d.Examples[0]->Populate(0);
  EXPECT_EQ(login->Password, "");

  // A Global filled by examples gets the initialisation options and nothing invented.
  Global g;
  // A bare record gets only what its fields' examples supply: gs_initdb_opts has an example,
  // cluster_name has none.
  encoder::populateNestedExamples(g, 0);
  EXPECT_EQ(g.GsInitdbOpts, (std::vector<std::string>{"--locale=LOCALE", "-E=UTF-8"}));
  EXPECT_EQ(g.ClusterName, "");
  // The test expects a null pointer to lead to the same record as an instance does.
  EXPECT_EQ(encoder::getDoc(SSHOptionPtr()), SSHOption().Doc());
}

}  // namespace
}  // namespace halyx::v1
