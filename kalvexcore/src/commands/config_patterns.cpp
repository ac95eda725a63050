// The config commands: the request patterns with their read-backs, the
// assistant commands and the dispatch table that names, per command label,
// which pattern runs with which constant arguments.
#include <utility>

#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_config.hpp"

namespace kalvex::app::cmd_config {
namespace {

using Awaitable = boost::asio::awaitable<Result<void>>;

constexpr IdRoute kNoRoute{};

// What a pattern does, step by step; each pattern is a set of these.
struct PatternSteps {
  bool reads_payload = false;
  bool selectors = false;
  enum class Id { none, read, take } id = Id::none;
  enum class Readback { none, status_body, collection, resource } readback = Readback::none;
  bool sends_payload = false;
  bool redactable = true;  // the passthrough never redacts
};

PatternSteps steps_of(Pattern pattern) {
  using Id = PatternSteps::Id;
  using Rb = PatternSteps::Readback;
  switch (pattern) {
    case Pattern::NoInputRequest:
      return {};
    case Pattern::PayloadRequest:
      return {true, true, Id::none, Rb::none, true};
    case Pattern::PayloadPassthrough:
      return {true, true, Id::none, Rb::none, true, false};
    case Pattern::IdNoBodyRequest:
      return {true, false, Id::read, Rb::none, false};
    case Pattern::PayloadRequestWithBodyReadback:
      return {true, true, Id::none, Rb::status_body, true};
    case Pattern::PayloadRequestWithCollectionReadback:
      return {true, true, Id::none, Rb::collection, true};
    case Pattern::NoInputRequestWithCollectionReadback:
      return {false, false, Id::none, Rb::collection, false};
    case Pattern::IdNoBodyRequestWithCollectionReadback:
      return {true, false, Id::read, Rb::collection, false};
    case Pattern::IdPayloadRequestWithCollectionReadback:
      return {true, true, Id::take, Rb::collection, true};
    case Pattern::IdNoBodyRequestWithResourceReadback:
      return {true, false, Id::read, Rb::resource, false};
    case Pattern::IdPayloadRequestWithResourceReadback:
      return {true, true, Id::take, Rb::resource, true};
    case Pattern::Capabilities:
    case Pattern::Context:
    case Pattern::Assistants:
      break;
  }
  return {};
}

// The request patterns, told once: environment, payload, selectors, id,
// before, write, after, meta, data, print; a pattern leaves steps out.
Awaitable run_pattern(const HttpClient& client, const DispatchRow& row) {
  const PatternSteps steps = steps_of(row.pattern);
  const std::string_view label = row.label;
  auto env = ConfigEnv::from_env(label);
  if (!env) co_return std::unexpected(std::move(env.error()));

  json payload = nullptr;
  if (steps.reads_payload) {
    auto read = co_await read_stdin_payload(label);
    if (!read) co_return std::unexpected(std::move(read.error()));
    payload = std::move(*read);
  }
  SelectorMeta selectors;
  if (steps.selectors) {
    auto resolved = co_await resolve_top_level_selectors(client, *env, label, payload, selectors);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }
  std::string id;
  if (steps.id == PatternSteps::Id::read) {
    auto value = required_string_field(payload, row.route.id_key, label);
    if (!value) co_return std::unexpected(std::move(value.error()));
    id = std::move(*value);
  } else if (steps.id == PatternSteps::Id::take) {
    auto value = take_required_string_field(payload, row.route.id_key, label);
    if (!value) co_return std::unexpected(std::move(value.error()));
    id = std::move(*value);
  }

  const std::string write_path = steps.id == PatternSteps::Id::none ? std::string(row.path) : row.route.path(id);
  std::string readback_path;
  std::string readback_method = "GET";
  std::optional<json> readback_body;
  switch (steps.readback) {
    case PatternSteps::Readback::none:
      break;
    case PatternSteps::Readback::status_body:
      readback_path = row.readback_path;
      readback_method = "POST";
      readback_body = payload;
      break;
    case PatternSteps::Readback::collection:
      readback_path = row.readback_path;
      break;
    case PatternSteps::Readback::resource:
      readback_path = row.readback_route.path(id);
      break;
  }
  const bool reads_back = steps.readback != PatternSteps::Readback::none;

  json before = nullptr;
  if (reads_back) {
    auto got = co_await request_json(client, *env, label, readback_method, readback_path, readback_body);
    if (!got) co_return std::unexpected(std::move(got.error()));
    before = std::move(*got);
  }
  std::optional<json> body;
  if (steps.sends_payload) body = payload;
  auto written = co_await request_json(client, *env, label, row.method, write_path, std::move(body));
  if (!written) co_return std::unexpected(std::move(written.error()));
  json after = nullptr;
  if (reads_back) {
    auto got = co_await request_json(client, *env, label, readback_method, readback_path, readback_body);
    if (!got) co_return std::unexpected(std::move(got.error()));
    after = std::move(*got);
  }

  json map = std::move(selectors).into_map();
  json meta_value = reads_back ? readback_meta(std::move(map), std::move(before), std::move(after))
                               : meta_from_map(std::move(map));
  json data = steps.redactable && row.redacted ? redact_meta_value(std::move(*written)) : std::move(*written);
  co_return print_envelope(std::move(data), std::move(meta_value), label);
}

Awaitable run_capabilities_command(const DispatchRow& row) {
  co_return print_envelope(config_capabilities::data(), meta(std::nullopt), row.label);
}

Awaitable run_context(const HttpClient& client, const DispatchRow& row) {
  auto env = ConfigEnv::from_env(row.label);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto conversation = co_await fetch_current_conversation(client, *env, row.label);
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  json assistant = nullptr;
  if (conversation->is_object()) {
    const auto it = conversation->find("assistant");
    if (it != conversation->end()) assistant = *it;
  }
  json data{{"assistant", std::move(assistant)},
            {"base_url", env->base_url},
            {"conversation_id", env->conversation_id},
            {"user_id", env->user_id}};
  co_return print_envelope(std::move(data), meta(std::nullopt), row.label);
}

// ---- assistants

std::string assistant_detail_path(std::string_view id, const std::optional<std::string>& locale) {
  std::string out = "/api/assistants/" + percent_encode(id, false);
  if (locale) out += "?locale=" + percent_encode(*locale, true);
  return out;
}

json assistant_text_read_payload(std::string_view id, const std::optional<std::string>& locale) {
  json out{{"assistant_id", id}};
  if (locale) out["locale"] = *locale;
  return out;
}

// A text snapshot: the text itself becomes its summary; any other answer is
// redacted as meta values are.
json text_snapshot(json value) {
  return value.is_string() ? redacted_content_summary(std::move(value)) : redact_meta_value(std::move(value));
}

struct AssistantStart {
  ConfigEnv env;
  json payload;
  SelectorMeta selectors;
};

boost::asio::awaitable<Result<AssistantStart>> assistant_start(const HttpClient& client, std::string_view label) {
  auto env = ConfigEnv::from_env(label);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto payload = co_await read_stdin_payload(label);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  AssistantStart start{std::move(*env), std::move(*payload), {}};
  auto resolved = co_await resolve_top_level_selectors(client, start.env, label, start.payload, start.selectors);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return start;
}

// One write between two reads, each awaited before the next.
struct ReadWriteRead {
  std::string_view read_method;
  std::string read_path;
  std::optional<json> read_body;
  std::string_view write_method;
  std::string write_path;
  std::optional<json> write_body;
  std::string after_path;  // defaults to read_path
};

Awaitable read_write_read(const HttpClient& client, const std::string& label, AssistantStart& start,
                          ReadWriteRead plan, json (*snapshot)(json)) {
  auto before = co_await request_json(client, start.env, label, plan.read_method, plan.read_path, plan.read_body);
  if (!before) co_return std::unexpected(std::move(before.error()));
  auto written =
      co_await request_json(client, start.env, label, plan.write_method, plan.write_path, std::move(plan.write_body));
  if (!written) co_return std::unexpected(std::move(written.error()));
  const std::string& after_path = plan.after_path.empty() ? plan.read_path : plan.after_path;
  auto after = co_await request_json(client, start.env, label, plan.read_method, after_path, plan.read_body);
  if (!after) co_return std::unexpected(std::move(after.error()));
  json map = std::move(start.selectors).into_map();
  map["before"] = snapshot(std::move(*before));
  map["after"] = snapshot(std::move(*after));
  co_return print_envelope(std::move(*written), meta_from_map(std::move(map)), label);
}

Awaitable run_assistant_get(const HttpClient& client) {
  const std::string label = "config assistants get";
  auto start = co_await assistant_start(client, label);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto id = required_string_field(start->payload, "assistant_id", label);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto locale = optional_string_field(start->payload, "locale");
  auto got = co_await request_json(client, start->env, label, "GET", assistant_detail_path(*id, locale), std::nullopt);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return print_envelope(std::move(*got), meta(std::move(start->selectors)), label);
}

Awaitable run_assistant_update(const HttpClient& client) {
  const std::string label = "config assistants update";
  auto start = co_await assistant_start(client, label);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto id = take_required_string_field(start->payload, "assistant_id", label);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto locale = take_optional_string_field(start->payload, "locale");
  ReadWriteRead plan{"GET", assistant_detail_path(*id, locale), std::nullopt, "PUT",
                     "/api/assistants/" + percent_encode(*id, false), start->payload, {}};
  co_return co_await read_write_read(client, label, *start, std::move(plan), &redact_meta_value);
}

Awaitable run_assistant_delete(const HttpClient& client) {
  const std::string label = "config assistants delete";
  auto start = co_await assistant_start(client, label);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto id = required_string_field(start->payload, "assistant_id", label);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The detail is gone after the delete, so the list is read instead.
  ReadWriteRead plan{"GET",    assistant_detail_path(*id, std::nullopt), std::nullopt, "DELETE",
                     "/api/assistants/" + percent_encode(*id, false), std::nullopt, "/api/assistants"};
  co_return co_await read_write_read(client, label, *start, std::move(plan), &redact_meta_value);
}

Awaitable run_assistant_state(const HttpClient& client) {
  const std::string label = "config assistants state";
  auto start = co_await assistant_start(client, label);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto id = take_required_string_field(start->payload, "assistant_id", label);
  if (!id) co_return std::unexpected(std::move(id.error()));
  ReadWriteRead plan{"GET", assistant_detail_path(*id, std::nullopt), std::nullopt, "PATCH",
                     "/api/assistants/" + percent_encode(*id, false) + "/state", start->payload, {}};
  co_return co_await read_write_read(client, label, *start, std::move(plan), &redact_meta_value);
}

Awaitable run_assistant_text(const HttpClient& client, std::string_view kind, std::string_view base,
                             cli::ConfigAssistantTextCommand action) {
  using Action = cli::ConfigAssistantTextCommand;
  const std::string_view word = action == Action::read ? "read" : action == Action::write ? "write" : "delete";
  const std::string label = "config assistants " + std::string(kind) + " " + std::string(word);
  const std::string read_path = std::string(base) + "/read";
  auto start = co_await assistant_start(client, label);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (action == Action::read) {
    auto got = co_await request_json(client, start->env, label, "POST", read_path, start->payload);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return print_envelope(std::move(*got), meta_from_map(std::move(start->selectors).into_map()), label);
  }
  auto id = required_string_field(start->payload, "assistant_id", label);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const auto locale = optional_string_field(start->payload, "locale");
  json read_body = assistant_text_read_payload(*id, locale);
  ReadWriteRead plan{"POST", read_path, read_body, "POST", std::string(base) + "/write", start->payload, {}};
  if (action == Action::remove) {
    // The server removes the text in every locale: the delete names none.
    plan.write_method = "DELETE";
    plan.write_path = std::string(base) + "/" + percent_encode(*id, false);
    plan.write_body.reset();
  }
  co_return co_await read_write_read(client, label, *start, std::move(plan), &text_snapshot);
}

Awaitable run_assistants(const HttpClient& client, const cli::ConfigAssistantsCommand& command) {
  if (const auto* rule = std::get_if<cli::ConfigAssistantRuleArgs>(&command)) {
    co_return co_await run_assistant_text(client, "rule", "/api/skills/assistant-rule", rule->command);
  }
  if (const auto* skill = std::get_if<cli::ConfigAssistantSkillArgs>(&command)) {
    co_return co_await run_assistant_text(client, "skill", "/api/skills/assistant-skill", skill->command);
  }
  using Leaf = cli::ConfigAssistantsLeaf;
  switch (std::get<Leaf>(command)) {
    case Leaf::list: {
      const std::string label = "config assistants list";
      auto env = ConfigEnv::from_env(label);
      if (!env) co_return std::unexpected(std::move(env.error()));
      auto got = co_await request_json(client, *env, label, "GET", "/api/assistants", std::nullopt);
      if (!got) co_return std::unexpected(std::move(got.error()));
      co_return print_envelope(std::move(*got), meta(std::nullopt), label);
    }
    case Leaf::get:
      co_return co_await run_assistant_get(client);
    case Leaf::create: {
      // Named first: g++ 12 destroys a braced temporary of a co_await twice.
      const DispatchRow row{"config assistants create", Pattern::PayloadRequestWithCollectionReadback, "POST",
                            "/api/assistants", kNoRoute, "/api/assistants", kNoRoute, false};
      co_return co_await run_pattern(client, row);
    }
    case Leaf::update:
      co_return co_await run_assistant_update(client);
    case Leaf::remove:
      co_return co_await run_assistant_delete(client);
    case Leaf::import: {
      const DispatchRow row{"config assistants import", Pattern::PayloadRequestWithCollectionReadback, "POST",
                            "/api/assistants/import", kNoRoute, "/api/assistants", kNoRoute, false};
      co_return co_await run_pattern(client, row);
    }
    case Leaf::state:
      co_return co_await run_assistant_state(client);
  }
  co_return Result<void>{};
}

// ---- the table

using P = Pattern;

std::vector<DispatchRow> build_table() {
  constexpr IdRoute conversation{"/api/conversations", "", "conversation_id"};
  constexpr IdRoute skill{"/api/skills", "", "skill_name"};
  constexpr IdRoute mcp_server{"/api/mcp/servers", "", "server_id"};
  constexpr IdRoute mcp_toggle{"/api/mcp/servers", "/toggle", "server_id"};
  constexpr IdRoute provider{"/api/providers", "", "provider_id"};
  constexpr IdRoute provider_models{"/api/providers", "/models", "provider_id"};
  constexpr IdRoute agent_enabled{"/api/agents", "/enabled", "agent_id"};
  constexpr IdRoute agent_overrides{"/api/agents", "/overrides", "agent_id"};
  constexpr IdRoute custom_agent{"/api/agents/custom", "", "agent_id"};
  constexpr IdRoute job{"/api/cron/jobs", "", "job_id"};
  constexpr IdRoute job_run{"/api/cron/jobs", "/run", "job_id"};
  constexpr IdRoute job_skill{"/api/cron/jobs", "/skill", "job_id"};
  constexpr IdRoute current_job{"/api/internal/conversation-cron/jobs", "", "job_id"};
  constexpr IdRoute none = kNoRoute;
  const std::string_view assistants = "";
  return {
      {"config capabilities", P::Capabilities, "", "", none, "", none, false},
      {"config context", P::Context, "GET", "", none, "", none, false},
      {"config conversation rename", P::IdPayloadRequestWithResourceReadback, "PATCH", "", conversation, "",
       conversation, false},
      {"config assistants list", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants get", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants create", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants update", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants delete", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants import", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants state", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants rule read", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants rule write", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants rule delete", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants skill read", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants skill write", P::Assistants, "", assistants, none, "", none, false},
      {"config assistants skill delete", P::Assistants, "", assistants, none, "", none, false},
      {"config skills list", P::NoInputRequest, "GET", "/api/skills", none, "", none, false},
      {"config skills info", P::PayloadPassthrough, "POST", "/api/skills/info", none, "", none, false},
      {"config skills paths", P::NoInputRequest, "GET", "/api/skills/paths", none, "", none, false},
      {"config skills import", P::PayloadRequestWithCollectionReadback, "POST", "/api/skills/import", none,
       "/api/skills", none, false},
      {"config skills delete", P::IdNoBodyRequestWithCollectionReadback, "DELETE", "", skill, "/api/skills", none,
       false},
      {"config skills scan", P::PayloadPassthrough, "POST", "/api/skills/scan", none, "", none, false},
      {"config skills external-paths list", P::NoInputRequest, "GET", "/api/skills/external-paths", none, "", none,
       false},
      {"config skills external-paths add", P::PayloadRequestWithCollectionReadback, "POST",
       "/api/skills/external-paths", none, "/api/skills/external-paths", none, false},
      {"config skills external-paths remove", P::PayloadRequestWithCollectionReadback, "DELETE",
       "/api/skills/external-paths", none, "/api/skills/external-paths", none, false},
      // No server route has these paths: the commands end with its error
      // status after the first read, as the contract's readers expect.
      {"config skills market enable", P::NoInputRequestWithCollectionReadback, "POST", "/api/skills/market/enable",
       none, "/api/skills/paths", none, false},
      {"config skills market disable", P::NoInputRequestWithCollectionReadback, "POST", "/api/skills/market/disable",
       none, "/api/skills/paths", none, false},
      {"config mcp servers list", P::NoInputRequest, "GET", "/api/mcp/servers", none, "", none, true},
      {"config mcp servers get", P::IdNoBodyRequest, "GET", "", mcp_server, "", none, true},
      {"config mcp servers create", P::PayloadRequestWithCollectionReadback, "POST", "/api/mcp/servers", none,
       "/api/mcp/servers", none, true},
      {"config mcp servers update", P::IdPayloadRequestWithResourceReadback, "PUT", "", mcp_server, "", mcp_server,
       true},
      {"config mcp servers delete", P::IdNoBodyRequestWithCollectionReadback, "DELETE", "", mcp_server,
       "/api/mcp/servers", none, true},
      {"config mcp servers toggle", P::IdNoBodyRequestWithResourceReadback, "POST", "", mcp_toggle, "", mcp_server,
       true},
      {"config mcp servers import", P::PayloadRequestWithCollectionReadback, "POST", "/api/mcp/servers/import", none,
       "/api/mcp/servers", none, true},
      {"config mcp test-connection", P::PayloadRequest, "POST", "/api/mcp/test-connection", none, "", none, true},
      {"config mcp agent-configs", P::NoInputRequest, "GET", "/api/mcp/agent-configs", none, "", none, true},
      {"config mcp oauth check-status", P::PayloadRequest, "POST", "/api/mcp/oauth/check-status", none, "", none,
       true},
      {"config mcp oauth login", P::PayloadRequestWithBodyReadback, "POST", "/api/mcp/oauth/login", none,
       "/api/mcp/oauth/check-status", none, true},
      {"config mcp oauth logout", P::PayloadRequestWithBodyReadback, "POST", "/api/mcp/oauth/logout", none,
       "/api/mcp/oauth/check-status", none, true},
      {"config mcp oauth authenticated", P::NoInputRequest, "GET", "/api/mcp/oauth/authenticated", none, "", none,
       true},
      {"config providers list", P::NoInputRequest, "GET", "/api/providers", none, "", none, true},
      {"config providers create", P::PayloadRequestWithCollectionReadback, "POST", "/api/providers", none,
       "/api/providers", none, true},
      {"config providers update", P::IdPayloadRequestWithCollectionReadback, "PUT", "", provider, "/api/providers",
       none, true},
      {"config providers delete", P::IdNoBodyRequestWithCollectionReadback, "DELETE", "", provider, "/api/providers",
       none, true},
      {"config providers detect-protocol", P::PayloadRequest, "POST", "/api/providers/detect-protocol", none, "", none,
       true},
      {"config providers fetch-models", P::PayloadRequest, "POST", "/api/providers/fetch-models", none, "", none,
       true},
      {"config providers models fetch", P::IdPayloadRequestWithCollectionReadback, "POST", "", provider_models,
       "/api/providers", none, true},
      {"config providers health-check", P::PayloadRequest, "POST", "/api/agents/provider-health-check", none, "",
       none, true},
      {"config settings get", P::NoInputRequest, "GET", "/api/settings", none, "", none, false},
      {"config settings patch", P::PayloadRequestWithCollectionReadback, "PATCH", "/api/settings", none,
       "/api/settings", none, true},
      {"config settings client get", P::NoInputRequest, "GET", "/api/settings/client", none, "", none, true},
      {"config settings client put", P::PayloadRequestWithCollectionReadback, "PUT", "/api/settings/client", none,
       "/api/settings/client", none, true},
      {"config agents list", P::NoInputRequest, "GET", "/api/agents/management", none, "", none, true},
      {"config agents enable", P::IdPayloadRequestWithCollectionReadback, "PATCH", "", agent_enabled,
       "/api/agents/management", none, true},
      {"config agents overrides get", P::IdNoBodyRequest, "GET", "", agent_overrides, "", none, true},
      {"config agents overrides set", P::IdPayloadRequestWithResourceReadback, "PUT", "", agent_overrides, "",
       agent_overrides, true},
      {"config agents custom create", P::PayloadRequestWithCollectionReadback, "POST", "/api/agents/custom", none,
       "/api/agents/management", none, true},
      {"config agents custom update", P::IdPayloadRequestWithCollectionReadback, "PUT", "", custom_agent,
       "/api/agents/management", none, true},
      {"config agents custom delete", P::IdNoBodyRequestWithCollectionReadback, "DELETE", "", custom_agent,
       "/api/agents/management", none, true},
      {"config agents custom try-connect", P::PayloadRequest, "POST", "/api/agents/custom/try-connect", none, "", none,
       true},
      {"config cron jobs list", P::NoInputRequest, "GET", "/api/cron/jobs", none, "", none, false},
      {"config cron jobs get", P::IdNoBodyRequest, "GET", "", job, "", none, false},
      {"config cron jobs create", P::PayloadRequestWithCollectionReadback, "POST", "/api/cron/jobs", none,
       "/api/cron/jobs", none, false},
      {"config cron jobs update", P::IdPayloadRequestWithResourceReadback, "PUT", "", job, "", job, false},
      {"config cron jobs delete", P::IdNoBodyRequestWithCollectionReadback, "DELETE", "", job, "/api/cron/jobs", none,
       false},
      {"config cron jobs run", P::IdNoBodyRequest, "POST", "", job_run, "", none, false},
      {"config cron jobs skill get", P::IdNoBodyRequest, "GET", "", job_skill, "", none, false},
      {"config cron jobs skill save", P::IdPayloadRequestWithResourceReadback, "POST", "", job_skill, "", job_skill,
       false},
      {"config cron jobs skill delete", P::IdNoBodyRequestWithResourceReadback, "DELETE", "", job_skill, "", job_skill,
       false},
      {"config cron current list", P::NoInputRequest, "GET", "/api/internal/conversation-cron/list", none, "", none,
       false},
      {"config cron current create", P::PayloadRequestWithCollectionReadback, "POST",
       "/api/internal/conversation-cron/create", none, "/api/internal/conversation-cron/list", none, false},
      {"config cron current update", P::IdPayloadRequestWithCollectionReadback, "PUT", "", current_job,
       "/api/internal/conversation-cron/list", none, false},
  };
}

}  // namespace

const std::vector<DispatchRow>& dispatch_table() {
  static const std::vector<DispatchRow> table = build_table();
  return table;
}

boost::asio::awaitable<Result<void>> run(const cli::ConfigCommand& command) {
  const HttpClient client = make_client();
  const std::string label = cli::config_label(command);
  const DispatchRow* row = nullptr;
  for (const auto& r : dispatch_table()) {
    if (r.label == label) row = &r;
  }
  if (row == nullptr) co_return Result<void>{};  // every label has a row (tested)
  switch (row->pattern) {
    case Pattern::Capabilities:
      co_return co_await run_capabilities_command(*row);
    case Pattern::Context:
      co_return co_await run_context(client, *row);
    case Pattern::Assistants:
      co_return co_await run_assistants(client, std::get<cli::ConfigAssistantsArgs>(command).command);
    default:
      co_return co_await run_pattern(client, *row);
  }
}

}  // namespace kalvex::app::cmd_config
