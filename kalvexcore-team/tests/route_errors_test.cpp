// How every team failure reaches an HTTP client: status, code, the "error"
// text and the details of the error envelope, for each of the sixteen kinds,
// the classified texts of invalid requests and the data layer's errors.
#include <gtest/gtest.h>

#include "kalvexcore-team/routes.hpp"

namespace kalvexcore_team {
namespace {

using kalvex::json;

struct MappedCase {
  const char* name;
  TeamError error;
  int status;
  const char* code;
  std::string text;
  json details;  // null: the key is left out
};

TEST(TeamRouteErrors, EveryKindHasItsStatusCodeTextAndDetails) {
  using kalvex::db::DbError;
  const std::vector<MappedCase> cases = {
      {"team", TeamError::team_not_found("t-1"), 404, "NOT_FOUND", "t-1", nullptr},
      {"agent", TeamError::agent_not_found("s-1"), 404, "NOT_FOUND", "s-1", nullptr},
      {"task", TeamError::task_not_found("k-1"), 404, "NOT_FOUND", "k-1", nullptr},
      {"invalid", TeamError::invalid_request("cannot remove the team lead"), 400, "BAD_REQUEST",
       "cannot remove the team lead", nullptr},
      {"leader_only", TeamError::leader_only("spawn"), 403, "FORBIDDEN", "Forbidden.", nullptr},
      {"forbidden", TeamError::forbidden("team t-1 is not owned by current user"), 403, "FORBIDDEN", "Forbidden.",
       nullptr},
      {"session", TeamError::session_not_found("t-1"), 404, "NOT_FOUND", "t-1", nullptr},
      {"blocked_task", TeamError::blocked_task_not_found("k-2"), 400, "BAD_REQUEST", "k-2", nullptr},
      {"backend", TeamError::backend_not_allowed("gemini"), 400, "BAD_REQUEST", "gemini", nullptr},
      {"name_taken", TeamError::agent_name_taken(" Alice "), 400, "BAD_REQUEST", "Assistant name already taken:  Alice ",
       nullptr},
      {"runtime_not_ready", TeamError::agent_runtime_not_ready("c-9"), 409, "TEAM_RUNTIME_NOT_READY",
       "Team agent runtime is not ready for conversation: c-9", json{{"conversation_id", "c-9"}}},
      {"member_runtime", TeamError::member_runtime_failed({"t-1", "s-2", "c-2", "runtime_start_failed"}), 409,
       "TEAM_MEMBER_RUNTIME_FAILED", "A team member runtime failed to start",
       json{{"team_id", "t-1"}, {"slot_id", "s-2"}, {"conversation_id", "c-2"}, {"reason", "runtime_start_failed"}}},
      {"workspace", TeamError::workspace_unavailable("/gone"), 400, "WORKSPACE_PATH_UNAVAILABLE",
       "Workspace path is unavailable.", json{{"field", "workspace"}, {"workspace_path", "/gone"}, {"operation", "create"}}},
      {"workspace_runtime", TeamError::workspace_unavailable_during_execution("/gone"), 400,
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "Workspace path is unavailable at runtime.",
       json{{"field", "workspace"}, {"workspace_path", "/gone"}, {"operation", "runtime"}}},
      {"db_query", TeamError::database(DbError::query("disk I/O error")), 500, "INTERNAL_ERROR",
       "Internal server error.", nullptr},
      {"db_migration", TeamError::database(DbError::migration(DbError::MigrationKind::Execute, 3, "bad")), 500,
       "INTERNAL_ERROR", "Internal server error.", nullptr},
      {"db_not_found", TeamError::database(DbError::not_found("team row")), 404, "NOT_FOUND", "team row", nullptr},
      {"db_conflict", TeamError::database(DbError::conflict("team exists")), 409, "CONFLICT", "team exists", nullptr},
      {"db_init", TeamError::database(DbError::init("no file")), 500, "INTERNAL_ERROR", "Internal server error.",
       nullptr},
      {"json", TeamError::json("expected value at line 1"), 500, "INTERNAL_ERROR", "Internal server error.", nullptr},
      // The texts callers act on keep their text and get a code of their own.
      {"assistant_required", TeamError::invalid_request("spawn_agent.assistant_id is required"), 400,
       "TEAM_ASSISTANT_ID_REQUIRED", "spawn_agent.assistant_id is required", json{{"field", "assistant_id"}}},
      {"assistant_missing", TeamError::invalid_request("Preset assistant not found: word-creator"), 400,
       "TEAM_ASSISTANT_NOT_FOUND", "Preset assistant not found: word-creator", json{{"assistant_id", "word-creator"}}},
      {"assistant_missing_no_blank", TeamError::invalid_request("Preset assistant not found:word-creator"), 400,
       "BAD_REQUEST", "Preset assistant not found:word-creator", nullptr},
      {"field_unsupported", TeamError::invalid_request("agent_type is no longer accepted; use assistant_id"), 400,
       "TEAM_ASSISTANT_FIELD_UNSUPPORTED", "agent_type is no longer accepted; use assistant_id",
       json{{"field", "agent_type"}, {"required_field", "assistant_id"}}},
      {"model_unsupported",
       TeamError::invalid_request("model is no longer accepted; use the assistant configuration or UI model selector"),
       400, "TEAM_ASSISTANT_FIELD_UNSUPPORTED",
       "model is no longer accepted; use the assistant configuration or UI model selector",
       json{{"field", "model"}, {"required_field", "assistant_id"}}},
      {"no_arguments", TeamError::invalid_request("team_list_assistants does not accept arguments"), 400,
       "TEAM_TOOL_ARGUMENTS_NOT_ALLOWED", "team_list_assistants does not accept arguments",
       json{{"tool", "team_list_assistants"}}},
      {"service_gone", TeamError::invalid_request("Team service not available"), 400, "TEAM_SERVICE_UNAVAILABLE",
       "Team service not available", nullptr},
      {"service_gone_longer", TeamError::invalid_request("Team service not available; cannot spawn agent"), 400,
       "BAD_REQUEST", "Team service not available; cannot spawn agent", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kalvex::HttpResponse response = routes::team_error_to_api_error(c.error).into_response();
    EXPECT_EQ(response.status, c.status);
    const json body = json::parse(response.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.text);
    if (c.details.is_null()) {
      EXPECT_FALSE(body.contains("details")) << body.dump();
    } else {
      EXPECT_EQ(body["details"], c.details);
    }
  }
}

TEST(TeamRouteErrors, HiddenTextsStillReachTheLogForm) {
  // 403 and 500 answers hide their text from the client, not from the log.
  EXPECT_NE(routes::team_error_to_api_error(TeamError::forbidden("team t-1 is not owned by current user"))
                .to_string()
                .find("team t-1 is not owned by current user"),
            std::string::npos);
  EXPECT_NE(routes::team_error_to_api_error(TeamError::database(kalvex::db::DbError::query("disk I/O error")))
                .to_string()
                .find("Database error: disk I/O error"),
            std::string::npos);
}

}  // namespace
}  // namespace kalvexcore_team
