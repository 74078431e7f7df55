// Round trips and edge cases of the two configuration formats.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/config/v1/config.h"
#include "internal/config/v1/config_fixture_test.h"
#include "internal/config/v1/textcodec.h"
#include "internal/errx/errx.h"
#include "internal/errx/gofmt.h"

namespace halyx::v1 {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using testutil::Fixture;

// Fails the calling test on a dump error and returns an empty text, so the caller's comparison
// fails too instead of dereferencing a failed result.
std::string Yaml(const Config& c) {
  auto text = DumpYAML(c);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// The comparison is byte for byte, so each YAML fixture must already be in the writer's own
// layout, indentation and quoting included.
TEST(FormatTest, YAMLRoundTrips) {
  for (const char* name : {"full.yml", "minimal.yml"}) {
    SCOPED_TRACE(name);
    const std::string text = Fixture(name);
    ASSERT_FALSE(text.empty());
    auto c = ParseYAML(text);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Yaml(*c), text);
  }
}

TEST(FormatTest, JSONRoundTrips) {
  for (const char* name : {"full.json", "minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string text = Fixture(name);
    ASSERT_FALSE(text.empty());
    auto c = ParseJSON(text);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // Ordered comparison: key order is part of the format.
    EXPECT_EQ(ordered_json::parse(DumpJSON(*c)), ordered_json::parse(text));
  }
}

// The YAML and JSON fixtures must hold the same configuration: both dumps of one must equal those
// of the other.
TEST(FormatTest, YAMLAndJSONFixturesDescribeOneConfig) {
  auto y = ParseYAML(Fixture("full.yml"));
  auto j = ParseJSON(Fixture("full.json"));
  ASSERT_TRUE(y.ok() && j.ok());
  EXPECT_EQ(DumpJSON(*y), DumpJSON(*j));
  EXPECT_EQ(Yaml(*y), Yaml(*j));
}

// These are spot checks of the full fixture's deepest parts: a cascading standby's proxy login,
// the durations, the CM parameters and the create time.
TEST(FormatTest, FullFixtureFields) {
  auto c = ParseYAML(Fixture("full.yml"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->Global);
  EXPECT_TRUE(c->Global->EnableCM);
  ASSERT_EQ(c->DBServers.size(), 4u);
  ASSERT_EQ(c->CMServers.size(), 3u);
  EXPECT_EQ(c->DBServers[3]->Role, "cascade_standby");
  EXPECT_EQ(c->DBServers[0]->XLogDir, "/opt/vorelin_xlog");
  EXPECT_EQ(c->DBServers[0]->DBConf.at("max_connections"), "1000");
  ASSERT_TRUE(c->DBServers[3]->SSHOption && c->DBServers[3]->SSHOption->Proxy);
  EXPECT_EQ(c->DBServers[3]->SSHOption->Proxy->Port, 2222);
  EXPECT_EQ(c->DBServers[3]->SSHOption->Proxy->ConnTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->Global->SSHOption->ExecTimeout, std::chrono::minutes(10));
  // The create time carries an offset of 8 * 3600 = 28800 seconds and a fraction of 123450000 ns,
  // that is 0.12345 s.
  EXPECT_EQ(c->CreateTime.OffsetSeconds, 8 * 3600);
  EXPECT_EQ(c->CreateTime.Nanos, 123450000);
  EXPECT_EQ(c->CMServers[1]->CMOption->CmServerConf.at("third_party_gateway_ip"), "10.250.0.1");
}

TEST(FormatTest, EmptyListsTimesAndComment) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->ClusterName = "c";
  // YAML writes only the Global fields that are set, yet always writes both server lists, as []
  // when they are empty.
  EXPECT_EQ(Yaml(c), "global:\n    cluster_name: c\ndb_servers: []\ncm_servers: []\n");
  // JSON writes the zero values too: EnableCM under its own spelling, the empty lists as null and
  // the zero times in RFC 3339.
  EXPECT_EQ(DumpJSON(c), R"({"global":{"cluster_name":"c","EnableCM":false},"db_servers":null,)"
                         R"("cm_servers":null,"create_time":"0001-01-01T00:00:00Z",)"
                         R"("update_time":"0001-01-01T00:00:00Z"})");
  Config none;
  // A missing Global is written as null.
  EXPECT_EQ(Yaml(none), "global: null\ndb_servers: []\ncm_servers: []\n");
}

TEST(FormatTest, KeysThatDifferBetweenFormats) {
  // "enable_cm" names no JSON field; "EnableCM" (any case) does.
  auto a = ParseJSON(R"({"global":{"enable_cm":true}})");
  ASSERT_TRUE(a.ok());
  // JSON keys match field names regardless of case, but enable_cm also differs by its underscore,
  // so it is ignored.
  EXPECT_FALSE(a->Global->EnableCM);
  auto b = ParseJSON(R"({"GLOBAL":{"enablecm":true}})");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->Global->EnableCM);
  // YAML keys must match exactly, so the JSON spelling is ignored there.
  auto y = ParseYAML("global:\n    EnableCM: true\n");
  ASSERT_TRUE(y.ok());
  EXPECT_FALSE(y->Global->EnableCM);
  // "xlog_dir" in YAML, "x_log_dir" in JSON.
  auto j = ParseJSON(R"({"db_servers":[{"xlog_dir":"/a","x_log_dir":"/b"}]})");
  ASSERT_TRUE(j.ok());
  // With both keys present, only x_log_dir binds in JSON. Dumping then writes each format's own
  // key.
  EXPECT_EQ(j->DBServers[0]->XLogDir, "/b");
  EXPECT_NE(DumpJSON(*j).find(R"("x_log_dir":"/b")"), std::string::npos);
  EXPECT_NE(Yaml(*j).find("xlog_dir: /b\n"), std::string::npos);
  // Of keys that differ only in case, the last in the document wins, the exact spelling
  // included.
  struct {
    const char* body;
    const char* host;
  } rows[] = {
      {R"({"db_servers":[{"Host":"1.1.1.1","host":"2.2.2.2","HOST":"3.3.3.3"}]})", "3.3.3.3"},
      {R"({"db_servers":[{"HOST":"3.3.3.3","Host":"1.1.1.1","host":"2.2.2.2"}]})", "2.2.2.2"},
      {R"({"db_servers":[{"host":"2.2.2.2","HOST":"3.3.3.3"}]})", "3.3.3.3"},
  };
  // The first row ends with HOST and the second with host. In both, the last key read decides,
  // whatever its case.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto k = ParseJSON(r.body);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_EQ(k->DBServers[0]->Host, r.host);
    // The same through a value in document order.
    auto v = ParseJSONValue(r.body);
    ASSERT_TRUE(v.ok());
    Config c;
    ASSERT_TRUE(FromJSON(*v, c).ok());
    EXPECT_EQ(c.DBServers[0]->Host, r.host);
  }
  // The same holds for a boolean: the later case variant overrides the exact spelling before it.
  auto e = ParseJSON(R"({"global":{"EnableCM":false,"enablecm":true}})");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Global->EnableCM);
}

