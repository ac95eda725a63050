#pragma once
// Model provider records: validation, their stored form (API key sealed
// with the stored-secret key, lists and maps as JSON text) and the service
// behind the provider routes.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/provider.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {

using StoredSecretKey = std::array<std::uint8_t, kalvex::crypto::kKeyLength>;

// The one stored form of a secret the server keeps in its tables (provider
// API keys, the speech settings' keys): sealed with the stored-secret key.
// A value that cannot be opened (another key, damaged) is a bad request.
std::expected<std::string, SystemError> seal_secret(std::string_view plain, const StoredSecretKey& key);
std::expected<std::string, SystemError> open_secret(std::string_view stored, const StoredSecretKey& key);
// Told the id of a provider whose API key changed; never fails its caller.
using CredentialRecycler = std::function<void(const std::string& provider_id)>;

namespace provider {

std::expected<void, SystemError> validate_base_url(std::string_view url);
std::expected<void, SystemError> validate_create_request(const kalvex::api::CreateProviderRequest& r);
std::expected<void, SystemError> validate_update_request(const kalvex::api::UpdateProviderRequest& r);

template <class T>
std::expected<std::string, SystemError> serialize_json(const T& value, std::string_view field) {
  try {
    return kalvex::to_json_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(SystemError::internal("Failed to serialize " + std::string(field) + ": " + e.what()));
  }
}

template <class T>
std::expected<std::optional<std::string>, SystemError> serialize_opt(const std::optional<T>& value,
                                                                     std::string_view field) {
  if (!value) return std::optional<std::string>();
  auto text = serialize_json(*value, field);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

template <class T>
std::expected<std::optional<T>, SystemError> deserialize_opt(const std::optional<std::string>& text,
                                                             std::string_view field) {
  if (!text) return std::optional<T>();
  auto value = kalvex::from_json_text<T>(*text);
  if (!value)
    return std::unexpected(
        SystemError::internal("Failed to parse " + std::string(field) + " JSON: " + value.error().to_string()));
  return std::optional<T>(std::move(*value));
}

}  // namespace provider

class ProviderService {
 public:
  ProviderService(std::shared_ptr<kalvex::db::IProviderRepository> repo, StoredSecretKey key)
      : repo_(std::move(repo)), key_(key) {}
  ProviderService with_credential_recycler(CredentialRecycler recycler) &&;

  std::expected<kalvex::api::ProviderResponse, SystemError> row_to_response(const kalvex::db::Provider& row) const;

  boost::asio::awaitable<std::expected<std::vector<kalvex::api::ProviderResponse>, SystemError>> list() const;
  boost::asio::awaitable<std::expected<kalvex::api::ProviderResponse, SystemError>> create(
      kalvex::api::CreateProviderRequest request) const;
  boost::asio::awaitable<std::expected<kalvex::api::ProviderResponse, SystemError>> update(
      std::string id, kalvex::api::UpdateProviderRequest request) const;
  boost::asio::awaitable<std::expected<void, SystemError>> remove(std::string id) const;

  const std::shared_ptr<kalvex::db::IProviderRepository>& repository() const { return repo_; }
  const StoredSecretKey& key() const { return key_; }

 private:
  std::shared_ptr<kalvex::db::IProviderRepository> repo_;
  StoredSecretKey key_;
  std::shared_ptr<const CredentialRecycler> recycler_;
};

}  // namespace kalvexcore_system
