#include <cerrno>
#include <system_error>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/service_ops.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvexcore-conversation/workspace.hpp"
#include "kalvexcore-conversation/session_context.hpp"

namespace kalvexcore_conversation {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpsServiceTarget = "kalvexcore_conversation::service";
constexpr std::string_view kContextFile = ".claude/CLAUDE.md";

template <class T = void>
using OpsResult = std::expected<T, ConversationError>;

std::string ops_path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

// The extra object of a row; text that does not parse counts as {}.
kalvex::json parse_extra_or_empty_ops(const std::string& text) {
  auto parsed = kalvex::parse_json(text);
  if (!parsed) return kalvex::json::object();
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<ConversationLocks::Guard> ConversationService::lock_extra(std::string conversation_id) const {
  co_return co_await extra_locks_->lock(std::move(conversation_id));
}

std::expected<std::string, ConversationError> ConversationService::create_team_temp_workspace(
    std::string_view team_id) const {
  const auto path = auto_workspace_parent(work_dir_) / ("team-temp-" + std::string(team_id));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ConversationError::internal("Failed to create Team temporary workspace: " + ec.message()));
  return ops_path_text(path);
}

std::optional<fs::path> ConversationService::auto_workspace_to_delete_for_row(const kalvex::db::ConversationRow& row,
                                                                             std::string_view conversation_id) const {
  return auto_provisioned_workspace_to_delete(work_dir_, row, conversation_id);
}

asio::awaitable<OpsResult<>> ConversationService::maybe_persist_workspace(std::string conversation_id,
                                                                       std::string known_workspace,
                                                                       std::string resolved_workspace) const {
  if (resolved_workspace.empty() || resolved_workspace == known_workspace) co_return OpsResult<>{};
  const RuntimePersistenceCoordinator policy(runtime_state_);
  if (!policy.allows(conversation_id, RuntimeWriteKind::ResolvedWorkspace)) co_return OpsResult<>{};
  auto guard = co_await lock_extra(conversation_id);
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::from(row.error()));
  if (!*row) co_return std::unexpected(ConversationError::internal("Conversation vanished during workspace sync"));
  auto parsed = kalvex::parse_json((*row)->extra);
  kalvex::json extra = kalvex::json::object();
  if (parsed && parsed->is_object()) {
    extra = std::move(*parsed);
  } else if (parsed && !parsed->is_null()) {
    // A valid document of another shape is someone's data: keep it rather
    // than replace it by an object holding only the workspace.
    kalvex::log::warn(kOpsServiceTarget, "Skipped persisting resolved workspace: extra is not a JSON object",
                      {{"conversation_id", conversation_id}, {"workspace", resolved_workspace}});
    co_return OpsResult<>{};
  }
  extra["workspace"] = resolved_workspace;
  kalvex::db::ConversationRowUpdate update;
  update.extra = kalvex::dump_json(extra);
  update.updated_at = kalvex::timestamp::now_ms();
  auto written = co_await conversation_repo_->update(conversation_id, std::move(update));
  if (!written) co_return std::unexpected(ConversationError::from(written.error()));
  kalvex::log::debug(kOpsServiceTarget, "Persisted auto-resolved workspace to conversation.extra",
                     {{"conversation_id", conversation_id}, {"workspace", resolved_workspace}});
  co_return OpsResult<>{};
}

