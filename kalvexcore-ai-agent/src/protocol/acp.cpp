#include "kalvexcore-ai-agent/protocol/acp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <type_traits>

#include "kalvexcore-ai-agent/protocol/frame_log.hpp"
#include "kalvexcore-ai-agent/protocol/translate.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/log_targets.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "protocol/rpc_connection.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace asio = boost::asio;
using kalvex::json;

namespace {

constexpr std::string_view kConnectionTarget = kalvex::log::targets::kAcpRpc;
constexpr std::string_view kFeedbackTarget = "kalvexcore_feedback_diagnostics";
constexpr std::int32_t kParseErrorCode = -32700;
constexpr std::int32_t kInvalidParamsCode = -32602;

using InitResult = std::expected<acp::InitializeResponse, AcpError>;

struct PhaseCell {
  std::mutex mu;
  AcpConnectionPhase phase = AcpConnectionPhase::Starting;
  void set(AcpConnectionPhase p) {
    std::lock_guard lock(mu);
    phase = p;
  }
  AcpConnectionPhase get() {
    std::lock_guard lock(mu);
    return phase;
  }
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void initialize_failed(std::string_view failure_class, std::chrono::steady_clock::time_point start) {
  kalvex::log::warn(kFeedbackTarget, "feedback.runtime.acp_initialize_failed",
                    {{"diagnostic_event", "feedback.runtime.acp_initialize_failed"},
                     {"failure_class", failure_class},
                     {"elapsed_ms", elapsed_ms(start)}});
}

// The typed result of a method, or the parse error its wrong shape stands for.
template <class R>
std::expected<R, RpcError> typed_result(json result) {
  // Agents that answer a result made only of optional members with null.
  if constexpr (!std::is_same_v<R, json>) {
    if (result.is_null()) result = json::object();
  }
  json copy = result;
  auto typed = kalvex::from_json<R>(std::move(result));
  if (typed) return std::move(*typed);
  json data = json::object();
  data["error"] = typed.error().to_string();
  data["json"] = std::move(copy);
  data["phase"] = "deserialization";
  return std::unexpected(RpcError{kParseErrorCode, "Parse error", std::move(data)});
}

// The typed answer logged as the agent's response frame, errors converted.
template <class R>
std::expected<R, AcpError> finish_request(std::string_view method, rpc::Outcome outcome) {
  std::expected<R, RpcError> typed =
      outcome ? typed_result<R>(std::move(*outcome)) : std::expected<R, RpcError>(std::unexpected(outcome.error()));
  if (frame_log::would_log(frame_log::client_request_level(method))) {
    frame_log::log_agent_response(method, typed ? frame_log::json_str(*typed)
                                                : frame_log::json_or_err(std::unexpected(typed.error())));
  }
  if (!typed) return std::unexpected(AcpError::from_sdk(typed.error(), method));
  return std::move(*typed);
}

// ---- the connection task ----

struct UpdateContext {
  rpc::Connection* connection;
  NotificationSender notifications;
  std::shared_ptr<std::atomic<bool>> session_loading;
  EventSender events;
  ReaderPace pace;
};

struct PermissionContext {
  rpc::Connection* connection;
  PermissionSender permissions;
};

asio::awaitable<void> handle_session_notification(std::shared_ptr<UpdateContext> ctx, json params) {
  auto parsed = kalvex::from_json<acp::SessionNotification>(std::move(params));
  if (!parsed) {
    kalvex::log::warn(kConnectionTarget, "Dropping a session/update that does not read as ACP",
                      {{"error", parsed.error().to_string()}});
    co_return;
  }
  acp::SessionNotification& n = *parsed;
  // Translated before the notification itself moves into the queue.
  const std::string_view kind = n.update.kind() == acp::SessionUpdate::Kind::Unknown
                                    ? std::string_view(std::get<acp::UnknownUpdate>(n.update.body).session_update)
                                    : acp::session_update_tag(n.update.kind());
  const bool log_frame = frame_log::would_log(frame_log::agent_notify_level("session/update", kind));
  std::string frame_text = log_frame ? frame_log::json_str(n) : std::string();
  auto events = session_notification_to_events(n);

  auto queued = ctx->notifications.try_send(std::move(n));
  if (!queued && queued.error().code == kalvex::ChannelErrc::full) {
    co_await ctx->connection->while_blocked(ctx->notifications.async_send(std::move(queued.error().value)));
  }
  if (ctx->session_loading->load()) co_return;

  if (log_frame) frame_log::log_agent_notify("session/update", frame_text);
  // An agent may write thousands of chunks at once, faster than the stream
  // relay takes them: pace it like the engine. The wait holds the whole
  // connection (answers too), so the prompt's answer, and with it the turn's
  // "finish", still comes after the chunks written before it.
  if (!events.empty() && ctx->pace.behind(ctx->events)) co_await ctx->pace.wait(ctx->events);
  for (auto& event : events) {
    if (ctx->events.send(std::move(event)) == 0) {
      kalvex::log::debug(kConnectionTarget, "Dropping ACP event: no active broadcast receivers",
                         {{"error", "channel closed"}});
    }
  }
}

std::string permission_answer(const std::optional<PermissionDecision>& decision) {
  acp::RequestPermissionResponse answer;
  if (decision && decision->option_id) {
    answer.outcome = acp::PermissionSelected{*decision->option_id};
  } else {
    answer.outcome = acp::PermissionCancelled{};
  }
  return frame_log::json_str(answer);
}

asio::awaitable<rpc::HandlerOutcome> handle_permission_request(std::shared_ptr<PermissionContext> ctx, json params) {
  constexpr std::string_view kMethod = "session/request_permission";
  frame_log::log_agent_request(kMethod, kalvex::dump_json(params));
  auto parsed = kalvex::from_json<acp::RequestPermissionRequest>(std::move(params));
  if (!parsed) {
    co_return std::unexpected(RpcError{kInvalidParamsCode, "Invalid params", json(parsed.error().to_string())});
  }
  auto [reply_tx, reply_rx] = kalvex::OneShot<PermissionDecision>::make();
  PermissionRequest request{std::move(*parsed), std::move(reply_tx)};
  auto queued = ctx->permissions.try_send(std::move(request));
  bool closed = false;
  if (!queued) {
    if (queued.error().code == kalvex::ChannelErrc::full) {
      auto sent = co_await ctx->connection->while_blocked(ctx->permissions.async_send(std::move(queued.error().value)));
      closed = !sent || !*sent;
    } else {
      closed = true;
    }
  }
  if (closed) {
    kalvex::log::warn(kConnectionTarget, "Permission channel closed, cancelling request");
    co_return permission_answer(std::nullopt);
  }
  std::optional<PermissionDecision> decision;
  if (auto r = co_await ctx->connection->while_blocked(reply_rx.async_recv()); r && *r) decision = std::move(**r);
  std::string answer = permission_answer(decision);
  frame_log::log_client_response(kMethod, answer);
  co_return answer;
}

struct ConnectionInputs {
  AcpProtocol::Pipe stdin_pipe;
  AcpProtocol::Pipe stdout_pipe;
  EventSender events;
  NotificationSender notifications;
  PermissionSender permissions;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> session_loading;
  kalvex::OneShotSender<InitResult> init_tx;
  kalvex::OneShotSender<std::shared_ptr<rpc::Outbound>> handoff_tx;
  kalvex::OneShotReceiver<bool> shutdown_rx;
  std::size_t max_frame_bytes;
};

asio::awaitable<void> initialize_step(rpc::Handle handle, std::shared_ptr<PhaseCell> phase,
                                      kalvex::OneShotSender<InitResult> init_tx,
                                      kalvex::OneShotSender<std::shared_ptr<rpc::Outbound>> handoff_tx,
                                      kalvex::OneShotReceiver<bool> shutdown_rx) {
  using namespace asio::experimental::awaitable_operators;
  std::string params = frame_log::json_str(build_initialize_request());
  frame_log::log_client_request("initialize", params);
  phase->set(AcpConnectionPhase::Initializing);
  auto outcome = co_await handle.request("initialize", std::move(params));
  auto result = finish_request<acp::InitializeResponse>("initialize", std::move(outcome));
  if (!result) {
    (void)init_tx.send(std::unexpected(std::move(result.error())));
    co_return;
  }
  (void)init_tx.send(std::move(*result));
  if (!handoff_tx.send(handle.outbound())) co_return;
  phase->set(AcpConnectionPhase::Ready);
  co_await kalvex::serialized(shutdown_rx.async_recv() || kalvex::process_shutdown().async_wait());
  phase->set(AcpConnectionPhase::ShuttingDown);
}

asio::awaitable<void> run_sdk_background(ConnectionInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  auto phase = std::make_shared<PhaseCell>();
  auto connection =
      std::make_shared<rpc::Connection>(ex, std::move(in.stdin_pipe), std::move(in.stdout_pipe), in.max_frame_bytes);
  auto update_ctx = std::make_shared<UpdateContext>(
      connection.get(), std::move(in.notifications), in.session_loading, std::move(in.events));
  connection->on_notification("session/update",
                              [update_ctx](json params) { return handle_session_notification(update_ctx, std::move(params)); });
  auto permission_ctx =
      std::make_shared<PermissionContext>(PermissionContext{connection.get(), std::move(in.permissions)});
  connection->on_request("session/request_permission", [permission_ctx](json params) {
    return handle_permission_request(permission_ctx, std::move(params));
  });

  auto main = initialize_step(connection->handle(), phase, std::move(in.init_tx), std::move(in.handoff_tx),
                              std::move(in.shutdown_rx));
  auto result = co_await connection->run(std::move(main));
  in.connected->store(false);
  const std::string close_phase(to_string(phase->get()));
  if (result) {
    kalvex::log::debug(kConnectionTarget, "ACP SDK connection closed normally", {{"close_phase", close_phase}});
  } else {
    kalvex::log::warn(kConnectionTarget, "ACP SDK connection closed with error",
                      {{"close_phase", close_phase}, {"error", result.error()}});
  }
}

}  // namespace

std::string_view to_string(AcpConnectionPhase phase) {
  switch (phase) {
    case AcpConnectionPhase::Starting: return "Starting";
    case AcpConnectionPhase::Initializing: return "Initializing";
    case AcpConnectionPhase::Ready: return "Ready";
    case AcpConnectionPhase::ShuttingDown: return "ShuttingDown";
  }
  return "Starting";
}

acp::InitializeRequest build_initialize_request() {
  acp::InitializeRequest r;
  r.protocol_version = kProtocolVersion;
  r.client_info = acp::Implementation{std::string(kClientName), std::string(kClientVersion)};
  return r;
}

asio::awaitable<std::expected<AcpProtocol, AcpError>> AcpProtocol::connect(Pipe stdin_pipe, Pipe stdout_pipe,
                                                                           EventSender events,
                                                                           NotificationSender notifications,
                                                                           PermissionSender permissions,
                                                                           AcpSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto session_loading = std::make_shared<std::atomic<bool>>(false);
  auto [init_tx, init_rx] = kalvex::OneShot<InitResult>::make();
  auto [handoff_tx, handoff_rx] = kalvex::OneShot<std::shared_ptr<rpc::Outbound>>::make();
  auto [shutdown_tx, shutdown_rx] = kalvex::OneShot<bool>::make();

  const auto start = std::chrono::steady_clock::now();
  const auto timeout_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings.initialize_timeout).count());
  kalvex::log::info(kFeedbackTarget, "feedback.runtime.acp_initialize_start",
                    {{"diagnostic_event", "feedback.runtime.acp_initialize_start"}, {"timeout_secs", timeout_secs}});

  const auto ex = co_await asio::this_coro::executor;
  ConnectionInputs inputs{std::move(stdin_pipe),    std::move(stdout_pipe), std::move(events),
                          std::move(notifications), std::move(permissions), connected,
                          session_loading,          std::move(init_tx),     std::move(handoff_tx),
                          std::move(shutdown_rx),   settings.max_frame_bytes};
  asio::co_spawn(asio::make_strand(ex), run_sdk_background(std::move(inputs)), asio::detached);

  asio::steady_timer deadline(ex, settings.initialize_timeout);
  auto first = co_await kalvex::serialized(init_rx.async_recv() || deadline.async_wait(asio::use_awaitable));
  kalvex::RecvResult<InitResult> init = first.index() == 0 ? std::move(std::get<0>(first)) : init_rx.try_recv();
  if (!init && init.error().code == kalvex::ChannelErrc::empty) {
    initialize_failed("timeout", start);
    co_return std::unexpected(AcpError::init_timeout(timeout_secs));
  }
  if (!init) {
    initialize_failed("channel_dropped", start);
    co_return std::unexpected(AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"));
  }
  if (!*init) {
    initialize_failed("agent_error", start);
    co_return std::unexpected(std::move(init->error()));
  }
  kalvex::log::info(kFeedbackTarget, "feedback.runtime.acp_initialize_success",
                    {{"diagnostic_event", "feedback.runtime.acp_initialize_success"}, {"elapsed_ms", elapsed_ms(start)}});

  auto handle = co_await handoff_rx.async_recv();
  if (!handle) co_return std::unexpected(AcpError::not_connected());

  AcpProtocol client;
  client.shutdown_tx_.emplace(std::move(shutdown_tx));
  client.connected_ = std::move(connected);
  client.session_loading_ = std::move(session_loading);
  client.init_response_ = std::make_shared<const acp::InitializeResponse>(std::move(**init));
  client.connection_ = std::move(*handle);
  co_return std::move(client);
}

