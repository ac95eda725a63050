// Handlers of the conversation route group. Each extracts the user, the
// path, then the query or body, runs one service operation and answers the
// envelope; a ConversationError answers through to_api_error().
#include "kalvexcore-conversation/routes.hpp"

#include "api-types/confirmation.hpp"
#include "api-types/response.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/extract.hpp"
#include "route_support.hpp"

namespace kalvexcore_conversation::routes {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using route_support::fail;
using route_support::ok;
using route_support::ok_empty;
using route_support::read_query;
using route_support::Reply;
using State = ConversationRouterState;

Reply list(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  auto query = read_query<kalvex::api::ListConversationsQuery>(req);
  if (!query) co_return std::move(query.error());
  auto page = co_await st.service.list(user.id, std::move(*query));
  if (!page) co_return fail(page.error());
  co_return ok(std::move(*page));
}

Reply create(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  auto body = kalvex::http::record_body<kalvex::api::CreateConversationRequest>(req);
  if (!body) co_return std::move(body.error());
  auto created = co_await st.service.create(user.id, std::move(*body));
  if (!created) co_return fail(created.error());
  co_return ok(std::move(*created), 201);
}

Reply clone(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  auto body = kalvex::http::record_body<kalvex::api::CloneConversationRequest>(req);
  if (!body) co_return std::move(body.error());
  // The copy is made from the inner request alone.
  auto created = co_await st.service.create(user.id, std::move(body->conversation));
  if (!created) co_return fail(created.error());
  co_return ok(std::move(*created), 201);
}

Reply get_one(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto found = co_await st.service.get(user.id, std::move(id));
  if (!found) co_return fail(found.error());
  co_return ok(std::move(*found));
}

Reply update(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto body = kalvex::http::record_body<kalvex::api::UpdateConversationRequest>(req);
  if (!body) co_return std::move(body.error());
  auto updated = co_await st.service.update(user.id, std::move(id), std::move(*body));
  if (!updated) co_return fail(updated.error());
  co_return ok(std::move(*updated));
}

Reply delete_one(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto done = co_await st.service.delete_conversation(user.id, std::move(id));
  if (!done) co_return fail(done.error());
  co_return ok_empty();
}

Reply reset(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto done = co_await st.service.reset(user.id, std::move(id));
  if (!done) co_return fail(done.error());
  co_return ok_empty();
}

Reply associated(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto rows = co_await st.service.list_associated(user.id, std::move(id));
  if (!rows) co_return fail(rows.error());
  co_return ok(std::move(*rows));
}

Reply list_msg(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto query = read_query<kalvex::api::ListMessagesQuery>(req);
  if (!query) co_return std::move(query.error());
  auto page = co_await st.service.list_messages(user.id, std::move(id), std::move(*query));
  if (!page) co_return fail(page.error());
  // The contents plus room for each message's other fields.
  std::size_t size = 512;
  for (const auto& item : page->items) size += item.content.text.size() + 320;
  co_return route_support::ok_reserved(std::move(*page), size);
}

Reply send_msg(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto body = kalvex::http::record_body<kalvex::api::SendMessageRequest>(req);
  if (!body) co_return std::move(body.error());
  auto sent = co_await st.service.send_message(user.id, std::move(id), std::move(*body), st.task_manager);
  if (!sent) co_return fail(sent.error());
  co_return ok(std::move(*sent), 202);
}

Reply get_msg(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  KALVEX_ROUTE_PATH(message_id, req, "messageId");
  auto found = co_await st.service.get_message(user.id, std::move(id), std::move(message_id));
  if (!found) co_return fail(found.error());
  co_return ok(std::move(*found));
}

Reply list_artifacts(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto artifacts = co_await st.service.list_artifacts(user.id, std::move(id));
  if (!artifacts) co_return fail(artifacts.error());
  co_return ok(std::move(*artifacts));
}

Reply update_artifact(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  KALVEX_ROUTE_PATH(artifact_id, req, "artifactId");
  auto body = kalvex::http::record_body<kalvex::api::UpdateConversationArtifactRequest>(req);
  if (!body) co_return std::move(body.error());
  auto updated = co_await st.service.update_artifact(user.id, std::move(id), std::move(artifact_id), std::move(*body));
  if (!updated) co_return fail(updated.error());
  co_return ok(std::move(*updated));
}

Reply cancel(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto body = kalvex::http::record_body<kalvex::api::CancelConversationRequest>(req);
  if (!body) co_return std::move(body.error());
  auto runtime = co_await st.service.cancel(st.task_manager, user.id, std::move(id), std::move(body->turn_id));
  if (!runtime) co_return fail(runtime.error());
  co_return ok(kalvex::api::CancelConversationResponse{std::move(*runtime)});
}

Reply ensure_runtime(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto ensured = co_await st.service.ensure_runtime(user.id, std::move(id));
  if (!ensured) co_return fail(ensured.error());
  co_return ok(std::move(*ensured));
}

Reply active_lease(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto renewed = co_await st.service.renew_active_lease(std::move(id), user.id);
  if (!renewed) co_return fail(renewed.error());
  co_return ok_empty();
}

Reply list_confirmations(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto owned = co_await st.service.owned_conversation(user.id, id);
  if (!owned) co_return fail(owned.error());
  std::vector<kalvex::Confirmation> out;
  if (auto agent = st.task_manager->get_task(id)) out = agent->get_confirmations();
  co_return ok(std::move(out));
}

Reply confirm(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  KALVEX_ROUTE_PATH(call_id, req, "callId");
  auto body = kalvex::http::record_body<kalvex::api::ConfirmRequest>(req);
  if (!body) co_return std::move(body.error());
  auto owned = co_await st.service.owned_conversation(user.id, id);
  if (!owned) co_return fail(owned.error());
  auto agent = st.task_manager->get_task(id);
  if (!agent) co_return fail(ConversationError::active_agent_not_found(id));
  std::optional<std::string> confirmation_id;
  for (const auto& pending : agent->get_confirmations()) {
    if (pending.call_id == call_id) {
      confirmation_id = pending.id;
      break;
    }
  }
  auto answered = co_await agent->confirm(std::move(body->msg_id), call_id, std::move(body->data), body->always_allow);
  if (!answered) co_return fail(ConversationError::from(answered.error()));
  if (confirmation_id && st.service.broadcaster()) {
    kalvex::json payload = kalvex::json::object();
    payload["conversation_id"] = id;
    payload["id"] = *confirmation_id;
    st.service.broadcaster()->broadcast(kalvex::realtime::WebSocketMessage::create("confirmation.remove", std::move(payload)));
  }
  co_return ok_empty();
}

Reply check_approval(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  KALVEX_ROUTE_PATH(id, req, "id");
  auto query = read_query<kalvex::api::ApprovalCheckQuery>(req);
  if (!query) co_return std::move(query.error());
  if (kalvex::text::is_blank(query->action))
    co_return Response::from(kalvex::ApiError::bad_request("action must not be empty").into_response());
  auto owned = co_await st.service.owned_conversation(user.id, id);
  if (!owned) co_return fail(owned.error());
  kalvex::api::ApprovalCheckResponse out;
  if (auto agent = st.task_manager->get_task(id)) out.approved = agent->check_approval(query->action);
  co_return ok(std::move(out));
}

Reply list_pending_confirmations(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  std::vector<kalvex::api::PendingConfirmationSummary> out;
  for (const auto& id : st.task_manager->list_active_task_ids()) {
    auto row = co_await st.service.conversation_repo()->get(id);
    if (!row) co_return fail(ConversationError::from(row.error()));
    if (!*row || (*row)->user_id != user.id) continue;
    auto agent = st.task_manager->get_task(id);
    if (!agent) continue;
    auto confirmations = agent->get_confirmations();
    if (confirmations.empty()) continue;
    out.push_back(kalvex::api::PendingConfirmationSummary{id, (*row)->name, std::move(confirmations)});
  }
  co_return ok(std::move(out));
}

Reply active_count(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  (void)user;
  co_return ok(kalvex::api::ActiveCountResponse{static_cast<std::uint64_t>(st.task_manager->active_count())});
}

Reply search_messages(State& st, Request& req) {
  KALVEX_ROUTE_USER(user, req);
  auto query = read_query<kalvex::api::SearchMessagesQuery>(req);
  if (!query) co_return std::move(query.error());
  auto page = co_await st.service.search_messages(user.id, std::move(*query));
  if (!page) co_return fail(page.error());
  co_return ok(std::move(*page));
}

}  // namespace

