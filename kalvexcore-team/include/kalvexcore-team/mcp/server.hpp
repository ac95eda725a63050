#pragma once
// The team tool server of one live team session: a framed-TCP listener that
// member bridges reach (JSON-RPC in length-prefixed frames, one handshake per
// connection carrying the session token and the member's slot, then strictly
// sequential requests) and an HTTP listener answering one request per
// connection (bearer token, "x-slot-id" line). Both on 127.0.0.1 with ports
// the system picks; both accept loops end on the server's stop signal, which
// stop(), a failed start and dropping the handle raise. Open connections are
// served until their peers close them.
//
// The slot a caller names is taken as given: the token proves membership of
// the team, not which member is calling.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-team/mcp/tools.hpp"
#include "kalvexcore-team/session.hpp"

namespace kalvex {
class ShutdownSignal;
}

namespace kalvexcore_team::mcp {

struct TeamMcpServerStart {
  boost::asio::any_io_executor executor;  // where the loops and connections run
  std::string team_id;
  std::string token;  // a run-time secret of the session: never logged
  std::shared_ptr<TeammateManager> roster;
  std::weak_ptr<TeamToolService> service;
  std::optional<std::filesystem::path> prompt_dump_dir;
  TeamToolOptions options;
};

class TeamMcpServer final : public TeamToolServer {
 public:
  // Binds both listeners and starts their accept loops; the failure texts are
  // "Failed to bind TCP: {}", "Failed to get local addr: {}", "Failed to bind
  // HTTP: {}" and "Failed to get HTTP addr: {}" (nothing is left running).
  static std::expected<std::shared_ptr<TeamMcpServer>, std::string> start_with_prompt_dump(TeamMcpServerStart start);

  TeamMcpServer(const TeamMcpServer&) = delete;
  TeamMcpServer& operator=(const TeamMcpServer&) = delete;
  ~TeamMcpServer() override;  // stops

  const std::string& token() const override { return token_; }
  const boost::asio::ip::tcp::endpoint& tcp_address() const { return tcp_address_; }
  const boost::asio::ip::tcp::endpoint& http_address() const { return http_address_; }
  std::uint16_t tcp_port() const override { return tcp_address_.port(); }
  std::uint16_t http_port() const override { return http_address_.port(); }

  // Both accept loops end; again: nothing more.
  void stop() override;

  struct Private {};
  TeamMcpServer(Private, std::string token, boost::asio::ip::tcp::endpoint tcp, boost::asio::ip::tcp::endpoint http,
                std::shared_ptr<kalvex::ShutdownSignal> stop);

 private:
  std::string token_;
  boost::asio::ip::tcp::endpoint tcp_address_;
  boost::asio::ip::tcp::endpoint http_address_;
  std::shared_ptr<kalvex::ShutdownSignal> stop_;
};

// The bearer token of the first "authorization:" line (any letter case) of
// the text, lines of the body included; none unless its value starts with
// "Bearer " exactly and something follows.
std::optional<std::string> http_bearer_token(std::string_view request_text);

}  // namespace kalvexcore_team::mcp
