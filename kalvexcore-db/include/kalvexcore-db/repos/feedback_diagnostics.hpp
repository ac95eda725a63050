#pragma once
// The redacted diagnostics report attached to user feedback: ids, titles,
// states, counts, lengths, hosts and selected settings of the selected areas,
// with credentials masked and ordinary message bodies summarised (failure
// messages keep their stored content). The system routes resolve which areas (profiles) and which
// records the report is about; the repository collects it.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

inline constexpr std::string_view kFeedbackDiagnosticsSchemaVersion = "feedback-diagnostics/v1";

// The areas of the report, in their fixed numbering order.
enum class FeedbackDiagnosticsProfile {
  ConversationSession,
  ModelAuth,
  AgentTeam,
  McpTools,
  ClientUiSettings,
  WorkspaceSummary,
  GlobalSummary,
};
inline constexpr std::array<std::string_view, 7> kFeedbackDiagnosticsProfileNames = {
    "conversation-session", "model-auth",        "agent-team",    "mcp-tools",
    "client-ui-settings",   "workspace-summary", "global-summary"};
inline std::string_view to_string(FeedbackDiagnosticsProfile p) {
  return kFeedbackDiagnosticsProfileNames[static_cast<std::size_t>(p)];
}

struct FeedbackDiagnosticsRequest {
  std::string user_id;
  std::vector<FeedbackDiagnosticsProfile> profiles;  // in report order; a repeat is collected once
  std::optional<std::string> conversation_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> mcp_server_id;
};

struct FeedbackDiagnosticsProfileResult {
  std::string name;
  std::string mode;
  json data;
  std::vector<std::string> warnings;
};

// The result of one profile: the kind's name, the mode ("summary", "detail"
// or "not_found") and its data; no collector adds warnings.
inline FeedbackDiagnosticsProfileResult profile_result(FeedbackDiagnosticsProfile kind, std::string_view mode,
                                                       json data) {
  return {std::string(to_string(kind)), std::string(mode), std::move(data), {}};
}

struct FeedbackDiagnosticsReport {
  std::string schema_version{kFeedbackDiagnosticsSchemaVersion};
  std::vector<FeedbackDiagnosticsProfileResult> profiles;
};

class IFeedbackDiagnosticsRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IFeedbackDiagnosticsRepository() = default;

  // The report of the requested profiles, in the order it collects them.
  virtual Result<FeedbackDiagnosticsReport> collect_feedback_diagnostics(FeedbackDiagnosticsRequest request) = 0;
};

}  // namespace kalvex::db
