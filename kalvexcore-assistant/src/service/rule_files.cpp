// Rule and skill files of user-made and generated assistants.
#include "kalvexcore-assistant/service/rule_files.hpp"

#include <algorithm>
#include <vector>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/request.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

namespace fs = std::filesystem;

bool has_unsafe_name_byte(std::string_view text) {
  return text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

std::string md_name(std::string_view id, std::optional<std::string_view> locale) {
  std::string name(id);
  if (locale && !locale->empty()) {
    name += '.';
    name += *locale;
  }
  name += ".md";
  return name;
}

std::string encoded_md_name(std::string_view id, std::optional<std::string_view> locale) {
  if (locale && !locale->empty()) return md_name(encode_filename_component(id), encode_filename_component(*locale));
  return md_name(encode_filename_component(id), std::nullopt);
}

// The file's text; "" when it is missing, unreadable or empty. Text that is
// not UTF-8 is answered with its bad bytes replaced.
std::string read_md(const fs::path& path) {
  auto bytes = kalvex::read_file_bytes(path);
  if (!bytes) return {};
  return kalvex::text::lossy_utf8(std::move(*bytes));
}

std::string text_of(std::optional<std::string_view> locale) { return locale ? std::string(*locale) : std::string(); }

// Whether a listed name belongs to the assistant: "<E>.md" / "<R>.md", or
// "<E>.…md" / "<R>.…md". The priority orders the fallback candidates.
std::optional<int> md_priority(std::string_view name, std::string_view encoded, std::string_view raw) {
  const auto exact = [&](std::string_view stem) {
    return name.size() == stem.size() + 3 && name.starts_with(stem) && name.ends_with(".md");
  };
  const auto prefixed = [&](std::string_view stem) {
    return name.size() > stem.size() + 1 && name.starts_with(stem) && name[stem.size()] == '.' && name.ends_with(".md");
  };
  if (exact(encoded) || exact(raw)) return 0;
  if (prefixed(encoded)) return 1;
  if (prefixed(raw)) return 2;
  return std::nullopt;
}

}  // namespace

std::string encode_filename_component(std::string_view text) {
  // The URL encoding of a path segment, with "." and "~" escaped as well: a
  // file name component keeps only letters, digits, "_" and "-".
  const std::string url = kalvex::http::percent_encode(text);
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    if (ch == '.') {
      out += "%2E";
    } else if (ch == '~') {
      out += "%7E";
    } else {
      out += ch;
    }
  }
  return out;
}

fs::path assistant_md_path(const fs::path& folder, std::string_view assistant_id,
                           std::optional<std::string_view> locale) {
  return folder / encoded_md_name(assistant_id, locale);
}

std::string read_assistant_md_with_legacy(const fs::path& folder, std::string_view assistant_id,
                                          std::optional<std::string_view> locale) {
  const fs::path target = assistant_md_path(folder, assistant_id, locale);
  if (std::string text = read_md(target); !text.empty()) return text;
  if (has_unsafe_name_byte(assistant_id) || (locale && has_unsafe_name_byte(*locale))) return {};
  const std::string legacy_name = md_name(assistant_id, locale);
  // Nothing needed encoding: the legacy name is the file just read.
  if (legacy_name == target.filename().native()) return {};
  const fs::path legacy = folder / legacy_name;
  std::string text = read_md(legacy);
  if (text.empty()) return {};

  const std::string id_text = kalvex::text::lossy_utf8(assistant_id);
  const std::string locale_text = kalvex::text::lossy_utf8(text_of(locale));
  if (auto moved = write_assistant_md(target, text); !moved) {
    kalvex::log::warn(detail::kServiceTarget, "failed to migrate legacy assistant markdown path",
                      {{"assistant_id", id_text}, {"locale", locale_text}, {"error", moved.error().message()}});
    return text;
  }
  kalvex::log::info(detail::kServiceTarget, "migrated legacy assistant markdown path",
                    {{"assistant_id", id_text}, {"locale", locale_text}});
  std::error_code ec;
  fs::remove(legacy, ec);
  if (ec) {
    kalvex::log::warn(detail::kServiceTarget, "failed to remove legacy assistant markdown path after migration",
                      {{"assistant_id", id_text}, {"locale", locale_text}, {"error", ec.message()}});
  }
  return text;
}

std::string read_user_md_with_fallback(const fs::path& folder, std::string_view assistant_id,
                                       std::optional<std::string_view> locale) {
  if (std::string text = read_assistant_md_with_legacy(folder, assistant_id, locale); !text.empty()) return text;
  if (locale && !locale->empty()) {
    if (std::string text = read_assistant_md_with_legacy(folder, assistant_id, std::nullopt); !text.empty()) {
      return text;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  const std::string encoded = encode_filename_component(assistant_id);
  const std::string raw = kalvex::text::lossy_utf8(assistant_id);
  std::vector<std::pair<int, std::string>> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = kalvex::text::lossy_utf8(it->path().filename().native());
    if (auto priority = md_priority(name, encoded, raw)) candidates.emplace_back(*priority, std::move(name));
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [priority, name] : candidates) {
    (void)priority;
    if (std::string text = read_md(folder / name); !text.empty()) return text;
  }
  return {};
}

std::expected<void, AssistantError> write_assistant_md(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(AssistantError::internal("create dir failed: " + ec.message()));
  // A sibling renamed into place: a reader sees the old text or the new one,
  // never a half-written file. Its name does not end in ".md", so no reader
  // or removal takes it for an assistant's file; the next start removes one
  // that a killed writer left.
  if (auto written = kalvex::replace_file_atomically(path, content)) {
    return std::unexpected(AssistantError::internal("write failed: " + written.message()));
  }
  return {};
}

bool remove_assistant_md_files(const fs::path& folder, std::string_view assistant_id) {
  bool removed = false;
  const std::string id_text = kalvex::text::lossy_utf8(assistant_id);
  if (!has_unsafe_name_byte(assistant_id)) {
    const std::string legacy_name = md_name(assistant_id, std::nullopt);
    if (legacy_name != encoded_md_name(assistant_id, std::nullopt)) {
      std::error_code ec;
      if (fs::remove(folder / legacy_name, ec)) {
        removed = true;
      } else if (ec && ec != std::errc::no_such_file_or_directory) {
        kalvex::log::warn(detail::kServiceTarget, "failed to remove legacy assistant markdown path",
                          {{"assistant_id", id_text}, {"error", ec.message()}});
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return removed;
  const std::string encoded = encode_filename_component(assistant_id);
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = kalvex::text::lossy_utf8(it->path().filename().native());
    if (md_priority(name, encoded, id_text)) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code remove_ec;
    if (fs::remove(path, remove_ec)) {
      removed = true;
    } else if (remove_ec) {
      kalvex::log::warn(detail::kServiceTarget,
                        "failed to remove " + kalvex::text::lossy_utf8(path.native()) + ": " + remove_ec.message());
    }
  }
  return removed;
}

}  // namespace kalvexcore_assistant
