#pragma once
// Small helpers private to this package.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kalvexcore-assistant/error.hpp"

namespace kalvexcore_assistant::detail {

inline constexpr std::string_view kServiceTarget = "kalvexcore_assistant::service";

std::string lower_ascii(std::string_view text);

// NotFound "assistant '<id>' not found".
AssistantError assistant_not_found(std::string_view assistant_id);

// The extension of a file name (the last component of a "/"-path): the text
// after its last ".", unless that "." opens the name. "a." has the empty
// extension, ".png" none.
std::optional<std::string_view> name_extension(std::string_view path);
// The name without that extension: "a.b.png" gives "a.b", ".png" ".png".
std::string_view name_stem(std::string_view name);

}  // namespace kalvexcore_assistant::detail
