#include "kalvexcore-db/repos/sqlite_oauth_tokens.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {
constexpr std::string_view kOAuthByUrl = "SELECT * FROM oauth_tokens WHERE server_url = ?";
}  // namespace

auto SqliteOAuthTokenRepository::get_by_url(std::string server_url) -> Result<std::optional<OAuthTokenRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<OAuthTokenRow>, DbError> {
    return c.fetch_optional<OAuthTokenRow>(kOAuthByUrl, server_url);
  });
}

auto SqliteOAuthTokenRepository::upsert(OAuthTokenUpsert t) -> Result<OAuthTokenRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<OAuthTokenRow, DbError> {
    const std::int64_t now = timestamp::now_ms();
    // Every token field is replaced: a token written without a refresh
    // token or expiry has none, whatever the row held before.
    auto written = c.execute(
        "INSERT INTO oauth_tokens (server_url, access_token, refresh_token, token_type, expires_at, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(server_url) DO UPDATE SET "
        "access_token = excluded.access_token, "
        "refresh_token = excluded.refresh_token, "
        "token_type = excluded.token_type, expires_at = excluded.expires_at, updated_at = excluded.updated_at",
        t.server_url, t.access_token, t.refresh_token, t.token_type, t.expires_at, now, now);
    if (!written) return std::unexpected(written.error());
    return detail::read_back<OAuthTokenRow>(c, kOAuthByUrl, t.server_url,
                                            [] { return DbError::init("Upsert succeeded but row not found"); });
  });
}

auto SqliteOAuthTokenRepository::remove(std::string server_url) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return DbError::not_found("OAuth token for '" + server_url + "' not found"); },
        "DELETE FROM oauth_tokens WHERE server_url = ?", server_url);
  });
}

auto SqliteOAuthTokenRepository::list_authenticated_urls() -> Result<std::vector<std::string>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<std::string>, DbError> {
    auto st = c.prepare("SELECT server_url FROM oauth_tokens ORDER BY created_at ASC");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> urls;
    auto done = st->for_each([&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      auto url = r.text("server_url");
      if (!r.ok()) return std::unexpected(*r.error());
      urls.push_back(std::move(url));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return urls;
  });
}

}  // namespace kalvex::db
