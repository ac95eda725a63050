#pragma once
// AcpProtocol: the client end of the Agent Client Protocol toward one agent
// process. connect() starts the connection task over the process's standard
// streams, performs "initialize" (within the initialize limit) and hands back
// a client; the session requests and "session/cancel" go through it.
// Destroying the client ends its connection task.
//
// Incoming "session/update" notifications become stream events on the given
// broadcast, and a copy of each goes to the notification queue; incoming
// "session/request_permission" requests go to the permission queue and wait
// there, without a time limit, for a decision.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-ai-agent/protocol/error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"

namespace kalvexcore_ai_agent::protocol {

namespace rpc {
struct Outbound;
}

// Queue sizes of an ACP agent; the probes use smaller ones.
inline constexpr std::size_t kNotificationQueueCapacity = 256;
inline constexpr std::size_t kPermissionQueueCapacity = 32;

inline constexpr std::string_view kClientName = "Kalvex";
inline constexpr std::string_view kClientVersion = "0.1.49";
inline constexpr std::uint16_t kProtocolVersion = 1;

struct AcpSettings {
  // How long connect() waits for the answer to "initialize".
  std::chrono::milliseconds initialize_timeout{std::chrono::seconds(30)};
  // A line longer than this ends the connection. Lines of many MiB (Base64
  // images) are normal; the bound only stops an agent that never ends one.
  std::size_t max_frame_bytes = 512u * 1024 * 1024;
};

// The user's answer to a permission request: an option id, or cancelled.
struct PermissionDecision {
  std::optional<std::string> option_id;  // none: cancelled
  static PermissionDecision selected(std::string option_id) { return {std::move(option_id)}; }
  static PermissionDecision cancelled() { return {}; }
  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

// One request on the permission queue. Dropping `reply` unanswered counts as
// cancelled.
struct PermissionRequest {
  acp::RequestPermissionRequest request;
  kalvex::OneShotSender<PermissionDecision> reply;
};

using NotificationSender = kalvex::MpscSender<acp::SessionNotification>;
using NotificationReceiver = kalvex::MpscReceiver<acp::SessionNotification>;
using PermissionSender = kalvex::MpscSender<PermissionRequest>;
using PermissionReceiver = kalvex::MpscReceiver<PermissionRequest>;

enum class AcpConnectionPhase { Starting, Initializing, Ready, ShuttingDown };
std::string_view to_string(AcpConnectionPhase phase);

// The "initialize" parameters: protocol version 1, no file-system or
// terminal capabilities, client "Kalvex".
acp::InitializeRequest build_initialize_request();

class AcpProtocol {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  static boost::asio::awaitable<std::expected<AcpProtocol, AcpError>> connect(Pipe stdin_pipe, Pipe stdout_pipe,
                                                                              EventSender events,
                                                                              NotificationSender notifications,
                                                                              PermissionSender permissions,
                                                                              AcpSettings settings = {});

  AcpProtocol(AcpProtocol&&) noexcept;
  AcpProtocol& operator=(AcpProtocol&&) noexcept;
  // Tells the connection task to shut down.
  ~AcpProtocol();

  bool connected() const;
  std::expected<void, AcpError> ensure_connected() const;

  // What the agent answered to "initialize"; kept after the connection ends.
  std::optional<acp::InitializeResponse> initialize_response() const;
  std::optional<std::vector<kalvex::json>> auth_methods() const;
  std::optional<acp::AgentCapabilities> agent_capabilities() const;

  // The session requests: no time limit; NotConnected once the connection
  // has ended; agent errors converted by AcpError::from_sdk.
  boost::asio::awaitable<std::expected<acp::NewSessionResponse, AcpError>> new_session(acp::NewSessionRequest request);
  // While it is outstanding, incoming updates (the replayed history) reach
  // the notification queue but become no stream events.
  boost::asio::awaitable<std::expected<acp::LoadSessionResponse, AcpError>> load_session(
      acp::LoadSessionRequest request);
  boost::asio::awaitable<std::expected<acp::PromptResponse, AcpError>> prompt(acp::PromptRequest request);
  boost::asio::awaitable<std::expected<acp::MetaOnlyResponse, AcpError>> set_mode(acp::SetSessionModeRequest request);
  boost::asio::awaitable<std::expected<acp::MetaOnlyResponse, AcpError>> set_model(
      acp::SetSessionModelRequest request);
  boost::asio::awaitable<std::expected<acp::SetSessionConfigOptionResponse, AcpError>> set_config_option(
      acp::SetSessionConfigOptionRequest request);
  // The "session/cancel" notification; does nothing once disconnected.
  void cancel(const acp::CancelNotification& notification) const;
  // Closes the agent's standard input once the frames queued before are
  // written, so the agent reads end of file; the client counts as
  // disconnected from then on. True when this call closed it.
  bool close_input() const;

  // The generic request: the agent's raw result for `method`.
  boost::asio::awaitable<std::expected<kalvex::json, AcpError>> send_request(std::string_view method,
                                                                             std::string params_json);

 private:
  AcpProtocol() = default;
  template <class R>
  boost::asio::awaitable<std::expected<R, AcpError>> request_typed(std::string_view method, std::string params_json);

  std::optional<kalvex::OneShotSender<bool>> shutdown_tx_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<std::atomic<bool>> session_loading_;
  std::shared_ptr<const acp::InitializeResponse> init_response_;
  std::shared_ptr<rpc::Outbound> connection_;
};

}  // namespace kalvexcore_ai_agent::protocol
