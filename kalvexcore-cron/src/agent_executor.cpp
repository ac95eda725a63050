#include "kalvexcore-cron/agent_executor.hpp"

#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/convert.hpp"
#include "kalvexcore-conversation/send.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "kalvexcore-cron/prompt.hpp"
#include "kalvexcore-cron/skill_file.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
namespace conv = kalvexcore_conversation;
using kalvex::json;
using kalvex::text::is_blank;
using kalvex::text::trim;

namespace {
constexpr std::string_view kExecLog = "kalvexcore_cron::executor";

json parse_object_or_empty(const std::string& text) {
  auto value = kalvex::from_json_text<json>(text);
  if (!value || !value->is_object()) return json::object();
  return std::move(*value);
}
}  // namespace

// ---- artifacts ------------------------------------------------------------------------------

namespace artifacts {

kalvex::db::ConversationArtifactRow build_cron_trigger_artifact(std::string_view conversation_id, const CronJob& job,
                                                                std::int64_t triggered_at) {
  kalvex::db::ConversationArtifactRow row;
  row.id = std::string(conversation_id) + ":cron_trigger:" + kalvex::id::generate_id();
  row.conversation_id = std::string(conversation_id);
  row.cron_job_id = job.id;
  row.kind = "cron_trigger";
  row.status = "active";
  // Keys in ascending byte order.
  row.payload = kalvex::to_json_text(json{{"cron_job_id", job.id}, {"cron_job_name", job.name}, {"triggered_at", triggered_at}});
  row.created_at = triggered_at;
  row.updated_at = triggered_at;
  return row;
}

kalvex::db::ConversationArtifactRow build_skill_suggest_artifact(std::string_view conversation_id,
                                                                 std::string_view job_id, std::string_view name,
                                                                 std::string_view description,
                                                                 std::string_view skill_content, std::int64_t now) {
  kalvex::db::ConversationArtifactRow row;
  row.id = std::string(conversation_id) + ":skill_suggest:" + std::string(job_id);
  row.conversation_id = std::string(conversation_id);
  row.cron_job_id = std::string(job_id);
  row.kind = "skill_suggest";
  row.status = "pending";
  row.payload = kalvex::to_json_text(json{{"cron_job_id", job_id},
                                          {"description", description},
                                          {"name", name},
                                          {"skillContent", skill_content}});
  row.created_at = now;
  row.updated_at = now;
  return row;
}

namespace {

// A stored kind or status text as its enum; the failure names the text and
// the reader's own message (which lists the accepted names).
template <class E>
CronResult<E> artifact_enum(const std::string& text) {
  if (auto value = kalvex::enum_from_text<E>(text)) return *value;
  auto read = kalvex::from_json<E>(json(text));
  const std::string reason = read ? std::string("unknown variant") : read.error().message;
  return std::unexpected(CronError::scheduler("invalid artifact enum value '" + text + "': " + reason));
}

}  // namespace

CronResult<void> broadcast_artifact(kalvex::realtime::EventBroadcaster& broadcaster,
                                    kalvex::db::ConversationArtifactRow row) {
  // Checked here for this module's own failure texts; the conversion below
  // then reads what was checked.
  if (auto kind = artifact_enum<kalvex::api::ConversationArtifactKind>(row.kind); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (auto status = artifact_enum<kalvex::api::ConversationArtifactStatus>(row.status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  if (auto payload = kalvex::from_json_text<json>(row.payload); !payload) {
    return std::unexpected(CronError::scheduler("invalid artifact payload JSON: " + payload.error().message));
  }
  auto response = conv::convert::row_to_artifact_response(std::move(row));
  if (!response) return std::unexpected(CronError::scheduler(response.error().to_string()));
  json event;
  try {
    event = kalvex::to_json_value(*response);
  } catch (const std::exception& e) {
    return std::unexpected(CronError::scheduler(std::string("failed to serialize artifact event: ") + e.what()));
  }
  broadcaster.broadcast(kalvex::realtime::WebSocketMessage::create("conversation.artifact", std::move(event)));
  return {};
}

}  // namespace artifacts

// ---- construction and lookups ---------------------------------------------------------------

AgentJobExecutor::AgentJobExecutor(std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                                   std::shared_ptr<const conv::ConversationService> conversations,
                                   std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                                   std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> agent_registry,
                                   std::filesystem::path workspace_root, std::filesystem::path data_dir,
                                   SuggestDelays suggest_delays)
    : conversation_repo_(std::move(conversation_repo)),
      conversations_(std::move(conversations)),
      broadcaster_(std::move(broadcaster)),
      agent_registry_(std::move(agent_registry)),
      workspace_root_(std::move(workspace_root)),
      data_dir_(std::move(data_dir)),
      detector_(broadcaster_, conversation_repo_, data_dir_, suggest_delays) {}

auto AgentJobExecutor::mark_skill_suggest_artifacts_saved(std::string job_id) const -> Task<void> {
  auto rows = co_await conversation_repo_->mark_skill_suggest_artifacts_saved(std::move(job_id),
                                                                              kalvex::timestamp::now_ms());
  if (!rows) co_return std::unexpected(CronError::db(std::move(rows.error())));
  if (!broadcaster_) co_return CronResult<void>();
  for (auto& row : *rows) {
    if (auto sent = artifacts::broadcast_artifact(*broadcaster_, std::move(row)); !sent) co_return sent;
  }
  co_return CronResult<void>();
}

auto AgentJobExecutor::get_conversation_row(std::string conversation_id) const
    -> Task<std::optional<kalvex::db::ConversationRow>> {
  auto row = co_await conversation_repo_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  co_return std::move(*row);
}

auto AgentJobExecutor::resolve_conversation_owner_user_id(CronJob job) const -> Task<std::string> {
  if (is_blank(job.conversation_id)) co_return std::string(kSystemDefaultUser);
  // Trimmed, as the target conversation is found: a stored id with blanks
  // around it still names its conversation.
  auto row = co_await get_conversation_row(std::string(trim(job.conversation_id)));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || is_blank((*row)->user_id)) co_return std::string(kSystemDefaultUser);
  co_return (*row)->user_id;
}

auto AgentJobExecutor::resolve_execution_workspace_raw(CronJob job, std::string conversation_id) const
    -> Task<std::string> {
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  auto row = co_await get_conversation_row(std::move(conversation_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::string();
  const json extra = parse_object_or_empty((*row)->extra);
  if (auto it = extra.find("workspace"); it != extra.end() && it->is_string()) co_return it->get<std::string>();
  co_return std::string();
}

auto AgentJobExecutor::resolve_job_workspace_raw(CronJob job) -> Task<std::string> {
  std::string conversation_id(trim(job.conversation_id));
  co_return co_await resolve_execution_workspace_raw(std::move(job), std::move(conversation_id));
}

auto AgentJobExecutor::insert_tips_message(std::string conversation_id, std::string text, std::string tip_type)
    -> Task<void> {
  co_return co_await job_rows::insert_tips_message(*conversation_repo_, std::move(conversation_id), std::move(text),
                                                   std::move(tip_type));
}

auto AgentJobExecutor::auto_workspace_to_delete_for_conversation(std::string conversation_id)
    -> Task<std::optional<std::filesystem::path>> {
  auto row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::optional<std::filesystem::path>();
  co_return conversations_->auto_workspace_to_delete_for_row(**row, conversation_id);
}

bool AgentJobExecutor::is_conversation_claimed(std::string_view conversation_id) const {
  const auto& state = conversations_->runtime_state();
  return state && state->is_claimed(conversation_id);
}

ExecutionResult AgentJobExecutor::handle_busy(const CronJob& job) const {
  if (job.queue_enabled) {
    kalvex::log::info(kExecLog, "Cron queue is enabled; skipping overlapping execution", {{"job_id", job.id}});
    return ExecutionSkipped{};
  }
  if (job.retry_count >= job.max_retries) {
    kalvex::log::warn(kExecLog, "Max retries exceeded, skipping", {{"job_id", job.id}, {"retries", job.retry_count}});
    return ExecutionSkipped{};
  }
  kalvex::log::info(kExecLog, "Conversation busy, scheduling retry",
                    {{"job_id", job.id}, {"attempt", job.retry_count + 1}, {"max_retries", job.max_retries}});
  return ExecutionRetry{job.retry_count + 1};
}

// ---- saved skill and workspace --------------------------------------------------------------

auto AgentJobExecutor::persist_legacy_skill_file(CronJob job) const -> Task<void> {
  std::string text(trim(job.skill_content.value_or("")));
  co_return co_await kalvexcore_cron::persist_legacy_skill_file(data_dir_, std::move(job), std::move(text));
}

auto AgentJobExecutor::prepare_saved_skill(CronJob job) const -> Task<std::optional<SavedSkillContext>> {
  auto read = co_await skill_file::read_skill_content(data_dir_, job.id);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (*read && !is_blank(**read)) {
    auto name = skill_file::cron_skill_name(job.id);
    if (!name) co_return std::unexpected(std::move(name.error()));
    co_return SavedSkillContext{std::move(*name), std::move(**read)};
  }
  if (!job.skill_content || is_blank(*job.skill_content)) co_return std::optional<SavedSkillContext>();
  if (auto persisted = co_await persist_legacy_skill_file(job); !persisted) {
    co_return std::unexpected(std::move(persisted.error()));
  }
  auto again = co_await skill_file::read_skill_content(data_dir_, job.id);
  if (!again) co_return std::unexpected(std::move(again.error()));
  std::string content = *again ? std::move(**again) : std::string(trim(*job.skill_content));
  auto name = skill_file::cron_skill_name(job.id);
  if (!name) co_return std::unexpected(std::move(name.error()));
  co_return SavedSkillContext{std::move(*name), std::move(content)};
}

auto AgentJobExecutor::validate_runtime_job_workspace(CronJob job) const -> Task<void> {
  std::string conversation_id(trim(job.conversation_id));
  auto raw = co_await resolve_execution_workspace_raw(std::move(job), std::move(conversation_id));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto check = [path = std::move(*raw)]() -> std::optional<std::string> {
    auto checked = kalvex::validate_workspace_path_availability(path);
    if (checked || checked.error().kind == kalvex::WorkspacePathValidationError::Kind::Empty) return std::nullopt;
    return path;
  };
  if (auto refused = co_await kalvex::blocking(std::move(check))) {
    co_return std::unexpected(CronError::workspace_runtime_unavailable(std::move(*refused)));
  }
  co_return CronResult<void>();
}

// ---- target conversation --------------------------------------------------------------------

auto AgentJobExecutor::find_active_cron_conversation(CronJob job) const -> Task<std::optional<std::string>> {
  auto owner = co_await resolve_conversation_owner_user_id(job);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto rows = co_await conversation_repo_->list_by_cron_job(std::move(*owner), job.id);
  if (!rows) co_return std::unexpected(CronError::db(std::move(rows.error())));
  for (const auto& row : *rows) {
    if (is_conversation_claimed(row.id)) co_return std::optional<std::string>(row.id);
  }
  co_return std::optional<std::string>();
}

auto AgentJobExecutor::resolve_conversation(CronJob job, std::optional<SavedSkillContext> saved_skill) const
    -> Task<std::string> {
  std::optional<std::string> skill_name;
  if (saved_skill) skill_name = saved_skill->skill_name;
  if (job.execution_mode == ExecutionMode::NewConversation) {
    co_return co_await create_new_conversation(std::move(job), std::move(skill_name), false);
  }
  const std::string trimmed(trim(job.conversation_id));
  if (trimmed.empty()) co_return co_await create_new_conversation(std::move(job), std::move(skill_name), true);
  auto row = co_await get_conversation_row(trimmed);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // The trimmed id: the stored text with blanks around it names no
  // conversation and would fail every run.
  if (*row) co_return trimmed;
  kalvex::log::warn(kExecLog, "Cron existing-mode conversation is missing; creating a replacement conversation",
                    {{"job_id", job.id}, {"conversation_id", trimmed}});
  co_return co_await create_new_conversation(std::move(job), std::move(skill_name), true);
}

auto AgentJobExecutor::create_new_conversation(CronJob job, std::optional<std::string> prepared_skill_name,
                                               bool replacement) const -> Task<std::string> {
  // Agent type: "acp" and "kalvexng" run; the other known kinds no longer
  // start conversations; anything else is an ACP agent.
  kalvex::AgentType type = kalvex::AgentType::Acp;
  if (job.agent_type == "kalvexng") {
    type = kalvex::AgentType::Kalvexng;
  } else if (job.agent_type == "openclaw-gateway" || job.agent_type == "nanobot" || job.agent_type == "remote" ||
             job.agent_type == "gemini" || job.agent_type == "codex") {
    co_return std::unexpected(
        CronError::invalid_agent_config("This agent type is no longer supported for new conversations."));
  }
  auto owner = co_await resolve_conversation_owner_user_id(job);
  if (!owner) co_return std::unexpected(std::move(owner.error()));

  auto assistant = build_assistant_request(job);
  json extra = json::object();
  extra["cron_job_id"] = job.id;
  extra["cronJobId"] = job.id;
  if (!replacement) extra["exclude_auto_inject_skills"] = json::array({"cron"});
  if (prepared_skill_name) extra["preset_enabled_skills"] = json::array({*prepared_skill_name});
  const std::string agent_type(trim(job.agent_type));
  if (!assistant && !agent_type.empty() && agent_registry_) {
    if (auto agent = agent_registry_->find_builtin_by_backend(agent_type)) {
      extra["agent_id"] = agent->id;
      if (agent->backend) extra["backend"] = *agent->backend;
    }
  }
  if (job.agent_config) {
    const auto& c = *job.agent_config;
    if (c.cli_path) extra["cli_path"] = *c.cli_path;
    if (!assistant && !c.name.empty()) extra["agent_name"] = c.name;
    if (c.mode) extra["session_mode"] = *c.mode;
    if (c.workspace && !is_blank(*c.workspace)) extra["workspace"] = *c.workspace;
  }

  kalvex::api::CreateConversationRequest request;
  if (!assistant) request.type = type;
  request.name = job.name;
  request.model = resolve_model(job);
  request.assistant = std::move(assistant);
  request.extra = std::move(extra);
  auto created = co_await conversations_->create(std::move(*owner), std::move(request));
  if (!created) co_return std::unexpected(CronError::from_conversation_create(created.error()));
  const std::string id = created->id;

  const bool has_workspace = created->extra.is_object() && created->extra.contains("workspace") &&
                             created->extra["workspace"].is_string() &&
                             !is_blank(created->extra["workspace"].get<std::string>());
  if (!has_workspace) {
    auto path = default_temp_workspace_path(workspace_root_, type, job, id);
    auto make = [path]() -> std::optional<std::string> {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      if (ec) return ec.message();
      return std::nullopt;
    };
    if (auto failed = co_await kalvex::blocking(std::move(make))) {
      co_return std::unexpected(
          CronError::scheduler("create fallback cron workspace " + path.string() + ": " + *failed));
    }
    if (auto saved = co_await persist_workspace_if_missing(id, kalvex::text::lossy_utf8(path.native())); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  kalvex::log::info(kExecLog, "Created new conversation for cron job", {{"job_id", job.id}, {"conversation_id", id}});
  co_return id;
}

auto AgentJobExecutor::persist_workspace_if_missing(std::string conversation_id, std::string workspace) const
    -> Task<void> {
  const std::string trimmed(trim(workspace));
  if (trimmed.empty()) co_return CronResult<void>();
  // The extra is read and written under the conversation's lock: a turn
  // writing it at the same time keeps its change.
  auto guard = co_await conversations_->lock_extra(conversation_id);
  auto row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return CronResult<void>();
  json extra = parse_object_or_empty((*row)->extra);
  if (auto it = extra.find("workspace"); it != extra.end() && it->is_string() && !is_blank(it->get<std::string>())) {
    co_return CronResult<void>();
  }
  extra["workspace"] = trimmed;
  co_return co_await write_extra(std::move(conversation_id), extra);
}

auto AgentJobExecutor::write_extra(std::string conversation_id, const json& extra) const -> Task<void> {
  kalvex::db::ConversationRowUpdate update;
  update.extra = extra.dump();  // compact, keys in ascending order
  update.updated_at = kalvex::timestamp::now_ms();
  if (auto updated = co_await conversation_repo_->update(std::move(conversation_id), std::move(update)); !updated) {
    co_return std::unexpected(CronError::db(std::move(updated.error())));
  }
  co_return CronResult<void>();
}

// ---- binding --------------------------------------------------------------------------------

auto AgentJobExecutor::bind_cron_job_to_conversation(std::string conversation_id, std::string job_id,
                                                     std::optional<std::string> mode) -> Task<void> {
  bool acp = false;
  {
    auto guard = co_await conversations_->lock_extra(conversation_id);
    auto row = co_await get_conversation_row(conversation_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return CronResult<void>();
    acp = (*row)->type == "acp";
    json extra = parse_object_or_empty((*row)->extra);
    std::optional<std::string> present;
    if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string()) {
      present = it->get<std::string>();
    } else if (auto alt = extra.find("cronJobId"); alt != extra.end() && alt->is_string()) {
      present = alt->get<std::string>();
    }
    if (present != job_id) {
      extra["cron_job_id"] = job_id;
      extra["cronJobId"] = job_id;
      if (auto written = co_await write_extra(conversation_id, extra); !written) co_return written;
    }
  }
  if (mode) {
    std::string trimmed(trim(*mode));
    if (acp && !trimmed.empty()) {
      auto saved = co_await conversations_->save_acp_runtime_mode(conversation_id, std::move(trimmed));
      if (!saved) co_return std::unexpected(CronError::conversation(std::move(saved.error())));
    }
  }
  co_return CronResult<void>();
}

auto AgentJobExecutor::unbind_cron_job_from_conversation(std::string conversation_id, std::string job_id)
    -> Task<void> {
  auto guard = co_await conversations_->lock_extra(conversation_id);
  auto row = co_await get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return CronResult<void>();
  auto parsed = kalvex::from_json_text<json>((*row)->extra);
  json extra = parsed ? std::move(*parsed) : json::object();
  if (!extra.is_object()) co_return CronResult<void>();
  bool removed = false;
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    if (auto it = extra.find(key); it != extra.end() && it->is_string() && it->get<std::string>() == job_id) {
      extra.erase(it);
      removed = true;
    }
  }
  if (!removed) co_return CronResult<void>();
  co_return co_await write_extra(std::move(conversation_id), extra);
}

// ---- preparations ---------------------------------------------------------------------------

asio::awaitable<std::variant<PreparedExecution, ExecutionResult>> AgentJobExecutor::prepare_scheduled(CronJob job) {
  using Out = std::variant<PreparedExecution, ExecutionResult>;
  auto failed = [](std::string text) { return Out(ExecutionResult(ExecutionFailed{std::move(text)})); };
  auto skill = co_await prepare_saved_skill(job);
  if (!skill) {
    kalvex::log::error(kExecLog, "Failed to prepare saved cron skill", {{"job_id", job.id}, {"error", skill.error().to_string()}});
    co_return failed(skill.error().to_string());
  }
  if (auto ws = co_await validate_runtime_job_workspace(job); !ws) {
    kalvex::log::error(kExecLog, "Failed cron workspace validation", {{"job_id", job.id}, {"error", ws.error().to_string()}});
    co_return failed(ws.error().to_string());
  }
  if (job.queue_enabled && job.execution_mode == ExecutionMode::NewConversation) {
    auto active = co_await find_active_cron_conversation(job);
    if (!active) {
      kalvex::log::error(kExecLog, "Failed to inspect previous cron executions",
                         {{"job_id", job.id}, {"error", active.error().to_string()}});
      co_return failed(active.error().to_string());
    }
    if (*active) {
      kalvex::log::info(kExecLog, "Cron queue is enabled and a previous execution is still active; skipping trigger",
                        {{"job_id", job.id}, {"conversation_id", **active}});
      co_return Out(ExecutionResult(ExecutionSkipped{}));
    }
  }
  auto target = co_await resolve_conversation(job, *skill);
  if (!target) {
    kalvex::log::error(kExecLog, "Failed to resolve conversation", {{"job_id", job.id}, {"error", target.error().to_string()}});
    co_return failed(target.error().to_string());
  }
  if (is_conversation_claimed(*target)) {
    kalvex::log::info(kExecLog, "Cron target conversation already has an active turn; scheduling retry",
                      {{"job_id", job.id}, {"conversation_id", *target}});
    co_return Out(handle_busy(job));
  }
  co_return Out(PreparedExecution{std::move(*target), std::move(*skill)});
}

auto AgentJobExecutor::prepare_run_now(CronJob job) -> Task<RunNowPreparation> {
  auto skill = co_await prepare_saved_skill(job);
  if (!skill) {
    kalvex::log::error(kExecLog, "Failed to prepare saved cron skill for run-now",
                       {{"job_id", job.id}, {"error", skill.error().to_string()}});
    co_return std::unexpected(std::move(skill.error()));
  }
  if (auto ws = co_await validate_runtime_job_workspace(job); !ws) co_return std::unexpected(std::move(ws.error()));
  auto target = co_await resolve_conversation(job, *skill);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (is_conversation_claimed(*target)) {
    kalvex::log::info(kExecLog, "Run-now target conversation already has an active turn; returning it for navigation",
                      {{"job_id", job.id}, {"conversation_id", *target}});
    co_return RunNowPreparation(RunNowBusy{std::move(*target)});
  }
  co_return RunNowPreparation(PreparedExecution{std::move(*target), std::move(*skill)});
}

// ---- the turn -------------------------------------------------------------------------------

auto AgentJobExecutor::resolve_task_skill_names(CronJob job, std::string conversation_id, bool has_saved_skill,
                                                std::optional<std::string> skill) const
    -> Task<std::vector<std::string>> {
  std::vector<std::string> names;
  if (job.execution_mode == ExecutionMode::NewConversation) {
    if (has_saved_skill && skill) names.push_back(*skill);
    co_return names;
  }
  auto row = co_await conversation_repo_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return names;
  const json extra = parse_object_or_empty((*row)->extra);
  auto it = extra.find("skills");
  if (it == extra.end() || !it->is_array()) co_return names;
  for (const auto& s : *it) {
    if (s.is_string()) names.push_back(s.get<std::string>());
  }
  co_return names;
}

asio::awaitable<std::string> AgentJobExecutor::conversation_turn_failed_message(
    std::string conversation_id, conv::ConversationAgentTurnOutcome outcome) const {
  if (outcome.error_message && !is_blank(*outcome.error_message)) co_return std::string(trim(*outcome.error_message));
  const std::string fallback = "Conversation turn " + outcome.turn_id + " failed without agent error details";
  kalvex::db::MessagePageRequest page;
  page.direction = kalvex::db::MessagePageDirection::latest();
  page.limit = 30;
  auto messages = co_await conversations_->conversation_repo()->list_messages_page(conversation_id, page);
  if (!messages) {
    kalvex::log::warn(kExecLog, "Failed to load latest conversation error message",
                      {{"conversation_id", conversation_id},
                       {"turn_id", outcome.turn_id},
                       {"error", conv::ConversationError::from(messages.error()).to_string()}});
    co_return fallback;
  }
  for (auto it = messages->messages.rbegin(); it != messages->messages.rend(); ++it) {
    if (auto text = conv::error_message_from_message_row(*it)) co_return *text;
  }
  co_return fallback;
}

asio::awaitable<ExecutionResult> AgentJobExecutor::execute_inner_with_busy_retry(
    CronJob job, std::string conversation_id, std::optional<SavedSkillContext> saved_skill,
    bool allow_busy_retry) const {
  auto row = co_await get_conversation_row(conversation_id);
  if (!row) {
    kalvex::log::error(kExecLog, "Failed to load conversation row for cron model resolution",
                       {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", row.error().to_string()}});
    co_return ExecutionFailed{row.error().to_string()};
  }
  if (!*row) co_return ExecutionFailed{"conversation " + conversation_id + " not found"};

  std::optional<std::string> skill_name;
  if (saved_skill) skill_name = saved_skill->skill_name;
  auto skills = co_await resolve_task_skill_names(job, conversation_id, saved_skill.has_value(), skill_name);
  if (!skills) {
    kalvex::log::error(kExecLog, "Failed to resolve task skills", {{"job_id", job.id}, {"error", skills.error().to_string()}});
    co_return ExecutionFailed{skills.error().to_string()};
  }
  std::string prompt = build_prompt(job, saved_skill);
  auto owner_row = co_await get_conversation_row(conversation_id);
  CronResult<std::string> owner = [&]() -> CronResult<std::string> {
    if (!owner_row) return std::unexpected(std::move(owner_row.error()));
    if (!*owner_row) return std::unexpected(CronError::scheduler("conversation " + conversation_id + " not found"));
    if (is_blank((*owner_row)->user_id)) return std::string(kSystemDefaultUser);
    return (*owner_row)->user_id;
  }();
  if (!owner) {
    kalvex::log::error(kExecLog, "Failed to resolve cron conversation owner before dispatch",
                       {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", owner.error().to_string()}});
    co_return ExecutionFailed{owner.error().to_string()};
  }

  conv::ConversationAgentTurnRequest request;
  request.user_id = std::move(*owner);
  request.conversation_id = conversation_id;
  request.content = std::move(prompt);
  request.inject_skills = std::move(*skills);
  request.required_runtime_mode = cron_job_runtime_mode(job);
  request.persist_user_message = true;
  request.hidden = true;
  // The trigger artifact: stored and published once the prompt is in place;
  // its failures never touch the run.
  using Hook = std::function<asio::awaitable<void>(std::string, std::string)>;
  request.on_turn_started = std::make_shared<Hook>(
      [job_copy = job, repo = conversation_repo_, bus = broadcaster_](std::string conversation,
                                                                      std::string) -> asio::awaitable<void> {
        return [](CronJob job, std::shared_ptr<kalvex::db::IConversationRepository> repo,
                  std::shared_ptr<kalvex::realtime::EventBroadcaster> bus,
                  std::string conversation) -> asio::awaitable<void> {
          auto row = artifacts::build_cron_trigger_artifact(conversation, job, kalvex::timestamp::now_ms());
          auto stored = co_await repo->upsert_artifact(std::move(row));
          if (!stored) {
            kalvex::log::warn(kExecLog, "Failed to persist cron trigger artifact",
                              {{"job_id", job.id}, {"conversation_id", conversation}, {"error", stored.error().message()}});
            co_return;
          }
          if (!bus) co_return;
          if (auto sent = artifacts::broadcast_artifact(*bus, std::move(*stored)); !sent) {
            kalvex::log::warn(kExecLog, "Failed to broadcast cron trigger artifact",
                              {{"job_id", job.id}, {"conversation_id", conversation}, {"error", sent.error().to_string()}});
          }
        }(job_copy, repo, bus, std::move(conversation));
      });

  auto answer = co_await conversations_->run_agent_turn(std::move(request));
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind() == conv::ConversationError::Kind::Busy && allow_busy_retry) {
      kalvex::log::warn(kExecLog, "Cron target conversation became busy during send; scheduling retry",
                        {{"job_id", job.id}, {"conversation_id", conversation_id}, {"reason", error.message()}});
      co_return handle_busy(job);
    }
    kalvex::log::error(kExecLog, "Failed to send cron job message",
                       {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", error.to_string()}});
    co_return ExecutionFailed{error.to_string()};
  }
  if (answer->failed) {
    std::string why = co_await conversation_turn_failed_message(conversation_id, std::move(*answer));
    co_return ExecutionFailed{std::move(why)};
  }
  if (!saved_skill && job.execution_mode == ExecutionMode::NewConversation) {
    auto workspace = co_await resolve_execution_workspace_raw(job, conversation_id);
    std::string dir;
    if (workspace) {
      dir = std::string(trim(*workspace));
    } else {
      kalvex::log::warn(kExecLog, "Failed to resolve cron workspace for skill suggestion check",
                        {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", workspace.error().to_string()}});
    }
    detector_.schedule_check(co_await asio::this_coro::executor, conversation_id, job.id, std::move(dir));
  }
  kalvex::log::info(kExecLog, "Cron job message sent successfully", {{"job_id", job.id}, {"conversation_id", conversation_id}});
  co_return ExecutionSuccess{conversation_id};
}

asio::awaitable<ExecutionResult> AgentJobExecutor::execute_prepared_scheduled(CronJob job, PreparedExecution prepared) {
  co_return co_await execute_inner_with_busy_retry(std::move(job), std::move(prepared.conversation_id),
                                                   std::move(prepared.saved_skill), true);
}

asio::awaitable<ExecutionResult> AgentJobExecutor::execute_prepared(CronJob job, PreparedExecution prepared) {
  co_return co_await execute_inner_with_busy_retry(std::move(job), std::move(prepared.conversation_id),
                                                   std::move(prepared.saved_skill), false);
}

}  // namespace kalvexcore_cron

namespace kalvexcore_cron {

boost::asio::awaitable<CronResult<void>> persist_legacy_skill_file(std::filesystem::path data_dir, CronJob job,
                                                                   std::string content) {
  auto raw = co_await skill_file::write_raw_skill_file(data_dir, job.id, content);
  if (raw) co_return CronResult<void>();
  if (raw.error().kind() != CronError::Kind::InvalidSkillContent) co_return std::unexpected(std::move(raw.error()));
  std::string description = job.description ? *job.description : "Saved cron skill for " + job.name;
  std::optional<std::string> schedule = std::visit([](const auto& s) { return s.description; }, job.schedule);
  std::string body(kalvex::text::trim(content));
  auto built = co_await skill_file::write_skill_file(std::move(data_dir), job.id, job.name, std::move(description),
                                                     std::move(body), std::move(schedule));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return CronResult<void>();
}

}  // namespace kalvexcore_cron
