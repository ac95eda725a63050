#pragma once
// The records of the Agent Client Protocol that cross the agent's standard
// streams, in their wire spelling (camel-case keys, optional members left
// out). Reading follows the protocol's own tolerance: a member it marks as
// "default on error" that holds something unexpected reads as absent, and a
// list whose items may be skipped drops the items it cannot read, so that an
// agent built against a newer protocol revision is not refused as a whole.
// Values this side only passes on (configuration options, prompt blocks
// other than text, unknown update kinds) are kept as they came.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::acp {

using kalvex::json;

// A member read leniently: anything that does not read as T leaves it absent.
template <class T>
struct Lenient {
  std::optional<T> value;
  Lenient() = default;
  Lenient(T v) : value(std::move(v)) {}  // NOLINT: plain values convert
  Lenient(std::nullopt_t) {}             // NOLINT
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

// A list whose unreadable items are skipped; a non-list reads as absent.
template <class T>
struct Items {
  std::optional<std::vector<T>> value;
  Items() = default;
  Items(std::vector<T> v) : value(std::move(v)) {}  // NOLINT
  explicit operator bool() const { return value.has_value(); }
  const std::vector<T>& operator*() const { return *value; }
  const std::vector<T>* operator->() const { return &*value; }
  friend bool operator==(const Items&, const Items&) = default;
};

// A JSON object (the "_meta" members); anything else reads as absent.
struct JsonObject {
  json value = json::object();
  friend bool operator==(const JsonObject&, const JsonObject&) = default;
};
using Meta = Lenient<JsonObject>;

// ---- content ----

struct TextContent {
  std::string text;
  std::optional<json> annotations;
  Meta meta;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
KALVEX_RECORD(TextContent);

// A content block: text, or any other block (image, audio, resource link,
// embedded resource) kept whole.
struct ContentBlock {
  std::variant<TextContent, json> block;

