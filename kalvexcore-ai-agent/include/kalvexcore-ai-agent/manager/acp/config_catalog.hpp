#pragma once
// The setting catalogues of an ACP agent: the older mode and model states
// and the newer session config options, read from JSON in whatever key style
// an agent (or our own storage) uses, merged, turned into one another and
// into the client-facing option records. Pure functions: readers answer
// "nothing" for input they cannot use.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_ai_agent::acp {

// "mode", "model", "thought_level" or an agent's own category text.
struct ConfigOptionCategory {
  enum class Kind { Mode, Model, ThoughtLevel, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static ConfigOptionCategory mode() { return {Kind::Mode, {}}; }
  static ConfigOptionCategory model() { return {Kind::Model, {}}; }
  static ConfigOptionCategory thought_level() { return {Kind::ThoughtLevel, {}}; }
  static ConfigOptionCategory other(std::string text) { return {Kind::Other, std::move(text)}; }
  static ConfigOptionCategory parse(std::string text);
  // The wire form: the three names, or the custom text itself.
  std::string wire() const;
  friend bool operator==(const ConfigOptionCategory&, const ConfigOptionCategory&) = default;
};

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<kalvex::json> meta;
  friend bool operator==(const SessionConfigSelectOption&, const SessionConfigSelectOption&) = default;
};

struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  friend bool operator==(const SessionConfigSelectGroup&, const SessionConfigSelectGroup&) = default;
};

// One "select" config option of a session.
struct SessionConfigOption {
  using Options = std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>>;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<ConfigOptionCategory> category;
  std::string current_value;
  Options options;
  std::optional<kalvex::json> meta;

  // The selectable values, flattened over groups in order.
  std::vector<std::string> values() const;
  std::vector<const SessionConfigSelectOption*> flat_options() const;
  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};

// Strict reading and the protocol's camelCase form.
std::optional<SessionConfigOption> read_config_option(const kalvex::json& value);
kalvex::json config_option_to_json(const SessionConfigOption& option);
kalvex::json config_options_to_json(const std::vector<SessionConfigOption>& options);

}  // namespace kalvexcore_ai_agent::acp

namespace kalvexcore_ai_agent::acp_agent::config_option_catalog {

using acp::ConfigOptionCategory;
using acp::SessionConfigOption;
using acp::SessionConfigSelectOption;
using kalvex::json;

std::string snake_to_camel(std::string_view text);
json keys_to_camel_case(const json& value);

std::optional<std::vector<SessionConfigOption>> decode_config_options(const json& value);
std::optional<std::vector<SessionConfigOption>> extract_config_options_from_value(const json& value);
std::optional<acp::SessionModeState> extract_modes_from_value(const json& value);
std::optional<acp::SessionModelState> extract_models_from_value(const json& value);

std::vector<SessionConfigOption> merge_config_options(const std::optional<std::vector<SessionConfigOption>>& stored,
                                                      std::vector<SessionConfigOption> incoming);
std::optional<json> merge_config_option_values(const std::optional<json>& stored, const json& incoming);

const SessionConfigOption* find_select(const std::vector<SessionConfigOption>& options, std::string_view alias1,
                                       std::string_view alias2, const ConfigOptionCategory& category);
std::optional<acp::SessionModeState> derive_modes_from_config_options(const std::vector<SessionConfigOption>& options);
std::optional<acp::SessionModelState> derive_models_from_config_options(
    const std::vector<SessionConfigOption>& options);

kalvex::api::AgentHandshake enrich_handshake_with_config_option_catalog(const kalvex::api::AgentHandshake& handshake);

bool real_option_matches_category_or_id(const SessionConfigOption& option, const ConfigOptionCategory& category,
                                        std::string_view id);

kalvex::api::AcpConfigOptionDto dto_from_modes(const acp::SessionModeState& modes);
kalvex::api::AcpConfigOptionDto dto_from_models(const acp::SessionModelState& models);
kalvex::api::AcpConfigOptionDto dto_from_sdk_option(const SessionConfigOption& option);
kalvex::api::AcpConfigSelectOptionDto dto_from_select_option(const SessionConfigSelectOption& option);


}  // namespace kalvexcore_ai_agent::acp_agent::config_option_catalog
