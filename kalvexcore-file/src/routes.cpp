#include "kalvexcore-file/routes.hpp"

#include "api-types/file.hpp"
#include "api-types/response.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-http/multipart.hpp"
#include "service_detail.hpp"

namespace kalvexcore_file::routes {

namespace api = kalvex::api;
using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;
using State = FileRouterState;

namespace {

Response fail(const FileError& e) { return Response::from(e.to_api_error().into_response()); }

template <class T>
Response ok(T data) {
  return Response::from(api::ApiResponse<T>::ok(std::move(data)).into_response());
}

Response ok_empty() { return Response::from(api::ApiResponse<>{}.into_response()); }

template <class T>
Response answer(FileResult<T> r) {
  if (!r) return fail(r.error());
  return ok(std::move(*r));
}

Response answer(FileResult<void> r) {
  if (!r) return fail(r.error());
  return ok_empty();
}

// A path's parent as the default workspace of write, remove and rename.
std::string parent_text(const std::string& path) {
  auto parent = path_safety::lexical_parent(path);
  return parent ? kalvex::text::lossy_utf8(*parent) : std::string();
}

api::DirOrFileResponse to_dir_or_file_response(DirOrFile node) {
  api::DirOrFileResponse r;
  r.name = std::move(node.name);
  r.full_path = std::move(node.full_path);
  r.relative_path = std::move(node.relative_path);
  r.is_dir = node.is_dir;
  r.is_file = !node.is_dir;
  if (node.is_dir) {
    std::vector<api::DirOrFileResponse> children;
    children.reserve(node.children.size());
    for (auto& c : node.children) children.push_back(to_dir_or_file_response(std::move(c)));
    r.children = std::move(children);
  }
  return r;
}

bool is_blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode white space off both ends (the text is UTF-8, or treated bytewise
// where it is not).
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = kalvex::text::decode_utf8(s, i);
    const bool blank = step.valid && is_blank(step.value);
    if (!blank) {
      if (start == std::string_view::npos) start = i;
      end = i + step.length;
    }
    i += step.length;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

// --- reading ---------------------------------------------------------------

Reply get_files_by_dir(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::GetFilesByDirRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.file_service->get_files_by_dir(std::move(body->dir), std::move(body->root));
  if (!r) co_return fail(r.error());
  std::vector<api::DirOrFileResponse> out;
  out.reserve(r->size());
  for (auto& node : *r) out.push_back(to_dir_or_file_response(std::move(node)));
  co_return ok(std::move(out));
}

Reply list_workspace_files(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::ListWorkspaceFilesRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string root(trim_unicode(body->root));
  if (root.empty()) co_return Response::from(kalvex::ApiError::bad_request("root is required").into_response());
  auto r = co_await st.file_service->list_workspace_files_with_extra_root(root, root);
  if (!r) co_return fail(r.error());
  std::vector<api::WorkspaceFlatFileResponse> out;
  out.reserve(r->size());
  for (auto& f : *r) out.push_back({std::move(f.name), std::move(f.full_path), std::move(f.relative_path)});
  co_return ok(std::move(out));
}

Reply get_file_metadata(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::GetFileMetadataRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.file_service->get_file_metadata(std::move(body->path), std::move(body->workspace));
  if (!r) co_return fail(r.error());
  api::FileMetadataResponse out;
  out.name = std::move(r->name);
  out.path = std::move(r->path);
  out.size = r->size;
  out.type = std::move(r->type);
  out.last_modified = r->last_modified;
  if (r->is_directory) out.is_directory = true;
  co_return ok(std::move(out));
}

Reply read_file(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::ReadFileRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.file_service->read_file(std::move(body->path), std::move(body->workspace)));
}

Reply read_file_buffer(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::ReadFileBufferRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.file_service->read_file_buffer(std::move(body->path), std::move(body->workspace));
  if (!r) co_return fail(r.error());
  std::optional<std::string> encoded;
  if (*r) encoded = kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>((*r)->data()), (*r)->size()));
  co_return ok(std::move(encoded));
}

// --- changing --------------------------------------------------------------

Reply write_file(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::WriteFileRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string workspace = body->workspace ? std::move(*body->workspace) : parent_text(body->path);
  co_return answer(co_await st.file_service->write_file(std::move(body->path), std::move(body->data), std::move(workspace)));
}

Reply remove_entry(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::RemoveEntryRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string workspace = body->workspace ? std::move(*body->workspace) : parent_text(body->path);
  co_return answer(co_await st.file_service->remove_entry(std::move(body->path), std::move(workspace)));
}

Reply rename_entry(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::RenameRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string extra = body->workspace ? std::move(*body->workspace) : parent_text(body->path);
  auto r = co_await st.file_service->rename_entry_with_extra_root(std::move(body->path), std::move(body->new_name),
                                                                  std::move(extra));
  if (!r) co_return fail(r.error());
  co_return ok(api::RenameResponse{std::move(*r)});
}

Reply copy_files(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::CopyFilesRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.file_service->copy_files_to_workspace(std::move(body->file_paths), std::move(body->workspace),
                                                             std::move(body->source_root));
  if (!r) co_return fail(r.error());
  co_return ok(api::CopyFilesResponse{std::move(r->copied_files), std::move(r->failed_files)});
}

