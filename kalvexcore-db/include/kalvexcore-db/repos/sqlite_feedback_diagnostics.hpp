#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/feedback_diagnostics.hpp"

namespace kalvex::db {

// The report from the shared database alone, read-only: each distinct
// requested profile once, in request order, one statement at a time, each on
// its own pooled connection (no transaction spans a report). The first
// failing statement or column read ends the report with its DbError.
// Stateless: any number of reports may run at once.
class SqliteFeedbackDiagnosticsRepository final : public IFeedbackDiagnosticsRepository {
 public:
  explicit SqliteFeedbackDiagnosticsRepository(Database db) : db_(std::move(db)) {}

  Result<FeedbackDiagnosticsReport> collect_feedback_diagnostics(FeedbackDiagnosticsRequest request) override;

 private:
  Result<FeedbackDiagnosticsProfileResult> collect_profile(FeedbackDiagnosticsProfile kind,
                                                           const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_conversation_session(const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_model_auth(const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_agent_team(const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_mcp_tools(const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_client_ui_settings();
  Result<FeedbackDiagnosticsProfileResult> collect_workspace_summary(const FeedbackDiagnosticsRequest& request);
  Result<FeedbackDiagnosticsProfileResult> collect_global_summary(const FeedbackDiagnosticsRequest& request);

  // Sections of the conversation session profile.
  Result<json> collect_message_diagnostics(const std::string& conversation_id);
  Result<json> collect_recent_conversations(const std::string& user_id, const std::string& conversation_id,
                                            std::int64_t anchor_updated_at);
  Result<json> collect_acp_session(const std::string& conversation_id);
  Result<json> collect_agent_metadata(const std::optional<std::string>& agent_id);
  Result<json> collect_assistant_snapshot(const std::string& conversation_id, const std::string& user_id);

  // Sections of the global summary.
  Result<json> collect_global_recent_conversations(const std::string& user_id);
  Result<json> collect_global_conversation_message_samples(const std::string& conversation_id);
  Result<json> collect_global_recent_errors(const std::string& user_id);
  Result<json> collect_global_agent_health();

  Database db_;
};

}  // namespace kalvex::db
