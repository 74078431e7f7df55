/*
 * Tests the environment parsing and the labels in consts: EnvDuration's fallbacks and its warning
 * output, the read-once time-outs, the coloured and plain MsgLevel names, and the check item
 * table.
 */
#include "internal/consts/consts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halyx::consts {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(EnvDuration, ParsesPositiveAndIgnoresTheRest) {
  const char* kVar = "HALYX_TEST_ENV_DURATION";
  struct {
    const char* value;  // nullptr: unset
    Duration want;
  } rows[] = {
      {nullptr, minutes(1)},  {"", minutes(1)},      {"30s", seconds(30)},
      {"1h30m", minutes(90)}, {"1.5h", minutes(90)}, {"0", minutes(1)},
      {"-5m", minutes(1)},    {"abc", minutes(1)},   {"30", minutes(1)},
  };
  // The table covers each fallback path: unset and empty skip parsing, "0" and "-5m" parse but are
  // not above zero, and "abc" and "30" fail to parse, the latter for lacking a unit.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, r.value, 1);
    }
    EXPECT_EQ(EnvDuration(kVar, minutes(1)), r.want);
  }
  unsetenv(kVar);
}

TEST(EnvDuration, WarnsOnlyForUnreadableText) {
  const char* kVar = "HALYX_TEST_ENV_DURATION";
  // The embedded quote checks that the logged value is quoted with escaping, as the %q pattern
  // below expects.
  setenv(kVar, "a\"bc", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(EnvDuration(kVar, minutes(1)), minutes(1));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(R"x(ignore invalid env "HALYX_TEST_ENV_DURATION"="a\"bc")x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=warning"), std::string::npos) << out;
  // Each of these takes a path that must not log: zero, negative, empty or a valid duration.
  for (const char* quiet : {"0", "-5m", "", "30s"}) {
    SCOPED_TRACE(quiet);
    setenv(kVar, quiet, 1);
    testing::internal::CaptureStderr();
    EnvDuration(kVar, minutes(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  unsetenv(kVar);
}

TEST(Timeouts, DefaultsWhenUnset) {
  // ctest runs this binary without the two variables.
  if (std::getenv("HALYX_CMD_EXECUTE_TIMEOUT") || std::getenv("HALYX_SSH_CONNECT_TIMEOUT")) {
    GTEST_SKIP() << "time-out variables set in the environment";
  }
  // These calls also fix the cached values for the rest of this test binary, since LoadTimeouts
  // reads the environment only once.
  EXPECT_EQ(CmdExecuteTimeout(), minutes(10));
  EXPECT_EQ(SSHConnectTimeout(), minutes(1));
  // Read once: a later change of the environment is not seen.
  setenv("HALYX_SSH_CONNECT_TIMEOUT", "5s", 1);
  EXPECT_EQ(SSHConnectTimeout(), minutes(1));
  unsetenv("HALYX_SSH_CONNECT_TIMEOUT");
}

TEST(MsgLevel, Names) {
  struct {
    int level;
    const char* raw;
    const char* colored;
  } rows[] = {
      {0, "", ""},
      {1, "OK", "\x1b[32mOK\x1b[0m"},
      {2, "Warning", "\x1b[33mWarning\x1b[0m"},
      {3, "Abnormal", "\x1b[31mAbnormal\x1b[0m"},
      {4, "ExecuteError", "\x1b[31mExecuteError\x1b[0m"},
      {5, "", ""},
  };
  // NoColor is process-wide, so it is saved here and restored after the toggling below, leaving
  // other tests unaffected.
  bool saved = NoColor.load();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    // Levels 0 and 5 lie outside the enum and must yield empty names in both forms.
    auto level = static_cast<MsgLevel>(r.level);
    EXPECT_EQ(RawString(level), r.raw);
    NoColor = false;
    EXPECT_EQ(String(level), r.colored);
    NoColor = true;
    EXPECT_EQ(String(level), r.raw);
  }
  NoColor = saved;
}

TEST(CheckItems, LabelsAndNames) {
  EXPECT_EQ(String(CheckItemNumber{0}), "A0");
  EXPECT_EQ(String(CheckItemNumber{18}), "A18");
  ASSERT_EQ(AllCheckItems.size(), 18u);
  size_t total = 0;
  for (size_t i = 0; i < AllCheckItems.size(); ++i) {
    EXPECT_EQ(static_cast<int>(AllCheckItems[i]), static_cast<int>(i) + 1);
    EXPECT_FALSE(CheckNamesOf(AllCheckItems[i]).empty()) << i + 1;
    total += CheckNamesOf(AllCheckItems[i]).size();
  }
  // Eighteen items with one name each, plus one extra name for item 9 and two for item 10, give
  // 21.
  EXPECT_EQ(total, 21u);
  EXPECT_EQ(CheckItemNames().size(), 18u);
  EXPECT_EQ(CheckNamesOf(CheckItemNumber{9}),
            (std::vector<std::string>{"Check_BlockDev_Configure", "Check_Logical_Block"}));
  EXPECT_EQ(CheckNamesOf(CheckItemNumber{10}),
            (std::vector<std::string>{"Check_IO_Request", "Check_Asynchronous_IO_Request",
                                      "Check_IO_Configure"}));
  EXPECT_EQ(CheckNamesOf(CheckItemNumber{18}), std::vector<std::string>{"Check_Selinux"});
  // Numbers past the table give the shared empty list rather than failing.
  EXPECT_TRUE(CheckNamesOf(CheckItemNumber{19}).empty());
}

}  // namespace
}  // namespace halyx::consts
