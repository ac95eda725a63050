#pragma once
// Reading the cc-switch tool's choice of API provider for the claude CLI (its
// settings file and database in the user's home directory, never written):
// the provider's environment variables for a claude agent launch, and its
// model slots as model information. Every failure gives an empty result.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "api-types/acp.hpp"

namespace kalvexcore_ai_agent::cc_switch {

namespace paths {

struct CcSwitchPaths {
  std::filesystem::path settings;         // ~/.cc-switch/settings.json
  std::filesystem::path db;               // ~/.cc-switch/cc-switch.db
  std::filesystem::path claude_settings;  // ~/.claude/settings.json
  static CcSwitchPaths from_home(const std::filesystem::path& home);
};

// HOME, else the user database; none when neither has one.
std::optional<std::filesystem::path> home_dir();

}  // namespace paths

using EnvMap = std::map<std::string, std::string>;

namespace provider_env {

EnvMap read_claude_provider_env();
EnvMap read_claude_provider_env_with_paths(const paths::CcSwitchPaths& paths);

}  // namespace provider_env

namespace model_info {

std::optional<kalvex::api::ModelInfoPayload> read_claude_model_info();
std::optional<kalvex::api::ModelInfoPayload> read_claude_model_info_with_paths(const paths::CcSwitchPaths& paths);
std::optional<std::string> read_claude_selected_slot(const std::filesystem::path& claude_settings);
// "opus", "haiku", "default" (also for "sonnet"), else none.
std::optional<std::string> normalize_claude_model_slot(std::string_view text);
std::optional<kalvex::api::ModelInfoPayload> build_model_info_from_env(const EnvMap& env,
                                                                       const std::map<std::string, std::string>& labels,
                                                                       const std::optional<std::string>& selected);

}  // namespace model_info

}  // namespace kalvexcore_ai_agent::cc_switch
