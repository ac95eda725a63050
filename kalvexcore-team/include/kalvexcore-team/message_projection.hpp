#pragma once
// Mirrors team traffic into the member conversations the user follows: the
// user's message to the team as a right-side bubble, teammate messages and
// team notices as left-side teammate bubbles, each mailbox message at most
// once per conversation (its dedupe key is the stored message's id).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-db/models/conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

// Where projected messages are looked up and stored; the application
// implements it over the conversation service.
class TeamProjectionMessageStore {
 public:
  virtual ~TeamProjectionMessageStore() = default;
  virtual std::string mint_message_id() = 0;
  virtual boost::asio::awaitable<TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string type) = 0;
  // Stores the row and announces it on "message.stream".
  virtual boost::asio::awaitable<TeamResult<void>> insert_projected_message(kalvex::db::MessageRow row) = 0;
};

struct TeamProjectionSource {
  struct User {};
  struct TeamSystem {};
  struct Teammate {
    std::string sender_slot_id;
    std::string sender_name;
    std::optional<std::string> sender_backend;
    std::optional<std::string> sender_conversation_id;
  };
  std::variant<User, TeamSystem, Teammate> value;
};

struct TeamProjectionRequest {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::string text;
  std::vector<std::string> files;  // carried, not shown
  std::optional<std::string> dedupe_key;
  TeamProjectionSource source;
  bool visible_to_user = false;
  bool visible_to_team = false;
  bool hidden = false;
  bool strip_notes = false;

  static TeamProjectionRequest user_visible(std::string team_id, std::string slot_id, std::string conversation_id,
                                            std::string text, std::vector<std::string> files);
  static TeamProjectionRequest team_system_visible(std::string team_id, std::string slot_id,
                                                   std::string conversation_id, std::string text,
                                                   const std::string& mailbox_message_id);
};

// "team:{team}:mailbox:{message}:conversation:{conversation}".
std::string teammate_dedupe_key(std::string_view team_id, std::string_view mailbox_message_id,
                                std::string_view conversation_id);

struct ProjectedTeamMessage {
  enum class Kind : std::uint8_t { Inserted, AlreadyProjected, Skipped };
  Kind kind = Kind::Skipped;
  std::string message_id;  // Inserted, AlreadyProjected
};

class TeamMessageProjection {
 public:
  TeamMessageProjection(std::shared_ptr<TeamProjectionMessageStore> store,
                        std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster)
      : store_(std::move(store)), broadcaster_(std::move(broadcaster)) {}

  boost::asio::awaitable<TeamResult<ProjectedTeamMessage>> project(TeamProjectionRequest request) const;
  static TeamResult<kalvex::db::MessageRow> build_message_row(const TeamProjectionRequest& request,
                                                              const std::string& message_id,
                                                              std::int64_t created_at_ms);

 private:
  std::shared_ptr<TeamProjectionMessageStore> store_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
};

}  // namespace kalvexcore_team
