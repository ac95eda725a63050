#pragma once
// Avatar texts and the managed avatar folder ("assistant-avatars" in the
// data directory): what an avatar input means, and the files named from an
// assistant id, a dot and the lower-case extension. The service's methods
// over the folder are in service.hpp; these are the pieces without state.
// Everything here works on the local file system synchronously: call it
// from blocking work.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-assistant/error.hpp"

namespace kalvexcore_assistant {

inline constexpr std::string_view kAvatarFolder = "assistant-avatars";
// After ASCII lower-casing.
inline constexpr std::string_view kAvatarExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "svg"};
// The largest image copied in as an avatar: it is read whole, and an avatar
// is shown at a few hundred pixels.
inline constexpr std::size_t kMaxAvatarFileBytes = 10 * 1024 * 1024;

// A stored avatar: `avatar_type` and `avatar_value` of a definition ("none"
// carries no value).
struct StoredAvatar {
  std::string type;
  std::optional<std::string> value;
  friend bool operator==(const StoredAvatar&, const StoredAvatar&) = default;
};

// Stems (file names without the last extension) of other assistants whose
// files an avatar removal must leave alone.
using SparedStems = std::set<std::string, std::less<>>;

// A trimmed avatar text without "/" that has no file extension or begins
// with ".": an emoji or short text shown as is.
bool is_simple_avatar_text(std::string_view trimmed);
// "none" for an absent or blank text, "emoji" for a simple text, otherwise
// "builtin_asset" (source "builtin") or "user_asset"; values trimmed.
StoredAvatar serialize_avatar(std::string_view source, const std::optional<std::string>& avatar);
// The path of an existing regular file (a leading "file://" dropped).
std::optional<std::filesystem::path> parse_local_avatar_path(std::string_view avatar);
// The id between "/api/assistants/" and the next "/avatar", trimmed.
std::optional<std::string> parse_assistant_avatar_route(std::string_view avatar);
// The file name to store as a "user_asset" value; Internal when it is blank.
std::expected<std::string, AssistantError> managed_user_avatar_value_from_path(const std::filesystem::path& path);
// A web or data URL, which is never fetched nor stored as an avatar.
bool is_unsupported_direct_avatar_reference(std::string_view avatar);
// Whether an assistant id can name a file inside the folder: no "/", "\" or
// NUL, which would let "<id>.<ext>" leave it.
bool is_avatar_file_id(std::string_view assistant_id);

// Removes every file whose name begins with the id and a dot, except those
// whose stem is one of `spared` (the avatar "x.b.png" of assistant "x.b"
// when "x" goes) and the one named `kept` (the avatar just written, so the
// others go only once it stands). Failures are logged and skipped; a missing
// folder is no error.
void remove_assistant_avatar_files(const std::filesystem::path& folder, std::string_view assistant_id,
                                   const SparedStems& spared = {}, std::string_view kept = {});
// The stems, other than the id itself, of the files that
// remove_assistant_avatar_files would take for the id: the candidates to
// check against the live assistants.
std::vector<std::string> foreign_avatar_stems(const std::filesystem::path& folder, std::string_view assistant_id);

}  // namespace kalvexcore_assistant
