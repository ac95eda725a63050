#include "kalvexcore-ai-agent/manager/acp/config_catalog.hpp"

#include <algorithm>

#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::acp {

using kalvex::json;

namespace {

std::optional<std::string> optional_text(const json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<json> optional_meta(const json& object, bool& ok) {
  auto it = object.find("_meta");
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    ok = false;
    return std::nullopt;
  }
  return *it;
}

bool required_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<SessionConfigSelectOption> read_select_option(const json& v) {
  if (!v.is_object()) return std::nullopt;
  SessionConfigSelectOption o;
  bool ok = required_text(v, "value", o.value) && required_text(v, "name", o.name);
  o.description = optional_text(v, "description", ok);
  o.meta = optional_meta(v, ok);
  if (!ok) return std::nullopt;
  return o;
}

json select_option_to_json(const SessionConfigSelectOption& o) {
  json out = json::object();
  out["value"] = o.value;
  out["name"] = o.name;
  if (o.description) out["description"] = *o.description;
  if (o.meta) out["_meta"] = *o.meta;
  return out;
}

}  // namespace

ConfigOptionCategory ConfigOptionCategory::parse(std::string text) {
  if (text == "mode") return mode();
  if (text == "model") return model();
  if (text == "thought_level") return thought_level();
  return other(std::move(text));
}

std::string ConfigOptionCategory::wire() const {
  switch (kind) {
    case Kind::Mode: return "mode";
    case Kind::Model: return "model";
    case Kind::ThoughtLevel: return "thought_level";
    case Kind::Other: return text;
  }
  return text;
}

std::vector<const SessionConfigSelectOption*> SessionConfigOption::flat_options() const {
  std::vector<const SessionConfigSelectOption*> out;
  if (const auto* flat = std::get_if<0>(&options)) {
    for (const auto& o : *flat) out.push_back(&o);
  } else {
    for (const auto& g : std::get<1>(options)) {
      for (const auto& o : g.options) out.push_back(&o);
    }
  }
  return out;
}

std::vector<std::string> SessionConfigOption::values() const {
  std::vector<std::string> out;
  for (const auto* o : flat_options()) out.push_back(o->value);
  return out;
}

std::optional<SessionConfigOption> read_config_option(const json& v) {
  if (!v.is_object()) return std::nullopt;
  SessionConfigOption o;
  std::string type;
  bool ok = required_text(v, "id", o.id) && required_text(v, "name", o.name) &&
            required_text(v, "type", type) && type == "select" && required_text(v, "currentValue", o.current_value);
  if (!ok) return std::nullopt;
  o.description = optional_text(v, "description", ok);
  if (auto category = optional_text(v, "category", ok)) o.category = ConfigOptionCategory::parse(std::move(*category));
  o.meta = optional_meta(v, ok);
  auto options = v.find("options");
  if (!ok || options == v.end() || !options->is_array()) return std::nullopt;
  // Grouped when the first entry is a group; every entry must then be one.
  const bool grouped = !options->empty() && options->front().is_object() && options->front().contains("group");
  if (grouped) {
    std::vector<SessionConfigSelectGroup> groups;
    for (const auto& g : *options) {
      if (!g.is_object()) return std::nullopt;
      SessionConfigSelectGroup group;
      if (!required_text(g, "group", group.group) || !required_text(g, "name", group.name)) return std::nullopt;
      auto inner = g.find("options");
      if (inner == g.end() || !inner->is_array()) return std::nullopt;
      for (const auto& item : *inner) {
        auto so = read_select_option(item);
        if (!so) return std::nullopt;
        group.options.push_back(std::move(*so));
      }
      groups.push_back(std::move(group));
    }
    o.options = std::move(groups);
  } else {
    std::vector<SessionConfigSelectOption> flat;
    for (const auto& item : *options) {
      auto so = read_select_option(item);
      if (!so) return std::nullopt;
      flat.push_back(std::move(*so));
    }
    o.options = std::move(flat);
  }
  return o;
}

