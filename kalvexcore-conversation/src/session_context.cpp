#include "kalvexcore-conversation/session_context.hpp"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_conversation {

namespace ai = kalvexcore_ai_agent;
namespace log = kalvex::log;
using boost::asio::awaitable;
using kalvex::json;
using kalvex::api::AcpBuildExtra;
using kalvex::api::TeamSessionBinding;

namespace {

constexpr std::string_view kProviderPrefix = "__provider__:";

// The member of an object extra, or null for absent keys and other values.
const json& member_or_null(const json& extra, std::string_view key) {
  static const json null_value;
  if (!extra.is_object()) return null_value;
  auto it = extra.find(key);
  return it == extra.end() ? null_value : *it;
}

bool is_nonempty_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

bool absent_or_empty(const std::optional<std::string>& v) { return !v || v->empty(); }

// A read failure as one line: the offending key first when there is one.
std::string read_error_text(const kalvex::JsonReadError& e) { return e.path == "$" ? e.message : e.to_string(); }

std::string_view validation_class(kalvex::WorkspacePathValidationError::Kind kind) {
  using K = kalvex::WorkspacePathValidationError::Kind;
  switch (kind) {
    case K::Empty: return "empty";
    case K::NotFound: return "not_found";
    case K::NotDirectory: return "not_directory";
    case K::Inaccessible: return "not_accessible";
  }
  return "not_accessible";
}

std::string internal_db(std::string_view what, const kalvex::db::DbError& e) {
  return std::string(what) + e.message();
}

}  // namespace

// ---- Auto workspace names -------------------------------------------------

std::string conversation_label(kalvex::AgentType type, const json& backend) {
  if (type != kalvex::AgentType::Acp) return std::string(kalvex::enum_text(type));
  if (!is_nonempty_text(backend)) return "acp";
  // The label names a directory: keep it to one component inside the tree.
  std::string label = backend.get<std::string>();
  for (char& ch : label) {
    if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
  }
  if (label == "." || label == "..") return "acp";
  return label;
}

std::filesystem::path auto_workspace_parent(const std::filesystem::path& base) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[16];
  char month[16];
  char day[16];
  std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
  std::snprintf(month, sizeof month, "%02d", local.tm_mon + 1);
  std::snprintf(day, sizeof day, "%02d", local.tm_mday);
  return base / "conversations" / year / month / day;
}

