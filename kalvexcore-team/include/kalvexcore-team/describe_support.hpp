#pragma once
// The description of one assistant that a lead reads before it spawns it: a
// pretty-printed JSON object with a Markdown rendering inside, localised.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/models/assistants.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team::describe_support {

// The exact locale, else "en-US", else the default; a found entry is used as it is.
std::string localized_text(const std::map<std::string, std::string>& map, const std::string& fallback,
                           const std::string& locale);
std::optional<std::string> localized_optional_text(const std::map<std::string, std::string>& map,
                                                   const std::optional<std::string>& fallback, const std::string& locale);
// `fallback` is a JSON list text; unreadable or empty gives none.
std::optional<std::vector<std::string>> localized_list(const std::map<std::string, std::vector<std::string>>& map,
                                                       const std::string& fallback, const std::string& locale);
TeamResult<std::string> render_assistant_description_json(const kalvex::db::AssistantDefinitionRow& row,
                                                          const std::string& backend, const std::string& locale);

}  // namespace kalvexcore_team::describe_support
