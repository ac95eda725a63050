#include "kalvexcore-team/describe_support.hpp"

namespace kalvexcore_team::describe_support {

namespace {

std::vector<std::string> text_list(const std::string& text) {
  auto v = kalvex::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (v.is_discarded() || !v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> text_map(const std::string& text) {
  auto v = kalvex::json::parse(text, nullptr, false);
  std::map<std::string, std::string> out;
  if (v.is_discarded() || !v.is_object()) return out;
  for (auto& [k, item] : v.items()) {
    if (!item.is_string()) return {};
    out[k] = item.get<std::string>();
  }
  return out;
}

std::map<std::string, std::vector<std::string>> list_map(const std::string& text) {
  auto v = kalvex::json::parse(text, nullptr, false);
  std::map<std::string, std::vector<std::string>> out;
  if (v.is_discarded() || !v.is_object()) return out;
  for (auto& [k, item] : v.items()) {
    if (!item.is_array()) return {};
    std::vector<std::string> list;
    for (const auto& e : item) {
      if (!e.is_string()) return {};
      list.push_back(e.get<std::string>());
    }
    out[k] = std::move(list);
  }
  return out;
}

template <class V>
const V* pick(const std::map<std::string, V>& map, const std::string& locale) {
  if (map.empty()) return nullptr;
  if (auto it = map.find(locale); it != map.end()) return &it->second;
  if (auto it = map.find("en-US"); it != map.end()) return &it->second;
  return nullptr;
}

}  // namespace

std::string localized_text(const std::map<std::string, std::string>& map, const std::string& fallback,
                           const std::string& locale) {
  const auto* v = pick(map, locale);
  return v ? *v : fallback;
}

std::optional<std::string> localized_optional_text(const std::map<std::string, std::string>& map,
                                                   const std::optional<std::string>& fallback,
                                                   const std::string& locale) {
  const auto* v = pick(map, locale);
  return v ? std::optional<std::string>(*v) : fallback;
}

std::optional<std::vector<std::string>> localized_list(const std::map<std::string, std::vector<std::string>>& map,
                                                       const std::string& fallback, const std::string& locale) {
  if (const auto* v = pick(map, locale)) return *v;
  auto parsed = text_list(fallback);
  if (parsed.empty()) return std::nullopt;
  return parsed;
}

TeamResult<std::string> render_assistant_description_json(const kalvex::db::AssistantDefinitionRow& row,
                                                          const std::string& backend, const std::string& locale) {
  const std::string name = localized_text(text_map(row.name_i18n), row.name, locale);
  const std::string description =
      localized_optional_text(text_map(row.description_i18n), row.description, locale)
          .value_or("No description available.");
  const std::vector<std::string> tasks =
      localized_list(list_map(row.recommended_prompts_i18n), row.recommended_prompts, locale)
          .value_or(std::vector<std::string>{});
  std::vector<std::string> skills = text_list(row.default_skill_ids);
  for (auto& s : text_list(row.custom_skill_names)) skills.push_back(std::move(s));

  std::string md = "# " + name + " (`" + row.assistant_id + "`)\n\n";
  md += "Backend: " + backend + "\n\n";
  md += "## Description\n" + description + "\n\n";
  md += "## Skills\n";
  if (skills.empty()) md += "- None\n";
  for (const auto& s : skills) md += "- " + s + "\n";
  md += "\n## Example tasks\n";
  if (tasks.empty()) md += "- None\n";
  for (const auto& t : tasks) md += "- " + t + "\n";
  md += "\nUse `team_spawn_agent` with `assistant_id=\"" + row.assistant_id + "\"`.\n";
  while (!md.empty() && std::isspace(static_cast<unsigned char>(md.back()))) md.pop_back();

  kalvex::json out = kalvex::json::object();
  out["assistant_id"] = row.assistant_id;
  out["default_model"] = row.default_model_value ? kalvex::json(*row.default_model_value) : kalvex::json(nullptr);
  out["description"] = description;
  out["description_markdown"] = md;
  out["example_tasks"] = tasks;
  out["name"] = name;
  out["skills"] = skills;
  out["status"] = "ok";
  try {
    return out.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(TeamError::json(e.what()));
  }
}

}  // namespace kalvexcore_team::describe_support
