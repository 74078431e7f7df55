#pragma once
// Queries that callers share: a query of a key (a cluster's state) that arrives while one of
// that key runs waits for it and is given its answer, so a front end polling the state from
// many tabs costs one query at a time per cluster.
//
// The query runs on the thread of the caller that found none running, under a context of its
// own that ends once every caller waiting for it has gone (each caller's context ended); a
// caller whose context ends stops waiting at once with that context's error. A caller that
// arrives after the answer was given starts a new query.
//
// A query is joined only while it began after the last change the service made to its key's
// cluster: a change (the claim and the release of a start, stop, restart, uninstall, create
// or metadata removal) calls EndSharing, and callers that come after it start afresh, so
// nobody is given the state from before a stop once the stop has answered.
//
// An answer is also given again, without a query, to a caller that arrives while it is
// younger than a short bound (HALYX_STATE_REUSE_TIME, a Go duration, default 1s, counted from
// the start of the query that gave it): a front end polling from many tabs costs the hosts
// about one query a bound, with answers as fresh as the bound. A change of the cluster
// (EndSharing) drops its kept answer, and an answer of a query that every caller left (a
// cancellation) or that threw is not kept.
//
// Thread safety: every function may run on any thread.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::logic {

using SharedAnswer = Result<nlohmann::ordered_json>;
using SharedQuery = std::function<SharedAnswer(const Context& ctx)>;

SharedAnswer Shared(const Context& ctx, const std::string& key, const SharedQuery& query);

// Ends the sharing of the queries of `key` begun so far: they answer the callers they have,
// and no caller joins them any more.
void EndSharing(const std::string& key);

inline constexpr context::Duration kDefaultAnswerReuse = std::chrono::seconds(1);

// Tests: how long an answer is given again (zero: never) and the clock its age is read from
// (empty: the steady clock); the kept answers are dropped.
void SetAnswerReuse(context::Duration bound,
                    std::function<std::chrono::steady_clock::time_point()> now = nullptr);

// Callers waiting on the query of `key` now, the one running it included (tests).
int SharedWaiters(const std::string& key);

}  // namespace halyx::logic
