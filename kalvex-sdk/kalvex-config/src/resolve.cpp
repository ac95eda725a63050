// Resolution: the two files merged, a profile applied, then the provider,
// base URL, model, key and thinking chains. The order of the checks fixes
// which error a caller sees first: profile, provider, key, thinking.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "kalvex-config/config.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_config {

namespace {

template <class T>
void overlay_field(std::optional<T>& into, const std::optional<T>& over) {
  if (over) into = over;
}

template <class T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Set and valid UTF-8, even when empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  if (kalvex::text::find_invalid_utf8(text)) return std::nullopt;
  return text;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The OpenAI origin given without its version path gets "/v1"; every other
// URL is used exactly as written.
std::string openai_base_url(const std::string& url) {
  std::string_view trimmed = url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  constexpr std::string_view host = "://api.openai.com";
  if (equals_ascii_nocase(trimmed, fmt::format("https{}", host)) ||
      equals_ascii_nocase(trimmed, fmt::format("http{}", host))) {
    return fmt::format("{}/v1", trimmed);
  }
  return url;
}

std::string family_default_model(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return "claude-sonnet-4-20250514";
    case ProviderKind::OpenAi:
      return "gpt-4o";
    case ProviderKind::Bedrock:
      return "anthropic.claude-sonnet-4-20250514-v1:0";
    case ProviderKind::Vertex:
      return "claude-sonnet-4@20250514";
  }
  return {};
}

ProviderCompat family_defaults(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::OpenAi:
      return ProviderCompat::openai_defaults();
    case ProviderKind::Bedrock:
      return ProviderCompat::bedrock_defaults();
    case ProviderKind::Anthropic:
    case ProviderKind::Vertex:
      break;
  }
  return ProviderCompat::anthropic_defaults();
}

std::optional<ProviderCompat> merge_optional_compat(const std::optional<ProviderCompat>& base,
                                                    const std::optional<ProviderCompat>& overlay) {
  if (base && overlay) return ProviderCompat::merge(*base, *overlay);
  return overlay ? overlay : base;
}

}  // namespace

std::optional<ProviderKind> builtin_provider_kind(std::string_view name) {
  if (name == "anthropic") return ProviderKind::Anthropic;
  if (name == "openai") return ProviderKind::OpenAi;
  if (name == "bedrock") return ProviderKind::Bedrock;
  if (name == "vertex") return ProviderKind::Vertex;
  return std::nullopt;
}

ProviderConfig merge_provider_configs(const ProviderConfig& base, const ProviderConfig& overlay) {
  ProviderConfig r = base;
  overlay_field(r.provider, overlay.provider);
  overlay_field(r.model, overlay.model);
  overlay_field(r.api_key, overlay.api_key);
  overlay_field(r.base_url, overlay.base_url);
  overlay_field(r.prompt_caching, overlay.prompt_caching);
  overlay_field(r.connect_timeout_secs, overlay.connect_timeout_secs);
  overlay_field(r.stream_idle_timeout_secs, overlay.stream_idle_timeout_secs);
  r.compat = merge_optional_compat(base.compat, overlay.compat);
  return r;
}

