#include "kalvexcore-office/watch_manager.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-file/error.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "kalvexcore-runtime/vqdxcli.hpp"

namespace kalvexcore_office {

namespace spawn = kalvexcore_runtime::spawn;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLog = "kalvexcore_office::watch_manager";
constexpr int kMaxPortAttempts = 3;


// The spawned child, behind a mutex that is only ever tried. A kill ends the
// child's whole group: a preview server that forked would keep the port.
class ChildProcessHandle final : public ProcessHandle {
 public:
  explicit ChildProcessHandle(spawn::Child child) : child_(std::move(child)) {}
  void kill() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !child_) return;
    child_->kill_tree();
    child_.reset();
  }
  bool is_alive() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !child_) return false;
    return !child_->try_wait().has_value();
  }

 private:
  std::mutex mu_;
  std::optional<spawn::Child> child_;
};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::expected<std::uint16_t, int> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One connection attempt to the loopback port (refused at once when nothing
// listens), closed again right away.
bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

awaitable<std::optional<std::string>> vqdxcli_supports_watch(std::string tool, std::chrono::milliseconds limit) {
  struct Probe {
    std::vector<std::string> args;
    std::string name;
  };
  const Probe probes[] = {{{"--version"}, "`--version`"}, {{"watch", "--help"}, "`watch --help`"}};
  for (const auto& probe : probes) {
    auto builder = spawn::Builder::clean_cli(tool);
    builder.args(std::span<const std::string>(probe.args));
    auto out = co_await spawn::output_with_timeout(std::move(builder), limit);
    const bool version = probe.args.size() == 1;
    if (!out) {
      const std::string why = out.error().timed_out ? std::string("it did not exit in time") : out.error().error.message();
      co_return probe.name + " could not be launched: " + why +
          (version ? " (quarantine / exec permission / wrong platform?)" : "");
    }
    if (!out->status.success()) {
      if (version)
        co_return "`--version` exited non-zero (" + out->status.to_string() +
            "): the bundled binary may be blocked by the OS (quarantine) or missing exec permission";
      co_return "`watch --help` exited non-zero (" + out->status.to_string() + ")";
    }
  }
  co_return std::nullopt;
}

awaitable<std::expected<std::unique_ptr<ProcessHandle>, OfficeError>> DefaultProcessSpawner::spawn_vqdx(
    std::string file_path, std::uint16_t port, DocType) {
  auto tool = kalvexcore_runtime::vqdxcli::resolve_vqdxcli_path();
  if (!tool) {
    kalvex::log::warn(kLog, "no bundled VQDX-CLI found: env unset/stale and no exe-adjacent binary",
                      {{"env", "KALVEX_VQDX_CLI_PATH"}});
    co_return std::unexpected(OfficeError::not_found());
  }
  const std::string tool_text = kalvex::text::lossy_utf8(tool->native());
  if (auto reason = co_await vqdxcli_supports_watch(tool->native(), settings_.probe_timeout)) {
    kalvex::log::warn(kLog, "bundled VQDX-CLI capability probe failed", {{"binary", tool_text}, {"reason", *reason}});
    co_return std::unexpected(
        OfficeError::start_failed("VQDX-CLI exists at " + tool_text + " but the capability probe failed: " + *reason));
  }
  spawn::Builder builder(tool->native());
  builder.args({"watch", file_path, "--port", std::to_string(port)});
  builder.stdin_mode(spawn::Stdio::Null).stdout_mode(spawn::Stdio::Null).stderr_mode(spawn::Stdio::Null);
  auto child = std::move(builder).spawn(co_await boost::asio::this_coro::executor);
  if (!child) {
    if (child.error() == std::errc::no_such_file_or_directory) co_return std::unexpected(OfficeError::not_found());
    co_return std::unexpected(OfficeError::start_failed(child.error().message() + " (os error " +
                                                        std::to_string(child.error().value()) + ")"));
  }
  co_return std::unique_ptr<ProcessHandle>(new ChildProcessHandle(std::move(*child)));
}

namespace watch_manager {

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return kalvex::text::lossy_utf8(ec ? path : c.native());
}

bool is_port_in_use_start_failure(const OfficeError& e) {
  if (e.kind != OfficeError::Kind::StartFailed) return false;
  for (const char* needle : {"Address already in use", "Only one usage of each socket address", "os error 98",
                             "os error 48", "os error 10048"})
    if (e.text.find(needle) != std::string::npos) return true;
  return false;
}

std::string public_preview_error_message(const OfficeError& e) {
  return e.kind == OfficeError::Kind::VqdxCliNotFound ? "VQDX-CLI not found" : e.display();
}

}  // namespace watch_manager

