#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace kalvexcore_runtime::resolver {

// Which-style lookup on the process's PATH as it is now: the first
// directory of PATH holding a regular file of that name that this user may
// execute. No cache: every call looks again.
std::optional<std::filesystem::path> resolve_command_path(std::string_view name);

// The same lookup on a given PATH value.
std::optional<std::filesystem::path> resolve_in(std::string_view name, std::string_view path_value);

}  // namespace kalvexcore_runtime::resolver
