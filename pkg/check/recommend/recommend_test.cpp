// Rule comparators, the rule files and formula expansion.

#include "pkg/check/recommend/recommend.h"

#include <gtest/gtest.h>

#include "internal/errx/gofmt.h"

namespace halyx::recommend {
namespace {

// Each row runs one method on one pair of texts. A non-empty error field means the call must fail
// with a message containing it, and want is then not checked.
TEST(CmpTest, Methods) {
  struct Row {
    std::string cmp;
    uint64_t aprx;
    std::string expected, actual;
    bool want;
    std::string error;  // a part of the error text; empty for none
  };
  // For "ae" with 10 percent and 100, the range is 90*100/100 = 90 to 100*110/100 = 110, so 110
  // passes and 111 fails; with 500 the cap of 100 gives 0 to 200.
  const std::vector<Row> rows = {
      {"le", 0, "10", " 9\n", true, ""},
      {"le", 0, "10", "10", true, ""},
      {"le", 0, "10", "11", false, ""},
      {"ge", 0, "65535", "65535", true, ""},
      {"ge", 0, "65535", "4096", false, ""},
      {"ge", 0, "18446744073709551615", "18446744073709551615", true, ""},
      {"ge", 0, "10", "18446744073709551616", false, "18446744073709551616"},  // overflow
      {"ge", 0, "10", "-1", false, "-1"},
      {"ge", 0, "10", "abc", false, "abc"},
      {"le", 0, "", "1", false, "parse"},
      {"eq", 0, "1", " 1 ", true, ""},
      {"eq", 0, "01", "1", false, ""},  // text, not numbers
      {"te", 0, "8192 250000 16777216", "8192\t250000\t16777216", true, ""},
      {"te", 0, "8192 250000 16777216", "4096\t131072\t6291456", false, ""},
      {"te", 0, "1 2", "1 2 3", false, ""},
      {"te", 0, "", "  ", true, ""},
      {"tg", 0, "250 6400000 1000 25600", "32000 1024000000 32000 32000", true, ""},
      {"tg", 0, "250 6400000 1000 25600", "32000 1024000000 500 32000", false, ""},
      {"tg", 0, "250 6400000", "250", false, ""},
      {"tg", 0, "250 x", "250 1", false, "x"},
      {"tg", 0, "250 10", "250 y", false, "y"},
      // "ae" with the default tolerance of 1: 99*12/100 = 11 and 12*101/100 = 12.
      {"ae", 0, "12", "11", true, ""},
      {"ae", 0, "12", "12", true, ""},
      {"ae", 0, "12", "10", false, ""},
      {"ae", 0, "12", "13", false, ""},
      {"ae", 1, "12", "13", false, ""},
      {"ae", 10, "100", "110", true, ""},
      {"ae", 10, "100", "111", false, ""},
      {"ae", 500, "100", "0", true, ""},  // capped at 100 percent
      {"ae", 500, "100", "200", true, ""},
      {"ae", 500, "100", "201", false, ""},
      {"ae", 0, "x", "1", false, "x"},
      {"gt", 0, "1", "1", false, "invalid cmp func gt"},
      {"", 0, "1", "1", false, "invalid cmp func "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmp + " " + row.expected + " / " + row.actual);
    Cmper c;
    c.Cmp = row.cmp;
    c.AprxPercent = row.aprx;
    // Only Cmp and AprxPercent are set; the built function is called once with the rule's value
    // first.
    auto got = c.CmpFunc()(row.expected, row.actual);
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.ok());
      // A substring match, since the message may carry more context around the named text.
      EXPECT_NE(got.error().Message().find(row.error), std::string::npos) << got.error().Message();
    }
  }
}

