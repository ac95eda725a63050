#pragma once
// One HTTP request to the built server on its own connection
// (Connection: close), for the black-box tests.
#include <cstdint>
#include <optional>
#include <string>

#include "kalvexcore-common/json.hpp"
#include "server_process.hpp"

namespace kalvex::app::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string head = {};
  kalvex::json data() const { return kalvex::json::parse(body); }
};

inline Reply request(std::uint16_t port, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body = std::nullopt,
                     const std::string& content_type = "application/json") {
  Client c(port);
  // A route may work a while before it answers (a preview waits up to 15 s
  // for its tool to listen, longer on a loaded machine); the server closes
  // the connection after its answer, so the limit only ends a hang.
  c.set_receive_limit(std::chrono::seconds(120));
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (body) req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  else if (method != "GET") req += "Content-Length: 0\r\n";
  req += "\r\n" + body.value_or("");
  if (!c.send(req)) return {};
  const std::string text = c.read_until("\x01never");
  Reply r;
  if (text.size() > 12) r.status = std::stoi(text.substr(9, 3));
  const auto at = text.find("\r\n\r\n");
  if (at != std::string::npos) {
    r.head = text.substr(0, at);
    r.body = text.substr(at + 4);
  }
  return r;
}

}  // namespace kalvex::app::testing
