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
  Answer(c, kCodeRequestError, err.Message(), std::move(data));
}

void fails(api::Ctx& c, const Error& err, nlohmann::ordered_json data) {
  c.Set(kErrorKey, err);
  Answer(c, kCodeWorkError, err.Message(), std::move(data));
}

}  // namespace halyx::handler
