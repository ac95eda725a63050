// The agent rules of jobs: which runtime a job runs on, which full-auto
// mode its runs use, and how a requested configuration becomes the stored
// one. Every lookup reads the repositories afresh.
#include <array>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-cron/service.hpp"
#include "kalvexcore-db/agent_binding.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;
namespace api = kalvex::api;
using kalvex::text::is_blank;
using kalvex::text::trim;

namespace {
constexpr std::string_view kKalvexngModelRule =
    "kalvexng cron jobs require agent_config.model.provider_id and agent_config.model.model";

bool is_acp_like(std::string_view agent_type) {
  static constexpr std::array<std::string_view, 6> kOthers{"openclaw-gateway", "nanobot", "remote",
                                                           "kalvexng",         "gemini",  "codex"};
  for (auto other : kOthers) {
    if (agent_type == other) return false;
  }
  return true;  // "acp" and any text that names no agent type
}
}  // namespace

std::string fallback_full_auto_mode(std::string_view agent_type, const std::optional<std::string>& backend) {
  if (!is_acp_like(agent_type) || !backend) return "yolo";
  const std::string& b = *backend;
  if (b == "claude" || b == "codebuddy") return "bypassPermissions";
  if (b == "codex") return "agent-full-access";
  if (b == "cursor") return "agent";
  if (b == "opencode") return "build";
  if (b == "hermes") return "default";
  return "yolo";
}

std::string full_auto_mode_from_metadata(const kalvex::db::AgentMetadataRow& row, std::string_view agent_type) {
  if (row.yolo_id && !is_blank(*row.yolo_id)) return std::string(trim(*row.yolo_id));
  return fallback_full_auto_mode(agent_type, kalvex::db::runtime_backend_for_agent(row));
}

api::CronAgentConfigWriteDto sanitize_agent_config_dto(api::CronAgentConfigWriteDto dto) {
  if (dto.assistant_id) {
    std::string trimmed(trim(*dto.assistant_id));
    if (trimmed.empty()) {
      dto.assistant_id.reset();
    } else {
      dto.assistant_id = std::move(trimmed);
    }
  }
  return dto;
}

CronResult<void> validate_kalvexng_agent_config(std::string_view agent_type,
                                                const std::optional<api::CronAgentConfigWriteDto>& config) {
  if (agent_type != "kalvexng") return {};
  if (!config || !config->model || is_blank(config->model->provider_id) || is_blank(config->model->model)) {
    return std::unexpected(CronError::invalid_agent_config(std::string(kKalvexngModelRule)));
  }
  return {};
}

CronResult<std::optional<kalvex::ProviderWithModel>> normalize_model(std::optional<kalvex::ProviderWithModel> model,
                                                                     std::string_view agent_type) {
  if (!model) return std::optional<kalvex::ProviderWithModel>();
  model->provider_id = std::string(trim(model->provider_id));
  model->model = std::string(trim(model->model));
  if (model->use_model) {
    std::string use(trim(*model->use_model));
    if (use.empty()) {
      model->use_model.reset();
    } else {
      model->use_model = std::move(use);
    }
  }
  if (model->provider_id.empty() || model->model.empty()) {
    if (agent_type == "kalvexng") return std::unexpected(CronError::invalid_agent_config(std::string(kKalvexngModelRule)));
    return std::optional<kalvex::ProviderWithModel>();
  }
  return model;
}

asio::awaitable<CronResult<std::string>> CronService::resolve_job_agent_type(CronJob job) const {
  AgentTypeMemo memo;
  co_return co_await resolve_job_agent_type(job, memo);
}

asio::awaitable<CronResult<std::string>> CronService::resolve_job_agent_type(const CronJob& job,
                                                                             AgentTypeMemo& memo) const {
  if (!is_blank(job.agent_type)) co_return job.agent_type;
  if (job.agent_config) {
    const auto& c = *job.agent_config;
    const auto& taken = c.assistant_id ? c.assistant_id : c.custom_agent_id;
    if (taken && !is_blank(*taken)) {
      if (auto known = memo.by_assistant.find(*taken); known != memo.by_assistant.end()) co_return known->second;
      auto type = co_await agent_type_for_assistant_id(*taken, memo);
      memo.by_assistant.emplace(*taken, type);
      co_return type;
    }
  }
  co_return std::unexpected(CronError::invalid_agent_config("assistant_id is required for cron jobs"));
}

asio::awaitable<CronResult<std::string>> CronService::resolve_new_job_agent_type(
    std::optional<api::CronAgentConfigWriteDto> config) const {
  if (!config || !config->assistant_id) {
    co_return std::unexpected(CronError::invalid_agent_config("assistant_id is required for new cron jobs"));
  }
  co_return co_await resolve_agent_type_for_assistant_id(*config->assistant_id);
}

asio::awaitable<CronResult<std::optional<std::string>>> CronService::assistant_agent_id(std::string assistant_id) const {
  auto definition = co_await deps_.assistant_definitions->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(CronError::db(std::move(definition.error())));
  if (!*definition) co_return std::optional<std::string>();
  auto overlay = co_await deps_.assistant_overlays->get((*definition)->id);
  if (!overlay) co_return std::unexpected(CronError::db(std::move(overlay.error())));
  if (*overlay && (*overlay)->agent_id_override) co_return (*overlay)->agent_id_override;
  co_return std::optional<std::string>((*definition)->agent_id);
}

asio::awaitable<CronResult<std::string>> CronService::resolve_agent_type_for_assistant_id(std::string assistant_id) const {
  AgentTypeMemo memo;
  co_return co_await agent_type_for_assistant_id(std::move(assistant_id), memo);
}

