// The provider repository: minted ids, id conflicts, whole-row updates from
// a patch with three-state members.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

CreateProviderParams openai(std::optional<std::string> id = std::nullopt) {
  CreateProviderParams p;
  p.id = std::move(id);
  p.platform = "openai";
  p.name = "OpenAI";
  p.base_url = "https://api.example.test/v1";
  p.api_key_encrypted = "bm9uY2U=";
  p.models = R"(["m1"])";
  p.capabilities = "[]";
  p.context_limit = 128000;
  p.bedrock_config = R"({"region":"x"})";
  p.model_health = "{}";
  return p;
}

class ProviderRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IProviderRepository> repo = std::make_shared<SqliteProviderRepository>(t.db);
};

TEST_F(ProviderRepoTest, CreateMintsDistinctIdsAndReturnsWhatFindReads) {
  auto a = await(repo->create(openai())).value();
  auto b = await(repo->create(openai())).value();
  EXPECT_TRUE(is_prefixed_v7(a.id, "prov")) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(await(repo->find_by_id(a.id)).value(), a);
  auto given = await(repo->create(openai("my-id"))).value();
  EXPECT_EQ(given.id, "my-id");
}

TEST_F(ProviderRepoTest, ColumnDefaultsReadBackAsEmptyListsEnabledAndNotFullUrl) {
  auto raw = t.raw();
  exec(*raw,
       "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, created_at, updated_at) "
       "VALUES ('p', 'x', 'n', 'u', 'k', 1, 1)");
  auto p = await(repo->find_by_id("p")).value().value();
  EXPECT_EQ(p.models, "[]");
  EXPECT_EQ(p.capabilities, "[]");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.is_full_url);
}

TEST_F(ProviderRepoTest, ATakenIdIsAConflictNamingItAndLeavesTheRowAlone) {
  auto first = await(repo->create(openai("dup"))).value();
  auto again = openai("dup");
  again.name = "Other";
  EXPECT_DB_ERROR(await(repo->create(again)), Conflict, "Provider with id 'dup' already exists");
  EXPECT_EQ(await(repo->find_by_id("dup")).value(), first);
}

TEST_F(ProviderRepoTest, OtherInsertFailuresStayQueryErrors) {
  auto raw = t.raw();
  exec(*raw, "CREATE TRIGGER refuse_provider BEFORE INSERT ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_QUERY_ERROR(await(repo->create(openai())));
}

TEST_F(ProviderRepoTest, ListIsOldestFirstAndEmptyOnAnEmptyTable) {
  EXPECT_TRUE(await(repo->list()).value().empty());
  ASSERT_TRUE(await(repo->create(openai("b"))));
  ASSERT_TRUE(await(repo->create(openai("a"))));
  auto raw = t.raw();
  exec(*raw, "UPDATE providers SET created_at = 10 WHERE id = 'b'; UPDATE providers SET created_at = 5 WHERE id = 'a'");
  auto all = await(repo->list()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].id, "b");
}

// ---- three-state updates ------------------------------------------------------

TEST_F(ProviderRepoTest, AnEmptyPatchRewritesTheStoredValuesWithANewUpdatedAt) {
  auto p = await(repo->create(openai("p"))).value();
  auto raw = t.raw();
  exec(*raw, "UPDATE providers SET updated_at = 1 WHERE id = 'p'");
  auto u = await(repo->update("p", {})).value();
  EXPECT_GT(u.updated_at, 1);
  auto expected = p;
  expected.updated_at = u.updated_at;
  EXPECT_EQ(u, expected);
  EXPECT_EQ(await(repo->find_by_id("p")).value(), u);
}

TEST_F(ProviderRepoTest, PatchMembersKeepClearOrSetTheirColumns) {
  ASSERT_TRUE(await(repo->create(openai("p"))));
  UpdateProviderParams patch;
  patch.name = "Renamed";
  patch.enabled = false;
  patch.context_limit = Patch<std::int64_t>::clear();
  patch.bedrock_config = Patch<std::string>::clear();
  patch.model_protocols = Patch<std::string>::set(R"({"m1":"openai"})");
  // model_health stays Keep
  auto u = await(repo->update("p", patch)).value();
  auto stored = await(repo->find_by_id("p")).value().value();
  EXPECT_EQ(stored, u);
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_FALSE(stored.enabled);
  EXPECT_FALSE(stored.context_limit);
  EXPECT_FALSE(stored.bedrock_config);
  EXPECT_EQ(stored.model_protocols, R"({"m1":"openai"})");
  EXPECT_EQ(stored.model_health, "{}");
  EXPECT_EQ(stored.platform, "openai");
}

TEST_F(ProviderRepoTest, UpdateAndRemoveOfAnUnknownIdAreNotFound) {
  EXPECT_DB_ERROR(await(repo->update("ghost", {})), NotFound, "Provider 'ghost' not found");
  EXPECT_DB_ERROR(await(repo->remove("ghost")), NotFound, "Provider 'ghost' not found");
  EXPECT_FALSE(await(repo->find_by_id("ghost")).value());
  ASSERT_TRUE(await(repo->create(openai("p"))));
  EXPECT_TRUE(await(repo->remove("p")));
  EXPECT_DB_ERROR(await(repo->remove("p")), NotFound, "Provider 'p' not found");
}

TEST_F(ProviderRepoTest, ConcurrentUpdatesOfDifferentFieldsAreAllKept) {
  const auto id = await(repo->create(openai("p1"))).value().id;
  boost::asio::io_context ioc;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    UpdateProviderParams patch;
    // Each update names one field of its own.
    switch (i % 4) {
      case 0: patch.name = "name-" + std::to_string(i); break;
      case 1: patch.base_url = "https://u" + std::to_string(i) + ".test"; break;
      case 2: patch.models = R"(["m)" + std::to_string(i) + R"("])"; break;
      case 3: patch.platform = "plat-" + std::to_string(i); break;
    }
    boost::asio::co_spawn(
        ioc,
        [this, id, patch = std::move(patch), &ok]() mutable -> boost::asio::awaitable<void> {
          if (co_await repo->update(id, std::move(patch))) ++ok;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ok, 20);
  // Whatever the order, the last writer of each field is one of its own
  // updates and no update put back another field's old value.
  const auto row = await(repo->find_by_id(id)).value().value();
  EXPECT_EQ(row.name.rfind("name-", 0), 0u) << row.name;
  EXPECT_EQ(row.base_url.rfind("https://u", 0), 0u) << row.base_url;
  EXPECT_EQ(row.models.rfind("[\"m", 0), 0u) << row.models;
  EXPECT_EQ(row.platform.rfind("plat-", 0), 0u) << row.platform;
}

}  // namespace
}  // namespace kalvex::db
