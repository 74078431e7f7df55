/*
 * Pins the behaviour of the util helpers with table-driven cases: list membership and case
 * folding, map merging, Assert, number parsing, path and name validation, the system-directory
 * rule, random strings, masking and version ordering. Each row carries an input and its expected
 * result, and SCOPED_TRACE names the row that fails. The tests check what the public functions
 * return or throw, keep no state between them and may run in any order.
 */
#include "internal/util/util.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "internal/errx/errx.h"
#include "internal/util/mask.h"
#include "internal/util/random.h"
#include "internal/util/validate.h"
#include "internal/util/version.h"

namespace halyx::util {
namespace {

// IsContainString matches whole strings and is case-sensitive: "Mid" is present but "mid" is not,
// and "" matches no element.
TEST(Lists, Membership) {
  const std::vector<std::string> list = {"zeta", "alpha", "Mid", "ΣΊΣΥΦΟΣ"};
  EXPECT_TRUE(IsContainString(list, "alpha"));
  EXPECT_TRUE(IsContainString(list, "zeta"));
  EXPECT_FALSE(IsContainString(list, "mid"));
  EXPECT_FALSE(IsContainString(list, ""));
  // The list is only read: its order stays as it was.
  EXPECT_EQ(list, (std::vector<std::string>{"zeta", "alpha", "Mid", "ΣΊΣΥΦΟΣ"}));

  // The fold variants ignore case beyond ASCII, so Greek capitals match their lower case, but they
  // still compare whole strings, so the prefix "mi" fails.
  EXPECT_TRUE(IsFoldContainString(list, "MID"));
  EXPECT_TRUE(IsFoldContainString(list, "σίσυφος"));
  EXPECT_FALSE(IsFoldContainString(list, "mi"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign folds to k
  // Strings of different lengths never fold equal here.
  EXPECT_FALSE(EqualFold("ab", "abc"));

  // Duplicates are dropped and the result comes back in ascending byte order, so "C" comes before
  // "a".
  EXPECT_EQ(RemoveDuplicate({"b", "a", "b", "C", "a"}), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_TRUE(IsLoopbackAddr("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddr("localhost"));
  EXPECT_FALSE(IsLoopbackAddr("127.0.0.2"));
}

TEST(Maps, MergeMap) {
  using M = std::map<std::string, std::string>;
  // On a shared key the second map's value wins ("b" becomes "3"); an empty map on either side
  // leaves the other unchanged.
  EXPECT_EQ(MergeMap(M{}, M{{"a", "1"}}), (M{{"a", "1"}}));
  EXPECT_EQ(MergeMap(M{{"a", "1"}, {"b", "2"}}, M{{"b", "3"}, {"c", "4"}}),
            (M{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(MergeMap(M{{"a", "1"}}, M{}), (M{{"a", "1"}}));
}

// Assert throws std::logic_error whose text is the message prefixed with "assertion failed: ".
TEST(Assert, ThrowsWithMessage) {
  EXPECT_NO_THROW(Assert(true, "fine"));
  try {
    Assert(false, "x must be set");
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "assertion failed: x must be set");
  }
}

TEST(Numbers, IsDigitAndIsNum) {
  struct {
    const char* text;
    std::optional<uint64_t> digit;
    bool num;
  } rows[] = {
      {"42", 42, true},
      {" 42\n", 42, false},
      {"18446744073709551615", UINT64_MAX, true},
      {"18446744073709551616", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+1", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {".5", std::nullopt, true},
      {"inf", std::nullopt, true},
      {"-Infinity", std::nullopt, true},
      {"NaN", std::nullopt, true},
      {"0x1p-2", std::nullopt, true},
      {"0x1A", std::nullopt, false},
      {"1e400", std::nullopt, false},
      {"1e", std::nullopt, false},
      {"abc", std::nullopt, false},
      {"", std::nullopt, false},
      {"1_000", std::nullopt, false},
      {"nan(1)", std::nullopt, false},
  };
  // IsDigit yields a value only for bare unsigned decimal text that fits uint64_t: UINT64_MAX
  // parses, one more gives nullopt, and so do signs, points and exponents. IsNum accepts more
  // (signs, decimals, exponents, inf, NaN, hex floats) but refuses hex integers, "1e400", digit
  // separators and "nan(1)". The " 42\n" row shows that IsDigit tolerates surrounding white space
  // where IsNum does not.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IsDigit(r.text), r.digit);
    EXPECT_EQ(IsNum(r.text), r.num);
  }
}

TEST(Validate, Paths) {
  struct {
    const char* path;
    bool ok;
  } rows[] = {
      {"/opt/db_1/data", true}, {"", true},           {"/opt/a-b.c/d+e:f@g", true},
      {"/opt/my data", false},  {"/opt/a;b", false},  {"/opt/x\n", false},
      {"/opt/$(id)", false},    {"/opt/`id`", false}, {"/opt/a'b", false},
      {"/opt/a\"b", false},     {"/opt/a\\b", false}, {"~/x", false},
      {"/opt/*", false},        {"/opt/a|b", false},  {"/opt/a&b", false},
      {"/opt/[a]", false},      {"/opt/{a}", false},  {"/opt/a?!", false},
      {"/opt/<a>", false},
  };
  // An empty path passes, and '-', '.', '+', ':' and '@' are allowed. Each refused character gives
  // ErrIllegalPathChars, whose message is the code's own text with the whole path as its argument.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    Error err = ValidatePath(r.path);
    EXPECT_EQ(err.ok(), r.ok);
    if (!r.ok) {
      EXPECT_TRUE(errx::Is(err, errx::ErrIllegalPathChars));
      EXPECT_EQ(err.Message(), errx::ErrIllegalPathChars.WithArgs(r.path).Error());
    }
  }
}

TEST(Validate, Names) {
  struct {
    const char* name;
    bool ok;
  } rows[] = {
      {"a-b_c.1", true}, {"Cluster01", true}, {"..", true}, {"", false},    {"a b", false},
      {"a/b", false},    {"a\n", false},      {"ä", false}, {"a;b", false}, {"a\tb", false},
  };
  // ".." passes because the pattern accepts any run of dots; non-ASCII letters, blanks, tabs,
  // slashes and line feeds fail, and the message quotes the name.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Error err = ValidateName(r.name);
    EXPECT_EQ(err.ok(), r.ok);
    if (!r.ok) {
      EXPECT_TRUE(errx::Is(err, errx::ErrInvalidName));
      EXPECT_NE(err.Message().find("invalid name '" + std::string(r.name) + "'"),
                std::string::npos);
    }
  }
}

// Directories of the system below the first level, in every spelling that cleans to one,
// are refused; the operator's own directories beside them stay valid.
TEST(Validate, SystemDirsAtAnyDepth) {
  // The trailing slash and the ".." and "//" spellings show that the path is cleaned before its
  // elements are matched.
  for (const char* bad : {"/usr/local/bin",
                          "/usr/local/lib",
                          "/usr/local/lib/",
                          "/usr/lib/x86_64-linux-gnu",
                          "/lib/x86_64-linux-gnu",
                          "/var/lib/dpkg",
                          "/var/lib/dpkg/info",
                          "/var/spool/cron",
                          "/boot/grub",
                          "/dev/shm",
                          "/run/user",
                          "/root/.ssh",
                          "/home/omm/.ssh",
                          "/opt/x/../../usr/local/bin",
                          "/opt//x/..//../usr/local/bin/",
                          "/usr/share/doc",
                          "/etc/ssh/sshd_config.d",
                          "/data/omm/.ssh",
                          "/var/cache/apt",
                          "/home/omm/.config",
                          "/lib64",
                          "/usr/libexec/x",
                          "/usr/local/lib64"}) {
    EXPECT_TRUE(RefuseSystemDir(bad)) << bad;
  }
  // Elements match whole, so "/library/db" is not "/lib". Under /usr/local, /var/lib and /home
  // only the listed subtrees are refused, so a new directory beside them passes.
  for (const char* ok :
       {"/opt/db", "/usr/local/db", "/var/lib/db", "/home/omm/data", "/opt/./db", "/opt//db/",
        "/usr/local/vorelin/app", "/var/log/db", "/library/db", "/usr/local/library/db"}) {
    EXPECT_FALSE(RefuseSystemDir(ok)) << ok;
  }
}

TEST(Random, StringsStartWithALetterAndUseTheirAlphabet) {
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string digits = "0123456789";
  const std::string specials = "+=-@#~,.[]()!%^*$";
  struct {
    int kind;
    std::string alphabet;
  } rows[] = {{1, letters},
              {2, digits + letters},
              {3, digits + letters + specials},
              {0, digits + letters + specials}};
  // Kind 1 draws letters only, kind 2 adds digits, and kinds 3 and 0 both add the specials. Across
  // 200 draws per kind, the first character must be a letter and no character may fall outside the
  // kind's alphabet.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    for (int i = 0; i < 200; ++i) {
      std::string s = RandomString(10, r.kind);
      ASSERT_EQ(s.size(), 10u);
      ASSERT_NE(letters.find(s[0]), std::string::npos) << s;
      for (char c : s) ASSERT_NE(r.alphabet.find(c), std::string::npos) << s;
    }
  }
  // Length 1 still yields one character and length 0 yields ""; two 16-character draws are
  // expected to differ.
  EXPECT_EQ(RandomString(1, 2).size(), 1u);
  EXPECT_EQ(RandomString(0, 2), "");
  EXPECT_NE(RandomString(16, 2), RandomString(16, 2));
}

TEST(Random, ClusterNames) {
  // Each of 200 generated cluster names has 6 to 9 lower-case ASCII letters and so satisfies
  // ValidateName.
  for (int i = 0; i < 200; ++i) {
    std::string n = RandomClusterName();
    ASSERT_GE(n.size(), 6u) << n;
    ASSERT_LE(n.size(), 9u) << n;
    for (char c : n) ASSERT_TRUE(c >= 'a' && c <= 'z') << n;
    ASSERT_TRUE(ValidateName(n).ok()) << n;
  }
}

TEST(Mask, MaskString) {
  // Four or more characters keep the first two and the last around five stars ("secret" gives
  // "se*****t"); one to three keep only the first; "" stays empty. The star count is fixed
  // whatever the length.
  EXPECT_EQ(MaskString("secret"), "se*****t");
  EXPECT_EQ(MaskString("abcd"), "ab*****d");
  EXPECT_EQ(MaskString("abc"), "a*****");
  EXPECT_EQ(MaskString("a"), "a*****");
  EXPECT_EQ(MaskString(""), "");
}

TEST(Mask, MaskSensitiveString) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"ls -l /tmp", "ls -l /tmp"},
      {"gs_initdb -D /data --pwpasswd=Abc@123 -U omm", "gs_initdb -D /data --pwpasswd *** -U omm"},
      {"cmd password=secret next", "cmd password *** next"},
      {"ALTER ROLE u PASSWORD=abc; then password def end",
       "ALTER ROLE u PASSWORD *** then PASSWORD *** end"},
      // Quoted values are hidden whole, blanks and quotes included.
      {"ALTER ROLE u PASSWORD 'a b c' VALID", "ALTER ROLE u PASSWORD *** VALID"},
      {"x --pwpasswd \"p w\\\" q\" -U omm", "x --pwpasswd *** -U omm"},
      {"x --pwpasswd='it'\\''s me' -U omm", "x --pwpasswd *** -U omm"},
      {"x password 'never closed and more", "x password *** "},
      {"useradd omm && echo 'omm:pa ss' | chpasswd", "useradd omm && echo 'omm:***' | chpasswd"},
      {"echo 'omm:it'\\''s | x' | chpasswd", "echo 'omm:***' | chpasswd"},
      // Only the secret goes: a quote that closes a text around the keyword, and what
      // follows it, stay.
      {"gs_guc set -c \"password_encryption_type=1\" && echo done",
       "gs_guc set -c \"password *** \" && echo done"},
      {"su - omm -c 'gs_initdb --pwpasswd=Abc@123' && echo done",
       "su - omm -c 'gs_initdb --pwpasswd *** ' && echo done"},
      {"bash -c \"gsql -c \\\"ALTER ROLE u PASSWORD 'a b'\\\"\" && echo ok",
       "bash -c \"gsql -c \\\"ALTER ROLE u PASSWORD *** \\\"\" && echo ok"},
  };
  // A keyword followed by "=" or a blank loses its value, which becomes " *** ":
  // "--pwpasswd=Abc@123" turns into "--pwpasswd ***". A quote left open hides everything after it,
  // and in "user:secret" fed to chpasswd only the part after the colon goes.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(MaskSensitiveString(r.in), r.want);
  }
}

TEST(Version, Compare) {
  struct {
    const char* a;
    const char* b;
    int want;
  } rows[] = {
      {"1.0.0", "1.0.0", 0},       {"v1.2", "1.2.0", 0},
      {"2.1.0", "2.0.9", 1},       {"3.0.0", "5.0.0", -1},
      {"1.10", "1.9", 1},          {"1.0.0-rc1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc1", 1},   {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0+b1", "1.0.0+b2", 0}, {"1.0.0-a", "1.0.0-a.1", -1},
      {"1.2.3.4", "1.2.3", 1},
  };
  // A leading "v" is dropped and missing parts count as 0, so "v1.2" equals "1.2.0". Parts compare
  // as numbers (1.10 > 1.9). A pre-release sorts below its release; numeric identifiers compare by
  // value (2 < 10) and sort below alphanumeric ones; build data after "+" is ignored.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    auto got = CompareVersion(r.a, r.b);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
  // Each bad string fails in either position, and the message names it. "99999999999999999999"
  // overflows uint64_t, and "-1" leaves an empty numeric part in front of its pre-release.
  for (const char* bad : {"", "abc", "1..2", "1.2.", "1.x", "-1", "1.0-", "1.0+", "1.0-a..b",
                          "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto got = CompareVersion(bad, "1.0");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), std::string("Malformed version: ") + bad);
    EXPECT_FALSE(CompareVersion("1.0", bad).ok());
  }
}

TEST(Version, FindClosest) {
  std::string long_target, long_low, long_high;
  // long_target is forty 5s. long_low differs only by one in its last part, a distance of 1.
  // long_high starts at 4 and has 999 elsewhere: its distance is still positive, but about 1000^39
  // × 5/999.
  for (int i = 0; i < 40; ++i) {
    long_target += (i ? ".5" : "5");
    long_low += (i ? (i == 39 ? ".4" : ".5") : "5");
    long_high += (i ? ".999" : "4");
  }
  struct {
    std::vector<std::string> versions;
    std::string target;
    std::string want;
  } rows[] = {
      {{"2.0.0", "2.0.1", "2.1.1", "3.0.0"}, "2.1.0", "2.0.1"},
      {{"2.0.0", "2.0.1", "2.1.1", "3.0.0"}, "1.9", ""},
      {{}, "1.0", ""},
      {{"1.0"}, "1.0", ""},  // an exact match is never returned
      {{"2.9.9", "2.9"}, "3.0", "2.9.9"},
      {{"2.9", "2.9.9"}, "3.0", "2.9"},
      // A part of 1000 or more outweighs the part to its left.
      {{"1.1000", "2.0"}, "2.1", "1.1000"},
      {{"1.0", "1.x"}, "1.1", "1.0"},
      // Forty parts: the distances are far beyond 64 bits and must still be exact.
      {{long_high, long_low}, long_target, long_low},
      {{long_low, long_high}, long_target, long_low},
      {{"9223372036854775807", "-9223372036854775808"},
       "9223372036854775807",
       "-9223372036854775808"},
  };
  // Ties keep the earlier candidate. With target "2.1", "1.1000" gives 1·1000 − 999 = 1 and "2.0"
  // gives 0·1000 + 1 = 1, so "1.1000" stays. Likewise "2.9.9", cut to "2.9", ties with "2.9", and
  // "1.x" reads as "1.0". In the last row the exact match is skipped, and the other candidate lies
  // 2^64 − 1 below.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(FindClosestVersion(r.versions, r.target), r.want);
  }
}

}  // namespace
}  // namespace halyx::util
