#include "kalvexcore-shell/routes.hpp"

#include <atomic>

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

// The live sessions: a place is taken before the upgrade and given back when
// the session's last copy of it goes (the session's end, or an upgrade that
// never ran), so no more than `limit` session threads exist at once.
class SessionPlaces : public std::enable_shared_from_this<SessionPlaces> {
 public:
  explicit SessionPlaces(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  std::shared_ptr<void> take() {
    std::size_t now = live_.load();
    do {
      if (now >= limit_) return nullptr;
    } while (!live_.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this()](void*) { --self->live_; });
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> live_{0};
};

boost::asio::awaitable<void> hold_place(std::shared_ptr<void> place, std::shared_ptr<ShellRouterState> st,
                                        kalvex::http::WebSocket ws, std::shared_ptr<const UpstreamFactory> factory,
                                        StreamLimits limits) {
  co_await speech_to_text_stream_socket(std::move(st), std::move(ws), std::move(factory), limits);
}

// Upgrades at once with the WebSocket layer's default limits; the settings are
// read, and every failure reported, inside the connection. The relay runs on a
// thread of its own (see the package README: on the pool it was held to a
// fifth of the audio rate a client can send), so the number of live sessions
// is capped, and the one past the cap is refused before it has a thread. A
// place is only given back when the session ends, so the waits that a silent
// party could stretch for ever are bounded: the client's silence, the
// service's last answers after "stop", and every write to the client (one that
// stops reading would hold the writer, and the session behind it) and to the
// service (one that stops reading would hold the session in its send).
Reply speech_to_text_stream(std::shared_ptr<ShellRouterState> st, std::shared_ptr<const UpstreamFactory> factory,
                            std::shared_ptr<SessionPlaces> places, StreamLimits limits, Request& req) {
  auto up = kalvex::http::WebSocketUpgrade::from(req);
  if (!up) co_return std::move(up.error());
  auto place = places->take();
  if (!place) {
    co_return stt_api_error_response(kalvex::ApiError::custom(
        "too many live speech sessions: at most " + std::to_string(places->limit()) + " at a time",
        "STT_STREAM_BUSY", 429));
  }
  up->own_thread().write_limit(limits.write);
  co_return std::move(*up).on_upgrade([place, st, factory, limits](kalvex::http::WebSocket ws) {
    return hold_place(place, st, std::move(ws), factory, limits);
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
  const auto limits = StreamLimits::from_env();
  auto upstreams = std::make_shared<const ProviderUpstreamFactory>(limits.write);
  auto places = std::make_shared<SessionPlaces>(limits.max_sessions);
  g.get("/api/stt/stream", [state, upstreams, places, limits](Request& req) {
    return speech_to_text_stream(state, upstreams, places, limits, req);
  });
  return g;
}

}  // namespace kalvexcore_shell::routes
