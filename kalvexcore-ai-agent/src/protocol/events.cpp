#include "kalvexcore-ai-agent/protocol/events.hpp"

#include <array>

namespace kalvexcore_ai_agent::protocol {

KALVEX_RECORD_FIELDS(StartEventData) { f.field(&R::session_id, "session_id").null_when_absent(); }

KALVEX_RECORD_FIELDS(TextEventData) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(TipsEventData) {
  f.field(&R::content, "content");
  f.field(&R::type, "type");
  f.field(&R::code, "code");
  f.field(&R::params, "params");
}

KALVEX_RECORD_FIELDS(ToolCallEventData) {
  f.field(&R::call_id, "call_id");
  f.field(&R::name, "name");
  f.field(&R::args, "args");
  f.field(&R::status, "status");
  f.field(&R::input, "input");
  f.field(&R::output, "output");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(AcpToolCallTextBlock) {
  f.field(&R::type, "type");
  f.field(&R::text, "text");
}

KALVEX_RECORD_FIELDS(AcpToolCallContentText) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(AcpToolCallContentDiff) {
  f.field(&R::path, "path");
  f.field(&R::old_text, "old_text");
  f.field(&R::new_text, "new_text");
}

KALVEX_RECORD_FIELDS(AcpToolCallLocationItem) { f.field(&R::path, "path"); }

KALVEX_RECORD_FIELDS(AcpToolCallUpdateData) {
  f.field(&R::session_update, "sessionUpdate");
  f.field(&R::tool_call_id, "tool_call_id");
  f.field(&R::status, "status");
  f.field(&R::title, "title");
  f.field(&R::kind, "kind");
  f.field(&R::raw_input, "rawInput");
  f.field(&R::raw_output, "rawOutput");
  f.field(&R::content, "content");
  f.field(&R::locations, "locations");
}

KALVEX_RECORD_FIELDS(AcpToolCallEventData) {
  f.field(&R::session_id, "session_id");
  f.field(&R::update, "update");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AgentStatusEventData) {
  f.field(&R::backend, "backend");
  f.field(&R::status, "status");
  f.field(&R::agent_name, "agent_name").null_when_absent();
  f.field(&R::session_id, "session_id").null_when_absent();
}

KALVEX_RECORD_FIELDS(ThinkingEventData) {
  f.field(&R::content, "content");
  f.field(&R::subject, "subject").null_when_absent();
  f.field(&R::duration, "duration").null_when_absent();
  f.field(&R::status, "status").null_when_absent();
}

KALVEX_RECORD_FIELDS(PlanEventData) {
  f.field(&R::session_id, "session_id").null_when_absent();
  f.field(&R::entries, "entries");
}

KALVEX_RECORD_FIELDS(AcpPermissionToolCall) {
  f.field(&R::tool_call_id, "tool_call_id");
  f.field(&R::status, "status");
  f.field(&R::title, "title");
  f.field(&R::kind, "kind");
  f.field(&R::raw_input, "raw_input");
  f.field(&R::raw_output, "raw_output");
  f.field(&R::content, "content");
  f.field(&R::locations, "locations");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AcpPermissionOptionData) {
  f.field(&R::option_id, "option_id");
  f.field(&R::name, "name");
  f.field(&R::kind, "kind");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AcpPermissionRequestData) {
  f.field(&R::session_id, "session_id");
  f.field(&R::tool_call, "tool_call");
  f.field(&R::options, "options");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SkillSuggestEventData) {
  f.field(&R::cron_job_id, "cron_job_id").null_when_absent();
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::skill_content, "skill_content").null_when_absent();
}

KALVEX_RECORD_FIELDS(CronTriggerEventData) {
  f.field(&R::cron_job_id, "cron_job_id");
  f.field(&R::cron_job_name, "cron_job_name");
  f.field(&R::triggered_at, "triggered_at");
}

KALVEX_RECORD_FIELDS(AvailableCommandsEventData) { f.field(&R::commands, "commands"); }

KALVEX_RECORD_FIELDS(FinishEventData) { f.field(&R::session_id, "session_id").null_when_absent(); }

KALVEX_RECORD_FIELDS(SessionAssignedEventData) { f.field(&R::session_id, "session_id"); }

kalvex::Confirmation AcpPermissionRequestData::to_confirmation() const {
  kalvex::Confirmation c;
  c.id = tool_call.tool_call_id;
  c.call_id = tool_call.tool_call_id;
  c.title = tool_call.title;
  if (tool_call.raw_input) {
    const json& raw = *tool_call.raw_input;
    const auto it = raw.is_object() ? raw.find("description") : raw.end();
    if (raw.is_object() && it != raw.end() && it->is_string()) {
      c.description = it->get<std::string>();
    } else {
      c.description = kalvex::dump_json(raw);
    }
  }
  if (tool_call.kind) c.command_type = std::string(kalvex::enum_text(*tool_call.kind));
  c.options.reserve(options.size());
  for (const auto& o : options) c.options.push_back(kalvex::ConfirmationOption{o.name, json(o.option_id), std::nullopt});
  return c;
}

kalvex::Confirmation AcpPermissionEventData::confirmation() const {
  if (const auto* c = std::get_if<kalvex::Confirmation>(&form)) return *c;
  return std::get<AcpPermissionRequestData>(form).to_confirmation();
}

json AgentStreamEvent::to_json() const { return kalvex::to_json_value(*this); }

}  // namespace kalvexcore_ai_agent::protocol

namespace kalvex::record {

namespace proto = kalvexcore_ai_agent::protocol;

void Codec<proto::AcpPermissionEventData>::write(const proto::AcpPermissionEventData& v, std::string& out) {
  std::visit([&](const auto& form) { append_json_text(form, out); }, v.form);
}
void Codec<proto::AcpPermissionEventData>::to_value(const proto::AcpPermissionEventData& v, json& out) {
  std::visit([&](const auto& form) { out = to_json_value(form); }, v.form);
}

void Codec<proto::AgentStreamEvent>::to_value(const proto::AgentStreamEvent& v, json& out) {
  out = json::object();
  auto& obj = out.get_ref<json::object_t&>();
  json& data = obj["data"];
  std::visit([&](const auto& payload) { data = to_json_value(payload); }, v.data());
  obj["type"] = std::string(v.type_name());
}

void Codec<proto::AgentStreamEvent>::write(const proto::AgentStreamEvent& v, std::string& out) {
  json value;
  to_value(v, value);
  out += dump_json(value);
}

}  // namespace kalvex::record