TEST(FormatTest, InvalidUTF8InAJSONStringIsReplaced) {
  // Each byte that starts no valid sequence becomes one U+FFFD. Here 0xFF alone and 0xC3 with its
  // continuation missing, because 'b' follows, give two.
  auto c = ParseJSON(
      "{\"global\":{\"cluster_name\":\"a\xff\xc3"
      "b\"},\"comment\":\"ok\"}");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Global->ClusterName, "a\uFFFD\uFFFDb");
  EXPECT_EQ(c->Comment, "ok");
  // Outside a string it is still no JSON.
  EXPECT_FALSE(ParseJSON("{\"global\":\xff}").ok());
}

// A body with invalid bytes is read as if replaced first: the reader gives exactly the bytes
// of the replaced copy, for bytes alone, cut sequences and bytes at either end.
TEST(FormatTest, InvalidUTF8IsReplacedAsItIsRead) {
  const std::string rows[] = {
      "",
      "\xff",
      "\xff\xff",
      "a\xc3",
      "\xc3\xa4",                   // valid: passes as it is
      "\xe2\x82",                   // a sequence cut at the end
      "\xe2\x82x\xf0\x9f\x98\x80",  // cut, then a valid four-byte one
      "\xed\xa0\x80",               // a surrogate, not UTF-8
      "\xc0\xaf",                   // overlong
      std::string("\0\xff\0", 3),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row));
    // The two ValidUTF8Iterator values serve as begin and end over the row. The bytes between them
    // must be exactly the replaced copy.
    std::string read(ValidUTF8Iterator(row, false), ValidUTF8Iterator(row, true));
    EXPECT_EQ(read, ToValidUTF8(row));
    // Rows with a NUL byte skip the JSON step, because a raw NUL inside a JSON string is refused,
    // as JSONBodyEndsWithItsDocument checks.
    if (row.find('\0') != std::string::npos) continue;
    auto v = ParseJSONValue("{\"text\":\"" + row + "\"}");
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // Inside a JSON string, the parser replaces invalid bytes the same way.
    EXPECT_EQ((*v)["text"], ToValidUTF8(row));
  }
}

