#include "kalvexcore-conversation/skill_snapshot.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace kalvexcore_conversation {

namespace {

std::optional<std::vector<std::string>> string_array(const kalvex::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Removes `key` and yields its value when it was a list of strings.
std::vector<std::string> take_legacy_list(kalvex::json& extra, std::string_view key) {
  auto it = extra.find(key);
  if (it == extra.end()) return {};
  auto list = string_array(*it);
  extra.erase(it);
  return list ? std::move(*list) : std::vector<std::string>{};
}

}  // namespace

std::vector<std::string> take_string_array(kalvex::json& extra, std::initializer_list<std::string_view> keys) {
  if (!extra.is_object()) return {};
  for (const auto key : keys) {
    auto it = extra.find(key);
    if (it == extra.end()) continue;
    auto list = string_array(*it);
    extra.erase(it);
    if (list) return std::move(*list);
  }
  return {};
}

std::vector<std::string> merge_string_lists(const std::vector<std::string>& base,
                                            const std::vector<std::string>& added) {
  std::vector<std::string> out = base;
  std::unordered_set<std::string> seen(base.begin(), base.end());
  for (const auto& name : added) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

namespace skill_snapshot {

std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded) {
  const std::unordered_set<std::string> exclude(excluded.begin(), excluded.end());
  std::set<std::string> out;  // std::string's ordering is byte order
  for (const auto& name : auto_inject) {
    if (!exclude.contains(name)) out.insert(name);
  }
  out.insert(enabled.begin(), enabled.end());
  return {out.begin(), out.end()};
}

bool backfill_skills_if_missing(kalvex::json& extra, const std::vector<std::string>& auto_inject) {
  if (!extra.is_object()) return false;
  auto enabled = take_legacy_list(extra, "enabled_skills");
  auto excluded = take_legacy_list(extra, "exclude_builtin_skills");
  const bool had_loaded = extra.erase("loaded_skills") > 0;
  if (extra.contains("skills")) return !enabled.empty() || !excluded.empty() || had_loaded;
  extra["skills"] = compute_initial_skills(auto_inject, enabled, excluded);
  return true;
}

}  // namespace skill_snapshot
}  // namespace kalvexcore_conversation
