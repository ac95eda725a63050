#pragma once
// The statements of the feedback diagnostics report, fixed texts (the MCP and
// provider lists add an id filter between a base text and its ORDER BY). Each
// runs on its own pooled connection in autocommit: a report never opens a
// transaction, so two of its statements may see different states.
#include <string_view>

namespace kalvex::db::diagnostics_sql {

inline constexpr std::string_view kSessionMessageSamples =
    "SELECT id, msg_id, type, position, status, hidden, created_at, length(content) AS content_bytes, "
    "CASE WHEN json_valid(content) THEN length(json_extract(content, '$.text')) END AS text_length, CASE "
    "WHEN json_valid(content) THEN json_array_length(content, '$.attachments') END AS attachment_count, "
    "CASE WHEN json_valid(content) THEN json_array_length(content, '$.images') END AS image_count, CASE "
    "WHEN json_valid(content) THEN json_array_length(content, '$.toolCalls') END AS tool_call_count FROM "
    "messages WHERE conversation_id = ? ORDER BY created_at DESC, id DESC LIMIT 20";

inline constexpr std::string_view kGlobalMessageSamples =
    "SELECT id, msg_id, type, status, position, hidden, created_at, length(content) AS content_bytes, "
    "content, CASE WHEN json_valid(content) THEN length(json_extract(content, '$.text')) END AS "
    "text_length, CASE WHEN json_valid(content) THEN json_array_length(content, '$.attachments') END AS "
    "attachment_count, CASE WHEN json_valid(content) THEN json_array_length(content, '$.images') END AS "
    "image_count, CASE WHEN json_valid(content) THEN json_array_length(content, '$.toolCalls') END AS "
    "tool_call_count FROM messages WHERE conversation_id = ? AND NOT (status = 'error' OR type = 'tips' "
    "OR (json_valid(content) AND json_extract(content, '$.error.code') IS NOT NULL)) ORDER BY created_at "
    "DESC, id DESC LIMIT ?";

inline constexpr std::string_view kRecentConversations =
    "SELECT c.id, c.name AS title, c.type, c.status, c.source, c.pinned, c.created_at, c.updated_at, "
    "length(c.extra) AS extra_bytes, CASE WHEN json_valid(c.model) THEN COALESCE(json_extract(c.model, "
    "'$.providerId'), json_extract(c.model, '$.provider_id')) END AS model_provider_id, CASE WHEN "
    "json_valid(c.model) THEN COALESCE(json_extract(c.model, '$.modelId'), json_extract(c.model, "
    "'$.model_id')) END AS model_id, CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, "
    "'$.agentId'), json_extract(c.extra, '$.agent_id')) END AS extra_agent_id, CASE WHEN "
    "json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, "
    "'$.team_id')) END AS extra_team_id, (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) "
    "AS message_count, (SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id AND (m.status = "
    "'error' OR m.type = 'tips' OR (json_valid(m.content) AND json_extract(m.content, '$.error.code') IS "
    "NOT NULL))) AS error_message_count, (SELECT CASE WHEN json_valid(m.content) THEN "
    "COALESCE(json_extract(m.content, '$.error.code'), json_extract(m.content, '$.code')) END FROM "
    "messages m WHERE m.conversation_id = c.id AND (m.status = 'error' OR m.type = 'tips' OR "
    "(json_valid(m.content) AND json_extract(m.content, '$.error.code') IS NOT NULL)) AND "
    "json_valid(m.content) AND COALESCE(json_extract(m.content, '$.error.code'), json_extract(m.content, "
    "'$.code')) IS NOT NULL ORDER BY m.created_at DESC, m.id DESC LIMIT 1) AS latest_error_code FROM "
    "conversations c LEFT JOIN conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT "
    "JOIN assistant_definitions ad ON ad.id = cas.assistant_definition_id LEFT JOIN teams t ON t.id = "
    "CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, "
    "'$.team_id')) END AND t.user_id = c.user_id WHERE c.user_id = ? AND c.updated_at >= ? AND (CASE WHEN "
    "json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, "
    "'$.team_id')) END IS NULL OR t.id IS NOT NULL) AND (cas.conversation_id IS NULL OR (ad.id IS NOT "
    "NULL AND ad.deleted_at IS NULL)) ORDER BY CASE WHEN c.id = ? THEN 0 ELSE 1 END, c.updated_at DESC, "
    "c.id DESC LIMIT ?";

inline constexpr std::string_view kSessionGroups =
    "SELECT c.type, c.status, COUNT(*) AS count, MAX(c.updated_at) AS last_updated_at FROM conversations "
    "c LEFT JOIN conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT JOIN "
    "assistant_definitions ad ON ad.id = cas.assistant_definition_id LEFT JOIN teams t ON t.id = CASE "
    "WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, "
    "'$.team_id')) END AND t.user_id = c.user_id WHERE c.user_id = ? AND (CASE WHEN json_valid(c.extra) "
    "THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END IS NULL OR "
    "t.id IS NOT NULL) AND (cas.conversation_id IS NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL)) "
    "GROUP BY c.type, c.status ORDER BY last_updated_at DESC LIMIT 25";

inline constexpr std::string_view kConversationLookup =
    "SELECT id, type, status, source, pinned, created_at, updated_at, name AS title, length(name) AS "
    "name_length, length(extra) AS extra_bytes, CASE WHEN json_valid(model) THEN "
    "COALESCE(json_extract(model, '$.providerId'), json_extract(model, '$.provider_id')) END AS "
    "model_provider_id, CASE WHEN json_valid(model) THEN COALESCE(json_extract(model, '$.modelId'), "
    "json_extract(model, '$.model_id')) END AS model_id, CASE WHEN json_valid(extra) THEN "
    "COALESCE(json_extract(extra, '$.agentId'), json_extract(extra, '$.agent_id')) END AS extra_agent_id, "
    "CASE WHEN json_valid(extra) THEN COALESCE(json_extract(extra, '$.teamId'), json_extract(extra, "
    "'$.team_id')) END AS extra_team_id FROM conversations WHERE id = ? AND user_id = ?";

inline constexpr std::string_view kAcpSession =
    "SELECT conversation_id, agent_source, agent_id, session_id, session_status, session_config, "
    "length(session_config) AS session_config_bytes, last_active_at, suspended_at, CASE WHEN "
    "json_valid(session_config) THEN json_extract(session_config, '$.runtime.current_mode_id') END AS "
    "current_mode_id, CASE WHEN json_valid(session_config) THEN json_extract(session_config, "
    "'$.runtime.current_model_id') END AS current_model_id FROM acp_session WHERE conversation_id = ?";

inline constexpr std::string_view kAgentMetadata =
    "SELECT id, name, backend, agent_type, agent_source, enabled, sort_order, length(command) AS "
    "command_bytes, length(args) AS args_bytes, length(env) AS env_bytes, available_modes, "
    "available_models, available_commands, config_options, last_check_status, last_check_kind, "
    "last_check_error_code, last_check_latency_ms, last_check_at, last_success_at, last_failure_at FROM "
    "agent_metadata WHERE id = ?";

inline constexpr std::string_view kAssistantSnapshot =
    "SELECT cas.assistant_definition_id, cas.assistant_id, cas.assistant_source, cas.agent_id, "
    "cas.default_model_mode, cas.resolved_model_id, cas.default_permission_mode, "
    "cas.resolved_permission_value, cas.default_thought_level_mode, cas.resolved_thought_level_value, "
    "cas.default_skills_mode, cas.resolved_skill_ids, cas.resolved_disabled_builtin_skill_ids, "
    "cas.default_mcps_mode, cas.resolved_mcp_ids, length(cas.rules_content) AS rules_content_bytes, "
    "cas.created_at, cas.updated_at FROM conversation_assistant_snapshots cas JOIN conversations c ON "
    "c.id = cas.conversation_id WHERE cas.conversation_id = ? AND c.user_id = ?";

inline constexpr std::string_view kVisibleConversationCount =
    "SELECT COUNT(*) FROM conversations c LEFT JOIN conversation_assistant_snapshots cas ON "
    "cas.conversation_id = c.id LEFT JOIN assistant_definitions ad ON ad.id = cas.assistant_definition_id "
    "LEFT JOIN teams t ON t.id = CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, "
    "'$.teamId'), json_extract(c.extra, '$.team_id')) END AND t.user_id = c.user_id WHERE c.user_id = ? "
    "AND (CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), "
    "json_extract(c.extra, '$.team_id')) END IS NULL OR t.id IS NOT NULL) AND (cas.conversation_id IS "
    "NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL))";

inline constexpr std::string_view kVisibleMessageCount =
    "SELECT COUNT(*) FROM messages m JOIN conversations c ON c.id = m.conversation_id LEFT JOIN "
    "conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT JOIN assistant_definitions "
    "ad ON ad.id = cas.assistant_definition_id LEFT JOIN teams t ON t.id = CASE WHEN json_valid(c.extra) "
    "THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END AND "
    "t.user_id = c.user_id WHERE c.user_id = ? AND (CASE WHEN json_valid(c.extra) THEN "
    "COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END IS NULL OR t.id "
    "IS NOT NULL) AND (cas.conversation_id IS NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL))";

inline constexpr std::string_view kProviderCount =
    "SELECT COUNT(*) FROM providers";

inline constexpr std::string_view kAgentCount =
    "SELECT COUNT(*) FROM agent_metadata";

inline constexpr std::string_view kActiveMcpCount =
    "SELECT COUNT(*) FROM mcp_servers WHERE deleted_at IS NULL";

inline constexpr std::string_view kStatusCounts =
    "SELECT c.type, c.status, COUNT(*) AS count, MAX(c.updated_at) AS last_updated_at FROM conversations "
    "c LEFT JOIN conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT JOIN "
    "assistant_definitions ad ON ad.id = cas.assistant_definition_id LEFT JOIN teams t ON t.id = CASE "
    "WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, "
    "'$.team_id')) END AND t.user_id = c.user_id WHERE c.user_id = ? AND (CASE WHEN json_valid(c.extra) "
    "THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END IS NULL OR "
    "t.id IS NOT NULL) AND (cas.conversation_id IS NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL)) "
    "GROUP BY c.type, c.status ORDER BY last_updated_at DESC";

inline constexpr std::string_view kRecentErrors =
    "SELECT c.id AS conversation_id, c.name AS conversation_title, c.type AS conversation_type, c.status "
    "AS conversation_status, c.updated_at AS conversation_updated_at, m.id, m.msg_id, m.type, m.status, "
    "m.position, m.created_at, length(m.content) AS content_bytes, m.content, CASE WHEN "
    "json_valid(m.content) THEN COALESCE(json_extract(m.content, '$.error.code'), json_extract(m.content, "
    "'$.code')) END AS code, CASE WHEN json_valid(m.content) THEN COALESCE(json_extract(m.content, "
    "'$.error.ownership'), json_extract(m.content, '$.ownership')) END AS ownership, CASE WHEN "
    "json_valid(m.content) THEN COALESCE(json_extract(m.content, '$.error.retryable'), "
    "json_extract(m.content, '$.retryable')) END AS retryable, CASE WHEN json_valid(m.content) THEN "
    "json_extract(m.content, '$.resolution.kind') END AS resolution_kind, CASE WHEN json_valid(m.content) "
    "THEN json_extract(m.content, '$.resolution.targetId') END AS resolution_target_id, CASE WHEN "
    "json_valid(m.content) THEN json_extract(m.content, '$.feedbackRecommended') END AS "
    "feedback_recommended FROM messages m JOIN conversations c ON c.id = m.conversation_id LEFT JOIN "
    "conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT JOIN assistant_definitions "
    "ad ON ad.id = cas.assistant_definition_id LEFT JOIN teams t ON t.id = CASE WHEN json_valid(c.extra) "
    "THEN COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END AND "
    "t.user_id = c.user_id WHERE c.user_id = ? AND (CASE WHEN json_valid(c.extra) THEN "
    "COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END IS NULL OR t.id "
    "IS NOT NULL) AND (cas.conversation_id IS NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL)) AND "
    "(m.status = 'error' OR m.type = 'tips' OR (json_valid(m.content) AND json_extract(m.content, "
    "'$.error.code') IS NOT NULL)) ORDER BY m.created_at DESC, m.id DESC LIMIT ?";

inline constexpr std::string_view kProviderHealth =
    "SELECT id, platform, name, base_url, api_key_encrypted, models, enabled, capabilities, "
    "context_limit, model_enabled, model_health, is_full_url, created_at, updated_at FROM providers ORDER "
    "BY updated_at DESC, id DESC LIMIT ?";

inline constexpr std::string_view kAgentHealth =
    "SELECT id, name, backend, agent_type, agent_source, enabled, sort_order, length(command) AS "
    "command_bytes, length(args) AS args_bytes, length(env) AS env_bytes, last_check_status, "
    "last_check_kind, last_check_error_code, last_check_latency_ms, last_check_at, last_success_at, "
    "last_failure_at, updated_at FROM agent_metadata ORDER BY updated_at DESC, id DESC LIMIT ?";

inline constexpr std::string_view kGlobalRecentConversations =
    "SELECT c.id, c.name AS title, c.type, c.status, c.source, c.pinned, c.created_at, c.updated_at, "
    "length(c.extra) AS extra_bytes, CASE WHEN json_valid(c.model) OR json_valid(c.extra) THEN COALESCE( "
    "CASE WHEN json_valid(c.model) THEN json_extract(c.model, '$.providerId') END, CASE WHEN "
    "json_valid(c.model) THEN json_extract(c.model, '$.provider_id') END, CASE WHEN json_valid(c.extra) "
    "THEN json_extract(c.extra, '$.providerId') END, CASE WHEN json_valid(c.extra) THEN "
    "json_extract(c.extra, '$.provider_id') END ) END AS model_provider_id, CASE WHEN json_valid(c.model) "
    "OR json_valid(c.extra) THEN COALESCE( CASE WHEN json_valid(c.model) THEN json_extract(c.model, "
    "'$.modelId') END, CASE WHEN json_valid(c.model) THEN json_extract(c.model, '$.model_id') END, CASE "
    "WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.currentModelId') END, CASE WHEN "
    "json_valid(c.extra) THEN json_extract(c.extra, '$.current_model_id') END ) END AS model_id, CASE "
    "WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.agentId'), json_extract(c.extra, "
    "'$.agent_id')) END AS extra_agent_id, CASE WHEN json_valid(c.extra) THEN "
    "COALESCE(json_extract(c.extra, '$.teamId'), json_extract(c.extra, '$.team_id')) END AS "
    "extra_team_id, CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.assistantId'), "
    "json_extract(c.extra, '$.assistant_id')) END AS extra_assistant_id, CASE WHEN json_valid(c.extra) "
    "THEN json_extract(c.extra, '$.role') END AS role, CASE WHEN json_valid(c.extra) THEN "
    "COALESCE(json_extract(c.extra, '$.slotId'), json_extract(c.extra, '$.slot_id')) END AS slot_id, CASE "
    "WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.sessionMode'), json_extract(c.extra, "
    "'$.session_mode')) END AS session_mode, cas.assistant_definition_id, cas.assistant_id AS "
    "snapshot_assistant_id, cas.assistant_source, cas.agent_id AS snapshot_agent_id, "
    "cas.default_model_mode, cas.resolved_model_id, cas.default_permission_mode, "
    "cas.resolved_permission_value, cas.default_thought_level_mode, cas.resolved_thought_level_value, "
    "s.agent_source AS session_agent_source, s.agent_id AS session_agent_id, s.session_status, CASE WHEN "
    "json_valid(s.session_config) OR json_valid(c.extra) THEN COALESCE( CASE WHEN "
    "json_valid(s.session_config) THEN json_extract(s.session_config, '$.runtime.current_mode_id') END, "
    "CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.currentModeId') END, CASE WHEN "
    "json_valid(c.extra) THEN json_extract(c.extra, '$.current_mode_id') END ) END AS current_mode_id, "
    "CASE WHEN json_valid(s.session_config) OR json_valid(c.extra) THEN COALESCE( CASE WHEN "
    "json_valid(s.session_config) THEN json_extract(s.session_config, '$.runtime.current_model_id') END, "
    "CASE WHEN json_valid(c.extra) THEN json_extract(c.extra, '$.currentModelId') END, CASE WHEN "
    "json_valid(c.extra) THEN json_extract(c.extra, '$.current_model_id') END ) END AS current_model_id, "
    "(SELECT COUNT(*) FROM messages m WHERE m.conversation_id = c.id) AS message_count, (SELECT COUNT(*) "
    "FROM messages m WHERE m.conversation_id = c.id AND (m.status = 'error' OR m.type = 'tips' OR "
    "(json_valid(m.content) AND json_extract(m.content, '$.error.code') IS NOT NULL))) AS "
    "error_message_count, (SELECT CASE WHEN json_valid(m.content) THEN COALESCE(json_extract(m.content, "
    "'$.error.code'), json_extract(m.content, '$.code')) END FROM messages m WHERE m.conversation_id = "
    "c.id AND (m.status = 'error' OR m.type = 'tips' OR (json_valid(m.content) AND "
    "json_extract(m.content, '$.error.code') IS NOT NULL)) AND json_valid(m.content) AND "
    "COALESCE(json_extract(m.content, '$.error.code'), json_extract(m.content, '$.code')) IS NOT NULL "
    "ORDER BY m.created_at DESC, m.id DESC LIMIT 1) AS latest_error_code, t.id AS team_row_id, t.name AS "
    "team_name, t.workspace_mode AS team_workspace_mode, t.session_mode AS team_session_mode, t.agents AS "
    "team_agents, t.lead_agent_id AS team_lead_agent_id, t.agents_version AS team_agents_version, "
    "t.created_at AS team_created_at, t.updated_at AS team_updated_at FROM conversations c LEFT JOIN "
    "conversation_assistant_snapshots cas ON cas.conversation_id = c.id LEFT JOIN assistant_definitions "
    "ad ON ad.id = cas.assistant_definition_id LEFT JOIN acp_session s ON s.conversation_id = c.id LEFT "
    "JOIN teams t ON t.id = CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, "
    "'$.teamId'), json_extract(c.extra, '$.team_id')) END AND t.user_id = c.user_id WHERE c.user_id = ? "
    "AND (CASE WHEN json_valid(c.extra) THEN COALESCE(json_extract(c.extra, '$.teamId'), "
    "json_extract(c.extra, '$.team_id')) END IS NULL OR t.id IS NOT NULL) AND (cas.conversation_id IS "
    "NULL OR (ad.id IS NOT NULL AND ad.deleted_at IS NULL)) ORDER BY c.updated_at DESC, c.id DESC LIMIT ?";

inline constexpr std::string_view kErrorSamples =
    "SELECT id, msg_id, type, status, position, hidden, created_at, length(content) AS content_bytes, "
    "content, CASE WHEN json_valid(content) THEN COALESCE(json_extract(content, '$.error.code'), "
    "json_extract(content, '$.code')) END AS code, CASE WHEN json_valid(content) THEN "
    "COALESCE(json_extract(content, '$.error.ownership'), json_extract(content, '$.ownership')) END AS "
    "ownership, CASE WHEN json_valid(content) THEN COALESCE(json_extract(content, '$.error.retryable'), "
    "json_extract(content, '$.retryable')) END AS retryable, CASE WHEN json_valid(content) THEN "
    "json_extract(content, '$.resolution.kind') END AS resolution_kind, CASE WHEN json_valid(content) "
    "THEN json_extract(content, '$.resolution.targetId') END AS resolution_target_id, CASE WHEN "
    "json_valid(content) THEN json_extract(content, '$.feedbackRecommended') END AS feedback_recommended "
    "FROM messages WHERE conversation_id = ? AND (status = 'error' OR type = 'tips' OR "
    "(json_valid(content) AND json_extract(content, '$.error.code') IS NOT NULL)) ORDER BY created_at "
    "DESC, id DESC LIMIT ?";

inline constexpr std::string_view kWorkspaceConversation =
    "SELECT id, name AS title, extra, model, status, source, updated_at, CASE WHEN json_valid(extra) THEN "
    "COALESCE(json_extract(extra, '$.teamId'), json_extract(extra, '$.team_id')) END AS extra_team_id, "
    "CASE WHEN json_valid(extra) THEN COALESCE(json_extract(extra, '$.workspace'), json_extract(extra, "
    "'$.workspacePath'), json_extract(extra, '$.workspace_path')) END AS extra_workspace FROM "
    "conversations WHERE id = ? AND user_id = ?";

inline constexpr std::string_view kWorkspaceTeam =
    "SELECT id, name, workspace, workspace_mode, session_mode, lead_agent_id, updated_at FROM teams WHERE "
    "id = ? AND user_id = ?";

inline constexpr std::string_view kMcpServersBase =
    "SELECT id, name, enabled, transport_type, tools, last_test_status, last_connected, original_json, "
    "builtin, deleted_at, created_at, updated_at, length(transport_config) AS transport_config_bytes, "
    "length(original_json) AS original_json_bytes FROM mcp_servers WHERE deleted_at IS NULL";

inline constexpr std::string_view kTeamIdOfConversation =
    "SELECT CASE WHEN json_valid(extra) THEN COALESCE(json_extract(extra, '$.teamId'), "
    "json_extract(extra, '$.team_id')) END FROM conversations WHERE id = ? AND user_id = ?";

inline constexpr std::string_view kTeamGroups =
    "SELECT workspace_mode, session_mode, COUNT(*) AS count, MAX(updated_at) AS last_updated_at FROM "
    "teams WHERE user_id = ? GROUP BY workspace_mode, session_mode";

inline constexpr std::string_view kTeam =
    "SELECT id, name, workspace_mode, session_mode, agents, lead_agent_id, agents_version, created_at, "
    "updated_at FROM teams WHERE id = ? AND user_id = ?";

inline constexpr std::string_view kTeamTasks =
    "SELECT status, COUNT(*) AS count, MAX(updated_at) AS last_updated_at FROM team_tasks WHERE team_id = "
    "? GROUP BY status";

inline constexpr std::string_view kTeamMailbox =
    "SELECT type, read, COUNT(*) AS count, MAX(created_at) AS last_created_at FROM mailbox WHERE team_id "
    "= ? GROUP BY type, read";

inline constexpr std::string_view kProviderIdOfConversation =
    "SELECT CASE WHEN json_valid(model) THEN COALESCE(json_extract(model, '$.providerId'), "
    "json_extract(model, '$.provider_id')) END FROM conversations WHERE id = ? AND user_id = ?";

inline constexpr std::string_view kProvidersBase =
    "SELECT id, platform, name, base_url, api_key_encrypted, models, enabled, capabilities, "
    "context_limit, model_enabled, model_health, is_full_url, created_at, updated_at FROM providers";

inline constexpr std::string_view kUiPreferences =
    "SELECT key, value, updated_at FROM client_preferences WHERE key LIKE 'appearance.%' OR key LIKE "
    "'window.%' OR key LIKE 'display.%' OR key LIKE 'workspace.%' OR key LIKE 'settings.%' ORDER BY "
    "updated_at DESC, key ASC LIMIT 50";

inline constexpr std::string_view kSystemSettings =
    "SELECT language, notification_enabled, cron_notification_enabled, command_queue_enabled, "
    "save_upload_to_workspace, updated_at FROM system_settings WHERE id = 1";

inline constexpr std::string_view kMessageGroups =
    "SELECT type, status, hidden, COUNT(*) AS count, SUM(length(content)) AS content_bytes FROM messages "
    "WHERE conversation_id = ? GROUP BY type, status, hidden";

inline constexpr std::string_view kMessageFailures =
    "SELECT id, type, status, position, created_at, length(content) AS content_bytes, CASE WHEN "
    "json_valid(content) THEN COALESCE(json_extract(content, '$.error.code'), json_extract(content, "
    "'$.code')) END AS code, CASE WHEN json_valid(content) THEN COALESCE(json_extract(content, "
    "'$.error.ownership'), json_extract(content, '$.ownership')) END AS ownership, CASE WHEN "
    "json_valid(content) THEN COALESCE(json_extract(content, '$.error.retryable'), json_extract(content, "
    "'$.retryable')) END AS retryable, CASE WHEN json_valid(content) THEN json_extract(content, "
    "'$.resolution.kind') END AS resolution_kind, CASE WHEN json_valid(content) THEN "
    "json_extract(content, '$.resolution.targetId') END AS resolution_target_id, CASE WHEN "
    "json_valid(content) THEN json_extract(content, '$.feedbackRecommended') END AS feedback_recommended "
    "FROM messages WHERE conversation_id = ? AND (status = 'error' OR type = 'tips' OR "
    "(json_valid(content) AND json_extract(content, '$.error.code') IS NOT NULL)) ORDER BY created_at "
    "DESC, id DESC LIMIT 10";

inline constexpr std::string_view kMessageFailureDetails =
    "SELECT id, msg_id, type, status, position, hidden, created_at, length(content) AS content_bytes, "
    "content, CASE WHEN json_valid(content) THEN COALESCE(json_extract(content, '$.error.code'), "
    "json_extract(content, '$.code')) END AS code, CASE WHEN json_valid(content) THEN "
    "COALESCE(json_extract(content, '$.error.ownership'), json_extract(content, '$.ownership')) END AS "
    "ownership, CASE WHEN json_valid(content) THEN COALESCE(json_extract(content, '$.error.retryable'), "
    "json_extract(content, '$.retryable')) END AS retryable FROM messages WHERE conversation_id = ? AND "
    "(status = 'error' OR type = 'tips' OR (json_valid(content) AND json_extract(content, '$.error.code') "
    "IS NOT NULL)) ORDER BY created_at DESC, id DESC LIMIT 10";

inline constexpr std::string_view kMcpServerIdFilter = " AND id = ?";
inline constexpr std::string_view kMcpServersOrder = " ORDER BY updated_at DESC LIMIT 30";
inline constexpr std::string_view kProviderIdFilter = " WHERE id = ?";
inline constexpr std::string_view kProvidersOrder = " ORDER BY updated_at DESC LIMIT 20";

}  // namespace kalvex::db::diagnostics_sql
