// The /api/skills route group.
#include "kalvexcore-extension/skill_routes.hpp"

#include "api-types/response.hpp"
#include "api-types/skill.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-extension/routes.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-runtime/cache.hpp"

namespace kalvexcore_extension::skill_routes {

namespace fs = std::filesystem;
namespace http = kalvex::http;
namespace api = kalvex::api;
namespace ss = skill_service;
using kalvex::ApiError;
using Reply = boost::asio::awaitable<http::Response>;

namespace {

constexpr std::string_view kTarget = "kalvexcore_extension::skill_routes";

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.native()); }

http::Response api_fail(const ApiError& e) { return http::Response::from(e.into_response()); }
const auto& ext_fail = routes::error_response;
const auto& ok_empty = routes::empty_success;

template <class T>
http::Response ok_data(const T& value) {
  return http::Response::from(api::ApiResponse<T>::ok(value).into_response());
}

api::ScannedSkillResponse scanned_record(const ss::ScannedSkill& s) { return {s.name, s.description, s.path}; }

Reply list_skills(SkillRouterState& st, http::Request&) {
  auto rows = co_await st.repo->list();
  if (!rows) co_return ext_fail(ExtensionError::database(std::move(rows.error())));
  std::vector<api::SkillListItemResponse> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) items.push_back(ss::skill_row_to_list_item(row, *st.paths, row.description.value_or("")));
  co_return ok_data(items);
}

Reply list_import_history(SkillRouterState& st, http::Request&) {
  auto rows = co_await st.repo->list_import_records(100);
  if (!rows) co_return ext_fail(ExtensionError::database(std::move(rows.error())));
  std::vector<api::SkillImportRecordResponse> out;
  const auto unsigned_of = [](const std::optional<std::int64_t>& v) -> std::optional<std::uint64_t> {
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  };
  for (auto& r : *rows) {
    api::SkillImportRecordResponse rec;
    rec.id = std::move(r.id);
    rec.operation_id = std::move(r.operation_id);
    rec.source_label = std::move(r.source_label);
    rec.source_path = std::move(r.source_path);
    rec.source_name = std::move(r.source_name);
    rec.skill_id = std::move(r.skill_id);
    rec.skill_name = std::move(r.skill_name);
    rec.status = std::move(r.status);
    rec.error_code = std::move(r.error_code);
    rec.error_path = std::move(r.error_path);
    rec.actual_bytes = unsigned_of(r.actual_bytes);
    rec.limit_bytes = unsigned_of(r.limit_bytes);
    rec.line = unsigned_of(r.line);
    rec.column = unsigned_of(r.column);
    rec.created_at = r.created_at;
    out.push_back(std::move(rec));
  }
  co_return ok_data(out);
}

Reply get_import_limits(SkillRouterState&, http::Request&) {
  co_return ok_data(api::SkillImportLimitsResponse{ss::kMaxImportFileBytes, ss::kMaxImportTotalBytes});
}

Reply read_skill_info(SkillRouterState&, http::Request& req) {
  auto body = http::record_body<api::ReadSkillInfoRequest>(req);
  if (!body) co_return std::move(body.error());
  auto info = co_await ss::read_skill_info(fs::path(body->skill_path));
  if (!info) co_return ext_fail(info.error());
  co_return ok_data(api::ReadSkillInfoResponse{std::move(info->first), std::move(info->second)});
}

Reply get_skill_paths(SkillRouterState& st, http::Request&) { co_return ok_data(ss::get_skill_paths(*st.paths)); }

Reply import_skill(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::ImportSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  auto outcome = co_await ss::import_skills_with_repo(st.repo, st.paths, fs::path(body->skill_path));
  if (!outcome) {
    kalvex::log::warn(kTarget, "skill import failed", {{"source_path", body->skill_path}, {"error", outcome.error().to_string()}});
    co_return ext_fail(outcome.error());
  }
  auto response = ss::to_response(*outcome);
  if (!outcome->failures.empty()) {
    kalvex::log::warn(kTarget, "skill batch import completed with failures",
                      {{"source_path", body->skill_path},
                       {"imported_count", outcome->skill_names.size()},
                       {"failed_count", outcome->failures.size()},
                       {"failures", kalvex::to_json_value(response.failed)}});
  }
  co_return ok_data(response);
}

Reply export_skill_symlink(SkillRouterState&, http::Request& req) {
  auto body = http::record_body<api::ExportSkillRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await ss::export_skill_with_symlink(fs::path(body->skill_path), fs::path(body->target_dir));
  if (!done) co_return ext_fail(done.error());
  co_return ok_empty();
}

Reply delete_skill(SkillRouterState& st, http::Request& req) {
  auto name = http::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto done = co_await ss::delete_skill_with_repo(st.repo, st.paths, std::move(*name));
  if (!done) co_return ext_fail(done.error());
  co_return ok_empty();
}

