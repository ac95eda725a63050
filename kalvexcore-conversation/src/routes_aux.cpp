// Handlers of the runtime-operations route group.
#include "api-types/acp.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/routes.hpp"
#include "route_support.hpp"

namespace kalvexcore_conversation::routes_aux {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using route_support::fail;
using route_support::ok;
using route_support::Reply;
using State = ConversationRouterState;

constexpr std::string_view kOpsRoutesTarget = "kalvexcore_conversation::routes_aux";

// The owner test of the configuration routes: a database failure reads as
// an internal error here.
boost::asio::awaitable<std::expected<void, ConversationError>> check_owner(const State& st, std::string user_id,
                                                                          std::string conversation_id) {
  auto row = co_await st.service.load_owned_conversation(std::move(user_id), std::move(conversation_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return std::expected<void, ConversationError>{};
}

Reply side_question(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto body = route_support::plain_record_body<kalvex::api::SideQuestionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto answer = co_await st.service.handle_side_question(user.id, std::move(id), std::move(body->question));
  if (!answer) co_return fail(answer.error());
  co_return ok(std::move(*answer));
}

Reply get_slash_commands(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto items = co_await st.service.get_slash_commands(user.id, std::move(id));
  if (!items) co_return fail(items.error());
  co_return ok(std::move(*items));
}

Reply get_usage(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto usage = co_await st.service.get_usage(user.id, std::move(id));
  if (!usage) co_return fail(usage.error());
  co_return ok(std::move(*usage));
}

Reply set_config_option(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  KALVEX_ROUTE_PATH(option_id, req, "option_id");
  auto body = kalvex::http::record_body<kalvex::api::SetConfigOptionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto owned = co_await check_owner(st, user.id, id);
  if (!owned) co_return fail(owned.error());
  auto set = co_await st.service.set_config_option(std::move(id), user.id, std::move(option_id), std::move(body->value));
  if (!set) co_return fail(set.error());
  co_return ok(std::move(*set));
}

Reply update_extra(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto body = kalvex::http::record_body<kalvex::json>(req);
  if (!body) co_return std::move(body.error());
  auto owned = co_await check_owner(st, user.id, id);
  if (!owned) co_return fail(owned.error());
  kalvex::log::info(kOpsRoutesTarget, "update_extra", {{"conversation_id", id}});
  auto updated = co_await st.service.update_extra(id, user.id, std::move(*body));
  if (!updated) co_return fail(updated.error());
  co_return ok(kalvex::Empty{});
}

Reply browse_workspace(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto query = route_support::read_query<kalvex::api::WorkspaceBrowseQuery>(req);
  if (!query) co_return std::move(query.error());
  auto entries = co_await st.service.browse_workspace(user.id, std::move(id), std::move(*query));
  if (!entries) co_return fail(entries.error());
  co_return ok(std::move(*entries));
}

}  // namespace

kalvex::http::RouteGroup conversation_ops_routes(ConversationRouterState state) {
  using kalvex::http::with_state;
  auto st = std::make_shared<ConversationRouterState>(std::move(state));
  kalvex::http::RouteGroup g;
  g.post("/api/conversations/{id}/side-question", with_state(st, side_question));
  g.get("/api/conversations/{id}/slash-commands", with_state(st, get_slash_commands));
  g.get("/api/conversations/{id}/usage", with_state(st, get_usage));
  g.put("/api/conversations/{id}/config-options/{option_id}", with_state(st, set_config_option));
  g.put("/api/conversations/{id}/extra", with_state(st, update_extra));
  g.get("/api/conversations/{id}/workspace", with_state(st, browse_workspace));
  return g;
}

}  // namespace kalvexcore_conversation::routes_aux
