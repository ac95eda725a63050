#include "api-types/team_tools.hpp"

#include <algorithm>
#include <initializer_list>

namespace kalvex::api {

// ---------------------------------------------------------------------------
// Input schemas. Every schema is an object schema that refuses unknown
// properties; the JSON value sorts its keys, whatever order they are set in.

namespace {

json tt_string(std::string description) {
  json s = json::object();
  s["type"] = "string";
  s["description"] = std::move(description);
  return s;
}

json tt_string_array(std::string description) {
  json s = json::object();
  s["type"] = "array";
  s["items"] = json{{"type", "string"}};
  s["description"] = std::move(description);
  return s;
}

json tt_task_status_enum() { return json::array({"pending", "in_progress", "completed", "deleted"}); }

json tt_object_schema(std::initializer_list<std::pair<const char*, json>> properties,
                      std::initializer_list<const char*> required) {
  json s = json::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  json& props = s["properties"] = json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  if (required.size() != 0) {
    json& req = s["required"] = json::array();
    for (const char* name : required) req.push_back(name);
  }
  return s;
}

json tt_schema_members() { return tt_object_schema({}, {}); }

json tt_schema_send_message() {
  return tt_object_schema({{"to", tt_string("Target agent slot_id or \"*\" for broadcast")},
                           {"message", tt_string("Message content")},
                           {"files", tt_string_array("Absolute attachment paths to forward to the target agent")}},
                          {"to", "message"});
}

json tt_schema_task_create() {
  return tt_object_schema({{"subject", tt_string("Task subject")},
                           {"description", tt_string("Task description")},
                           {"owner", tt_string("Owning agent slotId")},
                           {"blocked_by", tt_string_array("Task IDs this task depends on")}},
                          {"subject"});
}

json tt_schema_task_update() {
  json status = tt_string("New status");
  status["enum"] = tt_task_status_enum();
  return tt_object_schema({{"task_id", tt_string("Task ID to update")},
                           {"status", std::move(status)},
                           {"description", tt_string("New description")},
                           {"owner", tt_string("New owning agent slotId")},
                           {"blocked_by", tt_string_array("New dependency list")}},
                          {"task_id"});
}

json tt_schema_task_list() {
  json one = json::object();
  one["type"] = "string";
  one["enum"] = tt_task_status_enum();
  json many = json::object();
  many["type"] = "array";
  many["minItems"] = 1;
  many["items"] = one;
  json status = json::object();
  status["description"] =
      "Return only tasks with these statuses. Accepts one status string or an array of status strings.";
  status["anyOf"] = json::array({one, many});

  json include_deleted = json::object();
  include_deleted["type"] = "boolean";
  include_deleted["description"] =
      "When status is omitted, include deleted tasks. Defaults to true so {} returns the full board.";

  json limit = json::object();
  limit["type"] = "integer";
  limit["minimum"] = 1;
  limit["description"] = "Maximum number of returned tasks. Values above 200 are clamped to 200.";

  return tt_object_schema({{"owner", tt_string("Return only tasks owned by this exact agent slot_id")},
                           {"status", std::move(status)},
                           {"include_deleted", std::move(include_deleted)},
                           {"limit", std::move(limit)}},
                          {});
}

json tt_schema_list_assistants() { return tt_object_schema({}, {}); }

json tt_schema_describe_assistant() {
  return tt_object_schema(
      {{"assistant_id", tt_string("The assistant ID from the available assistants catalog (e.g., \"word-creator\").")},
       {"locale",
        tt_string("Locale like \"zh-CN\" or \"en-US\". Defaults to the user's current UI language when omitted.")}},
      {"assistant_id"});
}

json tt_schema_spawn_agent() {
  return tt_object_schema({{"name", tt_string("Assistant display name")},
                           {"assistant_id", tt_string("Assistant ID to spawn. Call team_list_assistants when you "
                                                      "need candidates; the runtime backend is derived from this "
                                                      "assistant.")}},
                          {"name", "assistant_id"});
}

json tt_schema_rename_agent() {
  return tt_object_schema(
      {{"slot_id", tt_string("Assistant slot_id to rename")}, {"new_name", tt_string("New display name")}},
      {"slot_id", "new_name"});
}

json tt_schema_shutdown_agent() {
  return tt_object_schema(
      {{"slot_id", tt_string("Assistant slot_id to shut down")}, {"reason", tt_string("Reason for shutdown")}},
      {"slot_id"});
}

// ---------------------------------------------------------------------------
// Command words and descriptions.

constexpr std::string_view kWordsMembers[] = {"members"};
constexpr std::string_view kWordsSendMessage[] = {"send-message"};
constexpr std::string_view kWordsTaskCreate[] = {"task", "create"};
constexpr std::string_view kWordsTaskUpdate[] = {"task", "update"};
constexpr std::string_view kWordsTaskList[] = {"task", "list"};
constexpr std::string_view kWordsListAssistants[] = {"list-assistants"};
constexpr std::string_view kWordsDescribeAssistant[] = {"describe-assistant"};
constexpr std::string_view kWordsSpawnAgent[] = {"spawn-agent"};
constexpr std::string_view kWordsRenameAgent[] = {"rename-agent"};
constexpr std::string_view kWordsShutdownAgent[] = {"shutdown-agent"};

constexpr std::string_view kDescribeListAssistants =
    "List the assistants available for team spawning. Returns the real assistant catalog with real assistant_id "
    "values, names, backends, descriptions, and skills.\n"
    "\n"
    "Use this before team_spawn_agent when you need the exact assistant_id for a teammate. Do NOT guess from "
    "backend names like claude/codex/gemini \u2014 only use assistant_id values returned here.";

constexpr std::string_view kDescribeDescribeAssistant =
    "Get detailed information about an assistant before spawning it as a teammate.\n"
    "\n"
    "Returns the assistant's full description, enabled skills, and example tasks so you can\n"
    "judge whether it fits the user's request. Use this when two or more assistants look\n"
    "relevant from the one-line catalog in your system prompt.\n"
    "\n"
    "Use team_list_assistants to find candidate assistant_id values.\n"
    "After confirming a match, call team_spawn_agent with the same assistant_id.";

constexpr std::string_view kDescribeSpawnAgent =
    "Create a new teammate agent to join the team.\n"
    "\n"
    "Use this only when one of the following is true:\n"
    "- The user explicitly approved the proposed teammate lineup in a previous message\n"
    "- The user explicitly instructed you to create a specific teammate immediately\n"
    "\n"
    "Before calling this tool in the normal planning flow:\n"
    "- Start with one short sentence explaining why additional teammates would help\n"
    "- Tell the user which teammate(s) you recommend\n"
    "- Present the proposal as a table with: name, responsibility, and recommended assistant\n"
    "- Include each teammate's responsibility and recommended assistant\n"
    "- Ask whether to create them as proposed or change any names, responsibilities, or assistant choices\n"
    "- In that approval question, remind the user that they can later ask you to replace or adjust any teammate "
    "if the lineup is not working well\n"
    "- Do NOT call this tool in that same turn; wait for explicit approval in a later user message\n"
    "\n"
    "When calling this tool, always provide assistant_id from the available assistants catalog.\n"
    "Do not provide a model. The new teammate uses the selected assistant's configured/default model; users can "
    "adjust models from the UI model selector.\n"
    "\n"
    "The new agent will be created and added to the team. You can then assign tasks and send messages to it.";

struct TeamToolRow {
  TeamToolName name;
  TeamToolPermission permission;
  std::span<const std::string_view> cli_command;
  std::string_view description;
  std::string_view when;
  std::string_view input_summary;
  json (*input_schema)();
};

const std::array<TeamToolRow, kTeamToolCount> kTeamToolRows = {{
    {TeamToolName::Members, TeamToolPermission::AnyTeamAgent, kWordsMembers,
     "List all team members with their roles and current status.", "Check roster/status", "{}",
     &tt_schema_members},
    {TeamToolName::SendMessage, TeamToolPermission::AnyTeamAgent, kWordsSendMessage,
     "Send a message to a teammate or broadcast to all (to=\"*\"). When delegating work that depends on user "
     "attachments, forward their absolute paths in files.",
     "Send teammate message", "to, message", &tt_schema_send_message},
    {TeamToolName::TaskCreate, TeamToolPermission::AnyTeamAgent, kWordsTaskCreate, "Create a new task on the team task board.",
     "Create task", "subject, optional owner/deps", &tt_schema_task_create},
    {TeamToolName::TaskUpdate, TeamToolPermission::AnyTeamAgent, kWordsTaskUpdate, "Update an existing task on the team task board.",
     "Update task", "task_id, optional status/owner/deps", &tt_schema_task_update},
    {TeamToolName::TaskList, TeamToolPermission::AnyTeamAgent, kWordsTaskList,
     "List tasks on the team task board. Pass {} for the full board, or use owner/status/include_deleted/limit "
     "for filtered views.",
     "List tasks", "owner, status, include_deleted, limit", &tt_schema_task_list},
    {TeamToolName::ListAssistants, TeamToolPermission::AnyTeamAgent, kWordsListAssistants, kDescribeListAssistants,
     "List spawn assistants", "{}", &tt_schema_list_assistants},
    {TeamToolName::DescribeAssistant, TeamToolPermission::AnyTeamAgent, kWordsDescribeAssistant, kDescribeDescribeAssistant,
     "Inspect assistant", "assistant_id, optional locale", &tt_schema_describe_assistant},
    {TeamToolName::SpawnAgent, TeamToolPermission::LeadOnly, kWordsSpawnAgent, kDescribeSpawnAgent, "Spawn teammate",
     "name, assistant_id", &tt_schema_spawn_agent},
    {TeamToolName::RenameAgent, TeamToolPermission::LeadOnly, kWordsRenameAgent, "Rename a team member. Lead only.", "Rename teammate",
     "slot_id, new_name", &tt_schema_rename_agent},
    {TeamToolName::ShutdownAgent, TeamToolPermission::LeadOnly, kWordsShutdownAgent,
     "Initiate shutdown of a teammate. Lead only. Sends a shutdown_request to the target agent.",
     "Shut down teammate", "slot_id, optional reason", &tt_schema_shutdown_agent},
}};

TeamToolDescriptor tt_descriptor(const TeamToolRow& row) {
  TeamToolDescriptor d;
  d.name = std::string(enum_text(row.name));
  d.permission = row.permission;
  d.description = std::string(row.description);
  d.input_schema = row.input_schema();
  d.cli_command.assign(row.cli_command.begin(), row.cli_command.end());
  d.when = std::string(row.when);
  d.input_summary = std::string(row.input_summary);
  return d;
}

}  // namespace

std::optional<TeamToolName> parse_team_tool_name(std::string_view text) { return enum_from_text<TeamToolName>(text); }

std::uint16_t team_tool_error_status(TeamToolErrorCode code) {
  switch (code) {
    case TeamToolErrorCode::UnknownTool:
    case TeamToolErrorCode::SchemaValidationFailed:
      return 400;
    case TeamToolErrorCode::RuntimeAuthFailed:
      return 401;
    case TeamToolErrorCode::PermissionDenied:
    case TeamToolErrorCode::NotInTeam:
      return 403;
    case TeamToolErrorCode::TeamNotFound:
    case TeamToolErrorCode::ConversationNotFound:
    case TeamToolErrorCode::AgentNotFound:
      return 404;
    case TeamToolErrorCode::TransportUnavailable:
    case TeamToolErrorCode::RuntimeContextMissing:
      return 409;
  }
  return 500;
}

std::vector<TeamToolSpec> tool_specs() {
  std::vector<TeamToolSpec> specs;
  specs.reserve(kTeamToolRows.size());
  for (const TeamToolRow& row : kTeamToolRows) {
    specs.push_back({row.name, row.permission, row.cli_command, row.description, row.when, row.input_summary,
                     row.input_schema()});
  }
  return specs;
}

std::vector<TeamToolDescriptor> team_tool_descriptors() {
  std::vector<TeamToolDescriptor> out;
  out.reserve(kTeamToolRows.size());
  for (const TeamToolRow& row : kTeamToolRows) out.push_back(tt_descriptor(row));
  return out;
}

std::optional<TeamToolDescriptor> team_tool_descriptor(std::string_view name) {
  for (const TeamToolRow& row : kTeamToolRows) {
    if (enum_text(row.name) == name) return tt_descriptor(row);
  }
  return std::nullopt;
}

std::vector<TeamToolDescriptor> team_tool_descriptors_for_role(TeamToolRole role) {
  std::vector<TeamToolDescriptor> out;
  for (const TeamToolRow& row : kTeamToolRows) {
    if (role == TeamToolRole::Lead || row.permission == TeamToolPermission::AnyTeamAgent) {
      out.push_back(tt_descriptor(row));
    }
  }
  return out;
}

std::optional<TeamToolName> tool_name_for_cli_path(std::span<const std::string> words) {
  for (const TeamToolRow& row : kTeamToolRows) {
    if (std::ranges::equal(row.cli_command, words,
                           [](std::string_view a, const std::string& b) { return a == b; })) {
      return row.name;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Records.

KALVEX_RECORD_FIELDS(TeamToolDescriptor) {
  f.field(&R::name, "name");
  f.field(&R::permission, "permission");
  f.field(&R::description, "description");
  f.field(&R::input_schema, "input_schema");
  f.field(&R::cli_command, "cli_command");
  f.field(&R::when, "when");
  f.field(&R::input_summary, "input_summary");
}

KALVEX_RECORD_FIELDS(TeamToolRuntimeCallRequest) {
  f.field(&R::tool, "tool");
  f.field(&R::arguments, "arguments").defaulted();
}

KALVEX_RECORD_FIELDS(TeamToolCliMeta) {
  f.field(&R::schema_version, "schema_version");
  f.field(&R::command, "command");
}

KALVEX_RECORD_FIELDS(TeamToolErrorPayload) {
  f.field(&R::code, "code");
  f.field(&R::message, "message");
  f.field(&R::details, "details");
}

KALVEX_RECORD_FIELDS(TeamToolContextResponse) {
  f.field(&R::in_team, "in_team");
  f.field(&R::conversation_id, "conversation_id");
  f.field(&R::team_id, "team_id");
  f.field(&R::team_name, "team_name");
  f.field(&R::slot_id, "slot_id");
  f.field(&R::role, "role");
  f.field(&R::agent_name, "agent_name");
  f.field(&R::transport, "transport");
  f.field(&R::allowed_tools, "allowed_tools");
}

TeamToolErrorPayload TeamToolErrorPayload::make(TeamToolErrorCode code, std::string message) {
  TeamToolErrorPayload p;
  p.code = code;
  p.message = std::move(message);
  return p;
}

TeamToolErrorPayload TeamToolErrorPayload::with_details(json value) const& {
  TeamToolErrorPayload p = *this;
  p.details = std::move(value);
  return p;
}

TeamToolErrorPayload TeamToolErrorPayload::with_details(json value) && {
  details = std::move(value);
  return std::move(*this);
}

template struct TeamToolCliEnvelope<json>;
template struct TeamToolCliEnvelope<TeamToolContextResponse>;
template const record::RecordInfo& kalvex_record_info(record::Tag<TeamToolCliEnvelope<json>>);
template const record::RecordInfo& kalvex_record_info(record::Tag<TeamToolCliEnvelope<TeamToolContextResponse>>);

std::string indent_compact_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  const auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char ch = compact[i];
    if (in_string) {
      out += ch;
      if (ch == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        out += ch;
        break;
      case '{':
      case '[': {
        const char close = ch == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += ch;
          out += close;
          ++i;
          break;
        }
        out += ch;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out += ch;
        break;
      case ',':
        out += ch;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;  // layout of the input is replaced
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace kalvex::api