ConfigFile merge_config_files(const ConfigFile& g, const ConfigFile& p) {
  ConfigFile m;
  const auto& gd = g.default_config;
  const auto& pd = p.default_config;
  // A project value equal to a built-in default does not count as set for
  // the tables below, so the global file's value stands.
  m.default_config.provider = pd.provider != default_provider() ? pd.provider : gd.provider;
  m.default_config.model = pd.model ? pd.model : gd.model;
  m.default_config.max_tokens = pd.max_tokens ? pd.max_tokens : gd.max_tokens;
  m.default_config.max_turns = pd.max_turns ? pd.max_turns : gd.max_turns;
  m.default_config.max_tool_call_malformed_turns =
      pd.max_tool_call_malformed_turns ? pd.max_tool_call_malformed_turns : gd.max_tool_call_malformed_turns;
  m.default_config.max_tool_call_failure_turns =
      pd.max_tool_call_failure_turns ? pd.max_tool_call_failure_turns : gd.max_tool_call_failure_turns;
  m.default_config.system_prompt = pd.system_prompt ? pd.system_prompt : gd.system_prompt;

  m.providers = g.providers;
  for (const auto& [name, entry] : p.providers) {
    const auto it = g.providers.find(name);
    m.providers[name] = merge_provider_configs(it != g.providers.end() ? it->second : ProviderConfig{}, entry);
  }
  m.profiles = g.profiles;
  for (const auto& [name, profile] : p.profiles) m.profiles[name] = profile;

  const bool p_allow_default = p.tools.allow_list == default_allow_list() && !p.tools.auto_approve;
  m.tools.allow_list = p_allow_default ? g.tools.allow_list : p.tools.allow_list;
  m.tools.auto_approve = g.tools.auto_approve || p.tools.auto_approve;
  m.tools.skills.deny = concat(g.tools.skills.deny, p.tools.skills.deny);
  m.tools.skills.allow = concat(g.tools.skills.allow, p.tools.skills.allow);

  if (p.session.directory != default_session_dir()) {
    m.session = p.session;
  } else {
    m.session.directory = g.session.directory;
    m.session.max_sessions = p.session.max_sessions != 20 ? p.session.max_sessions : g.session.max_sessions;
    m.session.enabled = g.session.enabled && p.session.enabled;
  }
  m.compact = (p.compact.context_window == 200000 && p.compact.enabled) ? g.compact : p.compact;
  m.plan = (p.plan.enabled && p.plan.plan_directory == default_plan_directory()) ? g.plan : p.plan;
  m.shell = p.shell.default_shell == "auto" ? g.shell : p.shell;
  m.file_cache = p.file_cache == FileCacheConfig{} ? g.file_cache : p.file_cache;
  m.hooks.pre_tool_use = concat(g.hooks.pre_tool_use, p.hooks.pre_tool_use);
  m.hooks.post_tool_use = concat(g.hooks.post_tool_use, p.hooks.post_tool_use);
  m.hooks.stop = concat(g.hooks.stop, p.hooks.stop);
  m.bedrock = p.bedrock ? p.bedrock : g.bedrock;
  m.vertex = p.vertex ? p.vertex : g.vertex;
  m.auth = p.auth ? p.auth : g.auth;
  m.mcp.servers = g.mcp.servers;
  for (const auto& [name, server] : p.mcp.servers) m.mcp.servers[name] = server;
  m.logging.enabled = p.logging.enabled ? p.logging.enabled : g.logging.enabled;
  m.logging.level = p.logging.level ? p.logging.level : g.logging.level;
  m.logging.dir = p.logging.dir ? p.logging.dir : g.logging.dir;
  return m;
}

std::expected<ProfileConfig, std::string> resolve_profile(std::string_view name,
                                                          const std::map<std::string, ProfileConfig>& profiles,
                                                          std::vector<std::string>& visited) {
  for (const auto& seen : visited) {
    if (seen == name) {
      return std::unexpected(
          fmt::format("Circular profile inheritance detected: {} -> {}", fmt::join(visited, " -> "), name));
    }
  }
  visited.emplace_back(name);
  const auto it = profiles.find(std::string(name));
  if (it == profiles.end()) return std::unexpected(fmt::format("Profile '{}' not found in config", name));
  ProfileConfig child = it->second;
  if (!child.extends) return child;
  auto parent = resolve_profile(*child.extends, profiles, visited);
  if (!parent) return parent;
  ProfileConfig r = std::move(*parent);
  overlay_field(r.provider, child.provider);
  overlay_field(r.model, child.model);
  overlay_field(r.api_key, child.api_key);
  overlay_field(r.base_url, child.base_url);
  overlay_field(r.max_tokens, child.max_tokens);
  overlay_field(r.max_turns, child.max_turns);
  overlay_field(r.max_tool_call_malformed_turns, child.max_tool_call_malformed_turns);
  overlay_field(r.max_tool_call_failure_turns, child.max_tool_call_failure_turns);
  overlay_field(r.mcp_servers, child.mcp_servers);
  overlay_field(r.shell, child.shell);
  overlay_field(r.compat, child.compat);
  r.extends.reset();
  return r;
}