asio::awaitable<CronResult<std::string>> CronService::agent_type_for_assistant_id(std::string assistant_id,
                                                                                  AgentTypeMemo& memo) const {
  auto agent_id = co_await assistant_agent_id(assistant_id);
  if (!agent_id) co_return std::unexpected(std::move(agent_id.error()));
  if (!*agent_id) co_return std::unexpected(CronError::invalid_agent_config("assistant '" + assistant_id + "' not found"));
  auto backend = co_await runtime_backend_for_agent_id(**agent_id, memo);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return std::string(*backend == "kalvexng" ? "kalvexng" : "acp");
}

asio::awaitable<CronResult<std::string>> CronService::runtime_backend_for_agent_id(std::string agent_id) const {
  AgentTypeMemo memo;
  co_return co_await runtime_backend_for_agent_id(std::move(agent_id), memo);
}

asio::awaitable<CronResult<std::string>> CronService::runtime_backend_for_agent_id(std::string agent_id,
                                                                                   AgentTypeMemo& memo) const {
  if (!memo.agents) {
    auto rows = co_await deps_.agent_metadata_repo->list_all();
    if (!rows) co_return std::unexpected(CronError::db(std::move(rows.error())));
    memo.agents = std::move(*rows);
  }
  if (auto bound = kalvex::db::resolve_agent_binding_from_rows(*memo.agents, agent_id)) co_return bound->runtime_backend;
  co_return agent_id;
}

asio::awaitable<CronResult<std::optional<std::string>>> CronService::resolve_assistant_backend(
    std::optional<std::string> assistant_id) const {
  if (!assistant_id || assistant_id->empty()) co_return std::optional<std::string>();
  auto agent_id = co_await assistant_agent_id(*assistant_id);
  if (!agent_id) co_return std::unexpected(std::move(agent_id.error()));
  if (!*agent_id) co_return std::optional<std::string>();
  auto backend = co_await runtime_backend_for_agent_id(**agent_id);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return std::optional<std::string>(std::move(*backend));
}

asio::awaitable<CronResult<std::optional<kalvex::db::AgentMetadataRow>>> CronService::resolve_agent_metadata_for_value(
    std::optional<std::string> reference) const {
  using Row = std::optional<kalvex::db::AgentMetadataRow>;
  if (!reference || is_blank(*reference)) co_return Row();
  auto rows = co_await deps_.agent_metadata_repo->list_all();
  if (!rows) co_return std::unexpected(CronError::db(std::move(rows.error())));
  auto bound = kalvex::db::resolve_agent_binding_from_rows(*rows, trim(*reference));
  if (!bound) co_return Row();
  for (auto& row : *rows) {
    if (row.id == bound->agent_id) co_return Row(std::move(row));
  }
  co_return Row();
}

asio::awaitable<CronResult<std::string>> CronService::resolve_cron_full_auto_mode(
    std::string agent_type, std::optional<std::string> assistant_id, std::optional<std::string> agent_id,
    std::optional<std::string> backend) const {
  std::optional<kalvex::db::AgentMetadataRow> row;
  if (assistant_id && !is_blank(*assistant_id)) {
    auto assistant_agent = co_await assistant_agent_id(std::string(trim(*assistant_id)));
    if (!assistant_agent) co_return std::unexpected(std::move(assistant_agent.error()));
    if (*assistant_agent) {
      auto found = co_await resolve_agent_metadata_for_value(*assistant_agent);
      if (!found) co_return std::unexpected(std::move(found.error()));
      row = std::move(*found);
    }
  }
  if (!row) {
    auto found = co_await resolve_agent_metadata_for_value(agent_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) {
    auto found = co_await resolve_agent_metadata_for_value(backend);
    if (!found) co_return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) co_return fallback_full_auto_mode(agent_type, backend);
  co_return full_auto_mode_from_metadata(*row, agent_type);
}

asio::awaitable<CronResult<CronAgentConfig>> CronService::build_cron_agent_config(api::CronAgentConfigWriteDto dto,
                                                                                  std::string agent_type) const {
  if (!dto.assistant_id || is_blank(*dto.assistant_id)) {
    co_return std::unexpected(CronError::invalid_agent_config("assistant_id is required for cron jobs"));
  }
  auto backend = co_await resolve_assistant_backend(dto.assistant_id);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  if (!*backend) {
    co_return std::unexpected(
        CronError::invalid_agent_config("assistant '" + *dto.assistant_id + "' could not resolve a runtime backend"));
  }
  auto mode = co_await resolve_cron_full_auto_mode(agent_type, dto.assistant_id, std::nullopt, *backend);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto model = normalize_model(std::move(dto.model), agent_type);
  if (!model) co_return std::unexpected(std::move(model.error()));
  CronAgentConfig config;
  config.name = std::move(dto.name);
  config.cli_path = std::move(dto.cli_path);
  config.assistant_id = std::move(dto.assistant_id);
  config.mode = std::move(*mode);
  config.model_id = std::move(dto.model_id);
  config.model_selection = std::move(dto.model_selection);
  config.model = std::move(*model);
  config.config_options = std::move(dto.config_options);
  config.workspace = std::move(dto.workspace);
  co_return config;
}

asio::awaitable<CronResult<void>> CronService::validate_job_workspace(CronJob job) const {
  auto raw = co_await deps_.executor->resolve_job_workspace_raw(std::move(job));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto check = [path = std::move(*raw)]() -> std::optional<std::string> {
    auto checked = kalvex::validate_workspace_path_availability(path);
    if (checked || checked.error().kind == kalvex::WorkspacePathValidationError::Kind::Empty) return std::nullopt;
    return path;  // as given
  };
  auto refused = co_await kalvex::blocking(std::move(check));
  if (refused) co_return std::unexpected(CronError::workspace_unavailable(std::move(*refused)));
  co_return CronResult<void>();
}

}  // namespace kalvexcore_cron
