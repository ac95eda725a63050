// The ACP session repository: row life cycle and the runtime state kept
// inside session_config.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class AcpSessionRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IAcpSessionRepository> repo = std::make_shared<SqliteAcpSessionRepository>(t.db);

  void create(const std::string& conversation_id) {
    auto r = await(repo->create({conversation_id, "builtin", "claude"}));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string config(const std::string& conversation_id) {
    auto row = await(repo->get(conversation_id)).value();
    return row ? row->session_config : "<no row>";
  }
  void set_config(const std::string& conversation_id, const std::string& text) {
    auto raw = t.raw();
    auto st = raw->prepare("UPDATE acp_session SET session_config = ? WHERE conversation_id = ?");
    st->bind(1, text).bind(2, conversation_id);
    ASSERT_TRUE(st->execute());
  }
};

// ---- rows ------------------------------------------------------------------------

TEST_F(AcpSessionRepoTest, CreateMakesAnIdleRowWithAnEmptyConfig) {
  auto row = await(repo->create({"c1", "builtin", "claude"})).value();
  EXPECT_EQ(row.conversation_id, "c1");
  EXPECT_EQ(row.agent_source, "builtin");
  EXPECT_EQ(row.agent_id, "claude");
  EXPECT_FALSE(row.session_id);
  EXPECT_EQ(row.session_status, "idle");
  EXPECT_EQ(row.session_config, "{}");
  EXPECT_TRUE(row.last_active_at);
  EXPECT_FALSE(row.suspended_at);
  EXPECT_EQ(await(repo->get("c1")).value(), row);
  EXPECT_DB_ERROR(await(repo->create({"c1", "internal", "other"})), Conflict,
                  "acp_session row for conversation 'c1' already exists");
}

TEST_F(AcpSessionRepoTest, SessionIdsAreSetAndClearedWithTheLastUse) {
  create("c1");
  exec(*t.raw(), "UPDATE acp_session SET last_active_at = 1");
  EXPECT_TRUE(await(repo->update_session_id("c1", "sess-1")).value());
  auto row = await(repo->get("c1")).value().value();
  EXPECT_EQ(row.session_id, "sess-1");
  EXPECT_GT(*row.last_active_at, 1);
  EXPECT_TRUE(await(repo->clear_session_id("c1")).value());
  EXPECT_FALSE(await(repo->get("c1")).value()->session_id);
  EXPECT_TRUE(await(repo->remove("c1")).value());
  EXPECT_FALSE(await(repo->get("c1")).value());
}

TEST_F(AcpSessionRepoTest, WritesToAMissingRowAnswerFalseAndReadsNothing) {
  EXPECT_FALSE(await(repo->update_session_id("ghost", "s")).value());
  EXPECT_FALSE(await(repo->clear_session_id("ghost")).value());
  EXPECT_FALSE(await(repo->remove("ghost")).value());
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set("plan");
  EXPECT_FALSE(await(repo->save_runtime_state("ghost", u)).value());
  EXPECT_FALSE(await(repo->get("ghost")).value());
  EXPECT_FALSE(await(repo->load_runtime_state("ghost")).value());
  // Keeping everything touches nothing, row or not.
  EXPECT_TRUE(await(repo->save_runtime_state("ghost", {})).value());
}

// ---- runtime state ----------------------------------------------------------------------

TEST_F(AcpSessionRepoTest, AFreshRowHasAnEmptyRuntimeState) {
  create("c1");
  EXPECT_EQ(await(repo->load_runtime_state("c1")).value(), PersistedSessionState{});
}

