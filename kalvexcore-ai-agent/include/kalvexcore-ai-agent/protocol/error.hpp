#pragma once
// AcpError: the one failure type of an ACP agent process and of the
// connection to it, and CloseReason: why an agent process was closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_ai_agent::protocol {

using kalvex::json;

// A JSON-RPC error object as an agent answers it.
struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json> data;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

class AcpError {
 public:
  enum class Kind {
    SpawnFailed,
    StartupCrash,
    Disconnected,
    AuthRequired,
    ProtocolParseError,
    InvalidRequest,
    SessionNotFound,
    ResourceNotFound,
    MethodNotFound,
    InvalidParams,
    AgentInternal,
    OtherProtocolError,
    NotConnected,
    InitTimeout,
  };

  static AcpError spawn_failed(std::string message);
  static AcpError startup_crash(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                std::string stderr_text);
  static AcpError disconnected(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                               std::string stderr_text);
  static AcpError auth_required();
  static AcpError protocol_parse_error(std::string message);
  static AcpError invalid_request(std::string message);
  static AcpError session_not_found(std::string session_id);
  static AcpError resource_not_found(std::optional<std::string> resource, std::string message);
  static AcpError method_not_found(std::string method);
  static AcpError invalid_params(std::string message);
  static AcpError agent_internal(std::string message, std::int32_t code, std::optional<json> data);
  static AcpError other_protocol_error(std::int32_t code, std::string message, std::optional<json> data);
  static AcpError not_connected();
  static AcpError init_timeout(std::uint64_t timeout_secs);

  // The agent's answer to a request of `method` turned into its kind.
  static AcpError from_sdk(const RpcError& error, std::string_view method);

  Kind kind() const { return kind_; }
  // SpawnFailed, ProtocolParseError, InvalidRequest, ResourceNotFound,
  // InvalidParams, AgentInternal, OtherProtocolError.
  const std::string& message() const { return message_; }
  // StartupCrash, Disconnected.
  const std::optional<std::int32_t>& exit_code() const { return exit_code_; }
  const std::optional<std::string>& signal() const { return signal_; }
  const std::string& stderr_text() const { return stderr_; }
  const std::string& session_id() const { return session_id_; }        // SessionNotFound
  const std::optional<std::string>& resource() const { return resource_; }  // ResourceNotFound
  const std::string& method() const { return method_; }                // MethodNotFound
  std::int32_t code() const { return code_; }                          // AgentInternal, OtherProtocolError
  const std::optional<json>& data() const { return data_; }            // AgentInternal, OtherProtocolError
  std::uint64_t timeout_secs() const { return timeout_secs_; }         // InitTimeout

  // The display text; the captured standard error is never part of it.
  std::string to_string() const;

  friend bool operator==(const AcpError&, const AcpError&) = default;

 private:
  explicit AcpError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::string> signal_;
  std::string stderr_;
  std::string session_id_;
  std::optional<std::string> resource_;
  std::string method_;
  std::int32_t code_ = 0;
  std::optional<json> data_;
  std::uint64_t timeout_secs_ = 0;
};

// The session identifier named in an error text ("Session not found: X",
// "Session X not found").
std::optional<std::string> extract_session_sid_from_text(std::string_view text);
// Not empty and free of Unicode white space.
bool is_session_like_id(std::string_view text);
// The "uri" of an error's data (an object, or a string holding one).
std::optional<std::string> extract_resource_not_found(const std::optional<json>& data);

// " (exit code 1, SIGKILL)", " (exit code 1)", " (SIGKILL)" or "".
std::string exit_suffix(const std::optional<std::int32_t>& exit_code, const std::optional<std::string>& signal);

class CloseReason {
 public:
  enum class Kind { Cancelled, Killed, ProcessExited, Other };

  static CloseReason cancelled();
  static CloseReason killed(std::optional<kalvex::AgentKillReason> reason);
  static CloseReason process_exited(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                    std::string stderr_text);
  static CloseReason other(std::string message);

  Kind kind() const { return kind_; }
  std::string user_facing_message() const;

  friend bool operator==(const CloseReason&, const CloseReason&) = default;

 private:
  explicit CloseReason(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<kalvex::AgentKillReason> reason_;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::string> signal_;
  std::string text_;  // stderr of ProcessExited, message of Other
};

}  // namespace kalvexcore_ai_agent::protocol
