#pragma once
// Records of the assistant routes under /api/assistants, and the rules that
// decide how an assistant's avatar is shown to clients.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Origin of an assistant definition.
enum class AssistantSource { Builtin, Generated, User };
KALVEX_ENUM(AssistantSource, "builtin", "generated", "user");

// Locale code to text, and locale code to a list of texts.
using I18nTexts = std::map<std::string, std::string>;
using I18nTextLists = std::map<std::string, std::vector<std::string>>;

// The agent an assistant runs on.
struct AssistantAgentResponse {
  AgentType type = AgentType::Acp;
  AgentSource source = AgentSource::Builtin;
  std::optional<std::string> acp_backend;
  friend bool operator==(const AssistantAgentResponse&, const AssistantAgentResponse&) = default;
};
KALVEX_RECORD(AssistantAgentResponse);

// One assistant in a list. Empty lists and maps are left out.
struct AssistantResponse {
  std::string id;
  AssistantSource source = AssistantSource::User;
  std::string name;
  std::optional<std::string> internal_key;
  I18nTexts name_i18n;
  std::optional<std::string> description;
  I18nTexts description_i18n;
  std::optional<std::string> avatar;  // the presentation value, see assistant_avatar_response_value
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::string agent_id;
  std::optional<AssistantAgentResponse> agent;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> disabled_builtin_skills;
  std::optional<std::string> context;
  I18nTexts context_i18n;
  std::vector<std::string> prompts;
  I18nTextLists prompts_i18n;
  std::vector<std::string> models;
  std::optional<std::int64_t> last_used_at;
  AgentManagementStatus agent_status = AgentManagementStatus::Unchecked;
  std::optional<std::string> agent_status_message;
  bool team_selectable = false;
  std::optional<std::string> team_block_reason;
  bool deletable = false;
  friend bool operator==(const AssistantResponse&, const AssistantResponse&) = default;
};
KALVEX_RECORD(AssistantResponse);

struct AssistantProfileResponse {
  std::string name;
  I18nTexts name_i18n;
  std::optional<std::string> description;
  I18nTexts description_i18n;
  std::optional<std::string> avatar;
  friend bool operator==(const AssistantProfileResponse&, const AssistantProfileResponse&) = default;
};
KALVEX_RECORD(AssistantProfileResponse);

struct AssistantStateResponse {
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  friend bool operator==(const AssistantStateResponse&, const AssistantStateResponse&) = default;
};
KALVEX_RECORD(AssistantStateResponse);

struct AssistantEngineResponse {
  std::string agent_id;
  std::optional<AssistantAgentResponse> agent;
  friend bool operator==(const AssistantEngineResponse&, const AssistantEngineResponse&) = default;
};
KALVEX_RECORD(AssistantEngineResponse);

// The assistant's rule text.
struct AssistantRulesResponse {
  std::string content;
  std::string storage_mode;
  friend bool operator==(const AssistantRulesResponse&, const AssistantRulesResponse&) = default;
};
KALVEX_RECORD(AssistantRulesResponse);

struct AssistantPromptsResponse {
  std::vector<std::string> recommended;
  I18nTextLists recommended_i18n;
  friend bool operator==(const AssistantPromptsResponse&, const AssistantPromptsResponse&) = default;
};
KALVEX_RECORD(AssistantPromptsResponse);

struct AssistantDefaultScalarResponse {
  std::string mode;
  std::optional<std::string> value;
  friend bool operator==(const AssistantDefaultScalarResponse&, const AssistantDefaultScalarResponse&) = default;
};
KALVEX_RECORD(AssistantDefaultScalarResponse);

struct AssistantDefaultListResponse {
  std::string mode;
  std::vector<std::string> value;
  friend bool operator==(const AssistantDefaultListResponse&, const AssistantDefaultListResponse&) = default;
};
KALVEX_RECORD(AssistantDefaultListResponse);

// Default model, permission, thought level, skills and MCP servers, each a
// mode and a value; all five sections are always written.
struct AssistantDefaultsResponse {
  AssistantDefaultScalarResponse model;
  AssistantDefaultScalarResponse permission;
  AssistantDefaultScalarResponse thought_level;
  AssistantDefaultListResponse skills;
  AssistantDefaultListResponse mcps;
  friend bool operator==(const AssistantDefaultsResponse&, const AssistantDefaultsResponse&) = default;
};
KALVEX_RECORD(AssistantDefaultsResponse);

struct AssistantCapabilitiesResponse {
  std::vector<std::string> default_skill_ids;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> default_disabled_builtin_skill_ids;
  friend bool operator==(const AssistantCapabilitiesResponse&, const AssistantCapabilitiesResponse&) = default;
};
KALVEX_RECORD(AssistantCapabilitiesResponse);

// The values last chosen with this assistant.
struct AssistantPreferencesResponse {
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::optional<std::string> last_thought_level_value;
  std::vector<std::string> last_skill_ids;
  std::vector<std::string> last_disabled_builtin_skill_ids;
  std::vector<std::string> last_mcp_ids;
  friend bool operator==(const AssistantPreferencesResponse&, const AssistantPreferencesResponse&) = default;
};
KALVEX_RECORD(AssistantPreferencesResponse);

