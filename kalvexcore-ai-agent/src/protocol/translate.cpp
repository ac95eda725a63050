#include "kalvexcore-ai-agent/protocol/translate.hpp"

#include <array>

#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace {

using detail::ascii_lower;
using UpdateKind = acp::SessionUpdate::Kind;
using EventKind = AgentStreamEventKind;

// Base64 of PNG, JPEG and RIFF (WebP) files, and image data URLs.
constexpr std::array<std::string_view, 4> kImagePayloadPrefixes{"iVBORw0KGgo", "/9j/", "UklGR", "data:image/"};
constexpr std::size_t kInlineImageLimit = 64 * 1024;  // more than this many bytes is dropped
constexpr std::array<std::string_view, 5> kImageExtensions{".png", ".jpg", ".jpeg", ".webp", ".gif"};

bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (text.ends_with(s)) return true;
  }
  return false;
}

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<json> meta_copy(const acp::Meta& meta) {
  if (!meta) return std::nullopt;
  return meta->value;
}

std::optional<AcpToolCallContentItem> convert_content(const acp::ToolCallContent& item) {
  if (const auto* block = std::get_if<acp::ToolCallContentBlock>(&item.item)) {
    if (const auto* text = block->content.text()) {
      return AcpToolCallContentItem{AcpToolCallContentText{AcpToolCallTextBlock{AcpToolCallTextBlockType::Text, text->text}}};
    }
    return std::nullopt;
  }
  if (const auto* diff = std::get_if<acp::Diff>(&item.item)) {
    return AcpToolCallContentItem{AcpToolCallContentDiff{diff->path, diff->old_text.value, diff->new_text}};
  }
  return std::nullopt;  // terminals and kinds this side does not show
}

