// The channel road's cost over a plain send: 200 messages of a paired chat
// user, each from the core's inbound queue through the orchestrator, the
// action executor, the session and message services, the conversation's
// turn and the stream relay to the fake plugin's final edit, against 200
// send_message calls on the same conversation, each subscribed first and
// awaited to the turn's "finish", in the same run. The engine answers from a
// local chat completions stream of 20 deltas. Messages go one at a time (a
// conversation runs one turn), and the wait for the conversation to be idle
// again is not timed on either side. Reports the mean per message of each
// and their ratio (goal: road <= 1.5x send).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "kalvexcore-channel/manager.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-channel/services.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_channels.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore/app/services.hpp"
#include "support/node_peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace ch = kalvex::channel;
using Clock = std::chrono::steady_clock;
using K = kalvexcore_ai_agent::protocol::AgentStreamEventKind;

constexpr int kMessages = 200;
constexpr const char* kUser = "system_default_user";

template <class T>
T await_on(net::thread_pool& pool, net::awaitable<T> aw) {
  return net::co_spawn(pool, std::move(aw), net::use_future).get();
}

void sqlite(const fs::path& db, const std::string& sql) {
  const fs::path script = db.parent_path() / "rows.sql";
  std::ofstream(script) << sql << "\n";
  const std::string cmd = "sqlite3 -cmd '.timeout 5000' '" + db.string() + "' < '" + script.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 failed");
}

