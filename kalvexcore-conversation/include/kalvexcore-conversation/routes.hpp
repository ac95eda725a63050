#pragma once
// The two conversation route groups. Both go behind the sign-in layer; the
// fixed paths ("active-count", "clone", "confirmations/pending") win over
// "{id}".
#include "kalvexcore-conversation/state.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_conversation {

namespace routes {
// The conversation resource, its messages, artifacts, runtime,
// confirmations and the message search.
kalvex::http::RouteGroup conversation_routes(ConversationRouterState state);
}  // namespace routes

namespace routes_aux {
// Runtime operations: side question, slash commands, usage, config options,
// extra and workspace browsing.
kalvex::http::RouteGroup conversation_ops_routes(ConversationRouterState state);
}  // namespace routes_aux

}  // namespace kalvexcore_conversation
