#pragma once
// The routes of the service: the API under "/api" (`RouteRegister`) and the profiling
// routes under "/debug/pprof" (`PprofRegister`), both behind the server's global
// middleware.
//
// Profiling routes:
//   GET /debug/pprof/                 the list of these routes (plain text)
//   GET /debug/pprof/profile?seconds=N  a CPU profile of the whole process over N seconds
//                                     (default 30, at most 300; it ends early when its
//                                     client goes), in gperftools' format (read it with
//                                     `google-pprof <halyxd binary> <file>`); one at a time
//   GET /debug/pprof/memory           the process's memory figures (JSON: "process", the
//                                     Vm* lines of /proc/self/status in kB and Threads;
//                                     "malloc", glibc's arena figures in bytes)
//
// Thread safety: handlers keep no state between requests; the CPU profile is guarded so
// that only one runs at a time.

#include "api/router.h"
#include "internal/clusterinfo/instance.h"

namespace halyx::handler {

inline constexpr const char* kPprofPrefix = "/debug/pprof";

// Registers the API routes on `api` (the "/api" group). `hosts` makes the executors of the
// routes that act on hosts (empty: SSH; tests hand in fakes).
void RouteRegister(api::RouterGroup& api, clusterinfo::ExecutorFactory hosts = {});
// Registers the profiling routes under kPprofPrefix.
void PprofRegister(api::Router& router);

// GET "/ping": HTTP 200, plain text "pong".
void PingHandler(api::Ctx& c);

}  // namespace halyx::handler