// A list parsed from YAML [] or JSON [] stays present and dumps as []. A list given as null, as ~,
// as an empty value or not at all dumps as null.
TEST(FormatTest, EmptyListIsToldFromAbsentOne) {
  struct {
    const char* label;
    Result<Config> parsed;
    const char* db_servers;
    const char* cm_servers;
  } rows[] = {
      {"yaml empty", ParseYAML("cm_servers: []\n"), "null", "[]"},
      {"yaml null", ParseYAML("cm_servers:\ndb_servers: ~\n"), "null", "null"},
      {"yaml absent", ParseYAML("comment: x\n"), "null", "null"},
      {"json empty", ParseJSON(R"({"db_servers":[],"cm_servers":null})"), "[]", "null"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(r.parsed.ok()) << r.parsed.error().Message();
    const std::string out = DumpJSON(*r.parsed);
    EXPECT_NE(out.find(std::string("\"db_servers\":") + r.db_servers), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"cm_servers\":") + r.cm_servers), std::string::npos) << out;
    // A copy answers the same.
    EXPECT_EQ(DumpJSON(r.parsed->Copy()), out);
  }
}

TEST(FormatTest, YAMLEscapesAndNumbers) {
  // Characters outside YAML's printable set are written escaped, and read back.
  struct {
    const char* text;
    const char* written;
  } escaped[] = {
      {"a\xc2\x80"
       "b",
       R"("a\x80b")"},
      {"\xc2\x9f", R"("\x9F")"},
      {"x\xef\xbf\xbe", R"("x\uFFFE")"},
      {"\xef\xbf\xbf", R"("\uFFFF")"},
      {"\x7f", R"("\x7F")"},
  };
  for (const auto& r : escaped) {
    SCOPED_TRACE(r.written);
    Config c;
    c.Global = std::make_shared<Global>();
    c.Global->ClusterName = r.text;
    const std::string text = Yaml(c);
    EXPECT_NE(text.find(std::string("cluster_name: ") + r.written + "\n"), std::string::npos)
        << text;
    auto back = ParseYAML(text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Global->ClusterName, r.text);
  }

  // The escapes \N and \_ read as the UTF-8 of U+0085 and U+00A0; raw bytes that are no
  // UTF-8 read as U+FFFD.
  auto n = ParseYAML("global:\n    cluster_name: \"a\\Nb\\_c\"\n    user: \"x\xffy\"\n");
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->Global->ClusterName,
            "a\xc2\x85"
            "b\xc2\xa0"
            "c");
  // Here the invalid byte is replaced, unlike a !!binary scalar, which InvalidUTF8IsKeptExactly
  // shows keeping the bytes.
  EXPECT_EQ(n->Global->User, "x\uFFFDy");

  // A leading zero is YAML 1.1 octal.
  struct {
    const char* plain;
    int64_t want;
  } numbers[] = {{"0777", 511}, {"-010", -8}, {"0", 0},         {"00", 0},
                 {"0o17", 15},  {"0x1F", 31}, {"26000", 26000}, {"0789", 789}};
  // 0777 is 7*64 + 7*8 + 7 = 511, and -010 is -8. 0789 holds digits no octal number has, so it
  // reads as decimal 789. The 0o and 0x prefixes are accepted too.
  for (const auto& r : numbers) {
    SCOPED_TRACE(r.plain);
    auto c = ParseYAML(std::string("global:\n    db_port: ") + r.plain + "\n");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->Global->DBPort, r.want);
  }
}

