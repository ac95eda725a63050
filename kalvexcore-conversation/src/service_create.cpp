// Conversation creation: the agent type, the assistant snapshot, the extra
// document, the workspace, the skill and MCP snapshots, and the rows that
// belong to a new conversation; plus the assistant identity of responses
// and the write-back of runtime changes into the snapshot and preferences.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "api-types/assistant.hpp"
#include "kalvexcore-ai-agent/factory/mcp_assembly.hpp"
#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/convert.hpp"
#include "kalvexcore-conversation/mcp_snapshot.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/session_context.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvexcore-conversation/skill_snapshot.hpp"
#include "kalvexcore-conversation/workspace.hpp"

namespace kalvexcore_conversation {

using kalvex::json;
using kalvex::AgentType;
namespace log = kalvex::log;

namespace {

constexpr std::string_view kCreateTarget = "kalvexcore_conversation::service";
// Conversation ids are 8 hex digits; a collision with a stored id is rare
// but possible, so the insert is retried under fresh ids a few times.
constexpr int kIdAttempts = 5;

template <class T>
using Outcome = std::expected<T, ConversationError>;

std::unexpected<ConversationError> internal(std::string text) {
  return std::unexpected(ConversationError::internal(std::move(text)));
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> nonempty_string(const json& object, std::string_view key) {
  const auto* s = string_member(object, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

json status_list_json(const std::vector<kalvex::api::ConversationMcpStatus>& statuses) {
  json out = json::array();
  for (const auto& s : statuses) out.push_back(kalvex::to_json_value(s));
  return out;
}

// Writes the assistant's identity and defaults into the extra (an object).
void apply_snapshot_keys(json& extra, const AssistantSnapshot& snapshot, AgentType type) {
  if (!snapshot.runtime_backend.empty()) extra["backend"] = snapshot.runtime_backend;
  if (!snapshot.agent_id.empty()) {
    extra["agent_id"] = snapshot.agent_id;
  } else {
    extra.erase("agent_id");
  }
  if (!snapshot.agent_source.empty()) {
    extra["agent_source"] = snapshot.agent_source;
  } else {
    extra.erase("agent_source");
  }
  const auto& d = snapshot.resolved_defaults;
  if (d.model) {
    if (auto parts = parse_encoded_model_selection(*d.model)) {
      extra["model_selection"] =
          json{{"kind", "other_provider"}, {"provider_id", parts->first}, {"model_id", parts->second}};
    } else {
      extra["current_model_id"] = *d.model;
    }
  }
  if (d.permission) {
    extra["session_mode"] = *d.permission;
    if (type == AgentType::Acp) extra["current_mode_id"] = *d.permission;
  }
  if (d.thought_level) extra["thought_level"] = *d.thought_level;
  if (!kalvex::text::is_blank(snapshot.rules.content)) {
    if (type == AgentType::Acp) {
      extra["preset_context"] = snapshot.rules.content;
      extra.erase("preset_rules");
    } else if (type == AgentType::Kalvexng) {
      extra["preset_rules"] = snapshot.rules.content;
      extra.erase("preset_context");
    }
  }
}

void log_conversation_created(const kalvex::api::ConversationResponse& conversation, const json& extra) {
  auto text = [&](std::string_view key) {
    const auto* s = string_member(extra, key);
    return s != nullptr ? *s : std::string();
  };
  const std::string preset = text("preset_assistant_id"), custom = text("custom_agent_id"),
                    agent_id = text("agent_id"), agent_name = text("agent_name");
  const auto type = kalvex::enum_text(conversation.type);
  if (!preset.empty() || !custom.empty() || !agent_id.empty() || !agent_name.empty()) {
    log::info(kCreateTarget, "Conversation created from assistant",
              {{"conversation_id", conversation.id},
               {"agent_type", type},
               {"preset_assistant_id", preset},
               {"custom_agent_id", custom},
               {"agent_id", agent_id},
               {"agent_name", agent_name},
               {"backend", text("backend")},
               {"current_model_id", text("current_model_id")},
               {"session_mode", text("session_mode")}});
  } else {
    log::info(kCreateTarget, "Conversation created (no assistant)",
              {{"conversation_id", conversation.id}, {"agent_type", type}});
  }
}

// The transports the conversation's ACP agent announced; stdio only when its
// catalog row or capabilities are unknown.
boost::asio::awaitable<Outcome<McpSupportPolicy>> resolve_acp_mcp_support_policy(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents, json extra) {
  std::optional<kalvex::db::AgentMetadataRow> row;
  const auto* source = string_member(extra, "agent_source");
  const bool builtin = source == nullptr || *source == "builtin";
  if (auto agent_id = nonempty_string(extra, "agent_id")) {
    auto found = co_await agents->get(*agent_id);
    if (!found) co_return internal("agent_metadata lookup: " + found.error().message());
    row = std::move(*found);
  } else if (auto backend = nonempty_string(extra, "backend"); backend && builtin) {
    auto found = co_await agents->find_builtin_by_backend(*backend);
    if (!found) co_return internal("agent_metadata lookup: " + found.error().message());
    row = std::move(*found);
  }
  if (!row || !row->agent_capabilities || row->agent_capabilities->empty()) co_return McpSupportPolicy::stdio_only();
  json caps = json::parse(*row->agent_capabilities, nullptr, false);
  if (caps.is_discarded()) co_return McpSupportPolicy::stdio_only();
  // One reader of the flags for creation and for the agent builder.
  const auto parsed = kalvexcore_ai_agent::factory::parse_acp_mcp_capabilities(caps);
  co_return McpSupportPolicy{parsed.stdio, parsed.http, parsed.sse, parsed.http};
}

struct McpSnapshot {
  std::vector<std::string> server_ids;
  std::vector<std::string> server_names;
  std::vector<kalvex::api::ConversationMcpStatus> statuses;
};

// Stored servers first (as read), then session servers; one status per name.
McpSnapshot classify_mcp_servers(const std::vector<kalvex::db::McpServerRow>& rows,
                                 const std::optional<std::vector<std::string>>& selection,
                                 const std::optional<std::vector<kalvex::api::SessionMcpServer>>& session,
                                 const McpSupportPolicy& policy) {
  McpSnapshot out;
  std::unordered_set<std::string> selected;
  if (selection) selected.insert(selection->begin(), selection->end());
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    if (row.builtin) continue;
    if (selection ? !selected.contains(row.id) : !row.enabled) continue;
    out.server_ids.push_back(row.id);
    if (names.insert(row.name).second) out.server_names.push_back(row.name);
    upsert_conversation_mcp_status(out.statuses, index, classify_repo_mcp_status(row, policy));
  }
  if (session) {
    for (const auto& server : *session) {
      if (names.insert(server.name).second) out.server_names.push_back(server.name);
      upsert_conversation_mcp_status(out.statuses, index, classify_session_mcp_status(server, policy));
    }
  }
  return out;
}

kalvex::api::ConversationAssistantIdentityResponse identity_from_snapshot(const AssistantSnapshot& s) {
  return {s.assistant_id, s.assistant_source, s.name,
          kalvex::api::assistant_avatar_response_value(s.avatar_type, s.avatar, s.assistant_id).value_or(""),
          s.runtime_backend};
}

// The auto workspace of one id: <parent>/<label>-temp-<id>.
std::filesystem::path auto_workspace_path(const std::filesystem::path& parent, const std::string& label,
                                          const std::string& id) {
  return parent / (label + "-temp-" + id);
}

std::string path_text(const std::filesystem::path& p) { return kalvex::text::lossy_utf8(p.native()); }

}  // namespace

// ---------------------------------------------------------------------------
// Creation.

ConversationService ConversationService::with_conversation_id_source(std::function<std::string()> source) && {
  conversation_id_source_ = std::move(source);
  return std::move(*this);
}

std::string ConversationService::next_conversation_id() const {
  return conversation_id_source_ ? conversation_id_source_() : kalvex::id::generate_short_id();
}

boost::asio::awaitable<Outcome<kalvex::api::ConversationResponse>> ConversationService::create(
    std::string user_id, kalvex::api::CreateConversationRequest request) const {
  log::debug(kCreateTarget, "create",
             {{"user_id", user_id}, {"req_type", request.type ? json(kalvex::enum_text(*request.type)) : json()}});
  // Only an object (or nothing) can become the extra document.
  if (!request.extra.is_object() && !request.extra.is_null()) {
    co_return std::unexpected(ConversationError::bad_request("`extra` must be a JSON object or null"));
  }

  // 1-3: id, time, source; the assistant and its snapshot.
  std::string conversation_id = next_conversation_id();
  const std::int64_t now = kalvex::timestamp::now_ms();
  const auto source = request.source.value_or(kalvex::ConversationSource::Kalvexcore);
  json extra = std::move(request.extra);

  std::optional<std::string> assistant_id;
  std::optional<std::string> locale;
  AssistantConversationOverrides overrides;
  if (request.assistant) {
    assistant_id = request.assistant->id;
    locale = request.assistant->locale;
    overrides = AssistantConversationOverrides::from_request(request.assistant->conversation_overrides);
  } else if (const auto* preset = string_member(extra, "preset_assistant_id")) {
    assistant_id = *preset;
  }
  std::optional<AssistantSnapshot> snapshot;
  if (assistant_id) {
    auto resolved = co_await resolve_assistant_snapshot(*assistant_id, locale, std::move(overrides), extra);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    snapshot = std::move(*resolved);
  }

  // 4-6: agent type and where its model lives.
  auto type_result = resolve_create_agent_type(request.type, snapshot ? &*snapshot : nullptr);
  if (!type_result) co_return std::unexpected(std::move(type_result.error()));
  const AgentType type = *type_result;
  if (type != AgentType::Acp && type != AgentType::Kalvexng) {
    log::info(kCreateTarget, "Rejected deprecated agent type for new conversation",
              {{"agent_type", kalvex::enum_text(type)}, {"source", kalvex::enum_text(source)}});
    co_return std::unexpected(
        ConversationError::bad_request("This agent type is no longer supported for new conversations."));
  }
  if (type == AgentType::Kalvexng) {
    if (extra.is_object() && extra.erase("model") > 0) {
      log::warn(kCreateTarget, "kalvexng create: stripped legacy `extra.model`; top-level `model` is canonical");
    }
  } else if (request.model) {
    co_return std::unexpected(ConversationError::bad_request(
        "top-level `model` is only accepted for kalvexng conversations; pass model via `extra` for " +
        std::string(kalvex::enum_text(type))));
  }

  // 7-10: the workspace.
  std::optional<std::string> explicit_workspace;
  if (const auto* requested = string_member(extra, "workspace"); requested != nullptr && !requested->empty()) {
    auto check = [text = *requested] { return normalize_workspace_path(text); };
    auto checked = co_await kalvex::blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    extra["workspace"] = *checked;
    explicit_workspace = std::move(*checked);
  }
  std::optional<std::string> backend;
  if (snapshot && !snapshot->runtime_backend.empty()) {
    backend = snapshot->runtime_backend;
  } else {
    backend = nonempty_string(extra, "backend");
  }
  const json backend_value = backend ? json(*backend) : json();
  std::string label;
  std::filesystem::path workspace_parent;
  std::filesystem::path workspace;
  if (explicit_workspace) {
    workspace = *explicit_workspace;
  } else {
    label = conversation_label(type, backend_value);
    workspace_parent = auto_workspace_parent(work_dir_);
    workspace = auto_workspace_path(workspace_parent, label, conversation_id);
    auto make = [dir = workspace]() -> std::error_code {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      return ec;
    };
    if (auto ec = co_await kalvex::blocking(std::move(make))) co_return internal("Failed to create workspace: " + ec.message());
    if (!extra.is_object()) extra = json::object();
    extra["workspace"] = path_text(workspace);
  }
  if (!extra.is_object()) extra = json::object();
  extra.erase("custom_workspace");

  // 11: the assistant's keys.
  if (snapshot) apply_snapshot_keys(extra, *snapshot, type);

  // 12-15: skills, and their links into the workspace.
  auto enabled = take_string_array(extra, {"preset_enabled_skills", "enabled_skills"});
  auto excluded = take_string_array(extra, {"exclude_auto_inject_skills", "exclude_builtin_skills"});
  extra.erase("loaded_skills");
  if (snapshot) {
    enabled = merge_string_lists(snapshot->resolved_defaults.skill_ids, enabled);
    excluded = merge_string_lists(snapshot->resolved_defaults.disabled_builtin_skill_ids, excluded);
  }
  const auto resolver = skill_resolver_;
  std::vector<std::string> auto_inject;
  if (resolver) auto_inject = co_await resolver->auto_inject_names();
  auto initial = skill_snapshot::compute_initial_skills(auto_inject, enabled, excluded);
  if (!initial.empty() && resolver) {
    auto agent_id = nonempty_string(extra, "agent_id");
    std::optional<json> agent_backend;
    if (backend) agent_backend = json(*backend);
    auto dirs = co_await native_skills_dirs(std::move(agent_id), std::move(agent_backend), agent_metadata_repo_, type);
    if (dirs) {
      auto skills = co_await resolver->resolve_skills(initial);
      if (!skills.empty()) {
        std::vector<std::filesystem::path> skill_dirs(dirs->begin(), dirs->end());
        const auto links = co_await resolver->link_workspace_skills(workspace, std::move(skill_dirs), skills);
        log::debug(kCreateTarget, "wired skill symlinks into workspace",
                   {{"conversation_id", conversation_id}, {"workspace", path_text(workspace)}, {"links", links}});
        if (!explicit_workspace && backend && *backend == "openclaw") {
          auto written =
              co_await skill_service::write_workspace_context_file(workspace, ".claude/CLAUDE.md", std::move(skills));
          if (!written) {
            log::warn(kCreateTarget, "failed to write workspace context file",
                      {{"conversation_id", conversation_id}, {"error", written.error().to_string()}});
          }
        }
      }
    }
  }
  extra["skills"] = initial;

  // 16-17: MCP selection, support and statuses.
  const bool had_selection = extra.contains("selected_mcp_server_ids");
  auto selected_ids = take_string_array(extra, {"selected_mcp_server_ids"});
  std::optional<std::vector<std::string>> selection;
  if (had_selection) {
    selection = std::move(selected_ids);
  } else if (snapshot && !snapshot->resolved_defaults.mcp_ids.empty()) {
    selection = snapshot->resolved_defaults.mcp_ids;
  }
  std::optional<std::vector<kalvex::api::SessionMcpServer>> session_servers;
  if (auto it = extra.find("selected_session_mcp_servers"); it != extra.end()) {
    json value = std::move(*it);
    extra.erase(it);
    auto parsed = kalvex::from_json<std::vector<kalvex::api::SessionMcpServer>>(value);
    if (!parsed) {
      co_return std::unexpected(
          ConversationError::bad_request("Invalid selected_session_mcp_servers: " + parsed.error().to_string()));
    }
    session_servers = std::move(*parsed);
  }
  McpSupportPolicy policy = McpSupportPolicy::all();
  if (type == AgentType::Acp) {
    auto resolved = co_await resolve_acp_mcp_support_policy(agent_metadata_repo_, extra);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    policy = *resolved;
  }
  std::vector<kalvex::db::McpServerRow> stored;
  if (auto repo = mcp_server_repo()) {
    if (selection) {
      auto rows = co_await repo->list_by_ids_any(*selection);
      if (!rows) co_return internal("Failed to load selected MCP servers: " + rows.error().message());
      stored = std::move(*rows);
    } else {
      auto rows = co_await repo->list();
      if (!rows) co_return internal("Failed to list MCP servers: " + rows.error().message());
      stored = std::move(*rows);
    }
  }
  // Stdio commands are looked up on the file system.
  auto classify = [&] { return classify_mcp_servers(stored, selection, session_servers, policy); };
  auto mcp = co_await kalvex::blocking(classify);
  extra["mcp_server_ids"] = mcp.server_ids;
  extra["mcp_servers"] = mcp.server_names;
  extra["mcp_statuses"] = status_list_json(mcp.statuses);
  if (session_servers) {
    json list = json::array();
    for (const auto& s : *session_servers) list.push_back(kalvex::to_json_value(s));
    extra["session_mcp_servers"] = std::move(list);
  }

  // 18-19: the row, under a fresh id when the minted one is taken.
  kalvex::db::ConversationRow row;
  row.user_id = user_id;
  row.name = request.name.value_or("");
  row.type = std::string(kalvex::enum_text(type));
  if (request.model) {
    const auto& m = *request.model;
    row.model = kalvex::dump_json(
        json{{"provider_id", m.provider_id}, {"model", m.model}, {"use_model", m.use_model ? json(*m.use_model) : json()}});
  }
  row.status = "pending";
  row.source = std::string(kalvex::enum_text(source));
  row.channel_chat_id = request.channel_chat_id;
  row.created_at = row.updated_at = now;
  for (int attempt = 1;; ++attempt) {
    row.id = conversation_id;
    row.extra = kalvex::dump_json(extra);
    auto inserted = co_await conversation_repo_->create(row);
    if (inserted) break;
    if (!inserted.error().is_unique_violation() || attempt == kIdAttempts) {
      co_return std::unexpected(ConversationError::from_db(inserted.error()));
    }
    std::string fresh_id = next_conversation_id();
    if (!explicit_workspace) {
      // The auto workspace is named after the id: move it along.
      auto fresh = auto_workspace_path(workspace_parent, label, fresh_id);
      auto move = [from = workspace, to = fresh]() -> std::error_code {
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        return ec;
      };
      if (auto ec = co_await kalvex::blocking(std::move(move))) {
        co_return internal("Failed to create workspace: " + ec.message());
      }
      workspace = std::move(fresh);
      extra["workspace"] = path_text(workspace);
    }
    log::debug(kCreateTarget, "conversation id already taken; retrying under a new id",
               {{"taken", conversation_id}, {"conversation_id", fresh_id}});
    conversation_id = std::move(fresh_id);
  }

  // 20-23: the rows that belong with it. A failure takes the conversation
  // back out, so that a retry of the request does not leave a duplicate.
  auto finish = [&]() -> boost::asio::awaitable<Outcome<kalvex::api::ConversationResponse>> {
    if (snapshot) {
      auto stored_snapshot = co_await conversation_repo_->upsert_assistant_snapshot(
          snapshot_row_input(conversation_id, *snapshot));
      if (!stored_snapshot) co_return std::unexpected(ConversationError::from_db(stored_snapshot.error()));
      if (!*stored_snapshot) co_return internal("assistant snapshot upsert returned no row");
    }
    if (type == AgentType::Acp) {
      auto session = co_await create_acp_session_row(conversation_id, snapshot, extra);
      if (!session) co_return std::unexpected(std::move(session.error()));
    }
    if (snapshot && assistant_preference_repo()) {
      auto prefs = co_await persist_assistant_preferences_from_snapshot(*snapshot);
      if (!prefs) co_return std::unexpected(std::move(prefs.error()));
    }
    auto response = convert::row_to_response(row, work_dir_);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (snapshot) response->assistant = identity_from_snapshot(*snapshot);
    co_return std::move(*response);
  };
  auto response = co_await finish();
  if (!response) {
    (void)co_await conversation_repo_->remove(conversation_id);
    if (type == AgentType::Acp) (void)co_await acp_session_repo_->remove(conversation_id);
    co_return std::unexpected(std::move(response.error()));
  }

  // 24-26.
  broadcast_list_changed(conversation_id, "created", source);
  log_conversation_created(*response, extra);
  co_return std::move(*response);
}

// ---------------------------------------------------------------------------
// Assistant snapshot resolution.

boost::asio::awaitable<Outcome<std::optional<AssistantSnapshot>>> ConversationService::resolve_assistant_snapshot(
    std::string assistant_id, std::optional<std::string> locale, AssistantConversationOverrides overrides,
    json extra) const {
  const auto definitions = assistant_definition_repo();
  const auto overlays = assistant_state_repo();
  const auto preferences = assistant_preference_repo();
  if (!definitions || !overlays || !preferences) co_return std::optional<AssistantSnapshot>();

  auto definition_row = co_await definitions->get_by_assistant_id(assistant_id);
  if (!definition_row) co_return internal("assistant definition lookup failed: " + definition_row.error().message());
  if (!*definition_row) co_return std::optional<AssistantSnapshot>();
  const kalvex::db::AssistantDefinitionRow def = std::move(**definition_row);

  auto overlay_row = co_await overlays->get(def.id);
  if (!overlay_row) co_return internal("assistant state lookup failed: " + overlay_row.error().message());
  auto preference_row = co_await preferences->get(def.id);
  if (!preference_row) co_return internal("assistant preference lookup failed: " + preference_row.error().message());
  const auto& overlay = *overlay_row;
  const auto& pref = *preference_row;

  // 5: the three lists.
  auto list = [&](const std::optional<std::vector<std::string>>& override_list, const std::string& mode,
                  const std::string& fixed_column, std::string_view fixed_name,
                  const std::string* last_column, std::string_view last_name) -> Outcome<std::vector<std::string>> {
    if (override_list) return *override_list;
    if (mode == "fixed") return parse_json_string_list(fixed_column, fixed_name);
    if (last_column != nullptr) return parse_json_string_list(*last_column, last_name);
    return std::vector<std::string>{};
  };
  AssistantSnapshotResolvedDefaults resolved;
  auto skills = list(overrides.skill_ids, def.default_skills_mode, def.default_skill_ids, "default_skill_ids",
                     pref ? &pref->last_skill_ids : nullptr, "last_skill_ids");
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  resolved.skill_ids = std::move(*skills);
  auto disabled = list(overrides.disabled_builtin_skill_ids, def.default_skills_mode,
                       def.default_disabled_builtin_skill_ids, "default_disabled_builtin_skill_ids",
                       pref ? &pref->last_disabled_builtin_skill_ids : nullptr, "last_disabled_builtin_skill_ids");
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  resolved.disabled_builtin_skill_ids = std::move(*disabled);
  auto mcps = list(overrides.mcp_ids, def.default_mcps_mode, def.default_mcp_ids, "default_mcp_ids",
                   pref ? &pref->last_mcp_ids : nullptr, "last_mcp_ids");
  if (!mcps) co_return std::unexpected(std::move(mcps.error()));
  resolved.mcp_ids = std::move(*mcps);

  // 6: the model.
  if (overrides.model_selection) {
    if (std::holds_alternative<kalvex::api::OtherProviderModel>(*overrides.model_selection)) {
      resolved.model = encode_model_selection(*overrides.model_selection);
    }
  } else if (is_encoded_three_way_model(def.default_model_value)) {
    resolved.model = def.default_model_value;
  } else if (overrides.model) {
    resolved.model = overrides.model;
  } else if (def.default_model_mode == "auto") {
    if (pref) resolved.model = pref->last_model_id;
  } else if (def.default_model_mode == "fixed") {
    resolved.model = def.default_model_value;
  }

  // 7: permission and thought level.
  auto pick = [&](const std::optional<std::string>& override_value, const std::string& mode,
                  const std::optional<std::string>* last, const std::optional<std::string>& fixed) {
    if (override_value) return override_value;
    if (mode == "auto") return last != nullptr ? *last : std::optional<std::string>();
    if (mode == "fixed") return fixed;
    return std::optional<std::string>();
  };
  resolved.permission = pick(overrides.permission, def.default_permission_mode,
                             pref ? &pref->last_permission_value : nullptr, def.default_permission_value);
  resolved.thought_level = pick(overrides.thought_level, def.default_thought_level_mode,
                                pref ? &pref->last_thought_level_value : nullptr, def.default_thought_level_value);

  // 8-9: rules text, else the caller's preset text.
  std::string rules;
  if (auto dispatcher = assistant_dispatcher()) {
    auto read = co_await dispatcher->read_rule(assistant_id, locale);
    if (!read) co_return internal("assistant rule lookup failed: " + read.error().to_string());
    rules = std::move(*read);
  }
  if (rules.empty()) {
    if (const auto* preset = string_member(extra, "preset_context")) {
      rules = *preset;
    } else if (const auto* preset_rules = string_member(extra, "preset_rules")) {
      rules = *preset_rules;
    }
  }

  // 10-12: the agent and its type.
  const std::string agent_id = (overlay && overlay->agent_id_override) ? *overlay->agent_id_override : def.agent_id;
  auto all_agents = co_await agent_metadata_repo_->list_all();
  if (!all_agents) co_return internal("agent_metadata lookup failed: " + all_agents.error().message());
  auto binding = kalvex::db::resolve_agent_binding_from_rows(*all_agents, agent_id);
  if (!binding) {
    co_return std::unexpected(
        ConversationError::bad_request("assistant agent `" + agent_id + "` is not registered in agent_metadata"));
  }
  auto agent_type = parse_agent_type_from_metadata(binding->agent_type);
  if (!agent_type) co_return std::unexpected(std::move(agent_type.error()));

  // 13: a model of the hosted service for an automatic Claude-protocol agent.
  const bool no_last_model = !pref || !pref->last_model_id;
  if (!resolved.model && def.default_model_mode == "auto" && no_last_model && *agent_type == AgentType::Acp &&
      (kalvexcore_ai_agent::factory::provider_selection::backend_accepts_protocol(binding->runtime_backend, "anthropic") ||
       kalvexcore_ai_agent::factory::provider_selection::backend_accepts_protocol(binding->runtime_backend, "openai"))) {
    if (auto providers_repo = provider_repo()) {
      auto providers = co_await providers_repo->list();
      if (providers) {
        if (auto hosted = find_hosted_provider(*providers)) {
          json models = json::parse(hosted->models, nullptr, false);
          if (models.is_array() && std::all_of(models.begin(), models.end(), [](const json& m) { return m.is_string(); })) {
            for (const auto& m : models) {
              const auto& model_id = m.get_ref<const std::string&>();
              if (model_id.empty()) continue;
              resolved.model = std::string(kEncodedProviderPrefix) + hosted->id + ":" + model_id;
              break;
            }
          }
        }
      }
    }
  }

  // 14.
  AssistantSnapshot s;
  s.assistant_definition_id = def.id;
  s.assistant_id = std::move(assistant_id);
  s.assistant_source = def.source;
  s.name = def.name;
  s.avatar_type = def.avatar_type;
  s.avatar = def.avatar_value;
  s.agent_id = binding->agent_id;
  s.agent_source = binding->agent_source;
  s.runtime_backend = binding->runtime_backend;
  s.agent_type = *agent_type;
  s.rules.content = std::move(rules);
  s.default_modes = {def.default_model_mode, def.default_permission_mode, def.default_thought_level_mode,
                     def.default_skills_mode, def.default_mcps_mode};
  s.resolved_defaults = std::move(resolved);
  s.created_at = kalvex::timestamp::now_ms();
  co_return std::optional<AssistantSnapshot>(std::move(s));
}

boost::asio::awaitable<Outcome<std::optional<kalvex::db::AgentBindingResolution>>>
ConversationService::resolve_assistant_agent_binding(std::string agent_id) const {
  auto rows = co_await agent_metadata_repo_->list_all();
  if (!rows) co_return internal("agent_metadata lookup failed: " + rows.error().message());
  co_return kalvex::db::resolve_agent_binding_from_rows(*rows, agent_id);
}

// ---------------------------------------------------------------------------
// Rows written with a new conversation.

boost::asio::awaitable<Outcome<void>> ConversationService::create_acp_session_row(
    std::string conversation_id, std::optional<AssistantSnapshot> snapshot, json extra) const {
  log::debug(kCreateTarget, "Creating acp_session row", {{"conversation_id", conversation_id}});
  std::optional<std::string> backend;
  std::string agent_source = "builtin";
  std::optional<std::string> agent_id;
  if (snapshot && !snapshot->runtime_backend.empty()) {
    backend = snapshot->runtime_backend;
  } else {
    backend = nonempty_string(extra, "backend");
  }
  if (snapshot && !snapshot->agent_source.empty()) {
    agent_source = snapshot->agent_source;
  } else if (const auto* s = string_member(extra, "agent_source")) {
    agent_source = *s;
  }
  if (snapshot && !snapshot->agent_id.empty()) {
    agent_id = snapshot->agent_id;
  } else {
    agent_id = nonempty_string(extra, "agent_id");
  }
  if (!agent_id) {
    agent_id = std::string();
    if (backend && agent_source == "builtin") {
      auto row = co_await agent_metadata_repo_->find_builtin_by_backend(*backend);
      if (!row) co_return internal("agent_metadata lookup: " + row.error().message());
      if (*row) agent_id = (*row)->id;
    }
  }
  kalvex::db::NewAcpSession fresh{conversation_id, agent_source, *agent_id};
  auto created = co_await acp_session_repo_->create(std::move(fresh));
  if (!created) co_return internal("Failed to create acp_session row: " + created.error().message());

  auto mode = nonempty_string(extra, "current_mode_id");
  auto model = nonempty_string(extra, "current_model_id");
  if (!mode && !model) co_return Outcome<void>();
  kalvex::db::RuntimeStateUpdate update;
  if (mode) update.current_mode_id = kalvex::Patch<std::string>::set(std::move(*mode));
  if (model) update.current_model_id = kalvex::Patch<std::string>::set(std::move(*model));
  auto saved = co_await acp_session_repo_->save_runtime_state(conversation_id, std::move(update));
  if (!saved) co_return internal("Failed to seed acp_session runtime state: " + saved.error().message());
  co_return Outcome<void>();
}

boost::asio::awaitable<Outcome<void>> ConversationService::persist_assistant_preferences_from_snapshot(
    AssistantSnapshot snapshot) const {
  auto repo = assistant_preference_repo();
  if (!repo) co_return Outcome<void>();
  auto stored = co_await repo->get(snapshot.assistant_definition_id);
  if (!stored) co_return internal("assistant preference lookup failed: " + stored.error().message());
  const auto& row = *stored;
  const auto& modes = snapshot.default_modes;
  const auto& d = snapshot.resolved_defaults;
  auto last = [&](const std::string& mode, const std::optional<std::string>& value,
                  std::optional<std::string> kalvex::db::AssistantPreferenceRow::*field) {
    if (mode == "auto") return value;
    return row ? (*row).*field : std::optional<std::string>();
  };
  auto last_list = [&](const std::string& mode, const std::vector<std::string>& value,
                       std::string kalvex::db::AssistantPreferenceRow::*field) {
    if (mode == "auto") return kalvex::dump_json(json(value));
    return row ? (*row).*field : std::string("[]");
  };
  kalvex::db::UpsertAssistantPreferenceParams params;
  params.assistant_definition_id = snapshot.assistant_definition_id;
  params.last_model_id = last(modes.model, d.model, &kalvex::db::AssistantPreferenceRow::last_model_id);
  params.last_permission_value =
      last(modes.permission, d.permission, &kalvex::db::AssistantPreferenceRow::last_permission_value);
  params.last_thought_level_value =
      last(modes.thought_level, d.thought_level, &kalvex::db::AssistantPreferenceRow::last_thought_level_value);
  params.last_skill_ids = last_list(modes.skills, d.skill_ids, &kalvex::db::AssistantPreferenceRow::last_skill_ids);
  params.last_disabled_builtin_skill_ids =
      last_list(modes.skills, d.disabled_builtin_skill_ids,
                &kalvex::db::AssistantPreferenceRow::last_disabled_builtin_skill_ids);
  params.last_mcp_ids = last_list(modes.mcps, d.mcp_ids, &kalvex::db::AssistantPreferenceRow::last_mcp_ids);
  auto upserted = co_await repo->upsert(std::move(params));
  if (!upserted) co_return internal("assistant preference upsert failed: " + upserted.error().message());
  co_return Outcome<void>();
}

// ---------------------------------------------------------------------------
// Identity and runtime write-back.

boost::asio::awaitable<Outcome<void>> ConversationService::attach_assistant_identity(
    kalvex::api::ConversationResponse& response) const {
  if (response.assistant) co_return Outcome<void>();
  auto loaded = co_await conversation_repo_->get_assistant_snapshot(response.id);
  if (!loaded) co_return std::unexpected(ConversationError::from_db(loaded.error()));
  if (!*loaded) co_return Outcome<void>();
  const auto row = std::move(**loaded);
  auto binding = co_await resolve_assistant_agent_binding(row.agent_id);
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  const std::string backend = *binding ? (*binding)->runtime_backend : row.agent_id;

  std::optional<kalvex::db::AssistantDefinitionRow> def;
  if (auto definitions = assistant_definition_repo()) {
    auto found = co_await definitions->get_by_assistant_id(row.assistant_id);
    if (!found) co_return internal("assistant definition lookup failed: " + found.error().message());
    def = std::move(*found);
  }
  kalvex::api::ConversationAssistantIdentityResponse identity;
  identity.id = row.assistant_id;
  identity.backend = backend;
  if (def) {
    identity.source = def->source;
    identity.name = def->name;
    identity.avatar = kalvex::api::assistant_avatar_response_value_with_version(def->avatar_type, def->avatar_value,
                                                                               def->assistant_id, def->updated_at)
                          .value_or("");
  } else {
    identity.source = row.assistant_source;
    identity.name = row.assistant_id;
  }
  response.assistant = std::move(identity);
  co_return Outcome<void>();
}

boost::asio::awaitable<Outcome<void>> ConversationService::persist_runtime_assistant_snapshot(
    std::string conversation_id, std::optional<std::string> model_id, std::optional<std::string> permission,
    std::optional<std::string> thought_level) const {
  auto loaded = co_await conversation_repo_->get_assistant_snapshot(conversation_id);
  if (!loaded) {
    co_return internal("Failed to load persisted assistant snapshot for runtime sync: " + loaded.error().message());
  }
  if (!*loaded) co_return Outcome<void>();
  const auto& row = **loaded;
  kalvex::db::ConversationAssistantSnapshotInput in{row.conversation_id,
                                                    row.assistant_definition_id,
                                                    row.assistant_id,
                                                    row.assistant_source,
                                                    row.agent_id,
                                                    row.rules_content,
                                                    row.default_model_mode,
                                                    model_id ? model_id : row.resolved_model_id,
                                                    row.default_permission_mode,
                                                    permission ? permission : row.resolved_permission_value,
                                                    row.default_thought_level_mode,
                                                    thought_level ? thought_level : row.resolved_thought_level_value,
                                                    row.default_skills_mode,
                                                    row.resolved_skill_ids,
                                                    row.resolved_disabled_builtin_skill_ids,
                                                    row.default_mcps_mode,
                                                    row.resolved_mcp_ids};
  auto upserted = co_await conversation_repo_->upsert_assistant_snapshot(std::move(in));
  if (!upserted) co_return internal("assistant snapshot upsert failed: " + upserted.error().message());
  co_return Outcome<void>();
}

boost::asio::awaitable<Outcome<void>> ConversationService::persist_runtime_assistant_preferences(
    std::string conversation_id, std::optional<std::string> model_id, std::optional<std::string> permission,
    std::optional<std::string> thought_level) const {
  const auto definitions = assistant_definition_repo();
  const auto preferences = assistant_preference_repo();
  if (!definitions || !preferences) co_return Outcome<void>();

  auto loaded = co_await conversation_repo_->get_assistant_snapshot(conversation_id);
  if (!loaded) {
    co_return internal("Failed to load persisted assistant snapshot for preference sync: " + loaded.error().message());
  }
  std::string key;
  std::string model_mode, permission_mode, thought_mode;
  if (*loaded) {
    key = (*loaded)->assistant_definition_id;
    model_mode = (*loaded)->default_model_mode;
    permission_mode = (*loaded)->default_permission_mode;
    thought_mode = (*loaded)->default_thought_level_mode;
  } else {
    auto conversation = co_await conversation_repo_->get(conversation_id);
    if (!conversation) {
      co_return internal("Failed to load conversation for assistant preference sync: " +
                         conversation.error().message());
    }
    if (!*conversation) co_return Outcome<void>();
    json extra;
    try {
      extra = json::parse((*conversation)->extra);
    } catch (const json::exception& e) {
      co_return internal(std::string("Invalid extra JSON for assistant preference sync: ") + e.what());
    }
    std::optional<AssistantSnapshot> legacy;
    if (extra.is_object()) {
      if (auto it = extra.find("assistant_snapshot"); it != extra.end()) {
        auto read = read_assistant_snapshot(*it);
        if (!read) co_return internal("Invalid assistant snapshot for preference sync: " + read.error());
        legacy = std::move(*read);
      }
    }
    std::optional<std::string> assistant_id;
    if (legacy) {
      assistant_id = legacy->assistant_id;
    } else if (const auto* id = string_member(extra, "assistant_id")) {
      assistant_id = *id;
    } else if (const auto* preset = string_member(extra, "preset_assistant_id")) {
      assistant_id = *preset;
    }
    if (!assistant_id) co_return Outcome<void>();
    auto def = co_await definitions->get_by_assistant_id(*assistant_id);
    if (!def) co_return internal("assistant definition lookup failed: " + def.error().message());
    if (!*def) co_return Outcome<void>();
    key = (*def)->id;
    auto mode_of = [&](std::string AssistantSnapshotDefaultModes::*snap_mode, const std::string& def_mode) {
      if (legacy && !((legacy->default_modes).*snap_mode).empty()) return (legacy->default_modes).*snap_mode;
      return def_mode;
    };
    model_mode = mode_of(&AssistantSnapshotDefaultModes::model, (*def)->default_model_mode);
    permission_mode = mode_of(&AssistantSnapshotDefaultModes::permission, (*def)->default_permission_mode);
    thought_mode = mode_of(&AssistantSnapshotDefaultModes::thought_level, (*def)->default_thought_level_mode);
  }

  auto stored = co_await preferences->get(key);
  if (!stored) co_return internal("assistant preference lookup failed: " + stored.error().message());
  const auto& row = *stored;
  auto next = [&](const std::string& mode, const std::optional<std::string>& given,
                  std::optional<std::string> kalvex::db::AssistantPreferenceRow::*field) {
    if (mode == "auto" && given) return given;
    return row ? (*row).*field : std::optional<std::string>();
  };
  kalvex::db::UpsertAssistantPreferenceParams params;
  params.assistant_definition_id = key;
  params.last_model_id = next(model_mode, model_id, &kalvex::db::AssistantPreferenceRow::last_model_id);
  params.last_permission_value =
      next(permission_mode, permission, &kalvex::db::AssistantPreferenceRow::last_permission_value);
  params.last_thought_level_value =
      next(thought_mode, thought_level, &kalvex::db::AssistantPreferenceRow::last_thought_level_value);
  if (row) {
    params.last_skill_ids = row->last_skill_ids;
    params.last_disabled_builtin_skill_ids = row->last_disabled_builtin_skill_ids;
    params.last_mcp_ids = row->last_mcp_ids;
  }
  auto upserted = co_await preferences->upsert(std::move(params));
  if (!upserted) co_return internal("assistant runtime preference upsert failed: " + upserted.error().message());
  co_return Outcome<void>();
}

}  // namespace kalvexcore_conversation
