#pragma once
// Go's time.Duration texts: "1h30m", "90s", "1.5h", "-5m", "300ms", "0".

#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errx/error.h"

namespace halyx::context {

// time.ParseDuration: an optional sign, then decimal numbers each with an optional
// fraction and a unit among ns, us (or µs, μs), ms, s, m, h; "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view text);
// time.Duration.String: "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace halyx::context

namespace halyx {
using context::Duration;
using context::FormatDuration;
using context::ParseDuration;
}  // namespace halyx