asio::awaitable<void> ConversationService::ensure_workspace_skill_links(kalvex::db::ConversationRow conversation,
                                                                        kalvexcore_ai_agent::BuildTaskOptions options) const {
  const auto backend = context_backend_value(options);
  const std::string workspace(kalvex::text::trim(options.session.workspace.path));
  const bool custom = options.session.workspace.is_custom;
  const auto agent_type = kalvex::enum_from_text<kalvex::AgentType>(conversation.type);
  if (!agent_type) co_return;
  if (!custom) {
    const auto expected = expected_auto_workspace_path(work_dir_, conversation.id, *agent_type, backend.value_or(kalvex::json()));
    if (!same_path(expected, fs::path(workspace))) co_return;
  }
  auto names = context_skill_names(options);
  if (names.empty()) co_return;
  std::optional<std::string> agent_id;
  if (auto id = context_agent_id(options)) agent_id = std::string(*id);
  auto dirs = co_await native_skills_dirs(std::move(agent_id), backend, agent_metadata_repo_, *agent_type);
  if (!dirs || dirs->empty() || !skill_resolver_) co_return;
  auto resolved = co_await skill_resolver_->resolve_skills(std::move(names));
  if (resolved.empty()) co_return;
  std::vector<fs::path> dir_paths(dirs->begin(), dirs->end());
  const auto links = co_await skill_resolver_->link_workspace_skills(fs::path(workspace), std::move(dir_paths), resolved);
  kalvex::log::debug(kOpsServiceTarget, "ensured skill symlinks in auto workspace",
                     {{"conversation_id", conversation.id}, {"workspace", workspace}, {"links", links}});
  if (custom || !backend || *backend != kalvex::json("openclaw")) co_return;
  auto written = co_await skill_service::write_workspace_context_file(fs::path(workspace), std::string(kContextFile),
                                                                      std::move(resolved));
  if (!written) {
    kalvex::log::warn(kOpsServiceTarget, "failed to write workspace context file",
                      {{"conversation_id", conversation.id}, {"error", written.error().to_string()}});
  }
}

bool ConversationService::is_model_catalog_rejection(std::string_view text) { return is_catalog_rejection_text(text); }

asio::awaitable<OpsResult<std::vector<kalvex::api::AcpConfigOptionDto>>> ConversationService::get_config_options(
    std::string conversation_id) const {
  if (auto agent = task_manager_ ? task_manager_->get_task(conversation_id) : std::nullopt) {
    if (auto* acp = agent->as_acp()) co_return co_await acp->config_options();
    if (auto* engine = agent->as_kalvexng()) {
      co_return std::vector<kalvex::api::AcpConfigOptionDto>{
          kalvexcore_ai_agent::kalvexng_mode_config_option(engine->current_mode())};
    }
  }
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::from(row.error()));
  if (!*row) co_return std::unexpected(ConversationError::not_found(conversation_id));
  const auto extra = parse_extra_or_empty_ops((*row)->extra);
  std::string model = "default";
  if (extra.is_object()) {
    auto seed = extra.find("current_model_id");
    auto selection = extra.find("model_selection");
    if (seed != extra.end() && seed->is_string()) {
      model = seed->get<std::string>();
    } else if (selection != extra.end() && selection->is_object() && selection->contains("model_id") &&
               (*selection)["model_id"].is_string()) {
      model = (*selection)["model_id"].get<std::string>();
    }
  }
  model = decode_provider_ref(model);
  kalvex::api::AcpConfigOptionDto option;
  option.id = "model";
  option.name = "Model";
  option.category = "model";
  option.type = "select";
  option.current_value = model;
  kalvex::api::AcpConfigSelectOptionDto choice;
  choice.value = model;
  choice.name = model;
  option.options.push_back(std::move(choice));
  co_return std::vector<kalvex::api::AcpConfigOptionDto>{std::move(option)};
}

asio::awaitable<OpsResult<>> ConversationService::save_acp_runtime_mode(std::string conversation_id,
                                                                     std::string mode) const {
  auto state = co_await acp_session_repo_->load_runtime_state(conversation_id);
  if (!state) co_return std::unexpected(ConversationError::internal("Failed to load runtime mode state: " + state.error().message()));
  kalvex::json selections = kalvex::json::object();
  if (*state && (*state)->config_selections) {
    auto parsed = kalvex::parse_json(*(*state)->config_selections);
    const bool all_text = parsed && parsed->is_object() &&
                          std::all_of(parsed->begin(), parsed->end(), [](const kalvex::json& v) { return v.is_string(); });
    if (all_text) selections = std::move(*parsed);
  }
  selections["mode"] = mode;
  kalvex::db::RuntimeStateUpdate update;
  update.current_mode_id = kalvex::Patch<std::string>::set(mode);
  update.config_selections = kalvex::Patch<std::string>::set(kalvex::dump_json(selections));
  auto saved = co_await acp_session_repo_->save_runtime_state(conversation_id, std::move(update));
  if (!saved) co_return std::unexpected(ConversationError::internal("Failed to persist runtime mode: " + saved.error().message()));
  co_return OpsResult<>{};
}

}  // namespace kalvexcore_conversation