Reply create_temp_file(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::CreateTempFileRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.file_service->create_temp_file(std::move(body->file_name)));
}

Response upload_bad_request(std::string message) {
  return Response::from(kalvex::ApiError::bad_request(std::move(message)).into_response());
}

Reply upload_file(State& st, Request& req) {
  auto form = kalvex::http::MultipartReader::from(req);
  if (!form) co_return std::move(form.error());
  bool have_file = false;
  std::string data;
  std::optional<std::string> declared_name;
  std::optional<std::string> explicit_name;
  std::optional<std::string> conversation_id;
  while (true) {
    auto field = form->next_field();
    if (!field) co_return upload_bad_request("multipart error: " + field.error());
    if (!*field) break;
    const std::string& name = (*field)->name;
    if (name == "file") {
      declared_name = (*field)->file_name ? sanitize_upload_filename(*(*field)->file_name) : std::nullopt;
      auto bytes = form->bytes();
      if (!bytes) co_return upload_bad_request("failed to read file: " + bytes.error());
      data.assign(bytes->data(), bytes->size());
      have_file = true;
    } else if (name == "file_name") {
      auto text = form->text();
      if (!text) co_return upload_bad_request("failed to read file_name: " + text.error());
      if (auto clean = sanitize_upload_filename(*text)) explicit_name = std::move(clean);
    } else if (name == "conversation_id") {
      auto text = form->text();
      if (!text) co_return upload_bad_request("failed to read conversation_id: " + text.error());
      std::string id(trim_unicode(*text));
      if (!id.empty()) conversation_id = std::move(id);
    }
  }
  if (!have_file) co_return upload_bad_request("missing 'file' field");
  auto file_name = explicit_name ? explicit_name : declared_name;
  if (!file_name) co_return upload_bad_request("missing file name: provide 'file_name' or a multipart filename");
  co_return answer(co_await st.file_service->create_upload_file(std::move(*file_name), std::move(data),
                                                                std::move(conversation_id)));
}

// --- images and zip --------------------------------------------------------

Reply get_image_base64(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::GetImageBase64Request>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.file_service->get_image_base64(std::move(body->path), std::move(body->workspace)));
}

Reply fetch_remote_image(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::FetchRemoteImageRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return ok(co_await st.file_service->fetch_remote_image(std::move(body->url)));
}

ZipEntry to_zip_entry(api::ZipFileEntry e) {
  ZipEntry out;
  out.name = std::move(e.name);
  if (e.content) out.content = std::move(e.content);
  else if (e.file_path) out.file_path = std::move(e.file_path);
  else out.content = std::string();
  return out;
}

Reply create_zip(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::ZipRequest>(req);
  if (!body) co_return std::move(body.error());
  std::vector<ZipEntry> entries;
  entries.reserve(body->files.size());
  for (auto& f : body->files) entries.push_back(to_zip_entry(std::move(f)));
  co_return answer(co_await st.file_service->create_zip_with_extra_roots(
      std::move(body->path), std::move(entries), std::move(body->request_id), std::move(body->workspace),
      std::move(body->source_root)));
}

Reply cancel_zip(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::CancelZipRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return ok(st.file_service->cancel_zip(body->request_id));
}

// --- browse and watches ----------------------------------------------------

Reply browse_directory(State& st, Request& req) {
  auto q = kalvex::http::query<api::BrowseDirectoryQuery>(
      req, [](const kalvex::http::Params& p) -> std::expected<api::BrowseDirectoryQuery, std::string> {
        auto r = kalvex::from_query<api::BrowseDirectoryQuery>(p);
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
      });
  if (!q) co_return std::move(q.error());
  const bool show_files = q->show_files && (*q->show_files == "1" || *q->show_files == "true");
  auto work = [roots = st.browse_roots, path = std::move(q->path), show_files] {
    return browse::browse(path, show_files, roots.get());
  };
  co_return answer(co_await detail::on_pool<api::BrowseDirectoryResponse>("browse", std::move(work)));
}

Reply start_watch(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::FileWatchRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(st.watch_service->start_watch_now(body->file_path));
}

Reply stop_watch(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::FileWatchRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(st.watch_service->stop_watch_now(body->file_path));
}

Reply stop_all_watches(State& st, Request&) {
  st.watch_service->stop_all_watches_now();
  co_return ok_empty();
}

Reply start_office_watch(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::WorkspaceOfficeWatchRequest>(req);
  if (!body) co_return std::move(body.error());
  auto checked = path_safety::validate_path_with_extra_root(body->workspace, st.allowed_roots, body->workspace);
  if (!checked) co_return fail(checked.error());
  co_return answer(st.watch_service->start_office_watch_now(body->workspace));
}

Reply stop_office_watch(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::WorkspaceOfficeWatchRequest>(req);
  if (!body) co_return std::move(body.error());
  st.watch_service->stop_office_watch_now(body->workspace);
  co_return ok_empty();
}

// --- snapshots -------------------------------------------------------------

