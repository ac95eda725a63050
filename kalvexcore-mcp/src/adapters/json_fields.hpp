#pragma once
// Loose readers of another program's JSON configuration: members of the
// wrong type read as absent. Internal to the adapters.
#include <map>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_mcp::json_fields {

inline const kalvex::json* member(const kalvex::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The string members of an object value; nothing for any other value.
inline std::map<std::string, std::string> string_members(const kalvex::json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [k, v] : value->items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

// The string elements of an array value, in order.
inline std::vector<std::string> string_elements(const kalvex::json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& v : *value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace kalvexcore_mcp::json_fields