std::filesystem::path expected_auto_workspace_path(const std::filesystem::path& base,
                                                   std::string_view conversation_id, kalvex::AgentType type,
                                                   const json& backend) {
  return auto_workspace_parent(base) / (conversation_label(type, backend) + "-temp-" + std::string(conversation_id));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a.end());
    skip_empty(ib, b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// ---- Steps -------------------------------------------------------------------

namespace session_context {

std::string strip_provider_prefix(std::string model_id) {
  if (model_id.size() < kProviderPrefix.size() || !model_id.starts_with(kProviderPrefix)) return model_id;
  const auto colon = model_id.find(':', kProviderPrefix.size());
  if (colon == std::string::npos || colon + 1 >= model_id.size()) return model_id;
  return model_id.substr(colon + 1);
}

std::expected<AcpBuildExtra, kalvex::JsonReadError> read_acp_build_extra(const json& extra) {
  return kalvex::from_json_object_or_sequence<AcpBuildExtra>(extra);
}

std::expected<kalvex::api::KalvexngBuildExtra, kalvex::JsonReadError> read_kalvexng_build_extra(const json& extra) {
  return kalvex::from_json_object_or_sequence<kalvex::api::KalvexngBuildExtra>(extra);
}

std::expected<void, ConversationError> reject_deprecated_runtime_kind(const kalvex::db::ConversationRow& row,
                                                                      kalvex::AgentType type) {
  if (type == kalvex::AgentType::Acp || type == kalvex::AgentType::Kalvexng) return {};
  log::debug(kSessionContextTarget, "Rejected deprecated runtime conversation before session context build",
             {{"conversation_id", row.id}, {"agent_type", kalvex::enum_text(type)}});
  return std::unexpected(ConversationError::archived(row.id, std::string(kDeprecatedRuntimeMessage)));
}

std::expected<json, ConversationError> parse_extra(const kalvex::db::ConversationRow& row) {
  auto parsed = kalvex::parse_json(row.extra);
  if (!parsed) return std::unexpected(ConversationError::internal("Invalid extra JSON: " + parsed.error().message));
  return std::move(*parsed);
}

std::optional<std::vector<std::string>> parse_string_array(const json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

void normalize_cron_alias(const kalvex::db::ConversationRow& row, const json& extra,
                          std::optional<std::string>& cron_job_id) {
  if (cron_job_id) return;
  const json& alias = member_or_null(extra, "cronJobId");
  if (!is_nonempty_text(alias)) return;
  cron_job_id = alias.get<std::string>();
  log::debug(kSessionContextTarget, "session_context: normalized legacy cronJobId alias", {{"conversation_id", row.id}});
}

void log_workspace_path_check(std::string_view conversation_id, const kalvex::WorkspacePathValidationError& error) {
  using K = kalvex::WorkspacePathValidationError::Kind;
  constexpr std::string_view event = "feedback.runtime.workspace_path_check";
  log::warn(kFeedbackDiagnosticsTarget, event,
            {{"diagnostic_event", event},
             {"conversation_id", conversation_id},
             {"path_present", error.kind != K::Empty},
             {"path_exists", error.kind == K::NotDirectory || error.kind == K::Inaccessible},
             {"error_class", validation_class(error.kind)}});
}

ConversationError map_runtime_workspace_validation_error(const kalvex::WorkspacePathValidationError& error) {
  if (error.kind == kalvex::WorkspacePathValidationError::Kind::Empty) {
    return ConversationError::bad_request("Workspace directory is empty");
  }
  return ConversationError::workspace_path_runtime_unavailable(error.path);
}

ai::KalvexngSessionBuildContext build_kalvexng_context(const kalvex::db::ConversationRow& row, const json& extra,
                                                       std::optional<TeamSessionBinding> team) {
  kalvex::api::KalvexngBuildExtra engine;
  if (auto read = read_kalvexng_build_extra(extra)) {
    engine = std::move(*read);
  } else {
    log::warn(kSessionContextTarget, "session_context: invalid kalvexng extra; using defaults",
              {{"conversation_id", row.id}, {"error", read_error_text(read.error())}});
  }
  if (!engine.user_id) engine.user_id = row.user_id;
  if (team) {
    if (absent_or_empty(engine.session_mode)) engine.session_mode = team->runtime_seed.session_mode;
    if (absent_or_empty(engine.backend)) engine.backend = team->runtime_seed.backend;
    if (!engine.team_mcp_stdio_config && team->team_mcp) engine.team_mcp_stdio_config = team->team_mcp->stdio;
  }
  return {.extra = std::move(engine), .team = std::move(team)};
}

void apply_team_seed_to_acp_config(const std::optional<TeamSessionBinding>& team, AcpBuildExtra& extra) {
  if (!team) return;
  if (absent_or_empty(extra.backend)) extra.backend = team->runtime_seed.backend;
  if (absent_or_empty(extra.session_mode)) extra.session_mode = team->runtime_seed.session_mode;
  if (absent_or_empty(extra.current_model_id)) extra.current_model_id = team->runtime_seed.current_model_id;
  if (!extra.team_mcp_stdio_config && team->team_mcp) extra.team_mcp_stdio_config = team->team_mcp->stdio;
}

void apply_model_selection_override(AcpBuildExtra& extra) {
  if (!extra.model_selection) return;
  const auto* fixed = std::get_if<kalvex::api::OtherProviderModel>(&*extra.model_selection);
  if (!fixed || !fixed->model_id) return;
  extra.current_model_id = strip_provider_prefix(*fixed->model_id);
}

kalvex::db::PersistedSessionState decode_persisted_session_state(kalvex::db::PersistedSessionState stored) {
  if (stored.current_model_id) stored.current_model_id = strip_provider_prefix(std::move(*stored.current_model_id));
  if (stored.config_selections) {
    auto parsed = kalvex::parse_json(*stored.config_selections);
    bool usable = parsed && parsed->is_object();
    if (usable) {
      for (const auto& [key, value] : parsed->items()) usable = usable && value.is_string();
    }
    if (usable) {
      stored.config_selections = kalvex::dump_json(*parsed);
    } else {
      stored.config_selections.reset();
    }
  }
  if (stored.context_usage) {
    auto parsed = kalvex::parse_json(*stored.context_usage);
    if (parsed) {
      stored.context_usage = kalvex::dump_json(*parsed);
    } else {
      stored.context_usage.reset();
    }
  }
  return stored;
}

}  // namespace session_context

namespace task_options {

kalvex::ProviderWithModel provider_model_from_conversation_row(const kalvex::db::ConversationRow& row) {
  if (!row.model) return {};
  if (auto strict = kalvex::from_json_text<kalvex::ProviderWithModel>(*row.model)) return std::move(*strict);
  auto parsed = kalvex::parse_json(*row.model);
  if (!parsed || !parsed->is_object()) return {};
  const json& value = *parsed;
  const json* provider = nullptr;
  for (std::string_view key : {"provider_id", "providerId", "id"}) {
    if (auto it = value.find(key); it != value.end()) {
      provider = &*it;
      break;
    }
  }
  if (!provider || !is_nonempty_text(*provider)) return {};
  kalvex::ProviderWithModel out;
  out.provider_id = provider->get<std::string>();
  if (auto it = value.find("model"); it != value.end() && it->is_string()) out.model = it->get<std::string>();
  for (std::string_view key : {"use_model", "useModel"}) {
    if (auto it = value.find(key); it != value.end()) {
      if (it->is_string()) out.use_model = it->get<std::string>();
      break;
    }
  }
  return out;
}

}  // namespace task_options

// ---- The builder -------------------------------------------------------------

SessionContextBuilder::SessionContextBuilder(std::filesystem::path work_dir,
                                             std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata,
                                             std::shared_ptr<kalvex::db::IAcpSessionRepository> acp_sessions)
    : work_dir_(std::move(work_dir)),
      agent_metadata_(std::move(agent_metadata)),
      acp_sessions_(std::move(acp_sessions)) {}

awaitable<std::expected<ai::BuildTaskOptions, ConversationError>> SessionContextBuilder::build_with_workspace_override(
    kalvex::db::ConversationRow row, std::optional<std::string> workspace_override) const {
  auto type = kalvex::from_json<kalvex::AgentType>(json(row.type));
  if (!type) {
    co_return std::unexpected(
        ConversationError::internal("Invalid enum value '" + row.type + "': " + type.error().message));
  }
  if (auto refused = session_context::reject_deprecated_runtime_kind(row, *type); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto extra = session_context::parse_extra(row);
  if (!extra) co_return std::unexpected(std::move(extra.error()));

  auto workspace = co_await resolve_workspace(row, *type, *extra, std::move(workspace_override));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));

  auto provider = task_options::provider_model_from_conversation_row(row);
  const json& skills_value = member_or_null(*extra, "skills");
  auto skills = session_context::parse_string_array(&skills_value).value_or(std::vector<std::string>{});

  auto team = TeamSessionBinding::from_extra_value(*extra);
  if (!team) {
    co_return std::unexpected(
        ConversationError::bad_request("Invalid Team runtime context: " + read_error_text(team.error())));
  }
  std::optional<TeamSessionBinding> team_copy = *team;

  auto kind = co_await build_kind(row, *type, std::move(*extra), std::move(team_copy));
  if (!kind) co_return std::unexpected(std::move(kind.error()));

  ai::BuildTaskOptions options{
      .session = ai::AgentSessionContext{
          .kind = std::move(*kind),
          .conversation = {.conversation_id = row.id,
                           .user_id = row.user_id,
                           .source = row.source,
                           .agent_type = std::string(kalvex::enum_text(*type))},
          .workspace = std::move(*workspace),
          .provider = std::move(provider),
          .skills = std::move(skills),
          .env = {},
          .team_binding = std::move(*team),
      },
      .capability_version = std::nullopt,
  };
  co_return options;
}

awaitable<std::expected<ai::WorkspaceContext, ConversationError>> SessionContextBuilder::resolve_workspace(
    kalvex::db::ConversationRow row, kalvex::AgentType type, json extra,
    std::optional<std::string> workspace_override) const {
  const auto expected = expected_auto_workspace_path(work_dir_, row.id, type, member_or_null(extra, "backend"));
  const json& stored = member_or_null(extra, "workspace");
  std::string recorded = stored.is_string() ? stored.get<std::string>() : std::string();

  // Every file system question of one resolution runs in one blocking job.
  auto work = [expected, recorded, override_text = std::move(workspace_override),
               conversation_id = row.id]() -> std::expected<ai::WorkspaceContext, ConversationError> {
    using K = kalvex::WorkspacePathValidationError::Kind;
    auto refuse = [&](const kalvex::WorkspacePathValidationError& e) {
      session_context::log_workspace_path_check(conversation_id, e);
      return std::unexpected(session_context::map_runtime_workspace_validation_error(e));
    };
    if (override_text && !kalvex::text::is_blank(*override_text)) {
      const std::string trimmed(kalvex::text::trim(*override_text));
      auto valid = kalvex::validate_workspace_path_availability(trimmed);
      if (!valid) return refuse(valid.error());
      return ai::WorkspaceContext{.path = trimmed, .extra_workspace = recorded, .is_custom = true};
    }
    if (!recorded.empty()) {
      auto valid = kalvex::validate_workspace_path_availability(recorded);
      const bool is_expected = same_path(std::filesystem::path(recorded), expected);
      if (valid) return ai::WorkspaceContext{.path = recorded, .extra_workspace = recorded, .is_custom = !is_expected};
      // Today's auto workspace that went missing is accepted; the agent
      // start creates it again.
      if (valid.error().kind == K::NotFound && is_expected) {
        return ai::WorkspaceContext{.path = recorded, .extra_workspace = recorded, .is_custom = false};
      }
      return refuse(valid.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(expected, ec);
    if (ec) return std::unexpected(ConversationError::internal("Failed to create workspace: " + ec.message()));
    return ai::WorkspaceContext{.path = kalvex::text::lossy_utf8(expected.string()), .extra_workspace = {},
                                .is_custom = false};
  };
  co_return co_await kalvex::blocking(std::move(work));
}

awaitable<std::expected<ai::AgentSessionKind, ConversationError>> SessionContextBuilder::build_kind(
    kalvex::db::ConversationRow row, kalvex::AgentType type, json extra,
    std::optional<TeamSessionBinding> team) const {
  if (type == kalvex::AgentType::Kalvexng) {
    auto context = session_context::build_kalvexng_context(row, extra, std::move(team));
    co_return ai::AgentSessionKind(std::make_shared<ai::KalvexngSessionBuildContext>(std::move(context)));
  }
  if (type == kalvex::AgentType::Acp) {
    auto context = co_await build_acp_context(std::move(row), std::move(extra), std::move(team));
    if (!context) co_return std::unexpected(std::move(context.error()));
    co_return ai::AgentSessionKind(std::move(*context));
  }
  co_return std::unexpected(ConversationError::internal("legacy agent types are rejected before build_kind"));
}

awaitable<std::expected<std::shared_ptr<ai::AcpSessionBuildContext>, ConversationError>>
SessionContextBuilder::build_acp_context(kalvex::db::ConversationRow row, json extra,
                                         std::optional<TeamSessionBinding> team) const {
  auto read = session_context::read_acp_build_extra(extra);
  if (!read) {
    co_return std::unexpected(
        ConversationError::bad_request("Invalid ACP build options: " + read_error_text(read.error())));
  }
  AcpBuildExtra acp = std::move(*read);
  if (!acp.user_id) acp.user_id = row.user_id;
  session_context::apply_team_seed_to_acp_config(team, acp);
  session_context::apply_model_selection_override(acp);
  if (acp.current_model_id) acp.current_model_id = session_context::strip_provider_prefix(*acp.current_model_id);
  session_context::normalize_cron_alias(row, extra, acp.cron_job_id);
  if (!acp.session_mode) {
    const json& legacy = member_or_null(extra, "current_mode_id");
    if (is_nonempty_text(legacy)) {
      log::debug(kSessionContextTarget, "session_context: using legacy ACP extra.current_mode_id as startup seed",
                 {{"conversation_id", row.id}});
      acp.session_mode = legacy.get<std::string>();
    }
  }

  auto session_row = co_await acp_sessions_->get(row.id);
  if (!session_row) {
    co_return std::unexpected(
        ConversationError::internal(internal_db("Failed to load acp_session row: ", session_row.error())));
  }
  auto identified = co_await resolve_acp_identity(row, std::move(acp), extra, *session_row);
  if (!identified) co_return std::unexpected(std::move(identified.error()));

  std::optional<std::string> session_id;
  if (*session_row && (*session_row)->session_id) session_id = (*session_row)->session_id;
  auto snapshot = co_await load_acp_session_snapshot(row, *identified, session_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  auto context = std::make_shared<ai::AcpSessionBuildContext>();
  context->persisted_state = std::move(*snapshot);
  context->extra = std::move(*identified);
  context->team = std::move(team);
  context->session_id = std::move(session_id);
  co_return context;
}

awaitable<std::expected<AcpBuildExtra, ConversationError>> SessionContextBuilder::resolve_acp_identity(
    kalvex::db::ConversationRow row, AcpBuildExtra acp, json extra,
    std::optional<kalvex::db::AcpSessionRow> session_row) const {
  if (acp.agent_id && !acp.agent_id->empty()) co_return acp;

  if (session_row && !session_row->agent_id.empty()) {
    auto meta = co_await agent_metadata_->get(session_row->agent_id);
    if (!meta) co_return std::unexpected(ConversationError::internal(internal_db("agent_metadata lookup: ", meta.error())));
    log::debug(kSessionContextTarget, "session_context: restored ACP identity from persisted acp_session row",
               {{"conversation_id", row.id}, {"agent_id", session_row->agent_id}});
    acp.agent_id = session_row->agent_id;
    if (*meta) acp.backend = (*meta)->backend;
    co_return acp;
  }

  const json& source = member_or_null(extra, "agent_source");
  const std::string agent_source = source.is_string() ? source.get<std::string>() : std::string("builtin");
  if (agent_source != "builtin") {
    co_return std::unexpected(ConversationError::bad_request("ACP non-builtin agent requires agent_id in extra"));
  }
  if (absent_or_empty(acp.backend)) co_return acp;

  auto meta = co_await agent_metadata_->find_builtin_by_backend(*acp.backend);
  if (!meta) co_return std::unexpected(ConversationError::internal(internal_db("agent_metadata lookup: ", meta.error())));
  if (!*meta) {
    log::debug(kSessionContextTarget, "session_context: legacy ACP backend fallback left for factory resolution",
               {{"conversation_id", row.id}, {"backend", *acp.backend}});
    co_return acp;
  }
  log::debug(kSessionContextTarget, "session_context: resolved legacy ACP backend fallback",
             {{"conversation_id", row.id}, {"backend", *acp.backend}});
  acp.agent_id = (*meta)->id;
  co_return acp;
}

awaitable<std::expected<std::optional<kalvex::db::PersistedSessionState>, ConversationError>>
SessionContextBuilder::load_acp_session_snapshot(kalvex::db::ConversationRow row, AcpBuildExtra acp,
                                                 std::optional<std::string> session_id) const {
  if (!session_id) {
    log::debug(kSessionContextTarget, "session_context: skipping ACP runtime snapshot before session assignment",
               {{"conversation_id", row.id}});
    co_return std::nullopt;
  }
  auto stored = co_await acp_sessions_->load_runtime_state(row.id);
  if (!stored) {
    co_return std::unexpected(
        ConversationError::internal(internal_db("Failed to load acp_session runtime state: ", stored.error())));
  }
  std::optional<kalvex::db::PersistedSessionState> snapshot;
  if (*stored) snapshot = session_context::decode_persisted_session_state(std::move(**stored));
  if ((!snapshot || !snapshot->current_model_id) && !absent_or_empty(acp.current_model_id)) {
    log::debug(kSessionContextTarget, "session_context: using legacy ACP extra.current_model_id as startup seed",
               {{"conversation_id", row.id}});
  }
  co_return snapshot;
}

}  // namespace kalvexcore_conversation
