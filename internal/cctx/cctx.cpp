/*
 * Stores and fetches the executor map as a context value under this package's prefixed key.
 */
#include "internal/cctx/cctx.h"

#include <mutex>

namespace halyx::cctx {

namespace {
const ctxkey kExecMap{"ctxExecMap"};
std::mutex mu;
}  // namespace

Context SetExecMap(const Context& ctx, std::shared_ptr<executor::ExecMap> m) {
  std::lock_guard<std::mutex> g(mu);
  return context::WithValue(ctx, kExecMap.Key(), std::move(m));
}

std::shared_ptr<executor::ExecMap> GetExecMap(const Context& ctx) {
  const std::any* v = ctx.Value(kExecMap.Key());
  if (v == nullptr) return nullptr;
  // A value of another type stored under this key yields nullptr instead of throwing.
  auto* m = std::any_cast<std::shared_ptr<executor::ExecMap>>(v);
  return m ? *m : nullptr;
}

}  // namespace halyx::cctx
