#include "kalvexcore-conversation/send.hpp"

#include "api-types/team_mcp.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_conversation {

namespace log = kalvex::log;
using kalvex::json;

std::optional<std::string> team_id_from_extra(std::string_view extra) {
  return kalvex::api::TeamSessionBinding::team_id_marker_from_extra_str(extra);
}

std::expected<void, ConversationError> reject_deprecated_runtime_row(const kalvex::db::ConversationRow& row) {
  auto type = kalvex::enum_from_text<kalvex::AgentType>(row.type);
  if (!type || *type == kalvex::AgentType::Acp || *type == kalvex::AgentType::Kalvexng) return {};
  log::debug(kConversationServiceTarget, "Rejected deprecated runtime conversation",
             {{"conversation_id", row.id}, {"agent_type", kalvex::enum_text(*type)}});
  return std::unexpected(ConversationError::archived(
      row.id, "This historical conversation can no longer be continued. Please start a new conversation."));
}

std::string send_error_display_message(const kalvex::api::AgentStreamErrorData& error) {
  if (error.detail && !kalvex::text::is_blank(*error.detail)) return *error.detail;
  return error.message;
}

std::optional<std::string> error_message_from_message_row(const kalvex::db::MessageRow& row) {
  const bool status_error = row.status && *row.status == "error";
  if (row.type != "tips" && !status_error) return std::nullopt;
  auto content = kalvex::parse_json(row.content);
  if (!content) return std::nullopt;
  const bool typed_error = content->is_object() && content->contains("type") && (*content)["type"] == "error";
  if (!typed_error && !status_error) return std::nullopt;

  auto usable = [](const json* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    auto trimmed = kalvex::text::trim(v->get_ref<const std::string&>());
    if (trimmed.empty() || trimmed == "cron conversation turn failed") return std::nullopt;
    return std::string(trimmed);
  };
  auto at_pointer = [&](const char* pointer) -> const json* {
    json::json_pointer p(pointer);
    return content->contains(p) ? &(*content)[p] : nullptr;
  };
  auto at_key = [&](const char* key) -> const json* {
    if (!content->is_object()) return nullptr;
    auto it = content->find(key);
    return it == content->end() ? nullptr : &*it;
  };
  for (const json* candidate : {at_pointer("/error/detail"), at_pointer("/details/detail"), at_key("details"),
                                at_key("content"), at_pointer("/error/message")}) {
    if (auto text = usable(candidate)) return text;
  }
  return std::nullopt;
}

kalvex::db::MessageRow user_message_row(std::string conversation_id, std::string msg_id, const std::string& content,
                                        bool hidden, std::int64_t created_at) {
  json body = json::object();
  body["content"] = content;
  return kalvex::db::MessageRow{.id = msg_id,
                                .conversation_id = std::move(conversation_id),
                                .msg_id = msg_id,
                                .type = "text",
                                .content = kalvex::dump_json(body),
                                .position = "right",
                                .status = "finish",
                                .hidden = hidden,
                                .created_at = created_at};
}

json user_created_payload(const kalvex::db::MessageRow& row, const std::string& content) {
  json data = json::object();
  data["content"] = content;
  data["conversation_id"] = row.conversation_id;
  data["created_at"] = row.created_at;
  data["hidden"] = row.hidden;
  data["msg_id"] = row.id;
  data["position"] = row.position ? json(*row.position) : json(nullptr);
  data["status"] = row.status ? json(*row.status) : json(nullptr);
  return data;
}

json send_failure_tip_content(const kalvex::api::AgentStreamErrorData& failure, const std::optional<std::string>& code) {
  json tip = json::object();
  if (code) {
    tip["code"] = *code;
  } else if (failure.code) {
    json serialized = kalvex::to_json_value(*failure.code);
    tip["code"] = serialized.is_string() ? serialized : json(nullptr);
  } else {
    tip["code"] = nullptr;
  }
  tip["content"] = failure.message;
  if (failure.workspace_path) {
    json details = json::object();
    details["detail"] = failure.detail ? json(*failure.detail) : json(nullptr);
    details["workspace_path"] = *failure.workspace_path;
    tip["details"] = std::move(details);
  } else {
    tip["details"] = failure.detail ? json(*failure.detail) : json(nullptr);
  }
  tip["error"] = kalvex::to_json_value(failure);
  tip["source"] = "send_failed";
  tip["type"] = "error";
  return tip;
}

json message_stream_payload(const kalvex::db::MessageRow& row, std::string_view turn_id) {
  json data = json::object();
  data["conversation_id"] = row.conversation_id;
  auto parsed = kalvex::parse_json(row.content);
  data["data"] = parsed ? std::move(*parsed) : json(row.content);
  data["hidden"] = row.hidden;
  data["msg_id"] = row.msg_id ? *row.msg_id : row.id;
  data["position"] = row.position ? json(*row.position) : json(nullptr);
  data["replace"] = true;
  data["status"] = row.status ? json(*row.status) : json(nullptr);
  data["turn_id"] = turn_id;
  data["type"] = row.type;
  return data;
}

boost::asio::awaitable<void> persist_session_key(std::shared_ptr<kalvex::db::IConversationRepository> repository,
                                                 RuntimePersistenceCoordinator write_policy,
                                                 std::string conversation_id, std::string session_key) {
  if (!write_policy.allows(conversation_id, RuntimeWriteKind::SessionKey)) co_return;
  auto row = co_await repository->get(conversation_id);
  if (!row || !*row) co_return;
  auto parsed = kalvex::parse_json((*row)->extra);
  json extra = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  if (parsed && !parsed->is_object() && !parsed->is_null()) {
    // Another writer's document shape: leave it alone rather than replace it.
    log::warn(kConversationServiceTarget, "Failed to persist session key",
              {{"conversation_id", conversation_id}, {"error", "conversation extra is not a JSON object"}});
    co_return;
  }
  if (auto it = extra.find("sessionKey"); it != extra.end() && it->is_string() && *it == session_key) co_return;
  extra["sessionKey"] = session_key;
  kalvex::db::ConversationRowUpdate update;
  update.extra = kalvex::dump_json(extra);
  update.updated_at = kalvex::timestamp::now_ms();
  auto written = co_await repository->update(conversation_id, std::move(update));
  if (!written) {
    log::warn(kConversationServiceTarget, "Failed to persist session key",
              {{"conversation_id", conversation_id}, {"error", written.error().message()}});
    co_return;
  }
  log::debug(kConversationServiceTarget, "Persisted session key to conversation.extra", {{"conversation_id", conversation_id}});
}

}  // namespace kalvexcore_conversation