json config_option_to_json(const SessionConfigOption& o) {
  json out = json::object();
  out["id"] = o.id;
  out["name"] = o.name;
  if (o.description) out["description"] = *o.description;
  if (o.category) out["category"] = o.category->wire();
  out["type"] = "select";
  out["currentValue"] = o.current_value;
  json options = json::array();
  if (const auto* flat = std::get_if<0>(&o.options)) {
    for (const auto& so : *flat) options.push_back(select_option_to_json(so));
  } else {
    for (const auto& g : std::get<1>(o.options)) {
      json group = json::object();
      group["group"] = g.group;
      group["name"] = g.name;
      json inner = json::array();
      for (const auto& so : g.options) inner.push_back(select_option_to_json(so));
      group["options"] = std::move(inner);
      options.push_back(std::move(group));
    }
  }
  out["options"] = std::move(options);
  if (o.meta) out["_meta"] = *o.meta;
  return out;
}

json config_options_to_json(const std::vector<SessionConfigOption>& options) {
  json out = json::array();
  for (const auto& o : options) out.push_back(config_option_to_json(o));
  return out;
}

}  // namespace kalvexcore_ai_agent::acp

namespace kalvexcore_ai_agent::acp_agent::config_option_catalog {

namespace {

std::optional<std::vector<SessionConfigOption>> read_option_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SessionConfigOption> out;
  for (const auto& item : value) {
    auto o = acp::read_config_option(item);
    if (!o) return std::nullopt;
    out.push_back(std::move(*o));
  }
  return out;
}

bool category_equal(const std::optional<ConfigOptionCategory>& have, const ConfigOptionCategory& want) {
  return have && *have == want;
}

template <class T>
std::optional<T> read_record(const json& value) {
  auto r = kalvex::from_json<T>(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string category_debug_text(const ConfigOptionCategory& c) {
  switch (c.kind) {
    case ConfigOptionCategory::Kind::Mode: return "mode";
    case ConfigOptionCategory::Kind::Model: return "model";
    case ConfigOptionCategory::Kind::ThoughtLevel: return "thought_level";
    case ConfigOptionCategory::Kind::Other: break;
  }
  std::string out = "other(" + json(c.text).dump() + ")";
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace

std::string snake_to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool upper_next = false;
  for (char ch : text) {
    if (ch == '_') {
      upper_next = true;
      continue;
    }
    if (upper_next && ch >= 'a' && ch <= 'z') {
      out += static_cast<char>(ch - 'a' + 'A');
    } else {
      out += ch;
    }
    upper_next = false;
  }
  return out;
}

json keys_to_camel_case(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(keys_to_camel_case(item));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  // Keys are visited in ascending byte order; a later key converting to the
  // same name wins.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "_meta") {
      out["_meta"] = it.value();
    } else {
      out[snake_to_camel(it.key())] = keys_to_camel_case(it.value());
    }
  }
  return out;
}

std::optional<std::vector<SessionConfigOption>> decode_config_options(const json& value) {
  if (auto list = read_option_list(value)) return list;
  json converted = keys_to_camel_case(value);
  return read_option_list(converted);
}

std::optional<std::vector<SessionConfigOption>> extract_config_options_from_value(const json& value) {
  if (auto list = decode_config_options(value)) return list;
  if (!value.is_object()) return std::nullopt;
  if (auto it = value.find("config_options"); it != value.end()) return decode_config_options(*it);
  if (auto it = value.find("configOptions"); it != value.end()) return decode_config_options(*it);
  return std::nullopt;
}

std::optional<acp::SessionModeState> extract_modes_from_value(const json& value) {
  auto state = read_record<acp::SessionModeState>(value);
  if (!state) state = read_record<acp::SessionModeState>(keys_to_camel_case(value));
  if (!state || !state->available_modes || state->available_modes->empty()) return std::nullopt;
  return state;
}

std::optional<acp::SessionModelState> extract_models_from_value(const json& value) {
  auto state = read_record<acp::SessionModelState>(value);
  if (!state) state = read_record<acp::SessionModelState>(keys_to_camel_case(value));
  if (state && state->available_models && !state->available_models->empty()) return state;
  if (!value.is_object()) return std::nullopt;
  const json* list = nullptr;
  if (auto it = value.find("available_models"); it != value.end()) {
    list = &*it;
  } else if (auto it2 = value.find("availableModels"); it2 != value.end()) {
    list = &*it2;
  }
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<acp::ModelInfo> models;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    acp::ModelInfo m;
    m.model_id = id->get<std::string>();
    m.name = m.model_id;
    if (auto label = item.find("label"); label != item.end()) {
      if (label->is_string()) m.name = label->get<std::string>();
    } else if (auto name = item.find("name"); name != item.end()) {
      if (name->is_string()) m.name = name->get<std::string>();
    }
    models.push_back(std::move(m));
  }
  if (models.empty()) return std::nullopt;
  acp::SessionModelState out;
  out.current_model_id = models.front().model_id;
  const json* current = nullptr;
  if (auto it = value.find("current_model_id"); it != value.end()) {
    current = &*it;
  } else if (auto it2 = value.find("currentModelId"); it2 != value.end()) {
    current = &*it2;
  }
  if (current && current->is_string() && !current->get_ref<const std::string&>().empty()) {
    out.current_model_id = current->get<std::string>();
  }
  out.available_models = std::move(models);
  return out;
}

