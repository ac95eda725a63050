// The state file, its reader and writer, and the store's background writer.
#include "kalvexcore-extension/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace log = kalvex::log;
using kalvex::json;

namespace {

constexpr std::string_view kStateTarget = "kalvexcore_extension::state";

// The file's records as read: "installed" true/false/null, "lastVersion" a
// text or null; unknown keys ignored. An extension name given twice counts
// with its later member.
struct PersistedExtensionState {
  bool enabled = false;
  std::optional<bool> installed{};
  std::optional<std::string> last_version{};
};

struct PersistedStates {
  std::uint32_t version = 0;
  std::map<std::string, PersistedExtensionState> extensions{};
};

// As written: every member has all three keys, absent values as null.
struct WrittenExtensionState {
  bool enabled = false;
  json installed;
  json last_version;
};

struct WrittenStates {
  std::uint32_t version = state::kStateFileVersion;
  std::map<std::string, WrittenExtensionState> extensions{};
};

KALVEX_RECORD(PersistedExtensionState);
KALVEX_RECORD(PersistedStates);
KALVEX_RECORD(WrittenExtensionState);
KALVEX_RECORD(WrittenStates);


KALVEX_RECORD_FIELDS(PersistedExtensionState) {
  f.field(&R::enabled, "enabled");
  f.field(&R::installed, "installed");
  f.field(&R::last_version, "lastVersion");
}
KALVEX_RECORD_FIELDS(PersistedStates) {
  f.field(&R::version, "version");
  f.field(&R::extensions, "extensions").defaulted();
}
KALVEX_RECORD_FIELDS(WrittenExtensionState) {
  f.field(&R::enabled, "enabled");
  f.field(&R::installed, "installed");
  f.field(&R::last_version, "lastVersion");
}
KALVEX_RECORD_FIELDS(WrittenStates) {
  f.field(&R::version, "version");
  f.field(&R::extensions, "extensions");
}

}  // namespace

namespace state {

fs::path resolve_state_file_path(const fs::path& data_dir) {
  if (const char* raw = std::getenv("KALVEX_EXTENSION_STATES_FILE")) {
    std::string text = kalvex::text::lossy_utf8(std::string_view(raw));
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) {
      const auto last = text.find_last_not_of(" \t\r\n\v\f");
      return fs::path(text.substr(first, last - first + 1));
    }
  }
  return data_dir / kStateFileName;
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<StateMap, ExtensionError> load_states_from_file(const fs::path& path) {
  const std::string shown = kalvex::text::lossy_utf8(path.string());
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kStateTarget, "failed to read state file", {{"path", shown}, {"error", ec.message()}});
    return std::unexpected(ExtensionError::io(ec));
  }
  if (!fs::exists(st)) {
    log::debug(kStateTarget, "no state file found \u2014 starting fresh", {{"path", shown}});
    return StateMap{};
  }
  if (fs::is_directory(st)) {
    const auto err = std::make_error_code(std::errc::is_a_directory);
    log::warn(kStateTarget, "failed to read state file", {{"path", shown}, {"error", err.message()}});
    return std::unexpected(ExtensionError::io(err));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code err(errno != 0 ? errno : EIO, std::generic_category());
    log::warn(kStateTarget, "failed to read state file", {{"path", shown}, {"error", err.message()}});
    return std::unexpected(ExtensionError::io(err));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const auto err = std::make_error_code(std::errc::io_error);
    log::warn(kStateTarget, "failed to read state file", {{"path", shown}, {"error", err.message()}});
    return std::unexpected(ExtensionError::io(err));
  }
  // A key given twice is an error, except an extension name given twice,
  // which counts with its later member.
  kalvex::record::DuplicateKeys duplicates;
  auto value = kalvex::record::parse_json_listing_duplicates(bytes, duplicates);
  if (!value) return std::unexpected(ExtensionError::json(std::move(value.error())));
  // The name map is told by identity, not by its path text: the parser
  // renders a key holding ".", "@", "/" or a blank in bracket form.
  const void* names = nullptr;
  if (value->is_object()) {
    const auto it = value->find("extensions");
    if (it != value->end() && it->is_object()) names = &it->get_ref<const json::object_t&>();
  }
  for (const auto& d : duplicates) {
    if (d.object != names) return std::unexpected(ExtensionError::json(kalvex::record::duplicate_key_error(d)));
  }
  auto parsed = kalvex::from_json<PersistedStates>(std::move(*value));
  if (!parsed) return std::unexpected(ExtensionError::json(std::move(parsed.error())));
  if (parsed->version != kStateFileVersion) {
    return std::unexpected(ExtensionError::state_persistence("unsupported extension state file version " +
                                                             std::to_string(parsed->version) + " at " + shown));
  }
  StateMap out;
  for (auto& [name, member] : parsed->extensions) {
    ExtensionState s;
    s.name = name;
    s.enabled = member.enabled;
    if (member.installed.value_or(false)) s.installed_at = 0;
    s.last_version = member.last_version.value_or(std::string());
    out[name] = std::move(s);
  }
  return out;
}

