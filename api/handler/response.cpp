/*
 * Builds the JSON envelope of the API's answers. ok, failc and fails all go through Answer, which
 * fills a Response and writes it with HTTP 200; failc and fails first record the error on the
 * request. okText builds the same envelope around an empty text and puts a value that its caller
 * appends between that text's quotes, so a large value is written straight into the answer.
 */
#include "api/handler/response.h"

namespace halyx::handler {
namespace {

void Answer(api::Ctx& c, int64_t code, std::string error, nlohmann::ordered_json data) {
  Response r;
  r.code = code;
  r.error = std::move(error);
  if (!data.is_null()) r.data = std::move(data);
  c.JSON(200, std::move(r).ToJSON());
}

}  // namespace

// The lvalue form copies the Response and hands the copy to the moving form, so both give the same
// keys and turn a null data into {}.
nlohmann::ordered_json Response::ToJSON() const& { return Response(*this).ToJSON(); }

nlohmann::ordered_json Response::ToJSON() && {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["error"] = std::move(error);
  out["data"] = data.is_null() ? nlohmann::ordered_json::object() : std::move(data);
  return out;
}

void ok(api::Ctx& c, nlohmann::ordered_json data) { Answer(c, kCodeOK, "", std::move(data)); }

void failc(api::Ctx& c, const Error& err, nlohmann::ordered_json data) {
  c.Set(kErrorKey, err);
  // A step that refuses requests may also fail in the service itself: that is never the
  // client's fault.
  const int64_t code = errx::IsInternal(err) ? kCodeWorkError : kCodeRequestError;
  Answer(c, code, err.Message(), std::move(data));
}

void fails(api::Ctx& c, const Error& err, nlohmann::ordered_json data) {
  c.Set(kErrorKey, err);
  Answer(c, kCodeWorkError, err.Message(), std::move(data));
}

Error okText(api::Ctx& c, std::string_view key, size_t size,
             const std::function<Error(std::string&)>& fill) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data[std::string(key)] = "";
  Response r;
  r.data = std::move(data);
  // The envelope around an empty text: the value goes between its two quotes.
  const std::string frame = std::move(r).ToJSON().dump();
  // The dump ends in `""}}` (the empty value, then the data and envelope closing), so `at` lands
  // on the closing quote and the opening quote stays in the first part.
  const size_t at = frame.size() - 3;  // before `"}}`
  std::string answer;
  answer.reserve(frame.size() + size);
  answer.append(frame, 0, at);
  // On failure the partly built answer is dropped and nothing is written to the request.
  if (Error err = fill(answer); err) return err;
  answer.append(frame, at);
  c.Data(200, api::kContentTypeJSON, std::move(answer));
  return {};
}

}  // namespace halyx::handler
