#include "kalvexcore-ai-agent/factory/provider_selection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/files.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::factory {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

constexpr std::string_view kSelectionTarget = "kalvexcore_ai_agent::factory::provider_selection";
constexpr std::string_view kDefaultVantorelHost = "api.vantorel.com";
constexpr std::string_view kProviderPrefix = "__provider__:";

AgentError invalid_contract(const std::string& why) {
  return AgentError::bad_request("invalid model selection contract: " + why);
}

// Reads an optional text member; a present non-text (other than null) fails.
std::expected<std::optional<std::string>, std::string> opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(std::string("$.") + key + ": expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::map<std::string, std::string>, std::string> text_map(const json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return std::unexpected(std::string("$.") + key + ": expected an object");
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return std::unexpected(std::string("$.") + key + "." + name + ": expected a string");
    out[name] = value.get<std::string>();
  }
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::string vantorel_endpoint_marker() {
  const char* host = std::getenv("KALVEX_VANTOREL_HOST");
  const std::string_view h = (host != nullptr && *host != '\0') ? std::string_view(host) : kDefaultVantorelHost;
  return std::string(h) + "/kalvex";
}

bool is_vantorel_provider(const kalvex::db::Provider& provider) {
  return provider.base_url.find(vantorel_endpoint_marker()) != std::string::npos;
}

namespace provider_selection {

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<ContractSpec, AgentError> parse_contract(const std::optional<json>& contract) {
  if (!contract) {
    return std::unexpected(
        AgentError::bad_request("Model selection is not supported for agent backend (no injection contract)"));
  }
  const json& c = *contract;
  if (!c.is_object()) return std::unexpected(invalid_contract("$: expected an object"));

  auto url_style = opt_text(c, "urlStyle");
  auto path_env = opt_text(c, "configPathEnv");
  auto path_flag = opt_text(c, "configPathFlag");
  auto file_name = opt_text(c, "configFileName");
  auto tmpl = opt_text(c, "configTemplate");
  auto static_env = text_map(c, "staticEnv");
  for (auto* r : {&url_style, &path_env, &path_flag, &file_name, &tmpl}) {
    if (!*r) return std::unexpected(invalid_contract(r->error()));
  }
  if (!static_env) return std::unexpected(invalid_contract(static_env.error()));
  if (*url_style && **url_style != "anthropic" && **url_style != "openai") {
    return std::unexpected(invalid_contract("$.urlStyle: expected \"anthropic\" or \"openai\""));
  }
  std::vector<std::string> families;
  if (auto it = c.find("protocolFamily"); it != c.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_contract("$.protocolFamily: expected an array"));
    for (const auto& f : *it) {
      if (!f.is_string()) return std::unexpected(invalid_contract("$.protocolFamily: expected strings"));
      families.push_back(f.get<std::string>());
    }
  }
  std::vector<ConfigFileSpec> files;
  if (auto it = c.find("configFiles"); it != c.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_contract("$.configFiles: expected an array"));
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("fileName") || !f["fileName"].is_string() || !f.contains("template") ||
          !f["template"].is_string()) {
        return std::unexpected(invalid_contract("$.configFiles: expected {\"fileName\", \"template\"} objects"));
      }
      files.push_back({f["fileName"].get<std::string>(), f["template"].get<std::string>()});
    }
  }

  const bool config_injection = *path_env || *path_flag || *file_name;
  if (!config_injection) {
    if (!*url_style) {
      if (!*tmpl) return std::unexpected(invalid_contract("neither urlStyle nor config injection declared"));
      return std::unexpected(invalid_contract("config injection requires configPathEnv or configPathFlag"));
    }
    if (*tmpl) return std::unexpected(invalid_contract("urlStyle and config-file injection are mutually exclusive"));
    EnvContractSpec spec;
    spec.url_style = **url_style;
    const bool anthropic = spec.url_style == "anthropic";
    spec.base_url_env = anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL";
    spec.api_key_env = anthropic ? "ANTHROPIC_AUTH_TOKEN" : "OPENAI_API_KEY";
    spec.model_env = anthropic ? "ANTHROPIC_MODEL" : "OPENAI_MODEL";
    if (auto env = c.find("env"); env != c.end() && !env->is_null()) {
      if (!env->is_object()) return std::unexpected(invalid_contract("$.env: expected an object"));
      auto base = opt_text(*env, "baseUrl");
      auto api = opt_text(*env, "apiKey");
      auto model = opt_text(*env, "model");
      for (auto* r : {&base, &api, &model}) {
        if (!*r) return std::unexpected(invalid_contract("$.env" + r->error().substr(1)));
      }
      if (*base) spec.base_url_env = **base;
      if (*api) spec.api_key_env = **api;
      if (*model) spec.model_env = **model;
    }
    spec.protocol_families = families.empty() ? std::vector<std::string>{spec.url_style} : families;
    spec.static_env = std::move(*static_env);
    return spec;
  }
  if (*url_style) return std::unexpected(invalid_contract("urlStyle and config-file injection are mutually exclusive"));
  if (*path_env && *path_flag) {
    return std::unexpected(invalid_contract("configPathEnv and configPathFlag are mutually exclusive"));
  }
  if (!*path_env && !*path_flag) {
    return std::unexpected(invalid_contract("config injection requires configPathEnv or configPathFlag"));
  }
  if (!*tmpl || kalvex::text::is_blank(**tmpl)) {
    return std::unexpected(invalid_contract("config injection requires a non-empty configTemplate"));
  }
  // The names become files inside the private directory: a path would write
  // outside it.
  if (*file_name && !is_plain_file_name(**file_name)) {
    return std::unexpected(invalid_contract("configFileName must be a plain file name"));
  }
  for (const auto& f : files) {
    if (!is_plain_file_name(f.file_name)) {
      return std::unexpected(invalid_contract("configFiles fileName must be a plain file name"));
    }
  }
  ConfigContractSpec spec;
  spec.tmpl = **tmpl;
  spec.files = std::move(files);
  spec.config_path_env = *path_env;
  spec.config_path_flag = *path_flag;
  spec.config_file_name = *file_name;
  spec.static_env = std::move(*static_env);
  spec.protocol_families = std::move(families);
  if (auto it = c.find("engineModels"); it != c.end()) spec.engine_models = *it;
  return spec;
}