AcpProtocol::AcpProtocol(AcpProtocol&& o) noexcept
    : shutdown_tx_(std::exchange(o.shutdown_tx_, std::nullopt)),
      connected_(std::move(o.connected_)),
      session_loading_(std::move(o.session_loading_)),
      init_response_(std::move(o.init_response_)),
      connection_(std::move(o.connection_)) {}

AcpProtocol& AcpProtocol::operator=(AcpProtocol&& o) noexcept {
  if (this != &o) {
    if (shutdown_tx_) (void)shutdown_tx_->send(true);
    shutdown_tx_ = std::exchange(o.shutdown_tx_, std::nullopt);
    connected_ = std::move(o.connected_);
    session_loading_ = std::move(o.session_loading_);
    init_response_ = std::move(o.init_response_);
    connection_ = std::move(o.connection_);
  }
  return *this;
}

AcpProtocol::~AcpProtocol() {
  // A connection task that has already ended does not mind.
  if (shutdown_tx_) (void)shutdown_tx_->send(true);
}

bool AcpProtocol::connected() const {
  if (!connected_ || !connected_->load() || !connection_) return false;
  // The transport is marked closed before the requests still waiting are
  // failed, and before the connection task clears `connected_`: a caller
  // that has just seen its request fail must not see a live connection.
  std::lock_guard lock(connection_->mu);
  return !connection_->closed;
}

