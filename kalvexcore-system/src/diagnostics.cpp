#include "kalvexcore-system/diagnostics.hpp"

#include <algorithm>
#include <utility>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_system {
namespace diagnostics {
namespace {

using P = Profile;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string_view trim_ascii_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct ModuleRule {
  std::initializer_list<std::string_view> names;
  std::initializer_list<P> adds;
};

const ModuleRule kModuleRules[] = {
    {{"mcp", "mcp-tools"}, {P::McpTools}},
    {{"channel", "search-history", "dialogue-session", "assistant-preset", "conversation-session",
      "\xE5\xAF\xB9\xE8\xAF\x9D\xE4\xB8\x8E\xE4\xBC\x9A\xE8\xAF\x9D"},
     {P::ConversationSession, P::ModelAuth, P::McpTools}},
    {{"settings", "system-settings", "\xE7\xB3\xBB\xE7\xBB\x9F\xE8\xAE\xBE\xE7\xBD\xAE"},
     {P::ClientUiSettings, P::WorkspaceSummary, P::ModelAuth, P::McpTools}},
    {{"agent-team", "team-collaboration", "\xE5\x9B\xA2\xE9\x98\x9F\xE5\x8D\x8F\xE4\xBD\x9C"},
     {P::AgentTeam, P::ConversationSession}},
    {{"model-auth"}, {P::ModelAuth}},
    {{"webui-remote"}, {P::ModelAuth, P::McpTools}},
    {{"skills-plugin"}, {P::McpTools, P::ConversationSession}},
    {{"scheduled-task"}, {P::ConversationSession, P::AgentTeam}},
    {{"display-desktop"}, {P::ClientUiSettings}},
    {{"agent-detection"}, {P::ModelAuth, P::McpTools, P::ConversationSession}},
    {{"workspace-preview"}, {P::ConversationSession, P::WorkspaceSummary, P::ModelAuth, P::McpTools}},
};

}  // namespace

std::optional<Profile> profile_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kalvex::db::kFeedbackDiagnosticsProfileNames.size(); ++i)
    if (kalvex::db::kFeedbackDiagnosticsProfileNames[i] == name) return static_cast<Profile>(i);
  return std::nullopt;
}

void push_profile(ProfileList& list, Profile p) {
  if (std::ranges::find(list, p) == list.end()) list.push_back(p);
}

std::optional<std::string> non_reserved_id(std::string_view text) {
  const std::string_view t = kalvex::text::trim(text);
  if (t.empty() || t == "new" || t == "clone" || t == "search" || t == "active-count") return std::nullopt;
  return std::string(t);
}

std::optional<std::string> extract_query_value(std::string_view route, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  const auto at = route.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = route.substr(at + needle.size());
  value = value.substr(0, value.find_first_of("&#"));
  while (!value.empty() && value.front() == '/') value.remove_prefix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return non_reserved_id(value);
}

std::optional<std::string> extract_segment_after(std::string_view route, std::string_view word) {
  std::string copy(route);
  std::ranges::replace_if(copy, [](char c) { return c == '?' || c == '#' || c == '&' || c == '='; }, '/');
  std::vector<std::string_view> segments;
  std::string_view rest(copy);
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto it = std::ranges::find(segments, word);
  if (it == segments.end()) return std::nullopt;
  const auto next = std::find_if(it + 1, segments.end(), [](std::string_view s) { return !s.empty(); });
  if (next == segments.end()) return std::nullopt;
  return non_reserved_id(*next);
}

std::optional<std::string> extract_conversation_id(std::string_view route) {
  if (auto v = extract_query_value(route, "conversationId")) return v;
  if (auto v = extract_query_value(route, "conversation_id")) return v;
  if (auto v = extract_segment_after(route, "conversations")) return v;
  return extract_segment_after(route, "conversation");
}

void push_route_profiles(ProfileList& list, std::string_view route, bool has_conversation) {
  const std::string r = ascii_lower(route);
  if (has_conversation || contains_any(r, {"conversation", "chat", "session"})) {
    push_profile(list, P::ConversationSession);
    push_profile(list, P::ModelAuth);
    push_profile(list, P::McpTools);
  }
  if (contains_any(r, {"team", "collaboration"})) push_profile(list, P::AgentTeam);
  if (contains_any(r, {"mcp", "tool"})) push_profile(list, P::McpTools);
  if (contains_any(r, {"provider", "model", "settings", "agent"})) push_profile(list, P::ModelAuth);
  if (contains_any(r, {"appearance", "display", "settings"})) push_profile(list, P::ClientUiSettings);
  if (contains_any(r, {"workspace", "project", "preview"})) push_profile(list, P::WorkspaceSummary);
}

