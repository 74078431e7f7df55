/*
 * Checks the version record by cases: preview detection, the line form and equality, comparisons
 * with their parse errors, YAML writing with quoting and reading back, and the JSON key order.
 */
#include "internal/clusterinfo/dbversion/version.h"

#include <gtest/gtest.h>

namespace halyx::dbversion {
namespace {

// The rows cover signs, leading zeros, an empty second part, text that is not digits, and a part
// too long for 64 bits.
TEST(VersionCfg, IsPreview) {
  struct Row {
    const char* version;
    bool preview;
  } rows[] = {{"3.1.0", true},
              {"3.0.3", false},
              {"5.0.0", false},
              {"3", false},
              {"", false},
              {"3.x.1", false},
              {"3.01", true},
              {"3.+2", true},
              {"3.-1", false},
              {"3..1", false},
              {"3.99999999999999999999", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    EXPECT_EQ(VersionCfg{.Version = r.version}.IsPreview(), r.preview);
  }
}

TEST(VersionCfg, LineAndEquality) {
  VersionCfg a{"Vorelin", "3.0.3", "92", "7d0e"};
  EXPECT_EQ(a.LineStr(), "Vorelin-3.0.3,92,7d0e");
  // An empty Error tests false, so equality passes here.
  EXPECT_FALSE(a.MustEqual(a));
  VersionCfg b = a;
  b.CommitID = "ffff";
  EXPECT_EQ(a.MustEqual(b).Message(),
            "version not equal, (Vorelin-3.0.3,92,7d0e) != (Vorelin-3.0.3,92,ffff)");
}

TEST(VersionCfg, Comparisons) {
  VersionCfg v{.Version = "3.0.3"};
  struct Row {
    const char* other;
    bool eq, gt, ge, lt, le;
  } rows[] = {{"3.0.3", true, false, true, false, true},
              {"3.0", false, true, true, false, false},
              {"3.1.0", false, false, false, true, true},
              {"v3.0.3", true, false, true, false, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.other);
    EXPECT_EQ(*v.Equal(r.other), r.eq);
    EXPECT_EQ(*v.GreaterThan(r.other), r.gt);
    EXPECT_EQ(*v.GreaterThanOrEqual(r.other), r.ge);
    EXPECT_EQ(*v.LessThan(r.other), r.lt);
    EXPECT_EQ(*v.LessThanOrEqual(r.other), r.le);
  }
  // The bad text is the argument; the next case puts it in the record itself.
  auto bad = v.GreaterThan("abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("parse version: abc: ")) << bad.error().Message();
  auto mine_bad = VersionCfg{.Version = "x.y"}.LessThan("1.0");
  ASSERT_FALSE(mine_bad.ok());
  EXPECT_TRUE(mine_bad.error().Message().starts_with("parse version: x.y: "));
}

TEST(VersionCfg, YamlRoundTripQuotesNumbers) {
  // These values are chosen so that "3.0" reads as a float, "92" as an integer and "true" as a
  // boolean, and all three must be quoted.
  VersionCfg v{"Vorelin", "3.0", "92", "true"};
  std::string text = ToYAML(v);
  EXPECT_EQ(text, "vendor: Vorelin\nversion: \"3.0\"\nnumber: \"92\"\ncommit_id: \"true\"\n");
  auto back = FromYAML(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  // Empty fields come out as "", never as bare keys that would read back as null.
  EXPECT_EQ(ToYAML(VersionCfg{}), "vendor: \"\"\nversion: \"\"\nnumber: \"\"\ncommit_id: \"\"\n");
}

TEST(VersionCfg, YamlReading) {
  // The failing rows are a list document, a flow list, a flow map, an unclosed list and a tab-led
  // line; the last two are parse exceptions.
  struct Row {
    const char* text;
    bool ok;
    VersionCfg want;
  } rows[] = {
      {"vendor: V\nversion: 3.0.3\nnumber: 92\ncommit_id: abc\nextra: 1\n",
       true,
       {"V", "3.0.3", "92", "abc"}},
      {"version: 1.0\nnumber: ~\n", true, {"", "1.0", "", ""}},
      {"", true, {}},
      {"- a\n- b\n", false, {}},
      {"vendor: [a, b]\n", false, {}},
      {"vendor: {a: b}\n", false, {}},
      {"vendor: [unclosed\n", false, {}},
      {"\t: :\n", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = FromYAML(r.text);
    ASSERT_EQ(got.ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(VersionCfg, Json) {
  EXPECT_EQ(ToJSON({"V", "3.0.3", "92", "abc"}).dump(),
            R"({"vendor":"V","version":"3.0.3","number":"92","commit_id":"abc"})");
}

}  // namespace
}  // namespace halyx::dbversion
