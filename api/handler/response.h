#pragma once
// The JSON envelope of every API answer but "/ping" and the white-list's refusal:
// {"code": 1 success | 2 request or validation error | 3 failure while doing the work,
//  "error": the error's text ("" on success), "data": any JSON value ({} when none)}.
//
// A handler answers exactly once, through `ok`, `failc` or `fails`. All three answer HTTP
// 200, except after a failed `Ctx::BindJSON`, whose committed 400 stays: the envelope is
// then the body of that 400 answer.
//
// Thread safety: stateless; each call touches only its own request.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/router.h"
#include "internal/errx/error.h"

namespace halyx::handler {

inline constexpr int64_t kCodeOK = 1;
inline constexpr int64_t kCodeRequestError = 2;
inline constexpr int64_t kCodeWorkError = 3;

// The request value under which `failc` and `fails` record their error (an `Error`).
inline constexpr const char* kErrorKey = "error";

struct Response {
  int64_t code = kCodeOK;
  std::string error;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();

  // Keys in the order "code", "error", "data"; a null data becomes {}. The rvalue form moves
  // the data (an answer may be as large as its request) instead of copying it.
  nlohmann::ordered_json ToJSON() const&;
  nlohmann::ordered_json ToJSON() &&;
};

// Code 1, error "", the data ({} when null).
void ok(api::Ctx& c, nlohmann::ordered_json data = nullptr);
// Records `err` on the request; code 2 with its text and the data, or code 3 when `err` is
// marked as the service's own failure (errx::Internal: files, threads, memory, the store).
void failc(api::Ctx& c, const Error& err, nlohmann::ordered_json data = nullptr);
// As failc, with code 3.
void fails(api::Ctx& c, const Error& err, nlohmann::ordered_json data = nullptr);
// The answer ok(c, {key: value}) gives, for a value that `fill` appends to the answer and
// that JSON writes as it is (no quote, backslash or control character: Base64 and the like).
// `size` is the value's length, reserved with the rest, so a large value is written once,
// straight into the answer. A failure of `fill` is returned and nothing is answered.
Error okText(api::Ctx& c, std::string_view key, size_t size,
             const std::function<Error(std::string&)>& fill);

}  // namespace halyx::handler
