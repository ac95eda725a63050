#pragma once
// Process entry after the command line is parsed: process-wide set-up, the
// asynchronous runtime, command dispatch and the one exit status.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "kalvexcore/cli.hpp"
#include "kalvexcore/failure.hpp"

namespace kalvex::app {

using Outcome = std::expected<int, MainError>;

// Dispatches the parsed command; runs as the root task of the runtime.
boost::asio::awaitable<Outcome> async_main(const cli::Cli& cli, std::string path_text);

// Restricts the umask to the owner (server, doctor) and makes the server's
// data directory private, ignores SIGPIPE (a closed pipe is reported as a write error instead of
// killing the process), sets the managed-resources mode and runtime root
// (server, doctor, prepare-managed-resources), widens PATH from the login
// shell, builds the runtime, runs async_main on it, writes the failure line
// of a failed command and returns the exit status. The runtime is stopped but
// never destroyed: the caller ends the process without static destructors.
int run_process(const cli::Cli& cli);

}  // namespace kalvex::app
