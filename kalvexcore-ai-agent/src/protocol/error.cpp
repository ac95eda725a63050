#include "kalvexcore-ai-agent/protocol/error.hpp"

#include <array>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace {

// JSON-RPC codes with a fixed meaning in the protocol.
constexpr std::int32_t kParseError = -32700;
constexpr std::int32_t kInvalidRequest = -32600;
constexpr std::int32_t kMethodNotFound = -32601;
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kInternalError = -32603;
constexpr std::int32_t kAuthRequired = -32000;
constexpr std::int32_t kSessionGone = -32001;
constexpr std::int32_t kResourceNotFound = -32002;

// Messages that only repeat the code's generic name.
constexpr std::array<std::string_view, 5> kGenericRpcMessages{"parse error", "invalid params", "internal error",
                                                              "invalid request", "method not found"};

bool is_generic_rpc_message(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  const std::string lower = detail::ascii_lower(trimmed);
  for (auto g : kGenericRpcMessages) {
    if (lower == g) return true;
  }
  return false;
}

std::string data_suffix(const std::optional<json>& data) {
  if (!data) return {};
  return " (" + kalvex::dump_json(*data) + ")";
}

const std::string* member_string(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The data as an object: itself, or the object a string of it holds.
std::optional<json> data_object(const std::optional<json>& data) {
  if (!data) return std::nullopt;
  if (data->is_object()) return *data;
  if (data->is_string()) {
    auto parsed = kalvex::parse_json(data->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return std::nullopt;
}

}  // namespace

AcpError AcpError::spawn_failed(std::string message) {
  AcpError e(Kind::SpawnFailed);
  e.message_ = std::move(message);
  return e;
}
AcpError AcpError::startup_crash(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                 std::string stderr_text) {
  AcpError e(Kind::StartupCrash);
  e.exit_code_ = exit_code;
  e.signal_ = std::move(signal);
  e.stderr_ = std::move(stderr_text);
  return e;
}
AcpError AcpError::disconnected(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                std::string stderr_text) {
  AcpError e(Kind::Disconnected);
  e.exit_code_ = exit_code;
  e.signal_ = std::move(signal);
  e.stderr_ = std::move(stderr_text);
  return e;
}
AcpError AcpError::auth_required() { return AcpError(Kind::AuthRequired); }
AcpError AcpError::protocol_parse_error(std::string message) {
  AcpError e(Kind::ProtocolParseError);
  e.message_ = std::move(message);
  return e;
}
AcpError AcpError::invalid_request(std::string message) {
  AcpError e(Kind::InvalidRequest);
  e.message_ = std::move(message);
  return e;
}
AcpError AcpError::session_not_found(std::string session_id) {
  AcpError e(Kind::SessionNotFound);
  e.session_id_ = std::move(session_id);
  return e;
}
AcpError AcpError::resource_not_found(std::optional<std::string> resource, std::string message) {
  AcpError e(Kind::ResourceNotFound);
  e.resource_ = std::move(resource);
  e.message_ = std::move(message);
  return e;
}
AcpError AcpError::method_not_found(std::string method) {
  AcpError e(Kind::MethodNotFound);
  e.method_ = std::move(method);
  return e;
}
AcpError AcpError::invalid_params(std::string message) {
  AcpError e(Kind::InvalidParams);
  e.message_ = std::move(message);
  return e;
}
AcpError AcpError::agent_internal(std::string message, std::int32_t code, std::optional<json> data) {
  AcpError e(Kind::AgentInternal);
  e.message_ = std::move(message);
  e.code_ = code;
  e.data_ = std::move(data);
  return e;
}
AcpError AcpError::other_protocol_error(std::int32_t code, std::string message, std::optional<json> data) {
  AcpError e(Kind::OtherProtocolError);
  e.code_ = code;
  e.message_ = std::move(message);
  e.data_ = std::move(data);
  return e;
}
AcpError AcpError::not_connected() { return AcpError(Kind::NotConnected); }
AcpError AcpError::init_timeout(std::uint64_t timeout_secs) {
  AcpError e(Kind::InitTimeout);
  e.timeout_secs_ = timeout_secs;
  return e;
}

std::string exit_suffix(const std::optional<std::int32_t>& exit_code, const std::optional<std::string>& signal) {
  if (exit_code && signal) return " (exit code " + std::to_string(*exit_code) + ", " + *signal + ")";
  if (exit_code) return " (exit code " + std::to_string(*exit_code) + ")";
  if (signal) return " (" + *signal + ")";
  return {};
}

std::string AcpError::to_string() const {
  switch (kind_) {
    case Kind::SpawnFailed: return "Failed to spawn agent process: " + message_;
    case Kind::StartupCrash:
      return "Engine process exited before initialize handshake completed" + exit_suffix(exit_code_, signal_);
    case Kind::Disconnected: return "Agent process disconnected" + exit_suffix(exit_code_, signal_);
    case Kind::AuthRequired: return "Authentication required";
    case Kind::ProtocolParseError: return "Agent protocol parse error: " + message_;
    case Kind::InvalidRequest: return "Engine rejected an invalid protocol request: " + message_;
    case Kind::SessionNotFound: return "Session not found: " + session_id_;
    case Kind::ResourceNotFound:
      if (resource_) return "Agent resource not found: " + *resource_ + " (" + message_ + ")";
      return "Agent resource not found: " + message_;
    case Kind::MethodNotFound: return "Method not supported: " + method_;
    case Kind::InvalidParams: return "Invalid parameters: " + message_;
    case Kind::AgentInternal: {
      const auto trimmed = kalvex::text::trim(message_);
      std::string text = is_generic_rpc_message(trimmed)
                             ? "Engine internal error (code " + std::to_string(code_) + ")"
                             : std::string(trimmed);
      return text + data_suffix(data_);
    }
    case Kind::OtherProtocolError:
      return "Engine protocol error (code " + std::to_string(code_) + "): " + message_ + data_suffix(data_);
    case Kind::NotConnected: return "ACP protocol not connected";
    case Kind::InitTimeout: return "Initialize handshake timed out after " + std::to_string(timeout_secs_) + "s";
  }
  return {};
}

bool is_session_like_id(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (kalvex::text::is_white_space(kalvex::text::next_code_point(text, i))) return false;
  }
  return true;
}

std::optional<std::string> extract_session_sid_from_text(std::string_view text) {
  constexpr std::string_view kPrefix = "Session not found: ";
  std::string_view candidate;
  if (text.starts_with(kPrefix)) {
    candidate = text.substr(kPrefix.size());
  } else {
    const auto start = text.find("Session ");
    if (start == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(start + 8);
    const auto end = rest.find(" not found");
    if (end == std::string_view::npos) return std::nullopt;
    candidate = rest.substr(0, end);
  }
  candidate = kalvex::text::trim(candidate);
  if (!is_session_like_id(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string> extract_resource_not_found(const std::optional<json>& data) {
  if (!data) return std::nullopt;
  if (!data->is_object() && !data->is_string()) return std::nullopt;
  auto object = data_object(data);
  if (!object) return std::nullopt;
  if (const auto* uri = member_string(*object, "uri")) return *uri;
  return std::nullopt;
}

AcpError AcpError::from_sdk(const RpcError& error, std::string_view method) {
  const std::string& message = error.message;
  std::optional<std::string> sid;
  if (auto object = data_object(error.data)) {
    for (std::string_view key : {"error", "details"}) {
      const auto* text = member_string(*object, key);
      if (!text) continue;
      if (auto found = extract_session_sid_from_text(*text)) {
        sid = std::move(found);
        break;
      }
    }
  }
  if (!sid) sid = extract_session_sid_from_text(message);

  std::string search = message;
  if (error.data && error.data->is_object()) {
    for (std::string_view key : {"error", "details", "message"}) {
      if (const auto* text = member_string(*error.data, key)) {
        search += '\n';
        search += *text;
      }
    }
  }
  // Lowercasing beyond ASCII cannot produce the letters of the phrase sought.
  if (!sid && detail::ascii_lower(search).find("no previous session") != std::string::npos) sid = std::string(method);

  switch (error.code) {
    case kParseError: return protocol_parse_error(message);
    case kInvalidRequest: return invalid_request(message);
    case kMethodNotFound: return method_not_found(std::string(method));
    case kInvalidParams: return sid ? session_not_found(std::move(*sid)) : invalid_params(message);
    case kInternalError: return sid ? session_not_found(std::move(*sid)) : agent_internal(message, error.code, error.data);
    case kAuthRequired: return auth_required();
    case kResourceNotFound: {
      if (sid) return session_not_found(std::move(*sid));
      auto resource = extract_resource_not_found(error.data);
      if (!resource && method == "session/load") return session_not_found("session/load");
      return resource_not_found(std::move(resource), message);
    }
    case kSessionGone: return session_not_found(std::string(method));
    default:
      return sid ? session_not_found(std::move(*sid)) : other_protocol_error(error.code, message, error.data);
  }
}

CloseReason CloseReason::cancelled() { return CloseReason(Kind::Cancelled); }
CloseReason CloseReason::killed(std::optional<kalvex::AgentKillReason> reason) {
  CloseReason r(Kind::Killed);
  r.reason_ = reason;
  return r;
}
CloseReason CloseReason::process_exited(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                        std::string stderr_text) {
  CloseReason r(Kind::ProcessExited);
  r.exit_code_ = exit_code;
  r.signal_ = std::move(signal);
  r.text_ = std::move(stderr_text);
  return r;
}
CloseReason CloseReason::other(std::string message) {
  CloseReason r(Kind::Other);
  r.text_ = std::move(message);
  return r;
}

std::string CloseReason::user_facing_message() const {
  using R = kalvex::AgentKillReason;
  switch (kind_) {
    case Kind::Cancelled: return "Conversation cancelled";
    case Kind::Killed:
      if (!reason_) return "Engine killed";
      switch (*reason_) {
        case R::IdleTimeout: return "Engine killed: idle timeout";
        case R::AgentErrorRecovery: return "Engine killed: error recovery";
        case R::TeamMcpRebuild: return "Engine killed: team MCP rebuild";
        case R::TeamDeleted: return "Engine killed: team deleted";
        case R::ConversationDeleted: return "Engine killed: conversation deleted";
        case R::UserCancelTimeout: return "Conversation cancelled; engine restarted";
        case R::RuntimeCapabilityChanged: return "Engine killed: runtime capability changed";
        case R::ProviderCredentialChanged: return "Engine restarted with updated provider credentials";
      }
      return "Engine killed";
    case Kind::ProcessExited:
      if (text_.empty()) return "Engine process exited" + exit_suffix(exit_code_, signal_);
      return "Engine process exited" + exit_suffix(exit_code_, signal_) + ": " + text_;
    case Kind::Other: return text_;
  }
  return {};
}

}  // namespace kalvexcore_ai_agent::protocol
