/*
 * Checks that T returns a message unchanged, format verbs included, and formats it with a count
 * alone.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>

namespace halyx::i18n {
namespace {

TEST(T, ReturnsMessageUnchangedWithoutCount) {
  EXPECT_EQ(T("Enter your choice: "), "Enter your choice: ");
  EXPECT_EQ(T("keep %s as written"), "keep %s as written");
}

TEST(T, FormatsWithTheCountAlone) { EXPECT_EQ(T("%d hosts", 3), "3 hosts"); }

}  // namespace
}  // namespace halyx::i18n
