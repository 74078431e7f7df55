#include "internal/cctx/cctx.h"

#include <gtest/gtest.h>

namespace halyx::cctx {
namespace {

TEST(CctxTest, ExecMapTravelsToChildren) {
  auto m = executor::NewExecMap();
  Context ctx = SetExecMap(Context::Background(), m);
  auto [child, cancel] = context::WithCancel(ctx);
  EXPECT_EQ(GetExecMap(child), m);
  EXPECT_EQ(GetExecMap(Context::Background()), nullptr);
  // Another package's plain key of the same text is not this package's value.
  Context other = context::WithValue(Context::Background(), "ctxExecMap", m);
  EXPECT_EQ(GetExecMap(other), nullptr);
  cancel();
}

}  // namespace
}  // namespace halyx::cctx
