// The operations behind the conversation routes: list, get, associated,
// update, reset, delete, message pages, message detail and search.
#include "kalvex-agent/session.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/convert.hpp"
#include "kalvexcore-conversation/message_cursor.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/service_ops.hpp"
#include "kalvexcore-conversation/skill_snapshot.hpp"
#include "kalvexcore-conversation/workspace.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kApiTarget = "kalvexcore_conversation::api";

using kalvex::json;
using kalvex::api::ConversationResponse;

template <class T>
std::expected<T, ConversationError> db_failure(const kalvex::db::DbError& e) {
  return std::unexpected(ConversationError::from(e));
}

// Each row as its API record with the assistant identity; the first failure
// fails the whole list.
boost::asio::awaitable<std::expected<std::vector<ConversationResponse>, ConversationError>> responses_with_identity(
    const ConversationService& service, std::vector<kalvex::db::ConversationRow> rows) {
  std::vector<ConversationResponse> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto mapped = convert::row_to_response(row, service.work_dir());
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    auto attached = co_await service.attach_assistant_identity(*mapped);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    out.push_back(std::move(*mapped));
  }
  co_return out;
}

constexpr std::array<std::string_view, 5> kSnapshotKeys = {"skills", "mcp_server_ids", "mcp_servers", "mcp_statuses",
                                                            "session_mcp_servers"};

bool has_key(const json& patch, std::string_view key) { return patch.is_object() && patch.contains(key); }

std::optional<kalvex::ConversationSource> row_source(const kalvex::db::ConversationRow& row) {
  if (!row.source) return std::nullopt;
  return kalvex::enum_from_text<kalvex::ConversationSource>(*row.source);
}

}  // namespace

auto ConversationService::owned_conversation(std::string user_id, std::string conversation_id) const
    -> HttpResult<kalvex::db::ConversationRow> {
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return db_failure<kalvex::db::ConversationRow>(row.error());
  if (!*row || (*row)->user_id != user_id) co_return std::unexpected(ConversationError::not_found(conversation_id));
  co_return std::move(**row);
}

boost::asio::awaitable<void> ConversationService::backfill_extra_inplace(const kalvex::db::ConversationRow& row,
                                                                         json& extra) const {
  std::vector<std::string> auto_inject;
  if (skill_resolver_) auto_inject = co_await skill_resolver_->auto_inject_names();
  const bool skills_changed = skill_snapshot::backfill_skills_if_missing(extra, auto_inject);
  const bool alias_changed = backfill_cron_job_id_alias(extra);
  if (!skills_changed && !alias_changed) co_return;
  std::string text;
  try {
    text = extra.dump();
  } catch (const json::exception& e) {
    kalvex::log::warn(kApiTarget, "backfill serialize failed; returning in-memory value",
                      {{"conversation_id", row.id}, {"error", e.what()}});
    co_return;
  }
  kalvex::db::ConversationRowUpdate changes;
  changes.extra = std::move(text);
  // Only over the text that was read: a concurrent write of the extra wins,
  // and updated_at stays, since a repair is no activity.
  changes.only_if_extra = row.extra;
  auto written = co_await conversation_repo_->update(row.id, std::move(changes));
  if (!written) {
    kalvex::log::warn(kApiTarget, "backfill persist failed; returning in-memory value",
                      {{"conversation_id", row.id}, {"error", written.error().message()}});
  }
}

auto ConversationService::list(std::string user_id, kalvex::api::ListConversationsQuery query) const
    -> HttpResult<kalvex::api::ConversationPage> {
  kalvex::db::ConversationFilters filters;
  filters.cursor = std::move(query.cursor);
  filters.source = std::move(query.source);
  filters.cron_job_id = std::move(query.cron_job_id);
  filters.limit = query.limit.value_or(0);
  filters.pinned = query.pinned;
  auto page = co_await conversation_repo_->list_paginated(user_id, std::move(filters));
  if (!page) co_return db_failure<kalvex::api::ConversationPage>(page.error());

  kalvex::api::ConversationPage out;
  out.items.reserve(page->rows.size());
  for (auto& row : page->rows) {
    json extra;
    try {
      extra = json::parse(row.extra);
    } catch (const json::exception& e) {
      kalvex::log::warn(kApiTarget, "Skipping unreadable conversation row in list",
                        {{"conversation_id", row.id}, {"error", e.what()}});
      continue;
    }
    co_await backfill_extra_inplace(row, extra);
    auto mapped = convert::row_to_response_with_extra(row, std::move(extra), work_dir_);
    if (!mapped) {
      kalvex::log::warn(kApiTarget, "Skipping unreadable conversation row in list",
                        {{"conversation_id", row.id}, {"error", mapped.error().to_string()}});
      continue;
    }
    auto attached = co_await attach_assistant_identity(*mapped);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    out.items.push_back(std::move(*mapped));
  }
  out.total = static_cast<std::uint64_t>(page->total);
  out.has_more = page->has_more;
  co_return out;
}