std::expected<void, AcpError> AcpProtocol::ensure_connected() const {
  if (connected()) return {};
  return std::unexpected(AcpError::not_connected());
}

std::optional<acp::InitializeResponse> AcpProtocol::initialize_response() const {
  if (!init_response_) return std::nullopt;
  return *init_response_;
}

std::optional<std::vector<json>> AcpProtocol::auth_methods() const {
  if (!init_response_) return std::nullopt;
  return init_response_->auth_methods;
}

std::optional<acp::AgentCapabilities> AcpProtocol::agent_capabilities() const {
  if (!init_response_) return std::nullopt;
  return init_response_->agent_capabilities;
}

template <class R>
asio::awaitable<std::expected<R, AcpError>> AcpProtocol::request_typed(std::string_view method, std::string params) {
  if (auto ok = ensure_connected(); !ok) co_return std::unexpected(std::move(ok.error()));
  frame_log::log_client_request(method, params);
  const rpc::Handle handle(connection_);
  auto outcome = co_await handle.request(method, std::move(params));
  co_return finish_request<R>(method, std::move(outcome));
}

asio::awaitable<std::expected<json, AcpError>> AcpProtocol::send_request(std::string_view method,
                                                                         std::string params_json) {
  return request_typed<json>(method, std::move(params_json));
}

