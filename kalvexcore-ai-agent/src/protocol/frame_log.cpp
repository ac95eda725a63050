#include "kalvexcore-ai-agent/protocol/frame_log.hpp"

#include <array>

#include "kalvexcore-common/log_targets.hpp"

namespace kalvexcore_ai_agent::protocol::frame_log {

namespace {

using kalvex::log::Level;
constexpr std::string_view kTarget = kalvex::log::targets::kAcpRpc;

constexpr std::array<std::string_view, 6> kHighVolumeUpdates{"agent_message_chunk", "agent_thought_chunk",
                                                             "user_message_chunk",  "tool_call",
                                                             "tool_call_update",    "plan"};

std::string frame_text(std::string_view arrow, std::string_view method) {
  std::string s = "[ACP] ";
  s += arrow;
  s += " $";
  s += method;
  return s;
}

// Every frame event has the same five fields; agent notifications add the
// update kind and agent answers the error payload.
using ExtraField = std::optional<std::pair<std::string_view, std::string_view>>;

void write_frame(Level level, const std::string& message, std::string_view direction, std::string_view method,
                 const AcpLogSummary& s, ExtraField extra) {
  const std::string session = s.session_id.value_or("none");
  const std::pair<std::string_view, std::string_view> last = extra.value_or(std::pair{"", ""});
  const kalvex::log::Field base[] = {{"direction", direction},
                                     {"method", method},
                                     {"payload_bytes", s.payload_bytes},
                                     {"payload_json", s.payload_json},
                                     {"session_id", session},
                                     {last.first, last.second}};
  if (extra) {
    kalvex::log::write(level, kTarget, message, {base[0], base[1], base[2], base[3], base[4], base[5]});
  } else {
    kalvex::log::write(level, kTarget, message, {base[0], base[1], base[2], base[3], base[4]});
  }
}

bool is_high_volume(std::string_view kind) {
  for (auto k : kHighVolumeUpdates) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> string_pointer(const json& value, std::string_view first, std::string_view second) {
  for (auto p : {first, second}) {
    try {
      const json::json_pointer ptr{std::string(p)};
      if (value.contains(ptr)) {
        const json& found = value.at(ptr);
        if (found.is_string()) return found.get<std::string>();
      }
    } catch (const json::exception&) {
      // A pointer through a non-container: nothing there.
    }
  }
  return std::nullopt;
}

AcpLogSummary AcpLogSummary::from_payload(std::string_view payload) {
  AcpLogSummary s;
  s.payload_bytes = payload.size();
  auto parsed = kalvex::parse_json(payload);
  if (!parsed) return s;
  s.payload_json = true;
  s.session_id = string_pointer(*parsed, "/sessionId", "/session_id");
  s.update_kind = string_pointer(*parsed, "/update/sessionUpdate", "/update/session_update");
  return s;
}

bool would_log(Level level) { return kalvex::log::enabled(level, kTarget); }

Level client_request_level(std::string_view method) { return method == "session/prompt" ? Level::debug : Level::info; }

Level agent_notify_level(std::string_view method, std::string_view update_kind) {
  return method == "session/update" && is_high_volume(update_kind) ? Level::debug : Level::info;
}

void log_client_request(std::string_view method, std::string_view payload) {
  const Level level = client_request_level(method);
  if (!would_log(level)) return;
  write_frame(level, "[ACP] ->", "client_request", method, AcpLogSummary::from_payload(payload), std::nullopt);
}

void log_agent_response(std::string_view method, std::string_view payload) {
  const Level level = client_request_level(method);
  if (!would_log(level)) return;
  const bool has_error = payload.find("\"error\"") != std::string_view::npos;
  write_frame(level, frame_text("<-", method), "agent_response", method, AcpLogSummary::from_payload(payload),
              std::pair{std::string_view("error_payload"), has_error ? payload : std::string_view()});
}

void log_client_notify(std::string_view method, std::string_view payload) {
  if (!would_log(Level::info)) return;
  write_frame(Level::info, frame_text("->", method), "client_notify", method, AcpLogSummary::from_payload(payload),
              std::nullopt);
}

void log_agent_notify(std::string_view method, std::string_view payload) {
  // The level looks only at the camel-case kind; the summary reports either.
  std::string camel_kind;
  if (auto parsed = kalvex::parse_json(payload)) {
    camel_kind = string_pointer(*parsed, "/update/sessionUpdate", "/update/sessionUpdate").value_or("");
  }
  const Level level = agent_notify_level(method, camel_kind);
  if (!would_log(level)) return;
  const auto summary = AcpLogSummary::from_payload(payload);
  write_frame(level, frame_text("<-", method), "agent_notify", method, summary,
              std::pair{std::string_view("session_update_kind"),
                        summary.update_kind ? std::string_view(*summary.update_kind) : std::string_view("none")});
}

void log_agent_request(std::string_view method, std::string_view payload) {
  if (!would_log(Level::info)) return;
  write_frame(Level::info, frame_text("<-", method), "agent_request", method, AcpLogSummary::from_payload(payload),
              std::nullopt);
}

void log_client_response(std::string_view method, std::string_view payload) {
  if (!would_log(Level::info)) return;
  write_frame(Level::info, frame_text("->", method), "client_response", method, AcpLogSummary::from_payload(payload),
              std::nullopt);
}

std::string json_or_err(const std::expected<json, RpcError>& outcome) {
  if (outcome) return kalvex::dump_json(*outcome);
  const auto& e = outcome.error();
  std::string s = "Error { code: " + std::to_string(e.code) + ", message: " + kalvex::dump_json(json(e.message));
  s += ", data: ";
  s += e.data ? "Some(" + kalvex::dump_json(*e.data) + ")" : std::string("None");
  s += " }";
  return s;
}

}  // namespace kalvexcore_ai_agent::protocol::frame_log
