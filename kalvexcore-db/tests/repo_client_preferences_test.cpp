// The client preference repository: key lists, the batch transaction and
// what an empty list does.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class ClientPrefRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IClientPreferenceRepository> repo = std::make_shared<SqliteClientPreferenceRepository>(t.db);

  std::vector<std::string> keys_of(const std::vector<ClientPreference>& prefs) {
    std::vector<std::string> out;
    for (const auto& p : prefs) out.push_back(p.key);
    return out;
  }
};

using Keys = std::vector<std::string>;

TEST_F(ClientPrefRepoTest, ReadsComeInKeyOrderWithMissingAndRepeatedKeysFolded) {
  ASSERT_TRUE(await(repo->upsert_batch({{"b", "2"}, {"a", "1"}, {"C", "3"}, {"c", "4"}})));
  EXPECT_EQ(keys_of(await(repo->get_all()).value()), (Keys{"C", "a", "b", "c"}));
  EXPECT_EQ(keys_of(await(repo->get_by_keys({"b", "a", "missing"})).value()), (Keys{"a", "b"}));
  EXPECT_EQ(keys_of(await(repo->get_by_keys({"a", "a"})).value()), (Keys{"a"}));
  // Keys differing only in case are different keys.
  auto c = await(repo->get_by_keys({"c"})).value();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].value, "4");
}

TEST_F(ClientPrefRepoTest, OneBatchStampsOneTimeAndTheLaterPairOfAKeyWins) {
  ASSERT_TRUE(await(repo->upsert_batch({{"keepAwake", "false"}})));
  auto raw = t.raw();
  exec(*raw, "UPDATE client_preferences SET updated_at = 1");
  ASSERT_TRUE(await(repo->upsert_batch({{"keepAwake", "false"}, {"theme", "dark"}, {"theme", "light"}})));
  auto all = await(repo->get_all()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, "false");
  EXPECT_EQ(all[1].value, "light");
  EXPECT_EQ(all[0].updated_at, all[1].updated_at);
  EXPECT_GT(all[0].updated_at, 1);  // same value, still restamped
}

TEST_F(ClientPrefRepoTest, AFailingStatementRollsTheWholeBatchBackAndFreesTheConnection) {
  ASSERT_TRUE(await(repo->upsert_batch({{"a", "old"}})));
  auto raw = t.raw();
  exec(*raw,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON client_preferences WHEN NEW.key = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_QUERY_ERROR(await(repo->upsert_batch({{"a", "new"}, {"b", "2"}, {"bad", "x"}, {"d", "4"}})));
  auto all = await(repo->get_all()).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].value, "old");
  // No transaction was left open on a pooled connection: another writer
  // gets the write lock at once.
  exec(*raw, "BEGIN IMMEDIATE; INSERT INTO client_preferences VALUES ('z', 'z', 1); COMMIT");
  EXPECT_EQ(await(repo->get_by_keys({"z"})).value().size(), 1u);
}

TEST_F(ClientPrefRepoTest, EmptyListsSucceedWithoutTouchingTheDatabase) {
  t.db.close_blocking();
  EXPECT_TRUE(await(repo->get_by_keys({})).value().empty());
  EXPECT_TRUE(await(repo->delete_keys({})));
  EXPECT_TRUE(await(repo->upsert_batch({})));
  EXPECT_QUERY_ERROR(await(repo->get_by_keys({"a"})));
  EXPECT_QUERY_ERROR(await(repo->upsert_batch({{"a", "1"}})));
}

TEST_F(ClientPrefRepoTest, DeleteRemovesOnlyTheNamedKeys) {
  ASSERT_TRUE(await(repo->upsert_batch({{"a", "1"}, {"b", "2"}, {"c", "3"}})));
  ASSERT_TRUE(await(repo->delete_keys({"a", "c", "nope"})));
  ASSERT_TRUE(await(repo->delete_keys({"nope"})));
  EXPECT_EQ(keys_of(await(repo->get_all()).value()), (Keys{"b"}));
}

TEST_F(ClientPrefRepoTest, AKeyListBeyondTheParameterLimitIsAQueryError) {
  const int limit = sqlite3_limit(t.raw()->raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  Keys many(static_cast<std::size_t>(limit) + 1, "k");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  EXPECT_QUERY_ERROR(await(repo->get_by_keys(many)));
}

}  // namespace
}  // namespace kalvex::db
