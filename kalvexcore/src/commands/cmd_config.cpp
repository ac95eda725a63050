// The frame every config command runs on: environment, requests, the
// envelope, failures, redaction, standard input, selectors and meta.
#include "kalvexcore/cmd_config.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore/json_output.hpp"

namespace kalvex::app {
namespace {

void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string failure_line(std::string_view code, std::string_view command,
                         const std::map<std::string, std::string>& fields, std::string_view message) {
  std::string out(code);
  out += " command=";
  append_quoted(out, command);
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    append_quoted(out, value);
  }
  out += ": ";
  out += message;
  return out;
}

bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> agent_env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_utf8(raw)) return std::nullopt;
  const std::string_view value = text::trim(raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::expected<AgentEnv, const char*> read_agent_env() {
  AgentEnv env;
  for (auto [name, slot] : {std::pair{"KALVEX_BASE_URL", &env.base_url},
                            std::pair{"KALVEX_CONVERSATION_ID", &env.conversation_id},
                            std::pair{"KALVEX_USER_ID", &env.user_id}}) {
    auto value = agent_env_value(name);
    if (!value) return std::unexpected(name);
    *slot = std::move(*value);
  }
  while (!env.base_url.empty() && env.base_url.back() == '/') env.base_url.pop_back();
  return env;
}

std::optional<json> unwrap_api_envelope(json value) {
  if (value.is_object()) {
    const auto success = value.find("success");
    if (success != value.end() && success->is_boolean()) {
      if (!success->get<bool>()) return std::nullopt;
      const auto data = value.find("data");
      return data == value.end() ? json(nullptr) : std::move(*data);
    }
  }
  return value;
}

boost::asio::awaitable<std::optional<std::string>> read_stdin_text() {
  co_return co_await kalvex::blocking([]() -> std::optional<std::string> {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return text;
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
  });
}

}  // namespace kalvex::app

