#pragma once
// The desktop client's free-form preferences (any key, any JSON value,
// stored as compact JSON text). "keepAwake" also drives the keep-awake
// controller: seeded to true on the first launch, restored at start-up,
// applied before a PUT stores it (and rolled back when storing fails), and
// switched off at graceful shutdown. The speech settings' API keys
// ("speechToText", "tools.speechToText": "openai" and "deepgram" "api_key")
// are stored sealed when the service has the stored-secret key; rows written
// in the clear before read as they are.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/repos/client_preferences.hpp"
#include "kalvexcore-system/error.hpp"
#include "kalvexcore-system/keep_awake.hpp"
#include "kalvexcore-system/provider.hpp"

namespace kalvexcore_system {

inline constexpr std::string_view kKeepAwakeKey = "keepAwake";
inline constexpr std::size_t kMaxPreferenceKeyBytes = 255;
// Where a speech service's key stands in a stored speech settings value once
// sealed, in place of "api_key".
inline constexpr std::string_view kSealedSpeechKeyField = "api_key_encrypted";

using PreferenceMap = std::map<std::string, kalvex::json>;

// GET /api/settings/client: "keys", a comma-separated list.
struct ClientPrefQuery {
  std::optional<std::string> keys;
};
KALVEX_RECORD(ClientPrefQuery);

// null is false, a boolean itself; anything else "keepAwake must be a boolean or null".
std::expected<bool, SystemError> parse_keep_awake_value(const kalvex::json& value);
// The keep-awake change a PUT asks for, if any.
std::expected<std::optional<bool>, SystemError> resolve_keep_awake_update(const PreferenceMap& update);

class ClientPrefService {
 public:
  // Without keep-awake control; starts nothing.
  explicit ClientPrefService(std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo);
  // With a controller; starts the restore of the stored keep-awake state on
  // `executor` (none: a warning, no restore). The task ends on the process
  // shutdown.
  static ClientPrefService with_keep_awake_controller(std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo,
                                                      std::shared_ptr<KeepAwakeController> controller,
                                                      std::optional<boost::asio::any_io_executor> executor);

  // The given keys (all when none or empty) that are stored.
  boost::asio::awaitable<std::expected<PreferenceMap, SystemError>> get_preferences(
      std::optional<std::vector<std::string>> keys) const;
  // Null values delete; keepAwake is applied first and undone on failure.
  boost::asio::awaitable<std::expected<void, SystemError>> update_preferences(PreferenceMap update) const;

  boost::asio::awaitable<std::expected<std::optional<bool>, SystemError>> get_stored_keep_awake_option() const;
  boost::asio::awaitable<std::expected<bool, SystemError>> get_stored_keep_awake() const;
  boost::asio::awaitable<std::expected<void, SystemError>> persist_keep_awake_value(bool value) const;
  boost::asio::awaitable<std::expected<void, SystemError>> seed_keep_awake_default_if_missing() const;
  void restore_keep_awake_from_preferences(std::optional<boost::asio::any_io_executor> executor) const;
  boost::asio::awaitable<std::expected<void, SystemError>> apply_keep_awake(bool enabled) const;
  // Switches keep-awake off and logs the outcome; never fails.
  boost::asio::awaitable<void> shutdown_keep_awake() const;

  // The same service sealing the speech settings' keys with `key` on every
  // write and opening them on every read.
  ClientPrefService with_sealed_speech_keys(const StoredSecretKey& key) const;

  const std::shared_ptr<KeepAwakeController>& controller() const { return controller_; }

 private:
  ClientPrefService(std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo,
                    std::shared_ptr<KeepAwakeController> controller)
      : repo_(std::move(repo)), controller_(std::move(controller)) {}
  boost::asio::awaitable<void> restore_once() const;

  std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo_;
  std::shared_ptr<KeepAwakeController> controller_;
  std::optional<StoredSecretKey> secret_key_;
};

}  // namespace kalvexcore_system
