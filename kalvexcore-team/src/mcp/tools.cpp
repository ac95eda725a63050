#include "kalvexcore-team/mcp/tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record_sequence.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/error.hpp"
#include "kalvexcore-team/team_run.hpp"

namespace kalvexcore_team {

using kalvex::json;
using boost::asio::awaitable;

ToolCallError ToolCallError::from_message(std::string message) {
  ToolCallError e;
  if (auto classified = error::classify_public_error(message)) e.details = std::move(classified->details);
  e.message = std::move(message);
  return e;
}

namespace mcp {

KALVEX_RECORD_FIELDS(SendMessageInput) {
  f.field(&R::to, "to");
  f.field(&R::message, "message");
  f.field(&R::files, "files").defaulted();
}

KALVEX_RECORD_FIELDS(TaskCreateInput) {
  f.field(&R::subject, "subject");
  f.field(&R::description, "description");
  f.field(&R::owner, "owner");
  f.field(&R::blocked_by, "blocked_by");
}

KALVEX_RECORD_FIELDS(TaskUpdateInput) {
  f.field(&R::task_id, "task_id");
  f.field(&R::status, "status");
  f.field(&R::description, "description");
  f.field(&R::owner, "owner");
  f.field(&R::blocked_by, "blocked_by");
}

KALVEX_RECORD_FIELDS(TaskListInput) {
  f.field(&R::owner, "owner");
  f.field(&R::status, "status");
  f.field(&R::include_deleted, "include_deleted");
  f.field(&R::limit, "limit");
  f.name_expected_keys();
}

KALVEX_RECORD_FIELDS(SpawnAgentInput) {
  f.field(&R::name, "name");
  f.field(&R::assistant_id, "assistant_id").alias("assistantId");
  f.name_expected_keys();
}

KALVEX_RECORD_FIELDS(RenameAgentInput) {
  f.field(&R::slot_id, "slot_id");
  f.field(&R::new_name, "new_name");
}

KALVEX_RECORD_FIELDS(ShutdownAgentInput) {
  f.field(&R::slot_id, "slot_id");
  f.field(&R::reason, "reason");
}

namespace {

constexpr std::string_view kDispatchTarget = "kalvexcore_team::mcp::server";

using ToolResult = std::expected<std::string, ToolCallError>;

template <class T>
std::expected<T, std::string> read_input(const json& arguments) {
  auto read = kalvex::from_json_object_or_sequence<T>(arguments);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

ToolCallError fail(std::string message) { return ToolCallError::from_message(std::move(message)); }
ToolCallError fail(const TeamError& e) { return ToolCallError::from_message(e.message()); }
ToolCallError invalid_params(const std::string& reader_message) { return fail("Invalid params: " + reader_message); }

bool has_key(const json& arguments, std::string_view key) {
  return arguments.is_object() && arguments.contains(key);
}

json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json task_row(const TeamTask& task) {
  json row = json::object();
  row["blocked_by"] = task.blocked_by;
  row["blocks"] = task.blocks;
  row["description"] = nullable(task.description);
  row["id"] = task.id;
  row["owner"] = nullable(task.owner);
  row["status"] = std::string(task_status_name(task.status));
  row["subject"] = task.subject;
  return row;
}

ToolResult ok_with(std::string_view key, json value) {
  json out = json::object();
  out["status"] = "ok";
  out[std::string(key)] = std::move(value);
  return json_text(out);
}

// ---- team_members

awaitable<ToolResult> exec_members(const ToolCallInputs& in) {
  auto members = co_await in.roster->list_agents();
  std::stable_sort(members.begin(), members.end(), [](const TeamAgent& a, const TeamAgent& b) {
    return a.role == TeammateRole::Lead && b.role != TeammateRole::Lead;
  });
  json list = json::array();
  for (const auto& m : members) list.push_back(agent_json(m));
  co_return json_text(list);
}

// ---- task board

awaitable<ToolResult> exec_task_create(const ToolCallInputs& in, const json& arguments) {
  auto input = read_task_create_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  std::vector<std::string> blocked_by = input->blocked_by.value_or(std::vector<std::string>{});
  auto task = co_await in.roster->create_task(std::move(input->subject), std::move(blocked_by),
                                              std::move(input->description), std::move(input->owner));
  if (!task) co_return std::unexpected(fail(task.error()));
  co_return ok_with("task", task_json(*task));
}

awaitable<ToolResult> exec_task_update(const ToolCallInputs& in, const json& arguments) {
  auto input = read_task_update_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  auto task = co_await in.roster->update_task(std::move(input->task_id), std::move(input->status),
                                              std::move(input->description), std::move(input->owner),
                                              std::move(input->blocked_by));
  if (!task) co_return std::unexpected(fail(task.error()));
  co_return ok_with("task", task_json(*task));
}

awaitable<ToolResult> exec_task_list(const ToolCallInputs& in, const json& arguments) {
  auto filters = parse_task_list_filters(arguments);
  if (!filters) co_return std::unexpected(std::move(filters.error()));
  auto tasks = co_await in.roster->list_tasks();
  if (!tasks) co_return std::unexpected(fail(tasks.error()));
  json rows = json::array();
  for (const auto& task : *tasks) {
    if (filters->owner && task.owner != filters->owner) continue;
    if (filters->statuses) {
      if (std::find(filters->statuses->begin(), filters->statuses->end(), task.status) == filters->statuses->end()) {
        continue;
      }
    } else if (!filters->include_deleted && task.status == TaskStatus::Deleted) {
      continue;
    }
    if (filters->limit && rows.size() >= *filters->limit) break;
    rows.push_back(task_row(task));
  }
  co_return json_text(rows);
}

// ---- messages and shutdown

awaitable<void> shutdown_cleanup(std::string team_id, std::string slot_id, std::weak_ptr<TeamToolService> weak,
                                 std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto service = weak.lock();
  if (!service) co_return;
  const std::string user_id = service->get_session_user_id(team_id).value_or(std::string());
  auto removed = co_await service->remove_agent(user_id, team_id, slot_id);
  if (removed) {
    kalvex::log::info(kDispatchTarget, "agent fully removed after shutdown_approved", {{"slot_id", slot_id}});
  } else {
    kalvex::log::warn(kDispatchTarget, "shutdown cleanup failed",
                      {{"slot_id", slot_id}, {"error", removed.error().message()}});
  }
}

awaitable<void> shutdown_cleanup_guarded(std::string team_id, std::string slot_id,
                                         std::weak_ptr<TeamToolService> weak, std::chrono::milliseconds delay) {
  try {
    co_await shutdown_cleanup(std::move(team_id), slot_id, std::move(weak), delay);
  } catch (const std::exception& e) {
    kalvex::log::warn(kDispatchTarget, "shutdown cleanup failed", {{"slot_id", slot_id}, {"error", e.what()}});
  }
}

awaitable<ToolResult> exec_send_message(const ToolCallInputs& in, const json& arguments) {
  auto input = read_send_message_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  const std::string_view trimmed = kalvex::text::trim(input->message);
  if (trimmed == "shutdown_approved") {
    kalvex::log::debug(kDispatchTarget, "shutdown_approved intercepted", {{"from", in.caller_slot_id}});
    in.roster->notify_shutdown_acknowledged(in.caller_slot_id);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          shutdown_cleanup_guarded(in.team_id, in.caller_slot_id, in.service,
                                                   in.options.shutdown_cleanup_delay),
                          boost::asio::detached);
    co_return std::string(R"({"status":"shutdown_approved_received"})");
  }
  constexpr std::string_view kRejected = "shutdown_rejected:";
  if (trimmed.starts_with(kRejected)) {
    const std::string reason(kalvex::text::trim(trimmed.substr(kRejected.size())));
    auto noticed = co_await in.roster->notify_shutdown_rejected(in.caller_slot_id, reason);
    if (!noticed) co_return std::unexpected(fail(noticed.error()));
    if (auto service = in.service.lock()) {
      auto woken = co_await service->wake_leader_after_recovery_message(in.team_id, in.caller_slot_id,
                                                                        WorkSource::ShutdownRejected);
      if (!woken) {
        kalvex::log::warn(kDispatchTarget, "failed to apply shutdown_rejected wake policy",
                          {{"team_id", in.team_id},
                           {"slot_id", in.caller_slot_id},
                           {"wake_source", "shutdown_rejected"},
                           {"error", woken.error().message()}});
      }
    }
    kalvex::log::debug(kDispatchTarget, "shutdown_rejected handled", {{"from", in.caller_slot_id}, {"reason", reason}});
    std::string reply = R"({"action":"shutdown_rejected","reason":)";
    kalvex::record::write_string(reason, reply);
    reply += R"(,"status":"ok"})";
    co_return reply;
  }

  std::string target = input->to;
  if (target != "*") {
    auto resolved = co_await resolve_agent_target(*in.roster, input->to, true);
    if (!resolved) co_return std::unexpected(fail(std::move(resolved.error())));
    target = std::move(*resolved);
  }
  auto service = in.service.lock();
  if (!service) co_return std::unexpected(fail("Team service not available; cannot wake target"));
  std::vector<std::string> recipients;
  if (target == "*") {
    auto members = co_await in.roster->list_agents();
    for (const auto& m : members) {
      if (m.slot_id != in.caller_slot_id) recipients.push_back(m.slot_id);
    }
  } else {
    recipients.push_back(std::move(target));
  }
  std::vector<AgentMessageQueueResult> delivered;
  for (const auto& recipient : recipients) {
    std::optional<std::vector<std::string>> files = input->files;
    auto queued = co_await service->send_agent_message_from_agent(in.team_id, in.caller_slot_id, recipient,
                                                                  input->message, std::move(files));
    if (!queued) co_return std::unexpected(fail(queued.error()));
    delivered.push_back(std::move(*queued));
  }
  if (delivered.empty()) co_return std::unexpected(fail("No message targets resolved"));
  kalvex::api::TeamSendMessageQueuedResponse reply{delivered.front().team_run_id, delivered.front().target};
  std::string out;
  out.reserve(128);
  kalvex::append_json_text(reply, out);
  co_return out;
}

awaitable<ToolResult> exec_shutdown_agent(const ToolCallInputs& in, const json& arguments) {
  auto input = read_shutdown_agent_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  auto target = co_await resolve_agent_target(*in.roster, input->slot_id, false);
  if (!target) co_return std::unexpected(fail(std::move(target.error())));
  auto service = in.service.lock();
  if (!service) co_return std::unexpected(fail("Team service not available; cannot wake shutdown target"));
  auto requested = co_await service->shutdown_agent_in_session(in.team_id, in.caller_slot_id, *target, input->reason);
  if (!requested) co_return std::unexpected(fail(requested.error()));
  json reply = json::object();
  reply["action"] = "shutdown_requested";
  reply["reason"] = nullable(input->reason);
  reply["status"] = "ok";
  reply["target_slot_id"] = *target;
  co_return json_text(reply);
}

// ---- assistants, spawn, rename

awaitable<ToolResult> exec_list_assistants(const ToolCallInputs& in, const json& arguments) {
  if (arguments.is_object() && !arguments.empty()) {
    co_return std::unexpected(fail("team_list_assistants does not accept arguments"));
  }
  auto service = in.service.lock();
  if (!service) co_return std::unexpected(fail("Team service not available"));
  auto listed = co_await service->list_team_selectable_assistants();
  json entries = json::array();
  if (listed) {
    for (const auto& a : *listed) entries.push_back(kalvex::to_json_value(a));
  }
  json out = json::object();
  out["assistants"] = std::move(entries);
  co_return json_text(out);
}

awaitable<ToolResult> exec_describe_assistant(const ToolCallInputs& in, const json& arguments) {
  if (has_key(arguments, "custom_agent_id")) {
    co_return std::unexpected(fail("custom_agent_id is no longer accepted; use assistant_id"));
  }
  std::string assistant_id;
  if (has_key(arguments, "assistant_id") && arguments["assistant_id"].is_string()) {
    assistant_id = std::string(kalvex::text::trim(arguments["assistant_id"].get_ref<const std::string&>()));
  }
  if (assistant_id.empty()) co_return std::unexpected(fail("Missing required field: assistant_id"));
  std::string locale = "en-US";
  if (has_key(arguments, "locale") && arguments["locale"].is_string()) {
    locale = arguments["locale"].get<std::string>();
  }
  auto service = in.service.lock();
  if (!service) co_return std::unexpected(fail("Team service not available"));
  auto described = co_await service->describe_assistant(std::move(assistant_id), std::move(locale));
  if (!described) co_return std::unexpected(fail(described.error()));
  co_return std::move(*described);
}

awaitable<ToolResult> exec_spawn_agent(const ToolCallInputs& in, const json& arguments) {
  if (has_key(arguments, "backend")) co_return std::unexpected(fail("backend is no longer accepted; use assistant_id"));
  if (has_key(arguments, "agent_type")) {
    co_return std::unexpected(fail("agent_type is no longer accepted; use assistant_id"));
  }
  if (has_key(arguments, "model")) {
    co_return std::unexpected(
        fail("model is no longer accepted; use the assistant configuration or UI model selector"));
  }
  auto input = read_spawn_agent_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  const std::string assistant_id(input->assistant_id ? kalvex::text::trim(*input->assistant_id) : "");
  if (assistant_id.empty()) co_return std::unexpected(fail("Missing required field: assistant_id"));
  auto service = in.service.lock();
  if (!service) co_return std::unexpected(fail("Team service not available; cannot spawn agent"));
  auto spawned = co_await service->spawn_agent_in_session(in.team_id, in.caller_slot_id, input->name, assistant_id);
  if (!spawned) co_return std::unexpected(fail(spawned.error()));
  json out = json::object();
  out["action"] = "agent_spawned";
  out["agent"] = agent_json(*spawned);
  out["status"] = "ok";
  co_return json_text(out);
}

awaitable<ToolResult> exec_rename_agent(const ToolCallInputs& in, const json& arguments) {
  auto input = read_rename_agent_input(arguments);
  if (!input) co_return std::unexpected(invalid_params(input.error()));
  auto target = co_await resolve_agent_target(*in.roster, input->slot_id, false);
  if (!target) co_return std::unexpected(fail(std::move(target.error())));
  if (auto service = in.service.lock()) {
    auto user_id = service->get_session_user_id(in.team_id);
    if (!user_id) co_return std::unexpected(fail("No active session for team " + in.team_id));
    auto renamed = co_await service->rename_agent(*user_id, in.team_id, *target, input->new_name);
    if (!renamed) co_return std::unexpected(fail(renamed.error()));
  } else {
    auto renamed = co_await in.roster->rename_agent(*target, input->new_name);
    if (!renamed) co_return std::unexpected(fail(renamed.error()));
  }
  auto member = co_await in.roster->get_agent(*target);
  if (!member) co_return std::unexpected(fail(member.error()));
  json out = json::object();
  out["action"] = "agent_renamed";
  out["agent"] = agent_json(*member);
  out["status"] = "ok";
  co_return json_text(out);
}

}  // namespace

std::expected<SendMessageInput, std::string> read_send_message_input(const json& arguments) {
  return read_input<SendMessageInput>(arguments);
}
std::expected<TaskCreateInput, std::string> read_task_create_input(const json& arguments) {
  return read_input<TaskCreateInput>(arguments);
}
std::expected<TaskUpdateInput, std::string> read_task_update_input(const json& arguments) {
  return read_input<TaskUpdateInput>(arguments);
}
std::expected<TaskListInput, std::string> read_task_list_input(const json& arguments) {
  return read_input<TaskListInput>(arguments);
}
std::expected<SpawnAgentInput, std::string> read_spawn_agent_input(const json& arguments) {
  return read_input<SpawnAgentInput>(arguments);
}
std::expected<RenameAgentInput, std::string> read_rename_agent_input(const json& arguments) {
  return read_input<RenameAgentInput>(arguments);
}
std::expected<ShutdownAgentInput, std::string> read_shutdown_agent_input(const json& arguments) {
  return read_input<ShutdownAgentInput>(arguments);
}

std::optional<std::string> authorize_tool(bool caller_is_not_lead, std::string_view tool_name) {
  auto descriptor = kalvex::api::team_tool_descriptor(tool_name);
  if (!descriptor) return "Unknown tool: " + std::string(tool_name);
  if (caller_is_not_lead && descriptor->permission == kalvex::api::TeamToolPermission::LeadOnly) {
    return "Only Lead can use " + std::string(tool_name);
  }
  return std::nullopt;
}

json agent_json(const TeamAgent& agent) {
  json out = json::object();
  out["assistant_id"] = nullable(agent.assistant_id);
  out["model"] = agent.model;
  out["name"] = agent.name;
  out["role"] = std::string(kalvex::enum_text(agent.role));
  out["slot_id"] = agent.slot_id;
  out["status"] = std::string(kalvex::enum_text(agent.status.value_or(TeammateStatus::Idle)));
  return out;
}

std::expected<std::string, ToolCallError> json_text(const json& value) {
  // Text that is not UTF-8 is written with replacement characters: the
  // writer has no failure left to report.
  return kalvex::dump_json(value, 2);
}

json task_json(const TeamTask& task) {
  json out = json::object();
  out["blocked_by"] = task.blocked_by;
  out["owner"] = nullable(task.owner);
  out["status"] = std::string(task_status_name(task.status));
  out["subject"] = task.subject;
  out["task_id"] = task.id;
  return out;
}

std::expected<TaskStatus, ToolCallError> parse_task_status_arg(std::string_view text) {
  if (auto status = parse_task_status(text)) return *status;
  return std::unexpected(fail("Invalid params: unsupported task status '" + std::string(text) + "'"));
}

std::expected<TaskListFilters, ToolCallError> parse_task_list_filters(const json& arguments) {
  auto input = read_task_list_input(arguments);
  if (!input) return std::unexpected(invalid_params(input.error()));
  TaskListFilters out;
  if (input->status) {
    if (input->status->list && input->status->statuses.empty()) {
      return std::unexpected(fail("Invalid params: status must not be empty"));
    }
    std::vector<TaskStatus> statuses;
    for (const auto& text : input->status->statuses) {
      auto status = parse_task_status_arg(text);
      if (!status) return std::unexpected(std::move(status.error()));
      statuses.push_back(*status);
    }
    out.statuses = std::move(statuses);
  }
  if (input->limit) {
    if (*input->limit <= 0) return std::unexpected(fail("Invalid params: limit must be greater than 0"));
    out.limit = static_cast<std::size_t>(std::min<std::int64_t>(*input->limit, 200));
  }
  out.include_deleted = input->include_deleted.value_or(true);
  out.owner = std::move(input->owner);
  return out;
}

awaitable<std::expected<std::string, std::string>> resolve_agent_target(TeammateManager& roster, std::string target,
                                                                        bool broadcast_allowed) {
  auto members = co_await roster.list_agents();
  for (const auto& m : members) {
    if (m.slot_id == target) co_return target;
  }
  co_return std::unexpected("Invalid agent target '" + target + "': expected slot_id" +
                            (broadcast_allowed ? " or \"*\"" : "") + ". Call team_members to get slot_id.");
}

awaitable<std::expected<std::string, ToolCallError>> dispatch_tool(ToolCallInputs inputs, std::string tool_name,
                                                                   json arguments) {
  if (auto refused = authorize_tool(inputs.caller_role != TeammateRole::Lead, tool_name)) {
    co_return std::unexpected(fail(std::move(*refused)));
  }
  using kalvex::api::TeamToolName;
  switch (*kalvex::api::parse_team_tool_name(tool_name)) {
    case TeamToolName::Members: co_return co_await exec_members(inputs);
    case TeamToolName::SendMessage: co_return co_await exec_send_message(inputs, arguments);
    case TeamToolName::TaskCreate: co_return co_await exec_task_create(inputs, arguments);
    case TeamToolName::TaskUpdate: co_return co_await exec_task_update(inputs, arguments);
    case TeamToolName::TaskList: co_return co_await exec_task_list(inputs, arguments);
    case TeamToolName::ListAssistants: co_return co_await exec_list_assistants(inputs, arguments);
    case TeamToolName::DescribeAssistant: co_return co_await exec_describe_assistant(inputs, arguments);
    case TeamToolName::SpawnAgent: co_return co_await exec_spawn_agent(inputs, arguments);
    case TeamToolName::RenameAgent: co_return co_await exec_rename_agent(inputs, arguments);
    case TeamToolName::ShutdownAgent: co_return co_await exec_shutdown_agent(inputs, arguments);
  }
  co_return std::unexpected(fail("Unknown tool: " + tool_name));
}

}  // namespace mcp

}  // namespace kalvexcore_team

namespace kalvex::record {

bool Codec<kalvexcore_team::mcp::TaskListStatusInput>::read(const json& v,
                                                             kalvexcore_team::mcp::TaskListStatusInput& out,
                                                             ReadCtx& c) {
  const auto untagged = [&] {
    return c.fail(JsonReadError::Kind::WrongType, "data did not match any variant of untagged enum TaskListStatusInput");
  };
  if (v.is_string()) {
    out.statuses = {v.get<std::string>()};
    out.list = false;
    return true;
  }
  if (!v.is_array()) return untagged();
  out.statuses.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return untagged();
    out.statuses.push_back(item.get<std::string>());
  }
  out.list = true;
  return true;
}

}  // namespace kalvex::record
