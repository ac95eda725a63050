#pragma once
// AcpSessionSyncService: writes each ACP agent's session id and runtime
// state (mode, model, config selections, context usage) into its
// conversation's acp_session row. One consumer task per attached agent reads
// the agent's session-change queue: a new session id is written at once, the
// rest in one batch after a quiet period (500 ms by default) following the
// last change of a burst.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>

#include "kalvexcore-ai-agent/manager/acp/session.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_ai_agent::acp_agent {

using SessionEventSender = kalvex::MpscSender<AcpSessionEvent>;
using SessionEventReceiver = kalvex::MpscReceiver<AcpSessionEvent>;

// The time source of the quiet period; tests drive it by hand.
class SyncClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // One waiter; wait_until and cancel are called on the executor it was
  // made for.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    // True once now() >= at; false when cancel() ended the wait.
    virtual boost::asio::awaitable<bool> wait_until(time_point at) = 0;
    virtual void cancel() = 0;
  };
  virtual ~SyncClock() = default;
  virtual time_point now() const = 0;
  virtual std::unique_ptr<Sleeper> make_sleeper(boost::asio::any_io_executor ex) = 0;
};

std::shared_ptr<SyncClock> steady_sync_clock();

// The not yet written part of the runtime state.
struct PendingUpdate {
  kalvex::Patch<std::string> mode;
  kalvex::Patch<std::string> model;
  kalvex::Patch<std::string> config_selections;
  kalvex::Patch<std::string> context_usage;

  bool untouched() const {
    return mode.is_keep() && model.is_keep() && config_selections.is_keep() && context_usage.is_keep();
  }
  bool merge_from_domain_event(const AcpSessionEvent& event);
};

struct SessionSyncSettings {
  std::chrono::milliseconds debounce{500};
  std::shared_ptr<SyncClock> clock;  // none: the steady clock
};

class AcpSessionSyncService : public std::enable_shared_from_this<AcpSessionSyncService> {
 public:
  static std::shared_ptr<AcpSessionSyncService> create(std::shared_ptr<kalvex::db::IAcpSessionRepository> repo,
                                                       SessionSyncSettings settings = {});
  ~AcpSessionSyncService();

  // Starts the consumer of this conversation's queue; a consumer attached
  // before for the same conversation is aborted.
  boost::asio::awaitable<void> attach(std::string conversation_id, SessionEventReceiver events);

  // Writes the pending changes and resets them.
  static boost::asio::awaitable<void> flush(kalvex::db::IAcpSessionRepository& repo,
                                            const std::string& conversation_id, PendingUpdate& pending);

 private:
  struct Consumer;
  AcpSessionSyncService(std::shared_ptr<kalvex::db::IAcpSessionRepository> repo, SessionSyncSettings settings);
  static boost::asio::awaitable<void> reader(std::shared_ptr<Consumer> c);
  static boost::asio::awaitable<void> flusher(std::shared_ptr<Consumer> c);
  void close_all();

  std::shared_ptr<kalvex::db::IAcpSessionRepository> repo_;
  SessionSyncSettings settings_;
  kalvexcore_runtime::AsyncMutex table_mu_;
  std::mutex consumers_mu_;  // the table itself; attach also holds table_mu_
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
  std::optional<std::stop_callback<std::function<void()>>> on_shutdown_;
};

}  // namespace kalvexcore_ai_agent::acp_agent
