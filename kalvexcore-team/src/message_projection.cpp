#include "kalvexcore-team/message_projection.hpp"

#include <fmt/format.h>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-team/prompt_dump.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kProjectionTarget = "kalvexcore_team::message_projection";

bool is_user(const TeamProjectionSource& s) { return std::holds_alternative<TeamProjectionSource::User>(s.value); }

kalvex::json opt(const std::optional<std::string>& v) { return v ? kalvex::json(*v) : kalvex::json(nullptr); }

void log_projection(const TeamProjectionRequest& r, std::string_view message, std::string_view event_name,
                    std::string_view outcome) {
  kalvex::log::info(kProjectionTarget, message,
                    {{"team_id", r.team_id},
                     {"slot_id", r.slot_id},
                     {"conversation_id", r.conversation_id},
                     {"event_name", event_name},
                     {"outcome", outcome}});
}

}  // namespace

TeamProjectionRequest TeamProjectionRequest::user_visible(std::string team_id, std::string slot_id,
                                                          std::string conversation_id, std::string text,
                                                          std::vector<std::string> files) {
  TeamProjectionRequest r;
  r.team_id = std::move(team_id);
  r.slot_id = std::move(slot_id);
  r.conversation_id = std::move(conversation_id);
  r.text = std::move(text);
  r.files = std::move(files);
  r.source.value = TeamProjectionSource::User{};
  r.visible_to_user = true;
  r.strip_notes = true;
  return r;
}

TeamProjectionRequest TeamProjectionRequest::team_system_visible(std::string team_id, std::string slot_id,
                                                                 std::string conversation_id, std::string text,
                                                                 const std::string& mailbox_message_id) {
  TeamProjectionRequest r;
  r.dedupe_key = teammate_dedupe_key(team_id, mailbox_message_id, conversation_id);
  r.team_id = std::move(team_id);
  r.slot_id = std::move(slot_id);
  r.conversation_id = std::move(conversation_id);
  r.text = std::move(text);
  r.source.value = TeamProjectionSource::TeamSystem{};
  r.visible_to_team = true;
  return r;
}

std::string teammate_dedupe_key(std::string_view team_id, std::string_view mailbox_message_id,
                                std::string_view conversation_id) {
  return fmt::format("team:{}:mailbox:{}:conversation:{}", team_id, mailbox_message_id, conversation_id);
}

TeamResult<kalvex::db::MessageRow> TeamMessageProjection::build_message_row(const TeamProjectionRequest& request,
                                                                            const std::string& message_id,
                                                                            std::int64_t created_at_ms) {
  kalvex::json content = kalvex::json::object();
  std::visit(
      [&](const auto& src) {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, TeamProjectionSource::User>) {
          content["content"] = request.strip_notes ? visibility::strip_system_notes(request.text) : request.text;
        } else if constexpr (std::is_same_v<S, TeamProjectionSource::TeamSystem>) {
          content["content"] = request.text;
          content["sender_backend"] = nullptr;
          content["sender_conversation_id"] = nullptr;
          content["sender_name"] = "team_system";
          content["teammate_message"] = true;
        } else {
          content["content"] = request.text;
          content["sender_backend"] = opt(src.sender_backend);
          content["sender_conversation_id"] = opt(src.sender_conversation_id);
          content["sender_name"] = src.sender_name;
          content["teammate_message"] = true;
        }
      },
      request.source.value);
  kalvex::db::MessageRow row;
  row.id = message_id;
  row.conversation_id = request.conversation_id;
  row.msg_id = message_id;
  row.type = "text";
  try {
    row.content = content.dump();
  } catch (const std::exception& e) {
    return std::unexpected(TeamError::json(e.what()));
  }
  row.position = is_user(request.source) ? "right" : "left";
  row.status = "finish";
  row.hidden = request.hidden;
  row.created_at = created_at_ms;
  return row;
}

boost::asio::awaitable<TeamResult<ProjectedTeamMessage>> TeamMessageProjection::project(
    TeamProjectionRequest request) const {
  const bool user = is_user(request.source);
  if (!(user ? request.visible_to_user : request.visible_to_team)) {
    log_projection(request, "Team message projection skipped by visibility policy", "", "skipped");
    co_return ProjectedTeamMessage{ProjectedTeamMessage::Kind::Skipped, {}};
  }
  const std::string message_id = request.dedupe_key ? *request.dedupe_key : store_->mint_message_id();
  if (request.dedupe_key) {
    auto found = co_await store_->find_projected_message(request.conversation_id, message_id, "text");
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
      log_projection(request, "Team message projection deduped", "team.teammateMessage", "already_projected");
      const auto& row = **found;
      co_return ProjectedTeamMessage{ProjectedTeamMessage::Kind::AlreadyProjected, row.msg_id ? *row.msg_id : row.id};
    }
  }
  auto row = build_message_row(request, message_id, kalvex::timestamp::now_ms());
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto inserted = co_await store_->insert_projected_message(std::move(*row));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  if (!user && broadcaster_) {
    kalvex::json data = kalvex::json::object();
    data["content"] = request.text;
    data["conversation_id"] = request.conversation_id;
    data["msg_id"] = message_id;
    data["slot_id"] = request.slot_id;
    data["team_id"] = request.team_id;
    data["teammate_message"] = true;
    if (const auto* mate = std::get_if<TeamProjectionSource::Teammate>(&request.source.value)) {
      data["from_name"] = mate->sender_name;
      data["from_slot_id"] = mate->sender_slot_id;
      data["sender_backend"] = opt(mate->sender_backend);
      data["sender_conversation_id"] = opt(mate->sender_conversation_id);
    } else {
      data["from_name"] = "team_system";
      data["from_slot_id"] = "team_system";
      data["sender_backend"] = nullptr;
      data["sender_conversation_id"] = nullptr;
    }
    kalvex::realtime::WebSocketMessage msg;
    msg.name = "team.teammateMessage";
    msg.data = std::move(data);
    broadcaster_->broadcast(std::move(msg));
  }
  log_projection(request, "Team message projected", user ? "message.stream" : "team.teammateMessage", "inserted");
  co_return ProjectedTeamMessage{ProjectedTeamMessage::Kind::Inserted, message_id};
}

}  // namespace kalvexcore_team
