#pragma once
// Opening things on the user's desktop: a path or URL in its default handler,
// a program with its arguments as a list (never a command text through a
// shell), and whether a program is on PATH. Any thread; stateless.
//
//   DefaultSystemOpener opener;
//   auto done = co_await opener.run_command("code", {"/home/u/project"});
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "kalvexcore-shell/error.hpp"

namespace kalvexcore_shell {

class ISystemOpener {
 public:
  virtual ~ISystemOpener() = default;
  // Hands a path or URL to the system's default opener and waits for the
  // launcher (not the application) to end.
  virtual boost::asio::awaitable<std::expected<void, ShellError>> open_detached(std::string target) = 0;
  // Starts a program (looked up on PATH unless the name holds a separator)
  // and waits for it; a non-zero exit is only logged.
  virtual boost::asio::awaitable<std::expected<void, ShellError>> run_command(std::string program,
                                                                              std::vector<std::string> args) = 0;
  virtual bool is_tool_available(const std::string& name) const = 0;
  // Starts a program that stays in the foreground for as long as its window
  // is open (a Linux terminal) and answers once it has started; a watcher
  // reaps it and logs a non-zero exit as run_command does. Neither the end
  // of the request nor the server's shutdown ends it.
  virtual boost::asio::awaitable<std::expected<void, ShellError>> launch(std::string program,
                                                                         std::vector<std::string> args) = 0;
};

// macOS: "/usr/bin/open -- TARGET". Linux: "xdg-open TARGET" found on PATH
// (the targets are canonical paths or checked URLs, never an option).
class DefaultSystemOpener final : public ISystemOpener {
 public:
  boost::asio::awaitable<std::expected<void, ShellError>> open_detached(std::string target) override;
  boost::asio::awaitable<std::expected<void, ShellError>> run_command(std::string program,
                                                                      std::vector<std::string> args) override;
  bool is_tool_available(const std::string& name) const override;
  boost::asio::awaitable<std::expected<void, ShellError>> launch(std::string program,
                                                                 std::vector<std::string> args) override;
};

}  // namespace kalvexcore_shell
