#include "kalvexcore-ai-agent/capability/image_input.hpp"

#include <array>

#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::capability::image_input {

KALVEX_RECORD_FIELDS(CatalogProviderEntry) {
  f.field(&R::api, "api");
  f.field(&R::models, "models");
}

KALVEX_RECORD_FIELDS(CatalogDocument) {
  f.field(&R::schema_version, "schema_version");
  f.field(&R::providers, "providers");
}

namespace {

using kalvex_types::ImageInputCapability;

constexpr std::string_view kImageInputLogTarget = "kalvexcore_ai_agent::capability::image_input";
constexpr std::string_view kAnthropicPublicApiHost = "api.anthropic.com";
constexpr std::string_view kGoogleGenerativeLanguageHost = "generativelanguage.googleapis.com";

constexpr std::string_view kEmbeddedCatalog =
#include "image_input_catalog.inc"
    ;

// Bytes no URI may carry unescaped.
bool is_forbidden_uri_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

void drop_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

bool roots_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto with_v1 = [](std::string_view longer, std::string_view shorter) {
    return longer.size() == shorter.size() + 3 && longer.starts_with(shorter) && longer.ends_with("/v1");
  };
  return with_v1(a, b) || with_v1(b, a);
}

const Catalog* embedded_catalog() {
  static const std::optional<Catalog> catalog = []() -> std::optional<Catalog> {
    auto parsed = parse_catalog(kEmbeddedCatalog);
    if (!parsed) {
      kalvex::log::error(kImageInputLogTarget, "Failed to parse embedded image input model catalog",
                         {{"error", parsed.error()}});
      return std::nullopt;
    }
    return std::move(*parsed);
  }();
  return catalog ? &*catalog : nullptr;
}

std::vector<std::string> fallback_candidates(std::string_view engine_provider, std::string_view host) {
  if (engine_provider == factory::kalvexng::kEngineAnthropic && host == kAnthropicPublicApiHost) return {"anthropic"};
  if (engine_provider == factory::kalvexng::kEngineBedrock) return {"amazon-bedrock"};
  if (engine_provider == factory::kalvexng::kEngineOpenAi) {
    if (host == factory::kalvexng::kOpenAiPublicApiHost) return {"openai"};
    if (host == kGoogleGenerativeLanguageHost) return {"google"};
  }
  if (engine_provider == factory::kalvexng::kEngineVertex) return {"google-vertex"};
  return {};
}

std::vector<std::string> default_candidates(std::string_view engine_provider) {
  if (engine_provider == factory::kalvexng::kEngineAnthropic) return {"anthropic"};
  if (engine_provider == factory::kalvexng::kEngineBedrock) return {"amazon-bedrock"};
  if (engine_provider == factory::kalvexng::kEngineOpenAi) return {"openai"};
  if (engine_provider == factory::kalvexng::kEngineVertex) return {"google-vertex"};
  return {};
}

std::string_view lookup_model_id(std::string_view model) {
  if (model.starts_with("models/")) model.remove_prefix(7);
  for (std::string_view prefix : {"us.", "eu.", "apac.", "au.", "jp.", "global."}) {
    if (model.starts_with(prefix) && model.substr(prefix.size()).starts_with("anthropic.")) {
      model.remove_prefix(prefix.size());
      break;
    }
  }
  return model;
}

}  // namespace

std::string_view embedded_catalog_text() { return kEmbeddedCatalog; }

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
  auto doc = kalvex::from_json_text<CatalogDocument>(text);
  if (!doc) return std::unexpected("invalid catalog JSON: " + doc.error().to_string());
  if (doc->schema_version != kCatalogSchemaVersion) {
    return std::unexpected("unsupported catalog schema version " + std::to_string(doc->schema_version) +
                           "; expected " + std::to_string(kCatalogSchemaVersion));
  }
  if (doc->providers.empty()) return std::unexpected(std::string("catalog contains no providers"));
  Catalog catalog;
  for (auto& [key, entry] : doc->providers) {
    CatalogProvider provider;
    if (entry.api) provider.api_root = normalize_api_root(*entry.api);
    provider.api = std::move(entry.api);
    provider.models.insert(std::make_move_iterator(entry.models.begin()), std::make_move_iterator(entry.models.end()));
    catalog.providers.emplace(key, std::move(provider));
  }
  return catalog;
}

std::optional<std::string> normalize_api_root(std::string_view url) {
  const std::string_view text = kalvex::text::trim(url);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = detail::ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = text.substr(sep + 3);
  for (char c : rest) {
    if (is_forbidden_uri_byte(c)) return std::nullopt;
  }
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return std::nullopt;
  std::string path;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    const std::string_view tail = rest.substr(authority_end);
    path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  drop_trailing_slashes(path);
  for (std::string_view suffix : {"/chat/completions", "/responses", "/messages"}) {
    if (std::string_view(path).ends_with(suffix)) {
      path.resize(path.size() - suffix.size());
      break;
    }
  }
  drop_trailing_slashes(path);
  return detail::ascii_lower(authority) + path;
}

ImageInputCapability resolve_image_input_capability_in(const Catalog* catalog, std::string_view engine_provider,
                                                       const std::optional<std::string>& base_url,
                                                       std::string_view model_id) {
  if (catalog == nullptr) return ImageInputCapability::Unknown;
  std::vector<std::string> candidates;
  if (base_url) {
    const auto root = normalize_api_root(*base_url);
    if (!root) return ImageInputCapability::Unknown;
    for (const auto& [key, provider] : catalog->providers) {
      if (provider.api_root && roots_match(*root, *provider.api_root)) candidates.push_back(key);
    }
    if (candidates.empty()) {
      const std::string_view host = std::string_view(*root).substr(0, root->find('/'));
      candidates = fallback_candidates(engine_provider, host);
    }
  } else {
    candidates = default_candidates(engine_provider);
  }
  const std::string looked_up(lookup_model_id(model_id));
  for (const auto& key : candidates) {
    const auto it = catalog->providers.find(key);
    if (it != catalog->providers.end() && it->second.models.contains(looked_up)) return ImageInputCapability::Supported;
  }
  return ImageInputCapability::Unknown;
}

ImageInputCapability resolve_image_input_capability(std::string_view engine_provider,
                                                    const std::optional<std::string>& base_url,
                                                    std::string_view model_id) {
  return resolve_image_input_capability_in(embedded_catalog(), engine_provider, base_url, model_id);
}

}  // namespace kalvexcore_ai_agent::capability::image_input