ResolvedContext resolve_context(const kalvex::api::FeedbackDiagnosticsQuery& q) {
  ResolvedContext c;
  if (q.conversation_id) {
    c.conversation_id = q.conversation_id;
  } else if (q.route_at_submit) {
    c.conversation_id = extract_conversation_id(*q.route_at_submit);
  }
  if (!c.conversation_id && !q.conversation_id && q.route_at_open)
    c.conversation_id = extract_conversation_id(*q.route_at_open);
  c.provider_id = q.provider_id;
  c.agent_id = q.agent_id;
  c.team_id = q.team_id;
  c.mcp_server_id = q.mcp_server_id;
  return c;
}

ProfileList resolve_profiles(const kalvex::api::FeedbackDiagnosticsQuery& q, bool has_conversation) {
  ProfileList list;
  if (q.route_at_submit) push_route_profiles(list, *q.route_at_submit, has_conversation);
  if (q.route_at_open) push_route_profiles(list, *q.route_at_open, has_conversation);
  if (q.selected_module) {
    const std::string module = ascii_lower(*q.selected_module);
    for (const auto& rule : kModuleRules) {
      if (std::ranges::find(rule.names, module) == rule.names.end()) continue;
      for (P p : rule.adds) push_profile(list, p);
      break;
    }
  }
  if (q.profiles) {
    std::string_view rest(*q.profiles);
    while (true) {
      const auto comma = rest.find(',');
      if (auto p = profile_from_name(trim_ascii_ws(kalvex::text::trim(rest.substr(0, comma))))) push_profile(list, *p);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  push_profile(list, P::GlobalSummary);
  return list;
}

kalvex::api::FeedbackDiagnosticsPrivacyResponse privacy() {
  return {"KalvexCore returns selected metadata, ids, titles, status fields, counts, endpoint hosts, selected "
          "configuration values, and MCP original_json keeps connection structure while credential values are "
          "redacted; raw error and tool-call diagnostic content may be included; non-error message content and "
          "prompts are summarized or redacted.",
          true, false};
}

}  // namespace diagnostics

boost::asio::awaitable<std::expected<kalvex::api::FeedbackDiagnosticsResponse, SystemError>>
FeedbackDiagnosticsService::collect(std::string user_id, kalvex::api::FeedbackDiagnosticsQuery query) {
  auto context = diagnostics::resolve_context(query);
  auto profiles = diagnostics::resolve_profiles(query, context.conversation_id.has_value());
  kalvex::db::FeedbackDiagnosticsRequest request{std::move(user_id), profiles,        context.conversation_id,
                                                 context.provider_id, context.agent_id, context.team_id,
                                                 context.mcp_server_id};
  auto report = co_await repo_->collect_feedback_diagnostics(std::move(request));
  if (!report) co_return std::unexpected(SystemError::from_db(report.error()));

  kalvex::api::FeedbackDiagnosticsResponse out;
  out.schema_version = std::move(report->schema_version);
  auto& ctx = out.context;
  ctx.route_at_open = std::move(query.route_at_open);
  ctx.route_at_submit = std::move(query.route_at_submit);
  ctx.selected_module = std::move(query.selected_module);
  ctx.conversation_id = std::move(context.conversation_id);
  ctx.provider_id = std::move(context.provider_id);
  ctx.agent_id = std::move(context.agent_id);
  ctx.team_id = std::move(context.team_id);
  ctx.mcp_server_id = std::move(context.mcp_server_id);
  for (const auto p : profiles) ctx.selected_profiles.emplace_back(kalvex::db::to_string(p));
  for (auto& r : report->profiles)
    out.profiles.push_back({std::move(r.name), std::move(r.mode), std::move(r.data), std::move(r.warnings)});
  out.privacy = diagnostics::privacy();
  co_return out;
}

auto EmptyFeedbackDiagnosticsRepository::collect_feedback_diagnostics(kalvex::db::FeedbackDiagnosticsRequest)
    -> Result<kalvex::db::FeedbackDiagnosticsReport> {
  co_return kalvex::db::FeedbackDiagnosticsReport{};
}

}  // namespace kalvexcore_system