namespace kalvex::app::cmd_config {
namespace {

constexpr std::string_view kTarget = "kalvexcore::commands::cmd_config";

ConfigError config_error(ConfigErrorCode code, std::string_view command, std::string_view message) {
  return ConfigError{code, std::string(command), message, {}};
}

ConfigError stdin_error(ConfigErrorCode code, std::string_view command, std::string_view message) {
  return config_error(code, command, message).field("field", "stdin");
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view code_text(ConfigErrorCode code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "CONFIG_ENV_MISSING",          "CONFIG_CONTEXT_ASSISTANT_MISSING", "CONFIG_PAYLOAD_MISSING",
      "CONFIG_PAYLOAD_INVALID",      "CONFIG_HTTP_REQUEST_FAILED",       "CONFIG_HTTP_STATUS_ERROR",
      "CONFIG_RESPONSE_READ_FAILED", "CONFIG_RESPONSE_JSON_INVALID",     "CONFIG_STDOUT_WRITE_FAILED"};
  return kTexts[static_cast<std::size_t>(code)];
}

int exit_status(ConfigErrorCode code) {
  switch (code) {
    case ConfigErrorCode::EnvMissing:
    case ConfigErrorCode::ContextAssistantMissing:
    case ConfigErrorCode::PayloadMissing:
    case ConfigErrorCode::PayloadInvalid:
      return 2;
    case ConfigErrorCode::HttpRequestFailed:
    case ConfigErrorCode::HttpStatusError:
      return 3;
    case ConfigErrorCode::ResponseReadFailed:
    case ConfigErrorCode::ResponseJsonInvalid:
    case ConfigErrorCode::StdoutWriteFailed:
      return 1;
  }
  return 1;
}

ConfigError ConfigError::field(std::string key, std::string value) && {
  fields.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string ConfigError::stderr_line() const { return failure_line(code_text(code), command, fields, message); }

void ConfigError::log_failure() const {
  log::warn(kTarget, "config CLI command failed", {{"code", code_text(code)}, {"command", command}});
}

Result<std::string> required_env(std::string_view command, const char* name) {
  if (auto value = agent_env_value(name)) return std::move(*value);
  return std::unexpected(
      config_error(ConfigErrorCode::EnvMissing, command, "missing required environment variable").field("field", name));
}

Result<ConfigEnv> ConfigEnv::from_env(std::string_view command) {
  auto env = read_agent_env();
  if (!env) {
    return std::unexpected(config_error(ConfigErrorCode::EnvMissing, command, "missing required environment variable")
                               .field("field", env.error()));
  }
  ConfigEnv out;
  static_cast<AgentEnv&>(out) = std::move(*env);
  return out;
}

HttpClient make_client() {
  kalvexcore_runtime::http_client::ClientSettings settings;
  settings.path_as_is = true;
  return HttpClient(std::move(settings));
}

boost::asio::awaitable<Result<json>> request_json(const HttpClient& client, const ConfigEnv& env,
                                                  std::string_view command, std::string_view method,
                                                  std::string_view path, std::optional<json> body) {
  const std::string cmd(command);
  const std::string meth(method);
  const std::string route(path);
  auto failed_request = [&] {
    log::warn(kTarget, "config CLI backend request failed", {{"command", cmd}, {"method", meth}, {"path", route}});
    return std::unexpected(
        config_error(ConfigErrorCode::HttpRequestFailed, command, "failed to call Kalvex backend").field("path", route));
  };
  // The client sends header values as given; a line break would start a
  // header of the caller's choosing.
  if (!valid_header_value(env.conversation_id) || !valid_header_value(env.user_id)) co_return failed_request();

  kalvexcore_runtime::http_client::Request request;
  request.method = meth;
  request.url = env.base_url + route;
  request.headers = {{"content-type", "application/json"},
                     {"x-kalvexcore-conversation-id", env.conversation_id},
                     {"x-kalvexcore-user-id", env.user_id}};
  if (body) request.body = body->dump();
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return failed_request();
  const int status = sent->status();
  auto text = co_await sent->read_to_end(std::numeric_limits<std::size_t>::max());
  if (!text) {
    co_return std::unexpected(
        config_error(ConfigErrorCode::ResponseReadFailed, command, "failed to read Kalvex backend response")
            .field("path", route));
  }
  if (!is_success_status(status)) {
    log::warn(kTarget, "config CLI backend returned error status",
              {{"command", cmd}, {"method", meth}, {"path", route}, {"status", status}});
    co_return std::unexpected(
        config_error(ConfigErrorCode::HttpStatusError, command, "Kalvex backend returned an error status")
            .field("path", route)
            .field("status", std::to_string(status)));
  }
  json value = nullptr;
  if (!text::is_blank(*text)) {
    value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) {
      log::warn(kTarget, "config CLI backend returned invalid JSON",
                {{"command", cmd}, {"method", meth}, {"path", route}, {"status", status}});
      co_return std::unexpected(
          config_error(ConfigErrorCode::ResponseJsonInvalid, command, "Kalvex backend returned invalid JSON")
              .field("path", route));
    }
  }
  if (meth == "GET") {
    log::debug(kTarget, "config CLI backend read succeeded",
               {{"command", cmd}, {"method", meth}, {"path", route}, {"status", status}});
  } else {
    log::info(kTarget, "config CLI backend write/probe succeeded",
              {{"command", cmd}, {"method", meth}, {"path", route}, {"status", status}});
  }
  co_return extract_api_data(std::move(value), command);
}

Result<json> extract_api_data(json value, std::string_view command) {
  if (auto data = unwrap_api_envelope(std::move(value))) return std::move(*data);
  return std::unexpected(
      config_error(ConfigErrorCode::HttpStatusError, command, "Kalvex backend returned an unsuccessful response"));
}

Result<void> print_envelope(json data, json meta, std::string_view command) {
  const json envelope{{"data", std::move(data)}, {"meta", std::move(meta)}, {"success", true}};
  switch (print_json_outcome(envelope)) {
    case PrintOutcome::printed:
      return {};
    case PrintOutcome::render_failed:
      return std::unexpected(
          config_error(ConfigErrorCode::StdoutWriteFailed, command, "failed to serialize JSON output"));
    case PrintOutcome::write_failed:
      break;
  }
  return std::unexpected(config_error(ConfigErrorCode::StdoutWriteFailed, command, "failed to write JSON output"));
}

bool should_redact_meta_key(std::string_view key) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "env",         "rules",          "prompt",        "prompts",          "content",
      "headers",     "api_key",        "access_key",    "secret_key",       "recommended",
      "prompts_i18n", "authorization", "recommended_i18n", "aws_access_key_id", "aws_secret_access_key"};
  const std::string lower = ascii_lower(key);
  for (auto name : kNames) {
    if (lower == name) return true;
  }
  return lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("password") != std::string::npos;
}

json redact_meta_value(json value) {
  if (value.is_array()) {
    for (auto& element : value) element = redact_meta_value(std::move(element));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      *it = should_redact_meta_key(it.key()) ? redacted_content_summary(std::move(*it))
                                             : redact_meta_value(std::move(*it));
    }
  }
  return value;
}

json redacted_content_summary(json value) {
  if (value.is_string()) return json{{"chars", scalar_count(value.get_ref<const std::string&>())}, {"redacted", true}};
  // Strings anywhere below a redacted key are secrets or texts as much as
  // its own value would be: an "env" map's values, a "prompts" list.
  if (value.is_array()) {
    for (auto& element : value) element = redacted_content_summary(std::move(element));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) *it = redacted_content_summary(std::move(*it));
  }
  return value;
}

