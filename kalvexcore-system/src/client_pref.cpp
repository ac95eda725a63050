#include "kalvexcore-system/client_pref.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_system {
namespace client_pref_detail {
namespace {

constexpr std::string_view kTarget = "kalvexcore_system::client_pref";
constexpr std::string_view kReadEvent = "feedback.runtime.client_preference_read";
constexpr std::string_view kWriteEvent = "feedback.runtime.client_preference_write";

// Stored text that is not JSON (an older or foreign writer) reads as a string.
kalvex::json read_value(const std::string& text) {
  auto parsed = kalvex::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return kalvex::json(text);
  return parsed;
}

std::string_view type_name(const kalvex::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

void log_read(const std::string& key, bool found) {
  // Built only when written: a listing of many keys logs one event each.
  if (!kalvex::log::enabled(kalvex::log::Level::debug, kTarget)) return;
  kalvex::log::debug(kTarget, kReadEvent, {{"diagnostic_event", kReadEvent}, {"key", key}, {"found", found}});
}

void log_write(const std::string& key, std::string_view type, std::size_t bytes) {
  kalvex::log::info(kTarget, kWriteEvent,
                    {{"diagnostic_event", kWriteEvent}, {"key", key}, {"value_type", type}, {"value_bytes", bytes}});
}

// The preferences that hold speech settings, and where their keys stand.
constexpr std::array<std::string_view, 2> kSpeechSettingsKeys{"speechToText", "tools.speechToText"};
constexpr std::array<std::string_view, 2> kSpeechServices{"openai", "deepgram"};
constexpr std::string_view kPlainSpeechKeyField = "api_key";

bool holds_speech_settings(std::string_view key) {
  return std::find(kSpeechSettingsKeys.begin(), kSpeechSettingsKeys.end(), key) != kSpeechSettingsKeys.end();
}

// Each service's "api_key" string replaced by its sealed form. Anything else
// (not an object, no key, a key that is no string) is stored as given: the
// speech routes read such a record as malformed either way.
std::expected<void, SystemError> seal_speech_keys(kalvex::json& value, const StoredSecretKey& key) {
  if (!value.is_object()) return {};
  for (const auto service : kSpeechServices) {
    const auto it = value.find(service);
    if (it == value.end() || !it->is_object()) continue;
    const auto plain = it->find(kPlainSpeechKeyField);
    if (plain == it->end() || !plain->is_string()) continue;
    auto sealed = seal_secret(plain->get_ref<const std::string&>(), key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    it->erase(kPlainSpeechKeyField);
    (*it)[std::string(kSealedSpeechKeyField)] = std::move(*sealed);
  }
  return {};
}

// The value as the client wrote it. A sealed key that cannot be opened (the
// data folder's key file was replaced) reads as no key, so the speech routes
// answer "not configured" and the client can enter it again; the row stays.
void open_speech_keys(kalvex::json& value, const StoredSecretKey& key, const std::string& pref_key) {
  if (!value.is_object()) return;
  for (const auto service : kSpeechServices) {
    const auto it = value.find(service);
    if (it == value.end() || !it->is_object()) continue;
    const auto sealed = it->find(kSealedSpeechKeyField);
    if (sealed == it->end()) continue;
    std::expected<std::string, SystemError> plain = std::unexpected(SystemError::bad_request("not a string"));
    if (sealed->is_string()) plain = open_secret(sealed->get_ref<const std::string&>(), key);
    if (!plain) {
      kalvex::log::warn(kTarget, "Stored speech key cannot be opened; reading it as empty",
                        {{"key", pref_key}, {"service", service}, {"error", plain.error().to_string()}});
    }
    it->erase(kSealedSpeechKeyField);
    if (plain) {
      (*it)[std::string(kPlainSpeechKeyField)] = std::move(*plain);
    } else if (const auto clear = it->find(kPlainSpeechKeyField); clear == it->end() || !clear->is_string()) {
      (*it)[std::string(kPlainSpeechKeyField)] = std::string();
    }
  }
}

}  // namespace
}  // namespace client_pref_detail

using namespace client_pref_detail;

KALVEX_RECORD_FIELDS(ClientPrefQuery) { f.field(&R::keys, "keys"); }

std::expected<bool, SystemError> parse_keep_awake_value(const kalvex::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(SystemError::bad_request("keepAwake must be a boolean or null"));
}

std::expected<std::optional<bool>, SystemError> resolve_keep_awake_update(const PreferenceMap& update) {
  const auto it = update.find(std::string(kKeepAwakeKey));
  if (it == update.end()) return std::optional<bool>();
  auto parsed = parse_keep_awake_value(it->second);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<bool>(*parsed);
}

ClientPrefService::ClientPrefService(std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo)
    : repo_(std::move(repo)), controller_(std::make_shared<NoopKeepAwakeController>()) {}

ClientPrefService ClientPrefService::with_keep_awake_controller(
    std::shared_ptr<kalvex::db::IClientPreferenceRepository> repo, std::shared_ptr<KeepAwakeController> controller,
    std::optional<boost::asio::any_io_executor> executor) {
  ClientPrefService service(std::move(repo), std::move(controller));
  service.restore_keep_awake_from_preferences(std::move(executor));
  return service;
}

ClientPrefService ClientPrefService::with_sealed_speech_keys(const StoredSecretKey& key) const {
  ClientPrefService out = *this;
  out.secret_key_ = key;
  return out;
}

auto ClientPrefService::get_preferences(std::optional<std::vector<std::string>> keys) const
    -> boost::asio::awaitable<std::expected<PreferenceMap, SystemError>> {
  const bool by_keys = keys && !keys->empty();
  std::expected<std::vector<kalvex::db::ClientPreference>, kalvex::db::DbError> rows;
  if (by_keys) {
    rows = co_await repo_->get_by_keys(*keys);
  } else {
    rows = co_await repo_->get_all();
  }
  if (!rows) co_return std::unexpected(SystemError::internal("Failed to get preferences: " + rows.error().message()));
  PreferenceMap out;
  for (auto& row : *rows) {
    log_read(row.key, true);
    auto value = read_value(row.value);
    if (secret_key_ && holds_speech_settings(row.key)) open_speech_keys(value, *secret_key_, row.key);
    out[row.key] = std::move(value);
  }
  if (by_keys) {
    for (const auto& key : std::set<std::string>(keys->begin(), keys->end()))
      if (!out.contains(key)) log_read(key, false);
  }
  co_return out;
}

auto ClientPrefService::update_preferences(PreferenceMap update) const
    -> boost::asio::awaitable<std::expected<void, SystemError>> {
  auto keep_awake = resolve_keep_awake_update(update);
  if (!keep_awake) co_return std::unexpected(std::move(keep_awake.error()));

  std::vector<std::pair<std::string, std::string>> upserts;
  std::vector<std::string> deletes;
  for (auto& [key, value] : update) {
    if (key.empty()) co_return std::unexpected(SystemError::bad_request("Preference key must not be empty"));
    if (key.size() > kMaxPreferenceKeyBytes)
      co_return std::unexpected(SystemError::bad_request("Preference key exceeds maximum length of " +
                                                         std::to_string(kMaxPreferenceKeyBytes) + " characters"));
    if (value.is_null()) {
      log_write(key, "null", 0);
      deletes.push_back(key);
      continue;
    }
    if (secret_key_ && holds_speech_settings(key)) {
      if (auto sealed = seal_speech_keys(value, *secret_key_); !sealed)
        co_return std::unexpected(SystemError::internal("Failed to seal speech key: " + sealed.error().message()));
    }
    std::string text;
    try {
      text = value.dump();
    } catch (const std::exception& e) {
      co_return std::unexpected(SystemError::internal(std::string("Failed to serialize value: ") + e.what()));
    }
    log_write(key, type_name(value), text.size());
    upserts.emplace_back(key, std::move(text));
  }

  std::optional<bool> previous;
  if (*keep_awake) {
    auto stored = co_await get_stored_keep_awake();
    if (!stored)
      co_return std::unexpected(
          SystemError::internal("Failed to get keep-awake preference: " + stored.error().message()));
    previous = *stored;
    if (auto applied = co_await apply_keep_awake(**keep_awake); !applied)
      co_return std::unexpected(std::move(applied.error()));
  }
  if (!upserts.empty()) {
    if (auto written = co_await repo_->upsert_batch(std::move(upserts)); !written) {
      if (previous) co_await apply_keep_awake(*previous);
      co_return std::unexpected(SystemError::internal("Failed to upsert preferences: " + written.error().message()));
    }
  }
  if (!deletes.empty()) {
    if (auto removed = co_await repo_->delete_keys(std::move(deletes)); !removed) {
      if (previous) co_await apply_keep_awake(*previous);
      co_return std::unexpected(SystemError::internal("Failed to delete preferences: " + removed.error().message()));
    }
  }
  co_return std::expected<void, SystemError>{};
}

auto ClientPrefService::get_stored_keep_awake_option() const
    -> boost::asio::awaitable<std::expected<std::optional<bool>, SystemError>> {
  std::vector<std::string> keys{std::string(kKeepAwakeKey)};
  auto rows = co_await repo_->get_by_keys(std::move(keys));
  if (!rows)
    co_return std::unexpected(SystemError::internal("Failed to get keep-awake preference: " + rows.error().message()));
  if (rows->empty()) co_return std::optional<bool>();
  auto parsed = parse_keep_awake_value(read_value(rows->front().value));
  if (!parsed) {
    kalvex::log::warn(kTarget, "Ignoring invalid stored keep-awake preference",
                      {{"key", kKeepAwakeKey}, {"error", parsed.error().to_string()}});
    co_return std::optional<bool>();
  }
  co_return std::optional<bool>(*parsed);
}

auto ClientPrefService::get_stored_keep_awake() const -> boost::asio::awaitable<std::expected<bool, SystemError>> {
  auto stored = co_await get_stored_keep_awake_option();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return stored->value_or(false);
}

auto ClientPrefService::persist_keep_awake_value(bool value) const
    -> boost::asio::awaitable<std::expected<void, SystemError>> {
  std::vector<std::pair<std::string, std::string>> entry{{std::string(kKeepAwakeKey), value ? "true" : "false"}};
  auto written = co_await repo_->upsert_batch(std::move(entry));
  if (!written)
    co_return std::unexpected(
        SystemError::internal("Failed to persist keep-awake preference: " + written.error().message()));
  co_return std::expected<void, SystemError>{};
}

auto ClientPrefService::seed_keep_awake_default_if_missing() const
    -> boost::asio::awaitable<std::expected<void, SystemError>> {
  auto stored = co_await get_stored_keep_awake_option();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) co_return std::expected<void, SystemError>{};
  kalvex::log::info(kTarget, "First launch: enabling system keep-awake by default");
  co_return co_await persist_keep_awake_value(true);
}

void ClientPrefService::restore_keep_awake_from_preferences(std::optional<boost::asio::any_io_executor> executor) const {
  if (!executor) {
    kalvex::log::warn(kTarget, "No task runtime to restore the keep-awake preference on; skipping the restore");
    return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto task = [self = *this]() -> boost::asio::awaitable<void> {
    co_await kalvex::serialized(self.restore_once() || kalvex::process_shutdown().async_wait());
  };
  boost::asio::co_spawn(*executor, std::move(task), [](std::exception_ptr e) {
    if (e) kalvex::log::warn(kTarget, "keep-awake restore task failed");
  });
}

boost::asio::awaitable<void> ClientPrefService::restore_once() const {
  auto stored = co_await get_stored_keep_awake_option();
  if (!stored) {
    kalvex::log::warn(kTarget, "Failed to read system keep-awake preference for restore",
                      {{"error", stored.error().to_string()}});
    co_return;
  }
  if (*stored && !**stored) co_return;
  if (!*stored) {
    if (auto seeded = co_await seed_keep_awake_default_if_missing(); !seeded)
      kalvex::log::warn(kTarget, "Failed to seed default keep-awake preference", {{"error", seeded.error().to_string()}});
  }
  if (auto restored = co_await controller_->restore_enabled_from_preferences(true); !restored)
    kalvex::log::warn(kTarget, "Failed to restore system keep-awake assertion", {{"error", restored.error().to_string()}});
}

auto ClientPrefService::apply_keep_awake(bool enabled) const
    -> boost::asio::awaitable<std::expected<void, SystemError>> {
  auto applied = co_await controller_->set_enabled(enabled);
  if (!applied) {
    kalvex::log::warn(kTarget, "Failed to update system keep-awake assertion",
                      {{"enabled", enabled}, {"error", applied.error().to_string()}});
    co_return std::unexpected(std::move(applied.error()));
  }
  kalvex::log::info(kTarget, "System keep-awake preference applied", {{"enabled", enabled}});
  co_return std::expected<void, SystemError>{};
}

boost::asio::awaitable<void> ClientPrefService::shutdown_keep_awake() const {
  if (auto off = co_await controller_->set_enabled(false); !off) {
    kalvex::log::warn(kTarget, "Failed to disable system keep-awake during graceful shutdown",
                      {{"error", off.error().to_string()}});
    co_return;
  }
  kalvex::log::info(kTarget, "System keep-awake disabled during graceful shutdown");
}

}  // namespace kalvexcore_system
