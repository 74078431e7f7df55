#pragma once
// The one context value that uninstall hands to its per-node jobs: the executor map.
//
// Thread safety: any thread.

#include <memory>
#include <string>

#include "internal/context/context.h"
#include "internal/executor/executor.h"

namespace halyx::cctx {

// Keys of this package; their text form carries the type's name, so no other package's
// key can equal one.
struct ctxkey {
  std::string name;
  std::string Key() const { return "halyx::cctx::ctxkey:" + name; }
};

// A child of `ctx` carrying `m` under the key "ctxExecMap".
Context SetExecMap(const Context& ctx, std::shared_ptr<executor::ExecMap> m);
// The map stored by SetExecMap in `ctx` or an ancestor, or nullptr.
std::shared_ptr<executor::ExecMap> GetExecMap(const Context& ctx);

}  // namespace halyx::cctx