api::SnapshotInfoResponse to_info(SnapshotInfo info) { return {info.mode, std::move(info.branch)}; }

Reply snapshot_init(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->init(std::move(body->workspace));
  if (!r) co_return fail(r.error());
  co_return ok(to_info(std::move(*r)));
}

Reply snapshot_info(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->get_info(std::move(body->workspace));
  if (!r) co_return fail(r.error());
  co_return ok(to_info(std::move(*r)));
}

Reply snapshot_compare(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->compare(std::move(body->workspace));
  if (!r) co_return fail(r.error());
  api::SnapshotCompareResponse out;
  for (auto& c : r->staged) out.staged.push_back({std::move(c.file_path), std::move(c.relative_path), c.operation});
  for (auto& c : r->unstaged) out.unstaged.push_back({std::move(c.file_path), std::move(c.relative_path), c.operation});
  co_return ok(std::move(out));
}

Reply snapshot_baseline(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotBaselineRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->get_baseline_content(std::move(body->workspace), std::move(body->file_path)));
}

Reply snapshot_stage_file(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotStageRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->stage_file(std::move(body->workspace), std::move(body->file_path)));
}

Reply snapshot_stage_all(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->stage_all(std::move(body->workspace)));
}

Reply snapshot_unstage_file(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotStageRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->unstage_file(std::move(body->workspace), std::move(body->file_path)));
}

Reply snapshot_unstage_all(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->unstage_all(std::move(body->workspace)));
}

Reply snapshot_discard(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotDiscardRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->discard_file(std::move(body->workspace), std::move(body->file_path),
                                                              body->operation));
}

Reply snapshot_reset(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotDiscardRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->reset_file(std::move(body->workspace), std::move(body->file_path),
                                                            body->operation));
}

Reply snapshot_branches(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->get_branches(std::move(body->workspace)));
}

Reply snapshot_dispose(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SnapshotWorkspaceRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return answer(co_await st.snapshot_service->dispose(std::move(body->workspace)));
}

}  // namespace

std::optional<std::string> sanitize_upload_filename(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  if (t.empty()) return std::nullopt;
  const std::size_t sep = t.find_last_of("/\\");
  if (sep != std::string_view::npos) t = t.substr(sep + 1);
  t = trim_unicode(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

kalvex::http::RouteGroup file_routes(std::shared_ptr<FileRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup upload;
  kalvex::http::RouteOptions limit;
  limit.body_limit = kUploadBodyLimit;
  upload.post("/api/fs/upload", with_state(state, upload_file), limit);

  kalvex::http::RouteGroup g;
  g.get("/api/fs/browse", with_state(state, browse_directory))
      .post("/api/fs/dir", with_state(state, get_files_by_dir))
      .post("/api/fs/list", with_state(state, list_workspace_files))
      .post("/api/fs/metadata", with_state(state, get_file_metadata))
      .post("/api/fs/read", with_state(state, read_file))
      .post("/api/fs/read-buffer", with_state(state, read_file_buffer))
      .post("/api/fs/write", with_state(state, write_file))
      .post("/api/fs/copy", with_state(state, copy_files))
      .post("/api/fs/remove", with_state(state, remove_entry))
      .post("/api/fs/rename", with_state(state, rename_entry))
      .post("/api/fs/temp", with_state(state, create_temp_file))
      .post("/api/fs/image-base64", with_state(state, get_image_base64))
      .post("/api/fs/fetch-remote-image", with_state(state, fetch_remote_image))
      .post("/api/fs/zip", with_state(state, create_zip))
      .post("/api/fs/zip/cancel", with_state(state, cancel_zip))
      .post("/api/fs/watch/start", with_state(state, start_watch))
      .post("/api/fs/watch/stop", with_state(state, stop_watch))
      .post("/api/fs/watch/stop-all", with_state(state, stop_all_watches))
      .post("/api/fs/office-watch/start", with_state(state, start_office_watch))
      .post("/api/fs/office-watch/stop", with_state(state, stop_office_watch))
      .post("/api/fs/snapshot/init", with_state(state, snapshot_init))
      .post("/api/fs/snapshot/info", with_state(state, snapshot_info))
      .post("/api/fs/snapshot/compare", with_state(state, snapshot_compare))
      .post("/api/fs/snapshot/baseline", with_state(state, snapshot_baseline))
      .post("/api/fs/snapshot/stage", with_state(state, snapshot_stage_file))
      .post("/api/fs/snapshot/stage-all", with_state(state, snapshot_stage_all))
      .post("/api/fs/snapshot/unstage", with_state(state, snapshot_unstage_file))
      .post("/api/fs/snapshot/unstage-all", with_state(state, snapshot_unstage_all))
      .post("/api/fs/snapshot/discard", with_state(state, snapshot_discard))
      .post("/api/fs/snapshot/reset", with_state(state, snapshot_reset))
      .post("/api/fs/snapshot/branches", with_state(state, snapshot_branches))
      .post("/api/fs/snapshot/dispose", with_state(state, snapshot_dispose));
  g.merge(std::move(upload));
  return g;
}

}  // namespace kalvexcore_file::routes