TEST_F(AcpSessionRepoTest, SavedMembersLoadBackAndClearedOnesLeaveTheDocument) {
  create("c1");
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set("plan");
  ASSERT_TRUE(await(repo->save_runtime_state("c1", u)).value());
  PersistedSessionState expected;
  expected.current_mode_id = "plan";
  EXPECT_EQ(await(repo->load_runtime_state("c1")).value(), expected);

  RuntimeStateUpdate more;
  more.current_model_id = Patch<std::string>::set("sonnet");
  more.config_selections = Patch<std::string>::set(R"({ "z": [1, 2], "a": {"y": null, "b": "x"} })");
  more.context_usage = Patch<std::string>::set("null");
  ASSERT_TRUE(await(repo->save_runtime_state("c1", more)).value());
  expected.current_model_id = "sonnet";
  expected.config_selections = R"({"a":{"b":"x","y":null},"z":[1,2]})";
  expected.context_usage = "null";
  EXPECT_EQ(await(repo->load_runtime_state("c1")).value(), expected);
  EXPECT_EQ(config("c1"), R"({"runtime":{"config_selections":{"a":{"b":"x","y":null},"z":[1,2]},"context_usage":null,)"
                          R"("current_mode_id":"plan","current_model_id":"sonnet"}})");

  RuntimeStateUpdate clear;
  clear.current_mode_id = Patch<std::string>::clear();
  clear.context_usage = Patch<std::string>::clear();
  ASSERT_TRUE(await(repo->save_runtime_state("c1", clear)).value());
  EXPECT_EQ(config("c1"),
            R"({"runtime":{"config_selections":{"a":{"b":"x","y":null},"z":[1,2]},"current_model_id":"sonnet"}})");
}

TEST_F(AcpSessionRepoTest, MembersThisRepositoryDoesNotOwnSurviveASave) {
  create("c1");
  set_config("c1", R"({"other":{"k":1},"runtime":{"custom":true,"current_mode_id":"old"}})");
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set("new");
  ASSERT_TRUE(await(repo->save_runtime_state("c1", u)).value());
  EXPECT_EQ(config("c1"), R"({"other":{"k":1},"runtime":{"current_mode_id":"new","custom":true}})");
}

TEST_F(AcpSessionRepoTest, StoredDocumentsOfTheWrongShape) {
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set("m");
  struct Case {
    const char* name;
    const char* stored;
    std::optional<std::string> save_error;  // the Init text, or success
    std::string after_save;
  };
  const std::vector<Case> cases = {
      {"array", "[1]", "session_config is not a JSON object", "[1]"},
      {"runtime is a string", R"({"runtime":"x"})", "session_config.runtime is not a JSON object",
       R"({"runtime":"x"})"},
      {"not JSON at all", "{oops", std::nullopt, R"({"runtime":{"current_mode_id":"m"}})"},
  };
  create("c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config("c1", c.stored);
    auto r = await(repo->save_runtime_state("c1", u));
    if (c.save_error) {
      EXPECT_DB_ERROR(r, Init, *c.save_error);
    } else {
      EXPECT_TRUE(r.value());
    }
    EXPECT_EQ(config("c1"), c.after_save);
  }
}

TEST_F(AcpSessionRepoTest, LoadingToleratesShapesButNotUnparsableText) {
  create("c1");
  set_config("c1", "[1]");
  EXPECT_EQ(await(repo->load_runtime_state("c1")).value(), PersistedSessionState{});
  set_config("c1", R"({"runtime":{"current_mode_id":7,"current_model_id":"m","context_usage":{"used":3}}})");
  PersistedSessionState expected;
  expected.current_model_id = "m";
  expected.context_usage = R"({"used":3})";
  EXPECT_EQ(await(repo->load_runtime_state("c1")).value(), expected);
  set_config("c1", "{oops");
  auto r = await(repo->load_runtime_state("c1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Init);
  EXPECT_EQ(r.error().detail().rfind("invalid session_config JSON: ", 0), 0u) << r.error().detail();
}

TEST_F(AcpSessionRepoTest, AnUnparsableJsonMemberFailsTheWholeSaveAndWritesNothing) {
  create("c1");
  set_config("c1", R"({"runtime":{"current_mode_id":"keep"}})");
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set("changed");
  u.config_selections = Patch<std::string>::set("{not json");
  u.context_usage = Patch<std::string>::set("also not");
  auto r = await(repo->save_runtime_state("c1", u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Init);
  EXPECT_EQ(r.error().detail().rfind("invalid config_selections JSON: ", 0), 0u) << r.error().detail();
  EXPECT_EQ(config("c1"), R"({"runtime":{"current_mode_id":"keep"}})");
}

TEST_F(AcpSessionRepoTest, AnIdThatCannotBeEncodedIsAnInitErrorAndWritesNothing) {
  create("c1");
  RuntimeStateUpdate u;
  u.current_mode_id = Patch<std::string>::set(std::string("\xff\xfe"));
  auto r = await(repo->save_runtime_state("c1", u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Init);
  EXPECT_EQ(r.error().detail().rfind("encode session_config: ", 0), 0u) << r.error().detail();
  EXPECT_EQ(config("c1"), "{}");
}

}  // namespace
}  // namespace kalvex::db
