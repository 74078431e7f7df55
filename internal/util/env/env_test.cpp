/*
 * Tests the environment look-up against an unset, an empty and a set variable.
 */
#include "internal/util/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halyx::env {
namespace {

TEST(Env, FallbackWhenUnsetOrEmpty) {
  const char* kVar = "HALYX_TEST_ENV_FALLBACK";
  unsetenv(kVar);
  EXPECT_EQ(GetEnvFallback(kVar, "fb"), "fb");
  setenv(kVar, "", 1);
  EXPECT_EQ(GetEnvFallback(kVar, "fb"), "fb");
  // Surrounding spaces come back as they are, untrimmed.
  setenv(kVar, " x ", 1);
  EXPECT_EQ(GetEnvFallback(kVar, "fb"), " x ");
  unsetenv(kVar);
}

}  // namespace
}  // namespace halyx::env