// Merge keys follow the rules the asserts show: a key in the mapping itself beats any merged one,
// and in a list of merged mappings the earlier one wins.
TEST(FormatTest, YAMLMergeKeys) {
  auto c = ParseYAML(R"(defaults: &defaults
    user: omm
    db_port: 26000
    base_dir: /opt/db
other: &other
    user: other
    group: dbgrp
conf: &conf
    shared_buffers: 1GB
    max_connections: "100"
global:
    <<: [*defaults, *other]
    cluster_name: c
    db_port: 27000
db_servers:
    - host: 10.0.0.1
      db_conf:
          <<: *conf
          max_connections: "200"
    - <<: {host: 10.0.0.2, role: standby}
      '<<': ignored
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Global->ClusterName, "c");
  EXPECT_EQ(c->Global->DBPort, 27000);  // the mapping's own key wins
  EXPECT_EQ(c->Global->User, "omm");    // the earlier merged mapping wins
  EXPECT_EQ(c->Global->Group, "dbgrp");
  EXPECT_EQ(c->Global->BaseDir, "/opt/db");
  ASSERT_EQ(c->DBServers.size(), 2u);
  // The merged conf map keeps shared_buffers, while its own max_connections replaces the merged
  // one.
  EXPECT_EQ(c->DBServers[0]->DBConf, (std::map<std::string, std::string>{
                                         {"max_connections", "200"}, {"shared_buffers", "1GB"}}));
  // A flow mapping merges like an anchored one. The quoted '<<' is an ordinary key, unknown and so
  // ignored.
  EXPECT_EQ(c->DBServers[1]->Host, "10.0.0.2");
  EXPECT_EQ(c->DBServers[1]->Role, "standby");

  // Merging a scalar, or a list that holds a scalar, fails with this message.
  for (const char* bad : {"global:\n    <<: 5\n", "global:\n    <<: [x]\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseYAML(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("map merge requires map"), std::string::npos)
        << r.error().Message();
  }
  // A mapping that merges itself ends in an error, not in an endless walk.
  EXPECT_FALSE(ParseYAML("global: &g\n    <<: *g\n    user: x\n").ok());
}

TEST(FormatTest, CMServerNestsItsOption) {
  Config c;
  auto cm = std::make_shared<CMServer>();
  cm->Host = "1.1.1.1";
  cm->CMOption = std::make_shared<CMOption>();
  cm->CMOption->Dir = "/cm";
  cm->CMOption->CmServerPort = 15300;
  c.CMServers.push_back(cm);
  // YAML writes every field, the zero port and the empty strings as "" included.
  EXPECT_NE(Yaml(c).find("    - host: 1.1.1.1\n      port: 0\n      role: \"\"\n"
                         "      cm_option:\n          dir: /cm\n          cm_server_port: 15300\n"
                         "          db_service_vip: \"\"\n"),
            std::string::npos)
      << Yaml(c);
  // JSON leaves out db_service_vip and the later empty fields of the option, yet still writes the
  // server's zero port and empty role.
  EXPECT_NE(DumpJSON(c).find(R"({"host":"1.1.1.1","port":0,"role":"",)"
                             R"("cm_option":{"dir":"/cm","cm_server_port":15300}})"),
            std::string::npos)
      << DumpJSON(c);
}

TEST(FormatTest, Durations) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->SSHOption = std::make_shared<SSHOption>();
  c.Global->SSHOption->ConnTimeout = std::chrono::seconds(1);
  c.Global->SSHOption->ExecTimeout = std::chrono::minutes(5);
  // YAML writes durations in the Go style, so 5 minutes is 5m0s. JSON writes integer nanoseconds,
  // so 1 s is 1000000000.
  EXPECT_NE(Yaml(c).find("conn_timeout: 1s\n        exec_timeout: 5m0s\n"), std::string::npos);
  EXPECT_NE(DumpJSON(c).find(R"("conn_timeout":1000000000,"exec_timeout":300000000000)"),
            std::string::npos);

  struct Case {
    const char* yaml;
    bool ok;
    int64_t ns;
  };
  const Case cases[] = {
      {"90s", true, 90'000'000'000},
      {"1h30m", true, 5'400'000'000'000},
      {"1.5s", true, 1'500'000'000},
      {"\"0\"", true, 0},
      {"300ms", true, 300'000'000},
      {"5", false, 0},
      {"1.5", false, 0},
      {"abc", false, 0},
      {"[1s]", false, 0},
      {"99999999999h", false, 0},
  };
  // A unit is required except for the quoted zero. 1h30m is 5400 s. 99999999999 hours is about
  // 3.6e23 ns, beyond int64's range of about 9.2e18, so it is refused.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto r = ParseYAML(std::string("global:\n    ssh_option:\n        conn_timeout: ") + tc.yaml);
    ASSERT_EQ(r.ok(), tc.ok) << (r.ok() ? "" : r.error().Message());
    if (tc.ok) {
      EXPECT_EQ(r->Global->SSHOption->ConnTimeout.count(), tc.ns);
    }
  }
  // JSON takes only an integer count of nanoseconds: a string or a fraction is refused.
  EXPECT_FALSE(ParseJSON(R"({"global":{"ssh_option":{"conn_timeout":"1s"}}})").ok());
  EXPECT_FALSE(ParseJSON(R"({"global":{"ssh_option":{"conn_timeout":1.5}}})").ok());
}

TEST(FormatTest, Times) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"2026-12-15T03:00:00Z", true, "2026-12-15T03:00:00Z"},
      {"2026-12-15T03:00:00.500000000+08:00", true, "2026-12-15T03:00:00.5+08:00"},
      {"2024-02-29T23:59:59.000000001-05:30", true, "2024-02-29T23:59:59.000000001-05:30"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", false, ""},
      {"2026-12-15T24:00:00Z", false, ""},
      {"2026-12-15T03:00:00", false, ""},
      {"2026-12-15", false, ""},
      {"2026-12-15T03:00:00+0800", false, ""},
      {"yesterday", false, ""},
  };
  // Time::Parse takes RFC 3339 with a required offset written with a colon. It refuses a leap day
  // in a non-leap year and an hour of 24. Format drops the trailing zeros of the fraction.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto t = Time::Parse(tc.text);
    ASSERT_EQ(t.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(t->Format(), tc.formatted);
    }
  }
  // IsZero holds for the text of the zero value.
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Eight o'clock at +08:00 is midnight UTC, the Unix epoch, so UnixSeconds is 0.
  EXPECT_EQ(Time::Parse("1970-01-01T08:00:00+08:00")->UnixSeconds, 0);
  Time now = Time::Now();
  // The current time, formatted, must parse back to an equal Time, so Format loses no precision.
  EXPECT_EQ(*Time::Parse(now.Format()), now);
}

