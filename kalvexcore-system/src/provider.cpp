#include "kalvexcore-system/provider.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_system {
namespace provider {
namespace {

constexpr std::string_view kProviderTarget = "kalvexcore_system::provider";

bool blank(std::string_view s) { return kalvex::text::is_blank(s); }

// The four optional JSON columns, written the same way by create and update.
struct StoredMaps {
  std::optional<std::string> model_protocols, model_enabled, model_health, bedrock_config;
};

template <class Request>
std::expected<StoredMaps, SystemError> serialize_maps(const Request& r) {
  StoredMaps out;
  auto protocols = serialize_opt(r.model_protocols, "model_protocols");
  if (!protocols) return std::unexpected(std::move(protocols.error()));
  auto enabled = serialize_opt(r.model_enabled, "model_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto health = serialize_opt(r.model_health, "model_health");
  if (!health) return std::unexpected(std::move(health.error()));
  auto bedrock = serialize_opt(r.bedrock_config, "bedrock_config");
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));
  return StoredMaps{std::move(*protocols), std::move(*enabled), std::move(*health), std::move(*bedrock)};
}

}  // namespace

std::expected<void, SystemError> validate_base_url(std::string_view url) {
  if (blank(url)) return std::unexpected(SystemError::bad_request("baseUrl is required"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(SystemError::bad_request("baseUrl must start with http:// or https://"));
  return {};
}

std::expected<void, SystemError> validate_create_request(const kalvex::api::CreateProviderRequest& r) {
  if (r.id) {
    const std::string_view id = kalvex::text::trim(*r.id);
    if (id.empty()) return std::unexpected(SystemError::bad_request("id must not be empty"));
    if (id.size() > 128) return std::unexpected(SystemError::bad_request("id must be at most 128 characters"));
    for (const char c : id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return std::unexpected(SystemError::bad_request("id may only contain alphanumerics, '-', or '_'"));
    }
  }
  if (blank(r.platform)) return std::unexpected(SystemError::bad_request("platform is required"));
  if (blank(r.name)) return std::unexpected(SystemError::bad_request("name is required"));
  if (r.platform != "bedrock") {
    if (auto ok = validate_base_url(r.base_url); !ok) return ok;
    if (blank(r.api_key)) return std::unexpected(SystemError::bad_request("apiKey is required"));
    return {};
  }
  if (!r.bedrock_config) return std::unexpected(SystemError::bad_request("bedrockConfig is required for bedrock platform"));
  if (!blank(r.base_url)) return validate_base_url(r.base_url);
  return {};
}

std::expected<void, SystemError> validate_update_request(const kalvex::api::UpdateProviderRequest& r) {
  if (r.platform && blank(*r.platform)) return std::unexpected(SystemError::bad_request("platform cannot be empty"));
  if (r.name && blank(*r.name)) return std::unexpected(SystemError::bad_request("name cannot be empty"));
  if (r.base_url && !blank(*r.base_url)) return validate_base_url(*r.base_url);
  return {};
}

}  // namespace provider

std::expected<std::string, SystemError> seal_secret(std::string_view plain, const StoredSecretKey& key) {
  auto sealed = kalvex::crypto::encrypt_string(plain, key);
  if (!sealed) return std::unexpected(SystemError::from_crypto(sealed.error()));
  return std::move(*sealed);
}

std::expected<std::string, SystemError> open_secret(std::string_view stored, const StoredSecretKey& key) {
  auto plain = kalvex::crypto::decrypt_string(stored, key);
  if (!plain) return std::unexpected(SystemError::from_crypto(plain.error()));
  return std::move(*plain);
}

ProviderService ProviderService::with_credential_recycler(CredentialRecycler recycler) && {
  recycler_ = std::make_shared<const CredentialRecycler>(std::move(recycler));
  return std::move(*this);
}

std::expected<kalvex::api::ProviderResponse, SystemError> ProviderService::row_to_response(
    const kalvex::db::Provider& row) const {
  using namespace kalvex::api;
  auto key = open_secret(row.api_key_encrypted, key_);
  if (!key) return std::unexpected(std::move(key.error()));
  ProviderResponse out;
  auto models = kalvex::from_json_text<std::vector<std::string>>(row.models);
  if (!models) return std::unexpected(SystemError::internal("Failed to parse models JSON: " + models.error().to_string()));
  auto caps = kalvex::from_json_text<std::vector<ModelCapability>>(row.capabilities);
  if (!caps)
    return std::unexpected(SystemError::internal("Failed to parse capabilities JSON: " + caps.error().to_string()));
  auto protocols = provider::deserialize_opt<ModelProtocolMap>(row.model_protocols, "model_protocols");
  if (!protocols) return std::unexpected(std::move(protocols.error()));
  auto enabled = provider::deserialize_opt<ModelEnabledMap>(row.model_enabled, "model_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto health = provider::deserialize_opt<ModelHealthMap>(row.model_health, "model_health");
  if (!health) return std::unexpected(std::move(health.error()));
  auto bedrock = provider::deserialize_opt<BedrockConfig>(row.bedrock_config, "bedrock_config");
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));

  out.id = row.id;
  out.platform = row.platform;
  out.name = row.name;
  out.base_url = row.base_url;
  out.api_key = std::move(*key);
  out.models = std::move(*models);
  out.enabled = row.enabled;
  out.capabilities = std::move(*caps);
  out.context_limit = row.context_limit;
  out.model_protocols = std::move(*protocols);
  out.model_enabled = std::move(*enabled);
  out.model_health = std::move(*health);
  out.bedrock_config = std::move(*bedrock);
  out.is_full_url = row.is_full_url;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

auto ProviderService::list() const
    -> boost::asio::awaitable<std::expected<std::vector<kalvex::api::ProviderResponse>, SystemError>> {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(SystemError::from_db(rows.error()));
  std::vector<kalvex::api::ProviderResponse> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = row_to_response(row);
    if (!r) co_return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  co_return out;
}

auto ProviderService::create(kalvex::api::CreateProviderRequest r) const
    -> boost::asio::awaitable<std::expected<kalvex::api::ProviderResponse, SystemError>> {
  if (auto ok = provider::validate_create_request(r); !ok) co_return std::unexpected(std::move(ok.error()));
  auto sealed = seal_secret(r.api_key, key_);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  kalvex::db::CreateProviderParams p;
  auto models = provider::serialize_json(r.models, "models");
  if (!models) co_return std::unexpected(std::move(models.error()));
  auto caps = provider::serialize_json(r.capabilities, "capabilities");
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  auto maps = provider::serialize_maps(r);
  if (!maps) co_return std::unexpected(std::move(maps.error()));
  if (r.id) p.id = std::string(kalvex::text::trim(*r.id));
  p.platform = std::move(r.platform);
  p.name = std::move(r.name);
  p.base_url = std::move(r.base_url);
  p.api_key_encrypted = std::move(*sealed);
  p.models = std::move(*models);
  p.enabled = r.enabled;
  p.capabilities = std::move(*caps);
  p.context_limit = r.context_limit;
  p.model_protocols = std::move(maps->model_protocols);
  p.model_enabled = std::move(maps->model_enabled);
  p.model_health = std::move(maps->model_health);
  p.bedrock_config = std::move(maps->bedrock_config);
  p.is_full_url = r.is_full_url;
  auto row = co_await repo_->create(std::move(p));
  if (!row) co_return std::unexpected(SystemError::from_db(row.error()));
  co_return row_to_response(*row);
}

auto ProviderService::update(std::string id, kalvex::api::UpdateProviderRequest r) const
    -> boost::asio::awaitable<std::expected<kalvex::api::ProviderResponse, SystemError>> {
  if (auto ok = provider::validate_update_request(r); !ok) co_return std::unexpected(std::move(ok.error()));
  bool key_changed = false;
  const bool key_named = r.api_key && !kalvex::text::is_blank(*r.api_key);
  const bool endpoint_named = r.platform || r.base_url || r.is_full_url;
  // The row as it was, to tell whether the address the sessions call changed.
  std::optional<kalvex::db::Provider> before;
  if (key_named || endpoint_named) {
    auto current = co_await repo_->find_by_id(id);
    if (current && *current) before = **current;
    if (key_named && current) {
      if (!*current) {
        key_changed = true;
      } else {
        auto stored = open_secret((*current)->api_key_encrypted, key_);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        key_changed = *stored != kalvex::text::trim(*r.api_key);
      }
    }
  }
  kalvex::db::UpdateProviderParams p;
  if (r.api_key) {
    auto sealed = seal_secret(*r.api_key, key_);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    p.api_key_encrypted = std::move(*sealed);
  }
  auto models = provider::serialize_opt(r.models, "models");
  if (!models) co_return std::unexpected(std::move(models.error()));
  auto caps = provider::serialize_opt(r.capabilities, "capabilities");
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  auto maps = provider::serialize_maps(r);
  if (!maps) co_return std::unexpected(std::move(maps.error()));
  p.platform = std::move(r.platform);
  p.name = std::move(r.name);
  p.base_url = std::move(r.base_url);
  p.models = std::move(*models);
  p.enabled = r.enabled;
  p.capabilities = std::move(*caps);
  if (r.context_limit) p.context_limit = kalvex::Patch<std::int64_t>::set(*r.context_limit);
  // Absent and null both keep the stored value: this route never clears.
  const auto set_if = [](kalvex::Patch<std::string>& column, std::optional<std::string>& text) {
    if (text) column = kalvex::Patch<std::string>::set(std::move(*text));
  };
  set_if(p.model_protocols, maps->model_protocols);
  set_if(p.model_enabled, maps->model_enabled);
  set_if(p.model_health, maps->model_health);
  set_if(p.bedrock_config, maps->bedrock_config);
  p.is_full_url = r.is_full_url;

  auto row = co_await repo_->update(id, std::move(p));
  if (!row) co_return std::unexpected(SystemError::from_db(row.error()));
  // Sessions keep the key and the address they were built with: a new address
  // (another base URL, platform or full-URL reading of it) would otherwise
  // reach an open conversation only after a restart.
  const bool endpoint_changed = before && (before->platform != row->platform || before->base_url != row->base_url ||
                                           before->is_full_url != row->is_full_url);
  if ((key_changed || endpoint_changed) && recycler_) {
    kalvex::log::info(provider::kProviderTarget,
                      key_changed ? "Provider API key changed \u2014 recycling dependent kalvexng sessions"
                                  : "Provider endpoint changed \u2014 recycling dependent kalvexng sessions",
                      {{"provider_id", id}});
    (*recycler_)(id);
  }
  co_return row_to_response(*row);
}

auto ProviderService::remove(std::string id) const -> boost::asio::awaitable<std::expected<void, SystemError>> {
  auto done = co_await repo_->remove(std::move(id));
  if (!done) co_return std::unexpected(SystemError::from_db(done.error()));
  co_return std::expected<void, SystemError>{};
}

}  // namespace kalvexcore_system