std::optional<json> builtin_model_selection_contract(std::string_view backend) {
  if (backend == "claude") return json{{"urlStyle", "anthropic"}};
  return std::nullopt;
}

bool backend_accepts_protocol(std::string_view backend, std::string_view protocol) {
  return backend == "claude" && protocol == "anthropic";
}

std::string strip_provider_prefix(const std::string& model) {
  if (!model.starts_with(kProviderPrefix)) return model;
  const std::size_t colon = model.find(':', kProviderPrefix.size());
  if (colon == std::string::npos || colon + 1 >= model.size()) return model;
  return model.substr(colon + 1);
}

std::expected<ProviderValues, AgentError> provider_values(const kalvex::db::Provider& provider,
                                                          const std::optional<std::string>& model_id,
                                                          std::span<const std::uint8_t> key) {
  ProviderValues v;
  v.base_url = provider.base_url;
  while (!v.base_url.empty() && v.base_url.back() == '/') v.base_url.pop_back();
  auto plain = kalvex::crypto::decrypt_string(provider.api_key_encrypted, key);
  if (!plain) return std::unexpected(AgentError::internal("decrypt provider api key: " + plain.error().message()));
  if (plain->empty()) {
    return std::unexpected(AgentError::bad_request("Provider '" + provider.name + "' has no API key configured"));
  }
  v.api_key = std::move(*plain);
  std::string model;
  if (model_id && !model_id->empty()) {
    model = *model_id;
  } else {
    json models = json::parse(provider.models, nullptr, false);
    if (!models.is_discarded() && models.is_array()) {
      for (const auto& m : models) {
        if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
          model = m.get<std::string>();
          break;
        }
      }
    }
    // No usable entry: the platform is the one other name at hand.
    if (model.empty()) model = provider.platform;
  }
  v.model = strip_provider_prefix(model);
  return v;
}

