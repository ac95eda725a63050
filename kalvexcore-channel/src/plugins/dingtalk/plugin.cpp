#include "kalvexcore-channel/plugins/dingtalk/plugin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "../task_support.hpp"
#include "../../utf8_prefix.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-http/ws_client.hpp"

namespace kalvex::channel::dingtalk {

namespace {

namespace net = boost::asio;
namespace hc = kalvexcore_runtime::http_client;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::seconds;

constexpr std::string_view kDingtalkLog = "kalvexcore_channel::plugins::dingtalk::plugin";
constexpr std::string_view kCardTemplate = "382e4302-551d-4880-bf29-a30acfab2e71.schema";

ChannelError dingtalk_failure(std::string text) {
  return ChannelError(ChannelError::Kind::ConnectionFailed, std::move(text));
}

// A stopped plugin's loop ends; so does the loop of a plugin whose core is
// gone (its queue closed), which would otherwise acknowledge frames nobody reads.
bool dingtalk_over(const DingtalkLoopContext& ctx) {
  return plugins::stopping(*ctx.shutdown) || ctx.message_tx.is_closed();
}

net::awaitable<bool> dingtalk_wait(const DingtalkLoopContext& ctx, seconds d) {
  if (dingtalk_over(ctx)) co_return false;
  net::steady_timer timer(co_await net::this_coro::executor, d);
  auto ticking = timer.async_wait(net::use_awaitable);
  auto stop = ctx.shutdown->async_wait();
  auto process_stop = process_shutdown().async_wait();
  auto closed = ctx.message_tx.async_wait_closed();
  auto race = std::move(ticking) || std::move(stop) || std::move(process_stop) || std::move(closed);
  auto won = co_await serialized(std::move(race));
  co_return won.index() == 0;
}

// "group:<conversation>" or a user ("user:<id>" or the bare id).
struct ChatTarget {
  bool group = false;
  std::string id;
};
ChatTarget chat_target(std::string_view chat_id) {
  if (chat_id.starts_with("group:")) return ChatTarget{true, std::string(chat_id.substr(6))};
  if (chat_id.starts_with("user:")) return ChatTarget{false, std::string(chat_id.substr(5))};
  return ChatTarget{false, std::string(chat_id)};
}

net::awaitable<bool> handle_bot_message(const DingtalkLoopContext& ctx, std::string key, const std::string& data) {
  auto parsed = read_dingtalk<BotMessageCallback>(data);
  if (!parsed) {
    std::string raw = utf8_prefix(data, 200);
    log::warn(kDingtalkLog, "Failed to parse DingTalk bot message",
              {{"error", parsed.error().to_string()}, {"raw", raw}});
    co_return true;
  }
  const auto& m = *parsed;
  log::debug(kDingtalkLog, "DingTalk bot message received",
             {{"msg_id", m.msg_id.value_or("")}, {"sender", m.sender_nick.value_or("")},
              {"msgtype", m.msgtype.value_or("")}});
  const std::string sender = m.sender_staff_id ? *m.sender_staff_id : m.sender_id ? *m.sender_id : "unknown";
  UnifiedIncomingMessage out;
  out.id = m.msg_id.value_or("");
  out.chat_id = m.conversation_type == "2" ? "group:" + m.conversation_id.value_or("") : "user:" + sender;
  out.user = UnifiedUser{sender, m.sender_nick.value_or(""), std::nullopt};
  auto [kind, text] = extract_message_content(m.msgtype.value_or("text"), m);
  out.content.content_type = kind;
  out.content.text = std::move(text);
  out.timestamp = m.create_at ? *m.create_at / 1000 : plugins::unix_seconds();
  out.platform = PluginType::Dingtalk;
  co_return co_await plugins::hand_on(ctx.message_tx, ctx.journal, std::move(key), std::move(out), *ctx.shutdown);
}

net::awaitable<bool> handle_card_press(const DingtalkLoopContext& ctx, std::string key, const std::string& data) {
  auto parsed = read_dingtalk<CardActionCallback>(data);
  if (!parsed) {
    log::warn(kDingtalkLog, "Failed to parse DingTalk card action", {{"error", parsed.error().to_string()}});
    co_return true;
  }
  const std::string user_id = parsed->user_id.value_or("");
  log::debug(kDingtalkLog, "DingTalk card action received", {{"user_id", user_id}});
  std::string callback;
  if (parsed->content) {
    auto content = from_json_text<json>(*parsed->content);
    if (content && content->is_object()) {
      if (auto it = content->find("action"); it != content->end() && it->is_string()) callback = it->get<std::string>();
    }
  }
  auto read = parse_dingtalk_callback(callback);
  if (read && read->action == "system.confirm") {
    auto param = [&](const char* key) {
      if (!read->params) return std::string();
      auto it = read->params->find(key);
      return it == read->params->end() ? std::string() : it->second;
    };
    ConfirmPair pair{param("callId"), param("value")};
    if (!pair.first.empty()) co_await plugins::deliver(ctx.confirm_tx, std::move(pair), *ctx.shutdown);
  }
  UnifiedIncomingMessage out;
  out.id = "card_" + std::to_string(plugins::unix_seconds());
  out.chat_id = parsed->open_conversation_id && !parsed->open_conversation_id->empty()
                    ? "group:" + *parsed->open_conversation_id
                    : "user:" + user_id;
  out.user = UnifiedUser{user_id, user_id, std::nullopt};
  out.content.text = callback;
  out.content.content_type = MessageContentType::Callback;
  if (read) {
    UnifiedAction action;
    action.name = read->action;
    action.category = read->category == "platform" ? ActionCategory::Platform
                      : read->category == "chat"   ? ActionCategory::Chat
                                                   : ActionCategory::System;
    action.params = read->params;
    action.context = ActionContext{user_id, out.chat_id, std::nullopt, PluginType::Dingtalk};
    out.action = std::move(action);
  }
  out.timestamp = plugins::unix_seconds();
  out.platform = PluginType::Dingtalk;
  co_return co_await plugins::hand_on(ctx.message_tx, ctx.journal, std::move(key), std::move(out), *ctx.shutdown);
}

// Success: true when the server closed the connection, false on a stop.
net::awaitable<ChannelResult<bool>> dingtalk_listen(const DingtalkLoopContext& ctx, std::string url) {
  http::WsClientOptions options;
  options.alpn = {"http/1.1"};
  auto connected = co_await http::WsClientConnection::connect(std::move(url), options);
  if (!connected) {
    const auto& e = connected.error();
    co_return std::unexpected(
        dingtalk_failure("DingTalk WS connect failed: " + (e.timed_out ? std::string("timed out") : e.text)));
  }
  http::WsClientConnection ws = std::move(*connected);
  log::info(kDingtalkLog, "DingTalk WebSocket Stream connected");
  for (;;) {
    if (dingtalk_over(ctx)) {
      log::debug(kDingtalkLog, "DingTalk WS shutdown during listen");
      co_return false;
    }
    // Races wait for a message without taking it, so none is lost to a
    // branch that wins at the same moment; the message is taken here.
    std::optional<http::WsMessage> taken = ws.try_receive();
    if (!taken) {
      auto ready = ws.wait_ready();
      auto stop = ctx.shutdown->async_wait();
      auto process_stop = process_shutdown().async_wait();
      auto closed = ctx.message_tx.async_wait_closed();
      auto race = std::move(ready) || std::move(stop) || std::move(process_stop) || std::move(closed);
      auto won = co_await serialized(std::move(race));
      if (won.index() != 0) {
        log::debug(kDingtalkLog, "DingTalk WS shutdown during listen");
        co_return false;
      }
      continue;
    }
    http::WsMessage msg = std::move(*taken);
    switch (msg.kind) {
      case http::WsMessage::Kind::close:
        log::debug(kDingtalkLog, "DingTalk WS received close frame");
        co_return true;
      case http::WsMessage::Kind::error:
        if (msg.data.empty()) co_return std::unexpected(dingtalk_failure("DingTalk WS stream ended unexpectedly"));
        co_return std::unexpected(dingtalk_failure("DingTalk WS read error: " + msg.data));
      case http::WsMessage::Kind::binary:
        continue;
      case http::WsMessage::Kind::text:
        break;
    }
    auto ack = co_await handle_stream_frame(ctx, std::move(msg.data));
    if (ack) {
      std::string text = to_json_text(*ack);
      if (!co_await ws.send_text(std::move(text)))
        log::warn(kDingtalkLog, "Failed to send DingTalk stream ack", {{"error", "the connection is closed"}});
    }
  }
}

}  // namespace

net::awaitable<std::optional<StreamAck>> handle_stream_frame(const DingtalkLoopContext& ctx, std::string text) {
  auto frame = read_dingtalk<StreamFrame>(text);
  if (!frame) {
    log::warn(kDingtalkLog, "Failed to parse DingTalk stream frame", {{"error", frame.error().to_string()}});
    co_return std::nullopt;
  }
  const StreamHeaders& headers = frame->headers;
  std::string message_id = headers.message_id.value_or("");
  const std::string topic = headers.topic.value_or("");
  if (frame->type == "EVENT") co_return build_ack(std::move(message_id));
  if (frame->type == "SYSTEM") {
    if (topic == "ping") {
      log::debug(kDingtalkLog, "DingTalk system ping received, sending pong");
      StreamAck pong = build_ack(std::move(message_id));
      pong.data = frame->data.value_or("{}");
      co_return pong;
    }
    if (frame->data) {
      if (auto event = read_dingtalk<SystemEvent>(*frame->data)) {
        json code = event->code ? json(*event->code) : json(nullptr);
        log::debug(kDingtalkLog, "DingTalk system event",
                   {{"code", code}, {"message", event->message.value_or("")}, {"topic", topic}});
      }
    }
    co_return std::nullopt;
  }
  if (frame->type == "CALLBACK") {
    const std::string data = frame->data.value_or("");
    // Acknowledged once kept (or queued): an update that could not be kept
    // is left for the platform to send again.
    bool kept = true;
    if (topic == "/v1.0/im/bot/messages/get") {
      kept = co_await handle_bot_message(ctx, message_id, data);
    } else if (topic == "/v1.0/card/instances/callback") {
      kept = co_await handle_card_press(ctx, message_id, data);
    } else {
      log::debug(kDingtalkLog, "DingTalk unhandled callback topic", {{"topic", topic}});
    }
    if (!kept) co_return std::nullopt;
    co_return build_ack(std::move(message_id));
  }
  log::debug(kDingtalkLog, "DingTalk unhandled stream frame type", {{"frame_type", frame->type}});
  co_return std::nullopt;
}

namespace {

// One round of the stream: the registration, then the connection.
net::awaitable<plugins::StreamRound> dingtalk_stream_round(const DingtalkLoopContext& ctx) {
  using plugins::StreamRound;
  auto registered = co_await ctx.api->register_stream();
  if (!registered) co_return StreamRound::failed_setup(registered.error().to_string());
  log::info(kDingtalkLog, "DingTalk stream registered successfully", {{"endpoint", registered->first}});
  // The ticket is a one-time credential: the log shows the endpoint only.
  log::info(kDingtalkLog, "Connecting to DingTalk WebSocket Stream", {{"url", registered->first + "?ticket=***"}});
  auto listened = co_await dingtalk_listen(ctx, registered->first + "?ticket=" + registered->second);
  if (!listened) co_return StreamRound::failed_connection(listened.error().to_string());
  co_return StreamRound{*listened ? StreamRound::End::closed_by_server : StreamRound::End::stopped, {}};
}

}  // namespace

net::awaitable<void> ws_stream_loop(DingtalkLoopContext ctx) {
  auto shared = std::make_shared<DingtalkLoopContext>(std::move(ctx));
  plugins::ReconnectLoop loop;
  loop.target = kDingtalkLog;
  loop.platform = "DingTalk";
  loop.setup_failed = "DingTalk stream registration failed";
  loop.server_closed = "DingTalk stream closed by the server";
  loop.over = [shared] { return dingtalk_over(*shared); };
  loop.round = [shared]() { return dingtalk_stream_round(*shared); };
  loop.wait = [shared](seconds wait) -> net::awaitable<bool> {
    if (shared->backoff_wait) co_return co_await shared->backoff_wait(wait);
    co_return co_await dingtalk_wait(*shared, wait);
  };
  loop.live = shared->live;
  co_await plugins::reconnect_loop(std::move(loop));
}

// ---- the plugin

namespace {

json card_params(std::string flow_status, std::string content) {
  return json{{"flowStatus", std::move(flow_status)},
              {"msgContent", std::move(content)},
              {"staticMsgContent", ""},
              {"sys_full_json_obj", R"({"order":["msgContent"]})"}};
}

net::awaitable<ChannelResult<std::string>> send_via_ai_card(DingtalkApi& api, const std::string& chat_id) {
  const ChatTarget target = chat_target(chat_id);
  const std::string card_id = generate_out_track_id();
  CreateCardInstanceRequest create;
  create.card_template_id = std::string(kCardTemplate);
  create.out_track_id = card_id;
  create.callback_type = "STREAM";
  create.card_data.card_param_map = json::object();
  create.im_group_open_space_model = SpaceModel{true};
  create.im_robot_open_space_model = SpaceModel{true};
  auto created = co_await api.create_card_instance(std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  DeliverCardRequest deliver;
  deliver.out_track_id = card_id;
  deliver.user_id_type = 1;
  if (target.group) {
    deliver.open_space_id = "dtv1.card//IM_GROUP." + target.id;
    deliver.im_group_open_deliver_model = ImGroupDeliverModel{api.app_key()};
  } else {
    deliver.open_space_id = "dtv1.card//IM_ROBOT." + target.id;
    deliver.im_robot_open_deliver_model = ImRobotDeliverModel{"IM_ROBOT"};
  }
  auto delivered = co_await api.deliver_card(std::move(deliver));
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  UpdateCardRequest update;
  update.out_track_id = card_id;
  update.card_data.card_param_map = card_params("2", "");
  auto updated = co_await api.update_card(std::move(update));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  log::debug(kDingtalkLog, "DingTalk AI Card delivered", {{"card_id", card_id}});
  co_return card_id;
}

net::awaitable<ChannelResult<std::string>> send_via_open_api(DingtalkApi& api, const std::string& chat_id,
                                                             const std::string& text) {
  const ChatTarget target = chat_target(chat_id);
  SendRobotMessageRequest request;
  request.msg_param = R"({"text":)" + to_json_text(text) + R"(,"title":"Message"})";
  request.robot_code = api.app_key();
  if (target.group) {
    request.open_conversation_id = target.id;
  } else {
    request.user_ids = std::vector<std::string>{target.id};
  }
  auto sent = co_await api.send_robot_message(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->process_query_key) co_return *sent->process_query_key;
  co_return "dt_msg_" + std::to_string(plugins::unix_seconds());
}

}  // namespace

net::awaitable<ChannelResult<>> DingtalkPlugin::initialize(PluginConfig config, PluginCallbacks callbacks) {
  live_->status = PluginStatus::Initializing;
  const auto& creds = config.credentials;
  if (!creds.client_id || creds.client_id->empty())
    co_return fail(ChannelError(ChannelError::Kind::InvalidConfig, "Missing DingTalk client_id"),
                   "Missing DingTalk client_id");
  if (!creds.client_secret || creds.client_secret->empty())
    co_return fail(ChannelError(ChannelError::Kind::InvalidConfig, "Missing DingTalk client_secret"),
                   "Missing DingTalk client_secret");
  hc::ClientSettings settings;
  settings.timeout = seconds(30);
  auto api = std::make_shared<DingtalkApi>(hc::AsyncHttpClient(settings), *creds.client_id, *creds.client_secret);
  auto token = co_await api->get_token();
  if (!token) co_return fail(token.error(), "Credential validation failed: " + token.error().to_string());
  auto robot = co_await api->get_bot_info();
  if (!robot) co_return fail(robot.error(), "Credential validation failed: " + robot.error().to_string());
  bot_info_ = BotInfo{robot->robot_user_id.value_or(""), robot->nick.value_or(""), std::nullopt};
  log::info(kDingtalkLog, "DingTalk bot initialized",
            {{"bot_name", robot->nick.value_or("")}, {"bot_id", robot->robot_user_id.value_or("")}});
  // The stream of an earlier initialize belongs to the credentials being replaced.
  end_tasks();
  shutdown_ = std::make_shared<ShutdownSignal>();
  // Its updates are kept under keys that name the bot: another bot of the
  // platform (a new token) has update ids of its own.
  if (callbacks.journal) callbacks.journal = callbacks.journal->for_bot(PluginType::Dingtalk, *creds.client_id);
  DingtalkLoopContext ctx{api,   std::move(callbacks.message_tx), std::move(callbacks.confirm_tx), shutdown_,
                          live_, backoff_wait_,                    std::move(callbacks.journal)};
  const auto executor = co_await net::this_coro::executor;
  plugins::spawn_reporting(executor, ws_stream_loop(std::move(ctx)), stream_done_, kDingtalkLog, "stream");
  api_ = std::move(api);
  live_->status = PluginStatus::Ready;
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> DingtalkPlugin::start() {
  live_->status = PluginStatus::Running;
  log::info(kDingtalkLog, "DingTalk plugin started");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<>> DingtalkPlugin::stop() {
  live_->status = PluginStatus::Stopping;
  end_tasks();
  co_await plugins::wait_done(stream_done_, seconds(5));
  api_.reset();
  live_->status = PluginStatus::Stopped;
  log::info(kDingtalkLog, "DingTalk plugin stopped");
  co_return ChannelResult<>{};
}

net::awaitable<ChannelResult<std::string>> DingtalkPlugin::send_message(std::string chat_id,
                                                                        UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "Plugin not initialized"));
  const std::string text = truncate_message(message.text.value_or(""));
  if (!message.buttons) {
    auto card = co_await send_via_ai_card(*api, chat_id);
    if (card) co_return std::move(*card);
    log::warn(kDingtalkLog, "AI Card send failed, falling back to Open API", {{"error", card.error().to_string()}});
  }
  co_return co_await send_via_open_api(*api, chat_id, text);
}

net::awaitable<ChannelResult<>> DingtalkPlugin::edit_message(std::string chat_id, std::string message_id,
                                                             UnifiedOutgoingMessage message) {
  auto api = api_;
  if (!api) co_return std::unexpected(ChannelError(ChannelError::Kind::PlatformApi, "Plugin not initialized"));
  const std::string text = truncate_message(message.text.value_or(""));
  const bool finalize = message.buttons.has_value();
  // A robot message cannot be edited: an edit of one would "succeed" and the
  // answer never show. Its interim states are skipped; the final text goes
  // as a new robot message.
  if (!is_out_track_id(message_id)) {
    if (!finalize) co_return ChannelResult<>{};
    auto sent = co_await send_via_open_api(*api, chat_id, text);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return ChannelResult<>{};
  }
  StreamingWriteRequest write;
  write.out_track_id = message_id;
  write.content = text;
  write.is_finalize = finalize;
  write.guid = generate_guid();
  auto written = co_await api->streaming_write(std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!finalize) co_return ChannelResult<>{};
  json params = card_params("3", text);
  json actions = json::array();
  for (const auto& row : *message.buttons)
    for (const auto& button : row)
      actions.push_back(json{{"action", format_dingtalk_callback(button.action, button.params)}, {"label", button.label}});
  if (!actions.empty()) params["actions"] = std::move(actions);
  UpdateCardRequest update;
  update.out_track_id = std::move(message_id);
  update.card_data.card_param_map = std::move(params);
  auto updated = co_await api->update_card(std::move(update));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return ChannelResult<>{};
}

}  // namespace kalvex::channel::dingtalk
