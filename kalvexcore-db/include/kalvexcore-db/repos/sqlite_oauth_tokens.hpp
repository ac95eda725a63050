#pragma once
// SQLite implementation of the OAuth token repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/oauth_tokens.hpp"

namespace kalvex::db {

class SqliteOAuthTokenRepository final : public IOAuthTokenRepository {
 public:
  explicit SqliteOAuthTokenRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<OAuthTokenRow>> get_by_url(std::string server_url) override;
  Result<OAuthTokenRow> upsert(OAuthTokenUpsert token) override;
  Result<void> remove(std::string server_url) override;
  Result<std::vector<std::string>> list_authenticated_urls() override;

 private:
  Database db_;
};

}  // namespace kalvex::db