  static ContentBlock text_block(std::string text);
  const TextContent* text() const { return std::get_if<TextContent>(&block); }
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct ContentChunk {
  ContentBlock content;
  Lenient<std::string> message_id;
  Meta meta;
  friend bool operator==(const ContentChunk&, const ContentChunk&) = default;
};
KALVEX_RECORD(ContentChunk);

// ---- tool calls ----

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
KALVEX_ENUM(ToolKind, "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode", "other");

enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
KALVEX_ENUM(ToolCallStatus, "pending", "in_progress", "completed", "failed");

struct Diff {
  std::string path;
  Lenient<std::string> old_text;
  std::string new_text;
  Meta meta;
  friend bool operator==(const Diff&, const Diff&) = default;
};
KALVEX_RECORD(Diff);

struct ToolCallContentBlock {
  ContentBlock content;
  friend bool operator==(const ToolCallContentBlock&, const ToolCallContentBlock&) = default;
};
KALVEX_RECORD(ToolCallContentBlock);

struct Terminal {
  std::string terminal_id;
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
KALVEX_RECORD(Terminal);

// One item of a tool call's content, tagged by "type"; kinds this side does
// not know are kept whole.
struct ToolCallContent {
  std::variant<ToolCallContentBlock, Diff, Terminal, json> item;
  friend bool operator==(const ToolCallContent&, const ToolCallContent&) = default;
};

struct ToolCallLocation {
  std::string path;
  Lenient<std::uint32_t> line;
  Meta meta;
  friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};
KALVEX_RECORD(ToolCallLocation);

// A newly announced tool call. Kind and status are "other" and "pending"
// when the agent leaves them out.
struct ToolCall {
  std::string tool_call_id;
  std::string title;
  Lenient<ToolKind> kind;
  Lenient<ToolCallStatus> status;
  Items<ToolCallContent> content;
  Items<ToolCallLocation> locations;
  std::optional<json> raw_input;
  std::optional<json> raw_output;
  Meta meta;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
KALVEX_RECORD(ToolCall);

// A change to a known tool call; only what changed is given.
struct ToolCallUpdate {
  std::string tool_call_id;
  Lenient<ToolKind> kind;
  Lenient<ToolCallStatus> status;
  Lenient<std::string> title;
  Items<ToolCallContent> content;
  Items<ToolCallLocation> locations;
  std::optional<json> raw_input;
  std::optional<json> raw_output;
  Meta meta;
  friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};
KALVEX_RECORD(ToolCallUpdate);

// ---- other session updates ----

enum class PlanEntryPriority { High, Medium, Low };
KALVEX_ENUM(PlanEntryPriority, "high", "medium", "low");
enum class PlanEntryStatus { Pending, InProgress, Completed };
KALVEX_ENUM(PlanEntryStatus, "pending", "in_progress", "completed");

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  Meta meta;
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};
KALVEX_RECORD(PlanEntry);

struct Plan {
  Items<PlanEntry> entries;
  Meta meta;
  friend bool operator==(const Plan&, const Plan&) = default;
};
KALVEX_RECORD(Plan);

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<json> input;
  Meta meta;
  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};
KALVEX_RECORD(AvailableCommand);

struct AvailableCommandsUpdate {
  Items<AvailableCommand> available_commands;
  Meta meta;
  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};
KALVEX_RECORD(AvailableCommandsUpdate);

struct CurrentModeUpdate {
  std::string current_mode_id;
  Meta meta;
  friend bool operator==(const CurrentModeUpdate&, const CurrentModeUpdate&) = default;
};
KALVEX_RECORD(CurrentModeUpdate);

struct ConfigOptionUpdate {
  std::vector<json> config_options;  // the agent's option records, unchanged
  Meta meta;
  friend bool operator==(const ConfigOptionUpdate&, const ConfigOptionUpdate&) = default;
};
KALVEX_RECORD(ConfigOptionUpdate);

struct SessionInfoUpdate {
  kalvex::Patch<std::string> title;  // null clears
  kalvex::Patch<std::string> updated_at;
  Meta meta;
  friend bool operator==(const SessionInfoUpdate&, const SessionInfoUpdate&) = default;
};
KALVEX_RECORD(SessionInfoUpdate);

struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<json> cost;
  Meta meta;
  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
};
KALVEX_RECORD(UsageUpdate);

// An update kind this side does not know: its tag and the whole object.
struct UnknownUpdate {
  std::string session_update;
  json raw;
  friend bool operator==(const UnknownUpdate&, const UnknownUpdate&) = default;
};

// The body of "session/update", tagged by "sessionUpdate". The index is the
// kind; the three chunk kinds share one record.
struct SessionUpdate {
  enum class Kind {
    UserMessageChunk,
    AgentMessageChunk,
    AgentThoughtChunk,
    ToolCall,
    ToolCallUpdate,
    Plan,
    AvailableCommandsUpdate,
    CurrentModeUpdate,
    ConfigOptionUpdate,
    SessionInfoUpdate,
    UsageUpdate,
    Unknown,
  };
  using Body = std::variant<ContentChunk, ContentChunk, ContentChunk, ToolCall, ToolCallUpdate, Plan,
                            AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate,
                            UsageUpdate, UnknownUpdate>;
  Body body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  template <Kind K>
  const auto& get() const {
    return std::get<static_cast<std::size_t>(K)>(body);
  }
  template <Kind K, class T>
  static SessionUpdate make(T value) {
    return SessionUpdate{Body(std::in_place_index<static_cast<std::size_t>(K)>, std::move(value))};
  }
  friend bool operator==(const SessionUpdate&, const SessionUpdate&) = default;
};

// The wire tag of each known kind, in kind order.
std::string_view session_update_tag(SessionUpdate::Kind kind);

struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
  Meta meta;
  friend bool operator==(const SessionNotification&, const SessionNotification&) = default;
};
KALVEX_RECORD(SessionNotification);

// ---- permission requests ----

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
KALVEX_ENUM(PermissionOptionKind, "allow_once", "allow_always", "reject_once", "reject_always");

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  Meta meta;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
KALVEX_RECORD(PermissionOption);

struct RequestPermissionRequest {
  std::string session_id;
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
  Meta meta;
  friend bool operator==(const RequestPermissionRequest&, const RequestPermissionRequest&) = default;
};
KALVEX_RECORD(RequestPermissionRequest);

struct PermissionCancelled {
  friend bool operator==(const PermissionCancelled&, const PermissionCancelled&) = default;
};
KALVEX_RECORD(PermissionCancelled);
struct PermissionSelected {
  std::string option_id;
  friend bool operator==(const PermissionSelected&, const PermissionSelected&) = default;
};
KALVEX_RECORD(PermissionSelected);
using RequestPermissionOutcome = std::variant<PermissionCancelled, PermissionSelected>;
KALVEX_UNION(RequestPermissionOutcome, "outcome", "cancelled", "selected");

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  friend bool operator==(const RequestPermissionResponse&, const RequestPermissionResponse&) = default;
};
KALVEX_RECORD(RequestPermissionResponse);

// ---- initialize ----

struct FileSystemCapability {
  bool read_text_file = false;
  bool write_text_file = false;
  friend bool operator==(const FileSystemCapability&, const FileSystemCapability&) = default;
};
KALVEX_RECORD(FileSystemCapability);

struct ClientCapabilities {
  FileSystemCapability fs;
  bool terminal = false;
  friend bool operator==(const ClientCapabilities&, const ClientCapabilities&) = default;
};
KALVEX_RECORD(ClientCapabilities);

struct Implementation {
  std::string name;
  std::string version;
  friend bool operator==(const Implementation&, const Implementation&) = default;
};
KALVEX_RECORD(Implementation);

