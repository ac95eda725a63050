#include "kalvexcore-office/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-file/path_safety.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_office::routes {

namespace api = kalvex::api;
using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;
using State = OfficeRouterState;

namespace {

template <class T>
Response ok(T data) {
  return Response::from(api::ApiResponse<T>::ok(std::move(data)).into_response());
}
Response ok_empty() { return Response::from(api::ApiResponse<>{}.into_response()); }
Response fail(const kalvex::ApiError& e) { return Response::from(e.into_response()); }

Reply start_preview(State& st, DocType kind, Request& req) {
  auto body = kalvex::http::record_body<api::StartPreviewRequest>(req);
  if (!body) co_return std::move(body.error());
  auto path = validate_office_path(st, body->file_path, body->workspace);
  if (!path) co_return fail(path.error());
  auto port = co_await st.watch_manager->start(kalvex::text::lossy_utf8(path->native()), kind);
  api::PreviewUrlResponse out;
  if (port) {
    out.url = "/api/" + std::string(proxy_route(kind)) + "/" + std::to_string(*port);
  } else {
    using K = OfficeError::Kind;
    out.error = port.error().kind == K::VqdxCliNotFound ? "VQDX_CLI_NOT_FOUND"
                : port.error().kind == K::PortTimeout   ? "VQDX_CLI_PORT_TIMEOUT"
                                                        : "VQDX_CLI_START_FAILED";
  }
  co_return ok(std::move(out));
}

Reply stop_preview(State& st, DocType kind, Request& req) {
  auto body = kalvex::http::record_body<api::StopPreviewRequest>(req);
  if (!body) co_return std::move(body.error());
  co_await st.watch_manager->stop(body->file_path, kind);
  co_return ok_empty();
}

Reply start_word(State& st, Request& req) { return start_preview(st, DocType::Word, req); }
Reply start_excel(State& st, Request& req) { return start_preview(st, DocType::Excel, req); }
Reply start_ppt(State& st, Request& req) { return start_preview(st, DocType::Ppt, req); }
Reply stop_word(State& st, Request& req) { return stop_preview(st, DocType::Word, req); }
Reply stop_excel(State& st, Request& req) { return stop_preview(st, DocType::Excel, req); }
Reply stop_ppt(State& st, Request& req) { return stop_preview(st, DocType::Ppt, req); }

Reply list_snapshots(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::ListSnapshotsRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->list(std::move(body->target));
  if (!r) co_return fail(r.error().to_api_error());
  co_return ok(std::move(*r));
}

Reply save_snapshot(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::SaveSnapshotRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->save(std::move(body->target), std::move(body->content));
  if (!r) co_return fail(r.error().to_api_error());
  co_return ok(std::move(*r));
}

Reply get_snapshot_content(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::GetSnapshotContentRequest>(req);
  if (!body) co_return std::move(body.error());
  auto r = co_await st.snapshot_service->get_content(std::move(body->target), std::move(body->snapshot_id));
  if (!r) co_return fail(r.error().to_api_error());
  co_return ok(std::move(*r));
}

Reply convert_document(State& st, Request& req) {
  auto body = kalvex::http::record_body<api::DocumentConversionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto path = validate_office_path(st, body->file_path, body->workspace);
  if (!path) co_return fail(path.error());
  auto r = co_await st.conversion_service->convert(kalvex::text::lossy_utf8(path->native()), body->to);
  api::DocumentConversionResponse out;
  out.to = kalvex::to_json_value(body->to).get<std::string>();
  out.result.success = r.has_value();
  if (r) out.result.data = std::move(*r);
  else out.result.error = r.error().display();
  co_return ok(std::move(out));
}

// --- proxy -----------------------------------------------------------------

Response assemble(std::expected<ProxyResponse, ProxyError> r) {
  if (!r) return fail(r.error().to_api_error());
  Response out;
  out.status = r->status >= 100 && r->status <= 999 ? r->status : 500;
  for (auto& [n, v] : r->headers) out.headers.append(std::move(n), std::move(v));
  out.body_parts = std::move(r->body);
  return out;
}

struct PortPath {
  std::uint16_t port = 0;
  std::string path;
};

kalvex::http::Extracted<PortPath> port_path(const Request& req) {
  auto port = kalvex::http::path_param<std::uint16_t>(req, "port", [](std::string_view t) -> std::optional<std::uint16_t> {
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  });
  if (!port) return std::unexpected(std::move(port.error()));
  PortPath out{*port, "/"};
  for (const auto& [n, raw] : req.path_params)
    if (n == "path") {
      auto p = kalvex::http::path_param(req, "path");
      if (!p) return std::unexpected(std::move(p.error()));
      out.path = std::move(*p);
    }
  return out;
}

HeaderPairs request_headers(const Request& req) {
  HeaderPairs out;
  for (const auto& [n, v] : req.headers)
    if (kalvex::http::is_visible_text(v)) out.emplace_back(n, v);
  return out;
}

Reply ppt_proxy(State& st, Request& req) {
  auto pp = port_path(req);
  if (!pp) co_return std::move(pp.error());
  co_return assemble(co_await st.proxy_service->forward(pp->port, std::move(pp->path), request_headers(req), DocType::Ppt));
}

Reply office_watch_proxy(State& st, Request& req) {
  auto pp = port_path(req);
  if (!pp) co_return std::move(pp.error());
  co_return assemble(co_await st.proxy_service->forward_watch(pp->port, std::move(pp->path), request_headers(req)));
}

}  // namespace

std::expected<std::filesystem::path, kalvex::ApiError> validate_office_path(const OfficeRouterState& state,
                                                                            const std::string& file_path,
                                                                            const std::optional<std::string>& workspace) {
  auto r = kalvexcore_file::path_safety::validate_path_with_extra_root(file_path, state.allowed_roots, workspace);
  if (!r) return std::unexpected(r.error().to_api_error());
  return std::move(*r);
}

kalvex::http::RouteGroup office_routes(std::shared_ptr<OfficeRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.post("/api/word-preview/start", with_state(state, start_word))
      .post("/api/word-preview/stop", with_state(state, stop_word))
      .post("/api/excel-preview/start", with_state(state, start_excel))
      .post("/api/excel-preview/stop", with_state(state, stop_excel))
      .post("/api/ppt-preview/start", with_state(state, start_ppt))
      .post("/api/ppt-preview/stop", with_state(state, stop_ppt))
      .post("/api/preview-history/list", with_state(state, list_snapshots))
      .post("/api/preview-history/save", with_state(state, save_snapshot))
      .post("/api/preview-history/get-content", with_state(state, get_snapshot_content))
      .post("/api/document/convert", with_state(state, convert_document));
  return g;
}

kalvex::http::RouteGroup office_proxy_routes(std::shared_ptr<OfficeRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  // The router's catch-all takes a non-empty rest only, so ".../{port}/" (the
  // preview's root with the slash that a redirect to "/" or the guard leads
  // to) is a route of its own: the rest after the slash is empty, which
  // forwards to the preview's "/".
  g.get("/api/ppt-proxy/{port}", with_state(state, ppt_proxy))
      .get("/api/ppt-proxy/{port}/", with_state(state, ppt_proxy))
      .get("/api/ppt-proxy/{port}/{*path}", with_state(state, ppt_proxy))
      .get("/api/office-watch-proxy/{port}", with_state(state, office_watch_proxy))
      .get("/api/office-watch-proxy/{port}/", with_state(state, office_watch_proxy))
      .get("/api/office-watch-proxy/{port}/{*path}", with_state(state, office_watch_proxy));
  return g;
}

}  // namespace kalvexcore_office::routes
