#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using kalvex::db::IAcpSessionRepository;

namespace {

constexpr std::string_view kSyncTarget = "kalvexcore_ai_agent::manager::acp::session_sync";

class SteadySleeper final : public SyncClock::Sleeper {
 public:
  explicit SteadySleeper(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  asio::awaitable<bool> wait_until(SyncClock::time_point at) override {
    if (cancelled_) co_return false;
    timer_.expires_at(at);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !cancelled_ && !ec;
  }
  void cancel() override {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

class SteadySyncClock final : public SyncClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Sleeper> make_sleeper(asio::any_io_executor ex) override {
    return std::make_unique<SteadySleeper>(std::move(ex));
  }
};

std::string config_map_text(const ConfigValues& values) {
  kalvex::json object = kalvex::json::object();
  for (const auto& [k, v] : values) object[k] = v;
  return object.dump();
}

}  // namespace

std::shared_ptr<SyncClock> steady_sync_clock() { return std::make_shared<SteadySyncClock>(); }

bool PendingUpdate::merge_from_domain_event(const AcpSessionEvent& event) {
  using E = AcpSessionEvent;
  if (const auto* e = std::get_if<E::ModeChanged>(&event.change)) {
    mode = kalvex::Patch<std::string>::set(e->mode_id);
  } else if (const auto* e2 = std::get_if<E::ModelChanged>(&event.change)) {
    model = kalvex::Patch<std::string>::set(e2->model_id);
  } else if (const auto* e3 = std::get_if<E::ObservedConfigChanged>(&event.change)) {
    config_selections = kalvex::Patch<std::string>::set(config_map_text(e3->values));
  } else if (const auto* e4 = std::get_if<E::ContextUsageChanged>(&event.change)) {
    context_usage = kalvex::Patch<std::string>::set(e4->usage_json);
  } else {
    return false;
  }
  return true;
}

// One attached agent: a reader that takes the agent's events in order and a
// flusher that writes the batch once the quiet period after the last change
// has passed. Both run on one strand; database calls take `db_mu` so they
// happen one at a time.
struct AcpSessionSyncService::Consumer : std::enable_shared_from_this<Consumer> {
  Consumer(std::string id, SessionEventReceiver events, std::shared_ptr<IAcpSessionRepository> r,
           SessionSyncSettings s, asio::strand<asio::any_io_executor> st)
      : conversation_id(std::move(id)),
        rx(std::move(events)),
        repo(std::move(r)),
        settings(std::move(s)),
        strand(std::move(st)),
        sleeper(settings.clock->make_sleeper(strand)),
        wake(kalvex::Mpsc<bool>::make(1)) {}

  std::string conversation_id;
  SessionEventReceiver rx;
  std::shared_ptr<IAcpSessionRepository> repo;
  SessionSyncSettings settings;
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<SyncClock::Sleeper> sleeper;
  std::pair<kalvex::MpscSender<bool>, kalvex::MpscReceiver<bool>> wake;
  kalvexcore_runtime::AsyncMutex db_mu;
  PendingUpdate pending;
  std::optional<SyncClock::time_point> deadline;
  bool closed = false;
  std::atomic<bool> aborted{false};