std::string states_file_text(const StateMap& states) {
  WrittenStates file;
  for (const auto& [name, s] : states) {
    WrittenExtensionState w;
    w.enabled = s.enabled;
    w.installed = s.installed_at ? json(true) : json(nullptr);
    w.last_version = s.last_version.empty() ? json(nullptr) : json(s.last_version);
    file.extensions.emplace(name, std::move(w));
  }
  return kalvex::indent_json_text(kalvex::to_json_text(file));
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes the bytes to `tmp`, syncs them and renames it onto `path`.
std::error_code replace_file(const fs::path& path, const fs::path& tmp, std::string_view bytes) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto err = last_error();
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto err = last_error();
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return last_error();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace

std::expected<void, ExtensionError> save_states_to_file(const fs::path& path, const StateMap& states) {
  if (path.has_parent_path()) {
    std::error_code ec;
    const auto parent = path.parent_path();
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(ExtensionError::io(ec));
    }
  }
  if (auto err = replace_file(path, temporary_path(path), states_file_text(states)))
    return std::unexpected(ExtensionError::io(err));
  return {};
}

}  // namespace state

struct ExtensionStateStore::Shared {
  fs::path path;
  StateStoreSettings settings;
  kalvexcore_runtime::AsyncMutex map_mu;
  StateMap states;           // under map_mu
  std::uint64_t changes = 0; // under map_mu: every set/set_all counts one
  // Whether the file may be written: false after a failed load.
  std::atomic<bool> writable{true};
  // One write at a time (the writer and flush), and what it last wrote.
  kalvexcore_runtime::AsyncMutex write_mu;
  std::uint64_t written = 0;  // under write_mu: `changes` at the last write
  std::atomic<std::size_t> write_count{0};
  // The writer's wake-up: a queue of one, so a wake-up while it works is kept
  // and several count as one.
  std::mutex spawn_mu;
  bool writer_running = false;  // under spawn_mu
  std::optional<kalvex::MpscSender<bool>> wake;
  std::optional<kalvex::MpscReceiver<bool>> wake_rx;
  // Triggered when the store is dropped: a writer asleep in its delay
  // writes what is left and ends.
  kalvex::ShutdownSignal closed;

  // Copies the map (under its mutex) and writes it when the file is behind.
  asio::awaitable<void> write_if_behind() {
    auto write_guard = co_await write_mu.lock();
    StateMap copy;
    std::uint64_t at = 0;
    {
      auto g = co_await map_mu.lock();
      if (changes == written) co_return;
      copy = states;
      at = changes;
    }
    if (!writable.load()) {
      log::warn(kStateTarget, "extension states not persisted: the state file could not be read at start-up",
                {{"path", kalvex::text::lossy_utf8(path.string())}});
      written = at;
      co_return;
    }
    auto work = [p = path, c = std::move(copy)] { return state::save_states_to_file(p, c); };
    auto saved = co_await kalvex::blocking(std::move(work));
    if (!saved) {
      log::error(kStateTarget, "failed to persist extension states", {{"error", saved.error().to_string()}});
      co_return;
    }
    written = at;
    write_count.fetch_add(1);
    log::debug(kStateTarget, "extension states persisted", {{"path", kalvex::text::lossy_utf8(path.string())}});
  }
};

