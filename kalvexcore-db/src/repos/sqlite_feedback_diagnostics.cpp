#include "kalvexcore-db/repos/sqlite_feedback_diagnostics.hpp"

#include <algorithm>
#include <limits>

#include "kalvexcore-db/repos/feedback_diagnostics_redaction.hpp"
#include "repos/diagnostics_run.hpp"
#include "repos/diagnostics_sql.hpp"

namespace kalvex::db {

namespace diagnostics_rows {

Await all_rows(const Database& db, std::string_view sql, Binds values, Mapper map) {
  co_return co_await db.run([&](Connection& c) { return map_all(c, sql, values, map); });
}

Await one_row(const Database& db, std::string_view sql, Binds values, Mapper map) {
  co_return co_await db.run([&](Connection& c) { return map_one(c, sql, values, map); });
}

Await each_row(const Database& db, std::string_view sql, Binds values, RowVisitor visit) {
  co_return co_await db.run([&](Connection& c) -> RowJson {
    auto done = visit_rows(c, sql, values, visit);
    if (!done) return std::unexpected(std::move(done.error()));
    return json(nullptr);
  });
}

Await count_of(const Database& db, std::string_view sql, Binds values) {
  co_return co_await db.run([&](Connection& c) -> RowJson {
    json out = std::int64_t{0};
    auto done = with_first_row(c, sql, values, [&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      const std::int64_t n = r.i64_at(0);
      if (!r.ok()) return std::unexpected(*r.error());
      out = n;
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

Await opt_text_of(const Database& db, std::string_view sql, Binds values) {
  co_return co_await db.run([&](Connection& c) -> RowJson {
    json out = nullptr;
    auto done = with_first_row(c, sql, values, [&](const Row& row) -> std::expected<void, DbError> {
      RowReader r(row);
      auto v = r.opt_text_at(0);
      if (!r.ok()) return std::unexpected(*r.error());
      if (v) out = std::move(*v);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  });
}

}  // namespace diagnostics_rows

namespace {

namespace rows = diagnostics_rows;
namespace sql = diagnostics_sql;
namespace sd = sqlite_diagnostics;
using rows::binds;
using Profile = FeedbackDiagnosticsProfile;
using ProfileResult = std::expected<FeedbackDiagnosticsProfileResult, DbError>;

constexpr std::int64_t kRecentWindowMs = 86'400'000;
constexpr std::int64_t kRecentConversationLimit = 20;

std::optional<std::string> text_of(json&& v) {
  if (!v.is_string()) return std::nullopt;
  return std::move(v.get_ref<std::string&>());
}

// The anchor minus one day, saturating at the smallest 64-bit value.
std::int64_t window_start(std::int64_t anchor) {
  if (anchor < std::numeric_limits<std::int64_t>::min() + kRecentWindowMs)
    return std::numeric_limits<std::int64_t>::min();
  return anchor - kRecentWindowMs;
}

// The conversation lookup of the session profile: the section, and the agent
// id of its extra JSON, which alone may be unreadable (then it is absent).
struct SessionLookup {
  bool found = false;
  std::optional<std::string> extra_agent_id;
  json section;
};

// The conversation of the workspace profile: its team id read leniently and
// its record, whose failure counts only after the team lookup.
struct WorkspaceLookup {
  bool found = false;
  std::optional<std::string> extra_team_id;
  std::expected<json, DbError> record = json(nullptr);
};

}  // namespace

auto SqliteFeedbackDiagnosticsRepository::collect_feedback_diagnostics(FeedbackDiagnosticsRequest request)
    -> Result<FeedbackDiagnosticsReport> {
  FeedbackDiagnosticsReport report;
  std::vector<Profile> collected;
  for (const Profile kind : request.profiles) {
    if (std::ranges::find(collected, kind) != collected.end()) continue;
    collected.push_back(kind);
    auto result = co_await collect_profile(kind, request);
    if (!result) co_return std::unexpected(std::move(result.error()));
    report.profiles.push_back(std::move(*result));
  }
  co_return report;
}

auto SqliteFeedbackDiagnosticsRepository::collect_profile(Profile kind, const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  switch (kind) {
    case Profile::ConversationSession:
      co_return co_await collect_conversation_session(request);
    case Profile::ModelAuth:
      co_return co_await collect_model_auth(request);
    case Profile::AgentTeam:
      co_return co_await collect_agent_team(request);
    case Profile::McpTools:
      co_return co_await collect_mcp_tools(request);
    case Profile::ClientUiSettings:
      co_return co_await collect_client_ui_settings();
    case Profile::WorkspaceSummary:
      co_return co_await collect_workspace_summary(request);
    case Profile::GlobalSummary:
      co_return co_await collect_global_summary(request);
  }
  co_return std::unexpected(DbError::query("unknown diagnostics profile"));
}

// ---- conversation-session -------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_conversation_session(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  constexpr auto kind = Profile::ConversationSession;
  if (!request.conversation_id) {
    auto groups = co_await rows::all_rows(db_, sql::kSessionGroups, binds(request.user_id), rows::group_count_row);
    if (!groups) co_return std::unexpected(std::move(groups.error()));
    json data = json::object();
    data["conversations"] = std::move(*groups);
    co_return profile_result(kind, "summary", std::move(data));
  }
  const std::string& conversation_id = *request.conversation_id;

  SessionLookup lookup;
  auto looked_up = co_await db_.run([&](Connection& c) {
    return rows::with_first_row(c, sql::kConversationLookup, binds(conversation_id, request.user_id),
                                [&](const Row& row) -> std::expected<void, DbError> {
                                  lookup.found = true;
                                  RowReader lenient(row);
                                  auto agent = lenient.opt_text("extra_agent_id");
                                  if (lenient.ok()) lookup.extra_agent_id = std::move(agent);
                                  auto section = rows::conversation_section_row(row);
                                  if (!section) return std::unexpected(std::move(section.error()));
                                  lookup.section = std::move(*section);
                                  return {};
                                });
  });
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  if (!lookup.found) {
    json data = json::object();
    data["conversation"] = nullptr;
    co_return profile_result(kind, "not_found", std::move(data));
  }
  const std::optional<std::string> agent_id = request.agent_id ? request.agent_id : lookup.extra_agent_id;
  const std::int64_t anchor = lookup.section["updated_at"].get<std::int64_t>();

  json data = json::object();
  data["conversation"] = std::move(lookup.section);
  auto messages = co_await collect_message_diagnostics(conversation_id);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  data["messages"] = std::move(*messages);
  auto recent = co_await collect_recent_conversations(request.user_id, conversation_id, anchor);
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  data["recent_conversations"] = std::move(*recent);
  auto session = co_await collect_acp_session(conversation_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  data["acp_session"] = std::move(*session);
  auto agent = co_await collect_agent_metadata(agent_id);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  data["agent_metadata"] = std::move(*agent);
  auto snapshot = co_await collect_assistant_snapshot(conversation_id, request.user_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  data["assistant_snapshot"] = std::move(*snapshot);
  co_return profile_result(kind, "detail", std::move(data));
}

auto SqliteFeedbackDiagnosticsRepository::collect_message_diagnostics(const std::string& conversation_id)
    -> Result<json> {
  std::uint64_t total_count = 0;  // wraps like the signed totals would
  std::uint64_t total_bytes = 0;
  json by_type = json::object();
  json by_status = json::object();
  json hidden = json::object();
  rows::RowVisitor add_group = [&](const Row& row) -> std::expected<void, DbError> {
    rows::DiagReader r(row);
    const std::int64_t count = r.i64("count");
    const std::int64_t bytes = r.opt_i64("content_bytes").value_or(0);
    const std::string type = r.text("type");
    const auto status = r.opt_text("status");
    const bool is_hidden = r.flag("hidden");
    if (!r.ok()) return std::unexpected(*r.error());
    total_count += static_cast<std::uint64_t>(count);
    total_bytes += static_cast<std::uint64_t>(bytes);
    sd::bump_count(by_type, type, count);
    if (status) sd::bump_count(by_status, *status, count);
    sd::bump_count(hidden, is_hidden ? "true" : "false", count);
    return {};
  };
  auto walked = co_await rows::each_row(db_, sql::kMessageGroups, binds(conversation_id), std::move(add_group));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  json section = json::object();
  section["total_count"] = static_cast<std::int64_t>(total_count);
  section["total_content_bytes"] = static_cast<std::int64_t>(total_bytes);
  section["by_type"] = std::move(by_type);
  section["by_status"] = std::move(by_status);
  section["hidden"] = std::move(hidden);

  auto recent = co_await rows::all_rows(db_, sql::kSessionMessageSamples, binds(conversation_id),
                                        rows::session_message_sample_row);
  if (!recent) co_return std::unexpected(std::move(recent.error()));
  auto failures = co_await rows::all_rows(db_, sql::kMessageFailures, binds(conversation_id), rows::error_message_row);
  if (!failures) co_return std::unexpected(std::move(failures.error()));
  auto details =
      co_await rows::all_rows(db_, sql::kMessageFailureDetails, binds(conversation_id), rows::failure_detail_row);
  if (!details) co_return std::unexpected(std::move(details.error()));
  json summaries = json::array();
  for (const auto& row : *details) {
    if (!row.is_object()) continue;
    const auto it = row.find("failure_summary");
    if (it != row.end() && !it->is_null()) summaries.push_back(*it);
  }
  section["recent_messages"] = std::move(*recent);
  section["recent_errors"] = std::move(*failures);
  section["recent_error_details"] = std::move(*details);
  section["failure_summaries"] = std::move(summaries);
  co_return section;
}

auto SqliteFeedbackDiagnosticsRepository::collect_recent_conversations(const std::string& user_id,
                                                                       const std::string& conversation_id,
                                                                       std::int64_t anchor_updated_at) -> Result<json> {
  rows::Mapper map = [&conversation_id](const Row& row) {
    return rows::conversation_summary_row(row, conversation_id);
  };
  auto items = co_await rows::all_rows(
      db_, sql::kRecentConversations,
      binds(user_id, window_start(anchor_updated_at), conversation_id, kRecentConversationLimit), std::move(map));
  if (!items) co_return std::unexpected(std::move(items.error()));
  json out = json::object();
  out["window_ms"] = kRecentWindowMs;
  out["limit"] = kRecentConversationLimit;
  out["anchor_updated_at"] = anchor_updated_at;
  out["items"] = std::move(*items);
  co_return out;
}

auto SqliteFeedbackDiagnosticsRepository::collect_acp_session(const std::string& conversation_id) -> Result<json> {
  co_return co_await rows::one_row(db_, sql::kAcpSession, binds(conversation_id), rows::acp_session_row);
}

auto SqliteFeedbackDiagnosticsRepository::collect_agent_metadata(const std::optional<std::string>& agent_id)
    -> Result<json> {
  if (!agent_id) co_return json(nullptr);
  co_return co_await rows::one_row(db_, sql::kAgentMetadata, binds(*agent_id), rows::agent_metadata_row);
}

auto SqliteFeedbackDiagnosticsRepository::collect_assistant_snapshot(const std::string& conversation_id,
                                                                     const std::string& user_id) -> Result<json> {
  co_return co_await rows::one_row(db_, sql::kAssistantSnapshot, binds(conversation_id, user_id),
                                   rows::assistant_snapshot_row);
}

// ---- model-auth -------------------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_model_auth(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  std::optional<std::string> provider_id = request.provider_id;
  if (!provider_id && request.conversation_id) {
    auto found = co_await rows::opt_text_of(db_, sql::kProviderIdOfConversation,
                                            binds(*request.conversation_id, request.user_id));
    if (!found) co_return std::unexpected(std::move(found.error()));
    provider_id = text_of(std::move(*found));
  }
  std::string statement(sql::kProvidersBase);
  if (provider_id) statement += sql::kProviderIdFilter;
  statement += sql::kProvidersOrder;
  rows::Binds values = provider_id ? binds(*provider_id) : rows::Binds();
  auto providers = co_await rows::all_rows(db_, statement, std::move(values), rows::provider_row);
  if (!providers) co_return std::unexpected(std::move(providers.error()));
  json data = json::object();
  data["providers"] = std::move(*providers);
  co_return profile_result(Profile::ModelAuth, provider_id ? "detail" : "summary", std::move(data));
}

// ---- agent-team ---------------------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_agent_team(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  constexpr auto kind = Profile::AgentTeam;
  std::optional<std::string> team_id = request.team_id;
  if (!team_id && request.conversation_id) {
    auto found =
        co_await rows::opt_text_of(db_, sql::kTeamIdOfConversation, binds(*request.conversation_id, request.user_id));
    if (!found) co_return std::unexpected(std::move(found.error()));
    team_id = text_of(std::move(*found));
  }
  if (!team_id) {
    auto groups = co_await rows::all_rows(db_, sql::kTeamGroups, binds(request.user_id), rows::team_group_row);
    if (!groups) co_return std::unexpected(std::move(groups.error()));
    json data = json::object();
    data["teams"] = std::move(*groups);
    co_return profile_result(kind, "summary", std::move(data));
  }

  auto team = co_await rows::one_row(db_, sql::kTeam, binds(*team_id, request.user_id), rows::team_record_row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  if (team->is_null()) {
    json data = json::object();
    data["team"] = nullptr;
    co_return profile_result(kind, "not_found", std::move(data));
  }

  // Group rows keyed by status; a later row with the same key replaces the earlier one.
  json tasks = json::object();
  rows::RowVisitor add_task_group = [&](const Row& row) -> std::expected<void, DbError> {
    rows::DiagReader r(row);
    std::string status = r.text("status");
    json group = json::object();
    group["count"] = r.i64("count");
    const auto last = r.opt_i64("last_updated_at");
    group["last_updated_at"] = last ? json(*last) : json(nullptr);
    if (!r.ok()) return std::unexpected(*r.error());
    tasks[status] = std::move(group);
    return {};
  };
  auto tasks_read = co_await rows::each_row(db_, sql::kTeamTasks, binds(*team_id), std::move(add_task_group));
  if (!tasks_read) co_return std::unexpected(std::move(tasks_read.error()));

  json by_type = json::object();
  std::uint64_t unread = 0;
  rows::RowVisitor add_mail_group = [&](const Row& row) -> std::expected<void, DbError> {
    rows::DiagReader r(row);
    const std::int64_t count = r.i64("count");
    const bool read = r.flag("read");
    const std::string type = r.text("type");
    const auto last = r.opt_i64("last_created_at");
    if (!r.ok()) return std::unexpected(*r.error());
    if (!read) unread += static_cast<std::uint64_t>(count);
    json group = json::object();
    group["count"] = count;
    group["last_created_at"] = last ? json(*last) : json(nullptr);
    by_type[type + (read ? ":read" : ":unread")] = std::move(group);
    return {};
  };
  auto mail_read = co_await rows::each_row(db_, sql::kTeamMailbox, binds(*team_id), std::move(add_mail_group));
  if (!mail_read) co_return std::unexpected(std::move(mail_read.error()));

  json mailbox = json::object();
  mailbox["by_type"] = std::move(by_type);
  mailbox["unread_count"] = static_cast<std::int64_t>(unread);
  json data = json::object();
  data["team"] = std::move(*team);
  data["tasks"] = std::move(tasks);
  data["mailbox"] = std::move(mailbox);
  co_return profile_result(kind, "detail", std::move(data));
}

// ---- mcp-tools ----------------------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_mcp_tools(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  std::string statement(sql::kMcpServersBase);
  if (request.mcp_server_id) statement += sql::kMcpServerIdFilter;
  statement += sql::kMcpServersOrder;
  rows::Binds values = request.mcp_server_id ? binds(*request.mcp_server_id) : rows::Binds();
  auto servers = co_await rows::all_rows(db_, statement, std::move(values), rows::mcp_server_row);
  if (!servers) co_return std::unexpected(std::move(servers.error()));
  json data = json::object();
  data["servers"] = std::move(*servers);
  co_return profile_result(Profile::McpTools, request.mcp_server_id ? "detail" : "summary", std::move(data));
}

// ---- client-ui-settings ---------------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_client_ui_settings() -> Result<FeedbackDiagnosticsProfileResult> {
  auto items = co_await rows::all_rows(db_, sql::kUiPreferences, rows::Binds(), rows::preference_row);
  if (!items) co_return std::unexpected(std::move(items.error()));
  auto settings = co_await rows::one_row(db_, sql::kSystemSettings, rows::Binds(), rows::system_settings_row);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  json preferences = json::object();
  preferences["limit"] = 50;
  preferences["items"] = std::move(*items);
  json data = json::object();
  data["preferences"] = std::move(preferences);
  data["system_settings"] = std::move(*settings);
  co_return profile_result(Profile::ClientUiSettings, "summary", std::move(data));
}

// ---- workspace-summary ------------------------------------------------------------

auto SqliteFeedbackDiagnosticsRepository::collect_workspace_summary(const FeedbackDiagnosticsRequest& request)
    -> Result<FeedbackDiagnosticsProfileResult> {
  constexpr auto kind = Profile::WorkspaceSummary;
  const auto result = [](std::string_view mode, json conversation, json team) {
    json data = json::object();
    data["conversation"] = std::move(conversation);
    data["team"] = std::move(team);
    data["runtime_checks"] = sd::workspace_runtime_checks_boundary();
    return profile_result(kind, mode, std::move(data));
  };
  if (!request.conversation_id) co_return result("summary", nullptr, nullptr);

  WorkspaceLookup lookup;
  auto looked_up = co_await db_.run([&](Connection& c) {
    return rows::with_first_row(c, sql::kWorkspaceConversation, binds(*request.conversation_id, request.user_id),
                                [&](const Row& row) -> std::expected<void, DbError> {
                                  lookup.found = true;
                                  RowReader lenient(row);
                                  auto team = lenient.opt_text("extra_team_id");
                                  if (lenient.ok()) lookup.extra_team_id = std::move(team);
                                  lookup.record = rows::workspace_conversation_row(row);
                                  return {};
                                });
  });
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  if (!lookup.found) co_return result("not_found", nullptr, nullptr);

  const std::optional<std::string> team_id = request.team_id ? request.team_id : lookup.extra_team_id;
  json team = nullptr;
  if (team_id) {
    auto row =
        co_await rows::one_row(db_, sql::kWorkspaceTeam, binds(*team_id, request.user_id), rows::workspace_team_row);
    if (!row) co_return std::unexpected(std::move(row.error()));
    team = std::move(*row);
  }
  if (!lookup.record) co_return std::unexpected(std::move(lookup.record.error()));
  co_return result("detail", std::move(*lookup.record), std::move(team));
}

}  // namespace kalvex::db
