#pragma once
// The JSON bodies of the API routes, read within a bound of their own size: what a request
// costs in memory is a small multiple of its body, whatever its JSON holds.
//
// A body may hold at most `BodyValueLimit(size)` JSON values, counted as it is read (before
// the value past the limit is held): a body of tiny values ("[],[],..." or "{},{},...") costs
// tens of bytes per body byte once read, so it is refused by its count, never by what it
// costs. No real form comes near the limit: the largest a user sends (every field of eight
// database servers and their CM servers, 200 database parameters each) holds under 3000
// values, about 24 bytes each. What a body at the limit costs in memory (bench/body): at most
// about 12 times its size, and a few MiB for a small body with the 16384 values any may hold.
//
// Thread safety: stateless.

#include <cstddef>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "internal/errx/error.h"

namespace halyx::handler {

// Every body may hold this many values, whatever its size.
inline constexpr size_t kMinBodyValues = size_t{1} << 14;
// A larger body one value more per this many bytes...
inline constexpr size_t kBodyBytesPerValue = 32;
// ...and never more than this many.
inline constexpr size_t kMaxBodyValues = size_t{1} << 17;

// The most values a body of `size` bytes may hold.
size_t BodyValueLimit(size_t size);

// The request's body as a JSON object in document order: its nesting and its number of
// values bounded while it is read. Moved, never copied: a body may be as large as the
// transport allows. Reading gives up when the client has gone.
Result<nlohmann::ordered_json> BodyObject(api::Ctx& c);

}  // namespace halyx::handler
