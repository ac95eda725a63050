#include "kalvexcore-shell/shell.hpp"

#include <filesystem>
#include <system_error>

#include "kalvexcore-common/text.hpp"

namespace kalvexcore_shell {
namespace shell {
namespace {

namespace fs = std::filesystem;
using K = ShellError::Kind;

std::optional<fs::path> canonical_of(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  return p;
}

std::string path_text(const fs::path& p) { return kalvex::text::lossy_utf8(p.string()); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::string, ShellError> validate_file_exists(const std::string& path) {
  const auto p = canonical_of(path);
  std::error_code ec;
  if (!p || !fs::is_regular_file(*p, ec)) return std::unexpected(ShellError(K::FileNotFound, path));
  return path_text(*p);
}

std::expected<std::string, ShellError> validate_path_exists(const std::string& path) {
  const auto p = canonical_of(path);
  std::error_code ec;
  if (!p || !fs::exists(*p, ec)) return std::unexpected(ShellError(K::FileNotFound, path));
  return path_text(*p);
}

std::expected<std::string, ShellError> validate_directory_exists(const std::string& path) {
  const auto p = canonical_of(path);
  std::error_code ec;
  if (!p || !fs::is_directory(*p, ec)) return std::unexpected(ShellError(K::DirectoryNotFound, path));
  return path_text(*p);
}

// The absolute-URL test of the URL standard as far as it decides here: C0
// controls and blanks around the text are ignored, a scheme is an ASCII
// letter followed by letters, digits, "+", "-" or "." and a ":", and the
// special schemes need a host.
std::expected<void, ShellError> validate_url(const std::string& url) {
  std::string_view s(url);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(s.front()))
    return std::unexpected(ShellError(K::InvalidUrl, url));
  std::string scheme;
  for (char c : s.substr(0, colon)) {
    const bool ok = is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::unexpected(ShellError(K::InvalidUrl, url));
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = s.substr(colon + 1);
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::string_view host =
        authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':'));
    if (host.empty() || host.find_first_of(" <>^|%") != std::string_view::npos)
      return std::unexpected(ShellError(K::InvalidUrl, url));
  }
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return std::unexpected(ShellError(K::InvalidUrl, "scheme '" + scheme + "' is not allowed"));
  return {};
}

}  // namespace shell

namespace {
bool bundle_command_exists() {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(shell::kVscodeBundleCommand), ec);
}
}  // namespace

auto ShellService::open_file(std::string path) -> Done {
  auto p = shell::validate_file_exists(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return co_await opener_->open_detached(std::move(*p));
}

auto ShellService::open_external(std::string url) -> Done {
  if (auto ok = shell::validate_url(url); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await opener_->open_detached(std::move(url));
}

auto ShellService::show_item_in_folder(std::string path) -> Done {
  auto p = shell::validate_path_exists(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
#ifdef __APPLE__
  std::vector<std::string> args{"-R", std::move(*p)};
  co_return co_await opener_->run_command("open", std::move(args));
#else
  // No reveal-and-select on Linux: the folder that holds the item opens.
  std::string parent = std::filesystem::path(*p).parent_path().string();
  if (parent.empty()) parent = "/";
  co_return co_await opener_->open_detached(std::move(parent));
#endif
}

bool ShellService::is_tool_installed(kalvex::api::ToolType tool) const {
  if (tool != kalvex::api::ToolType::Vscode) return true;
  return opener_->is_tool_available("code") || bundle_command_exists();
}

auto ShellService::open_folder_with(std::string path, kalvex::api::ToolType tool) -> Done {
  auto dir = shell::validate_directory_exists(path);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  switch (tool) {
    case kalvex::api::ToolType::Explorer:
      co_return co_await open_folder_explorer(*dir);
    case kalvex::api::ToolType::Terminal:
#ifdef __APPLE__
      co_return co_await open_folder_terminal(*dir);
#else
      co_return co_await try_linux_terminal(*dir);
#endif
    case kalvex::api::ToolType::Vscode:
      co_return co_await open_folder_vscode(*dir);
  }
  co_return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, "unknown tool"));
}

auto ShellService::open_folder_explorer(const std::string& dir) -> Done {
#ifdef __APPLE__
  std::vector<std::string> args{dir};
  co_return co_await opener_->run_command("open", std::move(args));
#else
  co_return co_await opener_->open_detached(dir);
#endif
}

auto ShellService::open_folder_terminal(const std::string& dir) -> Done {
  std::vector<std::string> args{"-a", "Terminal", dir};
  co_return co_await opener_->run_command("open", std::move(args));
}

auto ShellService::open_folder_vscode(const std::string& dir) -> Done {
  std::vector<std::string> args{dir};
  if (opener_->is_tool_available("code")) co_return co_await opener_->run_command("code", std::move(args));
  if (bundle_command_exists())
    co_return co_await opener_->run_command(std::string(shell::kVscodeBundleCommand), std::move(args));
  co_return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, "vscode"));
}

auto ShellService::try_linux_terminal(const std::string& dir) -> Done {
  for (std::string_view name : shell::kLinuxTerminals) {
    if (!opener_->is_tool_available(std::string(name))) continue;
    std::vector<std::string> args{name == "konsole" ? "--workdir" : "--working-directory", dir};
    // These stay in the foreground while their window is open.
    co_return co_await opener_->launch(std::string(name), std::move(args));
  }
  co_return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, "terminal emulator"));
}

}  // namespace kalvexcore_shell