asio::awaitable<std::expected<acp::NewSessionResponse, AcpError>> AcpProtocol::new_session(
    acp::NewSessionRequest request) {
  return request_typed<acp::NewSessionResponse>("session/new", frame_log::json_str(request));
}

asio::awaitable<std::expected<acp::LoadSessionResponse, AcpError>> AcpProtocol::load_session(
    acp::LoadSessionRequest request) {
  // Cleared as soon as the outcome is known, also when the caller gives up.
  struct Loading {
    std::shared_ptr<std::atomic<bool>> flag;
    explicit Loading(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) { flag->store(true); }
    ~Loading() { flag->store(false); }
  } loading(session_loading_);
  co_return co_await request_typed<acp::LoadSessionResponse>("session/load", frame_log::json_str(request));
}

asio::awaitable<std::expected<acp::PromptResponse, AcpError>> AcpProtocol::prompt(acp::PromptRequest request) {
  return request_typed<acp::PromptResponse>("session/prompt", frame_log::json_str(request));
}

asio::awaitable<std::expected<acp::MetaOnlyResponse, AcpError>> AcpProtocol::set_mode(
    acp::SetSessionModeRequest request) {
  return request_typed<acp::MetaOnlyResponse>("session/set_mode", frame_log::json_str(request));
}

asio::awaitable<std::expected<acp::MetaOnlyResponse, AcpError>> AcpProtocol::set_model(
    acp::SetSessionModelRequest request) {
  return request_typed<acp::MetaOnlyResponse>("session/set_model", frame_log::json_str(request));
}

asio::awaitable<std::expected<acp::SetSessionConfigOptionResponse, AcpError>> AcpProtocol::set_config_option(
    acp::SetSessionConfigOptionRequest request) {
  return request_typed<acp::SetSessionConfigOptionResponse>("session/set_config_option", frame_log::json_str(request));
}

void AcpProtocol::cancel(const acp::CancelNotification& notification) const {
  if (!connected()) return;
  const std::string params = frame_log::json_str(notification);
  frame_log::log_client_notify("session/cancel", params);
  const rpc::Handle handle(connection_);
  (void)handle.notify("session/cancel", params);
}

bool AcpProtocol::close_input() const {
  if (!connection_) return false;
  {
    std::lock_guard lock(connection_->mu);
    if (connection_->input_closed) return false;
    connection_->input_closed = true;
    connection_->closed = true;
  }
  connection_->frames.close();
  return true;
}

}  // namespace kalvexcore_ai_agent::protocol