// One assistant with all its sections.
struct AssistantDetailResponse {
  std::string id;
  AssistantSource source = AssistantSource::User;
  AgentManagementStatus agent_status = AgentManagementStatus::Unchecked;
  std::optional<std::string> agent_status_message;
  bool team_selectable = false;
  std::optional<std::string> team_block_reason;
  bool deletable = false;
  AssistantProfileResponse profile;
  AssistantStateResponse state;
  AssistantEngineResponse engine;
  AssistantRulesResponse rules;
  AssistantPromptsResponse prompts;
  AssistantDefaultsResponse defaults;
  AssistantCapabilitiesResponse capabilities;
  AssistantPreferencesResponse preferences;
  friend bool operator==(const AssistantDetailResponse&, const AssistantDetailResponse&) = default;
};
KALVEX_RECORD(AssistantDetailResponse);

struct ImportError {
  std::string id;
  std::string error;
  friend bool operator==(const ImportError&, const ImportError&) = default;
};
KALVEX_RECORD(ImportError);

struct ImportAssistantsResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<ImportError> errors;
  friend bool operator==(const ImportAssistantsResult&, const ImportAssistantsResult&) = default;
};
KALVEX_RECORD(ImportAssistantsResult);

// Request bodies

struct AssistantDefaultScalarRequest {
  std::string mode;
  std::optional<std::string> value;
  friend bool operator==(const AssistantDefaultScalarRequest&, const AssistantDefaultScalarRequest&) = default;
};
KALVEX_RECORD(AssistantDefaultScalarRequest);

struct AssistantDefaultListRequest {
  std::string mode;
  std::vector<std::string> value;  // absent reads as empty
  friend bool operator==(const AssistantDefaultListRequest&, const AssistantDefaultListRequest&) = default;
};
KALVEX_RECORD(AssistantDefaultListRequest);

struct AssistantDefaultsRequest {
  std::optional<AssistantDefaultScalarRequest> model;
  std::optional<AssistantDefaultScalarRequest> permission;
  std::optional<AssistantDefaultScalarRequest> thought_level;
  std::optional<AssistantDefaultListRequest> skills;
  std::optional<AssistantDefaultListRequest> mcps;
  friend bool operator==(const AssistantDefaultsRequest&, const AssistantDefaultsRequest&) = default;
};
KALVEX_RECORD(AssistantDefaultsRequest);

// What a create body and an update body both may give, besides the name. An
// absent list or map stays distinct from an empty one.
struct AssistantDefinitionFields {
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> agent_id;
  std::optional<std::vector<std::string>> enabled_skills;
  std::optional<std::vector<std::string>> custom_skill_names;
  std::optional<std::vector<std::string>> disabled_builtin_skills;
  std::optional<std::vector<std::string>> prompts;
  std::optional<std::vector<std::string>> models;
  std::optional<I18nTexts> name_i18n;
  std::optional<I18nTexts> description_i18n;
  std::optional<I18nTextLists> prompts_i18n;
  std::optional<std::vector<std::string>> recommended_prompts;
  std::optional<I18nTextLists> recommended_prompts_i18n;
  std::optional<AssistantDefaultsRequest> defaults;
  friend bool operator==(const AssistantDefinitionFields&, const AssistantDefinitionFields&) = default;
};

// A new assistant.
struct CreateAssistantRequest : AssistantDefinitionFields {
  std::optional<std::string> id;
  std::string name;
  friend bool operator==(const CreateAssistantRequest&, const CreateAssistantRequest&) = default;
};
KALVEX_RECORD(CreateAssistantRequest);

// A partial change; absent or null leaves a value unchanged.
struct UpdateAssistantRequest : AssistantDefinitionFields {
  std::optional<std::string> name;
  friend bool operator==(const UpdateAssistantRequest&, const UpdateAssistantRequest&) = default;
};
KALVEX_RECORD(UpdateAssistantRequest);

struct SetAssistantStateRequest {
  std::optional<bool> enabled;
  std::optional<std::int32_t> sort_order;
  std::optional<std::int64_t> last_used_at;
  friend bool operator==(const SetAssistantStateRequest&, const SetAssistantStateRequest&) = default;
};
KALVEX_RECORD(SetAssistantStateRequest);

struct ImportAssistantsRequest {
  std::vector<CreateAssistantRequest> assistants;
  friend bool operator==(const ImportAssistantsRequest&, const ImportAssistantsRequest&) = default;
};
KALVEX_RECORD(ImportAssistantsRequest);

// Avatar presentation. The avatar kind is the stored avatar type: "user_asset"
// (an uploaded image served by /api/assistants/{id}/avatar), "builtin_asset"
// (an image shipped with the builtin assistants), or anything else (a short
// text or emoji shown as is).

// Whether a stored avatar value names a file on the local machine (an absolute
// or drive-letter path, or a file:// URL).
bool is_local_avatar_value(std::string_view value);

// The avatar value to show to clients, if any. Remote URLs, data URLs and
// local paths are never passed through.
std::optional<std::string> assistant_avatar_response_value(std::string_view avatar_kind,
                                                           const std::optional<std::string>& stored_avatar,
                                                           std::string_view assistant_id);

// As above, with "?v=<version>" on the URLs it builds, so that a client
// fetches the image again whenever the version changes.
std::optional<std::string> assistant_avatar_response_value_with_version(
    std::string_view avatar_kind, const std::optional<std::string>& stored_avatar, std::string_view assistant_id,
    std::int64_t version);

}  // namespace kalvex::api
