// The managed avatar folder: client avatar inputs, copies of local images
// under the assistant's id, and the reads that decide what is shown.
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

namespace fs = std::filesystem;
using kalvex::text::trim;

bool is_accepted_avatar_extension(std::string_view lower) {
  for (auto accepted : kAvatarExtensions) {
    if (lower == accepted) return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<std::string>, AssistantError> AssistantService::normalize_user_avatar_input(
    std::string_view assistant_id, const std::optional<std::string>& avatar, const SparedStems& spared) {
  const std::string_view text = avatar ? trim(*avatar) : std::string_view();
  if (text.empty()) {
    remove_assistant_avatar_files(avatar_folder(), assistant_id, spared);
    return std::nullopt;
  }
  if (is_simple_avatar_text(text)) {
    remove_assistant_avatar_files(avatar_folder(), assistant_id, spared);
    return std::string(text);
  }
  if (auto route_id = parse_assistant_avatar_route(text)) {
    // The URL this server handed out for the same assistant: its file stays.
    if (*route_id == assistant_id) {
      if (auto file = find_existing_user_avatar_file(assistant_id)) {
        auto value = managed_user_avatar_value_from_path(*file);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::move(*value);
      }
    }
    return std::string(text);
  }
  if (is_unsupported_direct_avatar_reference(text)) {
    return std::unexpected(AssistantError::bad_request("assistant avatar must be an emoji or a local image file"));
  }
  if (auto local = parse_local_avatar_path(text)) {
    auto value = persist_user_avatar_file(assistant_id, *local, spared);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*value);
  }
  remove_assistant_avatar_files(avatar_folder(), assistant_id, spared);
  return std::string(text);
}

std::expected<std::string, AssistantError> AssistantService::persist_user_avatar_file(std::string_view assistant_id,
                                                                                      const fs::path& source,
                                                                                      const SparedStems& spared) {
  // "<id>.<ext>" must stay inside the folder.
  if (!is_avatar_file_id(assistant_id)) {
    return std::unexpected(AssistantError::bad_request("assistant id cannot name an avatar file: '" +
                                                       kalvex::text::lossy_utf8(assistant_id) + "'"));
  }
  const std::string name = source.filename().native();
  const auto extension = detail::name_extension(name);
  if (!extension || !kalvex::text::is_utf8(*extension)) {
    return std::unexpected(AssistantError::bad_request("assistant avatar must have a file extension"));
  }
  const std::string lower = detail::lower_ascii(*extension);
  if (!is_accepted_avatar_extension(lower)) {
    return std::unexpected(AssistantError::bad_request("unsupported assistant avatar format: ." + lower));
  }
  const fs::path folder = avatar_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AssistantError::internal("create assistant avatar directory: " + ec.message()));
  const fs::path target = folder / (std::string(assistant_id) + "." + lower);

  std::error_code source_ec;
  std::error_code target_ec;
  const auto canonical_source = fs::canonical(source, source_ec);
  const auto canonical_target = fs::canonical(target, target_ec);
  if (source_ec || target_ec || canonical_source != canonical_target) {
    // Read whole (up to the avatar limit), written to a sibling renamed over
    // the target, and only then the assistant's other avatar files removed:
    // a copy cut short (a killed server, a full disk) never stands as the
    // avatar, nor takes the old one with it.
    const auto copy_failed = [&](const std::error_code& why) {
      return AssistantError::internal("copy assistant avatar from '" + source.string() + "' to '" + target.string() +
                                      "': " + why.message());
    };
    auto bytes = kalvex::read_file_bytes(source, kMaxAvatarFileBytes);
    if (!bytes && bytes.error() == kalvex::FsErrc::too_large) {
      return std::unexpected(AssistantError::bad_request("assistant avatar file '" + source.string() +
                                                         "' is larger than 10 MiB"));
    }
    if (!bytes) return std::unexpected(copy_failed(bytes.error()));
    if (auto written = kalvex::replace_file_atomically(target, *bytes)) return std::unexpected(copy_failed(written));
    remove_assistant_avatar_files(folder, assistant_id, spared, target.filename().native());
  }
  return managed_user_avatar_value_from_path(target);
}

std::optional<fs::path> AssistantService::find_existing_user_avatar_file(std::string_view assistant_id) const {
  std::error_code ec;
  fs::directory_iterator it(avatar_folder(), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().native();
    if (kalvex::text::is_utf8(name) && detail::name_stem(name) == assistant_id) return it->path();
  }
  return std::nullopt;
}

