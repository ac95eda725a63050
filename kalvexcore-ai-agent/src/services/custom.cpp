#include "kalvexcore-ai-agent/services/custom.hpp"

#include <map>

#include "kalvexcore-ai-agent/runtime_status.hpp"
#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::services {

namespace asio = boost::asio;
using kalvex::api::AgentMetadata;
using kalvex::api::CustomAgentUpsertRequest;
using kalvex::api::DeleteCustomAgentResponse;
using kalvex::api::TryConnectCustomAgentRequest;
using kalvex::api::TryConnectCustomAgentResponse;

namespace custom {
namespace {

template <class T>
std::expected<std::string, AgentError> encode_custom_column(const char* what, const T& value) {
  try {
    return kalvex::to_json_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(AgentError::internal(std::string("encode ") + what + ": " + e.what()));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::expected<void, AgentError> validate_upsert(const CustomAgentUpsertRequest& request) {
  if (kalvex::text::is_blank(request.name)) return std::unexpected(AgentError::bad_request("name must not be empty"));
  if (kalvex::text::is_blank(request.command))
    return std::unexpected(AgentError::bad_request("command must not be empty"));
  return {};
}

std::string binary_name_of(std::string_view command) {
  std::size_t begin = 0;
  while (begin < command.size() && is_space(command[begin])) ++begin;
  std::size_t end = begin;
  while (end < command.size() && !is_space(command[end])) ++end;
  if (begin == end) return std::string(command);
  return std::string(command.substr(begin, end - begin));
}

std::expected<kalvex::db::UpsertAgentMetadataParams, AgentError> custom_row_params(
    std::string id, const CustomAgentUpsertRequest& request, bool enabled) {
  kalvex::db::UpsertAgentMetadataParams p;
  auto args = encode_custom_column("args", request.args);
  if (!args) return std::unexpected(std::move(args.error()));
  auto env = encode_custom_column("env", request.env);
  if (!env) return std::unexpected(std::move(env.error()));
  if (const auto& adv = request.advanced) {
    if (adv->native_skills_dirs) {
      auto dirs = encode_custom_column("native_skills_dirs", *adv->native_skills_dirs);
      if (!dirs) return std::unexpected(std::move(dirs.error()));
      p.native_skills_dirs = std::move(*dirs);
    }
    if (adv->behavior_policy) {
      auto policy = encode_custom_column("behavior_policy", *adv->behavior_policy);
      if (!policy) return std::unexpected(std::move(policy.error()));
      p.behavior_policy = std::move(*policy);
    }
    p.yolo_id = adv->yolo_id;
    p.description = adv->description;
  }
  p.id = std::move(id);
  p.icon = request.icon;
  p.name = std::string(kalvex::text::trim(request.name));
  p.agent_type = "acp";
  p.agent_source = "custom";
  p.agent_source_info = kalvex::to_json_text(kalvex::json{{"binary_name", binary_name_of(request.command)}});
  p.enabled = enabled;
  p.command = std::string(kalvex::text::trim(request.command));
  p.args = std::move(*args);
  p.env = std::move(*env);
  p.sort_order = kCustomSortOrder;
  return p;
}

asio::awaitable<std::expected<void, AgentError>> probe_or_reject(CustomAgentUpsertRequest request,
                                                                 protocol::ProbeSettings settings) {
  std::map<std::string, std::string> env;
  for (auto& e : request.env) env[e.name] = std::move(e.value);
  auto outcome = co_await protocol::try_connect_custom_agent(nullptr, std::move(request.command),
                                                             std::move(request.args), std::move(env), settings);
  if (auto* auth = std::get_if<kalvex::api::TryConnectFailAuth>(&outcome)) {
    kalvex::log::info(kCustomTarget, "custom agent reachable but requires auth; accepting save",
                      {{"error", auth->error}});
  } else if (auto* cli = std::get_if<kalvex::api::TryConnectFailCli>(&outcome)) {
    co_return std::unexpected(AgentError::bad_request("cli_not_found: " + cli->error));
  } else if (auto* acp = std::get_if<kalvex::api::TryConnectFailAcp>(&outcome)) {
    co_return std::unexpected(AgentError::bad_request("acp_init_failed: " + acp->error));
  }
  co_return std::expected<void, AgentError>{};
}

}  // namespace custom

namespace agent {
namespace {

AgentError custom_not_found(const std::string& id) { return AgentError::not_found("Agent '" + id + "' not found"); }

// The stored row of a custom agent, or the error that refuses the change.
asio::awaitable<std::expected<kalvex::db::AgentMetadataRow, AgentError>> stored_custom_row(
    kalvex::db::IAgentMetadataRepository& repo, const std::string& id, const char* refusal) {
  auto row = co_await repo.get(id);
  if (!row) co_return std::unexpected(AgentError::internal("repo.get: " + row.error().message()));
  if (!*row) co_return std::unexpected(custom_not_found(id));
  if ((*row)->agent_source != "custom") co_return std::unexpected(AgentError::forbidden(refusal));
  co_return std::move(**row);
}

}  // namespace

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::upsert_custom_row(
    std::string id, CustomAgentUpsertRequest request, bool enabled) const {
  auto params = custom::custom_row_params(id, request, enabled);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto written = co_await registry_->repository()->upsert(std::move(*params));
  if (!written) co_return std::unexpected(AgentError::internal("repo.upsert: " + written.error().message()));
  auto reloaded = co_await registry_->reload_one(id);
  if (!reloaded) co_return std::unexpected(AgentError::internal("registry reload: " + reloaded.error().text()));
  auto record = registry_->get(id);
  if (!record) co_return std::unexpected(AgentError::internal("Agent '" + id + "' not visible after upsert"));
  co_return std::move(*record);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::create_custom_agent(
    CustomAgentUpsertRequest request) const {
  if (auto valid = custom::validate_upsert(request); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto probed = co_await custom::probe_or_reject(request, settings_.probe); !probed)
    co_return std::unexpected(std::move(probed.error()));
  // Ids are short and random: a clash with any stored agent would replace it,
  // so draw until the id is free.
  std::string id;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 64) co_return std::unexpected(AgentError::internal("no free custom agent id"));
    id = kalvex::id::generate_short_id();
    auto taken = co_await registry_->repository()->get(id);
    if (!taken) co_return std::unexpected(AgentError::internal("repo.get: " + taken.error().message()));
    if (!*taken && !registry_->get(id)) break;
  }
  co_return co_await upsert_custom_row(std::move(id), std::move(request), true);
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::update_custom_agent(
    std::string id, CustomAgentUpsertRequest request) const {
  if (auto valid = custom::validate_upsert(request); !valid) co_return std::unexpected(std::move(valid.error()));
  auto row = co_await stored_custom_row(*registry_->repository(), id, "Only custom agents can be edited via this endpoint");
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto probed = co_await custom::probe_or_reject(request, settings_.probe); !probed)
    co_return std::unexpected(std::move(probed.error()));
  co_return co_await upsert_custom_row(std::move(id), std::move(request), row->enabled);
}

asio::awaitable<std::expected<DeleteCustomAgentResponse, AgentError>> AgentService::delete_custom_agent(
    std::string id) const {
  auto& repo = *registry_->repository();
  auto row = co_await stored_custom_row(repo, id, "Only custom agents can be deleted via this endpoint");
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto removed = co_await repo.remove(id);
  if (!removed) co_return std::unexpected(AgentError::internal("repo.delete: " + removed.error().message()));
  if (!*removed) co_return std::unexpected(custom_not_found(id));
  if (auto reloaded = co_await registry_->reload_one(id); !reloaded) {
    kalvex::log::warn(custom::kCustomTarget, "registry reload failed after delete_custom_agent",
                      {{"agent_id", id}, {"error", reloaded.error().text()}});
  }
  co_return DeleteCustomAgentResponse{true};
}

asio::awaitable<std::expected<AgentMetadata, AgentError>> AgentService::set_agent_enabled(std::string id,
                                                                                           bool enabled) const {
  auto set = co_await registry_->repository()->set_enabled(id, enabled);
  if (!set) co_return std::unexpected(AgentError::internal("repo.set_enabled: " + set.error().message()));
  if (!*set) co_return std::unexpected(custom_not_found(id));
  if (auto reloaded = co_await registry_->reload_one(id); !reloaded) {
    kalvex::log::warn(custom::kCustomTarget, "registry reload failed after set_agent_enabled",
                      {{"agent_id", id}, {"error", reloaded.error().text()}});
  }
  auto record = registry_->get(id);
  if (!record) co_return std::unexpected(AgentError::internal("Agent '" + id + "' not visible after enable toggle"));
  co_return std::move(*record);
}

asio::awaitable<std::expected<TryConnectCustomAgentResponse, AgentError>> AgentService::try_connect_custom_agent(
    TryConnectCustomAgentRequest request) const {
  if (kalvex::text::is_blank(request.command))
    co_return std::unexpected(AgentError::bad_request("command must not be empty"));
  std::optional<kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter> reporter;
  if (request.runtime_scope_id) {
    reporter = runtime_status::node_runtime_reporter(
        kalvex::api::RuntimeStatusScope{kalvex::api::RuntimeStatusScopeKind::CustomAgent, *request.runtime_scope_id},
        events_);
  }
  co_return co_await protocol::try_connect_custom_agent(reporter ? &*reporter : nullptr, std::move(request.command),
                                                        std::move(request.acp_args), std::move(request.env),
                                                        settings_.probe);
}

}  // namespace agent
}  // namespace kalvexcore_ai_agent::services