boost::asio::awaitable<Result<json>> read_stdin_payload(std::string_view command) {
  const auto read = co_await read_stdin_text();
  if (!read || !text::is_utf8(*read)) {
    co_return std::unexpected(
        stdin_error(ConfigErrorCode::PayloadInvalid, command, "failed to read JSON payload from stdin"));
  }
  if (text::is_blank(*read)) {
    co_return std::unexpected(stdin_error(ConfigErrorCode::PayloadMissing, command, "JSON payload is required on stdin"));
  }
  json value = json::parse(*read, nullptr, false);
  if (value.is_discarded()) {
    co_return std::unexpected(stdin_error(ConfigErrorCode::PayloadInvalid, command, "invalid JSON payload on stdin"));
  }
  co_return value;
}

std::optional<std::string> optional_string_field(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const std::string_view value = text::trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Result<std::string> required_string_field(const json& payload, std::string_view key, std::string_view command) {
  if (auto value = optional_string_field(payload, key)) return std::move(*value);
  return std::unexpected(
      config_error(ConfigErrorCode::PayloadInvalid, command, "missing required field").field("field", std::string(key)));
}

std::optional<std::string> take_optional_string_field(json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto value = optional_string_field(payload, key);
  payload.erase(std::string(key));
  return value;
}

Result<std::string> take_required_string_field(json& payload, std::string_view key, std::string_view command) {
  if (!payload.is_object()) {
    return std::unexpected(stdin_error(ConfigErrorCode::PayloadInvalid, command, "JSON payload must be an object"));
  }
  if (auto value = take_optional_string_field(payload, key)) return std::move(*value);
  return std::unexpected(
      config_error(ConfigErrorCode::PayloadInvalid, command, "missing required field").field("field", std::string(key)));
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  return kalvex::http::percent_encode(text, space_as_plus);
}

std::string IdRoute::path(std::string_view id) const {
  std::string out(collection);
  out += '/';
  out += percent_encode(id, false);
  out += suffix;
  return out;
}

void SelectorMeta::insert(std::string key, std::string value) { resolved_[std::move(key)] = std::move(value); }

json SelectorMeta::into_map() && {
  if (resolved_.empty()) return json::object();
  return json{{"resolved_selectors", std::move(resolved_)}};
}

json meta_from_map(json map) {
  json out{{"schema_version", 1}};
  if (map.is_object()) {
    for (auto it = map.begin(); it != map.end(); ++it) out[it.key()] = std::move(*it);
  }
  return out;
}

json readback_meta(json map, json before, json after) {
  if (!map.is_object()) map = json::object();
  map["before"] = redact_meta_value(std::move(before));
  map["after"] = redact_meta_value(std::move(after));
  return meta_from_map(std::move(map));
}

json meta(std::optional<SelectorMeta> selectors) {
  return meta_from_map(selectors ? std::move(*selectors).into_map() : json::object());
}

boost::asio::awaitable<Result<json>> fetch_current_conversation(const HttpClient& client, const ConfigEnv& env,
                                                                std::string_view command) {
  co_return co_await request_json(client, env, command, "GET",
                                  "/api/conversations/" + percent_encode(env.conversation_id, false), std::nullopt);
}

namespace {

boost::asio::awaitable<Result<std::string>> resolve_current_assistant_id(const HttpClient& client, const ConfigEnv& env,
                                                                         std::string_view command) {
  auto conversation = co_await fetch_current_conversation(client, env, command);
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  if (conversation->is_object()) {
    const auto assistant = conversation->find("assistant");
    if (assistant != conversation->end() && assistant->is_object()) {
      const auto id = assistant->find("id");
      if (id != assistant->end() && id->is_string() && !text::is_blank(id->get_ref<const std::string&>())) {
        co_return id->get<std::string>();
      }
    }
  }
  co_return std::unexpected(
      config_error(ConfigErrorCode::ContextAssistantMissing, command, "current conversation has no assistant"));
}

bool is_current(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == "current";
}

}  // namespace

boost::asio::awaitable<Result<void>> resolve_top_level_selectors(const HttpClient& client, const ConfigEnv& env,
                                                                 std::string_view command, json& payload,
                                                                 SelectorMeta& selectors) {
  if (!payload.is_object()) {
    co_return std::unexpected(stdin_error(ConfigErrorCode::PayloadInvalid, command, "JSON payload must be an object"));
  }
  if (is_current(payload, "conversation_id")) {
    payload["conversation_id"] = env.conversation_id;
    selectors.insert("conversation_id", env.conversation_id);
  }
  if (is_current(payload, "user_id")) {
    payload["user_id"] = env.user_id;
    selectors.insert("user_id", env.user_id);
  }
  if (is_current(payload, "assistant_id")) {
    auto id = co_await resolve_current_assistant_id(client, env, command);
    if (!id) co_return std::unexpected(std::move(id.error()));
    payload["assistant_id"] = *id;
    selectors.insert("assistant_id", std::move(*id));
  }
  co_return Result<void>{};
}

}  // namespace kalvex::app::cmd_config