// Absent when nothing was given or nothing survives.
std::optional<std::vector<AcpToolCallContentItem>> convert_content_list(const acp::Items<acp::ToolCallContent>& items) {
  if (!items) return std::nullopt;
  std::vector<AcpToolCallContentItem> out;
  for (const auto& item : *items) {
    if (auto converted = convert_content(item)) out.push_back(std::move(*converted));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<AcpToolCallLocationItem>> convert_locations(const acp::Items<acp::ToolCallLocation>& items) {
  if (!items || items->empty()) return std::nullopt;
  std::vector<AcpToolCallLocationItem> out;
  out.reserve(items->size());
  for (const auto& loc : *items) out.push_back(AcpToolCallLocationItem{loc.path});
  return out;
}

bool has_image_path(const std::optional<json>& raw_output) {
  if (!raw_output || !raw_output->is_object()) return false;
  const auto it = raw_output->find("image");
  if (it == raw_output->end()) return false;
  const auto* path = string_member(*it, "path");
  return path && !path->empty();
}

void add_respond_text(const std::optional<json>& raw_input, std::vector<AgentStreamEvent>& events) {
  if (auto text = dirac_completion_text(raw_input)) {
    events.push_back(AgentStreamEvent::make<EventKind::Content>(TextEventData{std::move(*text)}));
  }
}

void translate_tool_call(const std::string& session_id, const acp::ToolCall& call,
                         std::vector<AgentStreamEvent>& events) {
  const auto status = call.status.value.value_or(acp::ToolCallStatus::Pending);
  if (status == acp::ToolCallStatus::Completed) add_respond_text(call.raw_input, events);
  AcpToolCallEventData data;
  data.session_id = session_id;
  data.update.session_update = AcpToolCallSessionUpdateKind::ToolCall;
  data.update.tool_call_id = call.tool_call_id;
  data.update.status = map_tool_status(status);
  data.update.title = call.title;
  data.update.kind = fold_tool_kind(call.kind.value.value_or(acp::ToolKind::Other));
  data.update.raw_input = call.raw_input;
  data.update.content = convert_content_list(call.content);
  data.update.locations = convert_locations(call.locations);
  data.meta = meta_copy(call.meta);
  events.push_back(AgentStreamEvent::make<EventKind::AcpToolCall>(std::move(data)));
}

void translate_tool_call_update(const std::string& session_id, const acp::ToolCallUpdate& update,
                                std::vector<AgentStreamEvent>& events) {
  std::optional<json> raw_output = update.raw_output;
  if (raw_output && raw_output->is_object()) rewrite_image_output(*raw_output);

  std::optional<acp::ToolCallStatus> status = update.status.value;
  if (status != acp::ToolCallStatus::Failed && status != acp::ToolCallStatus::Completed && has_image_path(raw_output)) {
    status = acp::ToolCallStatus::Completed;
  }
  if (status == acp::ToolCallStatus::Completed) {
    if (raw_output && raw_output->is_object()) (*raw_output)["status"] = "completed";
    add_respond_text(update.raw_input, events);
  }

  AcpToolCallEventData data;
  data.session_id = session_id;
  data.update.session_update = AcpToolCallSessionUpdateKind::ToolCallUpdate;
  data.update.tool_call_id = update.tool_call_id;
  if (status) data.update.status = map_tool_status(*status);
  data.update.title = update.title.value;
  if (update.kind) data.update.kind = fold_tool_kind(*update.kind);
  data.update.raw_input = update.raw_input;
  data.update.raw_output = std::move(raw_output);
  data.update.content = convert_content_list(update.content);
  data.update.locations = convert_locations(update.locations);
  data.meta = meta_copy(update.meta);
  events.push_back(AgentStreamEvent::make<EventKind::AcpToolCall>(std::move(data)));
}

}  // namespace

AcpToolCallKind fold_tool_kind(acp::ToolKind kind) {
  switch (kind) {
    case acp::ToolKind::Read:
    case acp::ToolKind::Search: return AcpToolCallKind::Read;
    case acp::ToolKind::Edit:
    case acp::ToolKind::Delete:
    case acp::ToolKind::Move: return AcpToolCallKind::Edit;
    default: return AcpToolCallKind::Execute;
  }
}

AcpToolCallStatus map_tool_status(acp::ToolCallStatus status) {
  switch (status) {
    case acp::ToolCallStatus::Pending: return AcpToolCallStatus::Pending;
    case acp::ToolCallStatus::InProgress: return AcpToolCallStatus::InProgress;
    case acp::ToolCallStatus::Completed: return AcpToolCallStatus::Completed;
    default: return AcpToolCallStatus::Failed;
  }
}

std::optional<std::string> dirac_completion_text(const std::optional<json>& raw_input) {
  if (!raw_input || !raw_input->is_object()) return std::nullopt;
  const auto* tool = string_member(*raw_input, "tool");
  const auto* operation = string_member(*raw_input, "operation");
  const auto* text = string_member(*raw_input, "text");
  if (!tool || *tool != "respond" || !operation || *operation != "complete" || !text) return std::nullopt;
  const auto trimmed = kalvex::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void insert_image_output(json& object, const std::string& path) {
  const std::string lower = ascii_lower(path);
  std::string_view mime = "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) {
    mime = "image/jpeg";
  } else if (lower.ends_with(".webp")) {
    mime = "image/webp";
  } else if (lower.ends_with(".gif")) {
    mime = "image/gif";
  }
  json image = json::object();
  image["path"] = path;
  image["mime_type"] = std::string(mime);
  image["source"] = "codex_image_generation";
  object["image"] = std::move(image);
}

void rewrite_image_output(json& object) {
  std::optional<std::string> saved;
  if (const auto* p = string_member(object, "saved_path"); p && !p->empty()) saved = *p;

  if (const auto* result = string_member(object, "result"); result && result->size() > kInlineImageLimit) {
    bool image = false;
    for (auto prefix : kImagePayloadPrefixes) image = image || result->starts_with(prefix);
    if (image) {
      const std::uint64_t bytes = result->size();
      object.erase("result");
      object["result_omitted"] = true;
      object["result_omitted_reason"] = "image_base64";
      object["result_bytes"] = bytes;
      if (saved) insert_image_output(object, *saved);
      return;
    }
  }
  if (object.contains("image")) return;
  if (saved && ends_with_any(ascii_lower(*saved), kImageExtensions)) insert_image_output(object, *saved);
}

std::vector<AgentStreamEvent> session_notification_to_events(const acp::SessionNotification& n) {
  std::vector<AgentStreamEvent> events;
  const auto& update = n.update;
  switch (update.kind()) {
    case UpdateKind::UserMessageChunk:
    case UpdateKind::Unknown: break;
    case UpdateKind::AgentMessageChunk:
      if (const auto* text = update.get<UpdateKind::AgentMessageChunk>().content.text()) {
        events.push_back(AgentStreamEvent::make<EventKind::Content>(TextEventData{text->text}));
      }
      break;
    case UpdateKind::AgentThoughtChunk:
      if (const auto* text = update.get<UpdateKind::AgentThoughtChunk>().content.text()) {
        events.push_back(AgentStreamEvent::make<EventKind::Thinking>(
            ThinkingEventData{text->text, std::nullopt, std::nullopt, std::string("in_progress")}));
      }
      break;
    case UpdateKind::ToolCall: translate_tool_call(n.session_id, update.get<UpdateKind::ToolCall>(), events); break;
    case UpdateKind::ToolCallUpdate:
      translate_tool_call_update(n.session_id, update.get<UpdateKind::ToolCallUpdate>(), events);
      break;
    case UpdateKind::Plan: {
      PlanEventData plan;
      plan.session_id = n.session_id;
      if (const auto& entries = update.get<UpdateKind::Plan>().entries) {
        plan.entries.reserve(entries->size());
        for (const auto& entry : *entries) plan.entries.push_back(kalvex::to_json_value(entry));
      }
      events.push_back(AgentStreamEvent::make<EventKind::Plan>(std::move(plan)));
      break;
    }
    case UpdateKind::AvailableCommandsUpdate: {
      AvailableCommandsEventData data;
      if (const auto& list = update.get<UpdateKind::AvailableCommandsUpdate>().available_commands) data.commands = *list;
      events.push_back(AgentStreamEvent::make<EventKind::AvailableCommands>(std::move(data)));
      break;
    }
    case UpdateKind::CurrentModeUpdate:
      events.push_back(AgentStreamEvent::make<EventKind::AcpModeInfo>(
          kalvex::to_json_value(update.get<UpdateKind::CurrentModeUpdate>())));
      break;
    case UpdateKind::ConfigOptionUpdate:
      events.push_back(AgentStreamEvent::make<EventKind::AcpConfigOption>(
          kalvex::to_json_value(update.get<UpdateKind::ConfigOptionUpdate>())));
      break;
    case UpdateKind::SessionInfoUpdate:
      events.push_back(AgentStreamEvent::make<EventKind::AcpSessionInfo>(
          kalvex::to_json_value(update.get<UpdateKind::SessionInfoUpdate>())));
      break;
    case UpdateKind::UsageUpdate:
      events.push_back(AgentStreamEvent::make<EventKind::AcpContextUsage>(
          kalvex::to_json_value(update.get<UpdateKind::UsageUpdate>())));
      break;
  }
  return events;
}

AcpPermissionOptionData map_permission_option(const acp::PermissionOption& option) {
  AcpPermissionOptionData out;
  out.option_id = option.option_id;
  out.name = option.name;
  out.kind = static_cast<AcpPermissionOptionKind>(option.kind);
  out.meta = meta_copy(option.meta);
  return out;
}

AcpPermissionRequestData permission_request_to_event_data(const acp::RequestPermissionRequest& request) {
  AcpPermissionRequestData out;
  out.session_id = request.session_id;
  const auto& call = request.tool_call;
  out.tool_call.tool_call_id = call.tool_call_id;
  if (call.status) out.tool_call.status = map_tool_status(*call.status);
  out.tool_call.title = call.title.value;
  if (call.kind) out.tool_call.kind = fold_tool_kind(*call.kind);
  out.tool_call.raw_input = call.raw_input;
  out.tool_call.raw_output = call.raw_output;
  out.tool_call.content = convert_content_list(call.content);
  out.tool_call.locations = convert_locations(call.locations);
  out.tool_call.meta = meta_copy(call.meta);
  out.options.reserve(request.options.size());
  for (const auto& option : request.options) out.options.push_back(map_permission_option(option));
  out.meta = meta_copy(request.meta);
  return out;
}

}  // namespace kalvexcore_ai_agent::protocol