// Counts the final edits (the ones with the reply buttons) the relay makes.
struct Finals {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::string last_text;
  void add(std::string text) {
    {
      std::lock_guard lock(mu);
      ++count;
      last_text = std::move(text);
    }
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

class BenchPlugin final : public ch::ChannelPlugin {
 public:
  explicit BenchPlugin(std::shared_ptr<Finals> finals) : finals_(std::move(finals)) {}
  net::awaitable<ch::ChannelResult<>> initialize(ch::PluginConfig, ch::PluginCallbacks) override {
    status_ = ch::PluginStatus::Ready;
    co_return ch::ChannelResult<>{};
  }
  net::awaitable<ch::ChannelResult<>> start() override {
    status_ = ch::PluginStatus::Running;
    co_return ch::ChannelResult<>{};
  }
  net::awaitable<ch::ChannelResult<>> stop() override {
    status_ = ch::PluginStatus::Stopped;
    co_return ch::ChannelResult<>{};
  }
  net::awaitable<ch::ChannelResult<std::string>> send_message(std::string, ch::UnifiedOutgoingMessage) override {
    co_return "m" + std::to_string(++sent_);
  }
  net::awaitable<ch::ChannelResult<>> edit_message(std::string, std::string, ch::UnifiedOutgoingMessage m) override {
    if (m.buttons && !m.buttons->empty()) finals_->add(m.text.value_or(""));
    co_return ch::ChannelResult<>{};
  }
  std::optional<ch::BotInfo> bot_info() const override { return std::nullopt; }
  ch::PluginType plugin_type() const override { return ch::PluginType::Telegram; }
  ch::PluginStatus status() const override { return status_.load(); }
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::shared_ptr<Finals> finals_;
  std::atomic<ch::PluginStatus> status_{ch::PluginStatus::Created};
  std::atomic<int> sent_{0};
};

// Until the conversation takes a new message (the end of a turn is released
// just after its "finish").
void wait_idle(net::thread_pool& pool, kalvexcore_conversation::ConversationService& conversations,
               const std::string& id) {
  for (int i = 0; i < 5000; ++i) {
    const auto summary = await_on(pool, conversations.runtime_summary_for(id));
    if (!summary.is_processing && summary.can_send_message) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  throw std::runtime_error("the conversation stayed busy");
}

// One plain send: subscribed first, awaited to "finish".
net::awaitable<bool> send_and_finish(std::shared_ptr<kalvexcore_conversation::ConversationService> conversations,
                                     std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks, std::string id,
                                     int n) {
  auto task = tasks->get_task(id);
  if (!task) co_return false;
  auto rx = task->subscribe();
  kalvex::api::SendMessageRequest request;
  request.content = "hello " + std::to_string(n);
  auto sent = co_await conversations->send_message(kUser, id, std::move(request), tasks);
  if (!sent) co_return false;
  for (;;) {
    auto ev = co_await rx.async_recv();
    if (!ev) {
      if (ev.error().code == kalvex::ChannelErrc::lagged) continue;
      co_return false;
    }
    if (ev->kind() == K::Finish) co_return true;
    if (ev->kind() == K::Error) co_return false;
  }
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level l, std::string_view) { return l >= kalvex::log::Level::error; });
  ::setenv("SHELL", "sh", 1);
  const fs::path scratch = fs::temp_directory_path() / ("channel-road-bench-" + std::to_string(::getpid()));
  const fs::path data = scratch / "data";
  const fs::path workspace = scratch / "workspace";
  fs::create_directories(data);
  fs::create_directories(workspace);
  ::setenv("HOME", scratch.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / ".config").c_str(), 1);
  ::setenv("KALVEX_MEMORY_DIR", (scratch / "memory").c_str(), 1);
  int status = 0;
  {
    kalvex_test::NodePeer vendor(KALVEX_STREAM_SERVER, {"20"});
    net::thread_pool pool(4);
    auto database = kalvex::db::init_database_staged_with_options_blocking(data / "kalvex-backend.db", false);
    if (!database) throw std::runtime_error("database start-up failed");
    kalvex::app::AppConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.data_dir = data;
    config.work_dir = scratch;
    config.app_version = "bench";
    config.local = true;
    auto built = await_on(pool, kalvex::app::AppServices::from_config(config, *database));
    if (!built) throw std::runtime_error("services: " + built.error().text);
    auto services = std::make_unique<kalvex::app::AppServices>(std::move(*built));
    const fs::path db_file = data / "kalvex-backend.db";

    // The engine's provider (its key sealed as the server seals it) and one conversation on it.
    auto sealed = kalvex::crypto::encrypt_string("bench-key", services->stored_secret_key);
    if (!sealed) throw std::runtime_error("sealing failed");
    sqlite(db_file, "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, "
                    "created_at, updated_at) VALUES ('p1', 'openai', 'p1', '" + vendor.base() + "/v1', '" + *sealed +
                        "', '[\"m\"]', 1, 1, 1);");
    kalvex::api::CreateConversationRequest create;
    create.type = kalvex::AgentType::Kalvexng;
    create.name = "bench";
    create.model = kalvex::ProviderWithModel{"p1", "m", std::nullopt};
    create.extra = kalvex::json{{"workspace", workspace.string()}, {"session_mode", "yolo"}};
    auto created = await_on(pool, services->conversation_service->create(kUser, std::move(create)));
    if (!created) throw std::runtime_error("conversation: " + created.error().to_string());
    const std::string conversation = created->id;

    // The road as the program builds it, with the bench plugin as Telegram's,
    // and a paired user whose chat session is bound to that conversation.
    auto repository = std::make_shared<kalvex::db::SqliteChannelRepository>(services->db);
    auto [message_tx, message_rx] = kalvex::Mpsc<ch::UnifiedIncomingMessage>::make(ch::kChannelQueueCapacity);
    auto [confirm_tx, confirm_rx] = kalvex::Mpsc<ch::ConfirmPair>::make(ch::kChannelQueueCapacity);
    ch::CredentialKey key{};
    std::copy(services->stored_secret_key.begin(), services->stored_secret_key.end(), key.begin());
    auto inbound = message_tx;
    auto manager = std::make_shared<ch::ChannelManager>(repository, services->event_bus, key, std::move(message_tx),
                                                        std::move(confirm_tx));
    auto pairing = std::make_shared<ch::PairingService>(repository, services->event_bus);
    auto sessions = std::make_shared<ch::SessionManager>(repository);
    auto settings = kalvex::app::build_channel_settings_service(*services);
    auto actions = std::make_shared<ch::ActionExecutor>(pairing, sessions, settings);
    auto messages = std::make_shared<ch::ChannelMessageService>(kUser, services->conversation_service,
                                                                services->worker_task_manager, settings);
    auto orchestrator =
        std::make_shared<ch::ChannelOrchestrator>(actions, ch::agent_dispatch_for(messages), sessions, manager);
    auto finals = std::make_shared<Finals>();
    ch::PluginFactory factory = [finals](ch::PluginType) -> std::unique_ptr<ch::ChannelPlugin> {
      return std::make_unique<BenchPlugin>(finals);
    };
    auto enabled = await_on(pool, manager->enable_plugin("telegram", kalvex::json::parse(R"({"credentials":{"token":"t"}})"), factory));
    if (!enabled) throw std::runtime_error("enable: " + enabled.error().to_string());
    sqlite(db_file, "INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) VALUES "
                    "('u1', 'tg1', 'telegram', 1); INSERT INTO assistant_sessions (id, user_id, agent_type, "
                    "conversation_id, chat_id, created_at, last_activity) VALUES ('s1', 'u1', 'kalvexng', '" +
                        conversation + "', 'chat1', 1, 1);");
    kalvex::ShutdownSignal stop_road;
    net::co_spawn(pool, ch::ChannelOrchestrator::run(orchestrator, std::move(message_rx), std::move(confirm_rx), stop_road),
                  net::detached);

    // The agent is built before either side's clock starts.
    if (!await_on(pool, services->conversation_service->warmup(services->worker_task_manager, kUser, conversation)))
      throw std::runtime_error("warmup failed");

    double road_total = 0, send_total = 0;
    int road_done = 0, send_done = 0;
    // Alternating halves, so neither side gets the warmer half of the run.
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kMessages / 2; ++i) {
        ch::UnifiedIncomingMessage m;
        m.id = "in" + std::to_string(road_done);
        m.chat_id = "chat1";
        m.user = ch::UnifiedUser{"tg1", "Ann", std::nullopt};
        m.content.text = "hello " + std::to_string(road_done);
        m.platform = ch::PluginType::Telegram;
        const auto start = Clock::now();
        if (!inbound.try_send(std::move(m))) throw std::runtime_error("the queue refused");
        if (!finals->wait_for(road_done + 1)) throw std::runtime_error("no final edit");
        road_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++road_done;
        wait_idle(pool, *services->conversation_service, conversation);
      }
      for (int i = 0; i < kMessages / 2; ++i) {
        const auto start = Clock::now();
        const bool ok = await_on(pool, send_and_finish(services->conversation_service, services->worker_task_manager,
                                                       conversation, send_done));
        if (!ok) throw std::runtime_error("a send did not finish");
        send_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++send_done;
        wait_idle(pool, *services->conversation_service, conversation);
      }
    }
    if (finals->last_text.find("tok19") == std::string::npos) {
      std::fprintf(stderr, "the last final edit lacks the answer: %s\n", finals->last_text.c_str());
      status = 1;
    }
    const double road = road_total / road_done, send = send_total / send_done;
    std::printf("channel road: %d messages, %.3f ms each; send_message to finish: %d, %.3f ms each; ratio %.3f\n",
                road_done, road, send_done, send, road / send);
    stop_road.trigger();
    await_on(pool, manager->stop_all());
    services.reset();
    pool.join();
  }
  fs::remove_all(scratch);
  return status;
}