TEST(FormatTest, TextMapsAndQuoting) {
  // YAML reads any plain scalar of a text map as the text it shows.
  auto y = ParseYAML(
      "db_servers:\n    - host: 1.1.1.1\n      db_conf:\n          a: 1000\n"
      "          b: on\n          c: 1.5e3\n          d: ~\n");
  ASSERT_TRUE(y.ok()) << y.error().Message();
  const auto& conf = y->DBServers[0]->DBConf;
  EXPECT_EQ(conf.at("a"), "1000");
  EXPECT_EQ(conf.at("b"), "on");
  EXPECT_EQ(conf.at("c"), "1.5e3");
  // A ~ in a text map reads as the empty text, not as the string "~".
  EXPECT_EQ(conf.at("d"), "");
  // JSON needs strings.
  EXPECT_FALSE(ParseJSON(R"({"db_servers":[{"db_conf":{"a":1000}}]})").ok());
  EXPECT_TRUE(ParseJSON(R"({"db_servers":[{"db_conf":{"a":"1000"}}]})").ok());

  // Every text reads back as itself, whatever it looks like.
  const std::string texts[] = {
      "true",  "on",         "No",   "~",         "null", "",        "1000", "0x1F",
      "1e3",   ".inf",       "1:30", "- a",       "a: b", "#x",      "'on'", "\"q\"",
      " lead", "trail ",     "a\nb", "tab\there", "µs",   "é",       "\x01", "bad\xff",
      "@x",    "2024-01-01", "-",    "[a]",       "{a}",  "a,b",     "*x",   "&x",
      "!x",    "%x",         "|",    ">",         "a #b", "\xc2\x85"};
  // Each text looks to YAML like another type, a null, an indicator or a comment, or holds control
  // or invalid bytes. The writer must quote or escape it so that it reads back unchanged as a
  // scalar, a list item and a map key and value.
  for (const std::string& s : texts) {
    SCOPED_TRACE(s);
    Config c;
    c.Global = std::make_shared<Global>();
    c.Global->ClusterName = s;
    c.Global->GsInitdbOpts = {s};
    auto db = std::make_shared<DBServer>();
    db->Host = "1.1.1.1";
    // An empty text would give an empty map key, so that row uses k as the key.
    db->DBConf[s.empty() ? "k" : s] = s;
    c.DBServers.push_back(db);
    auto back = ParseYAML(Yaml(c));
    ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << Yaml(c);
    EXPECT_EQ(back->Global->ClusterName, s);
    ASSERT_EQ(back->Global->GsInitdbOpts.size(), 1u);
    EXPECT_EQ(back->Global->GsInitdbOpts[0], s);
    EXPECT_EQ(back->DBServers[0]->DBConf, db->DBConf);
  }
}

// Dumping writes the secret fields encrypted without changing the record. Parsing keeps them
// encrypted until DecryptPass, which returns no error on success. The proxy's passphrase is
// covered as well.
TEST(FormatTest, PasswordsAreStoredEncrypted) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->DBPassword = "Plain@1234";
  auto db = std::make_shared<DBServer>();
  db->Host = "1.1.1.1";
  db->UserPassword = "omm@Pass1";
  db->SSHOption = std::make_shared<SSHOption>();
  db->SSHOption->Password = "RootPass#1";
  db->SSHOption->Proxy = std::make_shared<SSHOption>();
  db->SSHOption->Proxy->Passphrase = "Secr3tPhrase";
  c.DBServers.push_back(db);
  const std::string text = Yaml(c);
  // None of the four plaintexts may appear anywhere in the written text.
  for (const char* secret : {"Plain@1234", "omm@Pass1", "RootPass#1", "Secr3tPhrase"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.ok());
  auto& ssh = *back->DBServers[0]->SSHOption;
  ASSERT_FALSE(ssh.DecryptPass());
  EXPECT_EQ(ssh.Password, "RootPass#1");
  EXPECT_EQ(ssh.Proxy->Passphrase, "Secr3tPhrase");
  // The in-memory record is left as it was.
  EXPECT_EQ(db->UserPassword, "omm@Pass1");
}