struct InitializeRequest {
  std::uint16_t protocol_version = 1;
  ClientCapabilities client_capabilities;
  Implementation client_info;
  friend bool operator==(const InitializeRequest&, const InitializeRequest&) = default;
};
KALVEX_RECORD(InitializeRequest);

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  Meta meta;
  friend bool operator==(const PromptCapabilities&, const PromptCapabilities&) = default;
};
KALVEX_RECORD(PromptCapabilities);

struct McpCapabilities {
  bool http = false;
  bool sse = false;
  Meta meta;
  friend bool operator==(const McpCapabilities&, const McpCapabilities&) = default;
};
KALVEX_RECORD(McpCapabilities);

struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  std::optional<json> session_capabilities;
  Meta meta;
  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};
KALVEX_RECORD(AgentCapabilities);

// The agent's answer to "initialize", kept whole.
struct InitializeResponse {
  std::uint16_t protocol_version = 1;
  AgentCapabilities agent_capabilities;
  std::vector<json> auth_methods;  // the agent's method records, unchanged
  std::optional<json> agent_info;
  Meta meta;
  friend bool operator==(const InitializeResponse&, const InitializeResponse&) = default;
};
KALVEX_RECORD(InitializeResponse);

// ---- sessions ----

struct EnvVariable {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};
KALVEX_RECORD(EnvVariable);

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
KALVEX_RECORD(HttpHeader);

struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  friend bool operator==(const McpServerStdio&, const McpServerStdio&) = default;
};
KALVEX_RECORD(McpServerStdio);

struct McpServerHttp {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  friend bool operator==(const McpServerHttp&, const McpServerHttp&) = default;
};
KALVEX_RECORD(McpServerHttp);

// An MCP server in the protocol's form: stdio without a tag, "http" and
// "sse" tagged by "type".
struct McpServer {
  enum class Transport { Stdio, Http, Sse };
  std::variant<McpServerStdio, McpServerHttp, McpServerHttp> server;
  Transport transport() const { return static_cast<Transport>(server.index()); }
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

struct NewSessionRequest {
  std::string cwd;
  std::vector<std::string> additional_directories;  // written only when not empty
  std::vector<McpServer> mcp_servers;
  std::optional<json> meta;  // "_meta", only when the caller supplies one
  friend bool operator==(const NewSessionRequest&, const NewSessionRequest&) = default;
};
KALVEX_RECORD(NewSessionRequest);

struct LoadSessionRequest {
  std::vector<McpServer> mcp_servers;
  std::string cwd;
  std::string session_id;
  friend bool operator==(const LoadSessionRequest&, const LoadSessionRequest&) = default;
};
KALVEX_RECORD(LoadSessionRequest);

struct SessionMode {
  std::string id;
  std::string name;
  Lenient<std::string> description;
  Meta meta;
  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};
KALVEX_RECORD(SessionMode);

struct SessionModeState {
  std::string current_mode_id;
  Items<SessionMode> available_modes;
  Meta meta;
  friend bool operator==(const SessionModeState&, const SessionModeState&) = default;
};
KALVEX_RECORD(SessionModeState);

struct ModelInfo {
  std::string model_id;
  std::string name;
  Lenient<std::string> description;
  Meta meta;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};
KALVEX_RECORD(ModelInfo);

struct SessionModelState {
  std::string current_model_id;
  Items<ModelInfo> available_models;
  Meta meta;
  friend bool operator==(const SessionModelState&, const SessionModelState&) = default;
};
KALVEX_RECORD(SessionModelState);

struct NewSessionResponse {
  std::string session_id;
  Lenient<SessionModeState> modes;
  Lenient<SessionModelState> models;
  Items<json> config_options;
  Meta meta;
  friend bool operator==(const NewSessionResponse&, const NewSessionResponse&) = default;
};
KALVEX_RECORD(NewSessionResponse);

// Agents that answer with null instead of an object are read as {}.
struct LoadSessionResponse {
  Lenient<SessionModeState> modes;
  Lenient<SessionModelState> models;
  Items<json> config_options;
  Meta meta;
  friend bool operator==(const LoadSessionResponse&, const LoadSessionResponse&) = default;
};
KALVEX_RECORD(LoadSessionResponse);

struct PromptRequest {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};
KALVEX_RECORD(PromptRequest);

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
KALVEX_ENUM(StopReason, "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled");

struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  std::optional<json> usage;
  Meta meta;
  friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};
KALVEX_RECORD(PromptResponse);

struct SetSessionModeRequest {
  std::string session_id;
  std::string mode_id;
  friend bool operator==(const SetSessionModeRequest&, const SetSessionModeRequest&) = default;
};
KALVEX_RECORD(SetSessionModeRequest);