Reply scan_for_skills(SkillRouterState&, http::Request& req) {
  auto body = http::record_body<api::ScanForSkillsRequest>(req);
  if (!body) co_return std::move(body.error());
  auto scanned = co_await ss::scan_skill_dirs(fs::path(body->folder_path));
  if (!scanned) co_return ext_fail(scanned.error());
  api::ScanForSkillsResponse out;
  for (const auto& s : *scanned) out.skills.push_back(scanned_record(s));
  co_return ok_data(out);
}

struct Candidate {
  std::string_view name;
  std::string_view folder;
  std::string_view source;
};
constexpr Candidate kCandidates[] = {{"Claude Skills", ".claude/skills", "claude"},
                                     {"Gemini Skills", ".gemini/skills", "gemini"},
                                     {"Agents", ".agents", "agents"}};

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

Reply detect_paths(SkillRouterState&, http::Request&) {
  std::vector<api::NamedPathResponse> out;
  if (auto home = kalvexcore_runtime::cache::home_dir()) {
    auto probe = [&] {
      for (const auto& c : kCandidates) {
        const auto folder = *home / std::string(c.folder);
        if (metadata_readable(folder)) out.push_back({std::string(c.name), path_text(folder)});
      }
    };
    co_await kalvex::blocking(probe);
  }
  co_return ok_data(out);
}

Reply detect_external(SkillRouterState& st, http::Request&) {
  auto custom = co_await st.external_paths->get_custom_external_paths();
  std::vector<api::ExternalSkillSourceResponse> out;
  const auto home = kalvexcore_runtime::cache::home_dir();
  if (!home) co_return ok_data(out);
  const auto add = [&out](std::string name, std::string path, std::string source, const std::vector<ss::ScannedSkill>& skills) {
    api::ExternalSkillSourceResponse entry;
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.source = std::move(source);
    entry.skill_count = skills.size();
    for (const auto& s : skills) entry.skills.push_back(scanned_record(s));
    out.push_back(std::move(entry));
  };
  for (const auto& c : kCandidates) {
    const auto folder = *home / std::string(c.folder);
    auto probe = [&] { return metadata_readable(folder); };
    if (!co_await kalvex::blocking(probe)) continue;
    auto scanned = co_await ss::scan_skill_dirs(folder);
    if (scanned) add(std::string(c.name), path_text(folder), std::string(c.source), *scanned);
  }
  for (const auto& p : custom) {
    auto scanned = co_await ss::scan_skill_dirs(fs::path(p.path));
    if (scanned) add(p.name, p.path, "custom-" + p.name, *scanned);
  }
  co_return ok_data(out);
}

Reply read_builtin_rule(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::ReadBuiltinResourceRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto v = ss::validate_filename(body->file_name); !v) co_return ext_fail(v.error());
  auto text = co_await ss::read_file_or_empty(st.paths->builtin_rules / body->file_name);
  if (!text) co_return ext_fail(text.error());
  co_return ok_data(*text);
}

Reply read_builtin_skill(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::ReadBuiltinResourceRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto v = ss::validate_builtin_skill_path(body->file_name); !v) co_return ext_fail(v.error());
  auto text = co_await ss::read_file_or_empty(st.paths->builtin_skills / body->file_name);
  if (!text) co_return ext_fail(text.error());
  co_return ok_data(*text);
}

Reply materialize_for_agent(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::MaterializeSkillsRequest>(req);
  if (!body) co_return std::move(body.error());
  if (kalvex::text::trim(body->conversation_id).empty()) {
    co_return api_fail(ApiError::bad_request("conversationId must not be empty"));
  }
  if (auto v = ss::validate_filename(body->conversation_id); !v) co_return api_fail(ApiError::bad_request(v.error().to_string()));
  auto resolved = co_await ss::materialize_skills_for_agent_with_repo(st.paths, st.repo, std::move(body->conversation_id),
                                                                      std::move(body->skills));
  if (!resolved) co_return ext_fail(resolved.error());
  api::MaterializeSkillsResponse out;
  for (const auto& s : *resolved) out.skills.push_back({s.name, path_text(s.path)});
  co_return ok_data(out);
}

// The rule and skill texts: through the dispatcher when there is one.
enum class Texts { Rule, Skill };

fs::path folder_of(const SkillRouterState& st, Texts which) {
  return which == Texts::Rule ? st.paths->assistant_rules : st.paths->assistant_skills;
}

template <Texts which>
Reply read_assistant_text(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::ReadAssistantRuleRequest>(req);
  if (!body) co_return std::move(body.error());
  if (st.dispatcher) {
    kalvexcore_conversation::AssistantRuleDispatcher& d = *st.dispatcher;
    std::expected<std::string, kalvexcore_conversation::AssistantDispatchError> text;
    if constexpr (which == Texts::Rule) {
      text = co_await d.read_rule(std::move(body->assistant_id), std::move(body->locale));
    } else {
      text = co_await d.read_skill(std::move(body->assistant_id), std::move(body->locale));
    }
    if (!text) co_return ext_fail(ss::from_dispatch_error(text.error()));
    co_return ok_data(*text);
  }
  auto text = co_await ss::read_assistant_resource(folder_of(st, which), std::move(body->assistant_id), std::move(body->locale));
  if (!text) co_return ext_fail(text.error());
  co_return ok_data(*text);
}