auto ConversationService::get(std::string user_id, std::string conversation_id) const
    -> HttpResult<ConversationResponse> {
  auto row = co_await owned_conversation(user_id, conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  json extra;
  try {
    extra = json::parse(row->extra);
  } catch (const json::exception& e) {
    co_return std::unexpected(ConversationError::internal(std::string("Invalid extra JSON: ") + e.what()));
  }
  co_await backfill_extra_inplace(*row, extra);
  auto mapped = convert::row_to_response_with_extra(*row, std::move(extra), work_dir_);
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  auto attached = co_await attach_assistant_identity(*mapped);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  mapped->runtime = co_await runtime_summary_for(conversation_id);
  co_return std::move(*mapped);
}

auto ConversationService::list_associated(std::string user_id, std::string conversation_id) const
    -> HttpResult<std::vector<ConversationResponse>> {
  auto owned = co_await owned_conversation(user_id, conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto rows = co_await conversation_repo_->list_associated(user_id, conversation_id);
  if (!rows) co_return db_failure<std::vector<ConversationResponse>>(rows.error());
  co_return co_await responses_with_identity(*this, std::move(*rows));
}

auto ConversationService::list_by_cron_job(std::string user_id, std::string job_id) const
    -> HttpResult<std::vector<ConversationResponse>> {
  auto rows = co_await conversation_repo_->list_by_cron_job(std::move(user_id), std::move(job_id));
  if (!rows) co_return db_failure<std::vector<ConversationResponse>>(rows.error());
  co_return co_await responses_with_identity(*this, std::move(*rows));
}

auto ConversationService::update(std::string user_id, std::string conversation_id,
                                 kalvex::api::UpdateConversationRequest request) const
    -> HttpResult<ConversationResponse> {
  // The extra is read, merged and written under the conversation's extra
  // lock, so a concurrent extra write is not lost.
  auto guard = co_await lock_extra(conversation_id);
  auto row = co_await owned_conversation(user_id, conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto type = convert::string_to_agent_type(row->type);
  if (!type) co_return std::unexpected(std::move(type.error()));
  const bool has_extra = request.extra.has_value() && !request.extra->is_null();
  if (has_extra) {
    for (auto key : kSnapshotKeys) {
      if (has_key(*request.extra, key))
        co_return std::unexpected(
            ConversationError::bad_request("extra.skills and MCP snapshots are immutable post-creation"));
    }
    if (*type == kalvex::AgentType::Acp &&
        (has_key(*request.extra, "current_model_id") || has_key(*request.extra, "current_mode_id"))) {
      kalvex::log::warn(kApiTarget, "Rejected ACP runtime current-state write through conversation.extra",
                        {{"conversation_id", conversation_id}});
      co_return std::unexpected(ConversationError::bad_request(
          "ACP runtime current mode/model must be changed via /config-options, not conversation.extra"));
    }
  }
  if (*type != kalvex::AgentType::Kalvexng && request.model) {
    co_return std::unexpected(ConversationError::bad_request(
        "top-level `model` is only accepted for kalvexng conversations; pass model via `extra` for " + row->type));
  }
  const std::int64_t now = kalvex::timestamp::now_ms();
  kalvex::db::ConversationRowUpdate changes;
  changes.name = request.name;
  changes.pinned = request.pinned;
  if (request.pinned) {
    changes.pinned_at = *request.pinned ? kalvex::Patch<std::int64_t>::set(now) : kalvex::Patch<std::int64_t>::clear();
  }
  if (has_extra) {
    json merged = json::object();
    try {
      merged = json::parse(row->extra);
    } catch (const json::exception&) {
      merged = json::object();
    }
    merge_json(merged, *request.extra);
    if (*type == kalvex::AgentType::Kalvexng && merged.is_object() && merged.erase("model") > 0) {
      kalvex::log::warn(kApiTarget, "kalvexng update: stripped legacy `extra.model` from merged extra",
                        {{"conversation_id", conversation_id}});
    }
    if (has_key(*request.extra, "workspace")) {
      auto normalized = normalize_workspace_extra(merged);
      if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    }
    try {
      changes.extra = merged.dump();
    } catch (const json::exception& e) {
      co_return std::unexpected(ConversationError::internal(std::string("Failed to serialize merged extra: ") + e.what()));
    }
  }
  bool model_changed = false;
  std::optional<std::string> effective_model;
  if (request.model) {
    std::string text = kalvex::to_json_text(*request.model);
    model_changed = !row->model || *row->model != text;
    effective_model = request.model->use_model.value_or(request.model->model);
    changes.model = kalvex::Patch<std::string>::set(std::move(text));
  }
  changes.updated_at = now;
  auto written = co_await conversation_repo_->update(conversation_id, std::move(changes));
  if (!written) co_return db_failure<ConversationResponse>(written.error());

  if (request.model) {
    auto snapshot = co_await persist_runtime_assistant_snapshot(conversation_id, effective_model, std::nullopt,
                                                                std::nullopt);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    auto prefs = co_await persist_runtime_assistant_preferences(conversation_id, effective_model, std::nullopt,
                                                                std::nullopt);
    if (!prefs) co_return std::unexpected(std::move(prefs.error()));
  }
  if (model_changed) {
    kalvex::log::info(kApiTarget, "Conversation updated, killing agent task due to model change",
                      {{"conversation_id", conversation_id}, {"model_changed", true}});
    auto killed = task_manager_->kill(conversation_id, std::nullopt);
    if (!killed) {
      kalvex::log::warn(kApiTarget, "Failed to kill agent after model change",
                        {{"conversation_id", conversation_id}, {"error", killed.error().to_string()}});
    }
  }
  auto reread = co_await conversation_repo_->get(conversation_id);
  if (!reread) co_return db_failure<ConversationResponse>(reread.error());
  if (!*reread) co_return std::unexpected(ConversationError::internal("Conversation vanished after update"));
  auto mapped = convert::row_to_response(**reread, work_dir_);
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  kalvex::log::info(kApiTarget, "Conversation updated", {{"user_id", user_id}, {"conversation_id", conversation_id}});
  broadcast_list_changed(conversation_id, "updated", mapped->source);
  co_return std::move(*mapped);
}

auto ConversationService::reset(std::string user_id, std::string conversation_id) const -> HttpResult<void> {
  auto row = co_await owned_conversation(user_id, conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto messages = co_await conversation_repo_->delete_messages_by_conversation(conversation_id);
  if (!messages) co_return db_failure<void>(messages.error());
  auto artifacts = co_await conversation_repo_->delete_artifacts_by_conversation(conversation_id);
  if (!artifacts) co_return db_failure<void>(artifacts.error());
  kalvex::db::ConversationRowUpdate changes;
  changes.status = std::string(kalvex::enum_text(kalvex::ConversationStatus::Pending));
  changes.updated_at = kalvex::timestamp::now_ms();
  auto written = co_await conversation_repo_->update(conversation_id, std::move(changes));
  if (!written) co_return db_failure<void>(written.error());
  kalvex::log::info(kApiTarget, "Conversation reset", {{"user_id", user_id}, {"conversation_id", conversation_id}});
  co_return std::expected<void, ConversationError>{};
}

auto ConversationService::delete_conversation(std::string user_id, std::string conversation_id) const
    -> HttpResult<void> {
  auto row = co_await owned_conversation(user_id, conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  const auto source = row_source(*row);
  // Decided while the row and the directory still exist.
  const auto workspace = auto_workspace_to_delete_for_row(*row, conversation_id);
  const bool active = runtime_state_->mark_deleting(conversation_id);
  for (const auto& hook : delete_hooks()) co_await hook->on_conversation_deleted(conversation_id);
  auto removed = co_await conversation_repo_->remove(conversation_id);
  if (!removed) {
    runtime_state_->clear_deleting(conversation_id);
    co_return db_failure<void>(removed.error());
  }
  // A running turn keeps the mark until it lets go of its claim.
  if (!active) runtime_state_->clear_deleting(conversation_id);
  auto session = co_await acp_session_repo_->remove(conversation_id);
  if (!session) {
    kalvex::log::warn(kApiTarget, "Failed to delete acp_session row on conversation delete",
                      {{"conversation_id", conversation_id}, {"error", session.error().message()}});
  }
  if (engine_session_store_) {
    // The whole history of a built-in-engine conversation; the agent was
    // stopped by the hooks, and a save it still makes is dropped by the store.
    auto remove = [store = *engine_session_store_, id = conversation_id] {
      return kalvex_agent::SessionManager(store, 1).remove(id);
    };
    auto erased = co_await kalvex::blocking(std::move(remove));
    if (!erased) {
      kalvex::log::warn(kApiTarget, "Failed to delete engine session on conversation delete",
                        {{"conversation_id", conversation_id}, {"error", erased.error().message}});
    }
  }
  if (workspace) {
    // No-follow removal: a link inside the workspace is removed, never what
    // it points at (skill links point outside it).
    auto gone = co_await remove_workspace_tree(*workspace);
    if (gone) {
      kalvex::log::info(kApiTarget, "Deleted auto-provisioned conversation workspace",
                        {{"conversation_id", conversation_id}, {"workspace", workspace->string()}});
      co_await cleanup_empty_date_workspace_parents(work_dir_, *workspace);
    } else {
      kalvex::log::warn(kApiTarget, "Failed to delete auto-provisioned conversation workspace",
                        {{"conversation_id", conversation_id},
                         {"workspace", workspace->string()},
                         {"error", gone.error().message()}});
    }
  }
  kalvex::log::info(kApiTarget, "Conversation deleted", {{"user_id", user_id}, {"conversation_id", conversation_id}});
  broadcast_list_changed(conversation_id, "deleted", source);
  release_free_memory();
  co_return std::expected<void, ConversationError>{};
}

auto ConversationService::search_messages(std::string user_id, kalvex::api::SearchMessagesQuery query) const
    -> HttpResult<kalvex::api::MessageSearchPage> {
  if (kalvex::text::is_blank(query.keyword))
    co_return std::unexpected(ConversationError::bad_request("keyword must not be empty"));
  const std::uint32_t page = query.page.value_or(1);
  const std::uint32_t page_size = query.page_size.value_or(20);
  auto found = co_await conversation_repo_->search_messages(user_id, query.keyword, page, page_size);
  if (!found) co_return db_failure<kalvex::api::MessageSearchPage>(found.error());
  kalvex::api::MessageSearchPage out;
  out.items.reserve(found->rows.size());
  for (auto& row : found->rows) {
    auto item = convert::search_row_to_item(std::move(row), work_dir_);
    if (!item) co_return std::unexpected(std::move(item.error()));
    out.items.push_back(std::move(*item));
  }
  out.total = static_cast<std::uint64_t>(found->total);
  out.has_more = found->has_more;
  co_return out;
}

namespace {

// The page a list query asks for; at most one of its positions may be given.
std::expected<kalvex::db::MessagePageRequest, ConversationError> message_page_request(
    const kalvex::api::ListMessagesQuery& query, std::uint32_t limit) {
  const int positions = int(query.before.has_value()) + int(query.after.has_value()) +
                        int(query.anchor_message_id.has_value());
  if (positions > 1)
    return std::unexpected(ConversationError::bad_request("before, after, and anchor_message_id are mutually exclusive"));
  kalvex::db::MessagePageRequest request;
  request.limit = limit;
  if (query.before) {
    auto cursor = message_cursor::decode_message_cursor(*query.before);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    request.direction = kalvex::db::MessagePageDirection::before(std::move(*cursor));
  } else if (query.after) {
    auto cursor = message_cursor::decode_message_cursor(*query.after);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    request.direction = kalvex::db::MessagePageDirection::after(std::move(*cursor));
  } else if (query.anchor_message_id) {
    request.direction = kalvex::db::MessagePageDirection::anchor(*query.anchor_message_id);
  }
  return request;
}

}  // namespace

auto ConversationService::list_messages(std::string user_id, std::string conversation_id,
                                        kalvex::api::ListMessagesQuery query) const
    -> HttpResult<kalvex::api::MessageListResponse> {
  const std::uint32_t limit = query.page_size();
  auto request = message_page_request(query, limit);
  if (!request) {
    // Another user's conversation answers 404 before any fault of the query.
    auto owned = co_await owned_conversation(user_id, conversation_id);
    if (!owned) co_return std::unexpected(std::move(owned.error()));
    co_return std::unexpected(std::move(request.error()));
  }
  const bool compact = query.compact_content();
  auto owned_page =
      co_await conversation_repo_->list_owned_messages_page(user_id, conversation_id, std::move(*request));
  if (!owned_page) co_return db_failure<kalvex::api::MessageListResponse>(owned_page.error());
  if (!*owned_page) co_return std::unexpected(ConversationError::not_found(conversation_id));
  kalvex::db::MessagePageResult* page = &**owned_page;

  kalvex::api::MessageListResponse out;
  if (!page->messages.empty()) {
    auto oldest = message_cursor::encode_message_cursor(kalvex::db::MessagePageCursor::from(page->messages.front()));
    if (!oldest) co_return std::unexpected(std::move(oldest.error()));
    auto newest = message_cursor::encode_message_cursor(kalvex::db::MessagePageCursor::from(page->messages.back()));
    if (!newest) co_return std::unexpected(std::move(newest.error()));
    out.oldest_cursor = std::move(*oldest);
    out.newest_cursor = std::move(*newest);
  }
  std::uint64_t stored_bytes = 0;
  std::uint64_t response_bytes = 0;
  std::uint64_t compacted = 0;
  out.items.reserve(page->messages.size());
  for (auto& row : page->messages) {
    stored_bytes += row.content.size();
    bool marked = false;
    auto mapped = convert::row_to_page_item(std::move(row), compact, marked);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    if (marked) ++compacted;
    response_bytes += mapped->content.text.size();
    out.items.push_back(std::move(*mapped));
  }
  if (compact && compacted > 0) {
    kalvex::log::info(kApiTarget, "Compacted tool message list response",
                      {{"conversation_id", conversation_id},
                       {"limit", limit},
                       {"items", out.items.size()},
                       {"compacted", compacted},
                       {"total_original_content_bytes", stored_bytes},
                       {"total_response_content_bytes", response_bytes}});
  }
  out.has_more_before = page->has_more_before;
  out.has_more_after = page->has_more_after;
  co_return out;
}

auto ConversationService::get_message(std::string user_id, std::string conversation_id, std::string message_id) const
    -> HttpResult<kalvex::api::MessageResponse> {
  auto owned = co_await owned_conversation(user_id, conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto row = co_await conversation_repo_->get_message(conversation_id, message_id);
  if (!row) co_return db_failure<kalvex::api::MessageResponse>(row.error());
  if (!*row) co_return std::unexpected(ConversationError::message_not_found(message_id));
  const std::size_t bytes = (*row)->content.size();
  const std::string type = (*row)->type;
  auto mapped = convert::row_to_message_response(std::move(**row));
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  if (type == "tool_call" || type == "tool_group" || type == "acp_tool_call" ||
      bytes > convert::kCompactContentThreshold) {
    kalvex::log::info(kApiTarget, "Loaded full message content",
                      {{"conversation_id", conversation_id},
                       {"message_id", message_id},
                       {"message_type", type},
                       {"content_bytes", bytes}});
  }
  co_return std::move(*mapped);
}

namespace {

constexpr std::size_t kMaxBrowseDepth = 10;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

struct Listing {
  std::vector<kalvex::api::WorkspaceEntry> entries;
  std::optional<std::string> error;
};

// Blocking: one directory level, filtered by name.
Listing read_workspace_dir(const std::filesystem::path& dir, const std::string& search) {
  namespace fs = std::filesystem;
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.error = "Failed to read directory: " + ec.message();
    return out;
  }
  const std::string needle = ascii_lower(search);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // a failing entry ends the listing with what was read
    const std::string name = kalvex::text::lossy_utf8(it->path().filename().native());
    if (!needle.empty() && ascii_lower(name).find(needle) == std::string::npos) continue;
    std::error_code stat_ec;
    const auto status = fs::status(it->path(), stat_ec);
    if (stat_ec) {
      out.error = "Failed to read entry metadata: " + stat_ec.message();
      return out;
    }
    out.entries.push_back({name, fs::is_directory(status) ? "directory" : "file"});
    if (ec) break;
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) {
    if (a.type != b.type) return a.type < b.type;
    return ascii_lower(a.name) < ascii_lower(b.name);
  });
  return out;
}

}  // namespace

auto ConversationService::browse_workspace(std::string user_id, std::string conversation_id,
                                           kalvex::api::WorkspaceBrowseQuery query) const
    -> HttpResult<std::vector<kalvex::api::WorkspaceEntry>> {
  namespace fs = std::filesystem;
  using Entries = std::vector<kalvex::api::WorkspaceEntry>;
  if (kalvex::text::is_blank(query.path))
    co_return std::unexpected(ConversationError::bad_request("path must not be empty"));
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::internal("Failed to load conversation: " + row.error().message()));
  if (!*row || (*row)->user_id != user_id) co_return std::unexpected(ConversationError::not_found(conversation_id));
  json extra;
  try {
    extra = json::parse((*row)->extra);
  } catch (const json::exception& e) {
    co_return std::unexpected(ConversationError::internal(std::string("Invalid extra JSON: ") + e.what()));
  }
  std::string root_text;
  if (extra.is_object()) {
    if (auto ws = extra.find("workspace"); ws != extra.end() && ws->is_string())
      root_text = std::string(kalvex::text::trim(ws->get_ref<const std::string&>()));
  }
  if (root_text.empty()) co_return std::unexpected(ConversationError::bad_request("Conversation has no workspace assigned"));
  std::string_view relative_text = query.path;
  while (relative_text.starts_with('/')) relative_text.remove_prefix(1);
  const fs::path relative(relative_text);
  const auto traversal = [] { return ConversationError::bad_request("Path traversal outside workspace is not allowed"); };
  std::size_t depth = 0;
  for (const auto& part : relative) {
    if (part == "..") co_return std::unexpected(traversal());
    if (!part.empty() && part != ".") ++depth;
  }
  const fs::path root(root_text);
  const fs::path target = relative.empty() ? root : root / relative;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) co_return std::unexpected(ConversationError::internal("Failed to resolve workspace path: " + ec.message()));
  const fs::path canonical_target = fs::canonical(target, ec);
  if (ec) co_return std::unexpected(ConversationError::not_found_reason("Directory not found"));
  if (!starts_with_components(target, root) && !starts_with_components(canonical_target, canonical_root))
    co_return std::unexpected(traversal());
  if (depth > kMaxBrowseDepth)
    co_return std::unexpected(ConversationError::bad_request("Directory depth exceeds maximum of " +
                                                             std::to_string(kMaxBrowseDepth)));
  auto work = [dir = canonical_target, search = query.search.value_or("")] { return read_workspace_dir(dir, search); };
  Listing listing = co_await kalvex::blocking(std::move(work));
  if (listing.error) co_return std::unexpected(ConversationError::internal(std::move(*listing.error)));
  co_return Entries(std::move(listing.entries));
}

auto ConversationService::list_artifacts(std::string user_id, std::string conversation_id) const
    -> HttpResult<std::vector<kalvex::api::ConversationArtifactResponse>> {
  using Artifacts = std::vector<kalvex::api::ConversationArtifactResponse>;
  auto owned = co_await owned_conversation(user_id, conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto rows = co_await conversation_repo_->list_artifacts(conversation_id);
  if (!rows) co_return db_failure<Artifacts>(rows.error());
  Artifacts out;
  for (auto& row : *rows) {
    auto mapped = convert::row_to_artifact_response(std::move(row));
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    out.push_back(std::move(*mapped));
  }
  auto legacy = co_await conversation_repo_->list_legacy_cron_trigger_messages(conversation_id);
  if (!legacy) co_return db_failure<Artifacts>(legacy.error());
  for (const auto& message : *legacy) {
    if (auto artifact = legacy_cron_trigger_to_artifact(message)) out.push_back(std::move(*artifact));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  co_return out;
}

auto ConversationService::update_artifact(std::string user_id, std::string conversation_id, std::string artifact_id,
                                          kalvex::api::UpdateConversationArtifactRequest request) const
    -> HttpResult<kalvex::api::ConversationArtifactResponse> {
  using Artifact = kalvex::api::ConversationArtifactResponse;
  auto owned = co_await owned_conversation(user_id, conversation_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto row = co_await conversation_repo_->update_artifact_status(
      conversation_id, artifact_id, std::string(kalvex::enum_text(request.status)), kalvex::timestamp::now_ms());
  if (!row) co_return db_failure<Artifact>(row.error());
  if (!*row) co_return std::unexpected(ConversationError::artifact_not_found(artifact_id));
  auto mapped = convert::row_to_artifact_response(std::move(**row));
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  if (broadcaster_) {
    broadcaster_->broadcast(
        kalvex::realtime::WebSocketMessage::create("conversation.artifact", kalvex::to_json_value(*mapped)));
  }
  co_return std::move(*mapped);
}

}  // namespace kalvexcore_conversation
