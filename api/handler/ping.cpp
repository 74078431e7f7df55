#include "api/handler/handler.h"

namespace halyx::handler {

void PingHandler(api::Ctx& c) { c.String(200, "pong"); }

void RouteRegister(api::RouterGroup& api) { api.GET("/ping", PingHandler); }

}  // namespace halyx::handler