// Hostile input gives an error, never a crash.
TEST(FormatTest, HostileInput) {
  // Twenty proxy levels below ssh_option, each indented four spaces more than the one above.
  std::string deep_yaml = "global:\n    ssh_option:\n";
  std::string indent = "        ";
  for (int i = 0; i < 20; ++i) {
    deep_yaml += indent + "proxy:\n";
    indent += "    ";
  }
  deep_yaml += indent + "host: x\n";
  // The same chain of twenty proxies, written in JSON.
  std::string deep_json = R"({"global":{"ssh_option":)";
  for (int i = 0; i < 20; ++i) deep_json += R"({"proxy":)";
  deep_json += "{}";
  for (int i = 0; i < 21; ++i) deep_json += "}";
  deep_json += "}}";
  // Two hundred thousand opening brackets with no closing ones, fed to both parsers.
  std::string nested(200000, '[');

  // Each text is wrong in one way: a null or scalar where a record is due, a quoted, oversized or
  // fractional integer, a non-boolean, a duplicate key, an alias that loops, an unreadable time, a
  // document that is no mapping, or a binary scalar for a text.
  const char* yaml_cases[] = {
      "db_servers:\n    - null\n",
      "db_servers:\n    -\n",
      "db_servers:\n    - host: a\n    - ~\n",
      "db_servers: 5\n",
      "db_servers:\n    - 5\n",
      "global: [1]\n",
      "global:\n    db_port: abc\n",
      "global:\n    db_port: \"26000\"\n",
      "global:\n    db_port: 99999999999999999999\n",
      "global:\n    db_port: 1.5\n",
      "global:\n    enable_cm: maybe\n",
      "global:\n    cluster_name: {a: b}\n",
      "global:\n    gs_initdb_opts: x\n",
      "global:\n    gs_initdb_opts: [[a]]\n",
      "global:\n    cm_option:\n        cm_server_conf: [a]\n",
      "global:\n    cluster_name: a\n    cluster_name: b\n",
      "global:\n    ssh_option: &a {proxy: *a}\n",
      "create_time: yesterday\n",
      "[unclosed",
      "- a\n- b\n",
      "plain text",
      "global:\n    cluster_name: !!binary '***'\n",
  };
  for (const char* text : yaml_cases) {
    SCOPED_TRACE(text);
    auto r = ParseYAML(text);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(ParseYAML(deep_yaml).ok());
  EXPECT_FALSE(ParseYAML(nested).ok());

  // The JSON cases are wrong in the same ways: wrong kinds, numbers given as strings, fractions,
  // exponents or values beyond int64, a bare string or array as the document, and a truncated
  // body.
  const char* json_cases[] = {
      R"({"db_servers":[null]})",
      R"({"db_servers":[{"host":"a"},null]})",
      R"({"db_servers":{}})",
      R"({"db_servers":["x"]})",
      R"({"global":"x"})",
      R"({"global":{"db_port":"26000"}})",
      R"({"global":{"db_port":1.5}})",
      R"({"global":{"db_port":1e3}})",
      R"({"global":{"db_port":18446744073709551615}})",
      R"({"global":{"db_port":100000000000000000000000}})",
      R"({"global":{"EnableCM":"true"}})",
      R"({"global":{"cluster_name":5}})",
      R"({"global":{"gs_initdb_opts":[1]}})",
      R"({"create_time":"yesterday"})",
      R"({"create_time":5})",
      R"([1,2])",
      R"("x")",
      R"({"global":)",
  };
  for (const char* text : json_cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJSON(text).ok());
  }
  EXPECT_FALSE(ParseJSON(deep_json).ok());
  EXPECT_FALSE(ParseJSON(nested).ok());
}

TEST(FormatTest, NullLeavesFieldsAndUnknownKeysAreIgnored) {
  // JSON null leaves a field as it was, and unknown keys, even nested ones, are skipped.
  auto j = ParseJSON(R"({"global":{"cluster_name":null,"db_port":null,"nope":{"x":[1]}},
                         "db_servers":null,"comment":null,"extra":1})");
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_EQ(j->Global->ClusterName, "");
  EXPECT_TRUE(j->DBServers.empty());

  // FromJSON fills an existing record: keys that are absent or null keep the values already there.
  // It returns a falsy error on success.
  Config into;
  into.Global = std::make_shared<Global>();
  into.Global->ClusterName = "kept";
  into.Global->DBPort = 27000;
  ASSERT_FALSE(FromJSON(json::parse(R"({"global":{"cluster_name":null,"user":"omm"}})"), into));
  EXPECT_EQ(into.Global->ClusterName, "kept");
  EXPECT_EQ(into.Global->DBPort, 27000);
  EXPECT_EQ(into.Global->User, "omm");

  auto y = ParseYAML("unknown: 1\nglobal:\n    nope: [1, 2]\n    cluster_name: c\n");
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->Global->ClusterName, "c");
  // An empty YAML text is a valid configuration with no Global.
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Global);
}

TEST(FormatTest, Integers) {
  struct Case {
    const char* yaml;
    bool ok;
    int64_t v;
  };
  const Case cases[] = {{"26000", true, 26000},
                        {"-5", true, -5},
                        {"0x10", true, 16},
                        {"9223372036854775807", true, INT64_MAX},
                        {"-9223372036854775808", true, INT64_MIN},
                        {"9223372036854775808", false, 0},
                        {"true", false, 0},
                        {"'1'", false, 0}};
  // YAML accepts both bounds of int64 and refuses one past the maximum, 2^63. It also refuses a
  // boolean and a quoted number.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto r = ParseYAML(std::string("global:\n    db_port: ") + tc.yaml);
    ASSERT_EQ(r.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(r->Global->DBPort, tc.v);
    }
  }
  // JSON accepts the int64 minimum too.
  auto j = ParseJSON(R"({"global":{"db_port":-9223372036854775808}})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Global->DBPort, INT64_MIN);
}