std::optional<AvatarAsset> AssistantService::read_user_avatar_asset_by_filename(std::string_view file_name) const {
  const std::string_view name = trim(file_name);
  // A bare name inside the folder, nothing else.
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  // At most what an upload may hold: a file put there by hand that is larger
  // (or a pipe or device in its place) is no avatar, and never held whole.
  const fs::path path = avatar_folder() / std::string(name);
  auto bytes = kalvex::read_file_bytes(path, kMaxAvatarFileBytes);
  if (!bytes && bytes.error() == kalvex::FsErrc::too_large) {
    kalvex::log::warn(detail::kServiceTarget, "assistant avatar file is larger than 10 MiB",
                      {{"path", kalvex::text::lossy_utf8(path.native())}});
  }
  if (!bytes) return std::nullopt;
  AvatarAsset asset{std::move(*bytes), std::nullopt};
  if (auto extension = detail::name_extension(name)) asset.extension = detail::lower_ascii(*extension);
  return asset;
}

bool AssistantService::user_asset_avatar_value_is_renderable(const kalvex::db::AssistantDefinitionRow& definition) const {
  if (!definition.avatar_value) return false;
  const std::string_view value = trim(*definition.avatar_value);
  if (value.empty() || kalvex::api::is_local_avatar_value(value)) return false;
  if (value.find_first_of("/\\") != std::string_view::npos) return false;
  if (detail::name_stem(value) != definition.assistant_id) return false;
  return read_user_avatar_asset_by_filename(value).has_value();
}

std::optional<std::string> AssistantService::avatar_display_value(
    const kalvex::db::AssistantDefinitionRow& definition) const {
  if (definition.avatar_type == "user_asset" && !user_asset_avatar_value_is_renderable(definition)) {
    return std::nullopt;
  }
  return kalvex::api::assistant_avatar_response_value_with_version(definition.avatar_type, definition.avatar_value,
                                                                   definition.assistant_id, definition.updated_at);
}

Result<SparedStems> AssistantService::spared_avatar_stems(std::string assistant_id) {
  auto list = [folder = avatar_folder(), assistant_id] { return foreign_avatar_stems(folder, assistant_id); };
  auto stems = co_await kalvex::blocking(std::move(list));
  SparedStems spared;
  for (auto& stem : stems) {
    auto live = co_await deps_.definitions->get_by_assistant_id(stem);
    if (!live) {
      co_return std::unexpected(
          AssistantError::internal("get assistant definition for avatar file: " + live.error().message()));
    }
    if (*live) spared.insert(std::move(stem));
  }
  co_return spared;
}

std::expected<StoredAvatar, AssistantError> AssistantService::normalize_legacy_user_avatar_input(
    std::string_view assistant_id, const std::optional<std::string>& avatar, const SparedStems& spared) {
  const std::string_view text = avatar ? trim(*avatar) : std::string_view();
  if (text.empty()) return StoredAvatar{"none", std::nullopt};

  const auto managed = [&]() -> std::optional<std::expected<StoredAvatar, AssistantError>> {
    auto file = find_existing_user_avatar_file(assistant_id);
    if (!file) return std::nullopt;
    auto value = managed_user_avatar_value_from_path(*file);
    if (!value) return std::unexpected(std::move(value.error()));
    return StoredAvatar{"user_asset", std::move(*value)};
  };
  const auto clear = [&]() -> std::expected<StoredAvatar, AssistantError> {
    kalvex::log::warn(detail::kServiceTarget, "clear unavailable legacy assistant avatar during sync",
                      {{"assistant_id", kalvex::text::lossy_utf8(assistant_id)}});
    return StoredAvatar{"none", std::nullopt};
  };
  const auto managed_or_clear = [&]() {
    if (auto found = managed()) return std::move(*found);
    return clear();
  };

  const auto local = parse_local_avatar_path(text);
  if (kalvex::api::is_local_avatar_value(text) && !local) return managed_or_clear();
  if (auto route_id = parse_assistant_avatar_route(text)) {
    if (auto found = managed()) return std::move(*found);
    // Typically the avatar route of a builtin assistant.
    if (*route_id != assistant_id) return StoredAvatar{"builtin_asset", std::string(text)};
    return clear();
  }
  if (is_unsupported_direct_avatar_reference(text)) return clear();
  if (local) {
    if (auto found = managed()) return std::move(*found);
    auto value = persist_user_avatar_file(assistant_id, *local, spared);
    if (!value) return std::unexpected(std::move(value.error()));
    return StoredAvatar{"user_asset", std::move(*value)};
  }
  if (is_simple_avatar_text(text)) return StoredAvatar{"emoji", std::string(text)};
  return managed_or_clear();
}

}  // namespace kalvexcore_assistant
