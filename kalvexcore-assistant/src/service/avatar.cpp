#include "kalvexcore-assistant/service/avatar.hpp"


#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

namespace fs = std::filesystem;
using kalvex::text::trim;

// The folder's entry names beginning with "<id>.", as UTF-8 text (invalid
// bytes replaced), with their paths; an unreadable folder or entry gives
// nothing for it.
template <class F>
void for_each_id_file(const fs::path& folder, std::string_view assistant_id, F f) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = std::string(assistant_id) + ".";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = kalvex::text::lossy_utf8(it->path().filename().native());
    if (name.starts_with(prefix)) f(it->path(), name);
  }
}

}  // namespace

bool is_simple_avatar_text(std::string_view trimmed) {
  if (trimmed.find('/') != std::string_view::npos) return false;
  return trimmed.starts_with('.') || !detail::name_extension(trimmed);
}

StoredAvatar serialize_avatar(std::string_view source, const std::optional<std::string>& avatar) {
  const std::string_view text = avatar ? trim(*avatar) : std::string_view();
  if (text.empty()) return {"none", std::nullopt};
  if (is_simple_avatar_text(text)) return {"emoji", std::string(text)};
  return {source == "builtin" ? "builtin_asset" : "user_asset", std::string(text)};
}

std::optional<fs::path> parse_local_avatar_path(std::string_view avatar) {
  std::string_view rest = avatar;
  if (rest.starts_with("file://")) rest.remove_prefix(7);
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path{std::string(rest)};
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<std::string> parse_assistant_avatar_route(std::string_view avatar) {
  constexpr std::string_view kPrefix = "/api/assistants/";
  const auto start = avatar.find(kPrefix);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = avatar.substr(start + kPrefix.size());
  const auto end = rest.find("/avatar");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view id = trim(rest.substr(0, end));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::expected<std::string, AssistantError> managed_user_avatar_value_from_path(const fs::path& path) {
  // filename() is a temporary: a reference into it dangles once the line ends.
  const std::string name = path.filename().native();
  if (kalvex::text::is_blank(name) || !kalvex::text::is_utf8(name)) {
    return std::unexpected(AssistantError::internal("invalid assistant avatar filename: " + path.string()));
  }
  return name;
}

bool is_unsupported_direct_avatar_reference(std::string_view avatar) {
  const std::string lower = detail::lower_ascii(trim(avatar));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("data:");
}

bool is_avatar_file_id(std::string_view assistant_id) {
  return assistant_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void remove_assistant_avatar_files(const fs::path& folder, std::string_view assistant_id, const SparedStems& spared,
                                   std::string_view kept) {
  for_each_id_file(folder, assistant_id, [&](const fs::path& path, const std::string& name) {
    const std::string_view stem = detail::name_stem(name);
    if (stem != assistant_id && spared.contains(stem)) return;
    if (!kept.empty() && path.filename().native() == kept) return;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      kalvex::log::warn(detail::kServiceTarget, "failed to remove " + path.string() + ": " + ec.message());
    }
  });
}

std::vector<std::string> foreign_avatar_stems(const fs::path& folder, std::string_view assistant_id) {
  std::vector<std::string> out;
  for_each_id_file(folder, assistant_id, [&](const fs::path&, const std::string& name) {
    const std::string_view stem = detail::name_stem(name);
    if (stem != assistant_id) out.emplace_back(stem);
  });
  return out;
}

}  // namespace kalvexcore_assistant
