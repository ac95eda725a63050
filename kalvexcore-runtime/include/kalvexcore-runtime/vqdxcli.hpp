#pragma once
// Where the bundled office-document tool VQDX-CLI is: the path in
// KALVEX_VQDX_CLI_PATH when it names a regular file, else "VQDX-CLI" beside the
// running server. Looked up anew on every call.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kalvexcore_runtime::vqdxcli {

inline constexpr std::string_view kPathVariable = "KALVEX_VQDX_CLI_PATH";

std::optional<std::filesystem::path> resolve_vqdxcli_path();

}  // namespace kalvexcore_runtime::vqdxcli