// The compiled-in sysctl file must load with 30 rules in file order, including a precondition, a
// tuple value, a macro value and an "ae" rule.
TEST(RuleFileTest, SysctlRulesInFileOrder) {
  auto rules = GetCmperCfgMap("static/sysctl.yaml");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  const auto& e = rules->Entries();
  ASSERT_EQ(e.size(), 30u);
  EXPECT_EQ(e.front().first, "net.ipv4.tcp_max_tw_buckets");
  EXPECT_EQ(e.front().second.Cmp, "ge");
  EXPECT_EQ(e.front().second.Soft, "10000");
  EXPECT_EQ(e.back().first, "kernel.shmmax");
  EXPECT_EQ(e.back().second.Soft, "4398046511104");
  EXPECT_EQ(e.back().second.Hard, "536870912");

  Cmper* ratio = rules->Find("vm.overcommit_ratio");
  ASSERT_NE(ratio, nullptr);
  ASSERT_EQ(ratio->DependsOn.size(), 1u);
  EXPECT_EQ(ratio->DependsOn[0].Key, "vm.overcommit_memory");
  EXPECT_EQ(ratio->DependsOn[0].Value, "2");
  EXPECT_EQ(rules->Find("kernel.sem")->Hard, "250 6400000 1000 25600");
  EXPECT_EQ(rules->Find("vm.min_free_kbytes")->Soft, "TOTAL_MEMORY * 0.05");
  EXPECT_EQ(rules->Find("net.ipv4.tcp_retries2")->Cmp, "ae");
  // An unknown name gives nullptr, not an empty rule.
  EXPECT_EQ(rules->Find("no.such.key"), nullptr);

  // Every call gives a fresh table.
  rules->Find("kernel.sem")->Hard = "changed";
  // A second read must not see the change made through the first table's pointer, which shows each
  // call parses anew.
  auto again = GetCmperCfgMap("static/sysctl.yaml");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Find("kernel.sem")->Hard, "250 6400000 1000 25600");

  // Only loading and a non-empty result are checked for the net rules.
  auto net = GetCmperCfgMap("static/net.yaml");
  ASSERT_TRUE(net.ok()) << net.error().Message();
  EXPECT_FALSE(net->Entries().empty());
}

TEST(RuleFileTest, DecodingAndErrors) {
  // The keys b.x before a.y show that file order is kept, and "soft: 10000" must come back as the
  // text "10000".
  auto rules = ParseCmperCfgMap(
      "# comment\nb.x:\n  cmp: ge\n  soft: 10000\n  aprx_percent: 5\na.y:\n  cmp: eq\n  hard: 1\n");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  ASSERT_EQ(rules->Entries().size(), 2u);
  EXPECT_EQ(rules->Entries()[0].first, "b.x");  // file order, not name order
  EXPECT_EQ(rules->Entries()[0].second.Soft, "10000");
  EXPECT_EQ(rules->Entries()[0].second.AprxPercent, 5u);
  EXPECT_EQ(rules->Entries()[1].second.Hard, "1");

  // In order: an unclosed flow list, a top-level sequence, a rule that is not a mapping, a list as
  // a text field, a negative tolerance, a scalar depends_on and a non-mapping depends_on entry.
  for (const char* bad :
       {"a: [1, 2", "- 1\n- 2\n", "a: 1\n", "a:\n  soft: [1]\n", "a:\n  aprx_percent: -1\n",
        "a:\n  depends_on: x\n", "a:\n  depends_on:\n    - 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCmperCfgMap(bad).ok());
  }
  // A name with no embedded file must fail.
  EXPECT_FALSE(GetCmperCfgMap("static/none.yaml").ok());
}

TEST(MacroTest, ReplaceMacro) {
  int asked = 0;
  // Counts calls so the test can prove the look-up is skipped when the macro is absent.
  MemoryFn memory = [&]() -> Result<uint64_t> {
    asked++;
    return uint64_t{16314532};
  };
  struct Row {
    std::string text, want, error;
  };
  // With 16314532 kB: times 0.05 is 815726.6, truncated to 815726; doubled and divided by 4 is
  // 8157266; subtracting half from 0 gives -8157266; a dangling operator and division by zero must
  // both fail.
  for (const Row& row : std::vector<Row>{
           {"TOTAL_MEMORY * 0.05", "815726", ""},
           {"(TOTAL_MEMORY + TOTAL_MEMORY) / 4", "8157266", ""},
           {"0 - TOTAL_MEMORY * 0.5", "-8157266", ""},
           {"TOTAL_MEMORY * ", "", "parse formula '16314532 * ' failed, error: "},
           {"TOTAL_MEMORY / 0", "", "parse formula '16314532 / 0' failed"},
       }) {
    SCOPED_TRACE(row.text);
    auto got = ReplaceMacro(row.text, memory);
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind at 0 is a prefix check, so the message must start with the expression after
      // replacement.
      EXPECT_EQ(got.error().Message().rfind(row.error, 0), 0u) << got.error().Message();
    }
  }
  asked = 0;
  // Texts without the macro, the empty one included, come back unchanged.
  for (const char* plain : {"", "10000", "8192 250000 16777216"}) {
    auto got = ReplaceMacro(plain, memory);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, plain);
  }
  EXPECT_EQ(asked, 0);  // no memory look-up without the macro

  // The memory function's own error is returned as is, without the formula wrapper.
  auto failed =
      ReplaceMacro("TOTAL_MEMORY", []() -> Result<uint64_t> { return Errorf("no meminfo"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no meminfo");
}

}  // namespace
}  // namespace halyx::recommend
