#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"

#include <array>

namespace kalvexcore_ai_agent::acp {

ContentBlock ContentBlock::text_block(std::string text) { return ContentBlock{TextContent{std::move(text), {}, {}}}; }

namespace {
constexpr std::array<std::string_view, 11> kSessionUpdateTags{
    "user_message_chunk", "agent_message_chunk",     "agent_thought_chunk", "tool_call",
    "tool_call_update",   "plan",                    "available_commands_update",
    "current_mode_update", "config_option_update",   "session_info_update", "usage_update",
};
}  // namespace

std::string_view session_update_tag(SessionUpdate::Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kSessionUpdateTags.size() ? kSessionUpdateTags[i] : std::string_view{};
}

KALVEX_RECORD_FIELDS(TextContent) {
  f.field(&R::annotations, "annotations");
  f.field(&R::text, "text");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ContentChunk) {
  f.field(&R::content, "content");
  f.field(&R::message_id, "messageId");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(Diff) {
  f.field(&R::path, "path");
  f.field(&R::old_text, "oldText");
  f.field(&R::new_text, "newText");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ToolCallContentBlock) { f.field(&R::content, "content"); }

KALVEX_RECORD_FIELDS(Terminal) { f.field(&R::terminal_id, "terminalId"); }

KALVEX_RECORD_FIELDS(ToolCallLocation) {
  f.field(&R::path, "path");
  f.field(&R::line, "line");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ToolCall) {
  f.field(&R::tool_call_id, "toolCallId");
  f.field(&R::title, "title");
  f.field(&R::kind, "kind");
  f.field(&R::status, "status");
  f.field(&R::content, "content");
  f.field(&R::locations, "locations");
  f.field(&R::raw_input, "rawInput");
  f.field(&R::raw_output, "rawOutput");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ToolCallUpdate) {
  f.field(&R::tool_call_id, "toolCallId");
  f.field(&R::kind, "kind");
  f.field(&R::status, "status");
  f.field(&R::title, "title");
  f.field(&R::content, "content");
  f.field(&R::locations, "locations");
  f.field(&R::raw_input, "rawInput");
  f.field(&R::raw_output, "rawOutput");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(PlanEntry) {
  f.field(&R::content, "content");
  f.field(&R::priority, "priority");
  f.field(&R::status, "status");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(Plan) {
  f.field(&R::entries, "entries").required();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AvailableCommand) {
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::input, "input");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AvailableCommandsUpdate) {
  f.field(&R::available_commands, "availableCommands").required();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(CurrentModeUpdate) {
  f.field(&R::current_mode_id, "currentModeId");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ConfigOptionUpdate) {
  f.field(&R::config_options, "configOptions");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SessionInfoUpdate) {
  f.field(&R::title, "title");
  f.field(&R::updated_at, "updatedAt");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(UsageUpdate) {
  f.field(&R::used, "used");
  f.field(&R::size, "size");
  f.field(&R::cost, "cost");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SessionNotification) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::update, "update");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(PermissionOption) {
  f.field(&R::option_id, "optionId");
  f.field(&R::name, "name");
  f.field(&R::kind, "kind");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(RequestPermissionRequest) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::tool_call, "toolCall");
  f.field(&R::options, "options");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(PermissionCancelled) {}

KALVEX_RECORD_FIELDS(PermissionSelected) { f.field(&R::option_id, "optionId"); }

KALVEX_RECORD_FIELDS(RequestPermissionResponse) { f.field(&R::outcome, "outcome"); }

KALVEX_RECORD_FIELDS(FileSystemCapability) {
  f.field(&R::read_text_file, "readTextFile").defaulted();
  f.field(&R::write_text_file, "writeTextFile").defaulted();
}

KALVEX_RECORD_FIELDS(ClientCapabilities) {
  f.field(&R::fs, "fs").defaulted();
  f.field(&R::terminal, "terminal").defaulted();
}

KALVEX_RECORD_FIELDS(Implementation) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
}

KALVEX_RECORD_FIELDS(InitializeRequest) {
  f.field(&R::protocol_version, "protocolVersion");
  f.field(&R::client_capabilities, "clientCapabilities");
  f.field(&R::client_info, "clientInfo");
}

KALVEX_RECORD_FIELDS(PromptCapabilities) {
  f.field(&R::image, "image").optional();
  f.field(&R::audio, "audio").optional();
  f.field(&R::embedded_context, "embeddedContext").optional();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(McpCapabilities) {
  f.field(&R::http, "http").optional();
  f.field(&R::sse, "sse").optional();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(AgentCapabilities) {
  f.field(&R::load_session, "loadSession").optional();
  f.field(&R::prompt_capabilities, "promptCapabilities").optional();
  f.field(&R::mcp_capabilities, "mcpCapabilities").optional();
  f.field(&R::session_capabilities, "sessionCapabilities");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(InitializeResponse) {
  f.field(&R::protocol_version, "protocolVersion");
  f.field(&R::agent_capabilities, "agentCapabilities").optional();
  f.field(&R::auth_methods, "authMethods").optional();
  f.field(&R::agent_info, "agentInfo");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(EnvVariable) {
  f.field(&R::name, "name");
  f.field(&R::value, "value");
}

KALVEX_RECORD_FIELDS(HttpHeader) {
  f.field(&R::name, "name");
  f.field(&R::value, "value");
}

KALVEX_RECORD_FIELDS(McpServerStdio) {
  f.field(&R::name, "name");
  f.field(&R::command, "command");
  f.field(&R::args, "args").optional();
  f.field(&R::env, "env").optional();
}

KALVEX_RECORD_FIELDS(McpServerHttp) {
  f.field(&R::name, "name");
  f.field(&R::url, "url");
  f.field(&R::headers, "headers").optional();
}

KALVEX_RECORD_FIELDS(NewSessionRequest) {
  f.field(&R::cwd, "cwd");
  f.field(&R::additional_directories, "additionalDirectories").optional().omit_when_empty();
  f.field(&R::mcp_servers, "mcpServers");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(LoadSessionRequest) {
  f.field(&R::mcp_servers, "mcpServers");
  f.field(&R::cwd, "cwd");
  f.field(&R::session_id, "sessionId");
}

KALVEX_RECORD_FIELDS(SessionMode) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SessionModeState) {
  f.field(&R::current_mode_id, "currentModeId");
  f.field(&R::available_modes, "availableModes").required();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(ModelInfo) {
  f.field(&R::model_id, "modelId");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SessionModelState) {
  f.field(&R::current_model_id, "currentModelId");
  f.field(&R::available_models, "availableModels").required();
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(NewSessionResponse) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::modes, "modes");
  f.field(&R::models, "models");
  f.field(&R::config_options, "configOptions");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(LoadSessionResponse) {
  f.field(&R::modes, "modes");
  f.field(&R::models, "models");
  f.field(&R::config_options, "configOptions");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(PromptRequest) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::prompt, "prompt");
}

KALVEX_RECORD_FIELDS(PromptResponse) {
  f.field(&R::stop_reason, "stopReason");
  f.field(&R::usage, "usage");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(SetSessionModeRequest) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::mode_id, "modeId");
}

KALVEX_RECORD_FIELDS(SetSessionModelRequest) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::model_id, "modelId");
}

KALVEX_RECORD_FIELDS(MetaOnlyResponse) { f.field(&R::meta, "_meta"); }

KALVEX_RECORD_FIELDS(SetSessionConfigOptionRequest) {
  f.field(&R::session_id, "sessionId");
  f.field(&R::config_id, "configId");
  f.field(&R::value, "value");
}

KALVEX_RECORD_FIELDS(SetSessionConfigOptionResponse) {
  f.field(&R::config_options, "configOptions");
  f.field(&R::meta, "_meta");
}

KALVEX_RECORD_FIELDS(CancelNotification) { f.field(&R::session_id, "sessionId"); }

}  // namespace kalvexcore_ai_agent::acp

namespace kalvex::record {

namespace acp = kalvexcore_ai_agent::acp;

namespace {

// The text of the tag member of an object, or empty when there is none.
std::string_view acp_tag_of(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool Codec<acp::JsonObject>::read(const json& v, acp::JsonObject& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "an object");
  out.value = v;
  return true;
}
void Codec<acp::JsonObject>::write(const acp::JsonObject& v, std::string& out) { write_raw(v.value, out); }
void Codec<acp::JsonObject>::to_value(const acp::JsonObject& v, json& out) { out = v.value; }

bool Codec<acp::ContentBlock>::read(const json& v, acp::ContentBlock& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "a content block");
  const auto tag = acp_tag_of(v, "type");
  if (tag.empty()) {
    c.fail(JsonReadError::Kind::MissingField, "missing field `type`");
    return false;
  }
  if (tag == "text") {
    auto& text = out.block.emplace<acp::TextContent>();
    return read_record(info_of<acp::TextContent>(), v, &text, c, "type");
  }
  out.block = v;
  return true;
}
void Codec<acp::ContentBlock>::write(const acp::ContentBlock& v, std::string& out) {
  if (const auto* t = v.text()) return write_record(info_of<acp::TextContent>(), t, out, "type", "text");
  write_raw(std::get<json>(v.block), out);
}
void Codec<acp::ContentBlock>::to_value(const acp::ContentBlock& v, json& out) {
  if (const auto* t = v.text()) return record_to_value(info_of<acp::TextContent>(), t, out, "type", "text");
  out = std::get<json>(v.block);
}

bool Codec<acp::ToolCallContent>::read(const json& v, acp::ToolCallContent& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "a tool call content item");
  const auto tag = acp_tag_of(v, "type");
  if (tag == "content") {
    return read_record(info_of<acp::ToolCallContentBlock>(), v, &out.item.emplace<acp::ToolCallContentBlock>(), c,
                       "type");
  }
  if (tag == "diff") return read_record(info_of<acp::Diff>(), v, &out.item.emplace<acp::Diff>(), c, "type");
  if (tag == "terminal") {
    return read_record(info_of<acp::Terminal>(), v, &out.item.emplace<acp::Terminal>(), c, "type");
  }
  if (tag.empty()) {
    c.fail(JsonReadError::Kind::MissingField, "missing field `type`");
    return false;
  }
  out.item = v;
  return true;
}
void Codec<acp::ToolCallContent>::write(const acp::ToolCallContent& v, std::string& out) {
  switch (v.item.index()) {
    case 0: return write_record(info_of<acp::ToolCallContentBlock>(), &std::get<0>(v.item), out, "type", "content");
    case 1: return write_record(info_of<acp::Diff>(), &std::get<1>(v.item), out, "type", "diff");
    case 2: return write_record(info_of<acp::Terminal>(), &std::get<2>(v.item), out, "type", "terminal");
    default: return write_raw(std::get<3>(v.item), out);
  }
}
void Codec<acp::ToolCallContent>::to_value(const acp::ToolCallContent& v, json& out) {
  switch (v.item.index()) {
    case 0:
      return record_to_value(info_of<acp::ToolCallContentBlock>(), &std::get<0>(v.item), out, "type", "content");
    case 1: return record_to_value(info_of<acp::Diff>(), &std::get<1>(v.item), out, "type", "diff");
    case 2: return record_to_value(info_of<acp::Terminal>(), &std::get<2>(v.item), out, "type", "terminal");
    default: out = std::get<3>(v.item); return;
  }
}

namespace {

using UpdateKind = acp::SessionUpdate::Kind;

template <std::size_t I>
bool read_update_body(const json& v, acp::SessionUpdate& out, ReadCtx& c) {
  using Body = std::variant_alternative_t<I, acp::SessionUpdate::Body>;
  auto& body = out.body.template emplace<I>();
  return read_record(info_of<Body>(), v, &body, c, "sessionUpdate");
}

template <std::size_t I>
void write_update_body(const acp::SessionUpdate& v, std::string& out) {
  using Body = std::variant_alternative_t<I, acp::SessionUpdate::Body>;
  write_record(info_of<Body>(), &std::get<I>(v.body), out, "sessionUpdate",
               acp::session_update_tag(static_cast<UpdateKind>(I)));
}

template <std::size_t I>
void update_body_to_value(const acp::SessionUpdate& v, json& out) {
  using Body = std::variant_alternative_t<I, acp::SessionUpdate::Body>;
  record_to_value(info_of<Body>(), &std::get<I>(v.body), out, "sessionUpdate",
                  acp::session_update_tag(static_cast<UpdateKind>(I)));
}

constexpr auto kUpdateReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool (*)(const json&, acp::SessionUpdate&, ReadCtx&), sizeof...(I)>{&read_update_body<I>...};
}(std::make_index_sequence<11>{});
constexpr auto kUpdateWriters = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<void (*)(const acp::SessionUpdate&, std::string&), sizeof...(I)>{&write_update_body<I>...};
}(std::make_index_sequence<11>{});
constexpr auto kUpdateValueWriters = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<void (*)(const acp::SessionUpdate&, json&), sizeof...(I)>{&update_body_to_value<I>...};
}(std::make_index_sequence<11>{});

}  // namespace

