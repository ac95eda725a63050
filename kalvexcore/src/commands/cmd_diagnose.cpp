// The diagnose frame (environment, standard input, selectors, the guarded
// path, the GET request, the envelope, failures), the commands built on it,
// and the redaction everything read from the server passes before printing.
#include "kalvexcore/cmd_diagnose.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <utility>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/charset.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore/capabilities.hpp"
#include "kalvexcore/cmd_config.hpp"
#include "kalvexcore/json_output.hpp"

namespace kalvex::app::cmd_diagnose {
namespace {

DiagnoseError diagnose_error(DiagnoseErrorCode code, std::string_view command, std::string_view message) {
  return DiagnoseError{code, std::string(command), message, {}};
}

DiagnoseError stdin_error(DiagnoseErrorCode code, std::string_view command, std::string_view message) {
  return diagnose_error(code, command, message).field("field", "stdin");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) text::next_code_point(text, i);
  return n;
}

// The value of `key` in an object, or null.
json copy_of(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

bool is_string_equal(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Standard input, the server's answers and the texts inside them are read
// with the record layer's depth limit (a key given twice keeps its last value,
// as the JSON library's own parser does): deeper nesting is no JSON here.
std::optional<json> parse_bounded(std::string_view text) {
  auto parsed = kalvex::from_json_text<json>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// ---------------------------------------------------------------- failures

std::string_view code_text(DiagnoseErrorCode code) {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "DIAGNOSE_ENV_MISSING",          "DIAGNOSE_PAYLOAD_MISSING",       "DIAGNOSE_PAYLOAD_INVALID",
      "DIAGNOSE_HTTP_REQUEST_FAILED",  "DIAGNOSE_HTTP_STATUS_ERROR",     "DIAGNOSE_RESPONSE_READ_FAILED",
      "DIAGNOSE_RESPONSE_JSON_INVALID", "DIAGNOSE_LOG_NOT_FOUND",        "DIAGNOSE_LOG_READ_FAILED",
      "DIAGNOSE_STDOUT_WRITE_FAILED"};
  return kTexts[static_cast<std::size_t>(code)];
}

int exit_status(DiagnoseErrorCode code) {
  switch (code) {
    case DiagnoseErrorCode::EnvMissing:
    case DiagnoseErrorCode::PayloadMissing:
    case DiagnoseErrorCode::PayloadInvalid:
      return 2;
    case DiagnoseErrorCode::HttpRequestFailed:
    case DiagnoseErrorCode::HttpStatusError:
    case DiagnoseErrorCode::LogNotFound:
      return 3;
    case DiagnoseErrorCode::ResponseReadFailed:
    case DiagnoseErrorCode::ResponseJsonInvalid:
    case DiagnoseErrorCode::LogReadFailed:
    case DiagnoseErrorCode::StdoutWriteFailed:
      return 1;
  }
  return 1;
}

DiagnoseError DiagnoseError::field(std::string key, std::string value) && {
  fields.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string DiagnoseError::stderr_line() const { return failure_line(code_text(code), command, fields, message); }

// ---------------------------------------------------------------- environment

Result<std::string> required_env(std::string_view command, const char* name) {
  if (auto value = agent_env_value(name)) return std::move(*value);
  return std::unexpected(diagnose_error(DiagnoseErrorCode::EnvMissing, command, "missing required environment variable")
                             .field("field", name));
}

Result<DiagnoseEnv> DiagnoseEnv::from_env(std::string_view command) {
  auto env = read_agent_env();
  if (!env) {
    return std::unexpected(
        diagnose_error(DiagnoseErrorCode::EnvMissing, command, "missing required environment variable")
            .field("field", env.error()));
  }
  DiagnoseEnv out;
  static_cast<AgentEnv&>(out) = std::move(*env);
  return out;
}

// ---------------------------------------------------------------- standard input

boost::asio::awaitable<Result<json>> read_optional_stdin_payload(std::string_view command) {
  const auto read = co_await read_stdin_text();
  if (!read || !text::is_utf8(*read)) {
    co_return std::unexpected(
        stdin_error(DiagnoseErrorCode::PayloadInvalid, command, "failed to read JSON payload from stdin"));
  }
  if (text::is_blank(*read)) co_return json::object();
  auto parsed = parse_bounded(*read);
  if (!parsed) {
    co_return std::unexpected(stdin_error(DiagnoseErrorCode::PayloadInvalid, command, "invalid JSON payload on stdin"));
  }
  json value = std::move(*parsed);
  if (!value.is_object()) {
    co_return std::unexpected(stdin_error(DiagnoseErrorCode::PayloadInvalid, command, "JSON payload must be an object"));
  }
  co_return value;
}

boost::asio::awaitable<Result<json>> read_stdin_payload(std::string_view command) {
  auto payload = co_await read_optional_stdin_payload(command);
  if (payload && payload->empty()) {
    co_return std::unexpected(
        stdin_error(DiagnoseErrorCode::PayloadMissing, command, "JSON payload is required on stdin"));
  }
  co_return payload;
}

std::optional<std::string> optional_string_field(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> required_string_field(const json& payload, std::string_view name, std::string_view command) {
  if (auto value = optional_string_field(payload, name)) return std::move(*value);
  return std::unexpected(diagnose_error(DiagnoseErrorCode::PayloadInvalid, command, "missing required field")
                             .field("field", std::string(name)));
}

Result<std::size_t> optional_usize_field(const json& payload, std::string_view name, std::size_t fallback,
                                         std::size_t max, std::string_view command) {
  const json* value = member(payload, name);
  if (value == nullptr) return fallback;
  // A JSON integer written without fraction or exponent reads as an integer
  // type; 5.0 and 5e0 read as floats and are refused.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(n, max));
  }
  return std::unexpected(diagnose_error(DiagnoseErrorCode::PayloadInvalid, command, "field must be a positive integer")
                             .field("field", std::string(name)));
}

void SelectorMeta::insert(std::string conversation_id) { resolved_["conversation_id"] = std::move(conversation_id); }

json SelectorMeta::into_map() && {
  if (resolved_.empty()) return json::object();
  return json{{"resolved_selectors", std::move(resolved_)}};
}

Result<void> resolve_conversation_selector(const DiagnoseEnv& env, std::string_view command, json& payload,
                                           SelectorMeta& selectors) {
  if (!payload.is_object()) {
    return std::unexpected(stdin_error(DiagnoseErrorCode::PayloadInvalid, command, "JSON payload must be an object"));
  }
  if (is_string_equal(member(payload, "conversation_id"), "current")) {
    payload["conversation_id"] = env.conversation_id;
    selectors.insert(env.conversation_id);
  }
  return {};
}

std::string encode_path_segment(std::string_view text) { return kalvex::http::percent_encode(text, false); }

Result<std::string> validate_http_path(std::string_view path, std::string_view command) {
  const std::string_view trimmed = text::trim(path);
  const bool allowed_prefix =
      trimmed == "/health" || trimmed.starts_with("/health?") || trimmed.starts_with("/api/");
  if (allowed_prefix && trimmed.find_first_of("\r\n") == std::string_view::npos) return std::string(trimmed);
  return std::unexpected(
      diagnose_error(DiagnoseErrorCode::PayloadInvalid, command, "path must start with /health or /api/")
          .field("field", "path"));
}

// ---------------------------------------------------------------- the request

Result<json> extract_api_data(json body, std::string_view command) {
  if (auto data = unwrap_api_envelope(std::move(body))) return std::move(*data);
  return std::unexpected(diagnose_error(DiagnoseErrorCode::HttpStatusError, command,
                                        "Kalvex backend returned an unsuccessful response"));
}

boost::asio::awaitable<Result<json>> request_json(const HttpClient& client, const DiagnoseEnv& env,
                                                  std::string_view path, std::string_view command) {
  const std::string route(path);
  const std::string cmd(command);
  auto failed_request = [&] {
    return std::unexpected(
        diagnose_error(DiagnoseErrorCode::HttpRequestFailed, cmd, "failed to call Kalvex backend").field("path", route));
  };
  // Both values come from the environment: a line break would add a header
  // of the caller's choosing, so nothing is sent.
  if (!valid_header_value(env.conversation_id) || !valid_header_value(env.user_id)) co_return failed_request();

  kalvexcore_runtime::http_client::Request request;
  request.method = "GET";
  request.url = env.base_url + route;
  request.headers = {{"content-type", "application/json"},
                     {"x-kalvexcore-conversation-id", env.conversation_id},
                     {"x-kalvexcore-user-id", env.user_id}};
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return failed_request();
  const int status = sent->status();
  auto body = co_await sent->read_to_end(std::numeric_limits<std::size_t>::max());
  if (!body) {
    co_return std::unexpected(
        diagnose_error(DiagnoseErrorCode::ResponseReadFailed, cmd, "failed to read Kalvex backend response")
            .field("path", route));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        diagnose_error(DiagnoseErrorCode::HttpStatusError, cmd, "Kalvex backend returned an error status")
            .field("path", route)
            .field("status", std::to_string(status)));
  }
  const std::string decoded = kalvex::http::decode_text(sent->header("content-type"), std::move(*body));
  json value = nullptr;
  if (!text::is_blank(decoded)) {
    auto parsed = parse_bounded(decoded);
    if (!parsed) {
      co_return std::unexpected(
          diagnose_error(DiagnoseErrorCode::ResponseJsonInvalid, cmd, "Kalvex backend returned invalid JSON")
              .field("path", route));
    }
    value = std::move(*parsed);
  }
  co_return extract_api_data(std::move(value), cmd);
}

// ---------------------------------------------------------------- the envelope

json meta_from_map(json map) { return cmd_config::meta_from_map(std::move(map)); }

Result<void> print_envelope(json data, json meta, std::string_view command) {
  const json envelope{{"data", std::move(data)}, {"meta", std::move(meta)}, {"success", true}};
  switch (print_json_outcome(envelope)) {
    case PrintOutcome::printed:
      return {};
    case PrintOutcome::render_failed:
      return std::unexpected(
          diagnose_error(DiagnoseErrorCode::StdoutWriteFailed, command, "failed to serialize JSON output"));
    case PrintOutcome::write_failed:
      break;
  }
  return std::unexpected(diagnose_error(DiagnoseErrorCode::StdoutWriteFailed, command, "failed to write JSON output"));
}

// ---------------------------------------------------------------- summaries

std::vector<json> value_items(const json& data) {
  if (data.is_array()) return std::vector<json>(data.begin(), data.end());
  if (data.is_object()) {
    for (const char* key : {"items", "conversations", "data"}) {
      const auto it = data.find(key);
      if (it == data.end()) continue;
      if (it->is_array()) return std::vector<json>(it->begin(), it->end());
      return {};
    }
  }
  return {};
}

namespace {

// The model-health entries whose "status" is a string other than "healthy",
// in ascending order of model id.
std::vector<std::pair<std::string, json>> unhealthy_entries(const json& record) {
  std::vector<std::pair<std::string, json>> out;
  const json* health = member(record, "model_health");
  if (health == nullptr || !health->is_object()) return out;
  for (auto it = health->begin(); it != health->end(); ++it) {
    const json* status = member(*it, "status");
    if (status != nullptr && status->is_string() && status->get_ref<const std::string&>() != "healthy") {
      out.emplace_back(it.key(), *it);
    }
  }
  return out;
}

std::uint64_t tool_count(const json& record) {
  const json* tools = member(record, "tools");
  if (tools == nullptr) return 0;
  if (tools->is_array()) return tools->size();
  if (tools->is_number_unsigned()) return tools->get<std::uint64_t>();
  return 0;
}

bool enabled_without_tools(const json& record) { return is_true(member(record, "enabled")) && tool_count(record) == 0; }

// The job's last run: the job list carries it in "state"; a record holding
// the keys itself is read as it is.
json last_run(const json& record, std::string_view key) {
  const json* state = member(record, "state");
  if (const json* inner = state != nullptr ? member(*state, key) : nullptr) return *inner;
  return copy_of(record, key);
}

bool failing_job(const json& record) {
  const json status = last_run(record, "last_status");
  return status.is_string() && (status == "error" || status == "missed");
}

}  // namespace

json provider_summary(const json& data) {
  json out = json::array();
  for (const auto& record : value_items(data)) {
    json unhealthy = nullptr;
    for (auto& [model, entry] : unhealthy_entries(record)) {
      if (unhealthy.is_null()) unhealthy = json::object();
      unhealthy[model] = std::move(entry);
    }
    out.push_back({{"id", copy_of(record, "id")},
                   {"name", copy_of(record, "name")},
                   {"platform", copy_of(record, "platform")},
                   {"enabled", copy_of(record, "enabled")},
                   {"base_url", copy_of(record, "base_url")},
                   {"models", copy_of(record, "models")},
                   {"model_health", copy_of(record, "model_health")},
                   {"unhealthy_models", std::move(unhealthy)}});
  }
  return out;
}

json provider_overview(const json& data) {
  const auto records = value_items(data);
  json unhealthy = json::array();
  for (const auto& record : records) {
    for (const auto& [model, entry] : unhealthy_entries(record)) {
      unhealthy.push_back({{"provider", copy_of(record, "name")},
                           {"model", model},
                           {"status", copy_of(entry, "status")},
                           {"error", copy_of(entry, "error")}});
    }
  }
  return json{{"count", records.size()}, {"unhealthy", std::move(unhealthy)}};
}

json mcp_summary(const json& data) {
  json out = json::array();
  for (const auto& record : value_items(data)) {
    const json* transport = member(record, "transport");
    out.push_back({{"id", copy_of(record, "id")},
                   {"name", copy_of(record, "name")},
                   {"enabled", copy_of(record, "enabled")},
                   {"builtin", copy_of(record, "builtin")},
                   {"transport", transport != nullptr ? copy_of(*transport, "type") : json(nullptr)},
                   {"tool_count", tool_count(record)},
                   {"warning", enabled_without_tools(record)
                                   ? json("enabled but exposes 0 tools; check server startup and logs")
                                   : json(nullptr)}});
  }
  return out;
}

json mcp_overview(const json& data) {
  const auto records = value_items(data);
  json silent = json::array();
  for (const auto& record : records) {
    if (enabled_without_tools(record)) silent.push_back({{"id", copy_of(record, "id")}, {"name", copy_of(record, "name")}});
  }
  return json{{"count", records.size()}, {"enabled_but_no_tools", std::move(silent)}};
}

json cron_summary(const json& data) {
  const auto records = value_items(data);
  json failing = json::array();
  for (const auto& record : records) {
    if (failing_job(record)) failing.push_back(record);
  }
  return json{{"total", records.size()}, {"failing", std::move(failing)}, {"all", json(records)}};
}

json cron_overview(const json& data) {
  const auto records = value_items(data);
  json failing = json::array();
  for (const auto& record : records) {
    if (!failing_job(record)) continue;
    failing.push_back({{"id", copy_of(record, "id")},
                       {"name", copy_of(record, "name")},
                       {"last_status", last_run(record, "last_status")},
                       {"last_error", last_run(record, "last_error")}});
  }
  return json{{"total", records.size()}, {"failing", std::move(failing)}};
}

json running_conversations(const json& data) {
  json out = json::array();
  for (const auto& record : value_items(data)) {
    const json* runtime = member(record, "runtime");
    const bool running = is_string_equal(member(record, "status"), "running") ||
                         (runtime != nullptr && is_string_equal(member(*runtime, "state"), "running"));
    if (!running) continue;
    out.push_back({{"id", copy_of(record, "id")},
                   {"name", copy_of(record, "name")},
                   {"type", copy_of(record, "type")},
                   {"status", copy_of(record, "status")},
                   {"runtime", copy_of(record, "runtime")}});
  }
  return out;
}

json conversation_with_hints(json value) {
  if (!value.is_object()) return value;
  const json* runtime = member(value, "runtime");
  std::optional<std::string> state;
  bool processing = false;
  std::uint64_t pending = 0;
  if (runtime != nullptr && runtime->is_object()) {
    if (const json* s = member(*runtime, "state"); s != nullptr && s->is_string()) state = s->get<std::string>();
    processing = is_true(member(*runtime, "is_processing"));
    if (const json* p = member(*runtime, "pending_confirmations"); p != nullptr && p->is_number_unsigned()) {
      pending = p->get<std::uint64_t>();
    }
  }
  json hint = nullptr;
  if (state == "running" && processing) {
    hint = "state=running and is_processing=true; compare repeated checks, turn_id, messages, and logs before calling it "
           "stuck";
  } else if (state == "waiting_confirmation" || pending > 0) {
    hint = "state=waiting_confirmation or pending_confirmations>0; this is blocked on user approval, not hung";
  }
  value["stuck_hint"] = std::move(hint);
  return value;
}

json filter_error_messages(json value) {
  auto keep_errors = [](json& items) {
    json kept = json::array();
    for (auto& item : items) {
      if (is_string_equal(member(item, "status"), "error")) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  };
  if (value.is_object()) {
    const auto it = value.find("items");
    if (it != value.end() && it->is_array()) keep_errors(*it);
  } else if (value.is_array()) {
    keep_errors(value);
  }
  return value;
}

json truncate_large_json(json value) {
  std::string compact;
  try {
    compact = value.dump();
  } catch (const json::exception&) {
    return value;
  }
  if (compact.size() <= kLargeJsonLimit) return value;
  const std::size_t original = compact.size();
  compact.resize(kLargeJsonLimit);
  return json{{"truncated", true},
              {"original_bytes", original},
              {"limit_bytes", kLargeJsonLimit},
              {"preview", text::lossy_utf8(std::move(compact))}};
}

// ---------------------------------------------------------------- redaction

bool should_redact_key(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "env", "apikey", "api_key", "headers", "access_key", "secret_key", "authorization", "aws_access_key_id",
      "aws_secret_access_key"};
  const std::string lower = ascii_lower(key);
  for (auto name : kNames) {
    if (lower == name) return true;
  }
  return lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

json redacted_secret_summary(const json& value) {
  if (value.is_string()) {
    return json{{"chars", code_point_count(value.get_ref<const std::string&>())}, {"redacted", true}};
  }
  if (value.is_array()) return json{{"items", value.size()}, {"redacted", true}};
  if (value.is_object()) return json{{"keys", value.size()}, {"redacted", true}};
  return json{{"redacted", true}};
}

std::string redact_prefixed_secret(std::string_view text, std::string_view prefix, std::string_view replacement) {
  auto is_token_end = [](char32_t c) {
    return text::is_white_space(c) || c == U'"' || c == U'\'' || c == U',' || c == U';' || c == U']' || c == U'}';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(prefix, pos);
    if (found == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, found - pos));
    out.append(replacement);
    std::size_t end = found + prefix.size();
    while (end < text.size()) {
      std::size_t next = end;
      if (is_token_end(text::next_code_point(text, next))) break;
      end = next;
    }
    pos = end;
  }
}

std::string redact_text(std::string_view text) {
  // Nesting past the record layer's limit is not parsed: the redaction and the
  // writer walk a value one call per level, and the text may be anyone's.
  auto parsed = parse_bounded(text);
  if (parsed && (parsed->is_array() || parsed->is_object())) {
    try {
      return redact_value(std::move(*parsed)).dump();
    } catch (const json::exception&) {
      // not writable again: the token rules below on the text as given
    }
  }
  std::string out = redact_prefixed_secret(text, "sk-", "sk-REDACTED");
  out = redact_prefixed_secret(out, "Bearer ", "Bearer REDACTED");
  return redact_prefixed_secret(out, "bearer ", "bearer REDACTED");
}

json redact_value(json value) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (auto& element : value) element = redact_value(std::move(element));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      *it = should_redact_key(it.key()) ? redacted_secret_summary(*it) : redact_value(std::move(*it));
    }
  }
  return value;
}

