#pragma once
// Agent protocol payloads arrive in camelCase; the server stores and forwards
// snake_case. Only ASCII capitals are converted.
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"

namespace kalvex::case_convert {

// workspacePath -> workspace_path, HTTPServer -> http_server, userID -> user_id.
std::string camel_to_snake(std::string_view text);

// Converts every object key in `value`, recursively, except that an entry
// keyed "_meta" is kept untouched with everything inside it. When two keys
// collapse into one, the entry whose original key sorts later wins.
void normalize_keys_to_snake_case(json& value);

}  // namespace kalvex::case_convert