std::expected<void, AgentError> check_protocol(const kalvex::db::Provider& provider, const EnvContractSpec& spec,
                                               const std::string& model_id) {
  if (is_vantorel_provider(provider)) return {};
  std::string protocol;
  const std::string& p = provider.platform;
  if (p == "gemini" || p == "openai" || p == "bedrock" || p == "anthropic") {
    protocol = p;
  } else if (p == "gemini-vertex-ai") {
    protocol = "vertex";
  } else {
    auto resolved = kalvexng::resolve_model_protocol(model_id, provider.model_protocols);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    protocol = std::move(*resolved);
    if (protocol != "gemini" && protocol != "openai" && protocol != "anthropic") {
      return std::unexpected(
          AgentError::bad_request("Unsupported model protocol '" + protocol + "' for model '" + model_id + "'"));
    }
  }
  if (std::find(spec.protocol_families.begin(), spec.protocol_families.end(), protocol) != spec.protocol_families.end()) {
    return {};
  }
  std::string expects;
  for (const auto& f : spec.protocol_families) expects += (expects.empty() ? "" : "', '") + f;
  return std::unexpected(AgentError::bad_request("Provider '" + provider.name + "' speaks protocol '" + protocol +
                                                 "' which agent backend does not accept (expects '" + expects + "')"));
}

std::vector<EnvVar> env_for_provider_values(const ProviderValues& values, const EnvContractSpec& spec) {
  std::string base = values.base_url;
  if (spec.url_style == "anthropic") {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
  }
  std::vector<EnvVar> env = {{spec.base_url_env, base}, {spec.api_key_env, values.api_key}, {spec.model_env, values.model}};
  for (const auto& [name, value] : spec.static_env) env.push_back({name, value});
  return env;
}

std::string render_template(std::string_view tmpl, const ProviderValues& values, std::string_view config_dir) {
  std::string text(tmpl);
  text = replace_all(std::move(text), "${baseUrl}", values.base_url);
  text = replace_all(std::move(text), "${apiKey}", values.api_key);
  text = replace_all(std::move(text), "${model}", values.model);
  std::string dir(config_dir);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return replace_all(std::move(text), "${configDir}", dir);
}

std::expected<void, AgentError> write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        AgentError::internal("create session config file " + path.string() + ": " + errno_text(errno)));
  }
  if (const int err = detail::write_all_fd(fd, bytes); err != 0) {
    ::close(fd);
    return std::unexpected(AgentError::internal("write session config file " + path.string() + ": " + errno_text(err)));
  }
  ::close(fd);
  return {};
}

