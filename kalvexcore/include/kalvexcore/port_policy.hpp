#pragma once
// Which ports the server may listen on, and the one line through which the
// desktop application learns the bound address.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore/failure.hpp"

namespace kalvex::app {

// Ports that web browsers refuse to fetch from: a back end on one of them
// would be unreachable from the application's web view.
bool is_fetch_forbidden_backend_port(std::uint16_t port);

// The check made before anything is bound: a configured (non-zero) port on
// the forbidden list is a configuration error. Port 0 always passes; a
// system-chosen port is checked after binding instead.
std::expected<void, BootstrapError> check_configured_port(std::uint16_t port);

// A port given to a helper command through its environment: an optional "+"
// and decimal digits only, at most 65535.
std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view env_name,
                                                                   std::string_view raw);

inline constexpr std::string_view kListeningPrefix = "KALVEXCORE_LISTENING";

// "KALVEXCORE_LISTENING {"host":"<ip>","port":<port>}" and a newline.
std::string listening_line(const boost::asio::ip::address& ip, std::uint16_t port);

// Writes the whole text to fd with one write where the kernel allows it
// (and resumes after partial writes or EINTR). False when the write failed.
bool write_all(int fd, std::string_view text);

// Writes the announcement for the bound address to standard output in one
// write, after whatever standard output had buffered, so that no console
// line can interleave with it.
void emit_listening_event(const boost::asio::ip::tcp::endpoint& local);

}  // namespace kalvex::app
