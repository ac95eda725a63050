#pragma once
// The persisted per-extension states: a map in memory (changes take effect
// at once) mirrored into "extension-states.json" by one background writer
// that gathers changes for a delay (500 ms by default) before it writes. The
// writer runs only while changes wait (a kept wake-up, through a queue of
// one, gives one more write), so no task of the store outlives its work.
//
//   auto store = ExtensionStateStore::create(state::resolve_state_file_path(data_dir));
//   auto loaded = co_await store->load();        // before any change
//   co_await store->set(state);                  // written ~500 ms later
//   co_await store->flush();                     // at shutdown: now
//
// The file is replaced whole (a ".json.tmp" sibling, synced, then renamed).
// After a failed load nothing is written: a file that cannot be read, or one
// of another format version, is never replaced by what memory holds.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kalvexcore-extension/error.hpp"
#include "kalvexcore-extension/types.hpp"

namespace kalvexcore_extension {

using StateMap = std::map<std::string, ExtensionState>;

namespace state {

inline constexpr std::string_view kStateFileName = "extension-states.json";
inline constexpr std::uint32_t kStateFileVersion = 1;

// KALVEX_EXTENSION_STATES_FILE (trimmed, invalid UTF-8 replaced) when not
// blank, else <data>/extension-states.json.
std::filesystem::path resolve_state_file_path(const std::filesystem::path& data_dir);
// The state file's path with its extension replaced by "json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);
// An empty map when the file does not exist.
std::expected<StateMap, ExtensionError> load_states_from_file(const std::filesystem::path& path);
// The file bytes for a map: two-space indented, names in byte order.
std::string states_file_text(const StateMap& states);
std::expected<void, ExtensionError> save_states_to_file(const std::filesystem::path& path, const StateMap& states);

}  // namespace state

struct StateStoreSettings {
  // How long the writer gathers changes before it writes.
  std::chrono::milliseconds write_delay{500};
};

class ExtensionStateStore {
 public:
  static std::shared_ptr<ExtensionStateStore> create(std::filesystem::path path, StateStoreSettings settings = {});
  ~ExtensionStateStore();
  ExtensionStateStore(const ExtensionStateStore&) = delete;
  ExtensionStateStore& operator=(const ExtensionStateStore&) = delete;

  const std::filesystem::path& path() const;

  // Reads the file; on success the map becomes its content and writes are
  // allowed, on failure the map is kept and the file is never written.
  boost::asio::awaitable<std::expected<StateMap, ExtensionError>> load();
  boost::asio::awaitable<StateMap> get_all();
  // Store one state under its name, or replace the whole map; then the
  // writer is woken. A write failure is the writer's to log.
  boost::asio::awaitable<void> set(ExtensionState state);
  boost::asio::awaitable<void> set_all(StateMap states);
  // Starts the writer on the caller's executor when none runs, else leaves
  // it a wake-up.
  boost::asio::awaitable<void> schedule_write();
  // Writes now when the file is behind the map (and may be written). The
  // shutdown tail awaits it, so a change just before exit is not lost.
  boost::asio::awaitable<void> flush();

  // Completed writes of the file (successful ones), for tests and logs.
  std::size_t writes() const;

  struct Shared;

 private:
  explicit ExtensionStateStore(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kalvexcore_extension