struct SetSessionModelRequest {
  std::string session_id;
  std::string model_id;
  friend bool operator==(const SetSessionModelRequest&, const SetSessionModelRequest&) = default;
};
KALVEX_RECORD(SetSessionModelRequest);

// The answers of "session/set_mode" and "session/set_model": only "_meta".
struct MetaOnlyResponse {
  Meta meta;
  friend bool operator==(const MetaOnlyResponse&, const MetaOnlyResponse&) = default;
};
KALVEX_RECORD(MetaOnlyResponse);

struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  std::string value;
  friend bool operator==(const SetSessionConfigOptionRequest&, const SetSessionConfigOptionRequest&) = default;
};
KALVEX_RECORD(SetSessionConfigOptionRequest);

struct SetSessionConfigOptionResponse {
  std::vector<json> config_options;  // the agent's complete option list, unchanged
  Meta meta;
  friend bool operator==(const SetSessionConfigOptionResponse&, const SetSessionConfigOptionResponse&) = default;
};
KALVEX_RECORD(SetSessionConfigOptionResponse);

struct CancelNotification {
  std::string session_id;
  friend bool operator==(const CancelNotification&, const CancelNotification&) = default;
};
KALVEX_RECORD(CancelNotification);

}  // namespace kalvexcore_ai_agent::acp

// ---- hand-written codecs ----

namespace kalvex::record {

template <class T>
struct Codec<kalvexcore_ai_agent::acp::Lenient<T>> {
  using L = kalvexcore_ai_agent::acp::Lenient<T>;
  static constexpr ReadMode default_mode = ReadMode::Optional;
  static bool read(const json& v, L& out, ReadCtx&) {
    out.value.reset();
    if (v.is_null()) return true;
    ReadCtx local;
    T value{};
    if (Codec<T>::read(v, value, local)) out.value = std::move(value);
    return true;
  }
  static void write(const L& v, std::string& out) {
    if (v.value) {
      Codec<T>::write(*v.value, out);
    } else {
      out += "null";
    }
  }
  static void to_value(const L& v, json& out) {
    if (v.value) {
      Codec<T>::to_value(*v.value, out);
    } else {
      out = nullptr;
    }
  }
  static bool absent(const L& v) { return !v.value; }
};

template <class T>
struct Codec<kalvexcore_ai_agent::acp::Items<T>> {
  using L = kalvexcore_ai_agent::acp::Items<T>;
  static constexpr ReadMode default_mode = ReadMode::Optional;
  static bool read(const json& v, L& out, ReadCtx&) {
    out.value.reset();
    if (!v.is_array()) return true;
    std::vector<T> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      ReadCtx local;
      T value{};
      if (Codec<T>::read(item, value, local)) items.push_back(std::move(value));
    }
    out.value = std::move(items);
    return true;
  }
  static void write(const L& v, std::string& out) {
    if (v.value) {
      Codec<std::vector<T>>::write(*v.value, out);
    } else {
      out += "null";
    }
  }
  static void to_value(const L& v, json& out) {
    if (v.value) {
      Codec<std::vector<T>>::to_value(*v.value, out);
    } else {
      out = nullptr;
    }
  }
  static bool absent(const L& v) { return !v.value; }
};

template <>
struct Codec<kalvexcore_ai_agent::acp::JsonObject> {
  static bool read(const json& v, kalvexcore_ai_agent::acp::JsonObject& out, ReadCtx& c);
  static void write(const kalvexcore_ai_agent::acp::JsonObject& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::acp::JsonObject& v, json& out);
};

template <>
struct Codec<kalvexcore_ai_agent::acp::ContentBlock> {
  static bool read(const json& v, kalvexcore_ai_agent::acp::ContentBlock& out, ReadCtx& c);
  static void write(const kalvexcore_ai_agent::acp::ContentBlock& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::acp::ContentBlock& v, json& out);
};

template <>
struct Codec<kalvexcore_ai_agent::acp::ToolCallContent> {
  static bool read(const json& v, kalvexcore_ai_agent::acp::ToolCallContent& out, ReadCtx& c);
  static void write(const kalvexcore_ai_agent::acp::ToolCallContent& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::acp::ToolCallContent& v, json& out);
};

template <>
struct Codec<kalvexcore_ai_agent::acp::SessionUpdate> {
  static bool read(const json& v, kalvexcore_ai_agent::acp::SessionUpdate& out, ReadCtx& c);
  static void write(const kalvexcore_ai_agent::acp::SessionUpdate& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::acp::SessionUpdate& v, json& out);
};

template <>
struct Codec<kalvexcore_ai_agent::acp::McpServer> {
  static bool read(const json& v, kalvexcore_ai_agent::acp::McpServer& out, ReadCtx& c);
  static void write(const kalvexcore_ai_agent::acp::McpServer& v, std::string& out);
  static void to_value(const kalvexcore_ai_agent::acp::McpServer& v, json& out);
};

}  // namespace kalvex::record
