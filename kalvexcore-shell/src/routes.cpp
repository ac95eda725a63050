#include "kalvexcore-shell/routes.hpp"

#include "api-types/response.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-http/multipart.hpp"
#include "kalvexcore-http/websocket.hpp"
#include "kalvexcore-shell/stt.hpp"
#include "kalvexcore-shell/stt_stream.hpp"

namespace kalvexcore_shell::routes {
namespace {

using kalvex::http::Request;
using kalvex::http::Response;
using Reply = boost::asio::awaitable<Response>;

Response shell_fail(const ShellError& e) { return Response::from(e.to_api_error().into_response()); }
Response shell_ok() { return Response::from(kalvex::api::ApiResponse<>{}.into_response()); }

Response done_or_fail(const std::expected<void, ShellError>& done) {
  return done ? shell_ok() : shell_fail(done.error());
}

Reply open_file(ShellRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::OpenFileRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return done_or_fail(co_await st.shell->open_file(std::move(body->file_path)));
}

Reply show_item_in_folder(ShellRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::ShowItemInFolderRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return done_or_fail(co_await st.shell->show_item_in_folder(std::move(body->file_path)));
}

Reply open_external(ShellRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::OpenExternalRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return done_or_fail(co_await st.shell->open_external(std::move(body->url)));
}

Reply check_tool_installed(ShellRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::CheckToolInstalledRequest>(req);
  if (!body) co_return std::move(body.error());
  kalvex::api::CheckToolInstalledResponse data{st.shell->is_tool_installed(body->tool)};
  co_return Response::from(
      kalvex::api::ApiResponse<kalvex::api::CheckToolInstalledResponse>::ok(std::move(data)).into_response());
}

Reply open_folder_with(ShellRouterState& st, Request& req) {
  auto body = kalvex::http::record_body<kalvex::api::OpenFolderWithRequest>(req);
  if (!body) co_return std::move(body.error());
  co_return done_or_fail(co_await st.shell->open_folder_with(std::move(body->folder_path), body->tool));
}

Reply speech_to_text(ShellRouterState& st, Request& req) {
  // The body limit cuts the clip: the failure of reading it, as a 400.
  if (req.body_too_large)
    co_return stt_api_error_response(kalvex::ApiError::bad_request("failed to read file: length limit exceeded"));
  if (auto form = kalvex::http::MultipartReader::from(req); !form) co_return std::move(form.error());
  auto upload = extract_stt_multipart(req);
  if (!upload) co_return stt_api_error_response(upload.error());
  auto config = co_await load_stt_config(st);
  if (!config) co_return stt_api_error_response(config.error());
  auto result = co_await SttService(st.http).transcribe(std::move(*config), std::move(*upload));
  if (!result) co_return stt_error_response(result.error());
  co_return Response::from(
      kalvex::api::ApiResponse<kalvex::api::SpeechToTextResult>::ok(std::move(*result)).into_response());
}

// Upgrades at once with the WebSocket layer's default limits; the settings are
// read, and every failure reported, inside the connection. The relay runs on a
// thread of its own (see the package README: on the pool it was held to a
// fifth of the audio rate a client can send).
Reply speech_to_text_stream(std::shared_ptr<ShellRouterState> st,
                            std::shared_ptr<const UpstreamFactory> factory, Request& req) {
  auto up = kalvex::http::WebSocketUpgrade::from(req);
  if (!up) co_return std::move(up.error());
  up->own_thread();
  co_return std::move(*up).on_upgrade([st, factory](kalvex::http::WebSocket ws) {
    return speech_to_text_stream_socket(st, std::move(ws), factory);
  });
}

}  // namespace

kalvex::http::RouteGroup shell_routes(std::shared_ptr<ShellRouterState> state) {
  using kalvex::http::with_state;
  kalvex::http::RouteGroup g;
  g.post("/api/shell/open-file", with_state(state, open_file));
  g.post("/api/shell/show-item-in-folder", with_state(state, show_item_in_folder));
  g.post("/api/shell/open-external", with_state(state, open_external));
  g.post("/api/shell/check-tool-installed", with_state(state, check_tool_installed));
  g.post("/api/shell/open-folder-with", with_state(state, open_folder_with));
  g.post("/api/stt", with_state(state, speech_to_text));
  auto upstreams = std::make_shared<const ProviderUpstreamFactory>();
  g.get("/api/stt/stream", [state, upstreams](Request& req) { return speech_to_text_stream(state, upstreams, req); });
  return g;
}

}  // namespace kalvexcore_shell::routes