// ---------------------------------------------------------------- commands

namespace {

using Awaitable = boost::asio::awaitable<Result<void>>;

std::string limit_text(std::size_t n) { return std::to_string(n); }

Awaitable print_redacted(Result<json> data, std::string_view command, json meta_map = json::object()) {
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return print_envelope(redact_value(std::move(*data)), meta_from_map(std::move(meta_map)), command);
}

Awaitable run_single(const HttpClient& client, std::string_view command, std::string path, json (*shape)(const json&)) {
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto data = co_await request_json(client, *env, path, command);
  if (data && shape != nullptr) data = shape(*data);
  co_return co_await print_redacted(std::move(data), command);
}

Awaitable run_overview(const HttpClient& client) {
  constexpr std::string_view command = "diagnose overview";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  static constexpr std::array<std::string_view, 5> kPaths = {
      "/health", "/api/providers", "/api/mcp/servers", "/api/cron/jobs", "/api/conversations?limit=50"};
  std::array<json, 5> answers;
  for (std::size_t i = 0; i < kPaths.size(); ++i) {
    auto answer = co_await request_json(client, *env, kPaths[i], command);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    answers[i] = std::move(*answer);
  }
  json overview{{"health", std::move(answers[0])},
                {"providers", provider_overview(answers[1])},
                {"mcp", mcp_overview(answers[2])},
                {"cron", cron_overview(answers[3])},
                {"running_conversations", running_conversations(answers[4])}};
  co_return co_await print_redacted(std::move(overview), command);
}

Awaitable run_conversations_list(const HttpClient& client) {
  constexpr std::string_view command = "diagnose conversations list";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto payload = co_await read_optional_stdin_payload(command);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto limit = optional_usize_field(*payload, "limit", 50, 200, command);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  co_return co_await print_redacted(
      co_await request_json(client, *env, "/api/conversations?limit=" + limit_text(*limit), command), command);
}

Awaitable run_conversation(const HttpClient& client, bool messages) {
  const std::string_view command = messages ? "diagnose conversations messages" : "diagnose conversations get";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto payload = co_await read_stdin_payload(command);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  SelectorMeta selectors;
  if (auto resolved = resolve_conversation_selector(*env, command, *payload, selectors); !resolved) {
    co_return std::unexpected(std::move(resolved.error()));
  }
  auto id = required_string_field(*payload, "conversation_id", command);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/conversations/" + encode_path_segment(*id);
  bool errors_only = false;
  if (messages) {
    auto limit = optional_usize_field(*payload, "limit", 30, 200, command);
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    errors_only = is_true(member(*payload, "errors_only"));
    path += "/messages?limit=" + limit_text(*limit) + "&content_mode=compact";
  }
  auto data = co_await request_json(client, *env, path, command);
  if (data) data = messages ? (errors_only ? filter_error_messages(std::move(*data)) : std::move(*data))
                            : conversation_with_hints(std::move(*data));
  co_return co_await print_redacted(std::move(data), command, std::move(selectors).into_map());
}

Awaitable run_teams(const HttpClient& client) {
  constexpr std::string_view command = "diagnose teams summary";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto teams = co_await request_json(client, *env, "/api/teams", command);
  if (!teams) co_return std::unexpected(std::move(teams.error()));
  json out = json::array();
  for (const auto& team : value_items(*teams)) {
    const json* members = member(team, "agents");
    if (members == nullptr) members = member(team, "assistants");
    json summaries = json::array();
    if (members != nullptr && members->is_array()) {
      for (const auto& agent : *members) {
        json state = nullptr;
        const json* conversation = member(agent, "conversation_id");
        if (conversation != nullptr && conversation->is_string()) {
          // A member's conversation that cannot be read leaves its state unknown.
          auto answer = co_await request_json(
              client, *env, "/api/conversations/" + encode_path_segment(conversation->get_ref<const std::string&>()),
              command);
          if (answer) {
            const json* runtime = member(*answer, "runtime");
            if (runtime != nullptr) state = copy_of(*runtime, "state");
          }
        }
        summaries.push_back({{"name", copy_of(agent, "name")},
                             {"role", copy_of(agent, "role")},
                             {"backend", copy_of(agent, "backend")},
                             {"conversation_id", copy_of(agent, "conversation_id")},
                             {"conv_state", std::move(state)}});
      }
    }
    out.push_back({{"id", copy_of(team, "id")}, {"name", copy_of(team, "name")}, {"members", std::move(summaries)}});
  }
  co_return co_await print_redacted(std::move(out), command);
}

Awaitable run_http(const HttpClient& client) {
  constexpr std::string_view command = "diagnose http get";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto payload = co_await read_stdin_payload(command);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto raw = required_string_field(*payload, "path", command);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto path = validate_http_path(*raw, command);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto data = co_await request_json(client, *env, *path, command);
  if (!data) co_return std::unexpected(std::move(data.error()));
  json meta_map{{"path", *path}, {"escape_hatch", true}};
  if (auto reason = optional_string_field(*payload, "reason")) meta_map["reason"] = std::move(*reason);
  co_return print_envelope(truncate_large_json(redact_value(std::move(*data))), meta_from_map(std::move(meta_map)),
                           command);
}

}  // namespace

