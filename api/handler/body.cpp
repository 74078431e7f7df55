/*
 * Reads a request body as a JSON object, with a cap on how many values the parser may hold that is
 * derived from the body's length.
 */
#include "api/handler/body.h"

#include <algorithm>

#include "internal/config/v1/config.h"
#include "internal/errx/gofmt.h"

namespace halyx::handler {

size_t BodyValueLimit(size_t size) {
  // A 1 MiB body allows 1048576 / 32 = 32768 values, while any body under 512 KiB gets the floor
  // of 16384.
  return std::clamp(size / kBodyBytesPerValue, kMinBodyValues, kMaxBodyValues);
}

Result<nlohmann::ordered_json> BodyObject(api::Ctx& c) {
  const std::string& body = c.Body();
  auto j = v1::ParseJSONValue(body, c.RequestContext(), BodyValueLimit(body.size()));
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Errorf("want a JSON object, got %s", j->type_name());
  return std::move(*j);
}

}  // namespace halyx::handler
