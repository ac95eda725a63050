#pragma once
// The ACP frame log: one structured event per JSON-RPC frame exchanged with
// an agent (direction, method, size, whether it is JSON, the session id and,
// for session updates, the update kind). Payloads are measured, not logged,
// except agent answers that carry an error.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::protocol::frame_log {

struct AcpLogSummary {
  std::optional<std::string> session_id;
  std::optional<std::string> update_kind;
  std::size_t payload_bytes = 0;
  bool payload_json = false;

  static AcpLogSummary from_payload(std::string_view payload);
};

// The text at the first pointer that leads to a string, else at the second.
std::optional<std::string> string_pointer(const json& value, std::string_view first, std::string_view second);

void log_client_request(std::string_view method, std::string_view payload);
void log_agent_response(std::string_view method, std::string_view payload);
void log_client_notify(std::string_view method, std::string_view payload);
void log_agent_notify(std::string_view method, std::string_view payload);
void log_agent_request(std::string_view method, std::string_view payload);
void log_client_response(std::string_view method, std::string_view payload);

// The level of each frame event, so that hot paths can skip rendering a
// payload nobody will see.
kalvex::log::Level client_request_level(std::string_view method);
kalvex::log::Level agent_notify_level(std::string_view method, std::string_view update_kind);
bool would_log(kalvex::log::Level level);

// The wire text of a protocol value.
template <class T>
std::string json_str(const T& value) {
  return kalvex::to_json_text(value);
}

// A result as its JSON text; an error as a readable text (not JSON) naming
// its code, message and data.
std::string json_or_err(const std::expected<json, RpcError>& outcome);

}  // namespace kalvexcore_ai_agent::protocol::frame_log
