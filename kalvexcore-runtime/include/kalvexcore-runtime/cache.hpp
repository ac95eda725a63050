#pragma once
// The runtime root: where the managed Node.js and the managed ACP tools live.
#include <filesystem>
#include <optional>

namespace kalvexcore_runtime::cache {

// Makes data_dir/"runtime" the runtime root for the rest of the process. A
// later call with another directory keeps the first and logs a warning.
void init(const std::filesystem::path& data_dir);

// The root set by init, else the user's cache directory joined with
// "kalvexcore" and "runtime"; none when there is no cache directory.
std::optional<std::filesystem::path> runtime_root();
std::optional<std::filesystem::path> node_runtime_root();       // root/"node"
std::optional<std::filesystem::path> managed_acp_tool_root();   // root/"managed-tools"/"acp"

// $XDG_CACHE_HOME when absolute, else $HOME/.cache (Linux);
// $HOME/Library/Caches (macOS).
std::optional<std::filesystem::path> user_cache_dir();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config (Linux);
// $HOME/Library/Application Support (macOS); none without a home directory.
std::optional<std::filesystem::path> user_config_dir();

// The user's home directory: $HOME when set and not empty, else the password
// database; none when neither knows it.
std::optional<std::filesystem::path> home_dir();

}  // namespace kalvexcore_runtime::cache
