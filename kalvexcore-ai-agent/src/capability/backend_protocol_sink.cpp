#include "kalvexcore-ai-agent/capability/backend_protocol_sink.hpp"

#include <algorithm>
#include <mutex>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::capability {

namespace {

constexpr std::string_view kProtocolSinkTarget = "kalvexcore_ai_agent::capability::backend_protocol_sink";

using protocol::AgentStreamEvent;
using Kind = protocol::AgentStreamEventKind;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

void ConfirmationList::push(kalvex::Confirmation confirmation) {
  std::unique_lock lock(mu_);
  items_.push_back(std::move(confirmation));
}

void ConfirmationList::remove_call(const std::string& call_id) {
  std::unique_lock lock(mu_);
  std::erase_if(items_, [&](const kalvex::Confirmation& c) { return c.call_id == call_id; });
}

void ConfirmationList::clear() {
  std::unique_lock lock(mu_);
  items_.clear();
}

std::vector<kalvex::Confirmation> ConfirmationList::snapshot() const {
  std::shared_lock lock(mu_);
  return items_;
}

std::vector<kalvex::ConfirmationOption> default_confirmation_options() {
  return {
      kalvex::ConfirmationOption{"messages.confirmation.yesAllowOnce", "proceed_once", std::nullopt},
      kalvex::ConfirmationOption{"messages.confirmation.yesAllowAlways", "proceed_always", std::nullopt},
      kalvex::ConfirmationOption{"messages.confirmation.no", "cancel", std::nullopt},
  };
}

kalvex::Confirmation confirmation_for(const kalvex_protocol::ApprovalRequested& request) {
  kalvex::Confirmation c;
  c.id = kalvex::id::generate_id();
  c.call_id = request.tool_use_id;
  if (request.more_tools.empty()) {
    const std::string category(kalvex::enum_text(request.tool.category));
    c.title = category + " wants to use: " + request.tool.name;
    c.command_type = category;
    c.action = request.tool.name;
    c.description = request.tool.description;
  } else {
    std::vector<const kalvex_protocol::ToolInfo*> tools{&request.tool};
    for (const auto& t : request.more_tools) tools.push_back(&t);
    std::vector<std::string> names;
    std::vector<std::string> lines;
    for (const auto* t : tools) {
      names.push_back(t->name);
      const std::string_view description = kalvex::text::trim(t->description);
      lines.emplace_back(description.empty() ? std::string_view(t->name) : description);
    }
    std::vector<std::string> ids{request.tool_use_id};
    ids.insert(ids.end(), request.more_tool_use_ids.begin(), request.more_tool_use_ids.end());
    c.title = std::to_string(tools.size()) + " tools want to use: " + join(names, ", ");
    c.description = join(lines, "\n");
    c.action = join(ids, ", ");
    c.command_type = "batch";
  }
  c.options = default_confirmation_options();
  return c;
}

std::error_code BackendProtocolSink::emit(const kalvex_protocol::ProtocolEvent& event) {
  if (const auto* request = std::get_if<kalvex_protocol::ApprovalRequested>(&event)) {
    kalvex::Confirmation confirmation = confirmation_for(*request);
    confirmations_->push(confirmation);
    runtime_.emit(AgentStreamEvent::make<Kind::AcpPermission>(protocol::AcpPermissionEventData{std::move(confirmation)}));
    kalvex::log::debug(kProtocolSinkTarget, "BackendProtocolSink: emitted AcpPermission(Confirmation) event",
                       {{"call_id", request->tool_use_id}, {"tool_name", request->tool.name}});
  } else if (const auto* denied = std::get_if<kalvex_protocol::ToolDenied>(&event)) {
    confirmations_->remove_call(denied->tool_use_id);
    protocol::ToolCallEventData data;
    data.call_id = denied->tool_use_id;
    data.name = "cancelled: " + denied->denial_text;
    data.args = nullptr;
    data.status = protocol::ToolCallStatus::Error;
    runtime_.emit(AgentStreamEvent::make<Kind::ToolCall>(std::move(data)));
  }
  return {};
}

}  // namespace kalvexcore_ai_agent::capability
