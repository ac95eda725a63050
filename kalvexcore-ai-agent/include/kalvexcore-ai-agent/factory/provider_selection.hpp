#pragma once
// How an external ACP agent is pointed at one of the user's model providers:
// its model-selection contract says whether through environment variables or
// through private configuration files (written into a scratch directory the
// agent owns), and this module turns the provider record into either.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/factory/session_config_scratch.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/repos/providers.hpp"

namespace kalvexcore_ai_agent::factory {

using EncryptionKey = std::array<std::uint8_t, 32>;

// The Vantorel service's endpoint marker ("<host>/kalvex"); the host is
// KALVEX_VANTOREL_HOST when set, else the built-in one.
std::string vantorel_endpoint_marker();
bool is_vantorel_provider(const kalvex::db::Provider& provider);

namespace provider_selection {

struct EnvContractSpec {
  std::string url_style;  // "anthropic" or "openai"
  std::vector<std::string> protocol_families;
  std::string base_url_env, api_key_env, model_env;
  std::map<std::string, std::string> static_env;
};

struct ConfigFileSpec {
  std::string file_name;
  std::string tmpl;
};

struct ConfigContractSpec {
  std::string tmpl;
  std::vector<ConfigFileSpec> files;
  std::optional<std::string> config_path_env;
  std::optional<std::string> config_path_flag;
  std::optional<std::string> config_file_name;
  std::map<std::string, std::string> static_env;
  std::vector<std::string> protocol_families;
  kalvex::json engine_models;
};

using ContractSpec = std::variant<EnvContractSpec, ConfigContractSpec>;

struct ProviderValues {
  std::string base_url;
  std::string api_key;
  std::string model;
  friend bool operator==(const ProviderValues&, const ProviderValues&) = default;
};

struct ConfigFileInjection {
  std::vector<EnvVar> env;
  std::vector<std::string> args;
  SessionConfigScratch scratch;
};

struct NoInjection {};
struct EnvInjection {
  std::vector<EnvVar> env;
};
using ModelSelectionInjection = std::variant<NoInjection, EnvInjection, ConfigFileInjection>;

std::expected<ContractSpec, AgentError> parse_contract(const std::optional<kalvex::json>& contract);
std::optional<kalvex::json> builtin_model_selection_contract(std::string_view backend);
bool backend_accepts_protocol(std::string_view backend, std::string_view protocol);
std::expected<ProviderValues, AgentError> provider_values(const kalvex::db::Provider& provider,
                                                          const std::optional<std::string>& model_id,
                                                          std::span<const std::uint8_t> key);
std::expected<void, AgentError> check_protocol(const kalvex::db::Provider& provider, const EnvContractSpec& spec,
                                               const std::string& model_id);
std::vector<EnvVar> env_for_provider_values(const ProviderValues& values, const EnvContractSpec& spec);
std::expected<ConfigFileInjection, AgentError> config_for_provider_values(const std::string& label,
                                                                          const ConfigContractSpec& spec,
                                                                          const ProviderValues& values);
std::string render_template(std::string_view tmpl, const ProviderValues& values, std::string_view config_dir);
std::expected<void, AgentError> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// A file name given by a contract: a single plain name, never a path.
bool is_plain_file_name(std::string_view name);

boost::asio::awaitable<std::expected<ModelSelectionInjection, AgentError>> resolve_model_selection_injection_with(
    std::string backend, kalvex::api::ModelSelection selection, std::optional<kalvex::json> contract,
    std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key);

std::optional<std::pair<std::string, std::string>> vantorel_fallback_selection(
    const std::vector<kalvex::db::Provider>& providers);

// The probe's injection: the first enabled Vantorel provider's first model,
// or none (a failure is logged and gives none).
boost::asio::awaitable<std::expected<std::optional<ModelSelectionInjection>, AgentError>> resolve_probe_model_injection(
    std::string backend, std::optional<kalvex::json> contract, std::shared_ptr<kalvex::db::IProviderRepository> providers,
    EncryptionKey key);

// "__provider__:<id>:<model>" gives the model; other texts stay whole.
std::string strip_provider_prefix(const std::string& model);

}  // namespace provider_selection

}  // namespace kalvexcore_ai_agent::factory