Result<void> run_context() {
  constexpr std::string_view command = "diagnose context";
  auto env = DiagnoseEnv::from_env(command);
  if (!env) return std::unexpected(std::move(env.error()));
  json log_dir = nullptr;
  const char* raw = std::getenv("KALVEX_LOG_DIR");
  if (agent_env_value("KALVEX_LOG_DIR")) log_dir = std::string(raw);  // shown untrimmed
  json context{{"user_id", env->user_id},
               {"conversation_id", env->conversation_id},
               {"base_url", env->base_url},
               {"log_dir", std::move(log_dir)}};
  return print_envelope(std::move(context), meta_from_map(json::object()), command);
}

boost::asio::awaitable<Result<void>> run(const cli::DiagnoseCommand& command) {
  // One client a run, also for the commands that make no request.
  const HttpClient client = cmd_config::make_client();
  if (const auto* leaf = std::get_if<cli::DiagnoseLeaf>(&command)) {
    switch (*leaf) {
      case cli::DiagnoseLeaf::capabilities:
        co_return print_envelope(diagnose_capabilities::data(), meta_from_map(json::object()),
                                 "diagnose capabilities");
      case cli::DiagnoseLeaf::context:
        co_return run_context();
      case cli::DiagnoseLeaf::health:
        co_return co_await run_single(client, "diagnose health", "/health", nullptr);
      case cli::DiagnoseLeaf::overview:
        co_return co_await run_overview(client);
    }
  }
  if (const auto* conversations = std::get_if<cli::DiagnoseConversationsArgs>(&command)) {
    switch (conversations->command) {
      case cli::DiagnoseConversationsCommand::list:
        co_return co_await run_conversations_list(client);
      case cli::DiagnoseConversationsCommand::get:
        co_return co_await run_conversation(client, false);
      case cli::DiagnoseConversationsCommand::messages:
        co_return co_await run_conversation(client, true);
    }
  }
  if (std::holds_alternative<cli::DiagnoseProvidersArgs>(command)) {
    co_return co_await run_single(client, "diagnose providers summary", "/api/providers", provider_summary);
  }
  if (std::holds_alternative<cli::DiagnoseMcpArgs>(command)) {
    co_return co_await run_single(client, "diagnose mcp summary", "/api/mcp/servers", mcp_summary);
  }
  if (std::holds_alternative<cli::DiagnoseCronArgs>(command)) {
    co_return co_await run_single(client, "diagnose cron summary", "/api/cron/jobs", cron_summary);
  }
  if (std::holds_alternative<cli::DiagnoseTeamsArgs>(command)) co_return co_await run_teams(client);
  if (std::holds_alternative<cli::DiagnoseLogsArgs>(command)) co_return co_await run_logs();
  co_return co_await run_http(client);
}

}  // namespace kalvex::app::cmd_diagnose
