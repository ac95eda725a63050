#include "kalvexcore-extension/external_paths.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "api-types/skill.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kalvex::json;

namespace {
constexpr std::string_view kTarget = "kalvexcore_extension::external_paths";
constexpr std::string_view kFileName = "custom-skill-paths.json";
}  // namespace

namespace external_paths {

std::vector<NamedPath> load_from_file(const fs::path& file) {
  const auto path_text = kalvex::text::lossy_utf8(file.native());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    std::string error;
    if (!in || fs::is_directory(file, ec)) {
      error = fs::is_directory(file, ec) ? std::make_error_code(std::errc::is_a_directory).message()
                                         : std::error_code(errno, std::generic_category()).message();
    } else {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) error = std::make_error_code(std::errc::io_error).message();
      else if (!kalvex::text::is_utf8(text)) error = "stream did not contain valid UTF-8";
    }
    if (!error.empty()) {
      kalvex::log::warn(kTarget, "failed to read custom skill paths file, starting fresh",
                        {{"path", path_text}, {"error", error}});
      return {};
    }
  }
  auto parsed = kalvex::from_json_text<std::vector<kalvex::api::NamedPathResponse>>(text);
  if (!parsed) {
    kalvex::log::warn(kTarget, "failed to parse custom skill paths file, starting fresh",
                      {{"path", path_text}, {"error", parsed.error().to_string()}});
    return {};
  }
  std::vector<NamedPath> out;
  out.reserve(parsed->size());
  for (auto& p : *parsed) out.push_back(NamedPath{std::move(p.name), std::move(p.path)});
  return out;
}

std::string render(const std::vector<NamedPath>& list) {
  json array = json::array();
  for (const auto& p : list) {
    json entry = json::object();
    entry["name"] = p.name;
    entry["path"] = p.path;
    array.push_back(std::move(entry));
  }
  return array.dump(2);
}

std::expected<void, ExtensionError> save_to_file(const fs::path& file, const std::vector<NamedPath>& list) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ExtensionError::io(ec));
  }
  if (auto w = kalvex::replace_file_atomically(file, render(list))) return std::unexpected(ExtensionError::io(w));
  return {};
}

}  // namespace external_paths

ExternalPathsManager::ExternalPathsManager(const fs::path& data_dir)
    : file_(data_dir / std::string(kFileName)), paths_(external_paths::load_from_file(file_)) {}

asio::awaitable<std::vector<NamedPath>> ExternalPathsManager::get_custom_external_paths() {
  auto guard = co_await lock_.read();
  co_return paths_;
}

asio::awaitable<std::expected<void, ExtensionError>> ExternalPathsManager::add_custom_external_path(std::string name,
                                                                                                   std::string path) {
  auto guard = co_await lock_.write();
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const NamedPath& p) { return p.path == path; });
  if (it != paths_.end()) {
    it->name = name;
  } else {
    paths_.push_back(NamedPath{name, path});
  }
  auto save = [this] { return external_paths::save_to_file(file_, paths_); };
  auto saved = co_await kalvex::blocking(save);
  if (!saved) co_return saved;
  kalvex::log::debug(kTarget, "added custom external path", {{"name", name}, {"path", path}});
  co_return saved;
}

asio::awaitable<std::expected<void, ExtensionError>> ExternalPathsManager::remove_custom_external_path(std::string path) {
  auto guard = co_await lock_.write();
  const auto before = paths_.size();
  std::erase_if(paths_, [&](const NamedPath& p) { return p.path == path; });
  if (paths_.size() == before) co_return std::expected<void, ExtensionError>{};
  auto save = [this] { return external_paths::save_to_file(file_, paths_); };
  auto saved = co_await kalvex::blocking(save);
  if (!saved) co_return saved;
  kalvex::log::debug(kTarget, "removed custom external path", {{"path", path}});
  co_return saved;
}

}  // namespace kalvexcore_extension