void apply_profile(ConfigFile& m, const ProfileConfig& r) {
  auto& d = m.default_config;
  if (r.provider) d.provider = *r.provider;
  overlay_field(d.model, r.model);
  overlay_field(d.max_tokens, r.max_tokens);
  overlay_field(d.max_turns, r.max_turns);
  overlay_field(d.max_tool_call_malformed_turns, r.max_tool_call_malformed_turns);
  overlay_field(d.max_tool_call_failure_turns, r.max_tool_call_failure_turns);
  if (r.shell) m.shell.default_shell = *r.shell;

  // The entry of the provider now in force exists afterwards, whatever the
  // profile sets (an alias then fails as lacking its `provider` field).
  auto& entry = m.providers[d.provider];
  overlay_field(entry.api_key, r.api_key);
  overlay_field(entry.base_url, r.base_url);
  entry.compat = merge_optional_compat(entry.compat, r.compat);

  if (r.mcp_servers) {
    std::map<std::string, McpServerConfig> kept;
    for (const auto& name : *r.mcp_servers) {
      if (auto it = m.mcp.servers.find(name); it != m.mcp.servers.end()) kept.insert(*it);
    }
    m.mcp.servers = std::move(kept);
  }
}

std::expected<ResolvedProvider, std::string> resolve_provider_alias(
    std::string_view name, const std::map<std::string, ProviderConfig>& providers) {
  const auto entry_of = [&](std::string_view n) {
    const auto it = providers.find(std::string(n));
    return it != providers.end() ? it->second : ProviderConfig{};
  };
  if (auto kind = builtin_provider_kind(name)) return ResolvedProvider{*kind, entry_of(name)};
  const auto it = providers.find(std::string(name));
  if (it == providers.end()) {
    return std::unexpected(fmt::format(
        "Unknown provider: '{}'. Expected a built-in provider (anthropic, openai, bedrock, vertex) or a custom "
        "alias defined in [providers.{}].",
        name, name));
  }
  const auto& alias = it->second;
  if (!alias.provider) {
    return std::unexpected(fmt::format(
        "Provider alias '{}' requires a 'provider' field in [providers.{}] that maps to a built-in type "
        "(anthropic, openai, bedrock, vertex).",
        name, name));
  }
  const auto kind = builtin_provider_kind(*alias.provider);
  if (!kind) {
    return std::unexpected(fmt::format(
        "Provider alias '{}' maps to '{}', which is not a built-in provider. Use one of: anthropic, openai, "
        "bedrock, vertex.",
        name, *alias.provider));
  }
  return ResolvedProvider{*kind, merge_provider_configs(entry_of(*alias.provider), alias)};
}

std::expected<Config, std::string> Config::resolve(const CliArgs& args) {
  const ConfigFile global = load_config_file(global_config_path());
  const ConfigFile project = load_config_file(project_config_path(args.project_dir));
  return resolve_files(args, global, project);
}