std::vector<SessionConfigOption> merge_config_options(const std::optional<std::vector<SessionConfigOption>>& stored,
                                                      std::vector<SessionConfigOption> incoming) {
  if (!stored) return incoming;
  std::vector<SessionConfigOption> out = *stored;
  for (auto& o : incoming) {
    auto it = std::find_if(out.begin(), out.end(), [&](const SessionConfigOption& s) { return s.id == o.id; });
    if (it != out.end()) {
      *it = std::move(o);
    } else {
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::optional<json> merge_config_option_values(const std::optional<json>& stored, const json& incoming) {
  auto incoming_options = extract_config_options_from_value(incoming);
  if (!incoming_options) return std::nullopt;
  std::optional<std::vector<SessionConfigOption>> stored_options;
  if (stored) stored_options = extract_config_options_from_value(*stored);
  json merged = acp::config_options_to_json(merge_config_options(stored_options, std::move(*incoming_options)));
  if (incoming.is_object() && incoming.contains("config_options")) {
    json out = incoming;
    out["config_options"] = std::move(merged);
    return out;
  }
  if (incoming.is_object() && incoming.contains("configOptions")) {
    json out = incoming;
    out["configOptions"] = std::move(merged);
    return out;
  }
  return merged;
}

const SessionConfigOption* find_select(const std::vector<SessionConfigOption>& options, std::string_view alias1,
                                       std::string_view alias2, const ConfigOptionCategory& category) {
  for (const auto& o : options) {
    if (category_equal(o.category, category)) return &o;
  }
  for (const auto& o : options) {
    if (o.id == alias1 || o.id == alias2) return &o;
  }
  return nullptr;
}

std::optional<acp::SessionModeState> derive_modes_from_config_options(const std::vector<SessionConfigOption>& options) {
  const auto* option = find_select(options, "mode", "modes", ConfigOptionCategory::mode());
  if (!option) return std::nullopt;
  std::vector<acp::SessionMode> modes;
  for (const auto* so : option->flat_options()) {
    acp::SessionMode m;
    m.id = so->value;
    m.name = so->name;
    if (so->description) m.description = *so->description;
    modes.push_back(std::move(m));
  }
  if (modes.empty()) return std::nullopt;
  acp::SessionModeState out;
  out.current_mode_id = option->current_value.empty() ? modes.front().id : option->current_value;
  out.available_modes = std::move(modes);
  return out;
}

std::optional<acp::SessionModelState> derive_models_from_config_options(
    const std::vector<SessionConfigOption>& options) {
  const auto* option = find_select(options, "model", "models", ConfigOptionCategory::model());
  if (!option) return std::nullopt;
  std::vector<acp::ModelInfo> models;
  for (const auto* so : option->flat_options()) {
    acp::ModelInfo m;
    m.model_id = so->value;
    m.name = so->name;
    if (so->description) m.description = *so->description;
    models.push_back(std::move(m));
  }
  if (models.empty()) return std::nullopt;
  acp::SessionModelState out;
  out.current_model_id = option->current_value.empty() ? models.front().model_id : option->current_value;
  out.available_models = std::move(models);
  return out;
}

kalvex::api::AgentHandshake enrich_handshake_with_config_option_catalog(const kalvex::api::AgentHandshake& handshake) {
  kalvex::api::AgentHandshake out = handshake;
  if (!out.config_options) return out;
  auto options = extract_config_options_from_value(*out.config_options);
  if (!options) return out;
  if (auto modes = derive_modes_from_config_options(*options)) {
    json value = kalvex::to_json_value(*modes);
    kalvex::case_convert::normalize_keys_to_snake_case(value);
    out.available_modes = std::move(value);
  }
  if (auto models = derive_models_from_config_options(*options)) {
    json value = kalvex::to_json_value(map_sdk_model_to_payload(*models));
    kalvex::case_convert::normalize_keys_to_snake_case(value);
    out.available_models = std::move(value);
  }
  return out;
}

bool real_option_matches_category_or_id(const SessionConfigOption& option, const ConfigOptionCategory& category,
                                        std::string_view id) {
  return category_equal(option.category, category) || option.id == id;
}

namespace {
// The option record of a legacy catalogue: one select value per entry.
template <class Entry, class IdOf>
kalvex::api::AcpConfigOptionDto catalog_dto(const char* id, const char* name, const std::string& current,
                                            const acp::Items<Entry>& entries, IdOf id_of) {
  kalvex::api::AcpConfigOptionDto dto;
  dto.id = id;
  dto.name = name;
  dto.category = id;
  dto.current_value = current;
  if (entries) {
    for (const auto& e : *entries) {
      kalvex::api::AcpConfigSelectOptionDto o;
      o.value = id_of(e);
      o.name = e.name;
      if (e.description) o.description = *e.description;
      dto.options.push_back(std::move(o));
    }
  }
  return dto;
}
}  // namespace

kalvex::api::AcpConfigOptionDto dto_from_modes(const acp::SessionModeState& modes) {
  return catalog_dto("mode", "Mode", modes.current_mode_id, modes.available_modes,
                     [](const acp::SessionMode& m) { return m.id; });
}

kalvex::api::AcpConfigOptionDto dto_from_models(const acp::SessionModelState& models) {
  return catalog_dto("model", "Model", models.current_model_id, models.available_models,
                     [](const acp::ModelInfo& m) { return m.model_id; });
}

kalvex::api::AcpConfigSelectOptionDto dto_from_select_option(const SessionConfigSelectOption& option) {
  kalvex::api::AcpConfigSelectOptionDto o;
  o.value = option.value;
  o.name = option.name;
  o.description = option.description;
  return o;
}

kalvex::api::AcpConfigOptionDto dto_from_sdk_option(const SessionConfigOption& option) {
  kalvex::api::AcpConfigOptionDto dto;
  dto.id = option.id;
  dto.name = option.name;
  dto.description = option.description;
  if (option.category) dto.category = category_debug_text(*option.category);
  dto.current_value = option.current_value;
  for (const auto* so : option.flat_options()) dto.options.push_back(dto_from_select_option(*so));
  return dto;
}

}  // namespace kalvexcore_ai_agent::acp_agent::config_option_catalog
