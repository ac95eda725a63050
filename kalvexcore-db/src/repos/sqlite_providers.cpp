#include "kalvexcore-db/repos/sqlite_providers.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace providers_sql {
namespace {

DbError provider_not_found(std::string_view id) {
  return DbError::not_found("Provider '" + std::string(id) + "' not found");
}

}  // namespace
}  // namespace providers_sql

auto SqliteProviderRepository::list() -> Result<std::vector<Provider>> {
  co_return co_await db_.run(
      [](Connection& c) { return c.fetch_all<Provider>("SELECT * FROM providers ORDER BY created_at ASC"); });
}

auto SqliteProviderRepository::find_by_id(std::string id) -> Result<std::optional<Provider>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<Provider>("SELECT * FROM providers WHERE id = ?", id); });
}

auto SqliteProviderRepository::create(CreateProviderParams p) -> Result<Provider> {
  Provider v;
  v.id = p.id ? std::move(*p.id) : id::generate_prefixed_id("prov");
  v.platform = std::move(p.platform);
  v.name = std::move(p.name);
  v.base_url = std::move(p.base_url);
  v.api_key_encrypted = std::move(p.api_key_encrypted);
  v.models = std::move(p.models);
  v.enabled = p.enabled;
  v.capabilities = std::move(p.capabilities);
  v.context_limit = p.context_limit;
  v.model_protocols = std::move(p.model_protocols);
  v.model_enabled = std::move(p.model_enabled);
  v.model_health = std::move(p.model_health);
  v.bedrock_config = std::move(p.bedrock_config);
  v.is_full_url = p.is_full_url;
  v.created_at = v.updated_at = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<Provider, DbError> {
    auto r = c.execute(
        "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, capabilities, "
        "context_limit, model_protocols, model_enabled, model_health, bedrock_config, is_full_url, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        v.id, v.platform, v.name, v.base_url, v.api_key_encrypted, v.models, v.enabled, v.capabilities, v.context_limit,
        v.model_protocols, v.model_enabled, v.model_health, v.bedrock_config, v.is_full_url, v.created_at,
        v.updated_at);
    if (!r) {
      if (r.error().is_unique_violation()) {
        return std::unexpected(DbError::conflict("Provider with id '" + v.id + "' already exists"));
      }
      return std::unexpected(std::move(r.error()));
    }
    return std::move(v);
  });
}

auto SqliteProviderRepository::update(std::string id, UpdateProviderParams p) -> Result<Provider> {
  // Read, merge and write in one write transaction: two updates of different
  // fields of one provider must not undo each other.
  co_return co_await db_.transaction_immediate([&](Connection& c) -> std::expected<Provider, DbError> {
    auto current = c.fetch_optional<Provider>("SELECT * FROM providers WHERE id = ?", id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return std::unexpected(providers_sql::provider_not_found(id));
    Provider v = std::move(**current);
    detail::assign_if_present(v.platform, p.platform);
    detail::assign_if_present(v.name, p.name);
    detail::assign_if_present(v.base_url, p.base_url);
    detail::assign_if_present(v.api_key_encrypted, p.api_key_encrypted);
    detail::assign_if_present(v.models, p.models);
    detail::assign_if_present(v.enabled, p.enabled);
    detail::assign_if_present(v.capabilities, p.capabilities);
    p.context_limit.apply_to(v.context_limit);
    p.model_protocols.apply_to(v.model_protocols);
    p.model_enabled.apply_to(v.model_enabled);
    p.model_health.apply_to(v.model_health);
    p.bedrock_config.apply_to(v.bedrock_config);
    detail::assign_if_present(v.is_full_url, p.is_full_url);
    v.updated_at = timestamp::now_ms();
    auto r = c.execute(
        "UPDATE providers SET platform = ?, name = ?, base_url = ?, api_key_encrypted = ?, models = ?, enabled = ?, "
        "capabilities = ?, context_limit = ?, model_protocols = ?, model_enabled = ?, model_health = ?, "
        "bedrock_config = ?, is_full_url = ?, updated_at = ? WHERE id = ?",
        v.platform, v.name, v.base_url, v.api_key_encrypted, v.models, v.enabled, v.capabilities, v.context_limit,
        v.model_protocols, v.model_enabled, v.model_health, v.bedrock_config, v.is_full_url, v.updated_at, v.id);
    if (!r) return std::unexpected(std::move(r.error()));
    return v;
  });
}

auto SqliteProviderRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute("DELETE FROM providers WHERE id = ?", id);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return std::unexpected(providers_sql::provider_not_found(id));
    return {};
  });
}

}  // namespace kalvex::db
