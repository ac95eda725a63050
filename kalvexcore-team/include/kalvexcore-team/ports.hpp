#pragma once
// What the team work loop asks of the conversation layer: run one member
// turn, cancel one. The application composition implements both over the
// conversation service; tests give doubles.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_discovery.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

struct TurnStartedNotice {
  std::string slot_id;
  std::string conversation_id;
  std::string turn_id;
  std::optional<std::string> team_run_id;
  TeammateRole role = TeammateRole::Teammate;
};

using TurnStartedHandler = std::function<boost::asio::awaitable<void>(TurnStartedNotice)>;

struct AgentTurnRequest {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::string user_id;
  std::string prompt;
  std::vector<std::string> files;
  std::vector<std::string> message_ids;
  std::uint64_t message_count = 0;
  std::optional<std::string> team_run_id;
  // Called once the conversation has claimed the turn, before it runs; the
  // port awaits what it returns.
  std::shared_ptr<TurnStartedHandler> on_turn_started;
  TeammateRole role = TeammateRole::Teammate;
};

struct AgentTurnOutcome {
  std::string conversation_id;
  std::string turn_id;
  std::optional<kalvex::api::ConversationRuntimeSummary> runtime;
  bool failed = false;
};

class AgentTurnExecutionError {
 public:
  enum class Kind : std::uint8_t { Skipped, Failed };
  static AgentTurnExecutionError skipped(std::string text) { return {Kind::Skipped, std::move(text)}; }
  static AgentTurnExecutionError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "agent turn skipped: {}" / "agent turn failed: {}".
  std::string message() const;
  friend bool operator==(const AgentTurnExecutionError&, const AgentTurnExecutionError&) = default;

 private:
  AgentTurnExecutionError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class AgentTurnExecutionPort {
 public:
  virtual ~AgentTurnExecutionPort() = default;
  // One turn to its end. A conversation busy with another turn is waited
  // for; a refusal that stays is Skipped with "already running" in its text.
  virtual boost::asio::awaitable<std::expected<AgentTurnOutcome, AgentTurnExecutionError>> run_agent_turn(
      AgentTurnRequest request) = 0;
};

class AgentTurnCancellationPort {
 public:
  virtual ~AgentTurnCancellationPort() = default;
  // A turn id that is not the running one is ignored (success).
  virtual boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> cancel_agent_turn(
      std::string user_id, std::string conversation_id, std::string turn_id) = 0;
};

// What a conversation says of its team membership; each optional value only
// when its extra holds a non-empty text under that key.
struct TeamConversationBindingLookup {
  std::string conversation_id;
  std::string user_id;
  std::optional<std::string> team_id;
  std::optional<std::string> slot_id;
  std::optional<std::string> role;  // unparsed
};

// A member conversation to create.
struct TeamConversationCreateRequest {
  std::string user_id;
  std::string name;
  std::optional<kalvex::ProviderWithModel> provider;
  std::optional<std::string> assistant_id;
  kalvex::json extra = kalvex::json::object();
  std::optional<kalvex::AgentType> agent_type;
};

struct TeamConversationCreated {
  std::string conversation_id;
  std::string workspace;
};

// Creating, configuring and deleting member conversations, and finding which
// team a conversation belongs to; implemented over the conversation service.
class TeamConversationProvisioningPort {
 public:
  template <class T>
  using Result = boost::asio::awaitable<TeamResult<T>>;
  virtual ~TeamConversationProvisioningPort() = default;
  virtual Result<TeamConversationCreated> create_team_conversation(TeamConversationCreateRequest request) = 0;
  virtual Result<std::optional<std::string>> conversation_workspace(std::string conversation_id) = 0;
  virtual Result<std::optional<std::string>> conversation_assistant_id(std::string conversation_id) = 0;
  virtual Result<std::string> create_team_temp_workspace(std::string team_id) = 0;
  virtual Result<void> patch_runtime_config(std::string conversation_id, kalvex::json patch) = 0;
  virtual Result<void> save_acp_runtime_mode(std::string conversation_id, std::string mode) = 0;
  virtual Result<std::vector<kalvex::api::AcpConfigOptionDto>> get_config_options(std::string conversation_id) = 0;
  virtual Result<void> warmup_agent_process(std::string user_id, std::string conversation_id) = 0;
  virtual Result<void> delete_team_conversation(std::string user_id, std::string conversation_id) = 0;
  virtual Result<std::optional<TeamConversationBindingLookup>> lookup_team_binding_by_conversation(
      std::string conversation_id) = 0;
};

// One assistant a team may use.
struct TeamAssistantCatalogEntry {
  std::string assistant_id;
  std::string name;
  std::optional<std::string> backend;  // an entry without one is not offered
  std::string description;
  std::vector<std::string> skills;
};

// The assistants a team may use; the application implements the listing.
class TeamAssistantCatalogPort {
 public:
  virtual ~TeamAssistantCatalogPort() = default;
  virtual boost::asio::awaitable<TeamResult<std::vector<TeamAssistantCatalogEntry>>>
  list_team_selectable_assistants() = 0;
  // The first listed entry with exactly this id; not meant to be replaced.
  boost::asio::awaitable<TeamResult<std::optional<TeamAssistantCatalogEntry>>> resolve_team_selectable_assistant(
      std::string assistant_id);
};

// The lookup alone, for callers that only ask which team a conversation is in.
class TeamConversationLookupPort {
 public:
  virtual ~TeamConversationLookupPort() = default;
  virtual boost::asio::awaitable<TeamResult<std::optional<TeamConversationBindingLookup>>>
  lookup_team_binding_by_conversation(std::string conversation_id) = 0;
};

}  // namespace kalvexcore_team
