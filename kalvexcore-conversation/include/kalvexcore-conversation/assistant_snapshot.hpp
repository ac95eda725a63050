#pragma once
// The picture of the assistant a conversation was created from, and the
// small rules around it: its JSON reader (the form older conversations keep
// under the extra key "assistant_snapshot"), the overrides a create request
// carries, the encoded "__provider__:<provider>:<model>" model text, list
// columns stored as JSON text, and agent types read from the agent catalog.
//
// The snapshot of record is the conversation's row of
// conversation_assistant_snapshots; the JSON form is only ever read.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/conversation.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-db/models/users.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvexcore_conversation {

struct AssistantSnapshotRules {
  std::string content;
  friend bool operator==(const AssistantSnapshotRules&, const AssistantSnapshotRules&) = default;
};

// "auto" follows the user's last choice, "fixed" the definition's value;
// kept as the definition had it.
struct AssistantSnapshotDefaultModes {
  std::string model;
  std::string permission;
  std::string thought_level;
  std::string skills;
  std::string mcps;
  friend bool operator==(const AssistantSnapshotDefaultModes&, const AssistantSnapshotDefaultModes&) = default;
};

struct AssistantSnapshotResolvedDefaults {
  std::optional<std::string> model;  // encoded provider model or a plain model id
  std::optional<std::string> permission;
  std::optional<std::string> thought_level;
  std::vector<std::string> skill_ids;
  std::vector<std::string> disabled_builtin_skill_ids;
  std::vector<std::string> mcp_ids;
  friend bool operator==(const AssistantSnapshotResolvedDefaults&, const AssistantSnapshotResolvedDefaults&) = default;
};

struct AssistantSnapshot {
  std::string assistant_definition_id;
  std::string assistant_id;
  std::string assistant_source;
  std::string name;
  std::string avatar_type;
  std::optional<std::string> avatar;
  std::string agent_id;
  std::string agent_source;
  std::string runtime_backend;
  kalvex::AgentType agent_type = kalvex::AgentType::Acp;
  AssistantSnapshotRules rules;
  AssistantSnapshotDefaultModes default_modes;
  AssistantSnapshotResolvedDefaults resolved_defaults;
  std::int64_t created_at = 0;
  friend bool operator==(const AssistantSnapshot&, const AssistantSnapshot&) = default;
};

// Reads an object (exact keys, unknown ones skipped, "agent_backend" standing
// for "runtime_backend") or an array holding the members by position. The
// error text names the key or position and what was expected, e.g.
// "invalid length 10, expected struct AssistantSnapshot with 14 elements".
std::expected<AssistantSnapshot, std::string> read_assistant_snapshot(const kalvex::json& value);

// The request's replacements for the assistant's defaults; an override that
// is present wins even when empty.
struct AssistantConversationOverrides {
  std::optional<std::string> model;
  std::optional<kalvex::api::ModelSelection> model_selection;
  std::optional<std::string> permission;
  std::optional<std::string> thought_level;
  std::optional<std::vector<std::string>> skill_ids;
  std::optional<std::vector<std::string>> disabled_builtin_skill_ids;
  std::optional<std::vector<std::string>> mcp_ids;

  static AssistantConversationOverrides from_request(
      const std::optional<kalvex::api::AssistantConversationOverridesRequest>& request);
  friend bool operator==(const AssistantConversationOverrides&, const AssistantConversationOverrides&) = default;
};

// The row stored for a conversation created from the snapshot (lists as
// JSON array text).
kalvex::db::ConversationAssistantSnapshotInput snapshot_row_input(std::string conversation_id,
                                                                 const AssistantSnapshot& snapshot);

// ---- Model texts

inline constexpr std::string_view kEncodedProviderPrefix = "__provider__:";

// "" for the system default, "__provider__:<provider>:<model>" otherwise (an
// absent model id written as "").
std::string encode_model_selection(const kalvex::api::ModelSelection& selection);
// (provider id, model id), split at the first ':' after the prefix.
std::optional<std::pair<std::string, std::string>> parse_encoded_model_selection(std::string_view text);
bool is_encoded_three_way_model(const std::optional<std::string>& text);

// ---- Stored values

// Absent or blank: empty. Otherwise a JSON array of strings, else Internal
// "failed to parse assistant field <field>: <reason>".
std::expected<std::vector<std::string>, ConversationError> parse_json_string_list(const std::optional<std::string>& text,
                                                                                  std::string_view field);
// Trimmed, read as an AgentType wire name; BadRequest "unsupported assistant
// agent type in agent_metadata: <text as given>".
std::expected<kalvex::AgentType, ConversationError> parse_agent_type_from_metadata(std::string_view text);

// The first enabled provider of the hosted model service, in list order.
std::optional<kalvex::db::Provider> find_hosted_provider(std::span<const kalvex::db::Provider> providers);

// The snapshot's agent type wins over an explicit type (a warning when they
// differ); without a snapshot the explicit one; neither is a bad request.
std::expected<kalvex::AgentType, ConversationError> resolve_create_agent_type(std::optional<kalvex::AgentType> requested,
                                                                              const AssistantSnapshot* snapshot);

}  // namespace kalvexcore_conversation