std::expected<Config, std::string> Config::resolve_files(const CliArgs& args, const ConfigFile& global,
                                                         const ConfigFile& project) {
  ConfigFile m = merge_config_files(global, project);
  if (args.profile) {
    std::vector<std::string> visited;
    auto profile = resolve_profile(*args.profile, m.profiles, visited);
    if (!profile) return std::unexpected(std::move(profile.error()));
    apply_profile(m, *profile);
  }

  Config c;
  c.provider = args.provider ? *args.provider : m.default_config.provider;
  auto resolved = resolve_provider_alias(c.provider, m.providers);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  c.provider_kind = resolved->kind;
  const ProviderConfig& entry = resolved->entry;

  if (const auto& url = args.base_url ? args.base_url : entry.base_url) {
    c.base_url = c.provider_kind == ProviderKind::OpenAi ? openai_base_url(*url) : *url;
  } else if (c.provider_kind == ProviderKind::Anthropic) {
    c.base_url = std::string(kAnthropicApiOrigin);
  } else if (c.provider_kind == ProviderKind::OpenAi) {
    c.base_url = fmt::format("{}/v1", kOpenAiApiOrigin);
  }

  if (args.model) {
    c.model = *args.model;
  } else if (entry.model) {
    c.model = *entry.model;
  } else if (m.default_config.model) {
    c.model = *m.default_config.model;
  } else {
    c.model = family_default_model(c.provider_kind);
  }

  c.max_turns = args.max_turns ? args.max_turns : m.default_config.max_turns;
  if (c.max_turns == 0u) c.max_turns.reset();
  c.max_tool_call_malformed_turns =
      args.max_tool_call_malformed_turns ? args.max_tool_call_malformed_turns : m.default_config.max_tool_call_malformed_turns;
  c.max_tool_call_failure_turns =
      args.max_tool_call_failure_turns ? args.max_tool_call_failure_turns : m.default_config.max_tool_call_failure_turns;
  c.max_tokens = args.max_tokens ? args.max_tokens : m.default_config.max_tokens;
  c.system_prompt = args.system_prompt ? args.system_prompt : m.default_config.system_prompt;

  const bool keyless_kind = c.provider_kind == ProviderKind::Bedrock || c.provider_kind == ProviderKind::Vertex;
  if (args.api_key) {
    c.api_key = *args.api_key;
  } else if (entry.api_key) {
    c.api_key = *entry.api_key;
  } else if (auto key = env_text("API_KEY")) {
    c.api_key = std::move(*key);
  } else if (keyless_kind) {
    c.api_key.clear();
  } else if (auto vendor = env_text(c.provider_kind == ProviderKind::OpenAi ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY")) {
    c.api_key = std::move(*vendor);
  } else if (OAuthManager(AuthConfig{}).has_credentials()) {
    c.api_key.clear();
  } else {
    return std::unexpected(std::string(
        "No API key found. Provide via --api-key, config file, environment variable (API_KEY, ANTHROPIC_API_KEY, "
        "or OPENAI_API_KEY), or run 'kalvex auth login'."));
  }

  c.tools = m.tools;
  if (args.auto_approve) c.tools.auto_approve = true;
  c.compat = ProviderCompat::merge(family_defaults(c.provider_kind), entry.compat.value_or(ProviderCompat{}));

  if (args.thinking) {
    if (*args.thinking == "enabled") {
      c.thinking = ThinkingMode::enabled(args.thinking_budget.value_or(kDefaultThinkingBudget));
    } else if (*args.thinking == "disabled") {
      c.thinking = ThinkingMode::disabled();
    } else {
      return std::unexpected(
          fmt::format("Invalid --thinking value: {}. Expected 'enabled' or 'disabled'.", *args.thinking));
    }
  }
  c.prompt_caching = entry.prompt_caching.value_or(c.provider_kind == ProviderKind::Anthropic);
  c.connect_timeout_secs = entry.connect_timeout_secs.value_or(kDefaultConnectTimeoutSecs);
  c.stream_idle_timeout_secs = entry.stream_idle_timeout_secs.value_or(kDefaultStreamIdleTimeoutSecs);

  c.session = std::move(m.session);
  c.compact = std::move(m.compact);
  c.plan = std::move(m.plan);
  c.shell = std::move(m.shell);
  c.hooks = std::move(m.hooks);
  c.logging = std::move(m.logging);
  c.bedrock = std::move(m.bedrock);
  c.vertex = std::move(m.vertex);
  c.file_cache = m.file_cache;
  c.mcp_servers = std::move(m.mcp.servers);
  return c;
}

}  // namespace kalvex_config