kalvex::http::RouteGroup conversation_routes(ConversationRouterState state) {
  using kalvex::http::with_state;
  auto st = std::make_shared<ConversationRouterState>(std::move(state));
  kalvex::http::RouteGroup g;
  g.get("/api/conversations", with_state(st, list));
  g.post("/api/conversations", with_state(st, create));
  g.get("/api/conversations/{id}", with_state(st, get_one));
  g.patch("/api/conversations/{id}", with_state(st, update));
  g.del("/api/conversations/{id}", with_state(st, delete_one));
  g.post("/api/conversations/{id}/reset", with_state(st, reset));
  g.get("/api/conversations/{id}/associated", with_state(st, associated));
  g.get("/api/conversations/{id}/messages", with_state(st, list_msg));
  g.post("/api/conversations/{id}/messages", with_state(st, send_msg));
  g.get("/api/conversations/{id}/messages/{messageId}", with_state(st, get_msg));
  g.get("/api/conversations/{id}/artifacts", with_state(st, list_artifacts));
  g.patch("/api/conversations/{id}/artifacts/{artifactId}", with_state(st, update_artifact));
  g.post("/api/conversations/{id}/cancel", with_state(st, cancel));
  g.post("/api/conversations/{id}/runtime/ensure", with_state(st, ensure_runtime));
  g.post("/api/conversations/{id}/active-lease", with_state(st, active_lease));
  g.get("/api/conversations/{id}/confirmations", with_state(st, list_confirmations));
  g.post("/api/conversations/{id}/confirmations/{callId}/confirm", with_state(st, confirm));
  g.get("/api/conversations/{id}/approvals/check", with_state(st, check_approval));
  g.get("/api/conversations/confirmations/pending", with_state(st, list_pending_confirmations));
  g.get("/api/conversations/active-count", with_state(st, active_count));
  g.post("/api/conversations/clone", with_state(st, clone));
  g.get("/api/messages/search", with_state(st, search_messages));
  return g;
}

}  // namespace kalvexcore_conversation::routes
