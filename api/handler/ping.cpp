/*
 * Answers a ping with HTTP 200 and the plain text pong.
 */
#include "api/handler/handler.h"

namespace halyx::handler {

void PingHandler(api::Ctx& c) { c.String(200, "pong"); }

}  // namespace halyx::handler
