// The tool catalog of `mcp-team-stdio`: one field table per parameter record
// drives both its input schema (JSON Schema draft 2020-12) and the decoding
// of a call's "arguments" into the argument object sent to the tool server.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "kalvexcore/cmd_team_stdio.hpp"

namespace kalvex::app::cmd_team_stdio {
namespace {

using api::TeamToolName;

enum class FieldKind : std::uint8_t {
  text,              // a string, required
  optional_text,     // a string or null
  optional_bool,     // a boolean or null
  optional_i64,      // an integer in the signed 64-bit range, or null
  text_list,         // an array of strings; absent is the empty list, null is refused
  optional_text_list,
  optional_status,   // a string or an array of strings, or null
};

struct ParamField {
  std::string_view name;
  FieldKind kind;
  std::string_view description;
};

struct ParamRecord {
  std::string_view name;
  bool deny_unknown;
  bool drop_absent;  // absent members are left out of the forwarded object (the task list)
  std::span<const ParamField> fields;
};

bool is_required(FieldKind kind) { return kind == FieldKind::text; }

constexpr ParamField kSendMessage[] = {
    {"to", FieldKind::text, "Target agent slot_id or \"*\" for broadcast."},
    {"message", FieldKind::text, "Message content."},
    {"files", FieldKind::text_list, "Absolute attachment paths to forward to the target agent."},
};
constexpr ParamField kSpawnAgent[] = {
    {"name", FieldKind::text, "Agent display name."},
    {"assistant_id", FieldKind::optional_text, "Assistant identifier from the available assistants catalog."},
};
constexpr ParamField kTaskCreate[] = {
    {"subject", FieldKind::text, "Task subject."},
    {"description", FieldKind::optional_text, "Task description."},
    {"owner", FieldKind::optional_text, "Owning agent slot_id."},
    {"blocked_by", FieldKind::optional_text_list, "Task IDs this task depends on."},
};
constexpr ParamField kTaskUpdate[] = {
    {"task_id", FieldKind::text, "Task ID to update."},
    {"status", FieldKind::optional_text, "New status: pending, in_progress, completed, deleted."},
    {"description", FieldKind::optional_text, "New description."},
    {"owner", FieldKind::optional_text, "New owning agent slot_id."},
    {"blocked_by", FieldKind::optional_text_list, "New dependency list."},
};
constexpr ParamField kTaskList[] = {
    {"owner", FieldKind::optional_text, "Return only tasks owned by this exact agent slot_id."},
    {"status", FieldKind::optional_status, "Return only tasks with the requested status or statuses."},
    {"include_deleted", FieldKind::optional_bool,
     "Include deleted tasks when status is omitted. Defaults server-side to true."},
    {"limit", FieldKind::optional_i64, "Maximum number of returned tasks. The TCP server validates and clamps."},
};
constexpr ParamField kRenameAgent[] = {
    {"slot_id", FieldKind::text, "Agent slot_id to rename."},
    {"new_name", FieldKind::text, "New display name."},
};
constexpr ParamField kShutdownAgent[] = {
    {"slot_id", FieldKind::text, "Agent slot_id to shut down."},
    {"reason", FieldKind::optional_text, "Reason for shutdown."},
};
constexpr ParamField kDescribeAssistant[] = {
    {"assistant_id", FieldKind::text, "The assistant ID from the \"Available Assistants\" catalog."},
    {"locale", FieldKind::optional_text, "Locale for the description (e.g. \"en\", \"zh\"). Default when omitted."},
};

constexpr ParamRecord kSendMessageParams{"SendMessageParams", false, false, kSendMessage};
constexpr ParamRecord kSpawnAgentParams{"SpawnAgentParams", true, false, kSpawnAgent};
constexpr ParamRecord kTaskCreateParams{"TaskCreateParams", false, false, kTaskCreate};
constexpr ParamRecord kTaskUpdateParams{"TaskUpdateParams", false, false, kTaskUpdate};
constexpr ParamRecord kTaskListParams{"TaskListParams", true, true, kTaskList};
constexpr ParamRecord kRenameAgentParams{"RenameAgentParams", false, false, kRenameAgent};
constexpr ParamRecord kShutdownAgentParams{"ShutdownAgentParams", false, false, kShutdownAgent};
constexpr ParamRecord kDescribeAssistantParams{"DescribeAssistantParams", true, false, kDescribeAssistant};

// None for the two tools without parameters (their arguments are ignored).
const ParamRecord* record_of(TeamToolName tool) {
  switch (tool) {
    case TeamToolName::SendMessage: return &kSendMessageParams;
    case TeamToolName::SpawnAgent: return &kSpawnAgentParams;
    case TeamToolName::TaskCreate: return &kTaskCreateParams;
    case TeamToolName::TaskUpdate: return &kTaskUpdateParams;
    case TeamToolName::TaskList: return &kTaskListParams;
    case TeamToolName::RenameAgent: return &kRenameAgentParams;
    case TeamToolName::ShutdownAgent: return &kShutdownAgentParams;
    case TeamToolName::DescribeAssistant: return &kDescribeAssistantParams;
    case TeamToolName::Members:
    case TeamToolName::ListAssistants: return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------- schemas

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kStatusDefinition = "TaskListStatusParam";

json string_list_schema(json type) { return json{{"type", std::move(type)}, {"items", {{"type", "string"}}}}; }

json field_schema(const ParamField& field) {
  json s;
  switch (field.kind) {
    case FieldKind::text: s = {{"type", "string"}}; break;
    case FieldKind::optional_text: s = {{"type", {"string", "null"}}}; break;
    case FieldKind::optional_bool: s = {{"type", {"boolean", "null"}}}; break;
    case FieldKind::optional_i64: s = {{"type", {"integer", "null"}}, {"format", "int64"}}; break;
    case FieldKind::text_list: s = string_list_schema("array"); break;
    case FieldKind::optional_text_list: s = string_list_schema({"array", "null"}); break;
    case FieldKind::optional_status:
      s = {{"anyOf", {{{"$ref", "#/$defs/" + std::string(kStatusDefinition)}}, {{"type", "null"}}}}};
      break;
  }
  s["description"] = field.description;
  // The defaults the records state: null for the optional fields, the empty
  // list for the one list that may be left out; the status filter states none.
  if (field.kind == FieldKind::text_list) {
    s["default"] = json::array();
  } else if (!is_required(field.kind) && field.kind != FieldKind::optional_status) {
    s["default"] = nullptr;
  }
  return s;
}

json record_schema(const ParamRecord& record) {
  json schema = json::object();
  schema["$schema"] = kDraft202012;
  schema["type"] = "object";
  if (record.deny_unknown) schema["additionalProperties"] = false;
  json& properties = schema["properties"] = json::object();
  bool uses_status = false;
  for (const auto& field : record.fields) {
    properties[std::string(field.name)] = field_schema(field);
    if (is_required(field.kind)) schema["required"].push_back(field.name);
    uses_status = uses_status || field.kind == FieldKind::optional_status;
  }
  if (uses_status) {
    schema["$defs"][std::string(kStatusDefinition)] = {{"anyOf", {{{"type", "string"}}, string_list_schema("array")}}};
  }
  return schema;
}

json empty_object_schema() { return json{{"type", "object"}, {"properties", json::object()}}; }

// ---------------------------------------------------------------- decoding

// What a value is, in the decoder's words.
std::string found_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + found_text(value) + ", expected " + std::string(expected);
}

std::optional<std::string> check_string_list(const json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& item : value) {
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return std::nullopt;
}

// The decoder's message for a value the field cannot take; none when it fits.
// A null reaching an optional field has already been taken as absent.
std::optional<std::string> check_value(FieldKind kind, const json& value) {
  switch (kind) {
    case FieldKind::text:
    case FieldKind::optional_text:
      if (value.is_string()) return std::nullopt;
      return invalid_type(value, "a string");
    case FieldKind::optional_bool:
      if (value.is_boolean()) return std::nullopt;
      return invalid_type(value, "a boolean");
    case FieldKind::optional_i64:
      if (value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        return "invalid value: integer `" + value.dump() + "`, expected i64";
      }
      return invalid_type(value, "i64");
    case FieldKind::text_list:
    case FieldKind::optional_text_list:
      return check_string_list(value);
    case FieldKind::optional_status:
      if (value.is_string() || (value.is_array() && !check_string_list(value))) return std::nullopt;
      return std::string("data did not match any variant of untagged enum TaskListStatusParam");
  }
  return std::nullopt;
}

std::string expected_fields(const ParamRecord& record) {
  const auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  const auto& f = record.fields;
  if (f.size() == 1) return quoted(f[0].name);
  if (f.size() == 2) return quoted(f[0].name) + " or " + quoted(f[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(f[i].name);
  }
  return out;
}

}  // namespace

const std::vector<ToolDescriptor>& tool_router() {
  // Built once: the texts are constants and nothing in a descriptor changes.
  static const std::vector<ToolDescriptor> catalog = [] {
    std::vector<ToolDescriptor> out;
    for (const auto& spec : api::tool_specs()) {
      const ParamRecord* record = record_of(spec.name);
      out.push_back(ToolDescriptor{spec.name, std::string(kalvex::enum_text(spec.name)), std::string(spec.description),
                                   record != nullptr ? record_schema(*record) : empty_object_schema()});
    }
    return out;
  }();
  return catalog;
}

const ToolDescriptor* get_tool(std::string_view name) {
  const auto& catalog = tool_router();
  const auto it = std::find_if(catalog.begin(), catalog.end(), [&](const ToolDescriptor& d) { return d.name == name; });
  return it == catalog.end() ? nullptr : &*it;
}

std::expected<json, std::string> decode_arguments(TeamToolName tool, const json& arguments,
                                                  const std::vector<std::string>& document_keys) {
  const ParamRecord* record = record_of(tool);
  if (record == nullptr) return json::object();
  std::vector<std::string> keys;
  for (const auto& key : document_keys) {
    if (arguments.contains(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  std::vector<const json*> seen(record->fields.size(), nullptr);
  for (const auto& key : keys) {
    const auto field = std::find_if(record->fields.begin(), record->fields.end(),
                                    [&](const ParamField& f) { return f.name == key; });
    if (field == record->fields.end()) {
      if (record->deny_unknown) return std::unexpected("unknown field `" + key + "`, expected " + expected_fields(*record));
      continue;
    }
    const json& value = arguments.at(key);
    const auto index = static_cast<std::size_t>(field - record->fields.begin());
    seen[index] = &value;
    const bool takes_null = !is_required(field->kind) && field->kind != FieldKind::text_list;
    if (value.is_null() && takes_null) {
      seen[index] = nullptr;
      continue;
    }
    if (auto fault = check_value(field->kind, value)) return std::unexpected(std::move(*fault));
  }
  for (std::size_t i = 0; i < record->fields.size(); ++i) {
    const auto& field = record->fields[i];
    if (is_required(field.kind) && seen[i] == nullptr) {
      return std::unexpected("missing field `" + std::string(field.name) + "`");
    }
  }

  json forwarded = json::object();
  for (std::size_t i = 0; i < record->fields.size(); ++i) {
    const auto& field = record->fields[i];
    if (seen[i] != nullptr) {
      forwarded[std::string(field.name)] = *seen[i];
    } else if (field.kind == FieldKind::text_list) {
      forwarded[std::string(field.name)] = json::array();
    } else if (!record->drop_absent) {
      forwarded[std::string(field.name)] = nullptr;
    }
  }
  return forwarded;
}

}  // namespace kalvex::app::cmd_team_stdio