template <Texts which>
Reply write_assistant_text(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::WriteAssistantRuleRequest>(req);
  if (!body) co_return std::move(body.error());
  if (st.dispatcher) {
    kalvexcore_conversation::AssistantRuleDispatcher& d = *st.dispatcher;
    std::expected<void, kalvexcore_conversation::AssistantDispatchError> done;
    if constexpr (which == Texts::Rule) {
      done = co_await d.write_rule(std::move(body->assistant_id), std::move(body->locale), std::move(body->content));
    } else {
      done = co_await d.write_skill(std::move(body->assistant_id), std::move(body->locale), std::move(body->content));
    }
    if (!done) co_return ext_fail(ss::from_dispatch_error(done.error()));
    co_return ok_data(true);
  }
  auto done = co_await ss::write_assistant_resource(folder_of(st, which), std::move(body->assistant_id),
                                                    std::move(body->locale), std::move(body->content));
  if (!done) co_return ext_fail(done.error());
  co_return ok_data(true);
}

template <Texts which>
Reply delete_assistant_text(SkillRouterState& st, http::Request& req) {
  auto id = http::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  if (st.dispatcher) {
    kalvexcore_conversation::AssistantRuleDispatcher& d = *st.dispatcher;
    std::expected<bool, kalvexcore_conversation::AssistantDispatchError> done;
    if constexpr (which == Texts::Rule) {
      done = co_await d.delete_rule(std::move(*id));
    } else {
      done = co_await d.delete_skill(std::move(*id));
    }
    if (!done) co_return ext_fail(ss::from_dispatch_error(done.error()));
    co_return ok_data(*done);
  }
  auto done = co_await ss::delete_assistant_resource(folder_of(st, which), std::move(*id));
  if (!done) co_return ext_fail(done.error());
  co_return ok_data(*done);
}

Reply get_external_paths(SkillRouterState& st, http::Request&) {
  auto list = co_await st.external_paths->get_custom_external_paths();
  std::vector<api::NamedPathResponse> out;
  for (auto& p : list) out.push_back({std::move(p.name), std::move(p.path)});
  co_return ok_data(out);
}

Reply add_external_path(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::AddExternalPathRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.external_paths->add_custom_external_path(body->name, body->path);
  if (!done) co_return ext_fail(done.error());
  kalvex::log::info(kTarget, "added custom external path", {{"name", body->name}, {"path", body->path}});
  co_return ok_empty();
}

Reply remove_external_path(SkillRouterState& st, http::Request& req) {
  auto body = http::record_body<api::RemoveExternalPathRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.external_paths->remove_custom_external_path(body->path);
  if (!done) co_return ext_fail(done.error());
  kalvex::log::info(kTarget, "removed custom external path", {{"path", body->path}});
  co_return ok_empty();
}

}  // namespace

http::RouteGroup skill_routes(std::shared_ptr<SkillRouterState> state) {
  using http::with_state;
  http::RouteGroup g;
  g.get("/api/skills", with_state(state, list_skills))
      .get("/api/skills/import-history", with_state(state, list_import_history))
      .get("/api/skills/import-limits", with_state(state, get_import_limits))
      .post("/api/skills/info", with_state(state, read_skill_info))
      .get("/api/skills/paths", with_state(state, get_skill_paths))
      .post("/api/skills/import", with_state(state, import_skill))
      .post("/api/skills/export-symlink", with_state(state, export_skill_symlink))
      .del("/api/skills/{name}", with_state(state, delete_skill))
      .post("/api/skills/scan", with_state(state, scan_for_skills))
      .get("/api/skills/detect-paths", with_state(state, detect_paths))
      .get("/api/skills/detect-external", with_state(state, detect_external))
      .post("/api/skills/builtin-rule", with_state(state, read_builtin_rule))
      .post("/api/skills/builtin-skill", with_state(state, read_builtin_skill))
      .post("/api/skills/materialize-for-agent", with_state(state, materialize_for_agent))
      .post("/api/skills/assistant-rule/read", with_state(state, read_assistant_text<Texts::Rule>))
      .post("/api/skills/assistant-rule/write", with_state(state, write_assistant_text<Texts::Rule>))
      .del("/api/skills/assistant-rule/{id}", with_state(state, delete_assistant_text<Texts::Rule>))
      .post("/api/skills/assistant-skill/read", with_state(state, read_assistant_text<Texts::Skill>))
      .post("/api/skills/assistant-skill/write", with_state(state, write_assistant_text<Texts::Skill>))
      .del("/api/skills/assistant-skill/{id}", with_state(state, delete_assistant_text<Texts::Skill>))
      .get("/api/skills/external-paths", with_state(state, get_external_paths))
      .post("/api/skills/external-paths", with_state(state, add_external_path))
      .del("/api/skills/external-paths", with_state(state, remove_external_path));
  return g;
}

}  // namespace kalvexcore_extension::skill_routes