bool Codec<acp::SessionUpdate>::read(const json& v, acp::SessionUpdate& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "a session update");
  const auto tag = acp_tag_of(v, "sessionUpdate");
  if (tag.empty()) {
    c.fail(JsonReadError::Kind::MissingField, "missing field `sessionUpdate`");
    return false;
  }
  for (std::size_t i = 0; i < kUpdateReaders.size(); ++i) {
    if (acp::session_update_tag(static_cast<UpdateKind>(i)) == tag) return kUpdateReaders[i](v, out, c);
  }
  out.body.emplace<acp::UnknownUpdate>(acp::UnknownUpdate{std::string(tag), v});
  return true;
}
void Codec<acp::SessionUpdate>::write(const acp::SessionUpdate& v, std::string& out) {
  const auto i = v.body.index();
  if (i < kUpdateWriters.size()) return kUpdateWriters[i](v, out);
  write_raw(std::get<acp::UnknownUpdate>(v.body).raw, out);
}
void Codec<acp::SessionUpdate>::to_value(const acp::SessionUpdate& v, json& out) {
  const auto i = v.body.index();
  if (i < kUpdateValueWriters.size()) return kUpdateValueWriters[i](v, out);
  out = std::get<acp::UnknownUpdate>(v.body).raw;
}

bool Codec<acp::McpServer>::read(const json& v, acp::McpServer& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "an MCP server");
  const auto tag = acp_tag_of(v, "type");
  if (tag == "http" || tag == "sse") {
    auto& s = tag == "http" ? out.server.emplace<1>() : out.server.emplace<2>();
    return read_record(info_of<acp::McpServerHttp>(), v, &s, c, "type");
  }
  return read_record(info_of<acp::McpServerStdio>(), v, &out.server.emplace<0>(), c, "type");
}
void Codec<acp::McpServer>::write(const acp::McpServer& v, std::string& out) {
  switch (v.server.index()) {
    case 0: return write_record(info_of<acp::McpServerStdio>(), &std::get<0>(v.server), out);
    case 1: return write_record(info_of<acp::McpServerHttp>(), &std::get<1>(v.server), out, "type", "http");
    default: return write_record(info_of<acp::McpServerHttp>(), &std::get<2>(v.server), out, "type", "sse");
  }
}
void Codec<acp::McpServer>::to_value(const acp::McpServer& v, json& out) {
  switch (v.server.index()) {
    case 0: return record_to_value(info_of<acp::McpServerStdio>(), &std::get<0>(v.server), out);
    case 1: return record_to_value(info_of<acp::McpServerHttp>(), &std::get<1>(v.server), out, "type", "http");
    default: return record_to_value(info_of<acp::McpServerHttp>(), &std::get<2>(v.server), out, "type", "sse");
  }
}

}  // namespace kalvex::record