TEST(FormatTest, InvalidUTF8IsKeptExactly) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Comment = "caf\xe9";
  const std::string text = Yaml(c);
  // A comment with a byte that is not valid UTF-8 is written as a !!binary scalar and reads back
  // byte for byte.
  EXPECT_NE(text.find("comment: !!binary "), std::string::npos);
  auto back = ParseYAML(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Comment, "caf\xe9");
  // JSON replaces what it cannot write.
  EXPECT_NE(DumpJSON(c).find("caf\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace halyx::v1

namespace halyx::v1 {
namespace {

// Wraps inner in the given number of brackets, so Nested(2, "1") is [[1]].
std::string Nested(int levels, const std::string& inner) {
  return std::string(static_cast<size_t>(levels), '[') + inner +
         std::string(static_cast<size_t>(levels), ']');
}

// A body is refused for its nesting while it is read, at the top or below a key alike.
TEST(FormatTest, JSONBodyDepthIsBounded) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"arrays at the limit", Nested(kMaxBodyDepth, "1"), true},
      {"arrays one past the limit", Nested(kMaxBodyDepth + 1, "1"), false},
      {"under a key, at the limit", R"({"text":"x","o":)" + Nested(kMaxBodyDepth - 1, "") + "}",
       true},
      {"under a key, one past", R"({"text":"x","o":)" + Nested(kMaxBodyDepth, "") + "}", false},
      // What crashed a copy of the parsed value: far deeper than any stack.
      {"under a key, very deep", R"({"text":"x","o":)" + Nested(200000, "") + "}", false},
      {"objects one past", std::string(kMaxBodyDepth + 1, '{') + "", false},
  };
  // An object counts as a level too: under the key o, Nested(kMaxBodyDepth - 1) brings the body
  // exactly to the limit.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = ParseJSONValue(row.text);
    EXPECT_EQ(v.ok(), row.ok) << (v.ok() ? std::string() : v.error().Message());
    // The braces-only row is no complete document, so only its refusal is checked, not the
    // message.
    if (!row.ok && std::string(row.name) != "objects one past") {
      EXPECT_NE(v.error().Message().find("nested deeper than 64 levels"), std::string::npos)
          << v.error().Message();
    }
  }
}

// A body is refused for its number of values as the one past the limit is read: every value
// counts (containers, scalars, the document itself), keys count with their value, and a
// repeated key's value counts although it replaces the first.
TEST(FormatTest, JSONBodyValuesAreBounded) {
  struct Row {
    const char* name;
    std::string text;
    size_t max;
    bool ok;
  } rows[] = {
      {"an empty array", "[]", 1, true},
      {"an array in an array", "[[]]", 1, false},
      {"scalars at the limit", R"([1,"a",null,true,2.5])", 6, true},
      {"scalars one past", R"([1,"a",null,true,2.5])", 5, false},
      {"members at the limit", R"({"a":{},"b":[]})", 3, true},
      {"members one past", R"({"a":{},"b":[]})", 2, false},
      {"a repeated key", R"({"a":1,"a":2})", 2, false},
  };
  // The limit counts every value: [] is 1 and [[]] is 2. The scalar array is 1 + 5 = 6 and the
  // member object 1 + 2 = 3. {"a":1,"a":2} is 3, although it keeps only one member.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = ParseJSONValue(row.text, Context::Background(), row.max);
    EXPECT_EQ(v.ok(), row.ok) << (v.ok() ? v->dump() : v.error().Message());
    if (!row.ok) {
      // The message names the limit and the body's length in bytes.
      EXPECT_EQ(v.error().Message(),
                Sprintf("body: more than %d JSON values, the most a body of %d bytes may hold",
                        static_cast<uint64_t>(row.max), static_cast<uint64_t>(row.text.size())));
    }
  }
  // A body of empty arrays stops at the limit, not at its end.
  std::string text = "[";
  // The body holds over a hundred thousand values, and the message reports the limit of 1000.
  for (int i = 0; i < 100000; ++i) text += "[],";
  text += "[]]";
  auto v = ParseJSONValue(text, Context::Background(), 1000);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find("more than 1000 JSON values"), std::string::npos);
}