  // Ends the consumer from any thread: with `abort`, what is pending is lost.
  void stop(bool abort) {
    if (abort) aborted = true;
    rx.close();
    asio::post(strand, [self = shared_from_this()] { self->sleeper->cancel(); });
  }
};

AcpSessionSyncService::AcpSessionSyncService(std::shared_ptr<IAcpSessionRepository> repo,
                                             SessionSyncSettings settings)
    : repo_(std::move(repo)), settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = steady_sync_clock();
}

std::shared_ptr<AcpSessionSyncService> AcpSessionSyncService::create(std::shared_ptr<IAcpSessionRepository> repo,
                                                                     SessionSyncSettings settings) {
  std::shared_ptr<AcpSessionSyncService> service(new AcpSessionSyncService(std::move(repo), std::move(settings)));
  // At shutdown every consumer writes what it holds and ends.
  std::weak_ptr<AcpSessionSyncService> weak = service;
  service->on_shutdown_.emplace(kalvex::process_shutdown().stop_token(), std::function<void()>([weak] {
                                  if (auto s = weak.lock()) s->close_all();
                                }));
  return service;
}

AcpSessionSyncService::~AcpSessionSyncService() {
  on_shutdown_.reset();
  close_all();
}

void AcpSessionSyncService::close_all() {
  std::lock_guard lock(consumers_mu_);
  for (auto& [id, c] : consumers_) c->stop(false);
}

asio::awaitable<void> AcpSessionSyncService::attach(std::string conversation_id, SessionEventReceiver events) {
  auto ex = co_await asio::this_coro::executor;
  auto consumer = std::make_shared<Consumer>(conversation_id, std::move(events), repo_, settings_,
                                             asio::make_strand(ex));
  asio::co_spawn(consumer->strand, reader(consumer), asio::detached);
  asio::co_spawn(consumer->strand, flusher(consumer), asio::detached);
  auto held = co_await table_mu_.lock();
  std::shared_ptr<Consumer> previous;
  {
    std::lock_guard lock(consumers_mu_);
    auto& slot = consumers_[conversation_id];
    previous = std::exchange(slot, consumer);
  }
  if (previous) previous->stop(true);
  if (kalvex::process_shutdown().triggered()) consumer->stop(false);
}

asio::awaitable<void> AcpSessionSyncService::flush(IAcpSessionRepository& repo, const std::string& conversation_id,
                                                   PendingUpdate& pending) {
  if (pending.untouched()) co_return;
  PendingUpdate batch = std::exchange(pending, PendingUpdate{});
  kalvex::db::RuntimeStateUpdate update{std::move(batch.mode), std::move(batch.model),
                                        std::move(batch.config_selections), std::move(batch.context_usage)};
  auto saved = co_await repo.save_runtime_state(conversation_id, std::move(update));
  if (!saved) {
    kalvex::log::warn(kSyncTarget, "session sync: save_runtime_state failed",
                      {{"conversation_id", conversation_id}, {"error", saved.error().message()}});
  } else if (!*saved) {
    kalvex::log::debug(kSyncTarget, "session sync: acp_session row missing; update dropped",
                       {{"conversation_id", conversation_id}});
  }
}

asio::awaitable<void> AcpSessionSyncService::reader(std::shared_ptr<Consumer> c) {
  while (true) {
    auto next = co_await c->rx.async_recv();
    if (c->aborted) break;
    if (!next) {
      {
        auto held = co_await c->db_mu.lock();
        if (!c->aborted) co_await flush(*c->repo, c->conversation_id, c->pending);
      }
      kalvex::log::debug(kSyncTarget, "session-sync domain consumer exiting", {{"conversation_id", c->conversation_id}});
      break;
    }
    if (const auto* id = std::get_if<AcpSessionEvent::SessionIdAssigned>(&next->change)) {
      auto held = co_await c->db_mu.lock();
      auto written = co_await c->repo->update_session_id(c->conversation_id, id->session_id);
      if (!written) {
        kalvex::log::warn(kSyncTarget, "session-sync: update_session_id failed",
                          {{"conversation_id", c->conversation_id}, {"error", written.error().message()}});
      } else if (!*written) {
        kalvex::log::debug(kSyncTarget, "session-sync: acp_session row missing; session_id not written",
                           {{"conversation_id", c->conversation_id}});
      }
      continue;
    }
    if (c->pending.merge_from_domain_event(*next)) {
      c->deadline = c->settings.clock->now() + c->settings.debounce;
      (void)c->wake.first.try_send(true);
    }
  }
  c->closed = true;
  c->sleeper->cancel();
  c->wake.first.close();
}

asio::awaitable<void> AcpSessionSyncService::flusher(std::shared_ptr<Consumer> c) {
  while (!c->closed) {
    if (!c->deadline) {
      auto woken = co_await c->wake.second.async_recv();
      if (!woken) break;
      continue;
    }
    const auto at = *c->deadline;
    if (!co_await c->sleeper->wait_until(at)) break;
    if (c->closed) break;
    // A change during the wait moved the deadline: wait again.
    if (!c->deadline || c->settings.clock->now() < *c->deadline) continue;
    c->deadline.reset();
    auto held = co_await c->db_mu.lock();
    if (c->aborted) break;
    co_await flush(*c->repo, c->conversation_id, c->pending);
  }
}

}  // namespace kalvexcore_ai_agent::acp_agent
