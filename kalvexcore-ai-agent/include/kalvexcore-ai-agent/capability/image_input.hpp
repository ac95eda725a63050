#pragma once
// Whether the model behind an engine agent accepts image input. Vendors do
// not say, so the server carries a catalog of models known to take images,
// grouped by vendor and recognised by the vendor's API root. The answer is
// never "unsupported": a listed model is supported, anything else unknown
// (the engine's defaults then decide).
//
//   auto cap = image_input::resolve_image_input_capability("openai", "https://api.openai.com/v1/", "gpt-5.6");
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::capability::image_input {

// One vendor as written in the catalog text.
struct CatalogProviderEntry {
  std::optional<std::string> api;
  std::vector<std::string> models;
};
KALVEX_RECORD(CatalogProviderEntry);

struct CatalogDocument {
  std::uint32_t schema_version = 0;
  std::map<std::string, CatalogProviderEntry> providers;
};
KALVEX_RECORD(CatalogDocument);

struct CatalogProvider {
  std::optional<std::string> api;
  std::optional<std::string> api_root;     // `api` normalised, when usable
  std::unordered_set<std::string> models;  // matched exactly, case-sensitively
};

struct Catalog {
  std::map<std::string, CatalogProvider> providers;
};

inline constexpr std::uint32_t kCatalogSchemaVersion = 1;

// The catalog compiled into the program.
std::string_view embedded_catalog_text();

// "invalid catalog JSON: ...", "unsupported catalog schema version N; expected 1"
// or "catalog contains no providers" on failure.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// Lower-case authority followed by the path without its trailing "/" and one
// trailing endpoint suffix ("/chat/completions", "/responses", "/messages");
// no scheme. None unless the text is an http or https URL with a host.
std::optional<std::string> normalize_api_root(std::string_view url);

// Against the embedded catalog (parsed once per process; a broken catalog is
// logged once and answers unknown from then on).
kalvex_types::ImageInputCapability resolve_image_input_capability(std::string_view engine_provider,
                                                                  const std::optional<std::string>& base_url,
                                                                  std::string_view model_id);

// The same against a given catalog (none: unknown).
kalvex_types::ImageInputCapability resolve_image_input_capability_in(const Catalog* catalog,
                                                                     std::string_view engine_provider,
                                                                     const std::optional<std::string>& base_url,
                                                                     std::string_view model_id);

}  // namespace kalvexcore_ai_agent::capability::image_input
