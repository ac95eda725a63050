#include "kalvexcore-conversation/assistant_snapshot.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "kalvexcore-ai-agent/factory/provider_selection.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_conversation {

using kalvex::json;

namespace {

constexpr std::string_view kSnapshotTarget = "kalvexcore_conversation::service";

// ---- A small positional-or-keyed reader for the four snapshot records.
// Each member says how it reads one value, whether a missing key (or a
// missing trailing array element) may take the member's initial value, and
// whether a JSON null counts as that initial value.

using ReadResult = std::expected<void, std::string>;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

ReadResult read_text(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Null reads as the empty text.
ReadResult read_text_or_null(const json& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return read_text(v, out);
}

ReadResult read_optional_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = read_text(v, text); !r) return r;
  out = std::move(text);
  return {};
}

ReadResult read_text_list(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return invalid_type(item, "a string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

ReadResult read_i64(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return invalid_type(v, "i64");
}

ReadResult read_agent_type(const json& v, kalvex::AgentType& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  auto parsed = kalvex::enum_from_text<kalvex::AgentType>(text);
  if (!parsed) {
    return std::unexpected("unknown variant `" + text +
                           "`, expected one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, `kalvexng`, "
                           "`gemini`, `codex`");
  }
  out = *parsed;
  return {};
}

template <class R>
struct Member {
  std::string_view key;
  std::string_view alias;  // a second key for the same member, or empty
  bool has_default;        // a missing key leaves the initial value
  ReadResult (*read)(const json&, R&);
};

template <class R>
struct RecordShape {
  std::string_view struct_name;  // "struct AssistantSnapshot"
  std::string_view array_name;   // "struct AssistantSnapshot with 14 elements"
};

template <class R, std::size_t N>
std::expected<R, std::string> read_record(const json& v, const std::array<Member<R>, N>& members,
                                          const RecordShape<R>& shape) {
  R out{};
  auto with_key = [](std::string_view key, std::string message) {
    return std::unexpected(std::string(key) + ": " + message);
  };
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < N && members[i].key != key && (members[i].alias.empty() || members[i].alias != key)) ++i;
      if (i == N) continue;  // unknown keys are skipped unread
      if (seen[i]) return std::unexpected("duplicate field `" + std::string(members[i].key) + "`");
      seen[i] = true;
      if (auto r = members[i].read(value, out); !r) return with_key(key, std::move(r.error()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !members[i].has_default) {
        return std::unexpected("missing field `" + std::string(members[i].key) + "`");
      }
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t i = 0; i < len && i < N; ++i) {
      if (auto r = members[i].read(v[i], out); !r) return with_key(members[i].key, std::move(r.error()));
    }
    for (std::size_t i = len; i < N; ++i) {
      if (!members[i].has_default) {
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " + std::string(shape.array_name));
      }
    }
    if (len > N) return std::unexpected("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    return out;
  }
  return invalid_type(v, shape.struct_name);
}

const std::array<Member<AssistantSnapshotRules>, 1> kRulesMembers{{
    {"content", "", false, [](const json& v, AssistantSnapshotRules& r) { return read_text(v, r.content); }},
}};
constexpr RecordShape<AssistantSnapshotRules> kRulesShape{"struct AssistantSnapshotRules",
                                                          "struct AssistantSnapshotRules with 1 element"};

using Modes = AssistantSnapshotDefaultModes;
const std::array<Member<Modes>, 5> kModesMembers{{
    {"model", "", true, [](const json& v, Modes& m) { return read_text(v, m.model); }},
    {"permission", "", true, [](const json& v, Modes& m) { return read_text(v, m.permission); }},
    {"thought_level", "", true, [](const json& v, Modes& m) { return read_text(v, m.thought_level); }},
    {"skills", "", true, [](const json& v, Modes& m) { return read_text(v, m.skills); }},
    {"mcps", "", true, [](const json& v, Modes& m) { return read_text(v, m.mcps); }},
}};
constexpr RecordShape<Modes> kModesShape{"struct AssistantSnapshotDefaultModes",
                                         "struct AssistantSnapshotDefaultModes with 5 elements"};

using Resolved = AssistantSnapshotResolvedDefaults;
const std::array<Member<Resolved>, 6> kResolvedMembers{{
    {"model", "", true, [](const json& v, Resolved& d) { return read_optional_text(v, d.model); }},
    {"permission", "", true, [](const json& v, Resolved& d) { return read_optional_text(v, d.permission); }},
    {"thought_level", "", true, [](const json& v, Resolved& d) { return read_optional_text(v, d.thought_level); }},
    {"skill_ids", "", true, [](const json& v, Resolved& d) { return read_text_list(v, d.skill_ids); }},
    {"disabled_builtin_skill_ids", "", true,
     [](const json& v, Resolved& d) { return read_text_list(v, d.disabled_builtin_skill_ids); }},
    {"mcp_ids", "", true, [](const json& v, Resolved& d) { return read_text_list(v, d.mcp_ids); }},
}};
constexpr RecordShape<Resolved> kResolvedShape{"struct AssistantSnapshotResolvedDefaults",
                                               "struct AssistantSnapshotResolvedDefaults with 6 elements"};

template <class R, class Field, std::size_t N>
ReadResult read_nested(const json& v, Field& out, const std::array<Member<R>, N>& members,
                       const RecordShape<R>& shape) {
  auto r = read_record(v, members, shape);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

using Snap = AssistantSnapshot;
const std::array<Member<Snap>, 14> kSnapshotMembers{{
    {"assistant_definition_id", "", false,
     [](const json& v, Snap& s) { return read_text(v, s.assistant_definition_id); }},
    {"assistant_id", "", false, [](const json& v, Snap& s) { return read_text(v, s.assistant_id); }},
    {"assistant_source", "", false, [](const json& v, Snap& s) { return read_text(v, s.assistant_source); }},
    {"name", "", true, [](const json& v, Snap& s) { return read_text(v, s.name); }},
    {"avatar_type", "", true, [](const json& v, Snap& s) { return read_text(v, s.avatar_type); }},
    {"avatar", "", true, [](const json& v, Snap& s) { return read_optional_text(v, s.avatar); }},
    {"agent_id", "", true, [](const json& v, Snap& s) { return read_text_or_null(v, s.agent_id); }},
    {"agent_source", "", true, [](const json& v, Snap& s) { return read_text_or_null(v, s.agent_source); }},
    {"runtime_backend", "agent_backend", true,
     [](const json& v, Snap& s) { return read_text_or_null(v, s.runtime_backend); }},
    {"agent_type", "", true, [](const json& v, Snap& s) { return read_agent_type(v, s.agent_type); }},
    {"rules", "", false, [](const json& v, Snap& s) { return read_nested(v, s.rules, kRulesMembers, kRulesShape); }},
    {"default_modes", "", true,
     [](const json& v, Snap& s) { return read_nested(v, s.default_modes, kModesMembers, kModesShape); }},
    {"resolved_defaults", "", false,
     [](const json& v, Snap& s) { return read_nested(v, s.resolved_defaults, kResolvedMembers, kResolvedShape); }},
    {"created_at", "", false, [](const json& v, Snap& s) { return read_i64(v, s.created_at); }},
}};
constexpr RecordShape<Snap> kSnapshotShape{"struct AssistantSnapshot", "struct AssistantSnapshot with 14 elements"};

std::string json_list_text(const std::vector<std::string>& items) { return kalvex::dump_json(json(items)); }

}  // namespace

std::expected<AssistantSnapshot, std::string> read_assistant_snapshot(const json& value) {
  return read_record(value, kSnapshotMembers, kSnapshotShape);
}

AssistantConversationOverrides AssistantConversationOverrides::from_request(
    const std::optional<kalvex::api::AssistantConversationOverridesRequest>& request) {
  if (!request) return {};
  return {request->model,       request->model_selection, request->permission, request->thought_level,
          request->skill_ids,   request->disabled_builtin_skill_ids, request->mcp_ids};
}

kalvex::db::ConversationAssistantSnapshotInput snapshot_row_input(std::string conversation_id,
                                                                 const AssistantSnapshot& snapshot) {
  const auto& d = snapshot.resolved_defaults;
  kalvex::db::ConversationAssistantSnapshotInput in;
  in.conversation_id = std::move(conversation_id);
  in.assistant_definition_id = snapshot.assistant_definition_id;
  in.assistant_id = snapshot.assistant_id;
  in.assistant_source = snapshot.assistant_source;
  in.agent_id = snapshot.agent_id;
  in.rules_content = snapshot.rules.content;
  in.default_model_mode = snapshot.default_modes.model;
  in.resolved_model_id = d.model;
  in.default_permission_mode = snapshot.default_modes.permission;
  in.resolved_permission_value = d.permission;
  in.default_thought_level_mode = snapshot.default_modes.thought_level;
  in.resolved_thought_level_value = d.thought_level;
  in.default_skills_mode = snapshot.default_modes.skills;
  in.resolved_skill_ids = json_list_text(d.skill_ids);
  in.resolved_disabled_builtin_skill_ids = json_list_text(d.disabled_builtin_skill_ids);
  in.default_mcps_mode = snapshot.default_modes.mcps;
  in.resolved_mcp_ids = json_list_text(d.mcp_ids);
  return in;
}

std::string encode_model_selection(const kalvex::api::ModelSelection& selection) {
  const auto* other = std::get_if<kalvex::api::OtherProviderModel>(&selection);
  if (other == nullptr) return {};
  return std::string(kEncodedProviderPrefix) + other->provider_id + ":" + other->model_id.value_or("");
}

std::optional<std::pair<std::string, std::string>> parse_encoded_model_selection(std::string_view text) {
  if (!text.starts_with(kEncodedProviderPrefix)) return std::nullopt;
  const auto rest = text.substr(kEncodedProviderPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

bool is_encoded_three_way_model(const std::optional<std::string>& text) {
  return text && text->starts_with(kEncodedProviderPrefix);
}

std::expected<std::vector<std::string>, ConversationError> parse_json_string_list(const std::optional<std::string>& text,
                                                                                  std::string_view field) {
  if (!text || kalvex::text::is_blank(*text)) return std::vector<std::string>{};
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        ConversationError::internal("failed to parse assistant field " + std::string(field) + ": " + std::string(why)));
  };
  json parsed;
  try {
    parsed = json::parse(*text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  std::vector<std::string> out;
  if (auto r = read_text_list(parsed, out); !r) return fail(r.error());
  return out;
}

std::expected<kalvex::AgentType, ConversationError> parse_agent_type_from_metadata(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(
        ConversationError::bad_request("unsupported assistant agent type in agent_metadata: " + std::string(text)));
  };
  // The trimmed text is read as the body of a JSON string, so escapes in
  // it count and a bare quote fails.
  const std::string quoted = "\"" + std::string(kalvex::text::trim(text)) + "\"";
  json parsed = json::parse(quoted, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) return refuse();
  auto type = kalvex::enum_from_text<kalvex::AgentType>(parsed.get_ref<const std::string&>());
  if (!type) return refuse();
  return *type;
}

std::optional<kalvex::db::Provider> find_hosted_provider(std::span<const kalvex::db::Provider> providers) {
  const std::string marker = kalvexcore_ai_agent::factory::vantorel_endpoint_marker();
  for (const auto& p : providers) {
    if (p.enabled && p.base_url.find(marker) != std::string::npos) return p;
  }
  return std::nullopt;
}

std::expected<kalvex::AgentType, ConversationError> resolve_create_agent_type(std::optional<kalvex::AgentType> requested,
                                                                              const AssistantSnapshot* snapshot) {
  if (snapshot != nullptr) {
    if (requested && *requested != snapshot->agent_type) {
      kalvex::log::warn(kSnapshotTarget,
                        "assistant-backed create request carried a mismatched explicit type; using assistant-derived "
                        "type",
                        {{"explicit_type", kalvex::enum_text(*requested)},
                         {"derived_type", kalvex::enum_text(snapshot->agent_type)},
                         {"backend", snapshot->runtime_backend},
                         {"assistant_id", snapshot->assistant_id}});
    }
    return snapshot->agent_type;
  }
  if (requested) return *requested;
  return std::unexpected(
      ConversationError::bad_request("Either `type` or `assistant.id` is required when creating a conversation."));
}

}  // namespace kalvexcore_conversation
