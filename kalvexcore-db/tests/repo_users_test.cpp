// The user repository on a real database file: the seeded system user, the
// primary web UI user, unique user names and the update family.
#include <gtest/gtest.h>

#include <functional>

#include "kalvexcore-db/repos/sqlite_users.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class UserRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IUserRepository> repo = std::make_shared<SqliteUserRepository>(t.db);
};

TEST_F(UserRepoTest, FreshDatabaseHasOnlyTheSeededSystemUserWithoutPassword) {
  EXPECT_EQ(await(repo->has_users()).value(), false);
  EXPECT_EQ(await(repo->count_users()).value(), 1);
  auto system = await(repo->get_system_user()).value();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->id, "system_default_user");
  EXPECT_EQ(system->username, "admin");
  EXPECT_EQ(system->password_hash, "");
  EXPECT_EQ(system->created_at, system->updated_at);
  EXPECT_EQ(await(repo->get_primary_webui_user()).value(), system);
}

TEST_F(UserRepoTest, SettingSystemCredentialsGivesTheInstallationAUser) {
  ASSERT_TRUE(await(repo->set_system_user_credentials("root", "$2b$hash")));
  EXPECT_TRUE(await(repo->has_users()).value());
  auto system = await(repo->get_system_user()).value();
  EXPECT_EQ(system->username, "root");
  EXPECT_EQ(system->password_hash, "$2b$hash");
  EXPECT_GE(system->updated_at, system->created_at);
}

TEST_F(UserRepoTest, CreateUserMintsAnIdAndReturnsTheRowAsInserted) {
  auto u = await(repo->create_user("alice", "h1")).value();
  EXPECT_TRUE(is_prefixed_v7(u.id, "user")) << u.id;
  EXPECT_EQ(u.username, "alice");
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_FALSE(u.email || u.avatar_path || u.jwt_secret || u.last_login);
  EXPECT_EQ(await(repo->find_by_id(u.id)).value(), u);
  EXPECT_EQ(await(repo->find_by_username("alice")).value(), u);
  auto second = await(repo->create_user("bob", "h2")).value();
  EXPECT_NE(second.id, u.id);
}

TEST_F(UserRepoTest, LookupsAreExactAndMissingRowsAreEmptyResults) {
  ASSERT_TRUE(await(repo->create_user("Alice", "h")));
  EXPECT_FALSE(await(repo->find_by_username("alice")).value());
  EXPECT_FALSE(await(repo->find_by_username("Alice ")).value());
  EXPECT_FALSE(await(repo->find_by_id("nope")).value());
}

TEST_F(UserRepoTest, CountIncludesUsersWithoutPasswordsWhileHasUsersIgnoresThem) {
  ASSERT_TRUE(await(repo->create_user("a", "")));
  ASSERT_TRUE(await(repo->create_user("b", "")));
  EXPECT_EQ(await(repo->count_users()).value(), 3);
  EXPECT_EQ(await(repo->list_users()).value().size(), 3u);
  EXPECT_FALSE(await(repo->has_users()).value());
  ASSERT_TRUE(await(repo->create_user("c", "h")));
  EXPECT_TRUE(await(repo->has_users()).value());
}

// ---- conflicts --------------------------------------------------------------

TEST_F(UserRepoTest, TakenUserNamesAreConflictsNamingTheUserName) {
  EXPECT_DB_ERROR(await(repo->create_user("admin", "h")), Conflict, "Username 'admin' already exists");
  EXPECT_EQ(await(repo->count_users()).value(), 1);

  auto alice = await(repo->create_user("alice", "h")).value();
  ASSERT_TRUE(await(repo->create_user("bob", "h")));
  EXPECT_DB_ERROR(await(repo->update_username(alice.id, "bob")), Conflict, "Username 'bob' already exists");
  EXPECT_DB_ERROR(await(repo->set_system_user_credentials("alice", "h")), Conflict, "Username 'alice' already exists");
  // Renaming to the current name is no conflict.
  EXPECT_TRUE(await(repo->update_username(alice.id, "alice")));
  EXPECT_EQ(await(repo->find_by_id(alice.id)).value()->username, "alice");
}