// The server lists are counted before a record is made of any entry: every list the binder
// reads as one of them (any spelling, each occurrence), nothing else.
TEST(FormatTest, ServerListsAreCountedBeforeBinding) {
  // Builds a JSON array of n empty objects, so list(2) is [{},{}].
  auto list = [](size_t n) {
    std::string a = "[";
    for (size_t i = 0; i < n; ++i) a += i ? ",{}" : "{}";
    return a + "]";
  };
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // "" when it passes
  } rows[] = {
      {"nine database servers", R"({"db_servers":)" + list(9) + "}", ""},
      {"ten database servers", R"({"db_servers":)" + list(10) + "}",
       "db_servers: 10 servers, a cluster has at most 9: [HALYX-4033] the number of db servers "
       "should be less than 9"},
      {"ten in another spelling", R"({"DB_Servers":)" + list(10) + "}",
       "db_servers: 10 servers, a cluster has at most 9: [HALYX-4033] the number of db servers "
       "should be less than 9"},
      {"ten before a list that replaces it",
       R"({"db_servers":)" + list(10) + R"(,"DB_SERVERS":[{}]})",
       "db_servers: 10 servers, a cluster has at most 9: [HALYX-4033] the number of db servers "
       "should be less than 9"},
      {"64 CM servers", R"({"cm_servers":)" + list(64) + "}", ""},
      {"65 CM servers", R"({"cm_servers":)" + list(65) + "}",
       "cm_servers: 65 servers, more than the 64 a configuration may list"},
      {"other lists are not servers", R"({"x":)" + list(100) + R"(,"comment":)" + list(100) + "}",
       ""},
      {"not an object", list(100), ""},
  };
  // Database servers are capped at 9 and CM servers at 64. The key matches in any case, and a list
  // that is later replaced still counts. Other keys and a document that is no object are not
  // checked.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto j = ParseJSONValue(row.text);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    Error err = CheckServerCounts(*j);
    EXPECT_EQ(err ? err.Message() : std::string(), row.error);
    // errx::Is must find the shared errx value inside the database-server error.
    if (err && row.error.find("4033") != std::string::npos) {
      EXPECT_TRUE(errx::Is(err, errx::ErrTooManyDBServers));
    }
  }
}

// A body is one document: whatever follows it but white space is refused, a NUL byte (which
// the parser alone would take for the end of its input) as much as any other text.
TEST(FormatTest, JSONBodyEndsWithItsDocument) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"document", R"({"text":"a"})", true},
      {"white space after it", "{\"text\":\"a\"} \r\n\t", true},
      {"escaped NUL inside a string", R"({"text":"a\u0000b"})", true},
      {"text after it", R"({"text":"a"} x)", false},
      {"a second document", R"({"text":"a"}{"text":"b"})", false},
      {"NUL and more after it", "{\"text\":\"a\"}\0{\"text\":\"b\"}"s, false},
      {"NUL alone after it", "{\"text\":\"a\"}\0"s, false},
      {"NUL after a number", "12\0junk"s, false},
      {"NUL inside a string", "{\"text\":\"a\0b\"}"s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = ParseJSONValue(row.text);
    EXPECT_EQ(v.ok(), row.ok) << (v.ok() ? v->dump() : v.error().Message());
  }
}

// Keys keep their document order and a repeated key its first place with its last value,
// as the ordered map has it, in small objects and in large ones alike; a large object costs
// time in proportion to its size.
TEST(FormatTest, JSONBodyKeysInOrder) {
  // Each object ends by repeating k0 and adding K0. k0 keeps its first place with the value last,
  // and K0, which differs in case only, is a separate key at the end.
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k0":"last","K0":"case"})";
    auto v = ParseJSONValue(text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(keys[0], "k0");
    EXPECT_EQ(keys[1], "k1");
    EXPECT_EQ(keys.back(), "K0");
    EXPECT_EQ(v->begin().value(), "last");
  }
  // One hundred thousand and one keys, enough that a cost per key above linear would stand out
  // against the bound.
  std::string text = R"({"text":"x")";
  const int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) text += ",\"k" + std::to_string(i) + "\":0";
  text += "}";
  using Clock = std::chrono::steady_clock;
  // The unordered parse is linear: the yardstick, taken on the same machine and build. It is
  // the slowest of three parses and the measure the quickest of two, so a pause of a busy
  // machine neither shortens the one nor stretches the other.
  Clock::duration linear{};
  size_t plain_size = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const auto plain = nlohmann::json::parse(text);
    linear = std::max(linear, Clock::now() - start);
    plain_size = plain.size();
  }
  Clock::duration took = Clock::duration::max();
  for (int run = 0; run < 2; ++run) {
    const auto start = Clock::now();
    auto v = ParseJSONValue(text);
    took = std::min(took, Clock::now() - start);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // The ordered parse must hold as many members as the plain one and end with the last key
    // written.
    EXPECT_EQ(v->size(), plain_size);
    std::string last;
    for (auto it = v->begin(); it != v->end(); ++it) last = it.key();
    EXPECT_EQ(last, "k" + std::to_string(kKeys - 1));
  }
  // A look-up per key cost over a hundred times the linear parse here.
  EXPECT_LT(took, 10 * linear + std::chrono::seconds(1));
}

}  // namespace
}  // namespace halyx::v1
