// The global summary of the feedback report: counts, status groups, the
// user's recent conversations (direct ones and one group per team), recent
// errors, agent and provider health.
#include <algorithm>

#include "kalvexcore-db/repos/feedback_diagnostics_redaction.hpp"
#include "kalvexcore-db/repos/sqlite_feedback_diagnostics.hpp"
#include "repos/diagnostics_run.hpp"
#include "repos/diagnostics_sql.hpp"

namespace kalvex::db {
namespace {

namespace grows = diagnostics_rows;
namespace gsql = diagnostics_sql;
namespace gsd = sqlite_diagnostics;
using grows::binds;
using GK = grows::Field::Kind;

constexpr std::int64_t kGlobalListLimit = 20;
constexpr std::int64_t kRecentScanLimit = 100;
constexpr std::int64_t kSamplesPerConversation = 10;

// The five counts of the summary, the first two over the user's visible conversations.
struct GlobalCount {
  std::string_view key;
  std::string_view statement;
  bool per_user;
};
constexpr GlobalCount kGlobalCounts[] = {{"conversation_count", diagnostics_sql::kVisibleConversationCount, true},
                                         {"message_count", diagnostics_sql::kVisibleMessageCount, true},
                                         {"provider_count", diagnostics_sql::kProviderCount, false},
                                         {"agent_count", diagnostics_sql::kAgentCount, false},
                                         {"active_mcp_count", diagnostics_sql::kActiveMcpCount, false}};

json limited(json items) {
  json out = json::object();
  out["limit"] = kGlobalListLimit;
  out["items"] = std::move(items);
  return out;
}

json first_present(std::initializer_list<std::optional<std::string>*> values) {
  for (auto* v : values)
    if (*v) return json(**v);
  return nullptr;
}

// One row of the recent conversations query, decoded while its statement
// runs; the entry's failure, if any, counts only once its samples are read.
struct RecentRow {
  std::optional<DbError> head_error;
  std::string id;
  std::optional<std::string> extra_team_id;
  std::int64_t message_count = 0;
  std::int64_t error_message_count = 0;
  std::int64_t updated_at = 0;
  std::expected<json, DbError> entry = json(nullptr);
  // The team columns, each read on its own: a failed read counts as null.
  std::optional<std::string> team_name, team_agents, team_workspace_mode, team_session_mode, team_lead_agent_id,
      team_agents_version;
  std::optional<std::int64_t> team_created_at, team_updated_at;
};

std::optional<std::string> lenient_text(const Row& row, std::string_view column) {
  RowReader r(row);
  auto v = r.opt_text(column);
  return r.ok() ? v : std::nullopt;
}
std::optional<std::int64_t> lenient_i64(const Row& row, std::string_view column) {
  RowReader r(row);
  auto v = r.opt_i64(column);
  return r.ok() ? v : std::nullopt;
}

std::expected<json, DbError> recent_entry(const Row& row) {
  grows::DiagReader r(row);
  json out = json::object();
  std::string id = r.text("id");
  out["id"] = id;
  out["conversation_id"] = std::move(id);
  grows::read_fields(r, out,
                     {{"title", GK::Text},
                      {"type", GK::Text},
                      {"status", GK::OptText},
                      {"source", GK::OptText},
                      {"pinned", GK::Flag},
                      {"extra_bytes", GK::OptI64},
                      {"provider_id", GK::OptText, "model_provider_id"},
                      {"model_provider_id", GK::OptText},
                      {"model_id", GK::OptText},
                      {"assistant_definition_id", GK::OptText}});
  auto snapshot_assistant = r.opt_text("snapshot_assistant_id");
  auto extra_assistant = r.opt_text("extra_assistant_id");
  out["assistant_id"] = first_present({&snapshot_assistant, &extra_assistant});
  grows::read_fields(r, out, {{"assistant_source", GK::OptText}});
  auto snapshot_agent = r.opt_text("snapshot_agent_id");
  auto session_agent = r.opt_text("session_agent_id");
  auto extra_agent = r.opt_text("extra_agent_id");
  out["agent_id"] = first_present({&snapshot_agent, &session_agent, &extra_agent});
  out["extra_agent_id"] = extra_agent ? json(*extra_agent) : json(nullptr);
  grows::read_fields(r, out,
                     {{"team_id", GK::OptText, "extra_team_id"},
                      {"extra_team_id", GK::OptText},
                      {"role", GK::OptText},
                      {"slot_id", GK::OptText},
                      {"session_mode", GK::OptText},
                      {"session_agent_source", GK::OptText},
                      {"session_status", GK::OptText},
                      {"current_mode_id", GK::OptText},
                      {"current_model_id", GK::OptText},
                      {"default_model_mode", GK::OptText},
                      {"resolved_model_id", GK::OptText},
                      {"default_permission_mode", GK::OptText},
                      {"resolved_permission_value", GK::OptText},
                      {"default_thought_level_mode", GK::OptText},
                      {"resolved_thought_level_value", GK::OptText},
                      {"message_count", GK::I64},
                      {"error_message_count", GK::I64},
                      {"latest_error_code", GK::OptText},
                      {"created_at", GK::I64},
                      {"updated_at", GK::I64}});
  return r.finish(std::move(out));
}

RecentRow decode_recent_row(const Row& row) {
  RecentRow out;
  grows::DiagReader head(row);
  out.id = head.text("id");
  out.extra_team_id = head.opt_text("extra_team_id");
  out.message_count = head.i64("message_count");
  out.error_message_count = head.i64("error_message_count");
  out.updated_at = head.i64("updated_at");
  if (!head.ok()) {
    out.head_error = *head.error();
    return out;
  }
  out.entry = recent_entry(row);
  out.team_name = lenient_text(row, "team_name");
  out.team_agents = lenient_text(row, "team_agents");
  out.team_workspace_mode = lenient_text(row, "team_workspace_mode");
  out.team_session_mode = lenient_text(row, "team_session_mode");
  out.team_lead_agent_id = lenient_text(row, "team_lead_agent_id");
  out.team_agents_version = lenient_text(row, "team_agents_version");
  out.team_created_at = lenient_i64(row, "team_created_at");
  out.team_updated_at = lenient_i64(row, "team_updated_at");
  return out;
}

gsd::RecentTeamGroup new_group(RecentRow& row) {
  gsd::RecentTeamGroup g;
  g.team_id = *row.extra_team_id;
  g.name = std::move(row.team_name);
  if (g.name) g.name_length = gsd::char_count(*g.name);
  g.workspace_mode = std::move(row.team_workspace_mode);
  g.session_mode = std::move(row.team_session_mode);
  g.lead_agent_id = std::move(row.team_lead_agent_id);
  g.agents_version = std::move(row.team_agents_version);
  g.agent_count =
      gsd::json_array_count(row.team_agents ? std::optional<std::string_view>(*row.team_agents) : std::nullopt);
  g.created_at = row.team_created_at;
  g.updated_at = row.team_updated_at;
  g.latest_updated_at = row.updated_at;
  return g;
}

json array_member(json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return json::array();
  return std::move(*it);
}

}  // namespace

auto SqliteFeedbackDiagnosticsRepository::collect_global_summary(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  const std::string& user = request.user_id;
  json data = json::object();
  for (const GlobalCount& count : kGlobalCounts) {
    grows::Binds values = count.per_user ? binds(user) : grows::Binds();
    auto n = co_await grows::count_of(db_, count.statement, std::move(values));
    if (!n) co_return std::unexpected(std::move(n.error()));
    data[std::string(count.key)] = std::move(*n);
  }
  auto groups = co_await grows::all_rows(db_, gsql::kStatusCounts, binds(user), grows::group_count_row);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  data["conversation_status_counts"] = std::move(*groups);
  auto recent = co_await collect_global_recent_conversations(user);
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  data["recent_conversations"] = std::move(*recent);
  auto errors = co_await collect_global_recent_errors(user);
  if (!errors) co_return std::unexpected(std::move(errors.error()));
  data["recent_errors"] = std::move(*errors);
  auto agents = co_await collect_global_agent_health();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  data["agent_health"] = std::move(*agents);
  auto providers = co_await grows::all_rows(db_, gsql::kProviderHealth, binds(kGlobalListLimit), grows::provider_row);
  if (!providers) co_return std::unexpected(std::move(providers.error()));
  data["provider_health"] = limited(std::move(*providers));
  co_return profile_result(FeedbackDiagnosticsProfile::GlobalSummary, "summary", std::move(data));
}

auto SqliteFeedbackDiagnosticsRepository::collect_global_recent_errors(const std::string& user_id) -> Result<json> {
  auto items =
      co_await grows::all_rows(db_, gsql::kRecentErrors, binds(user_id, kGlobalListLimit), grows::recent_error_row);
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return limited(std::move(*items));
}

auto SqliteFeedbackDiagnosticsRepository::collect_global_agent_health() -> Result<json> {
  auto items = co_await grows::all_rows(db_, gsql::kAgentHealth, binds(kGlobalListLimit), grows::agent_health_row);
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return limited(std::move(*items));
}

auto SqliteFeedbackDiagnosticsRepository::collect_global_conversation_message_samples(
    const std::string& conversation_id) -> Result<json> {
  auto errors = co_await grows::all_rows(db_, gsql::kErrorSamples, binds(conversation_id, kSamplesPerConversation),
                                         grows::error_sample_row);
  if (!errors) co_return std::unexpected(std::move(errors.error()));
  auto messages =
      co_await grows::all_rows(db_, gsql::kGlobalMessageSamples, binds(conversation_id, kSamplesPerConversation),
                               grows::global_message_sample_row);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  json out = json::object();
  out["recent_errors"] = std::move(*errors);
  out["recent_messages"] = std::move(*messages);
  co_return out;
}

auto SqliteFeedbackDiagnosticsRepository::collect_global_recent_conversations(const std::string& user_id)
    -> Result<json> {
  std::vector<RecentRow> rows;
  grows::RowVisitor decode = [&](const Row& row) -> std::expected<void, DbError> {
    rows.push_back(decode_recent_row(row));
    return {};
  };
  auto fetched = co_await grows::each_row(db_, gsql::kGlobalRecentConversations, binds(user_id, kRecentScanLimit),
                                          std::move(decode));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  json direct = json::array();
  std::vector<gsd::RecentTeamGroup> groups;
  for (auto& row : rows) {
    if (row.head_error) co_return std::unexpected(std::move(*row.head_error));
    auto samples = co_await collect_global_conversation_message_samples(row.id);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    if (!row.entry) co_return std::unexpected(std::move(row.entry.error()));
    json entry = std::move(*row.entry);
    entry["recent_errors"] = array_member(*samples, "recent_errors");
    entry["recent_messages"] = array_member(*samples, "recent_messages");

    if (!row.extra_team_id) {
      if (direct.size() < static_cast<std::size_t>(kGlobalListLimit)) direct.push_back(std::move(entry));
      continue;
    }
    auto group = std::ranges::find(groups, *row.extra_team_id, &gsd::RecentTeamGroup::team_id);
    if (group == groups.end()) {
      if (groups.size() >= gsd::kRecentTeamGroupLimit) continue;
      groups.push_back(new_group(row));
      group = groups.end() - 1;
    }
    group->latest_updated_at = std::max(group->latest_updated_at, row.updated_at);
    if (group->conversations.size() >= gsd::kRecentTeamGroupLimit) continue;
    group->message_count = static_cast<std::int64_t>(static_cast<std::uint64_t>(group->message_count) +
                                                     static_cast<std::uint64_t>(row.message_count));
    group->error_message_count = static_cast<std::int64_t>(static_cast<std::uint64_t>(group->error_message_count) +
                                                           static_cast<std::uint64_t>(row.error_message_count));
    group->conversations.push_back(std::move(entry));
  }

  json team_items = json::array();
  for (auto& g : groups) team_items.push_back(gsd::recent_team_group_row(std::move(g)));
  json out = json::object();
  out["direct"] = limited(std::move(direct));
  out["team"] = limited(std::move(team_items));
  co_return out;
}

}  // namespace kalvex::db
