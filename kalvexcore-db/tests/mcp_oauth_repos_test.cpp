// MCP server records (soft deletion, name conflicts, three-state patches,
// batch import) and the OAuth tokens of HTTP MCP servers.
#include <gtest/gtest.h>

#include <regex>

#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_oauth_tokens.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

NewMcpServer new_mcp(std::string name) {
  NewMcpServer s;
  s.name = std::move(name);
  s.description = "files";
  s.transport_type = "stdio";
  s.transport_config = R"({"command":"npx","args":["-y","fs"],"env":{}})";
  s.tools = R"([{"name":"read"}])";
  s.original_json = R"({ "fs" : {} })";
  s.enabled = true;
  return s;
}

class McpServers : public StoreTest {
 protected:
  McpServerRow make(std::string name) { return value_of(await(repo->create(new_mcp(std::move(name))))); }
  std::vector<std::string> names(const std::vector<McpServerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }
  std::shared_ptr<IMcpServerRepository> repo = std::make_shared<SqliteMcpServerRepository>(db_);
};

// ---- CRUD ---------------------------------------------------------------------------------

TEST_F(McpServers, CreateStartsDisconnectedAndReturnsTheStoredRow) {
  const auto row = make("fs");
  EXPECT_TRUE(
      std::regex_match(row.id, std::regex("mcp_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << row.id;
  EXPECT_EQ(row.last_test_status, "disconnected");
  EXPECT_FALSE(row.last_connected);
  EXPECT_FALSE(row.deleted_at);
  EXPECT_FALSE(row.builtin);
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_EQ(value_of(await(repo->find_by_id(row.id))), row);
  EXPECT_EQ(value_of(await(repo->find_by_name("fs"))), row);
  EXPECT_EQ(row.original_json, R"({ "fs" : {} })");  // byte for byte
}

TEST_F(McpServers, ListHoldsLiveRowsOldestFirst) {
  const auto a = make("a");
  const auto b = make("b");
  const auto c = make("c");
  sql("UPDATE mcp_servers SET created_at = CASE name WHEN 'a' THEN 3 WHEN 'b' THEN 1 ELSE 2 END");
  value_of(await(repo->remove(c.id)));
  EXPECT_EQ(names(value_of(await(repo->list()))), (std::vector<std::string>{"b", "a"}));
}

TEST_F(McpServers, ListByIdsFollowsTheArgumentOrderAndIncludesDeletedRows) {
  const auto a = make("a");
  const auto b = make("b");
  value_of(await(repo->remove(b.id)));
  const std::vector<std::string> ids{b.id, a.id, b.id, "mcp_unknown"};
  const auto rows = value_of(await(repo->list_by_ids_any(ids)));
  EXPECT_EQ(names(rows), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(rows[0].deleted_at);
}

TEST_F(McpServers, ListByIdsOfNothingSendsNoStatement) {
  db_.close_blocking();  // any statement would fail now
  EXPECT_TRUE(value_of(await(repo->list_by_ids_any({}))).empty());
  EXPECT_TRUE(failed_with(await(repo->list()), Kind::Query));
}

// ---- soft deletion ------------------------------------------------------------------------

TEST_F(McpServers, DeleteIsSoftAndHappensOnce) {
  const auto row = make("fs");
  value_of(await(repo->remove(row.id)));
  EXPECT_FALSE(value_of(await(repo->find_by_id(row.id))));
  EXPECT_FALSE(value_of(await(repo->find_by_name("fs"))));
  const auto deleted = value_of(await(repo->find_by_id_any(row.id)));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->enabled);
  ASSERT_TRUE(deleted->deleted_at);
  EXPECT_EQ(deleted->deleted_at, deleted->updated_at);
  EXPECT_TRUE(value_of(await(repo->find_by_name_any("fs"))));

  const std::string missing = "MCP server '" + row.id + "' not found";
  EXPECT_TRUE(failed_with(await(repo->remove(row.id)), Kind::NotFound, missing));
  EXPECT_EQ(value_of(await(repo->find_by_id_any(row.id)))->deleted_at, deleted->deleted_at);
  EXPECT_TRUE(failed_with(await(repo->update_status(row.id, "connected", 5)), Kind::NotFound, missing));
  EXPECT_TRUE(failed_with(await(repo->update_tools(row.id, std::nullopt)), Kind::NotFound, missing));
  EXPECT_TRUE(failed_with(await(repo->remove("mcp_x")), Kind::NotFound, "MCP server 'mcp_x' not found"));
}

TEST_F(McpServers, UpdateRevivesADeletedRow) {
  const auto row = make("fs");
  value_of(await(repo->remove(row.id)));
  McpServerPatch revive;
  revive.deleted_at = Patch<std::int64_t>::clear();
  const auto revived = value_of(await(repo->update(row.id, revive)));
  EXPECT_FALSE(revived.deleted_at);
  EXPECT_FALSE(revived.enabled);  // reviving does not switch the server back on
  EXPECT_EQ(names(value_of(await(repo->list()))), (std::vector<std::string>{"fs"}));

  McpServerPatch remove;
  remove.deleted_at = Patch<std::int64_t>::set(77);
  remove.enabled = true;
  const auto removed = value_of(await(repo->update(row.id, remove)));
  EXPECT_EQ(removed.deleted_at, 77);
  EXPECT_TRUE(removed.enabled);
  EXPECT_TRUE(value_of(await(repo->list())).empty());
}

// ---- conflicts ----------------------------------------------------------------------------

TEST_F(McpServers, NamesOfLiveAndDeletedRowsAreTaken) {
  const auto live = make("live");
  const auto gone = make("gone");
  value_of(await(repo->remove(gone.id)));
  EXPECT_TRUE(
      failed_with(await(repo->create(new_mcp("live"))), Kind::Conflict, "MCP server name 'live' already exists"));
  EXPECT_TRUE(
      failed_with(await(repo->create(new_mcp("gone"))), Kind::Conflict, "MCP server name 'gone' already exists"));
  McpServerPatch rename;
  rename.name = "gone";
  EXPECT_TRUE(
      failed_with(await(repo->update(live.id, rename)), Kind::Conflict, "MCP server name 'gone' already exists"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);
}

// ---- three-state update ------------------------------------------------------------------

TEST_F(McpServers, PatchKeepsClearsOrSetsEachColumn) {
  const auto row = make("fs");
  sql("UPDATE mcp_servers SET last_test_status = 'connected', last_connected = 9, updated_at = 1");
  McpServerPatch p;
  p.description = Patch<std::string>::clear();  // clear
  p.tools = Patch<std::string>::set(R"([{"name":"w"}])");  // set
  p.builtin = true;
  const auto updated = value_of(await(repo->update(row.id, p)));
  EXPECT_FALSE(updated.description);
  EXPECT_EQ(updated.tools, R"([{"name":"w"}])");
  EXPECT_TRUE(updated.builtin);
  EXPECT_EQ(updated.original_json, row.original_json);
  EXPECT_EQ(updated.transport_config, row.transport_config);
  EXPECT_EQ(updated.last_test_status, "connected");
  EXPECT_EQ(updated.last_connected, 9);
  EXPECT_EQ(updated.created_at, row.created_at);
  EXPECT_GT(updated.updated_at, 1);
  EXPECT_EQ(value_of(await(repo->find_by_id(row.id))), updated);
}

TEST_F(McpServers, EmptyPatchChangesOnlyTheUpdateTime) {
  auto row = make("fs");
  sql("UPDATE mcp_servers SET updated_at = 1");
  const auto updated = value_of(await(repo->update(row.id, McpServerPatch{})));
  row.updated_at = updated.updated_at;
  EXPECT_EQ(updated, row);
  EXPECT_GT(updated.updated_at, 1);
  EXPECT_TRUE(failed_with(await(repo->update("mcp_none", McpServerPatch{})), Kind::NotFound,
                          "MCP server 'mcp_none' not found"));
}

TEST_F(McpServers, StatusAndToolsUpdates) {
  const auto row = make("fs");
  value_of(await(repo->update_status(row.id, "connected", 1000)));
  value_of(await(repo->update_status(row.id, "error", std::nullopt)));
  auto stored = value_of(await(repo->find_by_id(row.id)));
  EXPECT_EQ(stored->last_test_status, "error");
  EXPECT_EQ(stored->last_connected, 1000);
  value_of(await(repo->update_tools(row.id, std::nullopt)));
  EXPECT_FALSE(value_of(await(repo->find_by_id(row.id)))->tools);
  EXPECT_TRUE(failed_with(await(repo->update_status("mcp_none", "error", std::nullopt)), Kind::NotFound));
}

// ---- batch import -------------------------------------------------------------------------

TEST_F(McpServers, BatchUpsertUpdatesLiveRowsByNameAndCreatesTheRest) {
  const auto existing = make("fs");
  sql("UPDATE mcp_servers SET last_test_status = 'connected', last_connected = 9, created_at = 3");
  auto again = new_mcp("fs");
  again.description.reset();
  again.transport_type = "http";
  again.transport_config = R"({"url":"http://x"})";
  std::vector<NewMcpServer> batch{again, new_mcp("git")};
  const auto rows = value_of(await(repo->batch_upsert(batch)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, existing.id);
  EXPECT_EQ(rows[0].created_at, 3);
  EXPECT_EQ(rows[0].last_test_status, "connected");
  EXPECT_EQ(rows[0].last_connected, 9);
  EXPECT_FALSE(rows[0].description);
  EXPECT_EQ(rows[0].transport_type, "http");
  EXPECT_EQ(rows[1].name, "git");
  EXPECT_EQ(value_of(await(repo->find_by_name("git"))), rows[1]);
}

TEST_F(McpServers, BatchUpsertStopsAtTheFirstFailureAndKeepsWhatItWrote) {
  const auto gone = make("gone");
  value_of(await(repo->remove(gone.id)));
  std::vector<NewMcpServer> batch{new_mcp("first"), new_mcp("gone"), new_mcp("third")};
  EXPECT_TRUE(failed_with(await(repo->batch_upsert(batch)), Kind::Conflict, "MCP server name 'gone' already exists"));
  EXPECT_TRUE(value_of(await(repo->find_by_name("first"))));
  EXPECT_FALSE(value_of(await(repo->find_by_name_any("third"))));
}

// ---- OAuth tokens -------------------------------------------------------------------------

class OAuthTokens : public StoreTest {
 protected:
  OAuthTokenRow put(std::string url, std::string access, std::optional<std::string> refresh,
                    std::optional<std::int64_t> expires) {
    OAuthTokenUpsert t{std::move(url), std::move(access), std::move(refresh), "bearer", expires};
    return value_of(await(repo->upsert(t)));
  }
  std::shared_ptr<IOAuthTokenRepository> repo = std::make_shared<SqliteOAuthTokenRepository>(db_);
};

TEST_F(OAuthTokens, UpsertKeepsCreatedAtAndReplacesTheToken) {
  const auto first = put("https://mcp.example/a", "enc-access-1", "enc-refresh-1", 111);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(value_of(await(repo->get_by_url("https://mcp.example/a"))), first);
  sql("UPDATE oauth_tokens SET created_at = 1, updated_at = 2");
  const auto second = put("https://mcp.example/a", "enc-access-2", "enc-refresh-2", std::nullopt);
  EXPECT_EQ(second.created_at, 1);
  EXPECT_GT(second.updated_at, 2);
  EXPECT_EQ(second.access_token, "enc-access-2");
  EXPECT_EQ(second.refresh_token, "enc-refresh-2");
  EXPECT_FALSE(second.expires_at);  // an absent expiry is cleared, not kept
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 1);
}

TEST_F(OAuthTokens, UpsertWithoutARefreshTokenClearsTheStoredOne) {
  put("https://mcp.example/a", "enc-access-1", "enc-refresh-1", 111);
  const auto replaced = put("https://mcp.example/a", "enc-access-2", std::nullopt, 222);
  EXPECT_EQ(replaced.access_token, "enc-access-2");
  EXPECT_FALSE(replaced.refresh_token);  // a refresh token of the old login is not kept
  EXPECT_EQ(replaced.expires_at, 222);
  EXPECT_EQ(value_of(await(repo->get_by_url("https://mcp.example/a"))), replaced);
  // A first token without one stays without one.
  EXPECT_FALSE(put("https://mcp.example/b", "enc", std::nullopt, std::nullopt).refresh_token);
}

TEST_F(OAuthTokens, UrlsMatchByteForByte) {
  put("https://mcp.example/a", "x", std::nullopt, std::nullopt);
  EXPECT_FALSE(value_of(await(repo->get_by_url("https://mcp.example/a/"))));
  EXPECT_FALSE(value_of(await(repo->get_by_url("HTTPS://mcp.example/a"))));
}

TEST_F(OAuthTokens, DeleteOfAnUnknownUrlIsNotFound) {
  put("https://mcp.example/a", "x", std::nullopt, std::nullopt);
  value_of(await(repo->remove("https://mcp.example/a")));
  EXPECT_FALSE(value_of(await(repo->get_by_url("https://mcp.example/a"))));
  EXPECT_TRUE(failed_with(await(repo->remove("https://mcp.example/a")), Kind::NotFound,
                          "OAuth token for 'https://mcp.example/a' not found"));
}

TEST_F(OAuthTokens, AuthenticatedUrlsAreOldestFirstExpiredOnesIncluded) {
  EXPECT_TRUE(value_of(await(repo->list_authenticated_urls())).empty());
  put("https://b", "x", std::nullopt, 1);  // long expired
  put("https://a", "x", std::nullopt, std::nullopt);
  put("https://c", "x", std::nullopt, std::nullopt);
  sql("UPDATE oauth_tokens SET created_at = CASE server_url WHEN 'https://a' THEN 1 WHEN 'https://b' THEN 2 "
      "ELSE 3 END");
  EXPECT_EQ(value_of(await(repo->list_authenticated_urls())),
            (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  sql("UPDATE oauth_tokens SET server_url = CAST(x'ff' AS TEXT) WHERE server_url = 'https://c'");
  EXPECT_TRUE(failed_with(await(repo->list_authenticated_urls()), Kind::Query));
}

}  // namespace
}  // namespace kalvex::db
