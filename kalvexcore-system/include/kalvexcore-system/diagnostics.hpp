#pragma once
// The feedback report's request side: which conversation, provider, agent,
// team and MCP server the report is about, and which profiles it collects,
// resolved from the screen routes and module the desktop reports.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/system.hpp"
#include "kalvexcore-db/repos/feedback_diagnostics.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {
namespace diagnostics {

using Profile = kalvex::db::FeedbackDiagnosticsProfile;
using ProfileList = std::vector<Profile>;

struct ResolvedContext {
  std::optional<std::string> conversation_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_id;
  std::optional<std::string> mcp_server_id;
  friend bool operator==(const ResolvedContext&, const ResolvedContext&) = default;
};

std::optional<Profile> profile_from_name(std::string_view name);
// Adds the profile unless it is listed already (it keeps its first place).
void push_profile(ProfileList& list, Profile p);

// Trimmed text, unless empty or one of "new", "clone", "search", "active-count".
std::optional<std::string> non_reserved_id(std::string_view text);
// The value after the first "<key>=" in the route (not decoded), up to "&"/"#".
std::optional<std::string> extract_query_value(std::string_view route, std::string_view key);
// The first non-empty segment after the segment equal to `word`.
std::optional<std::string> extract_segment_after(std::string_view route, std::string_view word);
std::optional<std::string> extract_conversation_id(std::string_view route);

void push_route_profiles(ProfileList& list, std::string_view route, bool has_conversation);
ResolvedContext resolve_context(const kalvex::api::FeedbackDiagnosticsQuery& query);
ProfileList resolve_profiles(const kalvex::api::FeedbackDiagnosticsQuery& query, bool has_conversation);

// The fixed privacy statement of every report.
kalvex::api::FeedbackDiagnosticsPrivacyResponse privacy();

}  // namespace diagnostics

class FeedbackDiagnosticsService {
 public:
  explicit FeedbackDiagnosticsService(std::shared_ptr<kalvex::db::IFeedbackDiagnosticsRepository> repo)
      : repo_(std::move(repo)) {}

  boost::asio::awaitable<std::expected<kalvex::api::FeedbackDiagnosticsResponse, SystemError>> collect(
      std::string user_id, kalvex::api::FeedbackDiagnosticsQuery query);

 private:
  std::shared_ptr<kalvex::db::IFeedbackDiagnosticsRepository> repo_;
};

// A report of the schema version and no profile results, for exercising the
// route without a database (the server uses the database layer's report).
class EmptyFeedbackDiagnosticsRepository final : public kalvex::db::IFeedbackDiagnosticsRepository {
 public:
  Result<kalvex::db::FeedbackDiagnosticsReport> collect_feedback_diagnostics(
      kalvex::db::FeedbackDiagnosticsRequest request) override;
};

}  // namespace kalvexcore_system
