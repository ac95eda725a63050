#pragma once
// The desktop opener's checks and actions: each check turns what the client
// sent into a canonical absolute path (or a URL of an allowed scheme), each
// action starts a desktop program through the ISystemOpener. Any thread.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "api-types/shell.hpp"
#include "kalvexcore-shell/opener.hpp"

namespace kalvexcore_shell {
namespace shell {

// The canonical path (links resolved) of a regular file / of anything that
// exists / of a directory; else the error carrying the text as sent.
std::expected<std::string, ShellError> validate_file_exists(const std::string& path);
std::expected<std::string, ShellError> validate_path_exists(const std::string& path);
std::expected<std::string, ShellError> validate_directory_exists(const std::string& path);
// An absolute URL whose scheme is http, https or mailto.
std::expected<void, ShellError> validate_url(const std::string& url);

// The code editor's launcher inside its macOS application bundle.
inline constexpr std::string_view kVscodeBundleCommand =
    "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code";
// The terminal programs tried on Linux, in this order.
inline constexpr std::string_view kLinuxTerminals[] = {"gnome-terminal", "konsole", "xfce4-terminal",
                                                       "x-terminal-emulator", "terminator"};

}  // namespace shell

class ShellService {
 public:
  explicit ShellService(std::shared_ptr<ISystemOpener> opener) : opener_(std::move(opener)) {}

  using Done = boost::asio::awaitable<std::expected<void, ShellError>>;
  Done open_file(std::string path);
  Done open_external(std::string url);
  Done show_item_in_folder(std::string path);
  bool is_tool_installed(kalvex::api::ToolType tool) const;
  Done open_folder_with(std::string path, kalvex::api::ToolType tool);

  Done open_folder_explorer(const std::string& dir);
  Done open_folder_terminal(const std::string& dir);
  Done open_folder_vscode(const std::string& dir);
  Done try_linux_terminal(const std::string& dir);

 private:
  std::shared_ptr<ISystemOpener> opener_;
};

}  // namespace kalvexcore_shell
