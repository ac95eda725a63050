// The remote agent repository.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_remote_agents.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

CreateRemoteAgentParams remote(std::string name) {
  CreateRemoteAgentParams p;
  p.name = std::move(name);
  p.protocol = "openclaw";
  p.url = "wss://gateway.example.test";
  p.auth_type = "bearer";
  p.auth_token = "enc-token";
  p.avatar = "🦀";
  p.description = "remote";
  p.device_id = "dev-1";
  p.device_private_key = "enc-private";
  return p;
}

class RemoteAgentRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IRemoteAgentRepository> repo = std::make_shared<SqliteRemoteAgentRepository>(t.db);
};

TEST_F(RemoteAgentRepoTest, CreateReturnsAnUnknownRowThatReadsBackTheSame) {
  auto r = await(repo->create(remote("gw"))).value();
  EXPECT_TRUE(is_prefixed_v7(r.id, "ra")) << r.id;
  EXPECT_EQ(r.status, "unknown");
  EXPECT_FALSE(r.last_connected_at);
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.device_private_key, "enc-private");
  EXPECT_EQ(await(repo->find_by_id(r.id)).value(), r);
  EXPECT_FALSE(await(repo->find_by_id("ra_missing")).value());
}

TEST_F(RemoteAgentRepoTest, ListIsInCreationOrder) {
  auto a = await(repo->create(remote("a"))).value();
  auto b = await(repo->create(remote("b"))).value();
  exec(*t.raw(), "UPDATE remote_agents SET created_at = 1 WHERE id = '" + b.id + "'");
  auto all = await(repo->list()).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, b.id);
  EXPECT_EQ(all[1].id, a.id);
}

TEST_F(RemoteAgentRepoTest, AnEmptyPatchRewritesTheRowWithANewUpdatedAt) {
  auto r = await(repo->create(remote("gw"))).value();
  exec(*t.raw(), "UPDATE remote_agents SET updated_at = 1");
  auto u = await(repo->update(r.id, {})).value();
  EXPECT_GT(u.updated_at, 1);
  auto expected = r;
  expected.updated_at = u.updated_at;
  EXPECT_EQ(u, expected);
  EXPECT_EQ(await(repo->find_by_id(r.id)).value(), u);
}

TEST_F(RemoteAgentRepoTest, PatchMembersKeepClearOrSetAndTheDeviceColumnsStay) {
  auto r = await(repo->create(remote("gw"))).value();
  ASSERT_TRUE(await(repo->update_status(r.id, "connected", 42)));
  UpdateRemoteAgentParams p;
  p.name = "renamed";
  p.allow_insecure = true;
  p.auth_token = Patch<std::string>::clear();
  p.avatar = Patch<std::string>::set("🐙");
  auto u = await(repo->update(r.id, p)).value();
  EXPECT_EQ(await(repo->find_by_id(r.id)).value(), u);
  EXPECT_EQ(u.name, "renamed");
  EXPECT_TRUE(u.allow_insecure);
  EXPECT_FALSE(u.auth_token);
  EXPECT_EQ(u.avatar, "🐙");
  EXPECT_EQ(u.description, "remote");
  EXPECT_EQ(u.protocol, "openclaw");
  EXPECT_EQ(u.device_private_key, "enc-private");
  EXPECT_EQ(u.status, "connected");
  EXPECT_EQ(u.last_connected_at, 42);
}

TEST_F(RemoteAgentRepoTest, StatusUpdatesKeepTheLastConnectionTimeUnlessGivenOne) {
  auto r = await(repo->create(remote("gw"))).value();
  ASSERT_TRUE(await(repo->update_status(r.id, "connected", 10)));
  ASSERT_TRUE(await(repo->update_status(r.id, "error", std::nullopt)));
  auto row = await(repo->find_by_id(r.id)).value().value();
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.last_connected_at, 10);
  ASSERT_TRUE(await(repo->update_status(r.id, "connected", 20)));
  EXPECT_EQ(await(repo->find_by_id(r.id)).value()->last_connected_at, 20);
}

TEST_F(RemoteAgentRepoTest, UnknownIdsAreNotFound) {
  EXPECT_DB_ERROR(await(repo->update("ra_x", {})), NotFound, "Remote agent 'ra_x' not found");
  EXPECT_DB_ERROR(await(repo->remove("ra_x")), NotFound, "Remote agent 'ra_x' not found");
  EXPECT_DB_ERROR(await(repo->update_status("ra_x", "error", std::nullopt)), NotFound, "Remote agent 'ra_x' not found");
  auto r = await(repo->create(remote("gw"))).value();
  EXPECT_TRUE(await(repo->remove(r.id)));
  EXPECT_FALSE(await(repo->find_by_id(r.id)).value());
}

TEST_F(RemoteAgentRepoTest, AFlagStoredAsRealFailsTheRead) {
  auto r = await(repo->create(remote("gw"))).value();
  exec(*t.raw(), "UPDATE remote_agents SET allow_insecure = 0.5");
  EXPECT_QUERY_ERROR(await(repo->find_by_id(r.id)));
  EXPECT_QUERY_ERROR(await(repo->list()));
}

}  // namespace
}  // namespace kalvex::db