VqdxWatchManager::VqdxWatchManager(std::shared_ptr<ProcessSpawner> spawner,
                                   std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster, WatchSettings settings)
    : spawner_(std::move(spawner)), broadcaster_(std::move(broadcaster)), settings_(settings) {}

VqdxWatchManager::~VqdxWatchManager() {
  sessions_.for_each([](const std::string&, const WatchSession& s) { s.handle->kill(); });
  sessions_.clear();
}

std::shared_ptr<kalvexcore_runtime::AsyncMutex> VqdxWatchManager::key_lock(const std::string& key) {
  std::lock_guard lock(locks_mu_);
  std::erase_if(key_locks_, [](const auto& e) { return e.second.expired(); });
  auto held = key_locks_[key].lock();
  if (!held) {
    held = std::make_shared<kalvexcore_runtime::AsyncMutex>();
    key_locks_[key] = held;
  }
  return held;
}

void VqdxWatchManager::broadcast_status(DocType kind, std::string_view state, std::optional<std::string> message) {
  kalvex::json payload = kalvex::json::object();
  payload["state"] = state;
  if (message) payload["message"] = std::move(*message);
  if (broadcaster_)
    broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create(status_event_name(kind), std::move(payload)));
}

awaitable<std::expected<std::uint16_t, OfficeError>> VqdxWatchManager::start(std::string file_path, DocType kind) {
  const std::string path = watch_manager::resolve_path(file_path);
  const std::string key = std::string(doc_type_text(kind)) + ":" + path;
  // Two starts of one key at once would each spawn, and the first answer
  // would name a process the second one kills.
  auto mutex = key_lock(key);
  auto guard = co_await mutex->lock();
  auto running = sessions_.read(key, [](const WatchSession* s) { return s ? std::optional(*s) : std::nullopt; });
  if (running && running->handle->is_alive()) co_return running->port;
  if (auto old = sessions_.take(key)) old->handle->kill();
  broadcast_status(kind, "starting", std::nullopt);
  std::expected<std::uint16_t, OfficeError> result = std::unexpected(OfficeError::io("no attempt made"));
  for (int attempt = 1; attempt <= kMaxPortAttempts; ++attempt) {
    auto port = free_loopback_port();
    if (!port) {
      result = std::unexpected(OfficeError::io(kalvexcore_file::os_error(port.error())));
      break;
    }
    result = co_await try_start(key, path, *port, kind);
    if (result) break;
    if (watch_manager::is_port_in_use_start_failure(result.error()) && attempt < kMaxPortAttempts) {
      kalvex::log::debug(kLog, "allocated preview port was already in use; retrying",
                         {{"port", *port}, {"attempt", attempt}, {"max_attempts", kMaxPortAttempts}});
      continue;
    }
    break;
  }
  if (result) broadcast_status(kind, "ready", std::nullopt);
  else broadcast_status(kind, "error", watch_manager::public_preview_error_message(result.error()));
  co_return result;
}

awaitable<std::expected<std::uint16_t, OfficeError>> VqdxWatchManager::try_start(const std::string& key,
                                                                                 const std::string& path,
                                                                                 std::uint16_t port, DocType kind) {
  auto spawned = co_await spawner_->spawn_vqdx(path, port, kind);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<ProcessHandle> handle(std::move(*spawned));
  for (int i = 0; i < settings_.readiness_attempts; ++i) {
    if (port_answers(port)) {
      WatchSession session{path, handle, port, kind};
      std::optional<WatchSession> replaced;
      sessions_.write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it != map.end()) replaced = std::move(it->second);
        map.insert_or_assign(key, std::move(session));
      });
      if (replaced) replaced->handle->kill();
      co_return port;
    }
    // A tool that exited will never listen; a listener that shows up on its
    // port then would be someone else's.
    if (!handle->is_alive()) break;
    co_await sleep_for(settings_.readiness_interval);
  }
  handle->kill();
  co_return std::unexpected(OfficeError::port_timeout(path));
}

awaitable<void> VqdxWatchManager::stop(std::string file_path, DocType kind) {
  const std::string key = std::string(doc_type_text(kind)) + ":" + watch_manager::resolve_path(file_path);
  co_await sleep_for(settings_.stop_delay);
  if (auto s = sessions_.take(key)) s->handle->kill();
}

bool VqdxWatchManager::is_active_port(std::uint16_t port, DocType kind) const {
  bool found = false;
  sessions_.for_each([&](const std::string&, const WatchSession& s) { found = found || (s.port == port && s.doc_type == kind); });
  return found;
}

bool VqdxWatchManager::is_active_watch_port(std::uint16_t port) const {
  bool found = false;
  sessions_.for_each([&](const std::string&, const WatchSession& s) {
    found = found || (s.port == port && (s.doc_type == DocType::Word || s.doc_type == DocType::Excel));
  });
  return found;
}

}  // namespace kalvexcore_office