TEST_F(UserRepoTest, ConcurrentCreatesOfOneNameLeaveOneRowAndOneConflict) {
  boost::asio::io_context ioc;
  std::vector<std::expected<User, DbError>> results;
  run_coroutine(ioc, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      boost::asio::co_spawn(ioc, repo->create_user("same", "h"),
                            [&](std::exception_ptr, std::expected<User, DbError> r) { results.push_back(std::move(r)); });
    }
    co_return;
  }());
  ASSERT_EQ(results.size(), 4u);
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().kind(), DbError::Kind::Conflict) << r.error().message();
    }
  }
  EXPECT_EQ(ok, 1);
}

// ---- missing rows -------------------------------------------------------------

TEST_F(UserRepoTest, UpdatesOfAnUnknownIdAreNotFoundNamingTheId) {
  const std::vector<std::pair<const char*, std::function<boost::asio::awaitable<std::expected<void, DbError>>()>>>
      cases = {
          {"update_password", [&] { return repo->update_password("ghost", "h"); }},
          {"update_username", [&] { return repo->update_username("ghost", "g"); }},
          {"update_last_login", [&] { return repo->update_last_login("ghost"); }},
          {"update_jwt_secret", [&] { return repo->update_jwt_secret("ghost", "s"); }},
      };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_DB_ERROR(await(call()), NotFound, "User 'ghost' not found");
  }
  EXPECT_FALSE(await(repo->find_by_username("g")).value());
}

TEST_F(UserRepoTest, WithoutSystemRowThePrimaryUserIsTheAdminRowIfAny) {
  auto raw = t.raw();
  exec(*raw, "UPDATE users SET id = 'u1' WHERE id = 'system_default_user'");
  auto primary = await(repo->get_primary_webui_user()).value();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->id, "u1");
  EXPECT_FALSE(await(repo->get_system_user()).value());
  EXPECT_DB_ERROR(await(repo->set_system_user_credentials("x", "h")), NotFound, "system_default_user not found");

  exec(*raw, "DELETE FROM users");
  EXPECT_FALSE(await(repo->get_primary_webui_user()).value());
}

// ---- updates ------------------------------------------------------------------------

TEST_F(UserRepoTest, UpdatesWriteTheirColumnAndStampUpdatedAt) {
  auto u = await(repo->create_user("alice", "old")).value();
  auto raw = t.raw();
  exec(*raw, "UPDATE users SET updated_at = 5 WHERE id = '" + u.id + "'");

  ASSERT_TRUE(await(repo->update_password(u.id, "new")));
  ASSERT_TRUE(await(repo->update_password(u.id, "new")));  // unchanged values still count as a row
  ASSERT_TRUE(await(repo->update_jwt_secret(u.id, "secret")));
  auto after = await(repo->find_by_id(u.id)).value().value();
  EXPECT_EQ(after.password_hash, "new");
  EXPECT_EQ(after.jwt_secret, "secret");
  EXPECT_GE(after.updated_at, u.created_at);
  EXPECT_FALSE(after.last_login);

  ASSERT_TRUE(await(repo->update_last_login(u.id)));
  after = await(repo->find_by_id(u.id)).value().value();
  ASSERT_TRUE(after.last_login);
  EXPECT_EQ(*after.last_login, after.updated_at);
}

// ---- decoding and pool failures ------------------------------------------------------

TEST_F(UserRepoTest, RowsOfTheWrongStorageClassFailAsQueryErrors) {
  auto raw = t.raw();
  exec(*raw,
       "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('r', 'real', '', 1.5, 1)");
  exec(*raw,
       "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('b', CAST(x'ff' AS TEXT), '', "
       "1, 1)");
  EXPECT_QUERY_ERROR(await(repo->find_by_id("r")));
  EXPECT_QUERY_ERROR(await(repo->find_by_id("b")));
  EXPECT_QUERY_ERROR(await(repo->list_users()));
  EXPECT_EQ(await(repo->count_users()).value(), 3);
}

TEST_F(UserRepoTest, AClosedPoolFailsEveryCallAsQueryError) {
  t.db.close_blocking();
  EXPECT_QUERY_ERROR(await(repo->has_users()));
  EXPECT_QUERY_ERROR(await(repo->create_user("x", "h")));
  EXPECT_QUERY_ERROR(await(repo->get_primary_webui_user()));
}

}  // namespace
}  // namespace kalvex::db