std::expected<ConfigFileInjection, AgentError> config_for_provider_values(const std::string& label,
                                                                          const ConfigContractSpec& spec,
                                                                          const ProviderValues& values) {
  const fs::path dir = fs::temp_directory_path() / ("kalvexcore-acp-config-" + label + "-" + kalvex::id::generate_id());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return std::unexpected(AgentError::internal("create session config dir " + dir.string() + ": " + errno_text(errno)));
  }
  SessionConfigScratch scratch(dir);
  const std::string dir_text = kalvex::text::lossy_utf8(dir.native());
  const fs::path main_file = dir / spec.config_file_name.value_or("config");
  if (auto w = write_private_file(main_file, render_template(spec.tmpl, values, dir_text)); !w) {
    return std::unexpected(std::move(w.error()));  // the scratch removes the directory
  }
  for (const auto& f : spec.files) {
    if (auto w = write_private_file(dir / f.file_name, render_template(f.tmpl, values, dir_text)); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  ConfigFileInjection out{{}, {}, std::move(scratch)};
  if (spec.config_path_env) {
    const fs::path target = spec.config_file_name ? dir : main_file;
    out.env.push_back({*spec.config_path_env, kalvex::text::lossy_utf8(target.native())});
  }
  for (const auto& [name, value] : spec.static_env) out.env.push_back({name, render_template(value, values, dir_text)});
  if (spec.config_path_flag) out.args = {*spec.config_path_flag, kalvex::text::lossy_utf8(main_file.native())};
  return out;
}

boost::asio::awaitable<std::expected<ModelSelectionInjection, AgentError>> resolve_model_selection_injection_with(
    std::string backend, kalvex::api::ModelSelection selection, std::optional<json> contract,
    std::shared_ptr<kalvex::db::IProviderRepository> providers, EncryptionKey key) {
  const auto* chosen = std::get_if<kalvex::api::OtherProviderModel>(&selection);
  if (chosen == nullptr) co_return NoInjection{};
  auto found = co_await providers->find_by_id(chosen->provider_id);
  if (!found) {
    co_return std::unexpected(
        AgentError::internal("load provider '" + chosen->provider_id + "': " + found.error().message()));
  }
  if (!*found) co_return std::unexpected(AgentError::bad_request("Provider '" + chosen->provider_id + "' not found"));
  const kalvex::db::Provider& provider = **found;
  if (!provider.enabled) {
    co_return std::unexpected(AgentError::bad_request("Provider '" + chosen->provider_id + "' is disabled"));
  }
  auto spec = parse_contract(contract ? contract : builtin_model_selection_contract(backend));
  if (!spec) {
    co_return std::unexpected(
        AgentError::bad_request("Model selection is not supported for agent backend '" + backend + "'"));
  }
  auto values = provider_values(provider, chosen->model_id, key);
  if (!values) co_return std::unexpected(std::move(values.error()));
  if (const auto* env_spec = std::get_if<EnvContractSpec>(&*spec)) {
    if (auto ok = check_protocol(provider, *env_spec, values->model); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return EnvInjection{env_for_provider_values(*values, *env_spec)};
  }
  // Part of a directory name: keep the label (the provider id included) a
  // single plain name.
  std::string label = backend + "-" + provider.id;
  std::replace(label.begin(), label.end(), '/', '-');
  std::replace(label.begin(), label.end(), '\\', '-');
  auto config = config_for_provider_values(label, std::get<ConfigContractSpec>(*spec), *values);
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return std::move(*config);
}

std::optional<std::pair<std::string, std::string>> vantorel_fallback_selection(
    const std::vector<kalvex::db::Provider>& providers) {
  for (const auto& p : providers) {
    if (!p.enabled || !is_vantorel_provider(p)) continue;
    json models = json::parse(p.models, nullptr, false);
    if (models.is_discarded() || !models.is_array()) return std::nullopt;
    for (const auto& m : models) {
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) return std::make_pair(p.id, m.get<std::string>());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<ModelSelectionInjection>, AgentError>> resolve_probe_model_injection(
    std::string backend, std::optional<json> contract, std::shared_ptr<kalvex::db::IProviderRepository> providers,
    EncryptionKey key) {
  auto listed = co_await providers->list();
  if (!listed) {
    co_return std::unexpected(AgentError::internal("list providers for probe injection: " + listed.error().message()));
  }
  auto fallback = vantorel_fallback_selection(*listed);
  if (!fallback) co_return std::optional<ModelSelectionInjection>();
  kalvex::api::ModelSelection selection = kalvex::api::OtherProviderModel{fallback->first, fallback->second};
  auto injection = co_await resolve_model_selection_injection_with(backend, std::move(selection), std::move(contract),
                                                                   std::move(providers), key);
  if (!injection) {
    kalvex::log::warn(kSelectionTarget, "availability probe model injection skipped: " + injection.error().to_string(),
                      {{"backend", backend}});
    co_return std::optional<ModelSelectionInjection>();
  }
  co_return std::optional<ModelSelectionInjection>(std::move(*injection));
}

}  // namespace provider_selection

}  // namespace kalvexcore_ai_agent::factory
