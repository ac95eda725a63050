#include "kalvex-config/schema.hpp"

namespace kalvex_config {

json empty_object_schema() {
  return json{{"$schema", kJsonSchemaDraft202012}, {"type", "object"}, {"properties", json::object()}};
}

json legalize_json_schema(const json& schema) {
  if (!schema.is_object() || schema.empty()) return empty_object_schema();
  const auto type = schema.find("type");
  if (type != schema.end() && !(type->is_string() && type->get_ref<const std::string&>() == "object")) {
    return empty_object_schema();
  }
  json out = schema;
  if (!out.contains("type")) out["type"] = "object";
  if (!out.contains("properties")) out["properties"] = json::object();
  out["$schema"] = kJsonSchemaDraft202012;
  return out;
}

json sanitize_json_schema(const json& schema) {
  json out;
  const bool object_schema = schema.is_object() && schema.contains("type") && schema["type"].is_string() &&
                             schema["type"].get_ref<const std::string&>() == "object";
  if (object_schema) {
    out = schema;
  } else {
    out = json{{"type", "object"}, {"properties", json{{"value", schema}}}, {"required", json::array({"value"})}};
  }
  strip_additional_properties(out);
  normalize_array_types(out);
  return out;
}

void strip_additional_properties(json& value) {
  if (value.is_array()) {
    for (auto& item : value) strip_additional_properties(item);
  } else if (value.is_object()) {
    value.erase("additionalProperties");
    for (auto& [key, item] : value.items()) strip_additional_properties(item);
  }
}

void normalize_array_types(json& value) {
  if (value.is_array()) {
    for (auto& item : value) normalize_array_types(item);
    return;
  }
  if (!value.is_object()) return;
  if (auto type = value.find("type"); type != value.end() && type->is_array()) {
    const json* kept = nullptr;
    std::size_t count = 0;
    for (const auto& item : *type) {
      if (item.is_string() && item.get_ref<const std::string&>() == "null") continue;
      kept = &item;
      ++count;
    }
    if (count == 1) {
      json single = *kept;
      *type = std::move(single);
    }
  }
  for (auto& [key, item] : value.items()) normalize_array_types(item);
}

}  // namespace kalvex_config