namespace {

// One burst of changes: the delay (cut short by shutdown or the store being
// dropped), then a write; again while a wake-up was kept meanwhile. Ends
// when no change is waiting, so no task outlives the work (a later change
// starts it anew).
asio::awaitable<void> run_writer(std::shared_ptr<ExtensionStateStore::Shared> shared) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& shutdown = kalvex::process_shutdown();
  while (true) {
    asio::steady_timer timer(co_await asio::this_coro::executor, shared->settings.write_delay);
    (void)co_await kalvex::serialized(timer.async_wait(asio::use_awaitable) || shutdown.async_wait() ||
                                      shared->closed.async_wait());
    co_await shared->write_if_behind();
    std::lock_guard lock(shared->spawn_mu);
    if (!shared->wake_rx->try_recv()) {
      shared->writer_running = false;
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<ExtensionStateStore> ExtensionStateStore::create(fs::path path, StateStoreSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  shared->settings = settings;
  auto [tx, rx] = kalvex::Mpsc<bool>::make(1);
  shared->wake.emplace(std::move(tx));
  shared->wake_rx.emplace(std::move(rx));
  return std::shared_ptr<ExtensionStateStore>(new ExtensionStateStore(std::move(shared)));
}

ExtensionStateStore::ExtensionStateStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ExtensionStateStore::~ExtensionStateStore() {
  // Closing the queue lets the writer write what is left and end.
  shared_->closed.trigger();
}

const fs::path& ExtensionStateStore::path() const { return shared_->path; }

asio::awaitable<std::expected<StateMap, ExtensionError>> ExtensionStateStore::load() {
  auto work = [p = shared_->path] {
    auto read = state::load_states_from_file(p);
    // A writer that died before its rename left the sibling; it is never
    // read, and goes once the file itself has been read.
    if (read) {
      std::error_code ignored;
      fs::remove(state::temporary_path(p), ignored);
    }
    return read;
  };
  auto loaded = co_await kalvex::blocking(std::move(work));
  if (!loaded) {
    shared_->writable.store(false);
    co_return loaded;
  }
  {
    auto g = co_await shared_->map_mu.lock();
    shared_->states = *loaded;
  }
  shared_->writable.store(true);
  co_return loaded;
}

asio::awaitable<StateMap> ExtensionStateStore::get_all() {
  auto g = co_await shared_->map_mu.lock();
  co_return shared_->states;
}

asio::awaitable<void> ExtensionStateStore::set(ExtensionState s) {
  {
    auto g = co_await shared_->map_mu.lock();
    std::string name = s.name;
    shared_->states[std::move(name)] = std::move(s);
    ++shared_->changes;
  }
  co_await schedule_write();
}

asio::awaitable<void> ExtensionStateStore::set_all(StateMap states) {
  {
    auto g = co_await shared_->map_mu.lock();
    shared_->states = std::move(states);
    ++shared_->changes;
  }
  co_await schedule_write();
}

asio::awaitable<void> ExtensionStateStore::schedule_write() {
  const auto executor = co_await asio::this_coro::executor;
  std::lock_guard lock(shared_->spawn_mu);
  if (!shared_->writer_running) {
    shared_->writer_running = true;
    asio::co_spawn(executor, run_writer(shared_), asio::detached);
  } else {
    // Full: a wake-up is already kept, and several count as one.
    (void)shared_->wake->try_send(true);
  }
}

asio::awaitable<void> ExtensionStateStore::flush() { co_await shared_->write_if_behind(); }

std::size_t ExtensionStateStore::writes() const { return shared_->write_count.load(); }

}  // namespace kalvexcore_extension
